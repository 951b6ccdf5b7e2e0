// TActivityReport: the answer to a failure on a real activity log, with the
// service's event log and stop recorded: where it happened (start-up or
// running), the halt rule against HaltOnErrors, and a log that cannot be
// written (raised at start-up, else a throttled event-log entry that counts
// the ones held back); the lines of datagrams, store events and refused
// senders.
#include "relay/ActivityReport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "TempFolder.h"

namespace zel {
namespace {

using namespace std::chrono_literals;

// The texts of the log's lines, stamps cut off.
std::vector<std::string> Texts(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> texts;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    const std::size_t stamp = line.find("] ");
    texts.push_back(stamp == std::string::npos ? line : line.substr(stamp + 2));
  }
  return texts;
}

// A report on a log in a temporary folder (or in a folder that does not
// exist), with what it hands to the service recorded and a clock the test
// moves.
struct TFixture {
  explicit TFixture(bool writable, bool haltOnErrors = true)
      : Path(folder.Path() + (writable ? "" : "/missing") + "/udplstnr.log"),
        Report(Path,
               TActivitySinks{[this](std::string_view text) { Events.emplace_back(text); },
                              [this](std::string_view operation, std::string_view message) {
                                Entries.push_back(std::string(operation) + ": " +
                                                  std::string(message));
                              },
                              [this](std::string_view reason) { Stops.emplace_back(reason); }},
               [this] { return Now; }) {
    TRelaySettings settings;
    settings.HaltOnErrors = haltOnErrors;
    Report.Configure(settings);
  }

  test::TTempFolder folder{"activity_report"};
  const std::string Path;
  TActivityReport::TClock::time_point Now{};
  std::vector<std::string> Events;
  std::vector<std::string> Entries;  // "operation: message"
  std::vector<std::string> Stops;
  TActivityReport Report;
};

struct TCase {
  const char* Name;
  TLogSite Site;
  bool HaltOnErrors;
  THalt Halt;
  bool Writable;
  bool Stops;   // the service is stopped
  bool Raises;  // the log's failure is raised
};

void PrintTo(const TCase& c, std::ostream* out) {
  *out << c.Name;
}

class ActivityReportFailureTest : public testing::TestWithParam<TCase> {};

TEST_P(ActivityReportFailureTest, WritesThePairThenStopsAsTheHaltRuleSays) {
  const TCase& c = GetParam();
  TFixture fixture(c.Writable, c.HaltOnErrors);
  const auto fail = [&] {
    fixture.Report.Failure(c.Site, "sql connection failed", "no server", c.Halt);
  };
  if (c.Raises) {
    EXPECT_THROW(fail(), EFileError);
  } else {
    fail();
  }
  EXPECT_EQ(fixture.Stops, c.Stops ? std::vector<std::string>{"sql connection failed"}
                                   : std::vector<std::string>{});
  if (c.Writable) {
    EXPECT_EQ(Texts(fixture.Path),
              (std::vector<std::string>{"sql connection failed", "no server"}));
    EXPECT_TRUE(fixture.Entries.empty());
  } else if (!c.Raises) {
    ASSERT_EQ(fixture.Entries.size(), 1u);
    EXPECT_EQ(fixture.Entries[0].rfind("log: Cannot create file \"" + fixture.Path + "\".", 0), 0u)
        << fixture.Entries[0];
  }
  EXPECT_TRUE(fixture.Events.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ActivityReportFailureTest,
    testing::Values(
        TCase{"StartUpHaltOn", TLogSite::StartUp, true, THalt::AsConfigured, true, true, false},
        TCase{"StartUpHaltOff", TLogSite::StartUp, false, THalt::AsConfigured, true, false, false},
        TCase{"StartUpNever", TLogSite::StartUp, true, THalt::Never, true, false, false},
        TCase{"StartUpAlways", TLogSite::StartUp, false, THalt::Always, true, true, false},
        TCase{"StartUpLogUnwritable", TLogSite::StartUp, true, THalt::Always, false, false, true},
        TCase{"RunningHaltOn", TLogSite::Running, true, THalt::AsConfigured, true, true, false},
        TCase{"RunningHaltOff", TLogSite::Running, false, THalt::AsConfigured, true, false, false},
        TCase{"RunningLogUnwritableStillStops", TLogSite::Running, true, THalt::AsConfigured, false,
              true, false},
        TCase{"RunningLogUnwritableHaltOff", TLogSite::Running, false, THalt::AsConfigured, false,
              false, false}),
    [](const testing::TestParamInfo<TCase>& info) { return std::string(info.param.Name); });

// A log that stays unwritable: one entry per interval, the next one with the
// count of those held back.
TEST(ActivityReport, UnwritableLogIsOneEventLogEntryPerIntervalWithTheCountHeldBack) {
  TFixture fixture(false, false);
  for (const auto at : {0s, 1s, 2s, 3s, 12s}) {
    fixture.Now = TActivityReport::TClock::time_point{} + at;
    fixture.Report.DatagramFailed("no server");
  }
  ASSERT_EQ(fixture.Entries.size(), 2u);
  EXPECT_EQ(fixture.Entries[0].find("more failures"), std::string::npos) << fixture.Entries[0];
  EXPECT_TRUE(fixture.Entries[1].ends_with(" (3 more failures since the last entry)"))
      << fixture.Entries[1];
  EXPECT_TRUE(fixture.Stops.empty());
}

TEST(ActivityReport, DatagramsStoreEventsAndRefusedSendersWriteTheirLines) {
  TFixture fixture(true);
  fixture.Report.DatagramFailed("no server");
  fixture.Report.StoreEvent(TStoreEvent::OutageBegins, "database unavailable");
  fixture.Report.StoreEvent(TStoreEvent::SpoolFull, "spool full");
  const TSenderAddress sender = ParseAddressLiteral("192.0.2.7").value();
  fixture.Report.Refused(sender);
  fixture.Now += 30s;
  fixture.Report.Refused(sender);  // within the minute: counted, no line
  EXPECT_EQ(Texts(fixture.Path),
            (std::vector<std::string>{"sql comman execute failed", "no server",
                                      "database unavailable", "spool full",
                                      "udp sender 192.0.2.7 refused: not in AllowedSenders"}));
  // Only the full spool reaches the event log; with halt-on-errors the
  // failure and the full spool stop the service.
  EXPECT_EQ(fixture.Events, std::vector<std::string>{"spool full"});
  EXPECT_EQ(fixture.Stops, (std::vector<std::string>{"sql comman execute failed", "spool full"}));
}

}  // namespace
}  // namespace zel
