// Tzel_logger: the service module, the one TService of the process. It holds
// the database connection cn1 and command cmd1 and, from the start-up on, the
// datagram receiver, the spool and the datagram store, and wires them to the
// activity report (relay/ActivityReport.h: the log and the one answer to a
// failure), the listening state (net/Listening.h) and the metrics file: the
// start-up (ServiceExecute), the stop (ServiceStop) and the datagram
// handlers. What becomes of a datagram is the store's business
// (relay/DatagramStore.h); group commit, the counts and the shutdown are
// drawn in docs/architecture.md.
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

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "config/RelaySettings.h"
#include "db/BatchWriter.h"
#include "db/OdbcConnection.h"
#include "net/DatagramReceiver.h"
#include "net/Listening.h"
#include "relay/ActivityReport.h"
#include "relay/DatagramStore.h"
#include "relay/MetricsFile.h"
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
  std::unique_ptr<TDatagramReceiver> FUDPServer;
  std::string FPattern;
  // The activity log; made first thing in the start-up.
  std::optional<TActivityReport> FReport;
  TListening FListening;
  TMetricsFile FMetrics;

  TCommandBatch FBatch{cn1, cmd1};
  // [sql] Spool: where datagrams wait while the database is away; none
  // without the key. Declared before the store, which uses it.
  std::unique_ptr<TSpool> FSpool;
  // Built once the pattern is known; used by the listener thread only.
  std::optional<TDatagramStore> FStore;

  // What the start-up has read and goes on with once the file is closed.
  struct TStartUp {
    std::string BindingFailed;  // the first line of a binding's failure
    bool Listen = false;        // the receiver may be activated
    TStoreOptions Store;
    std::string SpoolPath;
    std::uint64_t SpoolLimit = 0;
    bool Tick = false;  // failures fold, and their summaries fall due in quiet moments too
  };
  // Whether zellog.ini at `path`, if there is one, is a file only root (or
  // this process's user) can change; if not, the two lines and a stop.
  bool TrustedConfiguration(const std::string& path);
  // Reads zellog.ini at `path` into the receiver, the connection, the
  // members and `startUp`; writes its warnings to the event log.
  void ReadConfiguration(const std::string& path, TStartUp& startUp);
  // The receiver as the settings make it (ConfigureReceiver) and its
  // handlers.
  void CreateReceiver(const TRelaySettings& settings);
  // The spool, when there is one (a failure to open it stops the service),
  // and the store that uses it.
  void CreateStore(TStartUp& startUp);
  // Activates the receiver; each failure is a start-up failure under
  // `failed`. With HaltOnErrors=0 a binding not bound is then tried again
  // every kBindRetry on the service's timer (RetryBindings).
  void ActivateReceiver(std::string_view failed);
  void RetryBindings();
  // Stop and shutdown: ends the receiver's threads (what is queued is
  // handled first) and writes the summary of the run of failures in hand.
  void EndReceiving();
};

}  // namespace zel
