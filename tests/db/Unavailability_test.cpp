// Which failures the real drivers report as the database being unavailable
// (DatabaseUnavailable): a connection that cannot be made, one the server
// ended, a database locked by another writer; and which they report as the
// rows' own fault: a syntax error, a duplicate key, a missing table, a wrong
// password. Each case prints what the driver said ([ info ] lines), which is
// how the table of kUnavailableCauses was decided.
#include "db/Unavailability.h"

#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "TestDatabase.h"

namespace zel::test {
namespace {

class UnavailabilityTest : public OdbcDriverTest {
 protected:
  // The failure `step` raises, printed; nullopt when it raised none.
  std::optional<EDatabaseError> FailureOf(const char* what, const std::function<void()>& step) {
    try {
      step();
    } catch (const EDatabaseError& e) {
      const TOdbcDiagnostic first =
          e.Diagnostics().empty() ? TOdbcDiagnostic{} : e.Diagnostics()[0];
      std::cout << "[ info ] " << GetParam() << ", " << what << ": [" << first.SqlState << "/"
                << first.NativeError << "]" << (e.ConnectionLost() ? " lost" : "") << " "
                << e.what() << "\n";
      return e;
    }
    return std::nullopt;
  }
};

INSTANTIATE_TEST_SUITE_P(Drivers, UnavailabilityTest,
                         testing::Values(kSqliteDriver, kPgUnicodeDriver, kPgAnsiDriver,
                                         kMariaDbDriver),
                         DriverTestName);

TEST_P(UnavailabilityTest, TheRowsOwnFaultsAreNotAnOutage) {
  Run("INSERT INTO u(k) VALUES (?)", {"once"});
  const struct {
    const char* What;
    std::string Sql;
    Values Row;
  } cases[] = {
      {"syntax error", "INSERT INTO t(m) VALUS (?)", {"x"}},
      {"duplicate key", "INSERT INTO u(k) VALUES (?)", {"once"}},
      {"missing table", "INSERT INTO no_such_table(m) VALUES (?)", {"x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    const std::optional<EDatabaseError> failure = FailureOf(c.What, [&] { Run(c.Sql, c.Row); });
    ASSERT_TRUE(failure.has_value());
    EXPECT_FALSE(DatabaseUnavailable(*failure));
  }
}

TEST_P(UnavailabilityTest, AConnectionThatCannotBeMadeIsAnOutage) {
  const std::vector<TRefusedConnection> refused = Db().RefusedConnections();
  ASSERT_FALSE(refused.empty());
  // A server or file that is not there, and where there is one, a wrong
  // password: the rows are not at fault, they wait until it is put right.
  for (std::size_t i = 0; i < refused.size(); ++i) {
    SCOPED_TRACE(i);
    TOdbcConnection connection;
    connection.SetConnectionString(refused[i].ConnectionString);
    const std::optional<EDatabaseError> failure =
        FailureOf(i == 0 ? "nothing to connect to" : "refused login", [&] { connection.Open(); });
    ASSERT_TRUE(failure.has_value());
    EXPECT_TRUE(DatabaseUnavailable(*failure));
  }
}

TEST_P(UnavailabilityTest, AConnectionTheServerEndedIsAnOutage) {
  if (std::string_view(GetParam()) == kSqliteDriver) {
    GTEST_SKIP() << "no server";
  }
  Run("INSERT INTO t(m) VALUES (?)", {"before"});
  Db().EndWriterSessions();
  const std::optional<EDatabaseError> failure =
      FailureOf("session ended by the server", [&] { Run("INSERT INTO t(m) VALUES (?)", {"x"}); });
  ASSERT_TRUE(failure.has_value());
  EXPECT_TRUE(DatabaseUnavailable(*failure));
}

// Another writer holds SQLite's lock longer than the driver waits (its
// Timeout, in milliseconds).
TEST(SqliteUnavailability, ALockedDatabaseIsAnOutage) {
  const std::unique_ptr<TTestDatabase> database = OpenTestDatabase(kSqliteDriver);
  TOdbcConnection cn1;
  cn1.SetConnectionString(database->ConnectionString() + ";Timeout=200");
  TOdbcCommand cmd1("cmd1", cn1);
  cmd1.SetCommandText("INSERT INTO t(m) VALUES (?)");
  TSqliteLock lock(dynamic_cast<const TSqliteEngine&>(database->Engine()).Path());
  ASSERT_TRUE(lock.Held());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  try {
    cmd1.Execute(std::vector<std::string>{"locked"});
    ADD_FAILURE() << "stored while locked";
  } catch (const EDatabaseError& e) {
    std::cout << "[ info ] SQLite3, locked: [" << e.SqlState() << "/"
              << (e.Diagnostics().empty() ? 0 : e.Diagnostics()[0].NativeError) << "] " << e.what()
              << "\n";
    EXPECT_TRUE(DatabaseUnavailable(e));
  }
  lock.Release();
}

}  // namespace
}  // namespace zel::test
