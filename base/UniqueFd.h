// TUniqueFd: sole owner of a file descriptor; closes it when it goes away.
//
// Not synchronised: an instance belongs to one thread at a time, or is guarded
// by its owner's lock.
#pragma once

#include <unistd.h>

#include <cerrno>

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

  // Closes the descriptor held, if any, and takes `fd` in its place. The
  // close's result is dropped: use Close where a late write error matters.
  void Reset(int fd = -1) {
    if (FFd >= 0) {
      ::close(FFd);
    }
    FFd = fd;
  }

  // Closes the descriptor now; returns 0, or the errno of a failed close
  // (which may report a write that failed late).
  int Close() {
    const int fd = std::exchange(FFd, -1);
    return fd >= 0 && ::close(fd) != 0 ? errno : 0;
  }

 private:
  int FFd = -1;
};

}  // namespace zel
