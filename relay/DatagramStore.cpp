// TDatagramStore: datagrams to rows, rows to the writer (see DatagramStore.h).
#include "relay/DatagramStore.h"

#include <algorithm>
#include <exception>
#include <utility>

namespace zel {
namespace {

// The refusal for `statement`, or nothing. Each cause a statement can be
// refused for before it runs is checked here; the first one found wins.
std::optional<std::string> StatementRefusal(const TStatementPattern& statement,
                                            std::string_view commandName) {
  // A pattern that cannot be expanded would fail for every datagram alike:
  // its expansion error is the reason.
  if (!statement.Valid()) {
    return statement.Error();
  }
  // The marker of a directive that stands inside quotes or a comment would
  // not be a parameter: the SQL would carry a literal "?" and the message
  // would be lost, or, spliced in as text, could change what the statement
  // does. Neither is acceptable, so such a statement is refused like an
  // empty one.
  const auto refusal = [&](std::string_view why) { return std::string(commandName) += why; };
  switch (statement.MisplacedDirective()) {
    case EDirectivePlace::Parameter:
      break;
    case EDirectivePlace::InsideLiteral:
      return refusal(
          ": the statement pattern puts the message inside a quoted literal; "
          "write the directive alone between the quotes ('%s') or unquoted");
    case EDirectivePlace::InsideQuotedName:
      return refusal(
          ": the statement pattern puts the message inside double quotes, which quote a "
          "name; write the directive alone between single quotes ('%s') or unquoted");
    case EDirectivePlace::InsideDollarQuotes:
      return refusal(
          ": the statement pattern puts the message inside a dollar-quoted string; "
          "write the directive alone between single quotes ('%s') or unquoted");
    case EDirectivePlace::InsideComment:
      return refusal(
          ": the statement pattern puts the message inside a comment; "
          "write the directive outside it");
  }
  return std::nullopt;
}

// The message text (statement argument 0) of a datagram's bytes.
std::string_view MessageText(std::string_view data) {
  return data.empty() ? kEmptyDatagramText : data;
}

}  // namespace

// The writer's report for one Store call: counts the rows stored and hands
// each row that failed to the sink, counted as failed.
class TDatagramStore::TReport final : public TRowReport {
 public:
  TReport(TDatagramStore& store, const TFailureSink& onFailure)
      : FStore(store), FOnFailure(onFailure) {}

  void Stored(std::size_t /*first*/, std::size_t count) override { FStore.FStored.Add(count); }
  void Failed(std::size_t /*row*/, std::string_view message) override { Fail(message); }

  // A datagram that is not stored: counted before the sink runs, so that the
  // count is right also when the sink raises.
  void Fail(std::string_view message) {
    FStore.FFailed.Add();
    FOnFailure(message);
  }

 private:
  TDatagramStore& FStore;
  const TFailureSink& FOnFailure;
};

TDatagramStore::TDatagramStore(std::string_view pattern, std::string_view commandName,
                               TBatchTarget& target, bool transactions, std::size_t maxBatch,
                               TSenderTimeZone senderZone)
    : FStatement(pattern),
      FRefusal(StatementRefusal(FStatement, commandName)),
      FWriter(target, transactions),
      FArguments(FStatement.UsedArguments(), senderZone),
      FValues(std::max<std::size_t>(maxBatch, 1)),
      FRows(FValues.size()) {}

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

void TDatagramStore::WriteRows(std::size_t count, bool stopping, TReport& report) {
  if (count > 0) {
    FWriter.Write(std::span(FRows.data(), count), stopping, report);
  }
}

void TDatagramStore::Store(std::span<const TDatagram> datagrams, bool stopping,
                           const TFailureSink& onFailure) {
  TReport report(*this, onFailure);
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
  for (const TDatagram& datagram : datagrams) {
    if (rows == FRows.size()) {
      keep([&] { WriteRows(rows, stopping, report); });
      rows = 0;
    }
    if (BuildRow(datagram, rows)) {
      ++rows;
      continue;
    }
    // Failures are handed over in arrival order: the datagrams before this
    // one are stored (or handed over) first.
    keep([&] { WriteRows(rows, stopping, report); });
    rows = 0;
    keep([&] { report.Fail(FRowFailure); });
  }
  keep([&] { WriteRows(rows, stopping, report); });
  if (raised) {
    std::rethrow_exception(raised);
  }
}

}  // namespace zel
