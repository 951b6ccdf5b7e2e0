// TBatchWriter: the transactions of a batch and the answer to each failure
// (see BatchWriter.h).
#include "db/BatchWriter.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "db/OdbcConnection.h"
#include "db/Unavailability.h"

namespace zel {
namespace {

// What the writer needs to know of a failure.
struct TFailure {
  std::string Message;
  std::optional<std::size_t> Row;  // counted from the first row executed
  bool ConnectionLost = false;
  bool Unavailable = false;  // the database cannot take work for now
};

// Runs `step`; returns the failure it raised, if any. Whatever fails is a
// failure of the rows at hand, so that no row is ever left unaccounted for;
// only the database layer says which row and whether the connection went.
template <class TStep>
std::optional<TFailure> Attempt(TStep&& step) {
  try {
    step();
    return std::nullopt;
  } catch (const EDatabaseError& e) {
    return TFailure{e.what(), e.FailedRow(), e.ConnectionLost(), DatabaseUnavailable(e)};
  } catch (const std::exception& e) {
    return TFailure{e.what(), std::nullopt, false, false};
  }
}

// Passes the rows' ends on to the report, counts the stored ones, and keeps
// what the report raises until the batch is done: a transaction must not be
// left open because a report failed.
class TReports {
 public:
  explicit TReports(TRowReport& report) : FReport(report) {}

  void Stored(std::size_t first, std::size_t count) {
    if (count > 0) {
      FStored += count;
      Pass([&] { FReport.Stored(first, count); });
    }
  }
  void Failed(std::size_t row, std::string_view message) {
    Pass([&] { FReport.Failed(row, message); });
  }
  void Unavailable(std::size_t first, std::string_view message) {
    Pass([&] { FReport.Unavailable(first, message); });
  }
  // The rows stored; raises what a report raised first.
  std::size_t Finish() const {
    if (FRaised) {
      std::rethrow_exception(FRaised);
    }
    return FStored;
  }

 private:
  template <class TCall>
  void Pass(TCall&& call) {
    try {
      call();
    } catch (...) {
      if (!FRaised) {
        FRaised = std::current_exception();
      }
    }
  }

  TRowReport& FReport;
  std::exception_ptr FRaised;
  std::size_t FStored = 0;
};

// Autocommit: each row on its own, once more after a lost connection.
void WriteEachAlone(TBatchTarget& target, std::span<const TRow> rows, bool stopping,
                    bool stopWhenUnavailable, TReports& reports) {
  std::size_t stored = 0;  // rows [stored, row) are stored and not yet reported
  for (std::size_t row = 0; row < rows.size(); ++row) {
    const auto execute = [&] { target.Execute(rows.subspan(row, 1), stopping); };
    std::optional<TFailure> failure = Attempt(execute);
    if (failure && failure->ConnectionLost) {
      failure = Attempt(execute);
    }
    if (!failure) {
      continue;
    }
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

// One batch in transactions: where its rows stand between two calls to the
// target, and a named step for each answer the target gives.
class TTransactionRun {
 public:
  TTransactionRun(TBatchTarget& target, std::span<const TRow> rows, bool stopping,
                  bool stopWhenUnavailable, TReports& reports)
      : FTarget(target),
        FRows(rows),
        FStopping(stopping),
        FStopWhenUnavailable(stopWhenUnavailable),
        FReports(reports),
        FEnd(rows.size()) {}

  void Run() {
    while (FStart < FRows.size()) {
      const std::size_t from = FExecuted;
      const std::size_t to = NextEnd();
      std::optional<TFailure> failure =
          Attempt([&] { FTarget.Execute(FRows.subspan(from, to - from), FStopping); });
      if (failure) {
        ExecuteFailed(from, to, std::move(*failure));
        continue;
      }
      Executed(to);
      if (FExecuted < FEnd) {
        continue;
      }
      failure = Attempt([&] { FTarget.Commit(); });
      if (failure) {
        CommitFailed(std::move(*failure));
      } else {
        Committed();
      }
    }
  }

 private:
  // Where the next execution ends: the transaction's end, or while a row
  // that failed unnamed is looked for, the next array of the search.
  std::size_t NextEnd() {
    if (FAlone) {
      FEnd = FStart + 1;
    }
    return FSuspect ? FGood + std::min(FStride, *FSuspect - FGood) : FEnd;
  }

  void RollBack() {
    FTarget.Rollback();
    FExecuted = FStart;
  }

  // Rows [from, to) failed to execute; the transaction is rolled back.
  void ExecuteFailed(std::size_t from, std::size_t to, TFailure failure) {
    RollBack();
    if (failure.ConnectionLost && !FRetried) {
      FRetried = true;  // all again, on a new connection
      return;
    }
    if (StopsHere(failure)) {
      return;
    }
    std::size_t failed = from;
    if (failure.Row) {
      failed = from + std::min(*failure.Row, to - from - 1);
    } else {
      // The rows before FGood went through already: the failure is among the
      // others, and alone it is that row's.
      failed = FGood > from && FGood < to ? FGood : from;
      if (to - failed > 1) {
        Search(failed, to);
        return;
      }
    }
    FSuspect.reset();
    RowFailed(failed, std::move(failure.Message));
  }

  // A failure that named no row lies in [first, to): it is looked for by
  // arrays of FStride rows from FGood, doubled after each array that goes
  // through (they stay in the transaction: no row is executed twice); once
  // one has failed, halves of the rows still in doubt (with the rows before
  // them again, in the same array, as the failure rolled them back), until a
  // failure names its row or one row is left.
  void Search(std::size_t first, std::size_t to) {
    FHalving = FSuspect.has_value();
    FStride = FHalving ? (to - first) / 2 : 1;
    FGood = first;
    FSuspect = to;
  }

  void RowFailed(std::size_t failed, std::string message) {
    if (failed == FStart) {
      Report(failed, message);
      return;
    }
    // The rows before it went through once: again, and committed; the row is
    // reported after them.
    FEnd = FGood = failed;
    FFailedAtEnd = std::move(message);
  }

  void Executed(std::size_t to) {
    FExecuted = to;
    FGood = std::max(FGood, to);
    if (FSuspect && FGood >= *FSuspect) {
      FSuspect.reset();  // the row that failed went through this time
    } else if (FSuspect) {
      FStride = FHalving ? std::max<std::size_t>(1, (*FSuspect - FGood) / 2) : 2 * FStride;
    }
  }

  // Once per batch the rows are executed again; after that each row is a
  // transaction of its own, so that what still fails is reported row by row.
  void CommitFailed(TFailure failure) {
    RollBack();
    if (!FRetried) {
      FRetried = true;
      return;
    }
    if (StopsHere(failure)) {
      return;
    }
    if (!FAlone && FEnd - FStart > 1) {
      FAlone = true;
      FEnd = FRows.size();
      FGood = FStart;
      FFailedAtEnd.reset();
      return;
    }
    Report(FStart, failure.Message);
  }

  void Committed() {
    FReports.Stored(FStart, FEnd - FStart);
    FStart = FExecuted = FEnd;
    if (FFailedAtEnd) {
      const std::string message = std::move(*FFailedAtEnd);
      Report(FEnd, message);
    } else {
      FEnd = FRows.size();
    }
  }

  // An unavailable database ends the batch for a writer told to stop then:
  // the rows from FStart on are told as unavailable.
  bool StopsHere(const TFailure& failure) {
    if (!failure.Unavailable || !FStopWhenUnavailable) {
      return false;
    }
    FReports.Unavailable(FStart, failure.Message);
    FStart = FRows.size();
    return true;
  }

  // Row `row` ends as a failure; the next transaction starts after it.
  void Report(std::size_t row, std::string_view message) {
    FReports.Failed(row, message);
    FStart = FExecuted = FGood = row + 1;
    FEnd = FRows.size();
    FFailedAtEnd.reset();
    FSuspect.reset();
  }

  TBatchTarget& FTarget;
  const std::span<const TRow> FRows;
  const bool FStopping;
  const bool FStopWhenUnavailable;
  TReports& FReports;
  // Rows before FStart have ended. Rows [FStart, FEnd) go into the next
  // transaction; when FEnd stops short of the batch, the row at FEnd failed
  // (FFailedAtEnd), and it is reported once the rows before it are committed.
  std::size_t FStart = 0;
  std::size_t FEnd;
  std::optional<std::string> FFailedAtEnd;
  // Rows [FStart, FExecuted) are in the open transaction; rows [FStart,
  // FGood) went through without a failure (a rollback may have undone them
  // since).
  std::size_t FExecuted = 0;
  std::size_t FGood = 0;
  // The search for a failure that named no row (Search).
  std::optional<std::size_t> FSuspect;
  std::size_t FStride = 1;
  bool FHalving = false;
  bool FRetried = false;  // the batch's one more attempt after a lost connection or commit
  bool FAlone = false;    // each row a transaction of its own
};

}  // namespace

void TCommandBatch::Execute(std::span<const TRow> rows, bool stopping) {
  if (!stopping) {
    FStopOpenFailure.reset();
  } else if (FStopOpenFailure && !FConnection.Connected()) {
    EDatabaseError again(*FStopOpenFailure);
    again.SetFailedRow(0);
    throw again;
  }
  const bool opens = stopping && !FConnection.Connected();
  try {
    FCommand.ExecuteRows(rows);
  } catch (const EDatabaseError& e) {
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
