// Stops under load end to end, one table: a stop while datagrams pour in as
// fast as a sender can make them, with and without group commit, and a stop
// while the service is paused with a flow still being stored.
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <optional>
#include <ostream>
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

// One stop under load. The receiver stops taking datagrams at once, the
// statement in hand ends, and the connection is closed: the stop takes no
// longer than that, however full the socket is, and the database holds only
// whole rows of the flow, in order.
struct TStopCase {
  const char* Name;
  const char* Database;  // one of AllDatabases
  // Pause suspends only the service thread, so the stop must reach it while
  // it is suspended and still deactivate the receiver that goes on storing.
  bool Paused;
  std::chrono::microseconds Interval;  // between datagrams; 0: flat out
  std::size_t Padding;                 // filler bytes per datagram
  std::size_t RowsBeforeStop;          // stored before the stop is asked for
  int GroupCommit = 0;                 // [sql] GroupCommit; 0 leaves the key out
};

const TStopCase StopCases[] = {
    {"FloodIntoSQLite", "SQLite", false, 0us, 300, 200},
    {"FloodIntoPostgreSQL", "PostgreSQL", false, 0us, 300, 200},
    {"FloodIntoMariaDB", "MariaDB", false, 0us, 300, 200},
    {"PausedWithAFlowIntoSQLite", "SQLite", true, 5ms, 0, 50},
    // The batch in hand is committed before the connection closes.
    {"FloodIntoSQLiteWithGroupCommit", "SQLite", false, 0us, 300, 200, 1000},
    {"FloodIntoPostgreSQLWithGroupCommit", "PostgreSQL", false, 0us, 300, 200, 1000},
    {"FloodIntoMariaDBWithGroupCommit", "MariaDB", false, 0us, 300, 200, 1000},
};

void PrintTo(const TStopCase& c, std::ostream* out) {
  *out << c.Name;
}

class FaultStop : public testing::TestWithParam<TStopCase> {};

INSTANTIATE_TEST_SUITE_P(Cases, FaultStop, testing::ValuesIn(StopCases),
                         [](const auto& instance) { return std::string(instance.param.Name); });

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

TEST_P(FaultStop, StopUnderLoadIsQuickAndLeavesOnlyWholeRowsOfTheFlow) {
  const TStopCase& c = GetParam();
  const std::unique_ptr<TRelayDatabase> database = MakeDatabase(c.Database);
  const auto [databaseKeys, password] = KeysWithSecret(*database, "Stop-Fault-Pw-4e21");
  const std::string keys =
      databaseKeys +
      (c.GroupCommit > 0 ? "GroupCommit=" + std::to_string(c.GroupCommit) + "\n" : "");
  const int port = FreeUdpPort();
  TRelay relay(RelayIni(port, keys, InsertPattern));
  ASSERT_TRUE(relay.StartListening(port));
  if (c.Paused) {
    relay.Service().Signal(SIGTSTP);
    EXPECT_EQ(relay.NextState(), StatePausePending);
    EXPECT_EQ(relay.NextState(), StatePaused);
  }

  TDatagramFlow flow(port, c.Name, c.Interval, c.Padding);
  ASSERT_TRUE(database->WaitForRows(c.RowsBeforeStop));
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
  const std::size_t rows = ExpectWholeRowsInOrder(*database, flow);
  RecordProperty("rows", static_cast<int>(rows));
  RecordProperty("sent", static_cast<int>(flow.Sent()));
  EXPECT_GE(rows, c.RowsBeforeStop);
  EXPECT_LE(rows, flow.Sent());
  if (const auto* server = dynamic_cast<const TServerDatabase*>(database.get())) {
    EXPECT_TRUE(WaitUntil([&] { return server->WriterSessions() == 0; }));
  } else {
    EXPECT_EQ(database->Query("PRAGMA integrity_check"), "ok");
  }
  EXPECT_EQ(Texts(relay.LogLines()), TTexts{"start"});
  EXPECT_TRUE(SecretNowhere(relay, password));
}

}  // namespace
}  // namespace zel::test
