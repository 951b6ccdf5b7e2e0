// TRelaySettings: the keys of zellog.ini read by their rows (see RelaySettings.h).
#include "config/RelaySettings.h"

#include <algorithm>
#include <array>

#include "config/ExpandPattern.h"

namespace zel {
namespace {

// Joins several lambdas into one callable, whose overloads std::visit chooses between by the type
// of the member pointer.
template <class... TVisitors>
struct TOverloaded : TVisitors... {
  using TVisitors::operator()...;
};
template <class... TVisitors>
TOverloaded(TVisitors...) -> TOverloaded<TVisitors...>;

// A number row's default; the table holds valid numbers only.
std::int32_t NumberDefault(const TSettingRow& row) {
  return StrToIntStrict(row.Default).value_or(0);
}

}  // namespace

// The whole text must be digits and at most one unit letter: "10", "10k" and "1G" convert, while
// "", "G", "1GB" and "1 G" give nothing.
std::optional<std::uint64_t> ParseByteSize(std::string_view text) {
  std::size_t digits = 0;
  std::uint64_t value = 0;
  for (; digits < text.size() && text[digits] >= '0' && text[digits] <= '9'; ++digits) {
    const auto digit = static_cast<std::uint64_t>(text[digits] - '0');
    // Tested before multiplying, because unsigned arithmetic would wrap unnoticed. With value
    // 1844674407370955161, a digit 5 just reaches the 64-bit maximum and a digit 6 is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      return std::nullopt;
    }
    value = value * 10 + digit;
  }
  if (digits == 0 || text.size() > digits + 1) {
    return std::nullopt;
  }
  if (text.size() == digits) {
    return value;
  }
  constexpr std::string_view kUnits = "KMGT";
  // Clearing bit 0x20 turns a lower-case ASCII letter into its capital, so "g" is found as "G".
  const std::size_t unit = kUnits.find(static_cast<char>(text[digits] & ~0x20));
  if (unit == std::string_view::npos) {
    return std::nullopt;
  }
  // The place in kUnits gives the power of 1024: G is at 2, so the shift is 30 and "1G" gives
  // 1073741824.
  const auto shift = static_cast<unsigned>(10 * (unit + 1));
  if (value > (std::numeric_limits<std::uint64_t>::max() >> shift)) {
    return std::nullopt;
  }
  return value << shift;
}

TRelaySettings ReadRelaySettings(const ConfigFile& ini) {
  TRelaySettings settings;
  for (const TSettingRow& row : kRelaySettingRows) {
    std::visit(TOverloaded{
                   [&](std::string TRelaySettings::*text) {
                     settings.*text = ini.ReadText(row.Section, row.Key, row.Default);
                   },
                   [&](TSecretText TRelaySettings::*secret) {
                     settings.*secret =
                         TSecretText(ini.ReadText(row.Section, row.Key, row.Default));
                   },
                   [&](std::int32_t TRelaySettings::*number) {
                     // Only the upper end is bounded: a GroupCommit of 20000 becomes 10000, but a
                     // negative number passes through unchanged.
                     settings.*number = std::min(
                         ini.ReadNumber(row.Section, row.Key, NumberDefault(row)), row.Max);
                   },
                   [&](bool TRelaySettings::*flag) {
                     settings.*flag = ini.ReadFlag(row.Section, row.Key, NumberDefault(row) != 0);
                   },
                   [&](std::uint64_t TRelaySettings::*size) {
                     // A key that is present but empty or malformed reaches this fallback too,
                     // since ReadText replaces only a missing one.
                     settings.*size = ParseByteSize(ini.ReadText(row.Section, row.Key, row.Default))
                                          .value_or(ParseByteSize(row.Default).value_or(0));
                   },
               },
               row.Field);
  }
  return settings;
}

TSecretText ConnectionString(const TRelaySettings& settings) {
  // The order is part of the configuration format: "%0:s" takes the password, "%1:s" the user and
  // "%2:s" the data source, and a plain "%s" starts with the password. The views borrow from
  // settings, which outlives the expansion.
  const std::array<std::string_view, 3> arguments{settings.Password.View(), settings.UserID,
                                                  settings.DataSource};
  return TSecretText(ExpandPattern(settings.CSPattern.View(), arguments));
}

}  // namespace zel
