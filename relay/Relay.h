// TRelay: the relay's parts of one run, made from zellog.ini at start-up and
// connected: the datagram receiver (calling the service's handlers), the
// spool ([sql] Spool) and the datagram store, which writes through the
// service's connection and command (TCommandBatch) and hands its failures and
// events to the activity report.
//
// With [sql] GroupCommit=N (N of 2 or more) the connection runs in
// manual-commit mode: the receiver's reader thread queues what arrives, and
// the listener hands over the datagrams queued, up to N, in one call; they
// are stored in one transaction, committed before the call returns. So a
// transaction never outlives a handler call: stop, shutdown and a stop after
// a failure find nothing open, and a crash loses at most the N datagrams of
// one call and what waits in the receiver's queue. At a stop the receiver
// hands over what is queued; with the database gone, that costs one attempt
// to connect (TCommandBatch's stop rule). With a spool, what the queue has
// no room for goes into the spool, and the listener's quiet moments drain it.
//
// Thread rules: ReadConfiguration, CreateStore, EndReceiving and the
// destructor run on the service thread, the first two before the receiver
// is active; Store() is the listener thread's; Counts any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "db/BatchWriter.h"
#include "db/OdbcConnection.h"
#include "net/DatagramReceiver.h"
#include "relay/ActivityReport.h"
#include "relay/DatagramStore.h"
#include "relay/MetricsFile.h"
#include "relay/RelayCounts.h"
#include "relay/Spool.h"

namespace zel {

// The service's handlers of the receiver.
struct TRelayHandlers {
  TUDPReadEvent Read;
  TUDPReadBatchEvent ReadBatch;  // set with group commit only
  TUDPRefusedEvent Refused;
};

class TRelay {
 public:
  // `warning`: a warning entry in the event log.
  TRelay(TOdbcConnection& connection, TOdbcCommand& command, TActivityReport& report,
         std::function<void(std::string_view text)> warning);
  // Deactivates the receiver first: its threads use the store and the report.
  ~TRelay();
  TRelay(const TRelay&) = delete;
  TRelay& operator=(const TRelay&) = delete;

  // Reads zellog.ini at `path` into the receiver (with `handlers`), the
  // connection, the report, `metrics` and the run's settings; a part that cannot be
  // read (the allow-list, the sender's zone) is a start-up failure. Writes
  // what in the file does not say what it seems to as warnings. The file
  // holds the password, so the file's buffer and every copy of the password
  // and of the connection string made while it is read are scrubbed when
  // this returns, also when it raises: from then on only the connection
  // keeps the secrets, for every reopen.
  void ReadConfiguration(const std::string& path, const TRelayHandlers& handlers,
                         TMetricsFile& metrics);
  // The spool, when there is one (one that cannot be opened stops the
  // service), and the store that uses it.
  void CreateStore();

  // What the configuration said: the receiver (null before it is read),
  // whether it may be activated (an allow-list that cannot be read leaves
  // the port closed), the first line of a binding's failure, and whether
  // there is a spool.
  TDatagramReceiver* Receiver() const { return FReceiver.get(); }
  bool Listen() const { return FListen; }
  const std::string& BindingFailed() const { return FBindingFailed; }
  bool Spooling() const { return FSpool != nullptr; }

  // The store, once CreateStore has made it.
  TDatagramStore& Store() { return *FStore; }
  // Ends the receiver's threads; what is queued is handled first.
  void EndReceiving();
  TRelayCounts Counts() const;

 private:
  TActivityReport& FReport;
  const std::function<void(std::string_view text)> FWarning;
  TOdbcConnection& FConnection;
  TOdbcCommand& FCommand;
  TCommandBatch FBatch;
  std::unique_ptr<TDatagramReceiver> FReceiver;
  // Read by ReadConfiguration.
  std::string FPattern;
  std::string FBindingFailed;
  bool FListen = false;
  TStoreOptions FStoreOptions;
  std::string FSpoolPath;
  std::uint64_t FSpoolLimit = 0;
  bool FTick = false;  // failures fold, and their summaries fall due in quiet moments too
  // Declared before the store, which uses it.
  std::unique_ptr<TSpool> FSpool;
  std::optional<TDatagramStore> FStore;
};

}  // namespace zel
