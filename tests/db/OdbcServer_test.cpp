// What only a database server can do to the layer: go away and come back, and
// run a statement too long. Against a real PostgreSQL server (the binary's one
// throw-away cluster) through both psqlODBC drivers, and a real MariaDB server
// through its driver.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "TestDatabase.h"
#include "db/OdbcConnection.h"

namespace zel::test {
namespace {

using Clock = std::chrono::steady_clock;

class OdbcServerTest : public OdbcDriverTest {};

INSTANTIATE_TEST_SUITE_P(Drivers, OdbcServerTest,
                         testing::Values(kPgUnicodeDriver, kPgAnsiDriver, kMariaDbDriver),
                         DriverTestName);

// A restarted server drops every session. The first statement after it may
// fail (the driver learns of the loss only then); it closes the connection,
// and the next statement opens a new one.
TEST_P(OdbcServerTest, ARestartedServerIsReconnected) {
  Run("INSERT INTO t(m) VALUES (?)", {"before"});
  Db().StopServer();
  Db().StartServer();
  try {
    Run("INSERT INTO t(m) VALUES (?)", {"first after restart"});
  } catch (const EDatabaseError& e) {
    std::cout << "[ info ] " << GetParam() << ", first statement after a restart: [" << e.SqlState()
              << "] " << e.what() << "\n";
    EXPECT_FALSE(cn1.Connected());
  }
  Run("INSERT INTO t(m) VALUES (?)", {"second after restart"});
  EXPECT_TRUE(cn1.Connected());
  const std::string rows = Db().Query("SELECT m FROM t ORDER BY id");
  EXPECT_NE(rows.find("before"), std::string::npos);
  EXPECT_NE(rows.find("second after restart"), std::string::npos);
}

// A session ended by the server in the middle of a transaction: the failure
// says the connection was lost, the layer has closed it, what was open is
// gone, and the next execution opens a new connection in manual-commit mode.
TEST_P(OdbcServerTest, AConnectionLostInATransactionSaysSoAndReopensInManualCommit) {
  cn1.SetAutoCommit(false);
  cmd1.SetCommandText("INSERT INTO t(m) VALUES (?)");
  const std::vector<std::string> lost = {"lost"};
  const std::vector<std::span<const std::string>> rows = {lost, lost};
  cmd1.ExecuteRows(rows);
  Db().EndWriterSessions();
  try {
    cmd1.ExecuteRows(rows);
    cn1.Commit();
    ADD_FAILURE() << "no failure";
  } catch (const EDatabaseError& e) {
    EXPECT_TRUE(e.ConnectionLost()) << "[" << e.SqlState() << "] " << e.what();
  }
  EXPECT_FALSE(cn1.Connected());
  const std::vector<std::string> kept = {"kept"};
  cmd1.ExecuteRows(std::vector<std::span<const std::string>>{kept});
  EXPECT_EQ(Db().Query("SELECT count(*) FROM t"), "0");
  cn1.Commit();
  EXPECT_EQ(Db().Query("SELECT m FROM t"), "kept");
}

TEST_P(OdbcServerTest, AStoppedServerFailsQuicklyAndIsReconnectedWhenBack) {
  Run("INSERT INTO t(m) VALUES (?)", {"before"});
  Db().StopServer();
  for (int i = 0; i < 3; ++i) {
    const auto start = Clock::now();
    try {
      Run("INSERT INTO t(m) VALUES (?)", {"while stopped"});
      ADD_FAILURE() << "no failure";
    } catch (const EDatabaseError& e) {
      std::cout << "[ info ] " << GetParam() << ", statement " << i + 1 << " on a stopped server: ["
                << e.SqlState() << "] " << e.what() << "\n";
    }
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
    EXPECT_FALSE(cn1.Connected());
  }
  Db().StartServer();
  Run("INSERT INTO t(m) VALUES (?)", {"back"});
  EXPECT_EQ(Db().Query("SELECT m FROM t ORDER BY id"), "before\nback");
}

// The command's time-out ends a long statement; where the driver ignores it
// (MariaDB's), the server's own limit set by the connection string does.
TEST_P(OdbcServerTest, TheCommandTimeOutEndsALongStatement) {
  cmd1.CommandTimeout = 1;
  cn1.SetConnectionString(Db().ConnectionString() + Db().StatementTimeLimit(1));
  const auto start = Clock::now();
  EXPECT_THROW(Run(Db().SleepStatement(), {"20"}), EDatabaseError);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(cn1.Connected());
  Run("INSERT INTO t(m) VALUES (?)", {"after time-out"});
  EXPECT_EQ(Db().Query("SELECT m FROM t"), "after time-out");
}

}  // namespace
}  // namespace zel::test

namespace zel::test {
namespace {

// The call that meets a server which stopped answering, after a single row
// went through: the same single row, or an array of rows, for which the
// statement is first prepared again (psqlODBC) and freed, each a round trip.
struct THungCall {
  const char* Name;
  void (*Call)(TOdbcCommand& command);
};

void ExecuteSingleRow(TOdbcCommand& command) {
  command.Execute(std::vector<std::string>{"hung"});
}

void ExecuteArray(TOdbcCommand& command) {
  const std::vector<std::string> rows[] = {{"hung 1"}, {"hung 2"}};
  const std::span<const std::string> spans[] = {rows[0], rows[1]};
  command.ExecuteRows(spans);
}

class OdbcHang : public testing::TestWithParam<THungCall> {};

INSTANTIATE_TEST_SUITE_P(Calls, OdbcHang,
                         testing::Values(THungCall{"SingleRow", ExecuteSingleRow},
                                         THungCall{"ArrayPreparedAgain", ExecuteArray}),
                         [](const testing::TestParamInfo<THungCall>& info) {
                           return std::string(info.param.Name);
                         });

// A server that stops answering in the middle of a statement (its backend
// stopped): the hang limit cuts the connection, the statement fails as a lost
// connection soon after the limit, and the next statement opens a new one.
TEST_P(OdbcHang, AStatementWithoutAnAnswerIsCutAtTheHangLimit) {
  const std::unique_ptr<TTestDatabase> database = OpenTestDatabase(kPgUnicodeDriver);
  TOdbcConnection cn1;
  cn1.SetConnectionString(database->ConnectionString());
  cn1.SetHangLimit(std::chrono::seconds(1));
  // In a transaction, so that the backend, once resumed, cannot commit the
  // statement it was stopped in.
  cn1.SetAutoCommit(false);
  TOdbcCommand cmd1("cmd1", cn1);
  cmd1.SetCommandText("INSERT INTO t(m) VALUES (?)");
  cmd1.Execute(std::vector<std::string>{"before"});
  cn1.Commit();
  TPausedSessions paused = TPgEngine().PauseWriterSessions();
  ASSERT_TRUE(paused.Paused());
  // A call the watch does not see would wait for ever: after 10 s the
  // backend is resumed, so that it ends as a failure instead of a hang.
  std::jthread resumer([&paused](std::stop_token stop) {
    for (int i = 0; i < 200 && !stop.stop_requested(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!stop.stop_requested()) {
      paused.Resume();
    }
  });
  const auto start = Clock::now();
  try {
    GetParam().Call(cmd1);
    ADD_FAILURE() << "no failure";
  } catch (const EDatabaseError& e) {
    std::cout << "[ info ] cut: [" << e.SqlState() << "] " << e.what() << "\n";
    EXPECT_TRUE(e.ConnectionLost());
    EXPECT_NE(std::string(e.what()).find("no answer from the database within 1 s"),
              std::string::npos);
  }
  const auto took = Clock::now() - start;
  resumer.request_stop();
  resumer.join();
  paused.Resume();
  EXPECT_LT(took, std::chrono::seconds(5));
  cmd1.Execute(std::vector<std::string>{"after"});
  cn1.Commit();
  EXPECT_EQ(database->Query("SELECT m FROM t ORDER BY id"), "before\nafter");
}

}  // namespace
}  // namespace zel::test
