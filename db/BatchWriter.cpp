// TBatchWriter: the transactions of a batch and the answer to each failure
// (see BatchWriter.h).
#include "db/BatchWriter.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "db/OdbcConnection.h"

namespace zel {
namespace {

// What the writer needs to know of a failure.
struct TFailure {
  std::string Message;
  std::optional<std::size_t> Row;  // counted from the first row executed
  bool ConnectionLost = false;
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
    return TFailure{e.what(), e.FailedRow(), e.ConnectionLost()};
  } catch (const std::exception& e) {
    return TFailure{e.what(), std::nullopt, false};
  }
}

// Passes failures on in row order, and keeps what the receiver of them
// raises until the batch is done: a transaction must not be left open
// because a report failed.
class TReports {
 public:
  explicit TReports(const TBatchWriter::TFailureEvent& onFailure) : FOnFailure(onFailure) {}

  void Report(std::size_t row, std::string_view message) {
    try {
      FOnFailure(row, message);
    } catch (...) {
      if (!FRaised) {
        FRaised = std::current_exception();
      }
    }
  }
  void RaiseKept() const {
    if (FRaised) {
      std::rethrow_exception(FRaised);
    }
  }

 private:
  const TBatchWriter::TFailureEvent& FOnFailure;
  std::exception_ptr FRaised;
};

}  // namespace

void TCommandBatch::Execute(std::size_t first, std::size_t count) {
  const bool stopping = FStopping && FStopping();
  if (!stopping) {
    FStopOpenFailure.reset();
  } else if (FStopOpenFailure && !FConnection.Connected()) {
    EDatabaseError again(*FStopOpenFailure);
    again.SetFailedRow(0);
    throw again;
  }
  const bool opens = stopping && !FConnection.Connected();
  try {
    FCommand.ExecuteRows(FRows.subspan(first, count));
  } catch (const EDatabaseError& e) {
    if (opens && !FConnection.Connected()) {
      FStopOpenFailure = e.what();
    }
    throw;
  }
}

void TBatchWriter::Write(std::size_t count, const TFailureEvent& onFailure) {
  if (FTransactions) {
    WriteInTransactions(count, onFailure);
  } else {
    WriteEachAlone(count, onFailure);
  }
}

void TBatchWriter::WriteEachAlone(std::size_t count, const TFailureEvent& onFailure) {
  TReports reports(onFailure);
  for (std::size_t row = 0; row < count; ++row) {
    bool retried = false;
    for (;;) {
      const std::optional<TFailure> failure = Attempt([&] { FTarget.Execute(row, 1); });
      if (!failure) {
        break;
      }
      if (failure->ConnectionLost && !retried) {
        retried = true;
        continue;
      }
      reports.Report(row, failure->Message);
      break;
    }
  }
  reports.RaiseKept();
}

void TBatchWriter::WriteInTransactions(std::size_t count, const TFailureEvent& onFailure) {
  TReports reports(onFailure);
  // Rows before `start` are stored or reported. The rows [start, end) go into
  // the next transaction; when `end` stops short of the batch, the row at
  // `end` failed, and it is reported once the rows before it are committed.
  std::size_t start = 0;
  std::size_t end = count;
  std::optional<std::string> failedAtEnd;
  // Rows [start, executed) are in the open transaction; rows [start, good)
  // went through without a failure (a rollback may have undone them since).
  std::size_t executed = 0;
  std::size_t good = 0;
  // A failure that named no row lies in [good, *suspect). It is looked for
  // by arrays of `stride` rows from `good`: doubled after each array that
  // goes through (they stay in the transaction: no row is executed twice),
  // and once one has failed, half of the rows still in doubt (with the rows
  // before them again, in the same array, as the failure rolled them back),
  // until a failure names its row or one row is left.
  std::optional<std::size_t> suspect;
  std::size_t stride = 1;
  bool halving = false;
  bool retried = false;  // the batch's one more attempt after a lost connection or commit
  bool alone = false;    // each row a transaction of its own
  const auto rollBack = [&] {
    FTarget.Rollback();
    executed = start;
  };
  const auto report = [&](std::size_t row, std::string_view message) {
    reports.Report(row, message);
    start = executed = good = row + 1;
    end = count;
    failedAtEnd.reset();
    suspect.reset();
  };

  while (start < count) {
    if (alone) {
      end = start + 1;
    }
    const std::size_t from = executed;
    const std::size_t target = suspect ? good + std::min(stride, *suspect - good) : end;
    std::optional<TFailure> failure = Attempt([&] { FTarget.Execute(from, target - from); });
    if (failure) {
      rollBack();
      if (failure->ConnectionLost && !retried) {
        retried = true;
        continue;
      }
      std::size_t failed = from + std::min(failure->Row.value_or(0), target - from - 1);
      if (!failure->Row) {
        // The rows before `good` went through already: the failure is among
        // the others, and alone it is that row's.
        const std::size_t first = good > from && good < target ? good : from;
        if (target - first > 1) {
          halving = suspect.has_value();
          stride = halving ? (target - first) / 2 : 1;
          good = first;
          suspect = target;
          continue;
        }
        failed = first;
      }
      suspect.reset();
      if (failed == start) {
        report(failed, failure->Message);
      } else {
        // The rows before it went through once: again, and committed.
        end = good = failed;
        failedAtEnd = std::move(failure->Message);
      }
      continue;
    }

    executed = target;
    good = std::max(good, target);
    if (suspect && good >= *suspect) {
      suspect.reset();  // the row that failed went through this time
    } else if (suspect) {
      stride = halving ? std::max<std::size_t>(1, (*suspect - good) / 2) : 2 * stride;
    }
    if (executed < end) {
      continue;
    }
    failure = Attempt([&] { FTarget.Commit(); });
    if (failure) {
      rollBack();
      if (!retried) {
        retried = true;
        continue;
      }
      if (!alone && end - start > 1) {
        alone = true;
        end = count;
        good = start;
        failedAtEnd.reset();
        continue;
      }
      report(start, failure->Message);
      continue;
    }
    start = executed = end;
    if (failedAtEnd) {
      const std::string message = std::move(*failedAtEnd);
      report(end, message);
    } else {
      end = count;
    }
  }
  reports.RaiseKept();
}

}  // namespace zel
