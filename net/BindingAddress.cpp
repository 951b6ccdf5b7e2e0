// ParseBindingAddress: dotted IPv4 text to a 32-bit address.
#include "net/BindingAddress.h"

#include <optional>

#include "base/AsciiText.h"

namespace zel {
namespace {

// Decimal digits only: no sign, no hexadecimal or octal forms, so that every
// accepted text names the address a reader would expect.
std::optional<std::uint32_t> ParseOctet(std::string_view part) {
  part = Trim(part, IsBlankOrControl);
  if (part.empty()) {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  for (const char c : part) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 255) {
      return std::nullopt;
    }
  }
  return value;
}

}  // namespace

bool ParseBindingAddress(std::string_view text, std::uint32_t& address) {
  if (text.empty()) {
    address = 0;
    return true;
  }
  std::uint32_t result = 0;
  for (int i = 0; i < 4; ++i) {
    const std::size_t dot = text.find('.');
    const std::string_view part = text.substr(0, dot);
    text = dot == std::string_view::npos ? std::string_view{} : text.substr(dot + 1);
    const std::optional<std::uint32_t> octet = ParseOctet(part);
    if (!octet) {
      return false;
    }
    result = (result << 8) | *octet;
  }
  address = result;
  return true;
}

}  // namespace zel
