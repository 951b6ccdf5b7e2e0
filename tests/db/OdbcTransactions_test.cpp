// Transactions and arrays of parameter sets against every real driver (the
// SQLite3 ODBC driver, psqlODBC's Unicode and ANSI drivers, MariaDB's
// driver): manual-commit mode, Commit and Rollback, ExecuteRows (arrays where
// psqlODBC and MariaDB's driver take them, a row at a time on SQLite) and which
// row a failure names.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "StoredValues.h"
#include "TestDatabase.h"
#include "db/OdbcConnection.h"

namespace zel::test {
namespace {

// Rows of values, and the views ExecuteRows takes.
class TRows {
 public:
  explicit TRows(std::vector<std::vector<std::string>> values) : FValues(std::move(values)) {
    for (const auto& row : FValues) {
      FViews.emplace_back(row);
    }
  }
  std::span<const std::span<const std::string>> All() const { return FViews; }

 private:
  std::vector<std::vector<std::string>> FValues;
  std::vector<std::span<const std::string>> FViews;
};

TRows OneColumn(const std::vector<std::string>& values) {
  std::vector<std::vector<std::string>> rows;
  for (const std::string& value : values) {
    rows.push_back({value});
  }
  return TRows(std::move(rows));
}

class OdbcTransactionTest : public OdbcDriverTest {
 protected:
  std::string Count(const char* table) const {
    return Db().Query(std::string("SELECT count(*) FROM ") + table);
  }
};

INSTANTIATE_TEST_SUITE_P(Drivers, OdbcTransactionTest,
                         testing::Values(kSqliteDriver, kPgUnicodeDriver, kPgAnsiDriver,
                                         kMariaDbDriver),
                         DriverTestName);

// Other sessions see the rows of a transaction only once it is committed; a
// rollback drops them; and a reopened connection is in manual-commit mode
// again.
TEST_P(OdbcTransactionTest, ManualCommitShowsRowsAtTheCommitOnly) {
  cn1.SetAutoCommit(false);
  EXPECT_FALSE(cn1.AutoCommit());
  cmd1.SetCommandText("INSERT INTO t(m) VALUES (?)");
  const TRows first = OneColumn({"a", "b", "c"});
  cmd1.ExecuteRows(first.All());
  EXPECT_EQ(Count("t"), "0");
  cn1.Commit();
  EXPECT_EQ(Count("t"), "3");

  cmd1.ExecuteRows(OneColumn({"dropped", "too"}).All());
  cn1.Rollback();
  cn1.Commit();  // nothing open: commits nothing
  EXPECT_EQ(Count("t"), "3");

  // Closing with a transaction open drops it too, and the next open is in
  // manual-commit mode again.
  cmd1.ExecuteRows(OneColumn({"open at close"}).All());
  cn1.Close();
  cmd1.ExecuteRows(OneColumn({"d"}).All());
  EXPECT_EQ(Count("t"), "3");
  cn1.Commit();
  EXPECT_EQ(Db().Query("SELECT m FROM t ORDER BY id"), "a\nb\nc\nd");

  cn1.SetAutoCommit(true);  // applied at once
  cmd1.ExecuteRows(OneColumn({"e"}).All());
  EXPECT_EQ(Count("t"), "5");
}

TEST_P(OdbcTransactionTest, CommitOnAClosedConnectionFailsAndRollbackDoesNothing) {
  cn1.SetAutoCommit(false);
  cn1.Rollback();
  EXPECT_FALSE(cn1.Connected());
  EXPECT_THROW(cn1.Commit(), EDatabaseError);
}

// Every value byte for byte, rows in order, several markers, and rows long
// enough to need several arrays (8 KiB each: an array's buffers hold 64 KiB).
TEST_P(OdbcTransactionTest, RowsAreStoredInOrderByteForByte) {
  cn1.SetAutoCommit(false);
  std::vector<std::string> values;
  std::string expected;
  for (const auto& value : StoredValues()) {
    values.push_back(value.Bytes);
    expected += (expected.empty() ? "" : "\n") + Hex(value.Stored);
  }
  cmd1.SetCommandText("INSERT INTO t(m) VALUES (?)");
  cmd1.ExecuteRows(OneColumn(values).All());

  std::vector<std::vector<std::string>> three;
  for (int i = 0; i < 150; ++i) {
    const std::string n = std::to_string(i);
    three.push_back({n + std::string(8192 - n.size(), 'a'), "b" + n, ""});
  }
  cmd1.SetCommandText("INSERT INTO three(a, b, c) VALUES (?, ?, ?)");
  cmd1.ExecuteRows(TRows(three).All());
  cn1.Commit();

  EXPECT_EQ(Db().Query("SELECT " + Db().HexOf("m") + " FROM t ORDER BY id"), expected);
  std::string rows;
  for (int i = 0; i < 150; ++i) {
    rows += (i == 0 ? "" : "\n") + std::to_string(i) + "|8192|b" + std::to_string(i) + "|";
  }
  EXPECT_EQ(
      Db().Query("SELECT substr(a, 1, length(b) - 1), length(a), b, c FROM three ORDER BY id"),
      rows);
}

// A row that fails among others is named, the rows before it executed, where
// the driver can: SQLite's driver takes a row at a time; psqlODBC and
// MariaDB's driver send an array's rows in one go and name none (the batch
// writer looks for the row). Nothing is committed until Commit, and the
// connection stays usable.
TEST_P(OdbcTransactionTest, AFailingRowIsNamedWhereTheDriverCan) {
  const TArrayFailureRows expected = Db().ArrayFailureRows();
  Run("INSERT INTO u VALUES (?)", {"taken"});
  cn1.SetAutoCommit(false);
  cmd1.SetCommandText("INSERT INTO u VALUES (?)");
  const TRows rows = OneColumn({"a", "b", "taken", "c"});
  try {
    cmd1.ExecuteRows(rows.All());
    FAIL() << "no failure";
  } catch (const EDatabaseError& e) {
    EXPECT_EQ(e.FailedRow(), expected.ThirdRowRefused);
    EXPECT_EQ(e.SqlState(), Db().Failures().DuplicateKey.State);
    EXPECT_FALSE(e.ConnectionLost());
  }
  EXPECT_TRUE(cn1.Connected());
  cn1.Rollback();
  cmd1.ExecuteRows(rows.All().first(2));
  cn1.Commit();
  EXPECT_EQ(Db().Query("SELECT k FROM u ORDER BY k"), "a\nb\ntaken");

  // A failure before any row ran is the first row's, where the driver can
  // tell it from a failing array.
  cmd1.SetCommandText("INSERT INTO nosuch VALUES (?)");
  try {
    cmd1.ExecuteRows(rows.All());
    FAIL() << "no failure";
  } catch (const EDatabaseError& e) {
    EXPECT_EQ(e.FailedRow(), expected.MissingTable);
  }
  cn1.Rollback();
}

// Single rows and arrays take turns on one prepared statement: each
// execution stores its own rows and nothing of what the one before it bound
// (a single row is bound as an array of one, in the same buffers).
TEST_P(OdbcTransactionTest, SingleRowsAndArraysTakeTurnsOnOneStatement) {
  cmd1.SetCommandText("INSERT INTO t(m) VALUES (?)");
  cmd1.ExecuteRows(OneColumn({"a1", "a2", "a3"}).All());
  cmd1.Execute(Values{"single"});
  cmd1.ExecuteRows(OneColumn({"b1", "a longer b2"}).All());
  cmd1.ExecuteRows(OneColumn({"one"}).All());
  cmd1.Execute(Values{""});
  EXPECT_EQ(Db().Query("SELECT m FROM t ORDER BY id"),
            "a1\na2\na3\nsingle\nb1\na longer b2\none\n");
}

// Arrays go to the server in a few round trips, also on a statement whose
// first execution was a single row (psqlODBC would then execute each row of
// every later array in a round trip of its own, unless the statement is
// prepared again). Counted as the test thread's voluntary context switches:
// each round trip waits for the server once.
TEST_P(OdbcTransactionTest, ArraysTakeFewRoundTripsAfterASingleRow) {
  if (std::string_view(GetParam()) == kSqliteDriver) {
    GTEST_SKIP() << "SQLite's driver executes in the process, a row at a time";
  }
  const auto waits = [] {
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_nvcsw;
  };
  std::vector<std::string> values;
  for (int i = 0; i < 1000; ++i) {
    values.push_back("line " + std::to_string(i));
  }
  const TRows rows = OneColumn(values);
  cn1.SetAutoCommit(false);
  cmd1.SetCommandText("INSERT INTO t(m) VALUES (?)");
  cmd1.ExecuteRows(rows.All().first(1));
  for (int round = 0; round < 2; ++round) {
    const long before = waits();
    cmd1.ExecuteRows(rows.All());
    EXPECT_LT(waits() - before, 100) << "round " << round << ": a round trip per row";
  }
  cn1.Commit();
  EXPECT_EQ(Count("t"), "2001");
}

}  // namespace
}  // namespace zel::test
