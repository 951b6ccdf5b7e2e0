// Tests for ParseBindingAddress: which texts name a bindable IPv4 address.
#include "net/BindingAddress.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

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

}  // namespace
}  // namespace zel
