// TSenderAddress: text out and literals in (see SenderAddress.h).
#include "net/SenderAddress.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace zel {
namespace {

// Indexed by one four-bit digit, 0 to 15.
constexpr char kHexDigits[] = "0123456789abcdef";

// `group` in lower-case hexadecimal without leading zeros, at `at`.
char* PutGroup(char* at, unsigned group) {
  bool started = false;
  // Goes from the top digit down and skips zeros until one digit is written: 0x0db8 gives "db8".
  // The test for shift 0 lets a group of zero still yield "0".
  for (int shift = 12; shift >= 0; shift -= 4) {
    const unsigned digit = (group >> shift) & 0xFu;
    if (digit != 0 || started || shift == 0) {
      *at++ = kHexDigits[digit];
      started = true;
    }
  }
  return at;
}

}  // namespace

std::string_view FormatIPv4(std::uint32_t address, std::span<char, kIPv4TextSize> out) {
  char* at = out.data();
  for (int shift = 24; shift >= 0; shift -= 8) {
    // The result's error code needs no look: four parts of at most three digits and three dots are
    // 15 characters, just what `out` holds.
    at = std::to_chars(at, out.data() + out.size(), (address >> shift) & 0xFFu).ptr;
    if (shift > 0) {
      *at++ = '.';
    }
  }
  return {out.data(), static_cast<std::size_t>(at - out.data())};
}

std::string_view FormatSenderAddress(const TSenderAddress& address,
                                     std::span<char, kSenderAddressTextSize> out) {
  if (address.IsIPv4()) {
    return FormatIPv4(address.IPv4(), out.first<kIPv4TextSize>());
  }
  std::array<unsigned, 8> groups{};
  for (std::size_t i = 0; i < groups.size(); ++i) {
    groups[i] = unsigned{address.Bytes[2 * i]} << 8 | address.Bytes[2 * i + 1];
  }
  // The longest run of zero groups, the first of equal ones; a lone zero
  // group is written as "0", not "::".
  int runStart = -1;
  // Starting at 1 and replacing only on a strictly longer run gives both rules:
  // 2001:db8:0:0:1:0:0:1 has two runs of two, the first stays, and the text is 2001:db8::1:0:0:1.
  int runLength = 1;
  for (int i = 0; i < 8;) {
    int end = i;
    while (end < 8 && groups[static_cast<std::size_t>(end)] == 0) {
      ++end;
    }
    if (end - i > runLength) {
      runStart = i;
      runLength = end - i;
    }
    i = end > i ? end : i + 1;
  }
  char* at = out.data();
  for (int i = 0; i < 8;) {
    if (i == runStart) {
      *at++ = ':';
      *at++ = ':';
      i += runLength;
      continue;
    }
    // The group right after the run gets no colon, as "::" has already separated it. Without a run
    // the sum is -1 + 1 = 0, which i > 0 rules out anyway.
    if (i > 0 && i != runStart + runLength) {
      *at++ = ':';
    }
    at = PutGroup(at, groups[static_cast<std::size_t>(i)]);
    ++i;
  }
  return {out.data(), static_cast<std::size_t>(at - out.data())};
}

std::optional<TSenderAddress> ParseAddressLiteral(std::string_view text) {
  // inet_pton wants a terminated text; anything longer is no address.
  char terminated[64];
  // Leaves a byte for the terminator. An embedded NUL must be refused here, because inet_pton
  // would stop at it and accept the part in front.
  if (text.size() >= sizeof terminated || text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  std::memcpy(terminated, text.data(), text.size());
  terminated[text.size()] = '\0';
  TSenderAddress address;
  in_addr ipv4{};
  if (::inet_pton(AF_INET, terminated, &ipv4) == 1) {
    // inet_pton stores network order, FromIPv4 takes host order.
    return TSenderAddress::FromIPv4(ntohl(ipv4.s_addr));
  }
  if (::inet_pton(AF_INET6, terminated, address.Bytes.data()) == 1) {
    return address;
  }
  return std::nullopt;
}

}  // namespace zel
