// TEventThrottle: one entry per interval, the held-back ones counted into the next.
#include "relay/EventThrottle.h"

#include <gtest/gtest.h>

#include <vector>

namespace zel {
namespace {

using namespace std::chrono_literals;

TEST(EventThrottle, LetsOneEntryThroughPerIntervalAndCountsTheRestIntoTheNext) {
  TEventThrottle throttle(10s);
  const TEventThrottle::TClock::time_point start{};
  struct TStep {
    std::chrono::milliseconds At;
    bool Admitted;
    std::size_t Suppressed;  // when admitted
  };
  const std::vector<TStep> steps = {
      {0ms, true, 0},  // the first failure is reported at once
      {1ms, false, 0},     {5000ms, false, 0}, {9999ms, false, 0},
      {10000ms, true, 3},  // ten seconds after the last entry: the count of three
      {10001ms, false, 0}, {25000ms, true, 1},  // a quiet spell: reported at once
      {60000ms, true, 0},
  };
  for (const TStep& step : steps) {
    std::size_t suppressed = 99;
    EXPECT_EQ(throttle.Admit(start + step.At, suppressed), step.Admitted) << step.At.count();
    if (step.Admitted) {
      EXPECT_EQ(suppressed, step.Suppressed) << step.At.count();
    }
  }
}

TEST(EventThrottle, EntryCarriesTheCountOfThoseHeldBack) {
  TEventThrottle throttle(10s);
  const TEventThrottle::TClock::time_point start{};
  EXPECT_EQ(throttle.Entry(start, "disk full"), "disk full");
  EXPECT_EQ(throttle.Entry(start + 1s, "disk full"), std::nullopt);
  EXPECT_EQ(throttle.Entry(start + 2s, "disk full"), std::nullopt);
  EXPECT_EQ(throttle.Entry(start + 12s, "disk full"),
            "disk full (2 more failures since the last entry)");
}

}  // namespace
}  // namespace zel
