// TTransactionRun: one batch of TBatchWriter in transactions (group commit):
// where its rows stand between two calls to the target, and a step for each
// answer the target gives. The rules are those of BatchWriter.h; in short:
// rows are executed in stretches, each behind a savepoint once rows precede
// it in the transaction; a failed row sends the transaction back to that
// savepoint, the rows of the stretch before it are executed again, and the
// row is kept as failed (FFailures) and skipped from then on; the failed rows
// are reported in their place when the rows around them are committed. A
// failure that names no row halves the stretch until one does; a commit that
// fails twice is looked into by committing parts of the rows.
//
// Thread rules: those of the writer; one thread, for one Write.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>

#include "db/BatchWriter.h"
#include "db/WriterReports.h"

namespace zel {

class TTransactionRun {
 public:
  TTransactionRun(TBatchTarget& target, std::span<const TRow> rows, bool stopping,
                  bool stopWhenUnavailable, TReports& reports);

  void Run();

 private:
  // Executes the next stretch, behind a savepoint when rows precede it.
  void ExecuteNext();
  // Sets the savepoint at FExecuted where it is due; false when its failure
  // has been handled instead (the transaction rolled back).
  bool Protect();
  // Where the stretch that begins at `from` ends.
  std::size_t StretchEnd(std::size_t from) const;
  void Executed(std::size_t to);
  // Rows [from, to) failed to execute.
  void ExecuteFailed(std::size_t from, std::size_t to, TFailure failure);
  // Undoes the stretch that began at `from`: back to its savepoint where
  // there is one (and `whole` is false), else the whole transaction.
  void ReturnTo(std::size_t from, bool whole);
  void RollBackAll();
  // Row `failed` ends as a failure.
  void RowFailed(std::size_t failed, std::string message);
  void CommitFailed(TFailure failure);
  void Committed();
  // The end of the next part of a commit that is looked into.
  std::size_t NextCommitPart() const;
  // Rows [FStart, end) have ended: stored, but for the failed ones among
  // them, reported in their place.
  void Finish(std::size_t end);
  // An unavailable database ends the batch for a writer told to stop then:
  // the failed rows at FStart are reported, the rest told as unavailable.
  bool StopsHere(const TFailure& failure);

  TBatchTarget& FTarget;
  const std::span<const TRow> FRows;
  const bool FStopping;
  const bool FStopWhenUnavailable;
  TReports& FReports;
  // Rows before FStart have ended. Rows [FStart, FEnd) go into the open
  // transaction; FEnd stops short of the batch while a commit is looked into,
  // or without savepoints, after a failed row.
  std::size_t FStart = 0;
  std::size_t FEnd;
  // Rows [FStart, FExecuted) are in the open transaction, but for the failed
  // ones. The transaction can be taken back to FSaved: by its savepoint
  // (FSavedIsSavepoint) or, when only failed rows precede FSaved, by a rollback.
  std::size_t FExecuted = 0;
  std::size_t FSaved = 0;
  bool FSavedIsSavepoint = false;
  bool FSavepoints = true;  // false once setting one failed
  // Rows that failed, with their messages, not yet reported.
  std::map<std::size_t, std::string> FFailures;
  // The next stretch's length: shrunk by a failure, doubled by a success.
  std::size_t FStride;
  std::optional<std::size_t> FLastFailed;  // the row that failed last
  // A failure that named no row lies before FSuspect (from FExecuted on).
  std::optional<std::size_t> FSuspect;
  // A commit looked into: it failed for rows before FCommitSuspect; parts of
  // FCommitStride rows are committed, then halves once a part has failed.
  std::optional<std::size_t> FCommitSuspect;
  std::size_t FCommitStride = 1;
  bool FCommitHalving = false;
  bool FRetried = false;  // the batch's one more attempt after a lost connection or commit
};

}  // namespace zel
