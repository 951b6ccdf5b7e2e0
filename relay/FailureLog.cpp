// TFailureLog: failures as pairs of lines, or folded into runs with summaries
// (see FailureLog.h).
#include "relay/FailureLog.h"

namespace zel {

// Gathers equal failures in a row into one run, FRun, whose count Summarise turns into a line.
// Failure starts, extends or replaces the run; Tick and Close end it. These three take FLock
// before they call the helpers, and true tells the caller that a line was logged and needs a
// flush.
bool TFailureLog::Summarise(std::time_t now) {
  TFailureRun& run = *FRun;
  if (run.Count == 0) {
    return false;
  }
  std::string text = std::to_string(run.Count);
  // Three repeats after a logged pair read "3 more failures"; a run folded from its start counts
  // its first failure too, so three read "3 failures".
  text += run.Shown ? " more" : "";
  text += run.Count == 1 ? " failure from " : " failures from ";
  text += FLog.TimeText(run.First) + " to " + FLog.TimeText(run.Last) + ": ";
  text += run.What + ": " + run.Message;
  FLog.LogLine(text, TLogFile::TLineKind::Summary);
  run.Count = 0;
  run.Reported = now;
  return true;
}

bool TFailureLog::EndRun(std::time_t now) {
  if (!FRun) {
    return false;
  }
  const bool logged = Summarise(now);
  FRun.reset();
  return logged;
}

bool TFailureLog::Failure(std::string_view what, std::string_view message) {
  const std::time_t now = FLog.Now();
  TMutexLock lock(FLock);
  const bool limited = FLog.LimitReached();
  if (!FFold && !FFoldAll && !limited) {
    EndRun(now);
    FLog.LogPair(what, message);
    return true;
  }
  if (FRun && FRun->What == what && FRun->Message == message && now - FRun->Latest < kRunGap) {
    TFailureRun& run = *FRun;
    // A summary zeroes the count but keeps the run, so the next repeat opens a new time span.
    run.First = run.Count == 0 ? now : run.First;
    run.Last = now;
    run.Latest = now;
    ++run.Count;
    // A clock set back starts the interval again rather than hold the summary.
    return now - run.Reported >= kSummaryInterval || now < run.Reported ? Summarise(now) : false;
  }
  const bool logged = EndRun(now);
  TFailureRun& run = FRun.emplace();
  run.What = what;
  run.Message = message;
  run.Reported = now;
  run.Latest = now;
  if (!FFoldAll && !limited && FLog.LogPair(what, message)) {
    run.Shown = true;
    return true;
  }
  run.Count = 1;
  run.First = now;
  run.Last = now;
  return logged;
}

bool TFailureLog::Tick() {
  TMutexLock lock(FLock);
  if (!FRun) {
    return false;
  }
  const std::time_t now = FLog.Now();
  // Tested before the interval, so that a quiet run is removed with its summary instead of staying
  // open.
  if (now - FRun->Latest >= kRunGap) {
    return EndRun(now);
  }
  if (now - FRun->Reported >= kSummaryInterval || now < FRun->Reported) {
    return Summarise(now);
  }
  return false;
}

void TFailureLog::FoldAll() {
  TMutexLock lock(FLock);
  FFoldAll = true;
}

bool TFailureLog::Close() {
  TMutexLock lock(FLock);
  return EndRun(FLog.Now());
}

}  // namespace zel
