// The relay's counts in words and back: see RelayCounts.h.
#include "relay/RelayCounts.h"

#include <array>
#include <charconv>
#include <optional>

namespace zel {
namespace {

// Each count and the words after its number, in the order of the text, and
// whether a text may leave it out.
struct TField {
  std::uint64_t TRelayCounts::*Count;
  std::string_view Words;
  bool Optional;
};
constexpr std::array<TField, 6> kFields = {{
    {&TRelayCounts::Received, " received", false},
    {&TRelayCounts::Stored, " stored", false},
    {&TRelayCounts::Failed, " failed", false},
    {&TRelayCounts::Oversize, " oversize", false},
    {&TRelayCounts::Refused, " refused", true},
    {&TRelayCounts::KernelDrops, " dropped by the kernel", false},
}};
constexpr std::string_view kSeparator = ", ";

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

}  // namespace

std::string RelayCountsText(const TRelayCounts& counts) {
  std::string text;
  for (const TField& field : kFields) {
    if (!text.empty()) {
      text += kSeparator;
    }
    text += std::to_string(counts.*field.Count);
    text += field.Words;
  }
  return text;
}

std::optional<TRelayCounts> FindRelayCounts(std::string_view text) {
  // The counts start at the number before the last " received, ".
  const std::string_view anchor = " received, ";
  const std::size_t received = text.rfind(anchor);
  if (received == std::string_view::npos) {
    return std::nullopt;
  }
  std::size_t start = received;
  while (start > 0 && text[start - 1] >= '0' && text[start - 1] <= '9') {
    --start;
  }
  std::string_view rest = text.substr(start);
  TRelayCounts counts;
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    const std::optional<std::uint64_t> value = ReadField(rest, kFields[i], i == 0);
    if (!value && !kFields[i].Optional) {
      return std::nullopt;
    }
    counts.*kFields[i].Count = value.value_or(0);
  }
  if (!rest.empty()) {
    return std::nullopt;
  }
  return counts;
}

}  // namespace zel
