// TBatchWriter: the autocommit run and the command batch (see
// BatchWriter.h); the transaction run is TransactionRun.cpp.
#include "db/BatchWriter.h"

#include <optional>

#include "db/OdbcConnection.h"
#include "db/TransactionRun.h"
#include "db/WriterReports.h"

namespace zel {
namespace {

// Autocommit: each row on its own, once more after a lost connection.
void WriteEachAlone(TBatchTarget& target, std::span<const TRow> rows, bool stopping,
                    bool stopWhenUnavailable, TReports& reports) {
  std::size_t stored = 0;  // rows [stored, row) are stored and not yet reported
  for (std::size_t row = 0; row < rows.size(); ++row) {
    const auto execute = [&] { target.Execute(rows.subspan(row, 1), stopping); };
    std::optional<TFailure> failure = Attempt(execute);
    // A second loss is not tried again: the result of this attempt replaces the first and is
    // handled like any other failure.
    if (failure && failure->ConnectionLost) {
      failure = Attempt(execute);
    }
    if (!failure) {
      continue;
    }
    // The stored rows before the failure are told first, which keeps the reports in row order.
    // With 5 rows of which row 2 fails: Stored(0, 2), Failed(2), then Stored(3, 2) after the loop.
    reports.Stored(stored, row - stored);
    if (failure->Unavailable && stopWhenUnavailable) {
      reports.Unavailable(row, failure->Message);
      return;
    }
    reports.Failed(row, failure->Message);
    stored = row + 1;
  }
  reports.Stored(stored, rows.size() - stored);
}

}  // namespace

TCommandBatch::TCommandBatch(TOdbcConnection& connection, TOdbcCommand& command)
    : FConnection(connection),
      FCommand(command),
      FSavepoint("savepoint", connection),
      FRollbackToSavepoint("rollback to savepoint", connection),
      FTransactionKept("transaction kept", connection) {
  FSavepoint.SetCommandText("SAVEPOINT zel_rows");
  FRollbackToSavepoint.SetCommandText("ROLLBACK TO SAVEPOINT zel_rows");
  // The transaction has written (the rows before the failure) and is not
  // aborted: else it fails.
  FTransactionKept.SetCommandText(
      "DO $$BEGIN IF txid_current_if_assigned() IS NULL THEN "
      "RAISE EXCEPTION 'the transaction was rolled back'; END IF; END$$");
}

void TCommandBatch::Savepoint() {
  RequireOpen();
  if (!FConnection.DriverIsPsqlodbc()) {
    FSavepoint.Execute({});
  }
}

void TCommandBatch::RollbackToSavepoint() {
  RequireOpen();
  (FConnection.DriverIsPsqlodbc() ? FTransactionKept : FRollbackToSavepoint).Execute({});
}

// Marked as a lost connection, so that callers handle it as one raised by a statement.
void TCommandBatch::RequireOpen() const {
  if (!FConnection.Connected()) {
    EDatabaseError closed("The connection is closed: no transaction to keep a savepoint in");
    closed.SetConnectionLost();
    throw closed;
  }
}

void TCommandBatch::Execute(std::span<const TRow> rows, bool stopping) {
  // The kept failure holds only while stopping; a call without it forgets the failure, and the
  // database is tried again.
  if (!stopping) {
    FStopOpenFailure.reset();
  } else if (FStopOpenFailure && !FConnection.Connected()) {
    EDatabaseError again(*FStopOpenFailure);
    // The copy may carry the row of an earlier call; here the first of the present `rows` is the
    // one that failed.
    again.SetFailedRow(0);
    throw again;
  }
  // Taken before ExecuteRows, which may open the connection and so change the answer.
  const bool opens = stopping && !FConnection.Connected();
  try {
    FCommand.ExecuteRows(rows);
  } catch (const EDatabaseError& e) {
    // Closed before and still closed after: the failure is kept for the next calls. A statement
    // rejected on a connection that did open is not kept, so the rows after it are still executed.
    if (opens && !FConnection.Connected()) {
      FStopOpenFailure = e;
    }
    throw;
  }
}

std::size_t TBatchWriter::Write(std::span<const TRow> rows, bool stopping, TRowReport& report) {
  TReports reports(report);
  if (FTransactions) {
    TTransactionRun(FTarget, rows, stopping, FStopWhenUnavailable, reports).Run();
  } else {
    WriteEachAlone(FTarget, rows, stopping, FStopWhenUnavailable, reports);
  }
  return reports.Finish();
}

}  // namespace zel
