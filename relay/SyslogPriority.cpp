// ReadSyslogPriority: the leading "<PRI>" of a syslog message (see SyslogPriority.h).
#include "relay/SyslogPriority.h"

namespace zel {
namespace {

// The highest priority: facility 23 (local7), severity 7 (debug).
constexpr unsigned kMaxPriority = 191;
constexpr std::size_t kMaxPriorityDigits = 3;

}  // namespace

std::optional<TSyslogPriority> ReadSyslogPriority(std::string_view message) {
  if (message.empty() || message[0] != '<') {
    return std::nullopt;
  }
  unsigned value = 0;
  std::size_t at = 1;
  while (at < message.size() && at <= kMaxPriorityDigits && message[at] >= '0' &&
         message[at] <= '9') {
    value = value * 10 + static_cast<unsigned>(message[at] - '0');
    ++at;
  }
  if (at == 1 || at >= message.size() || message[at] != '>' || value > kMaxPriority) {
    return std::nullopt;
  }
  return TSyslogPriority{static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(at + 1)};
}

}  // namespace zel
