// The relay's counts in words and back: see RelayCounts.h.
#include "relay/RelayCounts.h"

#include <array>
#include <charconv>
#include <utility>

namespace zel {
namespace {

// Each count and the words after its number, in the order of the text.
constexpr std::array<std::pair<std::uint64_t TRelayCounts::*, std::string_view>, 5> kFields = {{
    {&TRelayCounts::Received, " received"},
    {&TRelayCounts::Stored, " stored"},
    {&TRelayCounts::Failed, " failed"},
    {&TRelayCounts::Oversize, " oversize"},
    {&TRelayCounts::KernelDrops, " dropped by the kernel"},
}};
constexpr std::array<std::pair<std::uint64_t TRelayCounts::*, std::string_view>, 2> kSpoolFields = {
    {
        {&TRelayCounts::Spooled, " spooled"},
        {&TRelayCounts::SpoolDrops, " dropped (spool full)"},
    }};
constexpr std::string_view kSeparator = ", ";
constexpr std::string_view kOutage = "; database unavailable ";

template <std::size_t N>
void AppendFields(
    std::string& text,
    const std::array<std::pair<std::uint64_t TRelayCounts::*, std::string_view>, N>& fields,
    const TRelayCounts& counts) {
  for (const auto& [field, words] : fields) {
    if (!text.empty()) {
      text += kSeparator;
    }
    text += std::to_string(counts.*field);
    text += words;
  }
}

// Reads `fields` from the start of `rest`, each after a separator but the
// first when `first`; false when they are not there.
template <std::size_t N>
bool ReadFields(
    std::string_view& rest,
    const std::array<std::pair<std::uint64_t TRelayCounts::*, std::string_view>, N>& fields,
    bool first, TRelayCounts& counts) {
  for (const auto& [field, words] : fields) {
    if (!first) {
      if (!rest.starts_with(kSeparator)) {
        return false;
      }
      rest.remove_prefix(kSeparator.size());
    }
    first = false;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    if (error != std::errc() || end == rest.data()) {
      return false;
    }
    rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
    if (!rest.starts_with(words)) {
      return false;
    }
    rest.remove_prefix(words.size());
    counts.*field = value;
  }
  return true;
}

// The counts that start at `start` of `text`, if they run to its end.
std::optional<TRelayCounts> ReadCounts(std::string_view text, std::size_t start) {
  std::string_view rest = text.substr(start);
  TRelayCounts counts;
  if (!ReadFields(rest, kFields, true, counts)) {
    return std::nullopt;
  }
  if (rest.starts_with(kSeparator)) {
    counts.Spool = true;
    if (!ReadFields(rest, kSpoolFields, false, counts)) {
      return std::nullopt;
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
  AppendFields(text, kFields, counts);
  if (counts.Spool) {
    AppendFields(text, kSpoolFields, counts);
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

}  // namespace zel
