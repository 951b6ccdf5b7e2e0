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
      const std::optional<TFailure> failure = Attempt([&] { FTarget.Execute(row, 1, true); });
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
  // `end` failed and is reported once the rows before it are committed.
  std::size_t start = 0;
  std::size_t end = count;
  std::optional<std::string> failedAtEnd;
  bool retried = false;   // the batch's one more attempt after a lost connection or commit
  bool oneByOne = false;  // to find the row of a failure that named none
  bool alone = false;     // each row a transaction of its own
  const auto reportAt = [&](std::size_t row, std::string_view message) {
    reports.Report(row, message);
    start = row + 1;
    end = count;
    failedAtEnd.reset();
    oneByOne = false;
  };

  while (start < count) {
    if (alone) {
      end = start + 1;
    }
    std::optional<TFailure> failure =
        Attempt([&] { FTarget.Execute(start, end - start, oneByOne || alone); });
    if (failure) {
      FTarget.Rollback();
      if (failure->ConnectionLost && !retried) {
        retried = true;
        continue;
      }
      if (!failure->Row && !oneByOne && !alone && end - start > 1) {
        oneByOne = true;
        continue;
      }
      // One at a time, a failure is that row's; should it still name none
      // (a failure outside the database layer), it is charged to the first,
      // which is then reported rather than left out.
      const std::size_t failed = start + std::min(failure->Row.value_or(0), end - start - 1);
      if (failed == start) {
        reportAt(failed, failure->Message);
      } else {
        // The rows before it went through once: again, and committed.
        end = failed;
        failedAtEnd = std::move(failure->Message);
        oneByOne = false;
      }
      continue;
    }

    failure = Attempt([&] { FTarget.Commit(); });
    if (failure) {
      FTarget.Rollback();
      if (!retried) {
        retried = true;
        continue;
      }
      if (!alone && end - start > 1) {
        alone = true;
        end = count;
        failedAtEnd.reset();
        continue;
      }
      reportAt(start, failure->Message);
      continue;
    }

    start = end;
    if (failedAtEnd) {
      const std::string message = std::move(*failedAtEnd);
      reportAt(end, message);
    } else {
      end = count;
      oneByOne = false;
    }
  }
  reports.RaiseKept();
}

}  // namespace zel
