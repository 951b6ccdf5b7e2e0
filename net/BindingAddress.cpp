// The addresses of [zel] BindingIP: dotted IPv4 text to a 32-bit address,
// IPv6 literals, the list (see BindingAddress.h).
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
    // Checked after each digit, so the value never passes 2559 (255 * 10 + 9) and a long run of
    // digits cannot wrap round.
    if (value > 255) {
      return std::nullopt;
    }
  }
  return value;
}

}  // namespace

// Empty text means address 0; on failure `address` is left untouched.
bool ParseBindingAddress(std::string_view text, std::uint32_t& address) {
  if (text.empty()) {
    address = 0;
    return true;
  }
  std::uint32_t result = 0;
  for (int i = 0; i < 4; ++i) {
    const std::size_t dot = text.find('.');
    const std::string_view part = text.substr(0, dot);
    // Once the dots run out the remainder is empty, so the next ParseOctet fails: "10.1" is
    // refused at its third part.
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

std::optional<TBindingAddress> ReadBindingAddress(std::string_view text) {
  std::uint32_t ipv4 = 0;
  if (ParseBindingAddress(text, ipv4)) {
    return TBindingAddress{false, TSenderAddress::FromIPv4(ipv4)};
  }
  text = Trim(text, IsBlankOrControl);
  // Without this test, dotted text refused above could come back marked as IPv6.
  if (text.find(':') == std::string_view::npos) {
    return std::nullopt;
  }
  const std::optional<TSenderAddress> ipv6 = ParseAddressLiteral(text);
  if (!ipv6) {
    return std::nullopt;
  }
  return TBindingAddress{true, *ipv6};
}

std::vector<std::string> BindingAddressList(std::string_view text) {
  std::vector<std::string> addresses;
  while (true) {
    const std::size_t comma = text.find(',');
    const std::string_view entry = Trim(text.substr(0, comma), IsBlankOrControl);
    if (!entry.empty()) {
      addresses.emplace_back(entry);
    }
    if (comma == std::string_view::npos) {
      break;
    }
    text.remove_prefix(comma + 1);
  }
  // The list is never empty: "" or " , " gives one empty entry, which ReadBindingAddress takes as
  // IPv4 address 0.
  if (addresses.empty()) {
    addresses.emplace_back();
  }
  return addresses;
}

std::string EndpointText(std::string_view address, std::int32_t port) {
  std::string text;
  if (address.empty()) {
    text = "0.0.0.0";
  } else if (address.find(':') != std::string_view::npos) {
    // Brackets keep the address's colons apart from the port's: "::1" with 514 gives "[::1]:514".
    text.append("[").append(address).append("]");
  } else {
    text = address;
  }
  return text + ":" + std::to_string(port);
}

}  // namespace zel
