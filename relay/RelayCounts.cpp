// The relay's counts in words and back: see RelayCounts.h.
#include "relay/RelayCounts.h"

#include <array>
#include <charconv>
#include <utility>

#include "net/DatagramReceiver.h"

namespace zel {
namespace {

// Each count and the words after its number, in the order of the text, and
// the flag that says whether the text has it (none: always).
struct TField {
  std::uint64_t TRelayCounts::*Count;
  std::string_view Words;
  bool TRelayCounts::*Shown = nullptr;
};
constexpr std::array<TField, 9> kFields = {{
    {&TRelayCounts::Received, " received"},
    {&TRelayCounts::Stored, " stored"},
    {&TRelayCounts::Failed, " failed"},
    {&TRelayCounts::Oversize, " oversize"},
    {&TRelayCounts::Refused, " refused", &TRelayCounts::Filtering},
    {&TRelayCounts::KernelDrops, " dropped by the kernel"},
    {&TRelayCounts::Queued, " queued", &TRelayCounts::Queueing},
    {&TRelayCounts::Spooled, " spooled", &TRelayCounts::Spool},
    {&TRelayCounts::SpoolDrops, " dropped (spool full)", &TRelayCounts::Spool},
}};
constexpr std::string_view kSeparator = ", ";
constexpr std::string_view kOutage = "; database unavailable ";

// Reads "[, ]<number><words>" of `field` from the front of `rest`; nothing
// (and nothing taken) when it is not there.
std::optional<std::uint64_t> ReadField(std::string_view& rest, const TField& field, bool first) {
  std::string_view text = rest;
  if (!first) {
    if (!text.starts_with(kSeparator)) {
      return std::nullopt;
    }
    text.remove_prefix(kSeparator.size());
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end == text.data()) {
    return std::nullopt;
  }
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  if (!text.starts_with(field.Words)) {
    return std::nullopt;
  }
  text.remove_prefix(field.Words.size());
  rest = text;
  return value;
}

// The counts that start at `start` of `text`, if they run to its end.
std::optional<TRelayCounts> ReadCounts(std::string_view text, std::size_t start) {
  std::string_view rest = text.substr(start);
  TRelayCounts counts;
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    const TField& field = kFields[i];
    const std::optional<std::uint64_t> value = ReadField(rest, field, i == 0);
    // A field that a flag shows comes with the others of its flag, or none.
    const bool shownBefore = i > 0 && field.Shown != nullptr && kFields[i - 1].Shown == field.Shown;
    if (shownBefore && value.has_value() != counts.*field.Shown) {
      return std::nullopt;
    }
    if (!value) {
      if (field.Shown == nullptr) {
        return std::nullopt;
      }
      continue;
    }
    counts.*field.Count = *value;
    if (field.Shown != nullptr) {
      counts.*field.Shown = true;
    }
  }
  if (rest.starts_with(kOutage)) {
    counts.Outage = rest.substr(kOutage.size());
    rest = {};
  }
  if (!rest.empty()) {
    return std::nullopt;
  }
  return counts;
}

}  // namespace

std::string RelayCountsText(const TRelayCounts& counts) {
  std::string text;
  for (const TField& field : kFields) {
    if (field.Shown != nullptr && !(counts.*field.Shown)) {
      continue;
    }
    if (!text.empty()) {
      text += kSeparator;
    }
    text += std::to_string(counts.*field.Count);
    text += field.Words;
  }
  if (!counts.Outage.empty()) {
    text += kOutage;
    text += counts.Outage;
  }
  return text;
}

std::optional<TRelayCounts> FindRelayCounts(std::string_view text) {
  // The counts start at the number before a " received, "; words before them
  // (a failure's reason) and after them (an outage's) may hold the same, so
  // each is tried from the last.
  const std::string_view anchor = " received, ";
  for (std::size_t received = text.rfind(anchor); received != std::string_view::npos;
       received = received == 0 ? std::string_view::npos : text.rfind(anchor, received - 1)) {
    std::size_t start = received;
    while (start > 0 && text[start - 1] >= '0' && text[start - 1] <= '9') {
      --start;
    }
    if (start == received) {
      continue;
    }
    if (std::optional<TRelayCounts> counts = ReadCounts(text, start)) {
      return counts;
    }
  }
  return std::nullopt;
}

void AddReceiverCounts(const TDatagramReceiver& receiver, TRelayCounts& counts) {
  counts.Oversize = receiver.Oversize();
  counts.Filtering = !receiver.AllowedSenders.Empty();
  counts.Refused = receiver.Refused();
  counts.Queueing = receiver.Queueing();
  counts.Queued = receiver.Queued();
  counts.Received = receiver.Received();
  counts.KernelDrops = receiver.KernelDrops();
}

}  // namespace zel
