// SyslogLine: realistic router log lines (about 120 bytes) carrying a
// sequence number, for the load generator, the raw database limit and the
// micro-benchmark, so that every figure is taken with the same traffic.
//
// Thread rules: reentrant, no shared state.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string_view>

namespace zel::bench {

// Writes line `sequence` into `out` and returns its length (without a NUL).
// The shapes cycle through link, protocol, configuration, access-list and
// routing messages; each ends in "seq=" and nine digits.
inline std::size_t SyslogLine(std::uint64_t sequence, std::span<char> out) {
  static constexpr std::array<const char*, 5> kShapes = {
      "<189>%llu: *Mar  1 18:46:%02u.%03u: %%LINK-3-UPDOWN: Interface GigabitEthernet0/%u, "
      "changed state to up seq=%09llu",
      "<189>%llu: *Mar  1 18:46:%02u.%03u: %%LINEPROTO-5-UPDOWN: Line protocol on Interface "
      "GigabitEthernet0/%u, changed state to down seq=%09llu",
      "<189>%llu: *Mar  1 18:46:%02u.%03u: %%SYS-5-CONFIG_I: Configured from console by admin on "
      "vty0 (10.1.1.%u) seq=%09llu",
      "<182>%llu: *Mar  1 18:46:%02u.%03u: %%SEC-6-IPACCESSLOGP: list 101 denied tcp "
      "192.0.2.%u(51234) -> 198.51.100.7(22), 1 packet seq=%09llu",
      "<189>%llu: *Mar  1 18:46:%02u.%03u: %%OSPF-5-ADJCHG: Process 1, Nbr 10.0.0.%u on "
      "GigabitEthernet0/1 from LOADING to FULL, Loading Done seq=%09llu",
  };
  const auto n = static_cast<unsigned long long>(sequence);
  const int length = std::snprintf(out.data(), out.size(), kShapes[sequence % kShapes.size()],
                                   n % 100000, static_cast<unsigned>((sequence / 1000) % 60),
                                   static_cast<unsigned>(sequence % 1000),
                                   static_cast<unsigned>(sequence % 48), n);
  if (length < 0) {
    return 0;
  }
  return std::min(static_cast<std::size_t>(length), out.size() - 1);
}

}  // namespace zel::bench
