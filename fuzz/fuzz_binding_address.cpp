// Fuzz target for ParseBindingAddress and ReadBindingAddress. Input: the [zel]
// BindingIP text (one address of its list), any bytes.
//
// Invariants: the result equals that of an independent reading of the same
// rule (a byte-at-a-time scanner that cuts the text into four parts, trims them
// with the C library's character classes and converts them with from_chars); a
// refused text leaves the output alone; no text with a letter in its first four
// parts (a host name) is accepted; and where the text is the plain dotted form
// inet_pton reads, both give the same address. An accepted address printed
// back in dotted form parses to itself.
#include <arpa/inet.h>

#include <cctype>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/FuzzInput.h"
#include "net/BindingAddress.h"

namespace {

using zel::fuzz::Check;

bool IsTrimmed(unsigned char c) {
  return c == ' ' || std::iscntrl(c) != 0;
}

std::optional<std::uint32_t> ReferenceOctet(const std::string& part) {
  std::size_t first = 0;
  std::size_t last = part.size();
  while (first < last && IsTrimmed(static_cast<unsigned char>(part[first]))) {
    ++first;
  }
  while (last > first && IsTrimmed(static_cast<unsigned char>(part[last - 1]))) {
    --last;
  }
  if (first == last) {
    return std::nullopt;
  }
  for (std::size_t i = first; i < last; ++i) {
    if (std::isdigit(static_cast<unsigned char>(part[i])) == 0) {
      return std::nullopt;
    }
  }
  // Leading zeros carry no value; what is left must fit 0..255.
  while (last - first > 1 && part[first] == '0') {
    ++first;
  }
  if (last - first > 3) {
    return std::nullopt;
  }
  unsigned value = 0;
  const auto [end, error] = std::from_chars(part.data() + first, part.data() + last, value);
  if (error != std::errc() || end != part.data() + last || value > 255) {
    return std::nullopt;
  }
  return value;
}

std::optional<std::uint32_t> ReferenceParse(std::string_view text) {
  if (text.empty()) {
    return 0u;
  }
  std::string parts[4];
  std::size_t index = 0;
  for (const char c : text) {
    if (c == '.') {
      if (++index == 4) {
        break;  // the rest after the fourth part is ignored
      }
    } else {
      parts[index] += c;
    }
  }
  std::uint32_t address = 0;
  for (const std::string& part : parts) {
    const std::optional<std::uint32_t> octet = ReferenceOctet(part);
    if (!octet) {
      return std::nullopt;
    }
    address = address << 8 | *octet;
  }
  return address;
}

// "a.b.c.d" with one to three digits per part and no leading zero: the form
// on which inet_pton and the binding rule must agree.
bool IsPlainDotted(std::string_view text) {
  int parts = 0;
  std::size_t digits = 0;
  char first = 0;
  for (const char c : text) {
    if (c == '.') {
      if (digits == 0 || (digits > 1 && first == '0')) {
        return false;
      }
      ++parts;
      digits = 0;
    } else if (c >= '0' && c <= '9') {
      if (digits == 0) {
        first = c;
      }
      if (++digits > 3) {
        return false;
      }
    } else {
      return false;
    }
  }
  return parts == 3 && digits > 0 && !(digits > 1 && first == '0');
}

std::string Dotted(std::uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string(address >> 16 & 0xFF) + "." +
         std::to_string(address >> 8 & 0xFF) + "." + std::to_string(address & 0xFF);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  constexpr std::uint32_t kUntouched = 0xDEADBEEF;
  std::uint32_t address = kUntouched;
  const bool accepted = zel::ParseBindingAddress(text, address);

  const std::optional<std::uint32_t> expected = ReferenceParse(text);
  Check(accepted == expected.has_value());
  Check(accepted ? address == *expected : address == kUntouched);

  if (accepted) {
    // A host name is never looked up, so letters in the address fail it.
    std::size_t dots = 0;
    for (const char c : text) {
      if (c == '.' && ++dots == 4) {
        break;
      }
      Check(std::isalpha(static_cast<unsigned char>(c)) == 0);
    }
    std::uint32_t again = 0;
    Check(zel::ParseBindingAddress(Dotted(address), again) && again == address);
  }

  if (IsPlainDotted(text)) {
    in_addr network{};
    const std::string terminated(text);
    const bool system = ::inet_pton(AF_INET, terminated.c_str(), &network) == 1;
    Check(system == accepted);
    Check(!system || ntohl(network.s_addr) == address);
  }

  // A binding's address: what the IPv4 rule takes stays IPv4, exactly;
  // otherwise only an IPv6 text inet_pton reads whole (blanks and control
  // bytes around it aside, no NUL inside) is one.
  const std::optional<zel::TBindingAddress> binding = zel::ReadBindingAddress(text);
  if (accepted) {
    Check(binding && !binding->IPv6 && binding->Address == zel::TSenderAddress::FromIPv4(address));
  } else {
    std::size_t first = 0;
    std::size_t last = text.size();
    const auto trimmed = [](char c) { return static_cast<unsigned char>(c) <= ' ' || c == 0x7F; };
    while (first < last && trimmed(text[first])) {
      ++first;
    }
    while (last > first && trimmed(text[last - 1])) {
      --last;
    }
    const std::string inner(text.substr(first, last - first));
    zel::TSenderAddress ipv6;
    const bool system = inner.find(':') != std::string::npos &&
                        inner.find('\0') == std::string::npos &&
                        ::inet_pton(AF_INET6, inner.c_str(), ipv6.Bytes.data()) == 1;
    Check(binding.has_value() == system);
    Check(!system || (binding->IPv6 && binding->Address == ipv6));
  }
  return 0;
}
