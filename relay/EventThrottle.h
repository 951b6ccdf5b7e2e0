// TEventThrottle: lets at most one event-log entry of one kind through per
// interval and counts the ones held back, so that a failure repeating for
// every datagram neither floods the system log nor goes unseen: the next entry
// let through carries the count.
//
// Thread rules: Admit may be called from any thread; it takes the instance's
// lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

#include "base/Mutex.h"

namespace zel {

class TEventThrottle {
 public:
  using TClock = std::chrono::steady_clock;

  explicit TEventThrottle(TClock::duration interval) : FInterval(interval) {}

  // Whether an entry may be written at `now`. When it may, `suppressed` is
  // the number of entries held back since the last one let through.
  bool Admit(TClock::time_point now, std::size_t& suppressed) ZEL_EXCLUDES(FLock) {
    TMutexLock lock(FLock);
    if (FLast && now - *FLast < FInterval) {
      ++FSuppressed;
      return false;
    }
    FLast = now;
    suppressed = FSuppressed;
    FSuppressed = 0;
    return true;
  }

 private:
  const TClock::duration FInterval;
  TMutex FLock;
  std::optional<TClock::time_point> FLast ZEL_GUARDED_BY(FLock);
  std::size_t FSuppressed ZEL_GUARDED_BY(FLock) = 0;
};

}  // namespace zel
