// TDatagramStore: datagrams to rows, rows to the writer, and the spool while
// the database is away (see DatagramStore.h).
#include "relay/DatagramStore.h"

#include <algorithm>
#include <array>
#include <exception>
#include <limits>
#include <utility>

namespace zel {
namespace {

// The message text (statement argument 0) of a datagram's bytes.
std::string_view MessageText(std::string_view data) {
  return data.empty() ? kEmptyDatagramText : data;
}

// The waits between attempts never shrink.
TStoreOptions WithSaneRetries(TStoreOptions options) {
  options.RetryInterval = std::max(options.RetryInterval, options.FirstRetry);
  return options;
}

std::string TimeText(TReceiptTime time) {
  std::array<char, kTimeTextSize> text{};
  return std::string(FormatUtcMilliseconds(time, text));
}

std::string SecondsText(std::chrono::steady_clock::duration duration) {
  const auto tenths = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count() / 100;
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " s";
}

}  // namespace

// The writer's report for the datagrams of one write: counts what is stored,
// hands each failed datagram to the sink (counted as failed; with a spool
// also kept as a dead letter) and notes where the database became
// unavailable.
class TDatagramStore::TReport final : public TRowReport {
 public:
  // `dead`: the dead letters of a drain, whose datagrams are in the spool
  // already; none: those of datagrams given to Store, added to the spool.
  TReport(TDatagramStore& store, std::vector<TDeadLetter>* dead) : FStore(store), FDead(dead) {}

  // The datagrams the rows of the next write are of.
  void Use(std::span<const TDatagram> datagrams) { FDatagrams = datagrams; }

  void Stored(std::size_t /*first*/, std::size_t count) override { FStore.FStored.Add(count); }
  void Failed(std::size_t row, std::string_view message) override {
    Fail(FStore.FRowDatagram[row], message);
  }
  void Unavailable(std::size_t first, std::string_view message) override {
    UnavailableAt = FStore.FRowDatagram[first];
    Reason = message;
  }

  // Datagram `index` is not stored: counted before the sink runs, so that
  // the count is right also when the sink raises.
  void Fail(std::size_t index, std::string_view message) {
    FStore.FFailed.Add();
    if (FStore.FOptions.Spool != nullptr) {
      if (FDead != nullptr) {
        FStore.FDeadReasons.emplace_back(message);
        FDead->push_back({index, {}});
      } else {
        // Best effort: the failure is logged whether or not its copy fits.
        try {
          FStore.FOptions.Spool->AddDeadLetter(FDatagrams[index], message);
        } catch (const ESpoolError&) {
        }
      }
    }
    FStore.FSinks.OnFailure(message);
  }

  // The datagram at which the database became unavailable, and why.
  std::optional<std::size_t> UnavailableAt;
  std::string Reason;

 private:
  TDatagramStore& FStore;
  std::vector<TDeadLetter>* FDead;
  std::span<const TDatagram> FDatagrams;
};

TDatagramStore::TDatagramStore(std::string_view pattern, std::string_view commandName,
                               TBatchTarget& target, const TStoreOptions& options,
                               TStoreSinks sinks)
    : FStatement(pattern),
      FRefusal(StatementRefusal(FStatement, commandName)),
      FOptions(WithSaneRetries(options)),
      FSinks(std::move(sinks)),
      FWriter(target, options.Transactions, options.Spool != nullptr),
      FArguments(FStatement.UsedArguments(), options.SenderZone),
      FValues(std::max<std::size_t>(
          options.Spool != nullptr ? std::max(options.MaxBatch, kDrainBatch) : options.MaxBatch,
          1)),
      FRows(FValues.size()),
      FRowDatagram(FValues.size()) {
  if (FOptions.Spool != nullptr && FOptions.Spool->Queued() > 0) {
    FSpooledSince = std::chrono::steady_clock::now();
  }
}

bool TDatagramStore::BuildRow(const TDatagram& datagram, std::size_t index) {
  if (FRefusal) {
    FRowFailure = *FRefusal;
    return false;
  }
  TStatementValues& values = FValues[index];
  // Building the values fails only for a message too long for the pattern's
  // widths ("Out of memory"), which is this datagram's failure like any other.
  try {
    FStatement.BuildValues(FArguments.Set(MessageText(datagram.Data), datagram.SenderAddress,
                                          datagram.SenderPort, datagram.ReceivedAt),
                           values);
  } catch (const std::exception& e) {
    FRowFailure = e.what();
    return false;
  }
  FRows[index] = TRow(values.Values.data(), values.Count);
  return true;
}

std::size_t TDatagramStore::WriteDatagrams(std::span<const TDatagram> datagrams, bool stopping,
                                           TReport& report) {
  report.Use(datagrams);
  // What a sink raised is kept until every datagram has ended.
  std::exception_ptr raised;
  const auto keep = [&raised](auto&& step) {
    try {
      step();
    } catch (...) {
      if (!raised) {
        raised = std::current_exception();
      }
    }
  };
  std::size_t rows = 0;
  const auto write = [&] {
    if (rows > 0) {
      keep([&] { FWriter.Write(std::span(FRows.data(), rows), stopping, report); });
      rows = 0;
    }
    return !report.UnavailableAt;
  };
  std::size_t ended = 0;
  for (; ended < datagrams.size(); ++ended) {
    if (rows == FRows.size() && !write()) {
      break;
    }
    if (BuildRow(datagrams[ended], rows)) {
      FRowDatagram[rows++] = ended;
      continue;
    }
    // Failures are handed over in arrival order: the datagrams before this
    // one are stored (or handed over) first.
    if (!write()) {
      break;
    }
    keep([&] { report.Fail(ended, FRowFailure); });
  }
  if (ended == datagrams.size()) {
    write();
  }
  if (report.UnavailableAt) {
    ended = *report.UnavailableAt;
  }
  if (raised) {
    std::rethrow_exception(raised);
  }
  return ended;
}

void TDatagramStore::Store(std::span<const TDatagram> datagrams, bool stopping) {
  if (!datagrams.empty()) {
    FHandedOver = std::max(FHandedOver, datagrams.back().Sequence);
  }
  // The receiver's reader may have put what its queue had no room for into
  // the spool: those are older than what comes after them.
  if (!FSpooledSince && FOptions.Spool != nullptr && FOptions.Spool->Queued() > 0) {
    FSpooledSince = std::chrono::steady_clock::now();
    FStoredFromSpool = 0;
  }
  if (FSpooledSince) {
    // These may be older than what the reader put into the spool meanwhile:
    // they go in first, at their places of arrival, and the spool is stored
    // from the oldest. What a full spool did not take gets one more chance
    // once the drain has made room; were the spool drained, they are newer
    // than all of it and go straight on.
    std::string why;
    datagrams = datagrams.subspan(Append(datagrams, why));
    if (!stopping) {
      // What the reader spooled after these waits for what its queue still
      // holds; Idle, called once the queue is empty, stores the rest.
      Drain(FHandedOver > 0 ? FHandedOver : std::numeric_limits<std::uint64_t>::max());
    }
    if (FSpooledSince) {
      Spool(datagrams);
      return;
    }
    if (datagrams.empty()) {
      return;
    }
  }
  TReport report(*this, nullptr);
  const std::size_t ended = WriteDatagrams(datagrams, stopping, report);
  if (report.UnavailableAt) {
    BeginOutage(report.Reason);
    Spool(datagrams.subspan(ended));
  }
}

void TDatagramStore::Idle() {
  if (FOptions.Spool != nullptr) {
    Drain();
  }
}

std::size_t TDatagramStore::Append(std::span<const TDatagram> datagrams, std::string& why) {
  if (datagrams.empty()) {
    return 0;
  }
  std::size_t taken = 0;
  try {
    taken = FOptions.Spool->Append(datagrams);
  } catch (const ESpoolError& e) {
    why = e.what();
  }
  if (taken > 0 && !FSpooledSince) {
    FSpooledSince = std::chrono::steady_clock::now();
    FStoredFromSpool = 0;
  }
  return taken;
}

void TDatagramStore::Spool(std::span<const TDatagram> datagrams) {
  if (datagrams.empty()) {
    return;
  }
  std::string why;
  const std::size_t dropped = datagrams.size() - Append(datagrams, why);
  if (dropped == 0) {
    SpoolHasRoom();
    return;
  }
  FSpoolDrops.Add(dropped);
  FDroppedInEpisode = FSpoolFull ? FDroppedInEpisode + dropped : dropped;
  if (!FSpoolFull) {
    FSpoolFull = true;
    Event(TStoreEvent::SpoolFull,
          "spool full, new datagrams are dropped: " +
              (why.empty() ? "\"" + FOptions.Spool->Path() + "\" holds as much as it may" : why));
  }
}

void TDatagramStore::Drain(std::uint64_t upTo) {
  TSpool& spool = *FOptions.Spool;
  const auto now = std::chrono::steady_clock::now();
  if (now < FNextAttempt) {
    return;
  }
  if (!FSpooledSince) {
    // zelctl may have put dead letters back: look at most once a second.
    FNextAttempt = now + std::chrono::seconds(1);
    spool.Refresh();
    if (spool.Queued() == 0) {
      return;
    }
    FSpooledSince = now;
    FStoredFromSpool = 0;
  }
  const auto sliceEnd = now + kDrainSlice;
  const std::uint64_t storedBefore = FStored.Load();
  do {
    const std::span<const TSpooledDatagram> read = spool.Read(FRows.size(), upTo);
    if (read.empty()) {
      break;
    }
    FDrained.clear();
    for (const TSpooledDatagram& spooled : read) {
      FDrained.push_back(spooled.Datagram);
    }
    FDeadLetters.clear();
    FDeadReasons.clear();
    TReport report(*this, &FDeadLetters);
    std::size_t ended = 0;
    try {
      ended = WriteDatagrams(FDrained, false, report);
    } catch (...) {
      // A sink that raised: the datagrams ended all the same, and are settled.
      ended = report.UnavailableAt.value_or(FDrained.size());
      for (std::size_t i = 0; i < FDeadLetters.size(); ++i) {
        FDeadLetters[i].Reason = FDeadReasons[i];
      }
      spool.Settle(ended, FDeadLetters);
      throw;
    }
    for (std::size_t i = 0; i < FDeadLetters.size(); ++i) {
      FDeadLetters[i].Reason = FDeadReasons[i];
    }
    spool.Settle(ended, FDeadLetters);
    if (ended > 0) {
      SpoolHasRoom();
    }
    if (report.UnavailableAt) {
      BeginOutage(report.Reason);
      FStoredFromSpool += FStored.Load() - storedBefore;
      return;
    }
    EndOutage();
  } while (std::chrono::steady_clock::now() < sliceEnd);
  FStoredFromSpool += FStored.Load() - storedBefore;
  FBackoff = std::chrono::milliseconds(0);
  if (spool.Queued() > 0) {
    return;
  }
  // Everything waiting is stored: datagrams go straight to the database again.
  const auto took = std::chrono::steady_clock::now() - *FSpooledSince;
  FSpooledSince.reset();
  Event(TStoreEvent::SpoolDrained, "spool drained: " + std::to_string(FStoredFromSpool) +
                                       " spooled datagrams stored, " + SecondsText(took) +
                                       " after the first was spooled");
}

void TDatagramStore::BeginOutage(std::string_view reason) {
  // The next attempt waits FirstRetry, and each failed one doubles the wait,
  // up to RetryInterval.
  FBackoff = std::clamp(2 * FBackoff, FOptions.FirstRetry, FOptions.RetryInterval);
  FNextAttempt = std::chrono::steady_clock::now() + FBackoff;
  bool begins = false;
  {
    TMutexLock lock(FOutageLock);
    if (!FOutage) {
      FOutage = TOutage{std::chrono::system_clock::now(), std::string(reason)};
      begins = true;
    }
  }
  if (begins) {
    Event(TStoreEvent::OutageBegins,
          "database unavailable, datagrams are spooled: " + std::string(reason));
  }
}

void TDatagramStore::SpoolHasRoom() {
  if (FSpoolFull) {
    FSpoolFull = false;
    Event(TStoreEvent::SpoolHasRoom, "spool has room again; " + std::to_string(FDroppedInEpisode) +
                                         " datagrams were dropped while it was full");
  }
}

void TDatagramStore::EndOutage() {
  TMutexLock lock(FOutageLock);
  FOutage.reset();
}

void TDatagramStore::Event(TStoreEvent event, std::string_view line) {
  if (FSinks.OnEvent) {
    FSinks.OnEvent(event, line);
  }
}

void TDatagramStore::AddCounts(TRelayCounts& counts) const {
  counts.Stored = FStored.Load();
  counts.Failed = FFailed.Load();
  if (FOptions.Spool == nullptr) {
    return;
  }
  counts.Spool = true;
  counts.Spooled = FOptions.Spool->Queued();
  counts.SpoolDrops = FSpoolDrops.Load();
  TMutexLock lock(FOutageLock);
  if (FOutage) {
    counts.Outage = "since " + TimeText(FOutage->Since) + ": " + FOutage->Reason;
  }
}

}  // namespace zel
