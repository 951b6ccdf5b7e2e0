// Tzel_logger: the service module, the one TService of the process. It holds
// the database connection cn1 and command cmd1, and, from the start-up on, the
// datagram receiver, the statement pattern and its refusal, the activity log
// and the halt-on-errors flag.
//
// With [sql] GroupCommit=N (N of 2 or more) the connection runs in
// manual-commit mode: the receiver's reader thread queues what arrives, and
// the listener hands over the datagrams queued, up to N, in one call
// (ServerUDPReadBatch); they are stored in one transaction, committed before
// the call returns. So a transaction never outlives a handler call: stop,
// shutdown and a stop after a failure find nothing open, and a crash loses
// at most the N datagrams of one call and what waits in the receiver's
// queue. At a stop the receiver hands over what is queued; with the database
// gone, that costs one attempt to connect (FBatch's stop rule).
//
// ServiceExecute (start-up) and ServiceStop run on the service thread;
// ServerUDPRead and ServerUDPReadBatch run on the receiver's listener thread,
// one call at a time. The members are written by ServiceExecute before the
// listener thread exists and only read afterwards, but for the rows in hand,
// which only the listener thread uses. cn1 and cmd1 are used by the listener
// thread for statements and by the service thread to open and close, never at
// once: ServiceStop deactivates the receiver before it closes the connection.
// The destructor runs only after every thread that can use the module ended.
//
// Counts: the receiver counts the datagrams it takes (received, oversize) and
// the kernel's drops; the handlers count stored (rows committed) and failed
// (datagrams logged as failures), on the listener thread only (TCounter).
// OnStatusDetail shows them (RelayCountsText) in the status the service
// manager sees, on whichever thread reports.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "LogFileUnit.h"
#include "base/Counter.h"
#include "relay/RelayCounts.h"
#include "relay/StatementArguments.h"
#include "relay/StatementPattern.h"
#include "db/BatchWriter.h"
#include "db/OdbcConnection.h"
#include "net/DatagramReceiver.h"
#include "relay/EventThrottle.h"
#include "service/Service.h"

namespace zel {

class Tzel_logger : public TService {
 public:
  explicit Tzel_logger(TServiceManager& manager);
  ~Tzel_logger() override;

  TControlHandler GetControlHandler() override;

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
  // OnUDPReadBatch (group commit): stores the datagrams of one call (those
  // queued, up to GroupCommit), each as its own row or failure, in arrival
  // order, in one transaction committed before it returns.
  void ServerUDPReadBatch(TDatagramReceiver& Sender, std::span<const TDatagram> AData,
                          TDatagramBinding& ABinding);
  // The counts so far (all 0 until the start-up has created the receiver).
  // Any thread.
  TRelayCounts Counts() const;

 private:
  std::unique_ptr<TDatagramReceiver> FUDPServer;
  std::string FPattern;
  std::unique_ptr<TLogFile> FLog;
  bool FHaltOnErrors = true;

  // FPattern compiled once into SQL with parameter markers.
  std::optional<TStatementPattern> FStatement;
  // The statement arguments of the datagram in hand, formatted for the
  // arguments FStatement uses only (listener thread).
  TStatementArguments FArguments;
  // [sql] GroupCommit: the most datagrams in one transaction; below 2,
  // every statement commits itself.
  std::int32_t FGroupCommit = 0;
  // The marker values of the datagrams in hand, one entry per datagram of a
  // batch (one without group commit), the rows the writer executes (views of
  // them), and why the latest datagram could not become a row. Used by the
  // listener thread only, so they allocate only while they grow.
  std::vector<TStatementValues> FValues;
  std::vector<std::span<const std::string>> FRows;
  std::string FRowFailure;
  TCommandBatch FBatch{cn1, cmd1};
  std::optional<TBatchWriter> FWriter;
  // The writer's report of a datagram that was not stored.
  TBatchWriter::TFailureEvent FStatementFailed;
  // Why every statement is refused before it reaches the database, decided at
  // start-up from faults that no datagram can change; nothing while
  // statements can run. A refused datagram fails with this text as its second
  // activity-log line, without contacting the database.
  std::optional<std::string> FRefusal;
  // Event-log entries for an activity log that cannot be written.
  TEventThrottle FLogFailures{std::chrono::seconds(10)};
  // Rows committed, and datagrams logged as failures (listener thread).
  TCounter FStored;
  TCounter FFailed;

  // Where a failure happened: in the start-up sequence (service thread) or
  // while a datagram was handled (listener thread).
  enum class TFailureSite { StartUp, Datagram };

  // The one answer to a failure: the two activity-log lines `what` and
  // `message`, then a stop when halt-on-errors is on. A log that cannot be
  // written ends the start-up (the flush's failure is raised, like that of
  // the start line); while a datagram is handled it goes to the event log
  // instead, at most one entry per 10 s (FLogFailures), and the stop follows
  // all the same.
  void HandleFailure(TFailureSite site, std::string_view what, std::string_view message);
  // Runs `step`; an exception it raises goes to HandleFailure under `what`.
  template <class TStep>
  void Attempt(TFailureSite site, std::string_view what, TStep&& step);
  // The row of one datagram, from its statement arguments (FArguments.Set),
  // in FValues[index] and FRows[index]; false, with the reason in
  // FRowFailure, when the datagram fails before the database (the statement
  // is refused, or its values cannot be built).
  bool BuildRow(TStatementArguments::TTexts arguments, std::size_t index);
  // Stores the first `count` rows of FRows through the writer.
  void WriteRows(std::size_t count);
  // "Service failed on log: ..." in the event log, unless one was written
  // less than 10 s ago; then it is counted into the next one.
  void ReportLogFailure(std::string_view message);
  // The refusal for FStatement, or nothing. Each cause a statement can be
  // refused for at start-up is checked here, the first one found wins.
  std::optional<std::string> StatementRefusal() const;
};

}  // namespace zel
