// Tzel_logger: the service module, the one TService of the process. It holds
// the database connection cn1 and command cmd1 and, from the start-up on,
// the relay of the run (relay/Relay.h: the receiver, the spool and the
// store, made from zellog.ini), the activity report (relay/ActivityReport.h:
// the log and the one answer to a failure), the listening state
// (net/Listening.h) and the metrics file, and runs them: the start-up
// (ServiceExecute), the stop (ServiceStop) and the datagram handlers. What
// becomes of a datagram is the store's business (relay/DatagramStore.h);
// the counts, the bind retries and the shutdown are described in
// docs/architecture.md.
//
// Thread rules: ServiceExecute, ServiceStop, HandleShutdown and the bind
// retries run on the service thread; ServerUDPRead, ServerUDPReadBatch and
// ServerUDPRefused on the receiver's listener thread, one call at a time.
// The members are written by ServiceExecute before the listener thread
// exists and only read afterwards. cn1 and cmd1 are used by the listener for
// statements and by the service thread to open and close, never at once:
// ServiceStop deactivates the receiver before it closes the connection. The
// destructor runs only after every thread that can use the module ended.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "db/OdbcConnection.h"
#include "net/DatagramReceiver.h"
#include "net/Listening.h"
#include "relay/ActivityReport.h"
#include "relay/MetricsFile.h"
#include "relay/Relay.h"
#include "relay/RelayCounts.h"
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
  // OnUDPReadBatch (group commit): stores the datagrams of one call, each as
  // its own row or failure, in arrival order.
  void ServerUDPReadBatch(TDatagramReceiver& Sender, std::span<const TDatagram> AData,
                          TDatagramBinding& ABinding);
  // OnUDPRefused: a datagram of a sender not in AllowedSenders.
  void ServerUDPRefused(TDatagramBinding& ABinding, const TDatagram& ADatagram);
  // The counts so far (all 0 until the start-up has created the receiver).
  // Any thread.
  TRelayCounts Counts() const;

 protected:
  // The system is going down: the receiver takes nothing more, hands over
  // what it holds and ends before stopped is reported, so that the counts
  // of that report are final.
  void HandleShutdown() override;

 private:
  // Made first thing in the start-up.
  std::optional<TActivityReport> FReport;
  TListening FListening;
  TMetricsFile FMetrics;
  // Made by the start-up once the configuration file is trusted; declared
  // after the report, which it uses.
  std::optional<TRelay> FRelay;

  // Whether zellog.ini at `path`, if there is one, is a file only root (or
  // this process's user) can change; if not, the two lines and a stop.
  bool TrustedConfiguration(const std::string& path);
  // Activates the receiver; each failure is a start-up failure. With
  // HaltOnErrors=0 a binding not bound is then tried again every kBindRetry
  // on the service's timer (RetryBindings).
  void ActivateReceiver();
  void RetryBindings();
  // Stop and shutdown: ends the receiver's threads (what is queued is
  // handled first) and writes the summary of the run of failures in hand.
  void EndReceiving();
};

}  // namespace zel
