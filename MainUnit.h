// Tzel_logger: the service module, the one TService of the process. It holds
// the database connection cn1 and command cmd1, and, from the start-up on, the
// datagram receiver, the statement pattern and its refusal, the activity log
// and the halt-on-errors flag.
//
// ServiceExecute (start-up) and ServiceStop run on the service thread;
// ServerUDPRead runs on the receiver's listener thread, one datagram at a
// time. The members are written by ServiceExecute before the listener thread
// exists and only read afterwards. cn1 and cmd1 are used by the listener
// thread for statements and by the service thread to open and close, never at
// once: ServiceStop deactivates the receiver before it closes the connection.
// The destructor runs only after every thread that can use the module ended.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "LogFileUnit.h"
#include "config/StatementPattern.h"
#include "db/OdbcConnection.h"
#include "net/DatagramReceiver.h"
#include "service/EventThrottle.h"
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

 private:
  std::unique_ptr<TDatagramReceiver> FUDPServer;
  std::string FPattern;
  std::unique_ptr<TLogFile> FLog;
  bool FHaltOnErrors = true;

  // FPattern compiled once into SQL with parameter markers; FValues holds the
  // marker values of the datagram in hand and is reused by the listener thread.
  std::optional<TStatementPattern> FStatement;
  TStatementValues FValues;
  // Why every statement is refused before it reaches the database, decided at
  // start-up from faults that no datagram can change; nothing while
  // statements can run. A refused datagram fails with this text as its second
  // activity-log line, without contacting the database.
  std::optional<std::string> FRefusal;
  // Event-log entries for an activity log that cannot be written.
  TEventThrottle FLogFailures{std::chrono::seconds(10)};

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
  // "Service failed on log: ..." in the event log, unless one was written
  // less than 10 s ago; then it is counted into the next one.
  void ReportLogFailure(std::string_view message);
  // The refusal for FStatement, or nothing. Each cause a statement can be
  // refused for at start-up is checked here, the first one found wins.
  std::optional<std::string> StatementRefusal() const;
};

}  // namespace zel
