// TEventThrottle: lets at most one event-log entry of one kind through per
// interval and counts the ones held back, so that a failure repeating for
// every datagram neither floods the system log nor goes unseen: the next entry
// let through carries the count ("... (3 more failures since the last
// entry)", Entry).
//
// Thread rules: Admit and Entry may be called from any thread; they take the
// instance's lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/Mutex.h"

namespace zel {

// Writes the event-log entry of a failure of `operation` (the service's
// "Service failed on <operation>: <message>").
using TFailureEntry = std::function<void(std::string_view operation, std::string_view message)>;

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

  // The text of an entry at `now`, when one may be written: `message`, with
  // the count of those held back since the last one, if any.
  std::optional<std::string> Entry(TClock::time_point now, std::string_view message) {
    std::size_t suppressed = 0;
    if (!Admit(now, suppressed)) {
      return std::nullopt;
    }
    std::string text(message);
    if (suppressed > 0) {
      text += " (" + std::to_string(suppressed) + " more failures since the last entry)";
    }
    return text;
  }

 private:
  const TClock::duration FInterval;
  TMutex FLock;
  std::optional<TClock::time_point> FLast ZEL_GUARDED_BY(FLock);
  std::size_t FSuppressed ZEL_GUARDED_BY(FLock) = 0;
};

}  // namespace zel
