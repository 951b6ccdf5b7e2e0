// TSenderFilter: AllowedSenders read into prefixes, and the match of a
// sender against them (see SenderFilter.h).
#include "net/SenderFilter.h"

#include <array>
#include <cstring>
#include <optional>
#include <string>

#include "base/AsciiText.h"

namespace zel {
namespace {

// Never returns, so Parse may use the optional it has just tested; the exception leaves no
// half-read filter behind.
[[noreturn]] void Refuse(std::string_view entry, std::string_view why) {
  throw EAllowedSendersError("Invalid entry \"" + std::string(entry) +
                             "\" in AllowedSenders: " + std::string(why));
}

// A prefix length in decimal, at most `most`; nothing for anything else.
std::optional<unsigned> PrefixLength(std::string_view text, unsigned most) {
  // Three digits at most keep the value at 999 or below, so the sum cannot overflow. "008" is read
  // as 8, "0008" is refused.
  if (text.empty() || text.size() > 3) {
    return std::nullopt;
  }
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= most ? std::optional(value) : std::nullopt;
}

// The 16 bytes of a mask of `length` bits.
std::array<std::uint8_t, 16> MaskBytes(unsigned length) {
  // Fills from the top bit of the first byte: a length of 12 gives FF F0, then zeros.
  std::array<std::uint8_t, 16> mask{};
  for (unsigned bit = 0; bit < length; ++bit) {
    mask[bit / 8] = static_cast<std::uint8_t>(mask[bit / 8] | (0x80u >> (bit % 8)));
  }
  return mask;
}

// The number depends on the machine's byte order, which does no harm as long as addresses and
// masks are both loaded this way and only masked and compared for equality. Ordering two halves
// would be meaningless.
std::uint64_t Half(const std::uint8_t* bytes) {
  std::uint64_t half = 0;
  std::memcpy(&half, bytes, sizeof half);
  return half;
}

}  // namespace

TSenderFilter TSenderFilter::Parse(std::string_view text) {
  TSenderFilter filter;
  while (true) {
    const std::size_t comma = text.find(',');
    const std::string_view entry = Trim(text.substr(0, comma), IsBlankOrControl);
    if (!entry.empty()) {
      const std::size_t slash = entry.find('/');
      const std::optional<TSenderAddress> address = ParseAddressLiteral(entry.substr(0, slash));
      if (!address) {
        Refuse(entry, "not an IPv4 or IPv6 address");
      }
      // An IPv4 address and its prefix lie in the last 32 bits of the 128.
      const bool ipv4 = address->IsIPv4() && entry.substr(0, slash).find(':') == std::string::npos;
      const unsigned most = ipv4 ? 32 : 128;
      unsigned length = most;
      if (slash != std::string_view::npos) {
        const std::optional<unsigned> given = PrefixLength(entry.substr(slash + 1), most);
        if (!given) {
          Refuse(entry, ipv4 ? "a prefix length of 0 to 32 for an IPv4 address"
                             : "a prefix length of 0 to 128 for an IPv6 address");
        }
        length = *given;
      }
      const std::array<std::uint8_t, 16> mask = MaskBytes(length + (128 - most));
      for (std::size_t i = 0; i < 16; ++i) {
        if ((address->Bytes[i] & ~mask[i]) != 0) {
          Refuse(entry, "bits are set past the prefix length");
        }
      }
      filter.FPrefixes.push_back({Half(address->Bytes.data()), Half(address->Bytes.data() + 8),
                                  Half(mask.data()), Half(mask.data() + 8)});
    }
    if (comma == std::string_view::npos) {
      break;
    }
    text.remove_prefix(comma + 1);
  }
  return filter;
}

bool TSenderFilter::Matches(const TSenderAddress& sender) const {
  const std::uint64_t high = Half(sender.Bytes.data());
  const std::uint64_t low = Half(sender.Bytes.data() + 8);
  for (const TPrefix& prefix : FPrefixes) {
    if ((high & prefix.HighMask) == prefix.High && (low & prefix.LowMask) == prefix.Low) {
      return true;
    }
  }
  return false;
}

}  // namespace zel
