// TOdbcConnection / TOdbcCommand against every real driver: the SQLite3 ODBC
// driver, psqlODBC's Unicode driver and its ANSI driver (which refuses
// wide-text parameters) on a real PostgreSQL server, and MariaDB's
// Connector/ODBC on a real MariaDB server.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "StoredValues.h"
#include "TestDatabase.h"
#include "db/OdbcConnection.h"

namespace zel::test {
namespace {

using Clock = std::chrono::steady_clock;

// Needs no database, so it runs once, not for each driver.
TEST(OdbcCommandTest, EmptyCommandTextFailsWithoutContactingTheDatabase) {
  TOdbcConnection cn1;
  // No such driver exists, so an attempt to open would fail with a different message. The exact
  // text expected below therefore shows that the command text is checked before the connection is
  // touched.
  cn1.SetConnectionString("Driver={No Such Driver}");
  TOdbcCommand cmd1("cmd1", cn1);
  cmd1.SetCommandText("");
  try {
    cmd1.Execute(std::vector<std::string>{"x"});
    FAIL() << "no failure";
  } catch (const EDatabaseError& e) {
    EXPECT_STREQ(e.what(), "cmd1: Missing CommandText property");
  }
  EXPECT_FALSE(cn1.Connected());
}

// Each TEST_P below runs once for each of these four drivers. What differs between the databases,
// such as concatenation, hex output and the wording of failures, is asked of Db(), so the test
// bodies stay the same.
INSTANTIATE_TEST_SUITE_P(Drivers, OdbcDriverTest,
                         testing::Values(kSqliteDriver, kPgUnicodeDriver, kPgAnsiDriver,
                                         kMariaDbDriver),
                         DriverTestName);

TEST_P(OdbcDriverTest, StoresEveryValueByteForByte) {
  cmd1.SetCommandText("INSERT INTO t(m) VALUES (?)");
  std::string expected;
  for (const auto& value : StoredValues()) {
    cmd1.Execute(Values{value.Bytes});
    // Builds the text the query below must return: one line for each row in id order, with the
    // stored bytes in hex and then "set". The expected bytes come from Stored, not Bytes, as the
    // two may differ for a value.
    expected += (expected.empty() ? "" : "\n") + Hex(value.Stored) + "|set";
  }
  EXPECT_EQ(Db().Query("SELECT " + Db().HexOf("m") +
                       ", CASE WHEN m IS NULL THEN 'null' ELSE 'set' END FROM t ORDER BY id"),
            expected);
}

TEST_P(OdbcDriverTest, BindsSeveralMarkersInOrder) {
  // The quote and semicolon in the third value would break the statement if values were pasted
  // into its text; as bound parameters they are plain data.
  Run("INSERT INTO three(a, b, c) VALUES (?, ?, ?)", {"first", "", "third;'"});
  Run("INSERT INTO three(a, b, c) VALUES (?, ?, ?)", {"x", "y", "z"});
  // The same text twice, then a text with fewer markers on the same command.
  Run("INSERT INTO t(m) VALUES (" + Db().Concat({"?", "'|'", "?"}) + ")", {"same", "same"});
  // One marker after a statement with two: nothing of the earlier second value may be left bound
  // on the command.
  Run("INSERT INTO t(m) VALUES (?)", {"one"});
  EXPECT_EQ(Db().Query("SELECT a, b, c FROM three ORDER BY id"), "first||third;'\nx|y|z");
  EXPECT_EQ(Db().Query("SELECT m FROM t ORDER BY id"), "same|same\none");
}

TEST_P(OdbcDriverTest, FailuresCarryTheDriversTrimmedMessageAndKeepTheConnection) {
  // This row makes the second case below collide with an existing key. The first case misspells
  // VALUES on purpose to get a syntax error.
  Run("INSERT INTO u VALUES (?)", {"dup"});
  const TFailureTexts expected = Db().Failures();
  const struct {
    std::string_view Sql;
    TExpectedFailure Expected;
  } cases[] = {
      {"INSERT INTO t(m) VALUS (?)", expected.SyntaxError},
      {"INSERT INTO u VALUES (?)", expected.DuplicateKey},
      {"INSERT INTO nosuch VALUES (?)", expected.MissingTable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Sql);
    try {
      Run(c.Sql, {"dup"});
      ADD_FAILURE() << "no failure";
    } catch (const EDatabaseError& e) {
      const std::string message = e.what();
      EXPECT_NE(message.find(c.Expected.Text), std::string::npos) << message;
      // npos means that the last character is none of these, so the trailing blanks, dots and line
      // breaks have been cut from the driver's message.
      EXPECT_EQ(std::string_view(" .\r\n\t").find(message.back()), std::string_view::npos)
          << message;
      EXPECT_EQ(e.SqlState(), c.Expected.State);
    }
    EXPECT_TRUE(cn1.Connected());
    // Runs on the same connection right after each failure. One row for each of the three cases
    // makes the count of 3 checked at the end.
    Run("INSERT INTO t(m) VALUES (?)", {"after"});
  }
  EXPECT_EQ(Db().Query("SELECT count(*) FROM t WHERE m = 'after'"), "3");
}

// Drivers read quotes and comments that the statement pattern's own checks
// may not know. A "?" the driver does not take as a marker would be stored as
// text and the value lost; one more than the values would be executed as NULL.
TEST_P(OdbcDriverTest, AStatementWhoseMarkersAreNotTheValuesIsRefused) {
  const std::string fewer = "; a \"?\" inside quotes or a comment is no parameter marker";
  const std::string more = "; a \"?\" written in the pattern is a parameter marker too";
  // DriverMarkers is the count the driver is expected to report, and Why the ending of the
  // message: one text for too few markers, the other for too many. Why is a reference, so the
  // strings above must outlive the cases.
  struct TCase {
    std::string_view Sql;
    int DriverMarkers;
    const std::string& Why;
  };
  std::vector<TCase> cases = {
      {"INSERT INTO t(m) VALUES ('?')", 0, fewer},
      {"INSERT INTO t(m) VALUES (? || ?)", 2, more},
  };
  for (const std::string_view sql : Db().QuotedMarkers()) {
    cases.push_back({sql, 0, fewer});
  }
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Sql);
    // Refused again for each execution, as long as the text stays.
    for (int attempt = 0; attempt < 2; ++attempt) {
      try {
        // One value is passed for every case, hence the "instead of 1" in the message. For "? ||
        // ?" the driver reports 2 and the statement is refused as well.
        Run(c.Sql, {"message"});
        ADD_FAILURE() << "no failure";
      } catch (const EDatabaseError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "cmd1: the driver finds " + std::to_string(c.DriverMarkers) +
                      " parameter markers in the statement instead of 1" + c.Why);
      }
    }
    EXPECT_TRUE(cn1.Connected());
  }
  EXPECT_EQ(Db().Query("SELECT count(*) FROM t"), "0");
  // A quoted "?" is no obstacle in itself. The driver counts one real marker here, which matches
  // the one value, so the statement runs and stores "?fine".
  Run("INSERT INTO t(m) VALUES (" + Db().Concat({"'?'", "?"}) + ")", {"fine"});
  EXPECT_EQ(Db().Query("SELECT m FROM t"), "?fine");
}

TEST_P(OdbcDriverTest, StatementsWithoutRowsOrWithRowsCanBeRepeated) {
  Run("INSERT INTO t(m) VALUES (?)", {"a"});
  for (int i = 0; i < 3; ++i) {
    Run("UPDATE t SET m = ? WHERE id = -1", {"none"});  // touches no row
    Run("SELECT m FROM t WHERE m = ?", {"a"});          // rows discarded
  }
  // Leaves a result set behind without any value bound; the INSERT that follows on the same
  // command fails if those rows are still pending.
  Run("SELECT m FROM t");
  Run("INSERT INTO t(m) VALUES (?)", {"b"});
  EXPECT_EQ(Db().Query("SELECT m FROM t ORDER BY id"), "a\nb");
}

TEST_P(OdbcDriverTest, ExecuteOpensAClosedConnectionAndCloseIsIdempotent) {
  // The second Close finds nothing open and must do no harm.
  cn1.Close();
  cn1.Close();
  EXPECT_FALSE(cn1.Connected());
  Run("INSERT INTO t(m) VALUES (?)", {"reopened"});
  EXPECT_TRUE(cn1.Connected());
  cn1.Open();  // already open: nothing happens
  Run("INSERT INTO t(m) VALUES (?)", {"again"});
  cn1.Close();
  EXPECT_FALSE(cn1.Connected());
  EXPECT_EQ(Db().Query("SELECT m FROM t ORDER BY id"), "reopened\nagain");
}

TEST_P(OdbcDriverTest, OpenFailuresGiveACleanMessageWithoutThePassword) {
  const std::string password = "TopSecret-7f3a";
  std::vector<TRefusedConnection> refused = {
      {"Driver={No Such Driver};Uid=me;Pwd=" + password, password, "Can't open lib"},
      {"", "", "Data source name not found"},
  };
  for (TRefusedConnection& own : Db().RefusedConnections()) {
    refused.push_back(std::move(own));
  }
  for (const TRefusedConnection& c : refused) {
    SCOPED_TRACE(c.ConnectionString);
    // Each case starts from a closed connection, so the new string is used by the next attempt to
    // open.
    cn1.Close();
    cn1.SetConnectionString(c.ConnectionString);
    // Opened directly, and by an execution.
    for (int attempt = 0; attempt < 2; ++attempt) {
      const auto start = Clock::now();
      try {
        // The first pass opens directly, the second lets the execution open. The password is also
        // passed as the bound value, so an error text that quoted the value would be caught below
        // too.
        attempt == 0 ? cn1.Open() : Run("INSERT INTO t(m) VALUES (?)", {password});
        ADD_FAILURE() << "no failure";
      } catch (const EDatabaseError& e) {
        const std::string message = e.what();
        EXPECT_FALSE(message.empty());
        EXPECT_NE(message.find(c.Text), std::string::npos) << message;
        // Even the keyword must be absent, which rules out a message that echoes the connection
        // string.
        EXPECT_EQ(message.find("Pwd"), std::string::npos) << message;
        EXPECT_FALSE(e.Diagnostics().empty());
        // Searching for an empty string finds it at position 0, so without this condition a case
        // that has no password would fail the check.
        if (!c.Password.empty()) {
          EXPECT_EQ(message.find(c.Password), std::string::npos) << message;
          // The driver's own records are reachable through the exception as well, so they must be
          // as free of the password as the message.
          for (const auto& d : e.Diagnostics()) {
            EXPECT_EQ(d.Message.find(c.Password), std::string::npos) << d.Message;
          }
        }
      }
      EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
      EXPECT_FALSE(cn1.Connected());
    }
  }
  // The next execution opens with a good string again.
  cn1.SetConnectionString(Db().ConnectionString());
  // The same connection and command objects are used after all the failures, so none of them may
  // leave a state that blocks a later open.
  Run("INSERT INTO t(m) VALUES (?)", {"recovered"});
  EXPECT_EQ(Db().Query("SELECT m FROM t"), "recovered");
}

TEST_P(OdbcDriverTest, ACommandOutlivingItsConnectionFailsCleanly) {
  // Held by pointer so that the connection can be destroyed while the command that was built on it
  // still exists.
  auto connection = std::make_unique<TOdbcConnection>();
  connection->SetConnectionString(Db().ConnectionString());
  TOdbcCommand command("cmd2", *connection);
  command.SetCommandText("INSERT INTO t(m) VALUES (?)");
  command.Execute(Values{"before"});
  connection.reset();
  // The command must notice that its connection is gone and throw the layer's own exception, not
  // use the destroyed object.
  EXPECT_THROW(command.Execute(Values{"after"}), EDatabaseError);
  EXPECT_EQ(Db().Query("SELECT m FROM t"), "before");
}

}  // namespace
}  // namespace zel::test
