// TDatagramStore: a datagram's way to a row. It builds each datagram's row
// from the statement pattern and the datagram's statement arguments, stores
// the rows through the batch writer, hands every datagram that is not stored
// to the failure sink, and counts both.
//
// One entry, Store: a single datagram is a batch of one. The rows are built
// in arrival order; a datagram that fails before the database (the statement
// refused at start-up, or its values cannot be built) is handed to the sink in
// its turn, after the rows before it have been written. Every datagram given
// to Store ends as one stored row or one call of the sink (counted as failed),
// also when the sink raises: what it raised is raised once the datagrams are
// handled.
//
// The refusal: causes that would fail every statement alike, decided once
// from the pattern (it cannot be expanded; a directive stands where its marker
// would be no parameter). A refused datagram fails with the refusal's text
// without contacting the database.
//
// Thread rules: Store runs on one thread at a time (the listener); Stored and
// Failed may be read on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/Counter.h"
#include "db/BatchWriter.h"
#include "net/Datagram.h"
#include "relay/SenderTimeZone.h"
#include "relay/StatementArguments.h"
#include "relay/StatementPattern.h"

namespace zel {

// The message text (statement argument 0) of an empty datagram.
inline constexpr std::string_view kEmptyDatagramText = "Len = 0";

class TDatagramStore {
 public:
  // Called for each datagram that is not stored, with the reason.
  using TFailureSink = std::function<void(std::string_view message)>;

  // `commandName` names the command in the refusal's text ("cmd1: ...").
  // `transactions`: the target's connection runs in manual-commit mode, and
  // the datagrams of one Store call share its transactions. `maxBatch`: the
  // most datagrams one call brings (more are written in parts of this many).
  // `senderZone`: the zone of header time stamps that carry no offset.
  TDatagramStore(std::string_view pattern, std::string_view commandName, TBatchTarget& target,
                 bool transactions, std::size_t maxBatch, TSenderTimeZone senderZone = {});

  // The statement: SQL with a "?" marker for each directive.
  const std::string& Sql() const { return FStatement.Sql(); }
  // Why every datagram is refused, or nothing while statements can run.
  const std::optional<std::string>& Refusal() const { return FRefusal; }

  // Stores `datagrams` in order. `stopping`: the owner is stopping, and these
  // are what was queued before (see TCommandBatch's stop rule).
  void Store(std::span<const TDatagram> datagrams, bool stopping, const TFailureSink& onFailure);

  // Datagrams stored (rows committed) and failed (handed to the sink).
  std::uint64_t Stored() const { return FStored.Load(); }
  std::uint64_t Failed() const { return FFailed.Load(); }

 private:
  class TReport;

  // The row of `datagram` in FValues[index] and FRows[index]; false, with
  // the reason in FRowFailure, when the datagram fails before the database.
  bool BuildRow(const TDatagram& datagram, std::size_t index);
  // Writes FRows[0, count).
  void WriteRows(std::size_t count, bool stopping, TReport& report);

  const TStatementPattern FStatement;
  const std::optional<std::string> FRefusal;
  TBatchWriter FWriter;
  // The statement arguments of the datagram in hand, formatted for the
  // arguments the pattern uses only.
  TStatementArguments FArguments;
  // The marker values of the datagrams in hand and the rows the writer
  // executes (views of them): they allocate only while they grow.
  std::vector<TStatementValues> FValues;
  std::vector<TRow> FRows;
  std::string FRowFailure;
  TCounter FStored;
  TCounter FFailed;
};

}  // namespace zel
