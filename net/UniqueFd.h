// TUniqueFd: sole owner of a file descriptor; closes it when it goes away.
//
// Not synchronised: an instance belongs to one thread at a time, or is guarded
// by its owner's lock.
#pragma once

#include <unistd.h>

#include <utility>

namespace zel {

class TUniqueFd {
 public:
  TUniqueFd() = default;
  explicit TUniqueFd(int fd) : FFd(fd) {}
  ~TUniqueFd() { Reset(); }
  TUniqueFd(TUniqueFd&& other) noexcept : FFd(std::exchange(other.FFd, -1)) {}
  TUniqueFd& operator=(TUniqueFd&& other) noexcept {
    if (this != &other) {
      Reset();
      FFd = std::exchange(other.FFd, -1);
    }
    return *this;
  }
  TUniqueFd(const TUniqueFd&) = delete;
  TUniqueFd& operator=(const TUniqueFd&) = delete;

  int Get() const { return FFd; }
  bool Valid() const { return FFd >= 0; }

  // Closes the descriptor now; its result is of no use to any caller here.
  void Reset() {
    if (FFd >= 0) {
      ::close(FFd);
      FFd = -1;
    }
  }

 private:
  int FFd = -1;
};

}  // namespace zel
