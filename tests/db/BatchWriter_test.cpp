// Tests for TBatchWriter against a database model that fails on cue: failing
// commits, connections lost in the middle of a transaction or after the
// server committed, arrays that do not say which row failed. The real drivers
// cannot be made to do these at a chosen moment; the end-to-end tests show the
// same rules against them.
#include "db/BatchWriter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "db/OdbcConnection.h"

namespace zel {
namespace {

// Faults, by when they strike.
struct TScript {
  std::set<std::size_t> Failing{};      // rows that fail every time (a constraint)
  bool ArraysNameTheRow = true;         // a failing array of rows says which one failed
  std::set<int> LoseOnExecute{};        // executions (counted from 1) that lose the connection
  int RefusedOpens = 0;                 // opens after a lost connection that fail
  int FailingCommits = 0;               // commits that fail, the connection kept
  bool LoseFirstCommitAfterIt = false;  // the first commit is made, then the connection breaks
};

// Rows are their numbers; a committed row is stored, and so is every row
// executed in autocommit mode.
class TFakeDatabase final : public TBatchTarget {
 public:
  TFakeDatabase(TScript script, bool autoCommit)
      : FScript(std::move(script)), FAutoCommit(autoCommit) {}

  void Execute(std::size_t first, std::size_t count) override {
    ++FExecutions;
    if (!FConnected) {
      if (FScript.RefusedOpens > 0) {
        --FScript.RefusedOpens;
        EDatabaseError refused("could not connect to server: Connection refused");
        refused.SetFailedRow(0);
        throw refused;
      }
      FConnected = true;
    }
    if (FScript.LoseOnExecute.count(FExecutions) != 0) {
      Lose();
      EDatabaseError lost("server closed the connection unexpectedly");
      lost.SetConnectionLost();
      throw lost;
    }
    const std::size_t openBefore = FOpen.size();
    for (std::size_t row = first; row < first + count; ++row) {
      ++RowExecutions;
      if (FScript.Failing.count(row) == 0) {
        (FAutoCommit ? Stored : FOpen).push_back(row);
        continue;
      }
      EDatabaseError failed("CHECK constraint failed: row " + std::to_string(row));
      if (count == 1 || FScript.ArraysNameTheRow) {
        failed.SetFailedRow(row - first);
      } else {
        FOpen.resize(openBefore);  // the array as a whole had no effect
      }
      throw failed;
    }
  }

  void Commit() override {
    if (!FConnected) {
      throw EDatabaseError("not connected");
    }
    if (FScript.FailingCommits > 0) {
      --FScript.FailingCommits;
      throw EDatabaseError("could not commit");
    }
    Stored.insert(Stored.end(), FOpen.begin(), FOpen.end());
    FOpen.clear();
    if (FScript.LoseFirstCommitAfterIt) {
      FScript.LoseFirstCommitAfterIt = false;
      Lose();
      EDatabaseError lost("server closed the connection unexpectedly");
      lost.SetConnectionLost();
      throw lost;
    }
  }

  void Rollback() noexcept override { FOpen.clear(); }

  std::vector<std::size_t> Stored;
  std::size_t RowExecutions = 0;
  int Executions() const { return FExecutions; }

 private:
  void Lose() {
    FOpen.clear();
    FConnected = false;
  }

  TScript FScript;
  bool FAutoCommit;
  bool FConnected = true;
  int FExecutions = 0;
  std::vector<std::size_t> FOpen;
};

struct TOutcome {
  std::vector<std::size_t> Stored;
  std::vector<std::size_t> Reported;
  std::vector<std::string> Messages;
  std::size_t RowExecutions = 0;
  int Executions = 0;
};

TOutcome WriteBatch(std::size_t count, TScript script, bool transactions = true) {
  TFakeDatabase database(std::move(script), !transactions);
  TBatchWriter writer(database, transactions);
  TOutcome outcome;
  writer.Write(count, [&outcome](std::size_t row, std::string_view message) {
    outcome.Reported.push_back(row);
    outcome.Messages.emplace_back(message);
  });
  outcome.Stored = database.Stored;
  outcome.RowExecutions = database.RowExecutions;
  outcome.Executions = database.Executions();
  return outcome;
}

std::vector<std::size_t> AllBut(std::size_t count, const std::vector<std::size_t>& left) {
  std::vector<std::size_t> rows;
  for (std::size_t row = 0; row < count; ++row) {
    if (std::find(left.begin(), left.end(), row) == left.end()) {
      rows.push_back(row);
    }
  }
  return rows;
}

struct TWriterCase {
  const char* Name;
  TScript Script;
  std::vector<std::size_t> Reported;
  std::size_t MaxRowExecutions;
};

// Ten rows in one batch: each ends stored once, in order, or reported once,
// in order; and the work stays bounded.
TEST(BatchWriter, InTransactionsEveryRowIsStoredOrReportedExactlyOnce) {
  const TWriterCase cases[] = {
      {"no failure", {}, {}, 10},
      // 0..4 executed, 4 fails; 0..3 again and committed; 5..9.
      {"a constraint in the middle", {.Failing = {4}}, {4}, 14},
      {"a constraint in the middle, the array naming no row",
       {.Failing = {4}, .ArraysNameTheRow = false},
       {4},
       40},
      {"the first row", {.Failing = {0}}, {0}, 11},
      {"the last row", {.Failing = {9}}, {9}, 19},
      {"two rows side by side", {.Failing = {3, 4}}, {3, 4}, 14},
      {"two rows apart, arrays naming none",
       {.Failing = {2, 7}, .ArraysNameTheRow = false},
       {2, 7},
       40},
      {"every row",
       {.Failing = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9},
       10},
      {"the connection lost once", {.LoseOnExecute = {1}}, {}, 10},
      {"the connection lost twice", {.LoseOnExecute = {1, 2}}, {}, 10},
      {"the connection lost after a failed row", {.Failing = {6}, .LoseOnExecute = {2}}, {6}, 20},
      // Lost, then the server refuses two opens: one attempt for each of two rows.
      {"the server away for two attempts", {.LoseOnExecute = {1}, .RefusedOpens = 2}, {0, 1}, 8},
      {"a commit fails once", {.FailingCommits = 1}, {}, 20},
      // The batch again, then each row alone: the first row's commit fails.
      {"commits keep failing", {.FailingCommits = 3}, {0}, 30},
  };
  for (const TWriterCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const TOutcome outcome = WriteBatch(10, c.Script);
    EXPECT_EQ(outcome.Reported, c.Reported);
    EXPECT_EQ(outcome.Stored, AllBut(10, c.Reported));
    EXPECT_LE(outcome.RowExecutions, c.MaxRowExecutions);
    for (const std::string& message : outcome.Messages) {
      EXPECT_FALSE(message.empty());
    }
  }
}

// A failure in a large array that names no row is found in a few round trips,
// not one per row.
TEST(BatchWriter, AFailureNamingNoRowIsFoundInAFewExecutions) {
  for (const std::size_t bad : {0UL, 1UL, 500UL, 998UL, 999UL}) {
    SCOPED_TRACE(bad);
    const TOutcome outcome = WriteBatch(1000, {.Failing = {bad}, .ArraysNameTheRow = false});
    EXPECT_EQ(outcome.Reported, std::vector<std::size_t>{bad});
    EXPECT_EQ(outcome.Stored, AllBut(1000, {bad}));
    // Doubling arrays up to the failure, then halving: about twice log2(1000).
    EXPECT_LE(outcome.Executions, 24);
    EXPECT_LE(outcome.RowExecutions, 4000u);
  }
}

// The reported failure is the row's own: its message, not that of a row
// executed with it.
TEST(BatchWriter, EachReportCarriesItsOwnRowsMessage) {
  const TOutcome outcome = WriteBatch(6, {.Failing = {1, 4}, .ArraysNameTheRow = false});
  ASSERT_EQ(outcome.Reported, (std::vector<std::size_t>{1, 4}));
  EXPECT_EQ(outcome.Messages[0], "CHECK constraint failed: row 1");
  EXPECT_EQ(outcome.Messages[1], "CHECK constraint failed: row 4");
}

// The one case that stores a row twice: the server committed, and the
// connection broke before the answer came. The rows are written again on a
// new connection, since nothing tells this apart from a connection lost
// before the commit.
TEST(BatchWriter, ConnectionLostAfterTheServerCommittedStoresTheBatchTwice) {
  const TOutcome outcome = WriteBatch(3, {.LoseFirstCommitAfterIt = true});
  EXPECT_TRUE(outcome.Reported.empty());
  EXPECT_EQ(outcome.Stored, (std::vector<std::size_t>{0, 1, 2, 0, 1, 2}));
}

// Without transactions each row is executed alone: a lost connection is
// answered with one more attempt on a new one, a second loss or any other
// failure is reported at once.
TEST(BatchWriter, WithoutTransactionsEachRowGetsOneMoreAttemptAfterALostConnection) {
  const TWriterCase cases[] = {
      {"no failure", {}, {}, 3},
      {"a constraint", {.Failing = {1}}, {1}, 3},
      {"the connection lost once", {.LoseOnExecute = {2}}, {}, 3},
      {"the connection lost on both attempts", {.LoseOnExecute = {2, 3}}, {1}, 3},
      {"lost, then the server away", {.LoseOnExecute = {1}, .RefusedOpens = 1}, {0}, 2},
  };
  for (const TWriterCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const TOutcome outcome = WriteBatch(3, c.Script, false);
    EXPECT_EQ(outcome.Reported, c.Reported);
    EXPECT_EQ(outcome.Stored, AllBut(3, c.Reported));
    EXPECT_LE(outcome.RowExecutions, c.MaxRowExecutions);
  }
}

// A report that raises (the activity log cannot be written) must not leave
// the transaction open: the batch is finished and committed, then the first
// such failure is raised.
TEST(BatchWriter, AFailingReportIsRaisedOnlyAfterTheBatchIsCommitted) {
  TFakeDatabase database({.Failing = {1, 3}}, false);
  TBatchWriter writer(database, true);
  int reports = 0;
  EXPECT_THROW(writer.Write(5,
                            [&reports](std::size_t, std::string_view) {
                              ++reports;
                              throw std::runtime_error("log failed");
                            }),
               std::runtime_error);
  EXPECT_EQ(reports, 2);
  EXPECT_EQ(database.Stored, (std::vector<std::size_t>{0, 2, 4}));
}

}  // namespace
}  // namespace zel
