// The relay end to end on the database servers (PostgreSQL, MariaDB): a
// server that is down when the service starts, a server restarted while the
// service runs, and a stop that comes while a statement runs.
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/RelayDatabase.h"
#include "tests/e2e/RelayFixture.h"

namespace zel::test {
namespace {

using Clock = std::chrono::steady_clock;

class RelayServer : public testing::TestWithParam<const char*> {};

INSTANTIATE_TEST_SUITE_P(Databases, RelayServer, testing::ValuesIn(ServerDatabases),
                         [](const auto& instance) { return std::string(instance.param); });

// With halting off, every datagram makes one attempt to open the connection
// (one pair of lines each); the first datagram after the server accepts
// connections is stored.
TEST_P(RelayServer, DownAtStartEachDatagramTriesOnceAndStoringBeginsWhenUp) {
  const std::unique_ptr<TServerDatabase> database = MakeServerDatabase(GetParam());
  const int port = FreeUdpPort();
  TRelay relay(RelayIni(port, database->IniKeys(), InsertPattern, "0"));
  database->StopServer();
  ASSERT_TRUE(relay.StartListening(port));
  const TUdpSender sender(port);
  ASSERT_EQ(relay.WaitForLog(3).size(), 3u);
  sender.Send("while down 1");
  ASSERT_EQ(relay.WaitForLog(5).size(), 5u);
  sender.Send("while down 2");
  const TTexts log = relay.WaitForLog(7);
  ASSERT_EQ(log.size(), 7u);
  EXPECT_EQ(log[0], "start");
  EXPECT_EQ(log[1], "sql connection failed");
  for (std::size_t i = 2; i < log.size(); ++i) {
    if (i % 2 == 1) {
      EXPECT_EQ(log[i], StatementFailed);
    } else {
      EXPECT_NE(log[i].find(database->RefusedText()), std::string::npos) << log[i];
    }
  }

  database->StartServer();
  sender.Send("up");
  ASSERT_TRUE(database->WaitForRows(1));
  EXPECT_TRUE(relay.Stop());
  EXPECT_EQ(database->Messages(), TTexts{"up"});
  EXPECT_EQ(relay.LogLines().size(), 7u);
}

// The connection lost with the restart is noticed by the first statement that
// uses it, which fails and closes it; the next one opens a new connection. No
// datagram after that is lost.
TEST_P(RelayServer, AfterAServerRestartDatagramsAreStoredAgain) {
  const std::unique_ptr<TServerDatabase> database = MakeServerDatabase(GetParam());
  const int port = FreeUdpPort();
  TRelay relay(RelayIni(port, database->IniKeys(), InsertPattern, "0"));
  ASSERT_TRUE(relay.StartListening(port));
  const TUdpSender sender(port);
  sender.Send("before");
  ASSERT_TRUE(database->WaitForRows(1));

  database->StopServer();
  database->StartServer();
  for (int i = 1; i <= 3; ++i) {
    // One datagram at a time: each is either stored or logged as failed.
    const std::size_t lines = relay.LogLines().size();
    const std::size_t rows = database->RowCount();
    sender.Send("after " + std::to_string(i));
    ASSERT_TRUE(
        WaitUntil([&] { return database->RowCount() > rows || relay.LogLines().size() > lines; }));
  }
  EXPECT_TRUE(relay.StillRunning());
  EXPECT_TRUE(relay.Stop());

  const TTexts messages = database->Messages();
  const TTexts log = Texts(relay.LogLines());
  if (messages.size() == 3) {
    EXPECT_EQ(messages, (TTexts{"before", "after 2", "after 3"}));
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[1], StatementFailed);
    EXPECT_NE(log[2].find(database->LostText()), std::string::npos) << log[2];
  } else {
    EXPECT_EQ(messages, (TTexts{"before", "after 1", "after 2", "after 3"}));
    EXPECT_EQ(log, TTexts{"start"});
  }
}

// The stop is reported at once, but the receiver's deactivation waits for the
// statement in hand; the connection is closed only after it, so the row is
// stored and the service ends cleanly.
TEST_P(RelayServer, StopWaitsForTheRunningStatement) {
  const std::unique_ptr<TServerDatabase> database = MakeServerDatabase(GetParam());
  database->SlowInserts();
  const int port = FreeUdpPort();
  TRelay relay(RelayIni(port, database->IniKeys(), InsertPattern));
  ASSERT_TRUE(relay.StartListening(port));

  const Clock::time_point sent = Clock::now();
  TUdpSender(port).Send("slow");
  ASSERT_TRUE(WaitUntil([&] { return database->SleepingInserts() == 1; }));
  relay.Service().Signal(SIGTERM);
  EXPECT_EQ(relay.NextState(), StateStopPending);
  const Clock::time_point pending = Clock::now();
  EXPECT_EQ(relay.NextState(), StateStopped);
  const Clock::time_point stopped = Clock::now();
  std::vector<std::uint32_t> later;
  EXPECT_EQ(relay.WaitForExit(later), std::optional<int>(0));
  EXPECT_TRUE(later.empty());

  // The statement began after `sent` and sleeps 3 s.
  EXPECT_LT(pending - sent, 3s);
  EXPECT_GE(stopped - sent, 3s);
  EXPECT_EQ(database->Messages(), TTexts{"slow"});
  EXPECT_EQ(Texts(relay.LogLines()), TTexts{"start"});
  EXPECT_TRUE(WaitUntil([&] { return database->WriterSessions() == 0; }));
}

// A column that is not utf8mb4 (here latin1, the server's default) cannot hold
// a 4-byte character: MariaDB refuses the row in its default strict mode, the
// failure is logged, and the datagrams around it are stored.
TEST(RelayMariaDb, AColumnWithoutUtf8mb4RefusesA4ByteCharacterAndTheFailureIsLogged) {
  const TMariaDatabase database("message TEXT CHARACTER SET latin1");
  const int port = FreeUdpPort();
  TRelay relay(RelayIni(port, database.IniKeys(), InsertPattern, "0"));
  ASSERT_TRUE(relay.StartListening(port));
  const TUdpSender sender(port);
  sender.Send("caf\xC3\xA9");
  sender.Send("smile \xF0\x9F\x98\x80");
  sender.Send("after");
  ASSERT_TRUE(database.WaitForRows(2));
  const TTexts log = relay.WaitForLog(3);
  EXPECT_TRUE(relay.Stop());

  // hex() gives the column's own bytes: latin1 here.
  EXPECT_EQ(database.Query("SELECT hex(message) FROM syslog ORDER BY id"), "636166E9\n6166746572");
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[1], StatementFailed);
  EXPECT_NE(log[2].find("Incorrect string value"), std::string::npos) << log[2];
}

}  // namespace
}  // namespace zel::test
