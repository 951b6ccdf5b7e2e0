// The activity log's lines and the answer to a failure (see ActivityReport.h).
#include "relay/ActivityReport.h"

#include <utility>

namespace zel {

// Puts lines into FLog, flushes them, and passes on to the sinks what must go further. Line,
// Failure and StoreEvent write directly, while DatagramFailed and Tick go through FFailureLog and
// flush only when it says it wrote something. Configure creates FFailureLog, so it must run before
// those two; EndRun and the destructor also work without it.
TActivityReport::TActivityReport(std::string_view fileName, TActivitySinks sinks,
                                 std::function<TClock::time_point()> now)
    : FLog(fileName), FSinks(std::move(sinks)), FNow(std::move(now)) {}

TActivityReport::~TActivityReport() {
  FLog.SetOpenTimeout(std::chrono::milliseconds(0));
  // An end without a stop (a start-up that failed) still writes the summary;
  // the log's destructor flushes it.
  if (FFailureLog) {
    FFailureLog->Close();
  }
}

void TActivityReport::Configure(const TRelaySettings& settings) {
  FHaltOnErrors = settings.HaltOnErrors;
  FLog.SetDailyLimit(settings.LogLimit);
  FFailureLog.emplace(FLog, settings.FoldRepeats);
}

void TActivityReport::Flush(TLogSite site) {
  try {
    FLog.Flush();
  } catch (const EFileError& e) {
    if (site == TLogSite::StartUp) {
      throw;
    }
    if (const std::optional<std::string> text = FLogFailures.Entry(FNow(), e.what())) {
      FSinks.Failure("log", *text);
    }
  }
}

void TActivityReport::Line(TLogSite site, std::string_view text) {
  FLog.LogLine(text);
  Flush(site);
}

void TActivityReport::Failure(TLogSite site, std::string_view what, std::string_view message,
                              THalt halt) {
  FLog.LogLine(what);
  FLog.LogLine(message);
  // At start-up a failed flush throws here and the stop below is not reached; while running the
  // error is absorbed and the stop still follows.
  Flush(site);
  if (halt == THalt::Always || (halt == THalt::AsConfigured && FHaltOnErrors)) {
    FSinks.Stop(what);
  }
}

void TActivityReport::DatagramFailed(std::string_view message) {
  // False means the failure was only counted, so nothing new needs a flush; the stop below applies
  // to folded failures too.
  if (FFailureLog->Failure(kStatementFailed, message)) {
    Flush(TLogSite::Running);
  }
  if (FHaltOnErrors) {
    FSinks.Stop(kStatementFailed);
  }
}

void TActivityReport::Tick() {
  if (FFailureLog->Tick()) {
    Flush(TLogSite::Running);
  }
}

void TActivityReport::StoreEvent(TStoreEvent event, std::string_view line) {
  Line(TLogSite::Running, line);
  if (event == TStoreEvent::SpoolFull) {
    FSinks.Event(line);
    if (FHaltOnErrors) {
      FSinks.Stop(line);
    }
  }
}

void TActivityReport::Refused(const TSenderAddress& sender) {
  if (const std::optional<std::string> line = FRefusedSenders.Refused(sender, FNow())) {
    Line(TLogSite::Running, *line);
  }
}

void TActivityReport::EndRun() {
  // Close drops the run, so the destructor's later Close finds none and writes no second summary.
  if (FFailureLog && FFailureLog->Close()) {
    Flush(TLogSite::Running);
  }
}

}  // namespace zel
