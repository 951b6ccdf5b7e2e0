// TStatusRefresh: decides when the words the service shows are sent again
// between its state reports, so that live counts reach the service manager
// without flooding it: at most once per interval, and only when the detail
// (the counts) differs from the one sent last, by a report or a refresh.
//
// Thread rules: none of its own; TService uses it on the thread that reports,
// like the rest of the reporter's memory.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace zel {

class TStatusRefresh {
 public:
  using TClock = std::chrono::steady_clock;

  explicit TStatusRefresh(TClock::duration interval) : FInterval(interval) {}

  // When the next refresh is due; at once before the first.
  TClock::time_point Due() const { return FDue; }

  // A report went out with `detail`: a refresh repeats it only once it changed.
  void Reported(std::string_view detail) { FSent = std::string(detail); }

  // The refresh that Take allowed could not be sent: the next one sends
  // whatever it shows.
  void Unsent() { FSent.reset(); }

  // No refresh at `now` (nothing is shown that could change): the next one is
  // due one interval later.
  void Postpone(TClock::time_point now) { FDue = now + FInterval; }

  // A refresh at `now` (at or after Due()) would show `detail`. Returns whether
  // it is to be sent: only when the detail changed. Either way the next one is
  // due one interval later.
  bool Take(TClock::time_point now, std::string_view detail) {
    Postpone(now);
    if (FSent == detail) {
      return false;
    }
    FSent = std::string(detail);
    return true;
  }

 private:
  TClock::duration FInterval;
  TClock::time_point FDue{};
  std::optional<std::string> FSent;  // nothing: unknown, so the next differs
};

}  // namespace zel
