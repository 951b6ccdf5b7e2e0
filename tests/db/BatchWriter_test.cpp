// Tests for TBatchWriter against a database model that fails on cue
// (TScriptedDatabase): failing commits, connections lost in the middle of a
// transaction or after the server committed, arrays that do not say which row
// failed. The real drivers cannot be made to do these at a chosen moment; the
// end-to-end tests show the same rules against them.
#include "db/BatchWriter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "ScriptedDatabase.h"
#include "db/OdbcConnection.h"

namespace zel {
namespace {

using test::TScript;
using test::TScriptedDatabase;

// Rows 0 to count - 1, each with its number as its one value.
class TNumberedRows {
 public:
  explicit TNumberedRows(std::size_t count) : FValues(count) {
    for (std::size_t row = 0; row < count; ++row) {
      FValues[row] = std::to_string(row);
      FRows.emplace_back(&FValues[row], 1);
    }
  }
  std::span<const TRow> Rows() const { return FRows; }

 private:
  std::vector<std::string> FValues;
  std::vector<TRow> FRows;
};

// What the writer told of each row. Every row must be told once, in order:
// a row told twice, out of order or not at all fails the test here.
class TToldRows final : public TRowReport {
 public:
  void Stored(std::size_t first, std::size_t count) override {
    EXPECT_GT(count, 0u);
    for (std::size_t row = first; row < first + count; ++row) {
      Tell(row);
      StoredRows.push_back(row);
    }
  }
  void Failed(std::size_t row, std::string_view message) override {
    Tell(row);
    Reported.push_back(row);
    Messages.emplace_back(message);
  }
  // The rest of the batch at once, and last.
  void Unavailable(std::size_t first, std::string_view message) override {
    EXPECT_EQ(first, Told) << "the rows before it are told first";
    EXPECT_FALSE(UnavailableFrom.has_value()) << "told once";
    UnavailableFrom = first;
    Messages.emplace_back(message);
  }

  std::vector<std::size_t> StoredRows;
  std::optional<std::size_t> UnavailableFrom;
  std::vector<std::size_t> Reported;
  std::vector<std::string> Messages;
  std::size_t Told = 0;

 private:
  void Tell(std::size_t row) {
    EXPECT_EQ(row, Told) << "rows are told once each, in order";
    Told = row + 1;
  }
};

struct TOutcome {
  std::vector<std::size_t> Stored;
  std::vector<std::size_t> Reported;
  std::vector<std::string> Messages;
  std::size_t RowExecutions = 0;
  int Executions = 0;
  std::optional<std::size_t> UnavailableFrom;
};

TOutcome WriteBatch(std::size_t count, TScript script, bool transactions = true,
                    bool stopWhenUnavailable = false) {
  TScriptedDatabase database(std::move(script), !transactions);
  TBatchWriter writer(database, transactions, stopWhenUnavailable);
  const TNumberedRows rows(count);
  TToldRows told;
  const std::size_t stored = writer.Write(rows.Rows(), false, told);
  if (told.UnavailableFrom) {
    EXPECT_TRUE(stopWhenUnavailable);
    told.Told = count;
  }
  EXPECT_EQ(told.Told, count) << "every row is told";
  EXPECT_EQ(stored, told.StoredRows.size());
  EXPECT_EQ(
      told.StoredRows.size() + told.Reported.size() + count - told.UnavailableFrom.value_or(count),
      count);
  TOutcome outcome;
  outcome.UnavailableFrom = told.UnavailableFrom;
  outcome.Reported = told.Reported;
  outcome.Messages = told.Messages;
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
  TScriptedDatabase database({.Failing = {1, 3}}, false);
  TBatchWriter writer(database, true);
  struct TRaisingReport final : TRowReport {
    void Stored(std::size_t, std::size_t) override {}
    void Failed(std::size_t, std::string_view) override {
      ++Reports;
      throw std::runtime_error("log failed");
    }
    void Unavailable(std::size_t, std::string_view) override {}
    int Reports = 0;
  } report;
  const TNumberedRows rows(5);
  EXPECT_THROW(writer.Write(rows.Rows(), false, report), std::runtime_error);
  EXPECT_EQ(report.Reports, 2);
  EXPECT_EQ(database.Stored, (std::vector<std::size_t>{0, 2, 4}));
}

}  // namespace
}  // namespace zel
