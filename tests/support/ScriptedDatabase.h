// TScriptedDatabase: a TBatchTarget that fails on cue (TScript), for the
// tests of the batch writer and of the datagram store: rows that fail every
// time (a constraint), arrays that do not say which row failed, connections
// lost on a chosen execution or after the server committed, opens refused,
// commits that fail. The real drivers cannot be made to do these at a chosen
// moment; the end-to-end tests show the same rules against them.
//
// Thread rules: one thread, like the target it stands in for.
#pragma once

#include <cstddef>
#include <map>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "db/BatchWriter.h"
#include "db/OdbcConnection.h"

namespace zel::test {

// Faults, by when they strike.
struct TScript {
  std::set<std::size_t> Failing;        // rows that fail every time (a constraint)
  bool ArraysNameTheRow = true;         // a failing array of rows says which one failed
  std::set<int> LoseOnExecute;          // executions (counted from 1) that lose the connection
  std::set<int> BusyOnExecute;          // executions that find the database locked, kept open
  int RefusedOpens = 0;                 // opens after a lost connection that fail
  int FailingCommits = 0;               // commits that fail, the connection kept
  bool LoseFirstCommitAfterIt = false;  // the first commit is made, then the connection breaks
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
      FOpen.clear();  // a locked database takes nothing of the transaction
      throw EDatabaseError("database is locked", {{"HY000", 5, "database is locked"}});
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
  std::map<std::size_t, std::vector<std::string>> Values;
  std::size_t RowExecutions = 0;
  bool SawStopping = false;  // an execution was told that its owner stops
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

}  // namespace zel::test
