// Tzel_logger: the service module, the one TService of the process. It holds
// the database connection cn1 and command cmd1 and, from the start-up on, the
// datagram receiver, the statement pattern, the datagram store, the activity
// log and the halt-on-errors flag, and wires them together: the start-up
// (ServiceExecute), the stop (ServiceStop), the datagram handlers and the one
// answer to a failure. What becomes of a datagram is the store's business
// (relay/DatagramStore.h).
//
// With [sql] GroupCommit=N (N of 2 or more) the connection runs in
// manual-commit mode: the receiver's reader thread queues what arrives, and
// the listener hands over the datagrams queued, up to N, in one call
// (ServerUDPReadBatch); they are stored in one transaction, committed before
// the call returns. So a transaction never outlives a handler call: stop,
// shutdown and a stop after a failure find nothing open, and a crash loses
// at most the N datagrams of one call and what waits in the receiver's
// queue. At a stop the receiver hands over what is queued; with the database
// gone, that costs one attempt to connect (TCommandBatch's stop rule).
//
// ServiceExecute and ServiceStop run on the service thread; ServerUDPRead,
// ServerUDPReadBatch and ServerUDPRefused on the receiver's listener thread,
// one call at a time.
// The members are written by ServiceExecute before the listener thread exists
// and only read afterwards. cn1 and cmd1 are used by the listener thread for
// statements and by the service thread to open and close, never at once:
// ServiceStop deactivates the receiver before it closes the connection. The
// destructor runs only after every thread that can use the module ended.
//
// Counts: the receiver counts the datagrams it takes (received, oversize,
// refused), those waiting in its queue with group commit, and the kernel's
// drops, the store those stored and failed. OnStatusDetail shows them
// (RelayCountsText) in the status the service manager sees, on whichever
// thread reports. They are exact whatever the activity log shows: with [sys]
// FoldRepeats or LogLimit, and at a stop that finds failing datagrams in the
// queue, failures fold into summary lines (relay/FailureLog.h).
//
// A port that cannot be bound with HaltOnErrors=0: the service runs without
// it, and until it is bound the status words start with "not listening on
// <address>:<port>: <reason>". The service thread tries it again every 5 s
// (RetryBindings, on the service's timer) and logs "listening on
// <address>:<port>" once it is bound.
//
// A shutdown deactivates the receiver before stopped is reported (but leaves
// the connection to the process's end, as the stop handler is not called),
// so that the counts of that report are final.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "LogFileUnit.h"
#include "config/RelaySettings.h"
#include "db/BatchWriter.h"
#include "db/OdbcConnection.h"
#include "net/DatagramReceiver.h"
#include "relay/DatagramStore.h"
#include "relay/EventThrottle.h"
#include "relay/FailureLog.h"
#include "relay/RefusedSenders.h"
#include "relay/RelayCounts.h"
#include "service/Service.h"

namespace zel {

class Tzel_logger : public TService {
 public:
  explicit Tzel_logger(TServiceManager& manager);
  ~Tzel_logger() override;

  TControlHandler GetControlHandler() override;
  // How often a binding that failed is tried again (HaltOnErrors=0).
  static constexpr std::chrono::seconds kBindRetry{5};

  TOdbcConnection cn1;
  TOdbcCommand cmd1{"cmd1", cn1};

  // OnExecute: the start-up sequence, then the request loop until the service
  // thread is told to terminate.
  void ServiceExecute(TService& Sender);
  // OnStop: deactivates the receiver, then closes the connection. Never
  // declines the stop.
  void ServiceStop(TService& Sender);
  // OnUDPRead: stores one datagram.
  void ServerUDPRead(TDatagramReceiver& Sender, std::string_view AData, TDatagramBinding& ABinding);
  // OnUDPReadBatch (group commit): stores the datagrams of one call, each as
  // its own row or failure, in arrival order.
  void ServerUDPReadBatch(TDatagramReceiver& Sender, std::span<const TDatagram> AData,
                          TDatagramBinding& ABinding);
  // OnUDPRefused: a datagram of a sender not in AllowedSenders; an activity-log
  // line at most once per sender per minute.
  void ServerUDPRefused(TDatagramBinding& ABinding, const TDatagram& ADatagram);
  // The counts so far (all 0 until the start-up has created the receiver).
  // Any thread.
  TRelayCounts Counts() const;

 protected:
  // The system is going down: the receiver takes nothing more, hands over
  // what it holds and ends before stopped is reported.
  void HandleShutdown() override;

 private:
  std::unique_ptr<TDatagramReceiver> FUDPServer;
  std::string FPattern;
  std::unique_ptr<TLogFile> FLog;
  // The activity-log lines of datagrams that are not stored ([sys]
  // FoldRepeats, LogLimit); made with the log's settings at start-up.
  std::optional<TFailureLog> FFailureLog;
  bool FHaltOnErrors = true;

  TCommandBatch FBatch{cn1, cmd1};
  // [sql] Spool: where datagrams wait while the database is away; none
  // without the key. Declared before the store, which uses it.
  std::unique_ptr<TSpool> FSpool;
  // Built once the pattern is known; used by the listener thread only.
  std::optional<TDatagramStore> FStore;
  // Event-log entries for an activity log that cannot be written.
  TEventThrottle FLogFailures{std::chrono::seconds(10)};
  // [sys] MetricsFile, the counts written there last, and event-log entries
  // for a file that cannot be written. Service thread (status reports).
  std::string FMetricsFile;
  std::optional<TRelayCounts> FMetricsWritten;
  TEventThrottle FMetricsFailures{std::chrono::minutes(1)};
  // Activity-log lines for refused senders (listener thread).
  TRefusedSenders FRefusedSenders;
  // With HaltOnErrors=0, per binding not bound (yet): "<address>:<port>:
  // <reason>". Service thread, and the thread that reports once it ended.
  std::vector<std::string> FNotListening;

  // Where a failure happened: in the start-up sequence (service thread) or
  // while a datagram was handled (listener thread).
  enum class TFailureSite { StartUp, Datagram };
  // Whether a failure stops the service: as halt-on-errors says, never (an
  // outage with a spool loses nothing) or always (a spool that cannot be
  // opened would lose what the administrator asked to keep).
  enum class THalt { AsConfigured, Never, Always };

  // The one answer to a failure: the two activity-log lines `what` and
  // `message`, then a stop when halt-on-errors is on. A log that cannot be
  // written ends the start-up (the flush's failure is raised, like that of
  // the start line); while a datagram is handled it goes to the event log
  // instead, at most one entry per 10 s (FLogFailures), and the stop follows
  // all the same. A datagram that is not stored is answered the same way
  // by DatagramFailed, whose lines FFailureLog may fold.
  void HandleFailure(TFailureSite site, std::string_view what, std::string_view message,
                     THalt halt = THalt::AsConfigured);
  // What the start-up has read and goes on with once the file is closed.
  struct TStartUp {
    std::string BindingFailed;  // the first line of a binding's failure
    bool Listen = false;        // the receiver may be activated
    TStoreOptions Store;
    std::string SpoolPath;
    std::uint64_t SpoolLimit = 0;
    bool Tick = false;  // failures fold, and their summaries fall due in quiet moments too
  };
  // Reads zellog.ini at `path` into the receiver, the connection, the
  // members and `startUp`; writes its warnings to the event log.
  void ReadConfiguration(const std::string& path, TStartUp& startUp);
  // The spool, when there is one, and the store that uses it.
  void CreateStore(TStartUp& startUp);
  // The receiver as the settings make it (ConfigureReceiver) and its
  // handlers.
  void CreateReceiver(const TRelaySettings& settings);
  // Activates the receiver; each failure is a start-up failure under
  // `failed`, one for each address that could not be bound. With
  // HaltOnErrors=0 those are then tried again every kBindRetry.
  void ActivateReceiver(std::string_view failed);
  // A datagram that is not stored: its lines as FFailureLog has them (the
  // pair, as HandleFailure writes it, without the keys), flushed as
  // FlushLog does while a datagram is handled, then a stop when
  // halt-on-errors is on.
  void DatagramFailed(std::string_view message);
  // Time passes on the listener thread: a summary of failures may be due.
  void TickFailures();
  // Stop and shutdown: ends the receiver's threads (what is queued is
  // handled first) and writes the summary of the run of failures in hand.
  void EndReceiving();
  // The service's timer while a binding is not bound: tries those again and
  // logs each that binds; once all are, the timer stops.
  void RetryBindings();
  // FNotListening from the bindings without a socket; `failure` is the
  // reason for one that has none of its own. Returns whether any is.
  bool NoteListening(std::string_view failure);
  // The words before the counts while a binding is not bound.
  std::string ListeningWords() const;
  // Runs `step`; an exception it raises goes to HandleFailure under `what`.
  template <class TStep>
  void Attempt(TFailureSite site, std::string_view what, TStep&& step,
               THalt halt = THalt::AsConfigured);
  // An event of the store: one activity-log line; a full spool also goes to
  // the event log and, with halt-on-errors, stops the service.
  void StoreEvent(TStoreEvent event, std::string_view line);
  // Whether zellog.ini at `path`, if there is one, is a file only root (or
  // this process's user) can change; if not, the two lines and a stop.
  bool TrustedConfiguration(const std::string& path);
  // The spool named by [sql] Spool, opened; a failure stops the service.
  void OpenSpool(const std::string& path, std::uint64_t limit);
  // Writes what the activity log holds; while a datagram is handled, a log
  // that cannot be written goes to the event log instead (ReportLogFailure).
  void FlushLog(TFailureSite site);
  // "Service failed on log: ..." in the event log, unless one was written
  // less than 10 s ago; then it is counted into the next one.
  void ReportLogFailure(std::string_view message);
  // "Service failed on <operation>: <message>", at most one per `throttle`'s
  // interval, with the count of those held back.
  void ReportThrottled(TEventThrottle& throttle, std::string_view operation,
                       std::string_view message);
  // The counts in the metrics file, when there is one and they changed.
  void WriteMetrics(const TRelayCounts& counts);
};

}  // namespace zel
