// The relay's counts as its status text shows them, e.g.
//   "1204311 received, 1204309 stored, 2 failed, 0 oversize, 0 refused,
//    0 dropped by the kernel"
// and the way back from such a text to the numbers, for whoever reads the
// status (the tests, the benchmark). The way back also reads the text of a
// relay that does not count refused datagrams yet (no "refused"): 0 refused.
//
// Received is every datagram taken from a socket; each of them ends stored,
// failed (logged as a failure), oversize (dropped for its length) or refused
// (its sender not allowed), so once the relay is quiet received = stored +
// failed + oversize + refused. Dropped by the kernel counts the datagrams
// that never reached the relay because the socket's receive buffer was full.
//
// Thread rules: pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zel {

struct TRelayCounts {
  std::uint64_t Received = 0;
  std::uint64_t Stored = 0;
  std::uint64_t Failed = 0;
  std::uint64_t Oversize = 0;
  std::uint64_t KernelDrops = 0;
  // Last, so that the counts of the other five can still be written in order.
  std::uint64_t Refused = 0;

  // Every datagram received has ended one of these ways once the relay is quiet.
  std::uint64_t Handled() const { return Stored + Failed + Oversize + Refused; }

  friend bool operator==(const TRelayCounts&, const TRelayCounts&) = default;
};

// The counts in words, as above.
std::string RelayCountsText(const TRelayCounts& counts);

// The counts that end `text` (a status text such as "running: " followed by
// RelayCountsText), or nullopt when it does not end in them.
std::optional<TRelayCounts> FindRelayCounts(std::string_view text);

}  // namespace zel
