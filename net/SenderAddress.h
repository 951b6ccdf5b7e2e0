// TSenderAddress: the address a datagram came from, IPv4 or IPv6, as one
// small value of 16 bytes: an IPv6 address as it is, an IPv4 one as the
// IPv4-mapped address ::ffff:a.b.c.d, which is also how a dual-stack IPv6
// socket shows an IPv4 sender. So one comparison and one prefix rule serve
// both families, and the value is trivially copyable (the receive queue and
// the spool copy it as bytes).
//
// Text: an IPv4-mapped address is written dotted (192.0.2.7), any other in
// the text form of RFC 5952 (2001:db8::7: lower case, no leading zeros, the
// longest run of two or more zero groups, the first of equal runs, as "::"),
// into a buffer of the caller's, without allocating.
//
// Thread rules: pure values and functions; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace zel {

struct TSenderAddress {
  std::array<std::uint8_t, 16> Bytes{};  // network byte order

  // `address` (host byte order) as ::ffff:a.b.c.d.
  static constexpr TSenderAddress FromIPv4(std::uint32_t address) {
    TSenderAddress sender;
    sender.Bytes[10] = 0xFF;
    sender.Bytes[11] = 0xFF;
    sender.Bytes[12] = static_cast<std::uint8_t>(address >> 24);
    sender.Bytes[13] = static_cast<std::uint8_t>(address >> 16);
    sender.Bytes[14] = static_cast<std::uint8_t>(address >> 8);
    sender.Bytes[15] = static_cast<std::uint8_t>(address);
    return sender;
  }

  // An IPv4 address, held as ::ffff:a.b.c.d.
  constexpr bool IsIPv4() const {
    for (std::size_t i = 0; i < 10; ++i) {
      if (Bytes[i] != 0) {
        return false;
      }
    }
    return Bytes[10] == 0xFF && Bytes[11] == 0xFF;
  }
  // The IPv4 address in host byte order (the last four bytes).
  constexpr std::uint32_t IPv4() const {
    return std::uint32_t{Bytes[12]} << 24 | std::uint32_t{Bytes[13]} << 16 |
           std::uint32_t{Bytes[14]} << 8 | std::uint32_t{Bytes[15]};
  }

  friend constexpr bool operator==(const TSenderAddress&, const TSenderAddress&) = default;
};

// Room for the texts below: 39 for eight groups of four digits; a dotted
// IPv4 address takes at most 15.
inline constexpr std::size_t kIPv4TextSize = 15;
inline constexpr std::size_t kSenderAddressTextSize = 39;

// `address` (host byte order) as dotted decimal text in `out`.
std::string_view FormatIPv4(std::uint32_t address, std::span<char, kIPv4TextSize> out);
// `address` as text in `out`: dotted when IPv4-mapped, else RFC 5952.
std::string_view FormatSenderAddress(const TSenderAddress& address,
                                     std::span<char, kSenderAddressTextSize> out);

// An address literal, nothing else: dotted IPv4 (four decimal parts, as
// inet_pton reads it; held IPv4-mapped) or IPv6 text (inet_pton), never a
// name. Nothing for any other text.
std::optional<TSenderAddress> ParseAddressLiteral(std::string_view text);

}  // namespace zel
