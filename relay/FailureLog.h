// TFailureLog: the activity-log lines of datagrams that are not stored.
//
// As ever, each failure is a pair of lines: what failed ("sql comman execute
// failed") and the reason the database gave. A pair is all there is while
// folding is off, the log is below its daily limit and the service is not
// stopping. Otherwise failures fold into runs: a run is the failures in a row
// with the same reason (both lines alike). Its first failure writes the pair
// (with folding on and the log below its limit), the others are only counted,
// and one summary line gives their count and time span:
//
//   "9999 more failures from 2026/12/14 07:09:12 to 2026/12/14 07:09:22:
//    sql comman execute failed: [unixODBC]could not connect to the server"
//
// ("N failures" when the run's pair was left out), written when the run ends
// (a failure with another reason, kRunGap without a failure of it, or Close)
// and, while it lasts, at least once every kSummaryInterval. Summaries are
// never left out by the daily limit. Datagrams that are stored in between do
// not end a run, so a sender whose every other line is refused writes one
// pair and a line a minute.
//
// Failures and summaries are timed by the log's clock (TLogFile::Now). Each
// call returns whether it buffered lines, which the caller then flushes.
//
// Thread rules: every operation takes the instance's lock; in the service,
// the listener thread reports failures and ticks, and the service thread
// closes once the listener has ended.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "LogFileUnit.h"
#include "base/Mutex.h"

namespace zel {

// A run of failures with one reason, as TFailureLog keeps it.
struct TFailureRun {
  std::string What;
  std::string Message;
  bool Shown = false;       // its first failure was written as a pair
  std::uint64_t Count = 0;  // failures since the pair or the last summary
  std::time_t First = 0;    // the first and last of them
  std::time_t Last = 0;
  std::time_t Reported = 0;  // when the pair or the last summary was written
  std::time_t Latest = 0;    // the run's last failure
};

class TFailureLog {
 public:
  // Seconds: the longest a run's failures wait for their summary, and the
  // pause without a failure of the run after which it has ended.
  static constexpr std::time_t kSummaryInterval = 60;
  static constexpr std::time_t kRunGap = 10;

  // `fold`: runs fold as above; off, each failure writes its pair until the
  // log reaches its daily limit or FoldAll is called.
  TFailureLog(TLogFile& log, bool fold) : FLog(log), FFold(fold) {}

  // A datagram that is not stored: `what` failed because of `message`.
  bool Failure(std::string_view what, std::string_view message) ZEL_EXCLUDES(FLock);
  // Time passes: a run that has ended or whose summary is due writes it.
  bool Tick() ZEL_EXCLUDES(FLock);
  // From now on every failure folds and no pair is written (the service is
  // stopping: what its queue holds ends as one summary per run).
  void FoldAll() ZEL_EXCLUDES(FLock);
  // Ends the run in hand, writing its summary.
  bool Close() ZEL_EXCLUDES(FLock);

 private:
  // Writes the summary of what `FRun` counted, if anything; true if so.
  bool Summarise(std::time_t now) ZEL_REQUIRES(FLock);
  // Summarises and forgets the run in hand, if any.
  bool EndRun(std::time_t now) ZEL_REQUIRES(FLock);

  TLogFile& FLog;
  const bool FFold;
  TMutex FLock;
  bool FFoldAll ZEL_GUARDED_BY(FLock) = false;
  std::optional<TFailureRun> FRun ZEL_GUARDED_BY(FLock);
};

}  // namespace zel
