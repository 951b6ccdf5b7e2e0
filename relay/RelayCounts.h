// The relay's counts as its status text shows them, e.g.
//   "1204311 received, 1204309 stored, 2 failed, 0 oversize, 0 dropped by the kernel"
// and the way back from such a text to the numbers, for whoever reads the
// status (the tests, the benchmark).
//
// Received is every datagram taken from a socket; each of them ends stored,
// failed (logged as a failure) or oversize (dropped for its length), so once
// the relay is quiet received = stored + failed + oversize. Dropped by the
// kernel counts the datagrams that never reached the relay because the
// socket's receive buffer was full.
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

  friend bool operator==(const TRelayCounts&, const TRelayCounts&) = default;
};

// The counts in words, as above.
std::string RelayCountsText(const TRelayCounts& counts);

// The counts that end `text` (a status text such as "running: " followed by
// RelayCountsText), or nullopt when it does not end in them.
std::optional<TRelayCounts> FindRelayCounts(std::string_view text);

}  // namespace zel
