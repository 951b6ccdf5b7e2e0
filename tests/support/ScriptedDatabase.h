// TScriptedDatabase: a TBatchTarget that fails on cue (TScript), for the
// tests of the batch writer and of the datagram store: rows that fail every
// time (a constraint), or at commit (a deferred constraint), arrays that do
// not say which row failed, connections lost on a chosen execution, savepoint
// statement or after the server committed, opens refused, commits that fail;
// and the way a failed statement leaves the transaction (TDriverStyle). The
// real drivers cannot be made to do these at a chosen moment; the end-to-end
// tests show the same rules against them.
//
// Thread rules: one thread, like the target it stands in for.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "db/BatchWriter.h"
#include "db/OdbcConnection.h"

namespace zel::test {

// What a failed statement does to the transaction.
enum class TDriverStyle {
  // Only the statement is undone (SQLite, MariaDB); savepoints.
  StatementRollback,
  // The transaction refuses every statement until it is rolled back, or
  // rolled back to a savepoint; its commit ends it as a rollback, without a
  // failure (PostgreSQL).
  AbortsTransaction,
  // As StatementRollback, without savepoints.
  NoSavepoints,
};

// Faults, by when they strike.
struct TScript {
  TDriverStyle Style = TDriverStyle::StatementRollback;
  std::set<std::size_t> Failing;        // rows that fail every time (a constraint)
  bool ArraysNameTheRow = true;         // a failing array of rows says which one failed
  std::set<int> LoseOnExecute;          // executions (counted from 1) that lose the connection
  std::set<int> BusyOnExecute;          // executions that find the database locked, kept open
  int RefusedOpens = 0;                 // opens after a lost connection that fail
  int FailingCommits = 0;               // commits that fail, the connection kept
  bool LoseFirstCommitAfterIt = false;  // the first commit is made, then the connection breaks
  std::set<std::size_t> Deferred;       // rows that make their transaction's commit fail
  std::set<int> LoseOnSavepoint;        // savepoint statements (either kind, from 1) that lose it
};

// Rows are known by the number their first value holds; a committed row is
// stored, and so is every row executed in autocommit mode. Values keeps what
// each row was executed with, last time.
class TScriptedDatabase final : public TBatchTarget {
 public:
  TScriptedDatabase(TScript script, bool autoCommit)
      : FScript(std::move(script)), FAutoCommit(autoCommit) {}

  void Execute(std::span<const TRow> rows, bool stopping) override {
    SawStopping = SawStopping || stopping;
    const std::size_t first = std::stoul(rows.front().front());
    const std::size_t count = rows.size();
    for (std::size_t i = 0; i < count; ++i) {
      Values[first + i].assign(rows[i].begin(), rows[i].end());
    }
    ++FExecutions;
    if (!FConnected) {
      if (FScript.RefusedOpens > 0) {
        --FScript.RefusedOpens;
        EDatabaseError refused("could not connect to server: Connection refused",
                               {{"08001", 0, "could not connect to server: Connection refused"}});
        refused.SetFailedRow(0);
        throw refused;
      }
      FConnected = true;
    }
    if (FScript.BusyOnExecute.count(FExecutions) != 0) {
      EndTransaction();  // a locked database takes nothing of the transaction
      throw EDatabaseError("database is locked", {{"HY000", 5, "database is locked"}});
    }
    if (FScript.LoseOnExecute.count(FExecutions) != 0) {
      Lose();
      EDatabaseError lost("server closed the connection unexpectedly");
      lost.SetConnectionLost();
      throw lost;
    }
    if (FAborted) {
      EDatabaseError aborted("current transaction is aborted");
      aborted.SetFailedRow(0);
      throw aborted;
    }
    const std::size_t openBefore = FOpen.size();
    for (std::size_t row = first; row < first + count; ++row) {
      ++RowExecutions;
      // In autocommit mode each statement is its own transaction: a deferred
      // constraint strikes at its end.
      if (FScript.Failing.count(row) == 0 && (!FAutoCommit || FScript.Deferred.count(row) == 0)) {
        (FAutoCommit ? Stored : FOpen).push_back(row);
        continue;
      }
      EDatabaseError failed("CHECK constraint failed: row " + std::to_string(row));
      if (count == 1 || FScript.ArraysNameTheRow) {
        failed.SetFailedRow(row - first);
      } else {
        FOpen.resize(openBefore);  // the array as a whole had no effect
      }
      FAborted = !FAutoCommit && FScript.Style == TDriverStyle::AbortsTransaction;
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
    if (FAborted) {
      EndTransaction();
      return;
    }
    for (const std::size_t row : FOpen) {
      if (FScript.Deferred.count(row) != 0) {
        EndTransaction();
        throw EDatabaseError("deferred constraint failed: row " + std::to_string(row));
      }
    }
    Stored.insert(Stored.end(), FOpen.begin(), FOpen.end());
    EndTransaction();
    if (FScript.LoseFirstCommitAfterIt) {
      FScript.LoseFirstCommitAfterIt = false;
      Lose();
      EDatabaseError lost("server closed the connection unexpectedly");
      lost.SetConnectionLost();
      throw lost;
    }
  }

  void Rollback() noexcept override { EndTransaction(); }

  void Savepoint() override {
    SavepointStatement();
    if (FAborted) {
      throw EDatabaseError("current transaction is aborted");
    }
    FSavepoint = FOpen.size();
  }

  void RollbackToSavepoint() override {
    SavepointStatement();
    if (!FSavepoint) {
      throw EDatabaseError("no such savepoint");
    }
    FOpen.resize(*FSavepoint);
    FAborted = false;
  }

  std::vector<std::size_t> Stored;
  std::map<std::size_t, std::vector<std::string>> Values;
  std::size_t RowExecutions = 0;
  bool SawStopping = false;  // an execution was told that its owner stops
  int Executions() const { return FExecutions; }
  int SavepointStatements() const { return FSavepointStatements; }

 private:
  void EndTransaction() {
    FOpen.clear();
    FSavepoint.reset();
    FAborted = false;
  }
  void Lose() {
    EndTransaction();
    FConnected = false;
  }
  // What a savepoint statement of either kind meets first.
  void SavepointStatement() {
    if (FScript.Style == TDriverStyle::NoSavepoints) {
      throw EDatabaseError("savepoints are not supported");
    }
    ++FSavepointStatements;
    if (!FConnected || FScript.LoseOnSavepoint.count(FSavepointStatements) != 0) {
      Lose();
      EDatabaseError lost("server closed the connection unexpectedly");
      lost.SetConnectionLost();
      throw lost;
    }
  }

  TScript FScript;
  bool FAutoCommit;
  bool FConnected = true;
  int FExecutions = 0;
  std::vector<std::size_t> FOpen;
  // FOpen's length at the savepoint; the savepoint ends with the transaction.
  std::optional<std::size_t> FSavepoint;
  bool FAborted = false;  // AbortsTransaction: a statement failed
  int FSavepointStatements = 0;
};

}  // namespace zel::test
