// TDatagramStore: a datagram's way to a row. It builds each datagram's row
// from the statement pattern and the datagram's statement arguments, stores
// the rows through the batch writer, hands every datagram that is not stored
// to the failure sink, and counts them all.
//
// One entry, Store: a single datagram is a batch of one. The rows are built
// in arrival order; a datagram that fails before the database (the statement
// refused at start-up, or its values cannot be built) is handed to the sink in
// its turn, after the rows before it have been written. Every datagram given
// to Store ends as one stored row or one call of the sink (counted as failed),
// also when the sink raises: what it raised is raised once the datagrams are
// handled.
//
// With a spool (store-and-forward), a datagram the database cannot take for
// now (DatabaseUnavailable) is not a failure: it waits in the spool, in
// arrival order, and so does every datagram after it while the spool holds
// anything, so that rows keep their order. The database is tried again on
// the listener's thread, in Store and in Idle, after a back-off (FirstRetry,
// doubling up to RetryInterval); once it takes work, the spool is stored
// oldest first in the writer's batches and emptied as they commit, and
// datagrams are stored directly again. A datagram the database refuses for
// its content is a failure as without a spool, and is also kept in the spool
// as a dead letter with its reason. When the spool is full, new datagrams are
// dropped (never those already waiting) and counted. Events (an outage
// begins, the spool is drained, full, has room again) go to the event sink,
// once each.
//
// The refusal: causes that would fail every statement alike, decided once
// from the pattern (it cannot be expanded; a directive stands where its marker
// would be no parameter). A refused datagram fails with the refusal's text
// without contacting the database.
//
// Thread rules: Store and Idle run on one thread at a time (the listener);
// Counts may be read on any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/Counter.h"
#include "base/Mutex.h"
#include "db/BatchWriter.h"
#include "net/Datagram.h"
#include "relay/RelayCounts.h"
#include "relay/SenderTimeZone.h"
#include "relay/Spool.h"
#include "relay/StatementArguments.h"
#include "relay/StatementPattern.h"

namespace zel {

// The message text (statement argument 0) of an empty datagram.
inline constexpr std::string_view kEmptyDatagramText = "Len = 0";

struct TStoreOptions {
  // The target's connection runs in manual-commit mode, and the datagrams of
  // one Store call share its transactions.
  bool Transactions = false;
  // The most datagrams one call brings (more are written in parts of this
  // many), and the most read from the spool at once (at least kDrainBatch).
  std::size_t MaxBatch = 1;
  // Store-and-forward, or none.
  TSpool* Spool = nullptr;
  // The waits between attempts to reach an unavailable database.
  std::chrono::milliseconds FirstRetry{500};
  std::chrono::milliseconds RetryInterval{5000};
  // The zone of header time stamps that carry no offset.
  TSenderTimeZone SenderZone;
};

// What the store has to tell besides failures, one activity-log line each.
enum class TStoreEvent {
  OutageBegins,  // the database is unavailable: datagrams are spooled
  SpoolDrained,  // what was spooled is stored
  SpoolFull,     // new datagrams are dropped
  SpoolHasRoom,  // the spool takes datagrams again
};

struct TStoreSinks {
  // A datagram that is not stored, with the reason.
  std::function<void(std::string_view message)> OnFailure;
  std::function<void(TStoreEvent event, std::string_view line)> OnEvent;
};

class TDatagramStore {
 public:
  // The fewest datagrams read from the spool at once.
  static constexpr std::size_t kDrainBatch = 100;
  // How long one call stores from the spool at most, so that the listener
  // gets back to what arrives.
  static constexpr std::chrono::milliseconds kDrainSlice{50};

  // `commandName` names the command in the refusal's text ("cmd1: ...").
  TDatagramStore(std::string_view pattern, std::string_view commandName, TBatchTarget& target,
                 const TStoreOptions& options, TStoreSinks sinks);

  // The statement: SQL with a "?" marker for each directive.
  const std::string& Sql() const { return FStatement.Sql(); }
  // Why every datagram is refused, or nothing while statements can run.
  const std::optional<std::string>& Refusal() const { return FRefusal; }

  // Stores `datagrams` in order. `stopping`: the owner is stopping, and these
  // are what was queued before (see TCommandBatch's stop rule); with a spool,
  // nothing is taken from it then.
  void Store(std::span<const TDatagram> datagrams, bool stopping);
  // A quiet moment: with a spool, stores from it when an attempt is due.
  void Idle();

  // The store's part of the relay's counts: stored, failed and, with a spool,
  // what it holds and drops, and the outage. Any thread.
  void AddCounts(TRelayCounts& counts) const ZEL_EXCLUDES(FOutageLock);

 private:
  class TReport;
  struct TOutage {
    TReceiptTime Since;
    std::string Reason;
  };

  // The row of `datagram` in FValues[index] and FRows[index]; false, with
  // the reason in FRowFailure, when the datagram fails before the database.
  bool BuildRow(const TDatagram& datagram, std::size_t index);
  // Builds and writes the rows of `datagrams`; returns how many of them
  // ended (stored or failed): all, unless the database became unavailable
  // (told to `report`), when the rest are left as they were.
  std::size_t WriteDatagrams(std::span<const TDatagram> datagrams, bool stopping, TReport& report);
  // Queues `datagrams` in the spool as far as they fit; returns how many
  // (`why`: the spool's failure, if it failed).
  std::size_t Append(std::span<const TDatagram> datagrams, std::string& why);
  // Queues `datagrams` in the spool; what does not fit is dropped and counted.
  void Spool(std::span<const TDatagram> datagrams);
  // Stores from the spool for at most kDrainSlice, when an attempt is due.
  // Stores what the spool holds, oldest first, up to the arrival number
  // `upTo`: a newer datagram the reader put there must wait for the older ones
  // still in the receiver's queue.
  void Drain(std::uint64_t upTo = std::numeric_limits<std::uint64_t>::max());
  // Room was made or found in the spool: a full spool's episode ends.
  void SpoolHasRoom();
  void BeginOutage(std::string_view reason) ZEL_EXCLUDES(FOutageLock);
  // The database took work again (what is spooled may still wait).
  void EndOutage() ZEL_EXCLUDES(FOutageLock);
  void Event(TStoreEvent event, std::string_view line);

  const TStatementPattern FStatement;
  const std::optional<std::string> FRefusal;
  const TStoreOptions FOptions;
  const TStoreSinks FSinks;
  TBatchWriter FWriter;
  // The statement arguments of the datagram in hand, formatted for the
  // arguments the pattern uses only.
  TStatementArguments FArguments;
  // The marker values of the datagrams in hand, the rows the writer executes
  // (views of them) and the datagram each row is of: they allocate only while
  // they grow.
  std::vector<TStatementValues> FValues;
  std::vector<TRow> FRows;
  std::vector<std::size_t> FRowDatagram;
  std::string FRowFailure;
  // What the spool does for the listener: the datagrams of a drain, its dead
  // letters, when the next attempt is due and how long the wait after a
  // failed one is; whether the spool is full (an episode).
  std::vector<TDatagram> FDrained;
  std::vector<TDeadLetter> FDeadLetters;
  std::vector<std::string> FDeadReasons;
  std::chrono::steady_clock::time_point FNextAttempt;
  std::chrono::milliseconds FBackoff{0};
  bool FSpoolFull = false;
  std::uint64_t FDroppedInEpisode = 0;
  // Since when the spool has held anything, and the rows stored from it since.
  std::optional<std::chrono::steady_clock::time_point> FSpooledSince;
  std::uint64_t FStoredFromSpool = 0;
  // The highest arrival number handed to Store, where the receiver numbers
  // its datagrams (with its queue); 0 while it does not.
  std::uint64_t FHandedOver = 0;
  TCounter FStored;
  TCounter FFailed;
  TCounter FSpoolDrops;
  mutable TMutex FOutageLock;
  std::optional<TOutage> FOutage ZEL_GUARDED_BY(FOutageLock);
};

}  // namespace zel
