// When the words the service shows are refreshed between reports: at most
// once per interval, and only with a detail that differs from the one shown
// last, whether a report or a refresh showed it.
#include "service/StatusRefresh.h"

#include <gtest/gtest.h>

#include <chrono>

namespace zel {
namespace {

using namespace std::chrono_literals;
using TClock = TStatusRefresh::TClock;

TEST(StatusRefresh, AtMostOncePerIntervalAndOnlyWhenChanged) {
  TStatusRefresh refresh(1s);
  const TClock::time_point start = TClock::now();
  // Due at once: the first refresh after the start shows what changed since.
  EXPECT_LE(refresh.Due(), start);
  refresh.Reported("");  // "running" without counts
  EXPECT_TRUE(refresh.Take(start, "0 received"));
  EXPECT_EQ(refresh.Due(), start + 1s);
  // Unchanged: nothing is sent, and the next try is an interval later.
  EXPECT_FALSE(refresh.Take(start + 1s, "0 received"));
  EXPECT_EQ(refresh.Due(), start + 2s);
  EXPECT_TRUE(refresh.Take(start + 2s, "5 received"));
  // A report that showed the new detail already leaves nothing to refresh.
  refresh.Reported("7 received");
  EXPECT_FALSE(refresh.Take(start + 3s, "7 received"));
  EXPECT_TRUE(refresh.Take(start + 4s, "8 received"));
  // One that could not be sent is sent at the next try, changed or not.
  refresh.Unsent();
  EXPECT_TRUE(refresh.Take(start + 5s, "8 received"));
  EXPECT_FALSE(refresh.Take(start + 6s, "8 received"));
  // Postponed: no refresh now, the next one an interval later.
  refresh.Postpone(start + 6500ms);
  EXPECT_EQ(refresh.Due(), start + 7500ms);
}

}  // namespace
}  // namespace zel
