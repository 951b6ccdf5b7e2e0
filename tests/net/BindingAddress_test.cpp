// Tests for the addresses of [zel] BindingIP: which texts name a bindable
// IPv4 address (ParseBindingAddress), an IPv4 or IPv6 one
// (ReadBindingAddress), and how the list is split.
#include "net/BindingAddress.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zel {
namespace {

struct TAddressCase {
  std::string Text;
  std::optional<std::uint32_t> Expected;  // host byte order; nullopt = refused
};

std::string Printable(const std::string& text) {
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    out += byte < 0x20 || byte >= 0x7F ? "\\x" + std::to_string(byte) : std::string(1, c);
  }
  return out;
}

TEST(ParseBindingAddress, OnlyFourTrimmedDecimalPartsOrAnEmptyTextAreAnAddress) {
  const TAddressCase cases[] = {
      {"", 0u},
      {"127.0.0.1", 0x7F000001u},
      {"0.0.0.0", 0u},
      {"255.255.255.255", 0xFFFFFFFFu},
      {"001.002.003.010", 0x0102030Au},  // decimal, never octal
      {" 127 .\t0. 0 .1\r\n", 0x7F000001u},
      {"\x01"
       "10.\x7F"
       "1.2.3",
       0x0A010203u},
      {"127.0.0.1.99", 0x7F000001u},  // a fifth part is ignored
      {"1.2.3.4.", 0x01020304u},
      {"1.2.3.4.x.y", 0x01020304u},
      // Refused.
      {"localhost", std::nullopt},
      {"127.0.0", std::nullopt},
      {"127.0.0.", std::nullopt},
      {"1..2.3", std::nullopt},
      {"256.0.0.1", std::nullopt},
      {"1.2.3.256", std::nullopt},
      {"99999999999999999999.0.0.1", std::nullopt},
      {"-1.0.0.0", std::nullopt},
      {"+1.0.0.0", std::nullopt},
      {"0x7f.0.0.1", std::nullopt},
      {"1.2.3.4abc", std::nullopt},
      {"1 2.3.4.5", std::nullopt},
      {" ", std::nullopt},
      {"...", std::nullopt},
      {std::string("1.2\0"
                   "5.3.4",
                   9),
       std::nullopt},  // a NUL inside a number
  };
  for (const TAddressCase& c : cases) {
    std::uint32_t address = 0xDEADBEEF;
    const bool parsed = ParseBindingAddress(c.Text, address);
    EXPECT_EQ(parsed, c.Expected.has_value()) << '"' << Printable(c.Text) << '"';
    if (parsed && c.Expected) {
      EXPECT_EQ(address, *c.Expected) << '"' << Printable(c.Text) << '"';
    }
    if (!parsed) {
      EXPECT_EQ(address, 0xDEADBEEFu) << "left unchanged on failure";
    }
  }
}

// IPv4 exactly as ParseBindingAddress reads it; an IPv6 literal otherwise.
TEST(ReadBindingAddress, IPv4ByTheDottedRulesElseAnIPv6Literal) {
  const struct {
    std::string Text;
    std::optional<bool> IPv6;  // nothing: refused
    std::string Address;       // as inet_pton reads it (IPv4 mapped)
  } cases[] = {
      {"", false, "::ffff:0.0.0.0"},
      {"127.0.0.1", false, "::ffff:127.0.0.1"},
      {" 127.0.0.1.42", false, "::ffff:127.0.0.1"},  // the fifth part is ignored
      {"1.2.3.4.::1", false, "::ffff:1.2.3.4"},      // ... whatever it holds
      {"::1", true, "::1"},
      {"::", true, "::"},
      {" 2001:DB8::7\t", true, "2001:db8::7"},
      {"::ffff:127.0.0.1", true, "::ffff:127.0.0.1"},  // an IPv6 socket all the same
      {"localhost", std::nullopt, ""},
      {"::1::", std::nullopt, ""},
      {"127.0.0.1:514", std::nullopt, ""},
      {"[::1]", std::nullopt, ""},
      {"fe80::1%eth0", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE('"' + Printable(c.Text) + '"');
    const std::optional<TBindingAddress> address = ReadBindingAddress(c.Text);
    ASSERT_EQ(address.has_value(), c.IPv6.has_value());
    if (address) {
      EXPECT_EQ(address->IPv6, *c.IPv6);
      TSenderAddress expected;
      ASSERT_EQ(::inet_pton(AF_INET6, c.Address.c_str(), expected.Bytes.data()), 1);
      EXPECT_EQ(address->Address, expected);
    }
  }
}

TEST(BindingAddressList, CommasSeparateTrimmedAddressesAndNoneIsEveryIPv4Address) {
  using TList = std::vector<std::string>;
  const struct {
    const char* Text;
    TList Expected;
  } cases[] = {
      {"", TList{""}},
      {" , ,", TList{""}},
      {"127.0.0.1", TList{"127.0.0.1"}},
      {"127.0.0.1, ::1", TList{"127.0.0.1", "::1"}},
      {" 10.0.0.1 ,\t2001:db8::1 ,", TList{"10.0.0.1", "2001:db8::1"}},
      {"a,,b", TList{"a", "b"}},  // what each entry is, the binding says
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BindingAddressList(c.Text), c.Expected) << '"' << c.Text << '"';
  }
}

}  // namespace
}  // namespace zel
