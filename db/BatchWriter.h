// TBatchWriter: stores the rows of a batch, in order, so that each row ends
// as exactly one stored row or exactly one reported failure, never both and
// never neither, whatever the database does on the way.
//
// It works on a TBatchTarget, the database seen as "execute these rows,
// commit, roll back"; the rows themselves stay with the target.
//
// In transactions (group commit), a batch goes into one transaction:
// - all rows executed: commit;
// - a row fails: roll back, execute the rows before it again and commit them,
//   report the row, go on with the rest in a new transaction; so a failure
//   costs at most one more execution of the rows since the last commit;
// - a failure that does not say which row failed (a driver's array): roll
//   back and look for the row with arrays of 1, 2, 4, ... rows, then by
//   halves of the rows still in doubt, so that it takes a few round trips
//   rather than one per row, and few rows executed twice;
// - the connection lost, or the commit failed: roll back and execute the rows
//   not yet committed once more (on a new connection, which the target opens);
//   this happens once per batch, and after that a failing commit leaves each
//   row a transaction of its own, so that what still fails is reported row by
//   row.
// A failure to open the connection counts as the failure of the first row of
// what was being executed, so while the database is unreachable each row
// makes its own attempt, as without transactions (but at a stop: see
// TCommandBatch).
//
// Without transactions (autocommit), each row is executed on its own; a row
// whose execution lost the connection is executed once more, on a new one.
//
// Either way: a statement that reached the server and lost the connection
// only after the server had committed it is executed a second time, and its
// row stored twice; nothing tells that case apart from a connection lost
// before the commit.
//
// Failures are reported in row order. A failure raised by the report itself
// is kept until the batch has been written and committed, then raised.
//
// Thread rules: one thread at a time uses a writer and its target.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "db/OdbcConnection.h"

namespace zel {

class TBatchTarget {
 public:
  // Executes rows [first, first + count) of the batch in the open
  // transaction, as arrays of parameter sets where the database takes them.
  // Raises a failure (EDatabaseError: FailedRow() counts from `first`,
  // ConnectionLost() says the connection was closed); a failure that names
  // no row may have left any of the rows executed.
  virtual void Execute(std::size_t first, std::size_t count) = 0;
  // Raises EDatabaseError.
  virtual void Commit() = 0;
  // Ends the open transaction without keeping anything, whatever it takes
  // (closing the connection, when the rollback itself fails).
  virtual void Rollback() noexcept = 0;

 protected:
  ~TBatchTarget() = default;
};

// The rows of a batch on a command and its connection.
//
// The stop rule: rows still to be stored when the owner stops must not each
// wait for a database that cannot be reached. While Stopping says so, a
// closed connection gets one more attempt to open; once that attempt has
// failed, Execute raises the same failure at once, as the first row's,
// without contacting the database. So a stop with the database gone costs
// one attempt (at most one login time-out), however many rows are left.
class TCommandBatch final : public TBatchTarget {
 public:
  using TStopping = std::function<bool()>;

  TCommandBatch(TOdbcConnection& connection, TOdbcCommand& command)
      : FConnection(connection), FCommand(command) {}

  // The rows that Execute counts in: each row's marker values. The caller
  // keeps them until the batch is written.
  void SetRows(std::span<const std::span<const std::string>> rows) { FRows = rows; }
  // Asked at each Execute; none: never stopping.
  void SetStopping(TStopping stopping) { FStopping = std::move(stopping); }

  void Execute(std::size_t first, std::size_t count) override;
  void Commit() override { FConnection.Commit(); }
  void Rollback() noexcept override { FConnection.Rollback(); }

 private:
  TOdbcConnection& FConnection;
  TOdbcCommand& FCommand;
  std::span<const std::span<const std::string>> FRows;
  TStopping FStopping;
  // The failure of the attempt to open made while stopping.
  std::optional<std::string> FStopOpenFailure;
};

class TBatchWriter {
 public:
  // Called for each row that is not stored, with the failure's message text.
  using TFailureEvent = std::function<void(std::size_t row, std::string_view message)>;

  // `transactions`: the target's connection runs in manual-commit mode.
  TBatchWriter(TBatchTarget& target, bool transactions)
      : FTarget(target), FTransactions(transactions) {}

  // Stores rows [0, count) of the target's batch; reports each row that is
  // not stored to `onFailure`. Raises only what `onFailure` raised, after the
  // whole batch has been handled.
  void Write(std::size_t count, const TFailureEvent& onFailure);

 private:
  void WriteInTransactions(std::size_t count, const TFailureEvent& onFailure);
  void WriteEachAlone(std::size_t count, const TFailureEvent& onFailure);

  TBatchTarget& FTarget;
  bool FTransactions;
};

}  // namespace zel
