// Tests for TSenderAddress: its text (dotted for IPv4, RFC 5952 otherwise)
// and the literals it is read from.
#include "net/SenderAddress.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <type_traits>

namespace zel {
namespace {

// A value the receive queue and the spool may copy as bytes.
static_assert(sizeof(TSenderAddress) == 16);
static_assert(std::is_trivially_copyable_v<TSenderAddress>);

std::string Text(const TSenderAddress& address) {
  std::array<char, kSenderAddressTextSize> text;
  return std::string(FormatSenderAddress(address, text));
}

TSenderAddress IPv6(const char* text) {
  TSenderAddress address;
  EXPECT_EQ(::inet_pton(AF_INET6, text, address.Bytes.data()), 1) << text;
  return address;
}

TEST(SenderAddress, IPv4IsMappedAndWrittenDotted) {
  const TSenderAddress address = TSenderAddress::FromIPv4(0xC0000207u);
  EXPECT_TRUE(address.IsIPv4());
  EXPECT_EQ(address.IPv4(), 0xC0000207u);
  EXPECT_EQ(address, IPv6("::ffff:192.0.2.7"));
  EXPECT_EQ(Text(address), "192.0.2.7");
  EXPECT_EQ(Text(TSenderAddress::FromIPv4(0)), "0.0.0.0");
  EXPECT_EQ(Text(TSenderAddress::FromIPv4(0xFFFFFFFFu)), "255.255.255.255");
  std::array<char, kIPv4TextSize> dotted;
  EXPECT_EQ(FormatIPv4(0x0A000100u, dotted), "10.0.1.0");
}

// RFC 5952: lower case, no leading zeros, the longest run of two or more
// zero groups (the first of equal ones) as "::", a single zero group as "0";
// addresses that only look like IPv4 ones are not written dotted.
TEST(SenderAddress, IPv6IsWrittenAsRfc5952Says) {
  const struct {
    const char* Address;
    const char* Text;
  } cases[] = {
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"2001:0DB8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // the first of equal runs
      {"2001:db8:0:0:0:1:0:0", "2001:db8::1:0:0"},       // the longest run
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group stays
      {"2001:db8:aaaa:bbbb:cccc:dddd:eeee:ffff", "2001:db8:aaaa:bbbb:cccc:dddd:eeee:ffff"},
      {"fe80::1:2", "fe80::1:2"},
      {"::192.0.2.7", "::c000:207"},                // IPv4-compatible: not mapped
      {"::ffff:0:192.0.2.7", "::ffff:0:c000:207"},  // IPv4-translated
      {"0:0:0:0:0:fffe:c000:207", "::fffe:c000:207"},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
  };
  for (const auto& c : cases) {
    const TSenderAddress address = IPv6(c.Address);
    EXPECT_FALSE(address.IsIPv4()) << c.Address;
    EXPECT_EQ(Text(address), c.Text) << c.Address;
  }
}

TEST(SenderAddress, OnlyLiteralsAreRead) {
  const struct {
    std::string Text;
    std::optional<TSenderAddress> Expected;
  } cases[] = {
      {"192.0.2.7", TSenderAddress::FromIPv4(0xC0000207u)},
      {"::ffff:192.0.2.7", TSenderAddress::FromIPv4(0xC0000207u)},
      {"2001:DB8::1", IPv6("2001:db8::1")},
      {"::", IPv6("::")},
      {"localhost", std::nullopt},
      {"", std::nullopt},
      {" 192.0.2.7", std::nullopt},
      {"192.0.2", std::nullopt},
      {"192.0.2.7.8", std::nullopt},
      {"1::2::3", std::nullopt},
      {"[::1]", std::nullopt},
      {"fe80::1%lo", std::nullopt},
      {std::string("::1\0junk", 8), std::nullopt},
      {std::string(70, '1'), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseAddressLiteral(c.Text), c.Expected) << '"' << c.Text << '"';
  }
}

}  // namespace
}  // namespace zel
