// The relay's counts in the status text and back: the words a reader of
// systemctl status sees, and the parse the tests and the benchmark rely on.
#include "relay/RelayCounts.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

namespace zel {
namespace {

// The parts that depend on the configuration are left out here, as their flags keep their
// defaults. The five counts given are shown even at zero, as Oversize is. A change here needs the
// same change in kSampleText.
const TRelayCounts kSample{
    .Received = 1204311, .Stored = 1204309, .Failed = 2, .Oversize = 0, .KernelDrops = 7};
constexpr const char* kSampleText =
    "1204311 received, 1204309 stored, 2 failed, 0 oversize, 7 dropped by the kernel";

// Every count that a configuration can show.
TRelayCounts Everything() {
  TRelayCounts counts = kSample;
  // A flag, not a count above zero, decides whether a part is shown, so that "0 queued" can be
  // told from a relay without a queue.
  counts.Filtering = true;
  counts.Refused = 3;
  counts.Queueing = true;
  counts.Queued = 812;
  counts.Spool = true;
  counts.Spooled = 5120;
  counts.SpoolDrops = 4;
  // The text holds "; " and words that look like counts, so a parser that trusts the last
  // separator or the last "received" would go wrong.
  counts.Outage = "since 2026-12-14T09:41:07.123Z: Connection refused; 9 received, x";
  return counts;
}
constexpr const char* kEverythingText =
    "1204311 received, 1204309 stored, 2 failed, 0 oversize, 3 refused, 7 dropped by the "
    "kernel, 812 queued, 5120 spooled, 4 dropped (spool full); database unavailable since "
    "2026-12-14T09:41:07.123Z: Connection refused; 9 received, x";

TEST(RelayCounts, Words) {
  EXPECT_EQ(RelayCountsText(kSample), kSampleText);
  EXPECT_EQ(RelayCountsText({}),
            "0 received, 0 stored, 0 failed, 0 oversize, 0 dropped by the kernel");
  EXPECT_EQ(RelayCountsText(Everything()), kEverythingText);
  // 18446744073709551615, the largest count that must survive the way into the text and back. One
  // more is the "too large" case below, which must give no counts.
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  TRelayCounts largest = Everything();
  largest.Received = largest.Stored = largest.Failed = largest.Oversize = largest.KernelDrops =
      largest.Refused = largest.Queued = largest.Spooled = largest.SpoolDrops = kMax;
  // Equality covers the flags and the outage as well as the numbers, so a part lost or misplaced
  // on either side shows here.
  EXPECT_EQ(FindRelayCounts(RelayCountsText(largest)), largest);
}

// Whatever stands before the counts is skipped, but they must run to the end of the text, with
// their parts in the order RelayCountsText writes them. Anything else gives nullopt, never a
// partly filled result.
TEST(RelayCounts, FindsTheCountsAtTheEndOfAStatusText) {
  struct TCase {
    const char* Name;
    std::string Text;
    std::optional<TRelayCounts> Expected;
  };
  // A std::string, so that the cases can join it to literals with +.
  const std::string counts = kSampleText;
  TRelayCounts refused = kSample;
  refused.Filtering = true;
  refused.Refused = 3;
  TRelayCounts queueing = kSample;
  queueing.Queueing = true;
  // Zero on purpose: the words "0 queued" alone must set Queueing.
  queueing.Queued = 0;
  TRelayCounts spooling = kSample;
  spooling.Spool = true;
  // SpoolDrops stays at its default and must match "0 dropped (spool full)". The two spool counts
  // come together: "12 spooled" alone is refused below.
  spooling.Spooled = 12;
  const TCase cases[] = {
      {"alone", counts, kSample},
      {"running", "running: " + counts, kSample},
      {"paused", "paused: " + counts, kSample},
      {"after a failure", "stopped after a failure: sql comman execute failed; " + counts, kSample},
      // A failure's message may quote anything, counts-like words included.
      {"failure quoting counts",
       "stopped after a failure: Service failed on execute: 9 received, x; " + counts, kSample},
      {"every count, and an outage quoting counts", "running: " + std::string(kEverythingText),
       Everything()},
      {"refused senders",
       "running: 1204311 received, 1204309 stored, 2 failed, 0 oversize, 3 refused, 7 dropped by "
       "the kernel",
       refused},
      {"a spool", "running: " + counts + ", 12 spooled, 0 dropped (spool full)", spooling},
      {"a receive queue", "running: " + counts + ", 0 queued", queueing},
      // A port not bound (HaltOnErrors=0) is said before the counts.
      {"not listening",
       "running: not listening on 127.0.0.1:514: Address already in use; " + counts + ", 0 queued",
       queueing},
      {"queued after the spool",
       "running: " + counts + ", 12 spooled, 0 dropped (spool full), 0 queued", std::nullopt},
      {"refused out of place",
       "running: 1 received, 1 stored, 0 failed, 0 refused, 0 oversize, 0 dropped by the kernel",
       std::nullopt},
      {"half a spool", "running: " + counts + ", 12 spooled", std::nullopt},
      {"no counts", "running", std::nullopt},
      {"stopped plain", "stopped", std::nullopt},
      {"cut short", "running: 1 received, 1 stored, 0 failed, 0 oversize", std::nullopt},
      {"more after them", "running: " + counts + " (paused)", std::nullopt},
      {"not a number",
       "running: x received, 1 stored, 0 failed, 0 oversize, 0 dropped by the kernel",
       std::nullopt},
      {"negative", "running: 1 received, -1 stored, 0 failed, 0 oversize, 0 dropped by the kernel",
       std::nullopt},
      {"too large",
       "running: 18446744073709551616 received, 1 stored, 0 failed, 0 oversize, 0 dropped by the "
       "kernel",
       std::nullopt},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(FindRelayCounts(c.Text), c.Expected) << c.Name;
  }
}

}  // namespace
}  // namespace zel
