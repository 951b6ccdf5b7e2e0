// TRelaySettings: the keys of zellog.ini read by their rows (see RelaySettings.h).
#include "config/RelaySettings.h"

#include <algorithm>
#include <array>

#include "config/ExpandPattern.h"

namespace zel {
namespace {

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
                     settings.*number = std::min(
                         ini.ReadNumber(row.Section, row.Key, NumberDefault(row)), row.Max);
                   },
                   [&](bool TRelaySettings::*flag) {
                     settings.*flag = ini.ReadFlag(row.Section, row.Key, NumberDefault(row) != 0);
                   },
               },
               row.Field);
  }
  return settings;
}

TSecretText ConnectionString(const TRelaySettings& settings) {
  const std::array<std::string_view, 3> arguments{settings.Password.View(), settings.UserID,
                                                  settings.DataSource};
  return TSecretText(ExpandPattern(settings.CSPattern.View(), arguments));
}

}  // namespace zel
