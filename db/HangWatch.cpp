// THangWatch: the watch thread and the connection's sockets (see HangWatch.h).
#include "db/HangWatch.h"

#include <dirent.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <string_view>

namespace zel {
namespace {

std::int64_t Now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

THangWatch::THangWatch(std::chrono::milliseconds limit)
    : FLimit(limit), FThread([this] { Main(); }) {}

THangWatch::~THangWatch() {
  {
    TMutexLock lock(FLock);
    FStopping = true;
  }
  FWake.notify_one();
  FThread.join();
}

std::set<int> THangWatch::StreamSockets() {
  std::set<int> sockets;
  DIR* const folder = ::opendir("/proc/self/fd");
  if (folder == nullptr) {
    return sockets;
  }
  while (const dirent* entry = ::readdir(folder)) {
    const std::string_view name(entry->d_name);
    int fd = -1;
    if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc() ||
        fd == ::dirfd(folder)) {
      continue;
    }
    int type = 0;
    socklen_t length = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_STREAM) {
      sockets.insert(fd);
    }
  }
  ::closedir(folder);
  return sockets;
}

void THangWatch::SetSockets(const std::set<int>& before, const std::set<int>& after) {
  TMutexLock lock(FLock);
  FSockets.clear();
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                      std::back_inserter(FSockets));
}

void THangWatch::ForgetSockets() {
  TMutexLock lock(FLock);
  FSockets.clear();
}

bool THangWatch::Begin() noexcept {
  std::int64_t none = 0;
  return FCallBegan.compare_exchange_strong(none, Now());
}

void THangWatch::End() noexcept {
  FCallBegan.store(0);
}

void THangWatch::Main() {
  const auto tick = std::max(std::chrono::milliseconds(1), FLimit / 4);
  TMutexLock lock(FLock);
  while (!FStopping) {
    FLock.WaitUntil(FWake, std::chrono::steady_clock::now() + tick);
    const std::int64_t began = FCallBegan.load();
    if (began == 0 || began == FCut || Now() - began < std::chrono::nanoseconds(FLimit).count()) {
      continue;
    }
    // Still the same call (the connection's thread forgets the sockets under
    // this lock before it closes them): its sockets are open.
    FCut = began;
    // Counted before the shutdown: the driver's wait ends at once, and the
    // failure it raises must already see that the call was cut.
    FEnded.fetch_add(1);
    for (const int fd : FSockets) {
      ::shutdown(fd, SHUT_RDWR);
    }
  }
}

}  // namespace zel
