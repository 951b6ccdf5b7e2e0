// TFailureLog: the folding rule, on a real activity log driven by a fake
// clock: runs of one reason, a different reason ending a run, the gap that
// ends one, the summary at least once a minute, the fold of a stop, and the
// daily limit with its reset at the day's change.
#include "relay/FailureLog.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "LogFileUnit.h"
#include "TempFolder.h"

namespace zel {
namespace {

// Only the reason varies between the failures of these cases, so it alone tells the runs apart.
// The log must show this text word for word, on its own line as the first of a pair and again
// inside a summary.
constexpr const char* kWhat = "sql comman execute failed";
// 2026/12/14 07:09:12 UTC, where every case starts.
constexpr std::time_t kStart = 1797232152;

// What a step of a case does at its second.
enum class TAct {
  Fail,     // a failure with the step's reason
  Tick,     // time passes
  FoldAll,  // the service is stopping
  Close,    // the run in hand ends
  Line,     // an ordinary line of another kind ("other line")
};

struct TStep {
  std::time_t At;  // seconds after the case's start (07:09:12 on 2026/12/14)
  TAct Act;
  const char* Reason = "";
};

struct TCase {
  const char* Name;
  // False writes a pair for each failure, until FoldAll or the daily limit leaves only summaries.
  bool Fold;
  std::uint64_t Limit;  // the log's daily limit; 0: none
  std::vector<TStep> Steps;
  std::vector<std::string> Lines;  // the log's texts, without their stamps
};

// A case shows as its name in the test's listing.
void PrintTo(const TCase& c, std::ostream* out) {
  *out << c.Name;
}

// The texts of the log's lines, stamps cut off.
std::vector<std::string> Texts(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> texts;
  for (std::string line; std::getline(in, line);) {
    EXPECT_EQ(line.substr(0, 1), "[") << line;
    EXPECT_EQ(line.back(), '\r') << line;
    // The stamp takes 24 characters and the '\r' one more, hence 25 off the length: a line of 26
    // characters holds a text of one, such as the reason "a". getline has already removed the
    // '\n'.
    texts.push_back(line.substr(24, line.size() - 25));
  }
  return texts;
}

// A log not yet on disk counts as 0, because file_size throws for a missing file.
std::string Size(const std::string& path) {
  return std::to_string(std::filesystem::exists(path) ? std::filesystem::file_size(path) : 0);
}

class FailureLogTest : public testing::TestWithParam<TCase> {
 protected:
  // At formats with gmtime_r, so the process is put on UTC too: local times then agree with the
  // expected ones whatever the machine's zone.
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
};

// "2026/12/14 07:09:12" plus `seconds`.
std::string At(std::time_t seconds) {
  const std::time_t time = kStart + seconds;
  std::tm utc{};
  ::gmtime_r(&time, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &utc);
  return text;
}

// Summary(3, true, 1, 3, "a") gives "3 more failures from 2026/12/14 07:09:13 to 2026/12/14
// 07:09:15: sql comman execute failed: a". `more` belongs to a run whose first failure was already
// written as a pair; without it the count covers the whole run.
std::string Summary(std::uint64_t count, bool more, std::time_t first, std::time_t last,
                    const std::string& reason) {
  return std::to_string(count) + (more ? " more" : "") + (count == 1 ? " failure" : " failures") +
         " from " + At(first) + " to " + At(last) + ": " + kWhat + ": " + reason;
}

constexpr std::time_t kDay = 24 * 60 * 60;

TEST_P(FailureLogTest, WritesWhatTheRuleSays) {
  const TCase& c = GetParam();
  const test::TTempFolder folder("failure_log");
  const std::string path = folder.Path() + "/udplstnr.log";
  // Declared before the log, whose clock holds a reference to it. Each step sets it before acting,
  // so whatever the step writes is stamped and timed with the step's own second.
  std::time_t now = 0;
  TLogFile log(path, [&now] { return kStart + now; });
  log.SetDailyLimit(c.Limit);
  TFailureLog failures(log, c.Fold);
  for (const TStep& step : c.Steps) {
    SCOPED_TRACE("step at " + std::to_string(step.At));
    now = step.At;
    bool logged = false;
    switch (step.Act) {
      case TAct::Fail:
        logged = failures.Failure(kWhat, step.Reason);
        break;
      case TAct::Tick:
        logged = failures.Tick();
        break;
      case TAct::FoldAll:
        // FoldAll gives no answer, so `logged` stays false and the check below demands that the
        // call itself buffers nothing, even with a run in hand.
        failures.FoldAll();
        break;
      case TAct::Close:
        logged = failures.Close();
        break;
      case TAct::Line:
        log.LogLine("other line");
        logged = true;  // or counted for the day's change
        break;
    }
    // The size is taken between the act and the flush, so a difference can only come from lines
    // still in the buffer. The answer must be true exactly then: it tells a caller that there is
    // something to flush.
    const std::string before = Size(path);
    log.Flush();
    if (step.Act != TAct::Line) {
      EXPECT_EQ(Size(path) != before, logged) << "the call's answer: lines were buffered";
    }
  }
  EXPECT_EQ(Texts(path), c.Lines);
}

// A pair with a one-letter reason takes 78 bytes: 24 + 25 + 2 for the first line, 24 + 1 + 2 for
// the second. With a limit of 100 the first pair stays below it and the second, still written
// whole, brings the log to 156; then this notice follows.
std::string Reached(int limit) {
  return "the log has reached its daily limit of " + std::to_string(limit) +
         " bytes: until the day ends only summaries are written";
}

// The names become part of the test names, so they must be unique and hold only letters, digits
// and underscores. In the expected lines, kWhat followed by a reason is one pair.
INSTANTIATE_TEST_SUITE_P(
    Cases, FailureLogTest,
    testing::Values(
        TCase{"FoldingOffWritesEveryPair",
              false,
              0,
              {{0, TAct::Fail, "a"}, {1, TAct::Fail, "a"}, {1, TAct::Tick}, {2, TAct::Close}},
              {kWhat, "a", kWhat, "a"}},
        TCase{"ARunWritesItsPairThenItsCountAtTheEnd",
              true,
              0,
              {{0, TAct::Fail, "a"},
               {1, TAct::Fail, "a"},
               {3, TAct::Fail, "a"},
               {3, TAct::Fail, "a"},
               {4, TAct::Tick},
               {5, TAct::Close}},
              {kWhat, "a", Summary(3, true, 1, 3, "a")}},
        TCase{"AnotherReasonEndsTheRun",
              true,
              0,
              {{0, TAct::Fail, "a"},
               {1, TAct::Fail, "a"},
               {2, TAct::Fail, "a"},
               {3, TAct::Fail, "b"},
               {4, TAct::Fail, "a"},
               {5, TAct::Fail, "a"},
               {6, TAct::Close}},
              {kWhat, "a", Summary(2, true, 1, 2, "a"), kWhat, "b", kWhat, "a",
               Summary(1, true, 5, 5, "a")}},
        TCase{"AGapEndsTheRunAndTheNextStartsWithAPair",
              true,
              0,
              {{0, TAct::Fail, "a"},
               {2, TAct::Fail, "a"},
               {11, TAct::Tick},
               {12, TAct::Tick},
               {13, TAct::Fail, "a"},
               {40, TAct::Fail, "a"},
               {41, TAct::Close}},
              {kWhat, "a", Summary(1, true, 2, 2, "a"), kWhat, "a", kWhat, "a"}},
        TCase{"ALongRunIsSummarisedEveryMinute",
              true,
              0,
              [] {
                std::vector<TStep> steps;
                // Failures five seconds apart stay one run. Of the 31, the first is the pair and
                // 30 are counted: 12 up to second 60, 12 up to 120 and 6 up to 150. The failure
                // that falls on the minute belongs to the summary it brings.
                for (std::time_t t = 0; t <= 150; t += 5) {
                  steps.push_back({t, TAct::Fail, "a"});
                }
                // Only 30 seconds have passed since the summary at 120, so the last six need the
                // end of the run to be written.
                steps.push_back({151, TAct::Close});
                return steps;
              }(),
              {kWhat, "a", Summary(12, true, 5, 60, "a"), Summary(12, true, 65, 120, "a"),
               Summary(6, true, 125, 150, "a")}},
        TCase{"ATickWritesTheMinutesSummaryWhileTheRunLasts",
              true,
              0,
              [] {
                std::vector<TStep> steps;
                for (std::time_t t = 0; t <= 55; t += 5) {
                  steps.push_back({t, TAct::Fail, "a"});
                }
                // These ticks lie around the minute. One summary of the eleven failures from 5 to
                // 55 is expected, and no second one with nothing new to count.
                steps.push_back({58, TAct::Tick});
                steps.push_back({60, TAct::Tick});
                steps.push_back({61, TAct::Tick});
                // Seven seconds after the failure at 55 the run still lasts, so this one is
                // counted as "1 more" and gets no pair: a summary does not end a run.
                steps.push_back({62, TAct::Fail, "a"});
                // With no Close in this case, a tick nine or ten seconds after the last failure
                // has to end the run and write its count.
                steps.push_back({71, TAct::Tick});
                steps.push_back({72, TAct::Tick});
                return steps;
              }(),
              {kWhat, "a", Summary(11, true, 5, 55, "a"), Summary(1, true, 62, 62, "a")}},
        TCase{"AStopFoldsEveryRunIntoOneSummary",
              false,
              0,
              {{0, TAct::Fail, "a"},
               {1, TAct::FoldAll},
               {1, TAct::Fail, "a"},
               {1, TAct::Fail, "a"},
               {2, TAct::Fail, "a"},
               {2, TAct::Fail, "b"},
               {3, TAct::Close}},
              {kWhat, "a", Summary(3, false, 1, 2, "a"), Summary(1, false, 2, 2, "b")}},
        TCase{"PastTheLimitOnlySummariesAreWritten",
              false,
              100,
              {{0, TAct::Fail, "a"},
               {1, TAct::Fail, "a"},
               {2, TAct::Fail, "a"},
               {3, TAct::Fail, "a"},
               {4, TAct::Close}},
              {kWhat, "a", kWhat, "a", Reached(100), Summary(2, false, 2, 3, "a")}},
        TCase{"TheLimitIsADaysAndTheNextDayCountsWhatWasLeftOut",
              true,
              150,
              {{0, TAct::Fail, "a"},
               {1, TAct::Fail, "b"},
               {2, TAct::Fail, "c"},
               {3, TAct::Fail, "c"},
               {4, TAct::Line},
               {5, TAct::Fail, "a"},
               {20, TAct::Tick},
               {kDay, TAct::Fail, "d"},
               {kDay + 1, TAct::Fail, "d"},
               {kDay + 2, TAct::Close}},
              {kWhat, "a", kWhat, "b", Reached(150), Summary(2, false, 2, 3, "c"),
               Summary(1, false, 5, 5, "a"),
               "1 line not written on 2026/12/14: the log had reached its daily limit", kWhat, "d",
               Summary(1, true, kDay + 1, kDay + 1, "d"), Reached(150)}}),
    [](const testing::TestParamInfo<TCase>& info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace zel
