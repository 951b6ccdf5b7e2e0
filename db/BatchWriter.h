// TBatchWriter: stores the rows of a batch, in order, so that each row ends
// as exactly one stored row or exactly one reported failure, never both and
// never neither, whatever the database does on the way.
//
// It works on a TBatchTarget, the database seen as "execute these rows,
// commit, roll back, set a savepoint, roll back to it", and tells a
// TRowReport what became of every row.
//
// In transactions (group commit), a batch goes into one transaction
// (TTransactionRun, TransactionRun.h), and a rejected row costs about one
// statement, not the batch:
// - all rows executed: commit;
// - a row fails: return to the savepoint set before the stretch of rows it
//   was executed with (the whole transaction, when that stretch began it),
//   execute the rows of the stretch before it again, keep the row as failed,
//   and go on after it in the same transaction, in stretches that shrink
//   after a failure and grow after a success, each behind a savepoint of its
//   own; the failed rows are reported in their place once the transaction is
//   committed. A database whose savepoints fail, or whose failed statement
//   took the savepoint with it, is rolled back instead, and there the rows
//   before a failed row are committed first, so that each failure costs at
//   most one more execution of the rows since the last commit;
// - a failure that does not say which row failed (a driver's array): the
//   stretch is halved until a failure names its row or one row is left;
// - the connection lost, or the commit failed: roll back and execute the rows
//   not yet committed once more (on a new connection, which the target
//   opens); this happens once per batch. A commit that fails after that is
//   looked into by committing the rows in parts, 1, 2, 4, ... rows, then
//   halves of the part that failed, until a part of one row fails (reported
//   with the commit's failure); so a rejection at commit time (a deferred
//   constraint) costs a few commits, not one per row.
// A failure to open the connection counts as the failure of the first row of
// what was being executed, so while the database is unreachable each row
// makes its own attempt, as without transactions (but at a stop: see
// TCommandBatch).
//
// Without transactions (autocommit), each row is executed on its own; a row
// whose execution lost the connection is executed once more, on a new one.
//
// Told to stop when the database is unavailable (a spool waits for the rows),
// the writer stops at the first failure that says the database cannot be
// reached or cannot take work for now (DatabaseUnavailable), after the one
// more attempt on a new connection: the transaction is rolled back, the rows
// that had failed before it right at its start are reported, and the rest of
// the batch is told as unavailable, to be written again later.
//
// Either way: a statement that reached the server and lost the connection
// only after the server had committed it is executed a second time, and its
// row stored twice; nothing tells that case apart from a connection lost
// before the commit.
//
// Rows are reported in row order. A failure raised by the report itself is
// kept until the batch has been written and committed, then raised.
//
// Thread rules: one thread at a time uses a writer and its target.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "db/OdbcConnection.h"

namespace zel {

// One row: the values of the statement's markers, in marker order.
using TRow = std::span<const std::string>;

class TBatchTarget {
 public:
  // Executes `rows` in the open transaction, as arrays of parameter sets
  // where the database takes them. `stopping`: the owner is stopping (see
  // TCommandBatch). Raises a failure (EDatabaseError: FailedRow() counts from
  // the first of `rows`, ConnectionLost() says the connection was closed); a
  // failure that names no row may have left any of the rows executed.
  virtual void Execute(std::span<const TRow> rows, bool stopping) = 0;
  // Raises EDatabaseError.
  virtual void Commit() = 0;
  // Ends the open transaction without keeping anything, whatever it takes
  // (closing the connection, when the rollback itself fails).
  virtual void Rollback() noexcept = 0;
  // Sets the savepoint of the open transaction here (one name, set again
  // and again). Raises EDatabaseError, also where the database has none.
  virtual void Savepoint() = 0;
  // Undoes what was executed since the savepoint; the savepoint stays.
  // Raises EDatabaseError when there is none to return to (the failure
  // ended the whole transaction, or the connection went).
  virtual void RollbackToSavepoint() = 0;

 protected:
  ~TBatchTarget() = default;
};

// What became of the rows of a batch: every row is passed to exactly one of
// these, in row order.
class TRowReport {
 public:
  // Rows [first, first + count) are stored (committed).
  virtual void Stored(std::size_t first, std::size_t count) = 0;
  // Row `row` is not stored, for the reason `message`.
  virtual void Failed(std::size_t row, std::string_view message) = 0;
  // Rows from `first` to the end of the batch are not stored: the database
  // is unavailable (`message` says why). Only for a writer told to stop then;
  // it is the last call for the batch.
  virtual void Unavailable(std::size_t first, std::string_view message) = 0;

 protected:
  ~TRowReport() = default;
};

// The rows of a batch on a command and its connection.
//
// The stop rule: rows still to be stored when the owner stops must not each
// wait for a database that cannot be reached. While stopping, a closed
// connection gets one more attempt to open; once that attempt has failed,
// Execute raises the same failure at once, as the first row's, without
// contacting the database. So a stop with the database gone costs one
// attempt (at most one login time-out), however many rows are left.
//
// Savepoints are plain SQL (SAVEPOINT, ROLLBACK TO SAVEPOINT), each on a
// command of its own on the same connection; they never open a closed
// connection: there is no transaction to return to then. psqlODBC sets a
// savepoint of its own around each statement in a transaction and, by
// default (Protocol=7.4-2), rolls back to it when the statement fails; it
// does not learn of an application's ROLLBACK TO SAVEPOINT that undid its
// own savepoint, fails from then on and commits nothing. There no savepoint
// is set, and the return to it is a check that the failed statement was
// undone and the transaction kept: a statement that fails unless the
// transaction has written and is not aborted (with another rollback setting,
// it was rolled back or aborted, and the writer rolls back instead).
class TCommandBatch final : public TBatchTarget {
 public:
  // Declare the batch after the connection (it holds commands on it).
  TCommandBatch(TOdbcConnection& connection, TOdbcCommand& command);

  void Execute(std::span<const TRow> rows, bool stopping) override;
  void Commit() override { FConnection.Commit(); }
  void Rollback() noexcept override { FConnection.Rollback(); }
  void Savepoint() override;
  void RollbackToSavepoint() override;

 private:
  // Raises a lost connection when the connection is closed.
  void RequireOpen() const;

  TOdbcConnection& FConnection;
  TOdbcCommand& FCommand;
  TOdbcCommand FSavepoint;
  TOdbcCommand FRollbackToSavepoint;
  TOdbcCommand FTransactionKept;  // psqlODBC's return to the savepoint
  // The failure of the attempt to open made while stopping.
  std::optional<EDatabaseError> FStopOpenFailure;
};

class TBatchWriter {
 public:
  // `transactions`: the target's connection runs in manual-commit mode.
  // `stopWhenUnavailable`: stop at a failure that says the database is
  // unavailable, and tell the rest of the batch as such.
  TBatchWriter(TBatchTarget& target, bool transactions, bool stopWhenUnavailable = false)
      : FTarget(target), FTransactions(transactions), FStopWhenUnavailable(stopWhenUnavailable) {}

  // Stores `rows` and tells `report` what became of each; returns how many
  // were stored. Raises only what `report` raised, after the whole batch has
  // been handled.
  std::size_t Write(std::span<const TRow> rows, bool stopping, TRowReport& report);

 private:
  TBatchTarget& FTarget;
  bool FTransactions;
  bool FStopWhenUnavailable;
};

}  // namespace zel
