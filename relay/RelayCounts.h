// The relay's counts as its status text shows them, e.g.
//   "1204311 received, 1204309 stored, 2 failed, 0 oversize, 0 dropped by the kernel"
// with an allow-list of senders also "N refused" before the kernel's drops,
// with a receive queue (group commit) also "N queued" after them, with a
// spool also
//   ", 5120 spooled, 0 dropped (spool full)"
// and during an outage
//   "; database unavailable since 2026-12-14T09:41:07.123Z: <reason>"
// and the way back from such a text to the numbers, for whoever reads the
// status (zelctl, the tests, the benchmark).
//
// Received is every datagram taken from a socket; each of them ends stored,
// failed (logged as a failure), oversize (dropped for its length), refused
// (its sender not allowed) or, with a spool, waiting in it or dropped because
// it was full. So once the relay is quiet, received + spooled at the start =
// stored + failed + oversize + refused + spooled + dropped (spool full).
// Dropped by the kernel counts the datagrams that never reached the relay
// because the socket's receive buffer was full. Queued counts those taken
// from the socket that wait in the receive queue, not yet received: a number
// that grows while the database keeps the relay waiting.
//
// Thread rules: pure functions, and the receiver's counts, which any thread
// may read; any thread.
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
  // With a receive queue: what waits in it now.
  bool Queueing = false;
  std::uint64_t Queued = 0;
  // With an allow-list of senders: the datagrams of the others.
  bool Filtering = false;
  std::uint64_t Refused = 0;
  // With a spool: what it holds now, and what it dropped because it was full.
  bool Spool = false;
  std::uint64_t Spooled = 0;
  std::uint64_t SpoolDrops = 0;
  // During an outage: "since <time>: <reason>"; empty otherwise.
  std::string Outage;

  // The datagrams received that have ended, without a spool: all of them
  // once the relay is quiet.
  std::uint64_t Handled() const { return Stored + Failed + Oversize + Refused; }

  friend bool operator==(const TRelayCounts&, const TRelayCounts&) = default;
};

// The counts in words, as above.
std::string RelayCountsText(const TRelayCounts& counts);

// The counts at the end of `text` (a status text such as "running: " followed
// by RelayCountsText), or nullopt when it does not end in them.
std::optional<TRelayCounts> FindRelayCounts(std::string_view text);

class TDatagramReceiver;

// Adds what `receiver` counts: received, oversize, refused, queued and the
// kernel's drops. Read after what was handled (the store's counts): the
// listener raises received first, so a snapshot never shows more handled
// than received.
void AddReceiverCounts(const TDatagramReceiver& receiver, TRelayCounts& counts);

}  // namespace zel
