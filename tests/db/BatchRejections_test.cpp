// Rejected rows in group commit against the real drivers: a batch whose rows
// a CHECK constraint partly refuses stores exactly the others, in order, on
// SQLite, PostgreSQL and MariaDB, each with its own answer to a failed
// statement (PostgreSQL refuses the rest of the transaction until it is
// rolled back to the savepoint; SQLite and MariaDB undo the statement only);
// and on PostgreSQL, rows that a deferred constraint refuses at commit.
#include <gtest/gtest.h>

#include <cstddef>
#include <set>
#include <string>
#include <vector>

#include "TestDatabase.h"
#include "db/BatchWriter.h"
#include "db/OdbcConnection.h"

namespace zel::test {
namespace {

// The rows "0" to "count - 1" as one-value rows; the rejected ones read
// "bad <n>".
class TLabelledRows {
 public:
  TLabelledRows(std::size_t count, const std::set<std::size_t>& rejected) : FValues(count) {
    for (std::size_t row = 0; row < count; ++row) {
      FValues[row] = (rejected.count(row) != 0 ? "bad " : "") + std::to_string(row);
      FRows.emplace_back(&FValues[row], 1);
    }
  }
  std::span<const TRow> Rows() const { return FRows; }
  // The stored rows expected: the good ones in order, one a line.
  std::string Good(const std::set<std::size_t>& rejected) const {
    std::string lines;
    for (std::size_t row = 0; row < FValues.size(); ++row) {
      if (rejected.count(row) == 0) {
        lines += (lines.empty() ? "" : "\n") + FValues[row];
      }
    }
    return lines;
  }

 private:
  std::vector<std::string> FValues;
  std::vector<TRow> FRows;
};

struct TTold final : TRowReport {
  void Stored(std::size_t first, std::size_t count) override {
    EXPECT_EQ(first, Told);
    Told = first + count;
  }
  void Failed(std::size_t row, std::string_view message) override {
    EXPECT_EQ(row, Told);
    Told = row + 1;
    Rows.insert(row);
    EXPECT_FALSE(message.empty());
  }
  void Unavailable(std::size_t, std::string_view) override { ADD_FAILURE() << "not asked for"; }
  std::size_t Told = 0;
  std::set<std::size_t> Rows;
};

class BatchRejectionTest : public OdbcDriverTest {
 protected:
  // Writes `count` rows, of which `rejected` are refused, in one batch in
  // transactions; checks what was told and what is stored.
  void WriteAndCheck(std::size_t count, const std::set<std::size_t>& rejected) {
    cn1.SetAutoCommit(false);
    cmd1.SetCommandText("INSERT INTO r(m) VALUES (?)");
    const TLabelledRows rows(count, rejected);
    TCommandBatch batch(cn1, cmd1);
    TBatchWriter writer(batch, true);
    TTold told;
    EXPECT_EQ(writer.Write(rows.Rows(), false, told), count - rejected.size());
    EXPECT_EQ(told.Told, count);
    EXPECT_EQ(told.Rows, rejected);
    EXPECT_EQ(Db().Query("SELECT m FROM r ORDER BY id"), rows.Good(rejected));
  }
};

INSTANTIATE_TEST_SUITE_P(Drivers, BatchRejectionTest,
                         testing::Values(kSqliteDriver, kPgUnicodeDriver, kMariaDbDriver),
                         DriverTestName);

TEST_P(BatchRejectionTest, RowsACheckRefusesAreReportedAndTheOthersStored) {
  const std::string id = GetParam() == std::string(kSqliteDriver) ? "INTEGER PRIMARY KEY"
                         : GetParam() == std::string(kMariaDbDriver)
                             ? "INT AUTO_INCREMENT PRIMARY KEY"
                             : "SERIAL PRIMARY KEY";
  // psqlODBC: its default, which rolls back the failed statement to a
  // savepoint of its own, and the two other settings: the transaction rolled
  // back by the driver, or aborted and left to the application.
  const bool pg = GetParam() == std::string(kPgUnicodeDriver);
  for (const std::string rollback : {"", ";Protocol=7.4-1", ";Protocol=7.4-0"}) {
    SCOPED_TRACE(rollback);
    cn1.Close();
    cn1.SetAutoCommit(true);
    cn1.SetConnectionString(FDatabase->ConnectionString() + rollback);
    Run("DROP TABLE IF EXISTS r");
    Run("CREATE TABLE r(id " + id + ", m VARCHAR(40) CHECK (m NOT LIKE 'bad%'))");
    // The first, two side by side, every other one for a while, and the last.
    WriteAndCheck(60, {0, 5, 6, 20, 22, 24, 26, 28, 30, 59});
    if (!pg) {
      break;
    }
  }
}

TEST_P(BatchRejectionTest, RowsADeferredConstraintRefusesAtCommitAreReported) {
  if (GetParam() != std::string(kPgUnicodeDriver)) {
    GTEST_SKIP() << "deferred constraints on rows: PostgreSQL's constraint triggers";
  }
  Run("DROP TABLE IF EXISTS r");
  Run("CREATE TABLE r(id SERIAL PRIMARY KEY, m VARCHAR(40))");
  Run("CREATE OR REPLACE FUNCTION refuse_bad() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
      "IF NEW.m LIKE 'bad%' THEN RAISE check_violation USING MESSAGE = 'refused: ' || NEW.m; "
      "END IF; RETURN NULL; END $$");
  Run("CREATE CONSTRAINT TRIGGER late AFTER INSERT ON r DEFERRABLE INITIALLY DEFERRED "
      "FOR EACH ROW EXECUTE FUNCTION refuse_bad()");
  WriteAndCheck(100, {0, 37, 38, 99});
}

}  // namespace
}  // namespace zel::test
