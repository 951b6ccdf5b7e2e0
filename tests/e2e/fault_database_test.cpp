// Database faults end to end: the server restarted, then gone for ten
// seconds, under a steady flow of datagrams (PostgreSQL, MariaDB); and a
// PostgreSQL backend that hangs in the middle of a statement while the
// service is told to stop.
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

enum TPhase { Up, Restarting, UpAgain, Down, Back };

class FaultServer : public testing::TestWithParam<const char*> {};

INSTANTIATE_TEST_SUITE_P(Databases, FaultServer, testing::ValuesIn(ServerDatabases),
                         [](const auto& instance) { return std::string(instance.param); });

// With halting off, a datagram that comes while the server is away is logged
// as failed; every other one is stored, in order. Once the server is back,
// the first datagram opens a new connection, so nothing sent after that is
// lost. The flow is slow enough (50 a second) that the socket never drops one,
// so every datagram is accounted for: a row or a pair of log lines (or both,
// for the statement in hand when MariaDB stops).
TEST_P(FaultServer, RestartAndOutageUnderASteadyFlowLoseOnlyWhatCameWhileDown) {
  const std::unique_ptr<TServerDatabase> database = MakeServerDatabase(GetParam());
  const int port = FreeUdpPort();
  TRelay relay(RelayIni(port, database->IniKeys(), InsertPattern, "0"));
  ASSERT_TRUE(relay.StartListening(port));

  TDatagramFlow flow(port, "flow", std::chrono::milliseconds(20));
  std::this_thread::sleep_for(1s);

  // Datagrams sent while the server was up must be handled before it goes:
  // one still queued in the socket would meet a server that is away. The
  // pause covers a datagram whose phase was taken just before the switch.
  const auto settle = [&] {
    std::this_thread::sleep_for(100ms);
    const std::size_t sent = flow.SentSoFar();
    ASSERT_TRUE(WaitUntil([&] { return database->RowCount() + Failures(relay) >= sent; }));
  };

  // A restart that the flow notices: the connection it had is gone for good.
  flow.SetPhase(Restarting);
  settle();
  database->StopServer();
  ASSERT_TRUE(WaitUntil([&] { return Failures(relay) > 0; }));
  database->StartServer();
  flow.SetPhase(UpAgain);
  std::this_thread::sleep_for(1s);

  flow.SetPhase(Down);
  settle();
  database->StopServer();
  std::this_thread::sleep_for(10s);
  database->StartServer();
  flow.SetPhase(Back);
  std::this_thread::sleep_for(2s);
  flow.Finish();

  const std::size_t sent = flow.Sent();
  ASSERT_TRUE(WaitUntil([&] { return database->RowCount() + Failures(relay) >= sent; }))
      << database->RowCount() << " rows and " << Failures(relay) << " failures of " << sent;
  EXPECT_TRUE(relay.StillRunning());
  EXPECT_TRUE(relay.Stop());

  const TTexts rows = database->Messages();
  const TTexts log = Texts(relay.LogLines());
  // One statement may be in hand at each of the two stops; a server that
  // stores it and then drops the connection unanswered makes it both a row
  // and a failure.
  const std::size_t accounted = rows.size() + (log.size() - 1) / 2;
  EXPECT_GE(accounted, sent);
  EXPECT_LE(accounted, sent + (database->StopMayStoreAFailedStatement() ? 2 : 0));
  std::vector<bool> stored(sent, false);
  long last = -1;
  for (const std::string& row : rows) {
    const long index = flow.IndexOf(row);
    ASSERT_GT(index, last) << "not a datagram of the flow, or out of order: " << row;
    stored[static_cast<std::size_t>(index)] = true;
    last = index;
  }
  std::size_t whileDown = 0;
  for (std::size_t i = 0; i < sent; ++i) {
    const int phase = flow.PhaseOf(i);
    if (phase == Up || phase == UpAgain || phase == Back) {
      EXPECT_TRUE(stored[i]) << flow.Message(i) << " was sent while the server was up";
    } else {
      whileDown += stored[i] ? 0U : 1U;
    }
  }
  // Ten seconds at 50 a second, less what got in before the server went.
  EXPECT_GT(whileDown, 400u);
  RecordProperty("sent", static_cast<int>(sent));
  RecordProperty("stored", static_cast<int>(rows.size()));
  RecordProperty("failed_while_down", static_cast<int>(whileDown));
  ASSERT_EQ(log.size() % 2, 1u);
  EXPECT_EQ(log[0], "start");
  for (std::size_t i = 1; i < log.size(); i += 2) {
    EXPECT_EQ(log[i], StatementFailed);
    EXPECT_FALSE(log[i + 1].empty());
  }
  EXPECT_TRUE(SecretNowhere(relay, database->Password()));
}

// The server process of the service's session is stopped, so the statement
// in hand gets no answer. A stop request is reported at once but waits for
// that statement, however long it takes; once the server answers again the
// statement completes, its row is kept, and the service ends cleanly without
// handling what was still queued. Nothing deadlocks on the way.
TEST(FaultPostgres, StopWaitsForAHungServerAndEndsOnceItAnswers) {
  const TPgDatabase database;
  const int port = FreeUdpPort();
  TRelay relay(RelayIni(port, database.IniKeys(), InsertPattern));
  ASSERT_TRUE(relay.StartListening(port));
  const TUdpSender sender(port);
  sender.Send("before");
  ASSERT_TRUE(database.WaitForRows(1));

  TPausedSessions paused = database.PauseWriterSessions();
  ASSERT_TRUE(paused.Paused());
  sender.Send("hung");
  sender.Send("queued behind it");
  std::this_thread::sleep_for(500ms);

  relay.Service().Signal(SIGTERM);
  EXPECT_EQ(relay.NextState(5s), StateStopPending);
  // The listener thread is inside the statement: the stop cannot end yet.
  EXPECT_EQ(relay.NextState(3s), std::nullopt);
  EXPECT_EQ(database.RowCount(), 1u);

  const Clock::time_point resumed = Clock::now();
  ASSERT_TRUE(paused.Resume());
  EXPECT_EQ(relay.NextState(), StateStopped);
  const Clock::duration took = Clock::now() - resumed;
  EXPECT_LT(took, 5s);
  RecordProperty(
      "stopped_after_resume_ms",
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  std::vector<std::uint32_t> later;
  EXPECT_EQ(relay.WaitForExit(later), std::optional<int>(0));
  EXPECT_TRUE(later.empty());
  EXPECT_EQ(relay.Service().Child().Stdout() + relay.Service().Child().Stderr(), "");

  EXPECT_EQ(database.Messages(), (TTexts{"before", "hung"}));
  EXPECT_EQ(Texts(relay.LogLines()), TTexts{"start"});
  EXPECT_TRUE(WaitUntil([&] { return database.WriterSessions() == 0; }));
  EXPECT_TRUE(SecretNowhere(relay, database.Server().Password()));
}

}  // namespace
}  // namespace zel::test
