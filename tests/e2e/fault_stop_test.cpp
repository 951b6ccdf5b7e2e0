// Stops under load end to end: a stop while datagrams pour in as fast as a
// sender can make them, and a stop while the service is paused with a flow
// still being stored.
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/RelayDatabase.h"
#include "tests/e2e/RelayFixture.h"
#include "tests/e2e/Reliability.h"

namespace zel::test {
namespace {

using Clock = std::chrono::steady_clock;

// The bound of a stop: the statement in hand plus one readiness wait (1 s),
// with room for a slow sanitizer build on a busy machine.
constexpr auto StopBound = 5s;

std::string PasswordFor(const std::string& kind, const TRelayDatabase& database) {
  return kind == "PostgreSQL" ? static_cast<const TPgDatabase&>(database).Server().Password()
                              : "Stop-Fault-Pw-4e21";
}

std::string KeysFor(const std::string& kind, const TRelayDatabase& database) {
  return kind == "PostgreSQL" ? database.IniKeys()
                              : WithPassword(database.IniKeys(), PasswordFor(kind, database));
}

// Every row is a whole datagram of the flow, each at most once, in the order
// they were sent; returns how many there are.
std::size_t ExpectWholeRowsInOrder(const TRelayDatabase& database, const TDatagramFlow& flow) {
  const TTexts rows = database.Messages();
  long last = -1;
  for (const std::string& row : rows) {
    const long index = flow.IndexOf(row);
    EXPECT_GT(index, last) << "not a whole datagram of the flow, or out of order: " << Escaped(row);
    last = index;
  }
  return rows.size();
}

class FaultStop : public testing::TestWithParam<const char*> {};

INSTANTIATE_TEST_SUITE_P(Databases, FaultStop, testing::Values("SQLite", "PostgreSQL"),
                         [](const auto& info) { return std::string(info.param); });

// The receiver stops taking datagrams at once, the statement in hand ends,
// and the connection is closed: the stop takes no longer than that, however
// full the socket is, and the database holds only whole rows.
TEST_P(FaultStop, StopDuringAFloodIsQuickAndLeavesOnlyWholeRows) {
  const std::string kind = GetParam();
  const std::unique_ptr<TRelayDatabase> database = MakeDatabase(kind);
  const int port = FreeUdpPort();
  TRelay relay(RelayIni(port, KeysFor(kind, *database), InsertPattern));
  ASSERT_TRUE(relay.StartListening(port));

  TDatagramFlow flood(port, "flood", std::chrono::microseconds(0), 300);
  ASSERT_TRUE(database->WaitForRows(200));
  const Clock::time_point asked = Clock::now();
  relay.Service().Signal(SIGTERM);
  std::vector<std::uint32_t> states = relay.StatesUntilStopped();
  const Clock::duration took = Clock::now() - asked;
  EXPECT_EQ(relay.WaitForExit(states), std::optional<int>(0));
  flood.Finish();

  EXPECT_EQ(states, (std::vector<std::uint32_t>{StateStopPending, StateStopped}));
  EXPECT_LT(took, StopBound);
  RecordProperty(
      "stop_ms",
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_EQ(relay.Service().Child().Stdout() + relay.Service().Child().Stderr(), "");
  RecordProperty("rows", static_cast<int>(ExpectWholeRowsInOrder(*database, flood)));
  RecordProperty("sent", static_cast<int>(flood.Sent()));
  EXPECT_GE(database->RowCount(), 200u);
  if (kind == "SQLite") {
    EXPECT_EQ(database->Query("PRAGMA integrity_check"), "ok");
  } else {
    EXPECT_EQ(database->Query("SELECT count(*) FROM pg_stat_activity WHERE usename = '" +
                              static_cast<const TPgDatabase&>(*database).Server().User() + "'"),
              "0");
  }
  EXPECT_EQ(Texts(relay.LogLines()), TTexts{"start"});
  EXPECT_TRUE(SecretNowhere(relay, PasswordFor(kind, *database)));
}

// Pause suspends only the service thread, so a stop must reach it while it is
// suspended and still deactivate the receiver that goes on storing.
TEST(FaultStopPaused, StopWhilePausedEndsTheFlowThatKeptBeingStored) {
  const TSqliteDatabase database;
  const std::string password = "Paused-Pw-77ab";
  const int port = FreeUdpPort();
  TRelay relay(RelayIni(port, WithPassword(database.IniKeys(), password), InsertPattern));
  ASSERT_TRUE(relay.StartListening(port));
  relay.Service().Signal(SIGTSTP);
  EXPECT_EQ(relay.NextState(), StatePausePending);
  EXPECT_EQ(relay.NextState(), StatePaused);

  TDatagramFlow flow(port, "paused", std::chrono::milliseconds(5));
  ASSERT_TRUE(database.WaitForRows(50));
  const Clock::time_point asked = Clock::now();
  relay.Service().Signal(SIGTERM);
  std::vector<std::uint32_t> states = relay.StatesUntilStopped();
  const Clock::duration took = Clock::now() - asked;
  EXPECT_EQ(relay.WaitForExit(states), std::optional<int>(0));
  flow.Finish();

  EXPECT_EQ(states, (std::vector<std::uint32_t>{StateStopPending, StateStopped}));
  EXPECT_LT(took, StopBound);
  RecordProperty(
      "stop_ms",
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_EQ(relay.Service().Child().Stdout() + relay.Service().Child().Stderr(), "");
  // Everything sent until shortly before the stop was stored.
  const std::size_t rows = ExpectWholeRowsInOrder(database, flow);
  EXPECT_GE(rows, 50u);
  EXPECT_LE(rows, flow.Sent());
  EXPECT_EQ(Texts(relay.LogLines()), TTexts{"start"});
  EXPECT_TRUE(SecretNowhere(relay, password));
}

}  // namespace
}  // namespace zel::test
