// The relay's counts in the status text and back: the words a reader of
// systemctl status sees, and the parse the tests and the benchmark rely on.
#include "relay/RelayCounts.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

namespace zel {
namespace {

constexpr TRelayCounts kSample{1204311, 1204309, 2, 0, 7, 3};
constexpr const char* kSampleText =
    "1204311 received, 1204309 stored, 2 failed, 0 oversize, 3 refused, 7 dropped by the kernel";

TEST(RelayCounts, Words) {
  EXPECT_EQ(RelayCountsText(kSample), kSampleText);
  EXPECT_EQ(RelayCountsText({}),
            "0 received, 0 stored, 0 failed, 0 oversize, 0 refused, 0 dropped by the kernel");
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const TRelayCounts largest{kMax, kMax, kMax, kMax, kMax, kMax};
  EXPECT_EQ(FindRelayCounts(RelayCountsText(largest)), largest);
}

TEST(RelayCounts, FoundAtTheEndOfAStatusText) {
  struct TCase {
    const char* Name;
    std::string Text;
    std::optional<TRelayCounts> Expected;
  };
  const std::string counts = kSampleText;
  const TCase cases[] = {
      {"alone", counts, kSample},
      {"running", "running: " + counts, kSample},
      {"paused", "paused: " + counts, kSample},
      {"after a failure", "stopped after a failure: sql comman execute failed; " + counts, kSample},
      // A failure's message may quote anything, counts-like words included.
      {"failure quoting counts",
       "stopped after a failure: Service failed on execute: 9 received, x; " + counts, kSample},
      // The words of a relay that does not count refused datagrams.
      {"without refused",
       "running: 1204311 received, 1204309 stored, 2 failed, 0 oversize, 7 dropped by the kernel",
       TRelayCounts{1204311, 1204309, 2, 0, 7, 0}},
      {"refused out of place",
       "running: 1 received, 1 stored, 0 failed, 0 refused, 0 oversize, 0 dropped by the kernel",
       std::nullopt},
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
