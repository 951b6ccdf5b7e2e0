// TActivityReport: the service's activity log and its one answer to a
// failure. Each failure is two activity-log lines, what failed and why,
// followed by a stop when halt-on-errors says so; the lines of datagrams that
// are not stored go through TFailureLog (folded with [sys] FoldRepeats or
// LogLimit), refused senders through TRefusedSenders, and the store's events
// (an outage, a full spool) are lines of their own.
//
// A log that cannot be written ends the start-up (the flush's EFileError is
// raised, like that of the start line). Once the service runs it goes to the
// event log instead, at most one entry per kLogFailureInterval with the count
// of those held back ("Service failed on log: ... (N more failures since the
// last entry)"); the lines stay buffered (up to the log's cap) for the next
// flush that works, and the stop follows all the same.
//
// The service is reached through TActivitySinks (its event log and
// StopOnError), so that a test can stand in for it.
//
// Thread rules: the service thread (start-up, retried bindings, stop) and the
// receiver's listener thread (datagrams, refused senders, ticks) may both
// call, one at a time on each; the log, the failure log and the throttle take
// their own locks, and the refused senders are the listener's alone.
// Configure is called once on the service thread before the listener exists.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "LogFileUnit.h"
#include "config/RelaySettings.h"
#include "net/SenderAddress.h"
#include "relay/DatagramStore.h"
#include "relay/EventThrottle.h"
#include "relay/FailureLog.h"
#include "relay/RefusedSenders.h"

namespace zel {

struct TActivitySinks {
  // An error entry in the event log.
  std::function<void(std::string_view text)> Event;
  // An event-log entry for a failure of an operation ("log").
  TFailureEntry Failure;
  // The service stops after the failure `reason` (StopOnError).
  std::function<void(std::string_view reason)> Stop;
};

// Where the log is written: in the start-up sequence, where a log that cannot
// be written is raised, or while the service runs.
enum class TLogSite { StartUp, Running };

// Whether a failure stops the service: as halt-on-errors says, never (an
// outage with a spool loses nothing) or always (a spool that cannot be
// opened would lose what the administrator asked to keep).
enum class THalt { AsConfigured, Never, Always };

class TActivityReport {
 public:
  using TClock = TEventThrottle::TClock;

  // The first line of a datagram that is not stored.
  static constexpr std::string_view kStatementFailed = "sql comman execute failed";
  static constexpr std::chrono::seconds kLogFailureInterval{10};

  // The activity log `fileName` (TLogFile's name rules). `now` times the
  // throttle and the refused senders (the steady clock unless a test sets
  // one).
  TActivityReport(std::string_view fileName, TActivitySinks sinks,
                  std::function<TClock::time_point()> now = TClock::now);
  // Ends the run of failures in hand with its summary; the log's last flush
  // makes one attempt instead of waiting for the file's lock, so that the
  // process ends right after it has reported stopped.
  ~TActivityReport();
  TActivityReport(const TActivityReport&) = delete;
  TActivityReport& operator=(const TActivityReport&) = delete;

  // [sys] HaltOnErrors, FoldRepeats and LogLimit.
  void Configure(const TRelaySettings& settings);
  bool HaltOnErrors() const { return FHaltOnErrors; }

  // One line, flushed.
  void Line(TLogSite site, std::string_view text);
  // The lines `what` and `message`, flushed, then the stop `halt` asks for.
  void Failure(TLogSite site, std::string_view what, std::string_view message,
               THalt halt = THalt::AsConfigured);
  // Runs `step`; an exception it raises is a Failure under `what`.
  template <class TStep>
  void Attempt(TLogSite site, std::string_view what, TStep&& step,
               THalt halt = THalt::AsConfigured) {
    try {
      step();
    } catch (const std::exception& e) {
      Failure(site, what, e.what(), halt);
    }
  }

  // Listener thread. A datagram that is not stored: its lines as the failure
  // log has them, then a stop with halt-on-errors.
  void DatagramFailed(std::string_view message);
  // Time passes: a summary of failures may be due.
  void Tick();
  // The service is stopping: what is handed over now folds.
  void FoldAll() { FFailureLog->FoldAll(); }
  // An event of the store: one line; a full spool is also an event-log entry
  // and, with halt-on-errors, stops the service.
  void StoreEvent(TStoreEvent event, std::string_view line);
  // A datagram of a sender not in AllowedSenders: a line at most once a
  // minute per sender.
  void Refused(const TSenderAddress& sender);

  // Service thread, once the listener has ended: the summary of the run of
  // failures in hand.
  void EndRun();

 private:
  void Flush(TLogSite site);

  TLogFile FLog;
  const TActivitySinks FSinks;
  const std::function<TClock::time_point()> FNow;
  bool FHaltOnErrors = true;
  // Made by Configure with the log's settings.
  std::optional<TFailureLog> FFailureLog;
  TEventThrottle FLogFailures{kLogFailureInterval};
  TRefusedSenders FRefusedSenders;
};

}  // namespace zel
