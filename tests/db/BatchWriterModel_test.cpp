// A randomized model test of TBatchWriter against TScriptedDatabase: driver
// styles, rejected rows, rejections at commit, arrays that name no row, lost
// connections (on executions and savepoint statements), refused opens,
// failing commits and a locked database, drawn at random from a seed. Every
// run checks the writer's promise: each row is stored exactly once or told
// exactly once, in order; nothing it calls stored is missing from the
// database and nothing the database committed is told as failed; a rejected
// row is never stored; and without faults the failures told are exactly the
// rejected rows, at a bounded cost. A failing run prints its seed:
// ZEL_MODEL_SEED=<seed> runs that one alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdlib>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ScriptedDatabase.h"
#include "db/BatchWriter.h"

namespace zel {
namespace {

using test::TDriverStyle;
using test::TScript;
using test::TScriptedDatabase;

// What the writer told, checked as it tells it.
class TModelReport final : public TRowReport {
 public:
  void Stored(std::size_t first, std::size_t count) override {
    if (count == 0) {
      Faults.push_back("Stored with no rows");
    }
    for (std::size_t row = first; row < first + count; ++row) {
      Tell(row);
      StoredRows.insert(row);
    }
  }
  void Failed(std::size_t row, std::string_view) override {
    Tell(row);
    FailedRows.insert(row);
  }
  void Unavailable(std::size_t first, std::string_view) override {
    if (first != Told || UnavailableFrom) {
      Faults.push_back("Unavailable(" + std::to_string(first) + ") out of turn");
    }
    UnavailableFrom = first;
  }

  std::set<std::size_t> StoredRows;
  std::set<std::size_t> FailedRows;
  std::optional<std::size_t> UnavailableFrom;
  std::size_t Told = 0;
  std::vector<std::string> Faults;

 private:
  void Tell(std::size_t row) {
    if (row != Told || UnavailableFrom) {
      Faults.push_back("row " + std::to_string(row) + " told out of turn");
    }
    Told = row + 1;
  }
};

struct TModelRun {
  std::size_t Count = 0;
  TScript Script;
  bool Transactions = true;
  bool StopWhenUnavailable = false;

  // Anything but rejections: the writer may then fail or defer other rows.
  bool Disturbed() const {
    return !Script.LoseOnExecute.empty() || !Script.BusyOnExecute.empty() ||
           !Script.LoseOnSavepoint.empty() || Script.RefusedOpens > 0 || Script.FailingCommits > 0;
  }
  std::string Describe() const {
    std::ostringstream text;
    text << Count << " rows, style " << static_cast<int>(Script.Style)
         << (Transactions ? ", transactions" : ", autocommit")
         << (StopWhenUnavailable ? ", stops when unavailable" : "")
         << (Script.ArraysNameTheRow ? "" : ", arrays name no row") << "; rejected";
    for (const std::size_t row : Script.Failing) {
      text << ' ' << row;
    }
    text << "; deferred";
    for (const std::size_t row : Script.Deferred) {
      text << ' ' << row;
    }
    text << "; lost on executions";
    for (const int execution : Script.LoseOnExecute) {
      text << ' ' << execution;
    }
    text << "; lost on savepoints";
    for (const int statement : Script.LoseOnSavepoint) {
      text << ' ' << statement;
    }
    text << "; busy";
    for (const int execution : Script.BusyOnExecute) {
      text << ' ' << execution;
    }
    text << "; refused opens " << Script.RefusedOpens << ", failing commits "
         << Script.FailingCommits;
    return text.str();
  }
};

std::set<int> SomeOf(std::mt19937& random, int count, int below) {
  std::set<int> chosen;
  for (int i = 0; i < count; ++i) {
    chosen.insert(std::uniform_int_distribution<int>(1, below)(random));
  }
  return chosen;
}

TModelRun DrawRun(std::uint32_t seed) {
  std::mt19937 random(seed);
  const auto chance = [&](double p) { return std::bernoulli_distribution(p)(random); };
  TModelRun run;
  run.Count = std::uniform_int_distribution<std::size_t>(1, 60)(random);
  run.Script.Style = static_cast<TDriverStyle>(std::uniform_int_distribution<int>(0, 2)(random));
  run.Script.ArraysNameTheRow = chance(0.7);
  run.Transactions = chance(0.85);
  run.StopWhenUnavailable = chance(0.3);
  const double rejected = std::array{0.0, 0.02, 0.1, 0.5, 0.9}[random() % 5];
  const double deferred = chance(0.4) ? 0.05 : 0.0;
  for (std::size_t row = 0; row < run.Count; ++row) {
    if (chance(rejected)) {
      run.Script.Failing.insert(row);
    } else if (chance(deferred)) {
      run.Script.Deferred.insert(row);
    }
  }
  if (chance(0.5)) {
    run.Script.LoseOnExecute = SomeOf(random, std::uniform_int_distribution<int>(1, 3)(random), 12);
    run.Script.LoseOnSavepoint = SomeOf(random, chance(0.5) ? 1 : 0, 8);
    run.Script.BusyOnExecute = SomeOf(random, chance(0.3) ? 1 : 0, 12);
    run.Script.RefusedOpens = std::uniform_int_distribution<int>(0, 2)(random);
    run.Script.FailingCommits = std::uniform_int_distribution<int>(0, 3)(random);
  }
  return run;
}

// Rows 0 to count - 1, each with its number as its one value.
struct TRows {
  explicit TRows(std::size_t count) : Values(count) {
    for (std::size_t row = 0; row < count; ++row) {
      Values[row] = std::to_string(row);
      Rows.emplace_back(&Values[row], 1);
    }
  }
  std::vector<std::string> Values;
  std::vector<TRow> Rows;
};

// Checks one run; returns what is wrong with it (nothing: all is well).
std::vector<std::string> CheckRun(const TModelRun& run) {
  TScriptedDatabase database(run.Script, !run.Transactions);
  TBatchWriter writer(database, run.Transactions, run.StopWhenUnavailable);
  const TRows rows(run.Count);
  TModelReport told;
  const std::size_t stored = writer.Write(rows.Rows, false, told);
  std::vector<std::string> faults = told.Faults;
  const auto expect = [&](bool holds, const std::string& what) {
    if (!holds) {
      faults.push_back(what);
    }
  };
  const std::size_t end = told.UnavailableFrom.value_or(run.Count);
  expect(told.Told == end, "rows told up to " + std::to_string(told.Told));
  expect(!told.UnavailableFrom || run.StopWhenUnavailable, "unavailable without the stop rule");
  expect(stored == told.StoredRows.size(), "the count returned");
  const std::set<std::size_t> inDatabase(database.Stored.begin(), database.Stored.end());
  expect(inDatabase.size() == database.Stored.size(), "a row stored twice");
  expect(inDatabase == told.StoredRows, "the rows told stored are not those committed");
  std::set<std::size_t> rejected = run.Script.Failing;
  rejected.insert(run.Script.Deferred.begin(), run.Script.Deferred.end());
  for (const std::size_t row : rejected) {
    expect(inDatabase.count(row) == 0, "rejected row " + std::to_string(row) + " stored");
  }
  if (!run.Disturbed()) {
    std::set<std::size_t> expected;
    for (const std::size_t row : rejected) {
      if (row < end) {
        expected.insert(row);
      }
    }
    expect(told.FailedRows == expected, "the rows told failed are not the rejected ones");
    // With savepoints, a rejected row costs a stretch executed again, and the
    // stretches shrink after each: a few rows for each, however long the
    // batch. Without, the rows since the last commit again. A rejection at
    // commit costs parts committed: about two batches.
    const std::size_t n = run.Count;
    std::size_t log2n = 1;
    while ((std::size_t{1} << log2n) <= n) {
      ++log2n;
    }
    const std::size_t perRejection =
        run.Script.Style == TDriverStyle::NoSavepoints ? 2 * n : 4 * log2n;
    const std::size_t bound =
        3 * n + perRejection * run.Script.Failing.size() + 2 * n * run.Script.Deferred.size();

    expect(database.RowExecutions <= bound, std::to_string(database.RowExecutions) +
                                                " rows executed, more than " +
                                                std::to_string(bound));
  }
  return faults;
}

TEST(BatchWriterModel, EveryRowEndsOnceWhateverTheDatabaseDoes) {
  std::uint32_t first = 1;
  int runs = 3000;
  if (const char* seed = std::getenv("ZEL_MODEL_SEED")) {
    first = static_cast<std::uint32_t>(std::stoul(seed));
    runs = 1;
  }
  for (int i = 0; i < runs; ++i) {
    const std::uint32_t seed = first + static_cast<std::uint32_t>(i);
    const TModelRun run = DrawRun(seed);
    const std::vector<std::string> faults = CheckRun(run);
    if (!faults.empty()) {
      std::string all;
      for (const std::string& fault : faults) {
        all += "\n  " + fault;
      }
      FAIL() << "ZEL_MODEL_SEED=" << seed << ": " << run.Describe() << all;
    }
  }
}

}  // namespace
}  // namespace zel
