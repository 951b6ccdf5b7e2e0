// TTransactionRun: a batch in transactions, with savepoints (see
// TransactionRun.h and BatchWriter.h).
#include "db/TransactionRun.h"

#include <algorithm>
#include <utility>

namespace zel {

TTransactionRun::TTransactionRun(TBatchTarget& target, std::span<const TRow> rows, bool stopping,
                                 bool stopWhenUnavailable, TReports& reports)
    : FTarget(target),
      FRows(rows),
      FStopping(stopping),
      FStopWhenUnavailable(stopWhenUnavailable),
      FReports(reports),
      FEnd(rows.size()),
      FStride(rows.size()) {}

void TTransactionRun::Run() {
  while (FStart < FRows.size()) {
    if (FExecuted < FEnd) {
      ExecuteNext();
      continue;
    }
    std::optional<TFailure> failure = Attempt([&] { FTarget.Commit(); });
    if (failure) {
      CommitFailed(std::move(*failure));
    } else {
      Committed();
    }
  }
}

void TTransactionRun::ExecuteNext() {
  if (FFailures.count(FExecuted) != 0) {
    // A failed row is skipped; a savepoint just before it is as good after it.
    if (FSaved == FExecuted) {
      ++FSaved;
    }
    ++FExecuted;
    return;
  }
  if (!Protect()) {
    return;
  }
  const std::size_t from = FExecuted;
  const std::size_t to = StretchEnd(from);
  std::optional<TFailure> failure =
      Attempt([&] { FTarget.Execute(FRows.subspan(from, to - from), FStopping); });
  if (failure) {
    ExecuteFailed(from, to, std::move(*failure));
  } else {
    Executed(to);
  }
}

bool TTransactionRun::Protect() {
  if (FSaved == FExecuted || !FSavepoints) {
    return true;  // nothing to protect, or no way to
  }
  std::optional<TFailure> failure = Attempt([&] { FTarget.Savepoint(); });
  if (!failure) {
    FSaved = FExecuted;
    FSavedIsSavepoint = true;
    return true;
  }
  if (failure->ConnectionLost || failure->Unavailable) {
    // As if the next row had failed so: the same answer.
    failure->Row = 0;
    ExecuteFailed(FExecuted, FExecuted + 1, std::move(*failure));
    return false;
  }
  FSavepoints = false;  // the database has none: rollbacks instead
  return true;
}

std::size_t TTransactionRun::StretchEnd(std::size_t from) const {
  std::size_t end = FEnd;
  const auto failed = FFailures.lower_bound(from);
  if (failed != FFailures.end()) {
    end = std::min(end, failed->first);
  }
  const std::size_t length = FSuspect ? std::max<std::size_t>(1, (*FSuspect - from) / 2) : FStride;
  return std::min(end, from + length);
}

void TTransactionRun::Executed(std::size_t to) {
  FExecuted = to;
  if (FSuspect && to >= *FSuspect) {
    FSuspect.reset();  // the row that failed went through this time
  }
  if (!FSuspect) {
    // Doubled, but no longer than the rows since the last rejection: where
    // every other row is refused, a row at a time.
    const std::size_t since = to - (FLastFailed ? std::min(to, *FLastFailed + 1) : 0);
    FStride = std::min({2 * FStride, std::max(FStride, since), FRows.size()});
  }
}

void TTransactionRun::ExecuteFailed(std::size_t from, std::size_t to, TFailure failure) {
  const bool stops = failure.Unavailable && FStopWhenUnavailable;
  ReturnTo(from, failure.ConnectionLost || stops);
  if (failure.ConnectionLost && !FRetried) {
    FRetried = true;  // all again, on a new connection
    return;
  }
  if (StopsHere(failure)) {
    return;
  }
  if (!failure.Row && to - from > 1) {
    FSuspect = to;  // halves of the stretch, until a failure names its row
    return;
  }
  RowFailed(from + std::min(failure.Row.value_or(0), to - from - 1), std::move(failure.Message));
}

void TTransactionRun::ReturnTo(std::size_t from, bool whole) {
  if (!whole && FSaved == from) {
    if (!FSavedIsSavepoint) {
      RollBackAll();  // only failed rows precede it: nothing is lost
      return;
    }
    // A failure that ended the whole transaction took the savepoint with it:
    // then rolling back to it fails, and so nothing is taken for kept that
    // is gone.
    if (!Attempt([&] { FTarget.RollbackToSavepoint(); })) {
      FExecuted = from;
      return;
    }
  }
  RollBackAll();
}

void TTransactionRun::RollBackAll() {
  FTarget.Rollback();
  FExecuted = FSaved = FStart;
  FSavedIsSavepoint = false;
}

void TTransactionRun::RowFailed(std::size_t failed, std::string message) {
  FFailures.emplace(failed, std::move(message));
  FSuspect.reset();
  if (FSavepoints) {
    // Rejections about as far apart as this one from the one before (or the
    // batch's start): the next stretches are half that, so that little is
    // executed twice, and a stretch seldom holds more than one.
    const std::size_t since = FLastFailed ? *FLastFailed + 1 : 0;
    FStride = std::max<std::size_t>(1, (failed - std::min(failed, since)) / 2);
    FLastFailed = failed;
  } else {
    // Rolled back without savepoints: the rows before it are committed first,
    // so that they are executed again once at most.
    FEnd = std::min(FEnd, failed + 1);
  }
}

void TTransactionRun::CommitFailed(TFailure failure) {
  RollBackAll();
  if (!FRetried) {
    FRetried = true;
    return;
  }
  if (StopsHere(failure)) {
    return;
  }
  std::optional<std::size_t> only;  // the one row to commit, if just one
  std::size_t rows = 0;
  for (std::size_t row = FStart; row < FEnd && rows < 2; ++row) {
    if (FFailures.count(row) == 0) {
      only = row;
      ++rows;
    }
  }
  if (rows < 2) {
    if (only) {
      FFailures.emplace(*only, std::move(failure.Message));
    }
    FCommitSuspect.reset();
    Finish(FEnd);
    FEnd = FRows.size();
    return;
  }
  // Parts of 1, 2, 4, ... rows from FStart, then halves of a part that fails.
  FCommitHalving = FCommitSuspect.has_value();
  FCommitSuspect = FEnd;
  FCommitStride = 1;
  FEnd = NextCommitPart();
}

void TTransactionRun::Committed() {
  Finish(FEnd);
  FEnd = FRows.size();
  if (!FCommitSuspect) {
    return;
  }
  if (FStart >= *FCommitSuspect) {
    FCommitSuspect.reset();  // the commit that failed went through in parts
    return;
  }
  FCommitStride *= 2;
  FEnd = NextCommitPart();
}

std::size_t TTransactionRun::NextCommitPart() const {
  const std::size_t length =
      FCommitHalving ? std::max<std::size_t>(1, (*FCommitSuspect - FStart) / 2) : FCommitStride;
  return std::min(*FCommitSuspect, FStart + length);
}

void TTransactionRun::Finish(std::size_t end) {
  std::size_t run = FStart;  // rows [run, next failure) are stored
  for (auto failed = FFailures.begin(); failed != FFailures.end() && failed->first < end;
       failed = FFailures.erase(failed)) {
    FReports.Stored(run, failed->first - run);
    FReports.Failed(failed->first, failed->second);
    run = failed->first + 1;
  }
  FReports.Stored(run, end - run);
  FStart = FExecuted = FSaved = end;
  FSavedIsSavepoint = false;
}

bool TTransactionRun::StopsHere(const TFailure& failure) {
  if (!failure.Unavailable || !FStopWhenUnavailable) {
    return false;
  }
  // Rolled back: only the failed rows right at the start can be told as
  // such before the rest, which is told as unavailable in one.
  std::size_t first = FStart;
  while (FFailures.count(first) != 0) {
    ++first;
  }
  Finish(first);
  if (first < FRows.size()) {
    FReports.Unavailable(first, failure.Message);
  }
  FFailures.clear();
  FStart = FRows.size();
  return true;
}

}  // namespace zel
