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
constexpr std::string_view kSeparator = ", ";

}  // namespace

std::string RelayCountsText(const TRelayCounts& counts) {
  std::string text;
  for (const auto& [field, words] : kFields) {
    if (!text.empty()) {
      text += kSeparator;
    }
    text += std::to_string(counts.*field);
    text += words;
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
    if (i > 0) {
      if (!rest.starts_with(kSeparator)) {
        return std::nullopt;
      }
      rest.remove_prefix(kSeparator.size());
    }
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    if (error != std::errc() || end == rest.data()) {
      return std::nullopt;
    }
    rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
    if (!rest.starts_with(kFields[i].second)) {
      return std::nullopt;
    }
    rest.remove_prefix(kFields[i].second.size());
    counts.*kFields[i].first = value;
  }
  if (!rest.empty()) {
    return std::nullopt;
  }
  return counts;
}

}  // namespace zel
