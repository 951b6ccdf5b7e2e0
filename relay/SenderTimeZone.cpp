// TSenderTimeZone: loading a zone and converting a local time to UTC through
// abseil's time zone library (see SenderTimeZone.h).
#include "relay/SenderTimeZone.h"

#include <absl/time/civil_time.h>

#include <string>

namespace zel {

TSenderTimeZone TSenderTimeZone::Load(std::string_view name) {
  if (name == kLocalName) {
    return Local();
  }
  absl::TimeZone zone;
  // abseil reads an empty name as UTC; here it is a name missing.
  if (name.empty() || !absl::LoadTimeZone(absl::string_view(name.data(), name.size()), &zone)) {
    throw EUnknownTimeZone("Unknown time zone \"" + std::string(name) + "\"");
  }
  return TSenderTimeZone(zone);
}

TSenderTimeZone TSenderTimeZone::Local() {
  return TSenderTimeZone(absl::LocalTimeZone());
}

std::chrono::sys_seconds TSenderTimeZone::ToUtc(std::chrono::local_seconds local) const {
  using namespace std::chrono;
  const local_days day = floor<days>(local);
  const year_month_day date(day);
  const seconds ofDay = local - day;
  const absl::CivilSecond civil(static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                                static_cast<unsigned>(date.day()), 0, 0, ofDay.count());
  return sys_seconds(seconds(absl::ToUnixSeconds(absl::FromCivil(civil, FZone))));
}

}  // namespace zel
