// ReadSyslogPriority: the priority "<PRI>" at the very start of a syslog
// message: "<", 1 to 3 digits (leading zeros allowed), ">", a value from 0 to
// 191 (facility = PRI / 8, severity = PRI % 8), and how many bytes it takes,
// which is where the header after it starts.
//
// Thread rules: pure and reentrant.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace zel {

struct TSyslogPriority {
  std::uint8_t Value = 0;   // 0..191
  std::uint8_t Length = 0;  // "<" digits ">": 3 to 5 bytes
};

// The priority at the start of `message`, else nothing.
std::optional<TSyslogPriority> ReadSyslogPriority(std::string_view message);

}  // namespace zel
