// TSenderFilter: the senders whose datagrams the receiver takes, from
// [zel] AllowedSenders: a comma-separated list of addresses and prefixes,
// IPv4 and IPv6 alike (192.0.2.7, 10.0.0.0/8, 2001:db8::/32, ::1). An empty
// list takes every sender. An IPv4 entry matches IPv4 senders whether they
// reach an IPv4 socket or a dual-stack IPv6 one (both are ::ffff:a.b.c.d).
//
// Reading the list is strict, so that a slip never opens the relay to more
// senders than meant: an entry is an address literal (no names), optionally
// followed by "/" and a prefix length of 0 to 32 (IPv4) or 0 to 128 (IPv6)
// in decimal, with no bits set past the prefix (10.0.0.0/8, not 10.0.0.1/8).
// Blanks around entries and empty entries are left out.
//
// Thread rules: Parse is pure; a filter is an immutable value that any number
// of threads may ask at once. Allows takes no lock and allocates nothing.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "net/SenderAddress.h"

namespace zel {

// An entry of AllowedSenders that is no address or prefix.
// Message: Invalid entry "10.0.0.0/33" in AllowedSenders: a prefix length of
// 0 to 32 for an IPv4 address
class EAllowedSendersError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TSenderFilter {
 public:
  // Every sender.
  TSenderFilter() = default;

  // The filter of an AllowedSenders value; raises EAllowedSendersError for
  // the first entry that is no address or prefix.
  static TSenderFilter Parse(std::string_view text);

  // True when every sender is allowed (no entry).
  bool Empty() const { return FPrefixes.empty(); }
  std::size_t Size() const { return FPrefixes.size(); }

  bool Allows(const TSenderAddress& sender) const { return FPrefixes.empty() || Matches(sender); }

 private:
  // A prefix as the two halves of the 16-byte address, each the bytes as
  // they lie in memory, with the mask of its length.
  struct TPrefix {
    std::uint64_t High;
    std::uint64_t Low;
    std::uint64_t HighMask;
    std::uint64_t LowMask;
  };

  bool Matches(const TSenderAddress& sender) const;

  std::vector<TPrefix> FPrefixes;
};

}  // namespace zel
