// TOdbcConnection / TOdbcCommand against a real PostgreSQL server (one
// throw-away cluster for the whole binary) through psqlODBC, both its Unicode
// driver and its ANSI driver, which refuses wide-text parameters.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <memory>

#include "PgServer.h"
#include "StoredValues.h"
#include "db/OdbcConnection.h"

namespace zel {
namespace {

using test::Hex;
using test::TPgServer;
using Values = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

// Started on first use by the main thread, stopped at exit.
TPgServer& Pg() {
  static TPgServer server;
  return server;
}

// Returns a loopback port on which nothing listens. The zeroed address asks bind for port 0, which
// makes the system choose a free one; getsockname reads the choice back, and closing the socket
// releases it.
int UnusedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

// Gives each test empty tables and a connection that is configured but not yet open; the first Run
// opens it. Since the server is shared by all tests, the tables are dropped and created anew in
// the constructor, not cleaned up afterwards.
class OdbcPostgresTest : public testing::TestWithParam<const char*> {
 protected:
  OdbcPostgresTest() {
    if (!Pg().Running())
      Pg().Start();  // after a test that failed while it was stopped
    // New tables restart the serial ids, so ORDER BY id is the order of insertion within the test.
    // The role zel_writer must already exist, or the ALTER statements fail.
    Pg().Query(
        "DROP TABLE IF EXISTS t, u, three; "
        "CREATE TABLE t(id serial PRIMARY KEY, m text); "
        "CREATE TABLE u(k text PRIMARY KEY); "
        "CREATE TABLE three(id serial, a text, b text, c text); "
        "ALTER TABLE t OWNER TO zel_writer; ALTER TABLE u OWNER TO zel_writer; "
        "ALTER TABLE three OWNER TO zel_writer");
    cn1.SetConnectionString(Pg().ConnectionString(GetParam()));
  }

  // Sets the text on the one shared command each time, so successive calls also test that a
  // command can change its statement and its number of values.
  void Run(std::string_view sql, const Values& values = {}) {
    cmd1.SetCommandText(sql);
    cmd1.Execute(values);
  }

  // Must stay declared before cmd1, which is constructed with a reference to it; members are
  // destroyed in reverse order, so the command goes first.
  TOdbcConnection cn1;
  TOdbcCommand cmd1{"cmd1", cn1};
};

INSTANTIATE_TEST_SUITE_P(Drivers, OdbcPostgresTest,
                         testing::Values("PostgreSQL Unicode", "PostgreSQL ANSI"),
                         [](const auto& info) {
                           // Test names may not contain spaces, so the driver name cannot serve as
                           // the suffix: "PostgreSQL ANSI" becomes "Ansi", the other "Unicode".
                           return std::string(info.param).find("ANSI") != std::string::npos
                                      ? "Ansi"
                                      : "Unicode";
                         });

TEST_P(OdbcPostgresTest, StoresEveryValueByteForByte) {
  cmd1.SetCommandText("INSERT INTO t(m) VALUES (?)");
  std::string expected;
  for (const auto& value : test::StoredValues()) {
    cmd1.Execute(Values{value.Bytes});
    // The "f" is PostgreSQL's false for "m IS NULL", so an empty text that arrived as NULL would
    // show as "t". A stored "A" is expected as "41|f".
    expected += (expected.empty() ? "" : "\n") + Hex(value.Stored) + "|f";
  }
  // Comparing hex of the UTF-8 bytes keeps control characters and line breaks in a value from
  // disturbing the row-by-row text. encode writes lower-case digits, hence the upper().
  EXPECT_EQ(Pg().Query("SELECT upper(encode(convert_to(m, 'UTF8'), 'hex')), m IS NULL "
                       "FROM t ORDER BY id"),
            expected);
}

TEST_P(OdbcPostgresTest, BindsSeveralMarkersInOrder) {
  Run("INSERT INTO three(a, b, c) VALUES (?, ?, ?)", {"first", "", "third;'"});
  Run("INSERT INTO three(a, b, c) VALUES (?, ?, ?)", {"x", "y", "z"});
  Run("INSERT INTO t(m) VALUES (? || '|' || ?)", {"same", "same"});
  // Goes from two markers to one on the same command, so the second value of the statement before
  // must not stay bound.
  Run("INSERT INTO t(m) VALUES (?)", {"one"});
  EXPECT_EQ(Pg().Query("SELECT a, b, c FROM three ORDER BY id"), "first||third;'\nx|y|z");
  EXPECT_EQ(Pg().Query("SELECT m FROM t ORDER BY id"), "same|same\none");
}

TEST_P(OdbcPostgresTest, FailuresCarryTheDriversTrimmedMessageAndKeepTheConnection) {
  // The key that the duplicate-key case below runs into.
  Run("INSERT INTO u VALUES (?)", {"dup"});
  // Each case pairs a fragment of the server's message with its SQLSTATE. Only a fragment is
  // compared, because the full text also holds details such as the name of the table or
  // constraint. VALUS is misspelt on purpose.
  const struct {
    std::string_view Sql;
    std::string_view Expected;
    std::string_view State;
  } cases[] = {
      {"INSERT INTO t(m) VALUS (?)", "syntax error", "42601"},
      {"INSERT INTO u VALUES (?)", "duplicate key", "23505"},
      {"INSERT INTO nosuch VALUES (?)", "does not exist", "42P01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Sql);
    try {
      Run(c.Sql, {"dup"});
      ADD_FAILURE() << "no failure";
    } catch (const EDatabaseError& e) {
      const std::string message = e.what();
      EXPECT_NE(message.find(c.Expected), std::string::npos) << message;
      EXPECT_EQ(std::string_view(" .\r\n\t").find(message.back()), std::string_view::npos)
          << message;
      EXPECT_EQ(e.SqlState(), c.State);
    }
    EXPECT_TRUE(cn1.Connected());
    // PostgreSQL rejects further statements in a transaction in which one has failed, so this
    // INSERT also shows that the failure left no such transaction open.
    Run("INSERT INTO t(m) VALUES (?)", {"after"});
  }
  // Results are discarded and an UPDATE that touches no row is no failure.
  Run("SELECT m FROM t");
  // Serial ids start at 1, so no row has the id -1.
  Run("UPDATE t SET m = ? WHERE id = -1", {"none"});
  EXPECT_EQ(Pg().Query("SELECT count(*) FROM t WHERE m = 'after'"), "3");
}

// PostgreSQL reads quotes and comments that the statement pattern's own
// checks may not know; a "?" in them is text to the server, so the value
// would be lost and the statement stored without it.
TEST_P(OdbcPostgresTest, AStatementWhoseMarkersAreNotTheValuesIsRefused) {
  // The forms are a plain literal, dollar quotes without and with a tag, an escape string whose \'
  // does not end it, a block comment and a line comment. In each the "?" is text to the server.
  const std::string_view statements[] = {
      "INSERT INTO t(m) VALUES ('?')",         "INSERT INTO t(m) VALUES ($$?$$)",
      "INSERT INTO t(m) VALUES ($tag$?$tag$)", R"(INSERT INTO t(m) VALUES (E'it\'s ?'))",
      "INSERT INTO t(m) VALUES (/* ? */ 'c')", "INSERT INTO t(m) VALUES ('d') -- ?",
  };
  for (const std::string_view sql : statements) {
    SCOPED_TRACE(sql);
    try {
      // One value against no marker. The server would accept these statements as they stand, so
      // the refusal has to come from comparing the counts before the execution.
      Run(sql, {"message"});
      ADD_FAILURE() << "no failure";
    } catch (const EDatabaseError& e) {
      EXPECT_EQ(std::string(e.what()),
                "cmd1: the driver finds 0 parameter markers in the statement instead of 1; a "
                "\"?\" inside quotes or a comment is no parameter marker");
    }
    EXPECT_TRUE(cn1.Connected());
  }
  // An empty table confirms that the refusal came before anything was stored; the two statements
  // with comments would otherwise have left the rows "c" and "d".
  EXPECT_EQ(Pg().Query("SELECT count(*) FROM t"), "0");
}

TEST_P(OdbcPostgresTest, OpenFailuresGiveACleanMessageWithoutThePassword) {
  // Port and Pwd are left out here, as each case adds its own: the first has the right password
  // but a port without a listener, the second reaches the server with a wrong password.
  const std::string connect = "Driver={" + std::string(GetParam()) +
                              "};Server=127.0.0.1;Database=" + Pg().Database() +
                              ";Uid=" + Pg().User() + ";";
  // "onnect" is cut short so that it matches both "connect" and "Connect", whichever way the
  // message is written.
  const struct {
    std::string ConnectionString;
    std::string Password;
    std::string_view Expected;
  } cases[] = {
      {connect + "Port=" + std::to_string(UnusedPort()) + ";Pwd=" + Pg().Password(),
       Pg().Password(), "onnect"},
      {connect + "Port=" + std::to_string(Pg().Port()) + ";Pwd=Wrong-Pass-91c2", "Wrong-Pass-91c2",
       "password authentication failed"},
  };
  for (const auto& c : cases) {
    // Takes effect at the next open. The connection is closed at this point in both rounds: the
    // fixture has not opened it, and a failed open leaves it closed.
    cn1.SetConnectionString(c.ConnectionString);
    const auto start = Clock::now();
    try {
      Run("INSERT INTO t(m) VALUES (?)", {"x"});
      ADD_FAILURE() << "no failure";
    } catch (const EDatabaseError& e) {
      const std::string message = e.what();
      EXPECT_NE(message.find(c.Expected), std::string::npos) << message;
      EXPECT_EQ(message.find(c.Password), std::string::npos) << message;
      for (const auto& d : e.Diagnostics()) {
        EXPECT_EQ(d.Message.find(c.Password), std::string::npos) << d.Message;
      }
    }
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
    EXPECT_FALSE(cn1.Connected());
  }
}

// A restarted server drops every session. The first statement after it may
// fail (the driver learns of the loss only then); it closes the connection,
// and the next statement opens a new one.
TEST_P(OdbcPostgresTest, ARestartedServerIsReconnected) {
  // Opens the session that the restart then cuts off; without it the next statement would just
  // open a first connection.
  Run("INSERT INTO t(m) VALUES (?)", {"before"});
  Pg().Stop();
  Pg().Start();
  // Success and failure are both accepted here, so there is no ADD_FAILURE after the call. What is
  // fixed is that a failure leaves the connection closed.
  try {
    Run("INSERT INTO t(m) VALUES (?)", {"first after restart"});
  } catch (const EDatabaseError& e) {
    std::cout << "[ info ] " << GetParam() << ", first statement after a restart: [" << e.SqlState()
              << "] " << e.what() << "\n";
    EXPECT_FALSE(cn1.Connected());
  }
  // Outside the try block: by now a failure is no longer acceptable and ends the test.
  Run("INSERT INTO t(m) VALUES (?)", {"second after restart"});
  EXPECT_TRUE(cn1.Connected());
  // Looks for two rows only and does not compare the whole text, since "first after restart" may
  // or may not have been stored.
  const std::string rows = Pg().Query("SELECT m FROM t ORDER BY id");
  EXPECT_NE(rows.find("before"), std::string::npos);
  EXPECT_NE(rows.find("second after restart"), std::string::npos);
}

TEST_P(OdbcPostgresTest, AStoppedServerFailsQuicklyAndIsReconnectedWhenBack) {
  Run("INSERT INTO t(m) VALUES (?)", {"before"});
  Pg().Stop();
  // The first round uses a session that was open when the server stopped, the later ones have to
  // try a new connection. Both ways must fail within the limit and leave the connection closed.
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
  Pg().Start();
  Run("INSERT INTO t(m) VALUES (?)", {"back"});
  // The exact comparison shows that none of the three failed values was kept and written later.
  EXPECT_EQ(Pg().Query("SELECT m FROM t ORDER BY id"), "before\nback");
}

TEST_P(OdbcPostgresTest, TheCommandTimeOutEndsALongStatement) {
  // Stays set on the command, so the INSERT at the end of the test runs under the same limit.
  cmd1.CommandTimeout = 1;
  const auto start = Clock::now();
  // The cast gives the text parameter the type pg_sleep takes. The statement would sleep for 20
  // seconds, so staying below the 10 checked next is possible only if it was cut short.
  EXPECT_THROW(Run("SELECT pg_sleep(?::float)", {"20"}), EDatabaseError);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  // A time-out ends the statement, not the session: unlike a lost server it must leave the
  // connection open and usable.
  EXPECT_TRUE(cn1.Connected());
  Run("INSERT INTO t(m) VALUES (?)", {"after time-out"});
  EXPECT_EQ(Pg().Query("SELECT m FROM t"), "after time-out");
}

}  // namespace
}  // namespace zel
