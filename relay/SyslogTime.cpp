// The time stamps of syslog headers: RFC 3339 and RFC 3164 with the forms
// devices add, each turned into an instant (see SyslogTime.h).
#include "relay/SyslogTime.h"

#include <array>
#include <cstdint>

namespace zel {
namespace {

using namespace std::chrono;
using TTimePoint = system_clock::time_point;

constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::int64_t kMillisecondsPerDay = kSecondsPerDay * 1000;
// The whole seconds the clock can hold, with room for the milliseconds.
constexpr std::int64_t kLatestSecond =
    duration_cast<seconds>(system_clock::duration::max()).count() - 1;
constexpr std::int64_t kEarliestSecond =
    duration_cast<seconds>(system_clock::duration::min()).count() + 1;

constexpr std::array<std::string_view, 12> kMonthNames = {"jan", "feb", "mar", "apr", "may", "jun",
                                                          "jul", "aug", "sep", "oct", "nov", "dec"};

// A date and a time of day as written, before any zone.
struct TCivil {
  int Year = 0;
  unsigned Month = 0;
  unsigned Day = 0;
  int Hour = 0;
  int Minute = 0;
  int Second = 0;  // up to 60
  int Milliseconds = 0;

  year_month_day Date() const { return year(Year) / month(Month) / day(Day); }
  // The time as if it were UTC, in seconds since the epoch (the date must be valid).
  std::int64_t NaiveSeconds() const {
    return static_cast<std::int64_t>(sys_days(Date()).time_since_epoch().count()) * kSecondsPerDay +
           Hour * 3600 + Minute * 60 + Second;
  }
  local_seconds Local() const {
    return local_days(Date()) + hours(Hour) + minutes(Minute) + seconds(Second);
  }
};

// Reads a text from left to right.
class TCursor {
 public:
  explicit TCursor(std::string_view text) : FText(text) {}

  std::size_t At() const { return FAt; }
  void MoveTo(std::size_t at) { FAt = at; }
  bool AtEnd() const { return FAt >= FText.size(); }
  bool Is(char c) const { return FAt < FText.size() && FText[FAt] == c; }
  bool IsDigit() const { return FAt < FText.size() && FText[FAt] >= '0' && FText[FAt] <= '9'; }
  bool IsUpper() const { return FAt < FText.size() && FText[FAt] >= 'A' && FText[FAt] <= 'Z'; }
  char Next() { return FText[FAt++]; }
  bool Take(char c) {
    if (!Is(c)) {
      return false;
    }
    ++FAt;
    return true;
  }
  std::size_t SkipSpaces() {
    const std::size_t from = FAt;
    while (Is(' ')) {
      ++FAt;
    }
    return FAt - from;
  }
  // Exactly `count` decimal digits, else nothing (and nothing taken).
  std::optional<int> Digits(std::size_t count) {
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t at = FAt + i;
      if (at >= FText.size() || FText[at] < '0' || FText[at] > '9') {
        return std::nullopt;
      }
      value = value * 10 + (FText[at] - '0');
    }
    FAt += count;
    return value;
  }
  std::string_view Taken(std::size_t from) const { return FText.substr(from, FAt - from); }

 private:
  std::string_view FText;
  std::size_t FAt = 0;
};

std::optional<TTimePoint> Instant(std::int64_t secondsSinceEpoch, int milliseconds) {
  if (secondsSinceEpoch < kEarliestSecond || secondsSinceEpoch > kLatestSecond) {
    return std::nullopt;
  }
  return TTimePoint(duration_cast<system_clock::duration>(seconds(secondsSinceEpoch) +
                                                          std::chrono::milliseconds(milliseconds)));
}

std::optional<TTimePoint> FromOffset(const TCivil& time, std::int64_t offsetSeconds) {
  return Instant(time.NaiveSeconds() - offsetSeconds, time.Milliseconds);
}

std::optional<TTimePoint> FromZone(const TCivil& time, const TSenderTimeZone& zone) {
  return Instant(zone.ToUtc(time.Local()).time_since_epoch().count(), time.Milliseconds);
}

// "hh:mm:ss" and an optional fraction ".d...", of which the first three
// digits count.
bool ReadClock(TCursor& cursor, TCivil& time) {
  const auto hour = cursor.Digits(2);
  if (!hour || *hour > 23 || !cursor.Take(':')) {
    return false;
  }
  const auto minute = cursor.Digits(2);
  if (!minute || *minute > 59 || !cursor.Take(':')) {
    return false;
  }
  const auto second = cursor.Digits(2);
  if (!second || *second > 60) {
    return false;
  }
  time.Hour = *hour;
  time.Minute = *minute;
  time.Second = *second;
  const std::size_t dot = cursor.At();
  if (cursor.Take('.') && cursor.IsDigit()) {
    int scale = 100;
    while (cursor.IsDigit()) {
      time.Milliseconds += (cursor.Next() - '0') * scale;
      scale /= 10;
    }
  } else {
    cursor.MoveTo(dot);
  }
  return true;
}

// "Z", or "+hh:mm" / "-hh:mm" with or without the colon, as seconds east
// of UTC; nothing (and nothing taken) when none is there.
std::optional<std::int64_t> ReadOffset(TCursor& cursor) {
  if (cursor.Take('Z') || cursor.Take('z')) {
    return 0;
  }
  const std::size_t from = cursor.At();
  if (!cursor.Is('+') && !cursor.Is('-')) {
    return std::nullopt;
  }
  const int sign = cursor.Next() == '-' ? -1 : 1;
  const auto hour = cursor.Digits(2);
  cursor.Take(':');
  const auto minute = cursor.Digits(2);
  if (!hour || !minute || *hour > 23 || *minute > 59) {
    cursor.MoveTo(from);
    return std::nullopt;
  }
  return sign * (*hour * 3600 + *minute * 60);
}

// A three-letter month name in any letter case: 1..12, else 0.
unsigned ReadMonth(TCursor& cursor) {
  std::array<char, 3> name{};
  const std::size_t from = cursor.At();
  for (char& c : name) {
    if (cursor.AtEnd()) {
      cursor.MoveTo(from);
      return 0;
    }
    c = cursor.Next();
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  for (std::size_t i = 0; i < kMonthNames.size(); ++i) {
    if (std::string_view(name.data(), name.size()) == kMonthNames[i]) {
      return static_cast<unsigned>(i + 1);
    }
  }
  cursor.MoveTo(from);
  return 0;
}

// A year followed by a space; when `trailing` (after the time), one after
// one or more spaces, followed by a space or the end. Not by a ":": that
// would take the first group of an IPv6 address for a year.
std::optional<int> ReadYear(TCursor& cursor, bool trailing) {
  const std::size_t from = cursor.At();
  if (trailing && cursor.SkipSpaces() == 0) {
    return std::nullopt;
  }
  const auto value = cursor.Digits(4);
  if (value && (cursor.Is(' ') || (trailing && cursor.AtEnd()))) {
    return value;
  }
  cursor.MoveTo(from);
  return std::nullopt;
}

// A zone abbreviation after the time, right before a ":" (Cisco's
// show-timezone); true when it names UTC.
bool ReadZoneAbbreviation(TCursor& cursor) {
  constexpr std::size_t kLongest = 7;
  const std::size_t from = cursor.At();
  if (cursor.SkipSpaces() > 0) {
    const std::size_t start = cursor.At();
    while (cursor.IsUpper() && cursor.At() - start < kLongest) {
      cursor.Next();
    }
    const std::string_view name = cursor.Taken(start);
    if (!name.empty() && cursor.Is(':')) {
      return name == "UTC" || name == "GMT";
    }
  }
  cursor.MoveTo(from);
  return false;
}

// The latest year that puts `time` (its year not used) at most
// kBsdYearLookAhead after `receivedAt`, in the sender zone. Looks back far
// enough to find a leap year for February 29.
std::optional<TTimePoint> InLatestYear(TCivil time, TTimePoint receivedAt,
                                       const TSenderTimeZone& zone) {
  const std::int64_t latestMs = floor<milliseconds>(receivedAt).time_since_epoch().count() +
                                duration_cast<milliseconds>(kBsdYearLookAhead).count();
  const int receiptYear = static_cast<int>(year_month_day(floor<days>(receivedAt)).year());
  constexpr int kYearsBack = 8;  // 2096 is the leap year before 2104
  for (int candidate = receiptYear + 1; candidate >= receiptYear - kYearsBack; --candidate) {
    time.Year = candidate;
    if (!time.Date().ok()) {
      continue;
    }
    // A zone is less than a day off UTC: a time more than a day too late as
    // UTC is too late in any zone, and needs no conversion.
    if (time.NaiveSeconds() * 1000 + time.Milliseconds - kMillisecondsPerDay > latestMs) {
      continue;
    }
    const std::int64_t utc = zone.ToUtc(time.Local()).time_since_epoch().count();
    if (utc * 1000 + time.Milliseconds <= latestMs) {
      return Instant(utc, time.Milliseconds);
    }
  }
  return std::nullopt;
}

}  // namespace

TReadTime ReadRfc3339Time(std::string_view text, const TSenderTimeZone& zone) {
  TCursor cursor(text);
  TCivil time;
  const auto yearValue = cursor.Digits(4);
  if (!yearValue || !cursor.Take('-')) {
    return {};
  }
  const auto monthValue = cursor.Digits(2);
  if (!monthValue || !cursor.Take('-')) {
    return {};
  }
  const auto dayValue = cursor.Digits(2);
  if (!dayValue || !(cursor.Take('T') || cursor.Take('t'))) {
    return {};
  }
  time.Year = *yearValue;
  time.Month = static_cast<unsigned>(*monthValue);
  time.Day = static_cast<unsigned>(*dayValue);
  if (!time.Date().ok() || !ReadClock(cursor, time)) {
    return {};
  }
  const std::optional<std::int64_t> offset = ReadOffset(cursor);
  return {cursor.At(), offset ? FromOffset(time, *offset) : FromZone(time, zone)};
}

TReadTime ReadBsdTime(std::string_view text, TTimePoint receivedAt, const TSenderTimeZone& zone) {
  TCursor cursor(text);
  TCivil time;
  time.Month = ReadMonth(cursor);
  if (time.Month == 0 || cursor.SkipSpaces() == 0 || !cursor.IsDigit()) {
    return {};
  }
  time.Day = static_cast<unsigned>(cursor.Next() - '0');
  if (cursor.IsDigit()) {
    time.Day = time.Day * 10 + static_cast<unsigned>(cursor.Next() - '0');
  }
  if (cursor.SkipSpaces() == 0) {
    return {};
  }
  std::optional<int> yearValue = ReadYear(cursor, false);
  if (yearValue) {
    cursor.SkipSpaces();
  }
  if (!ReadClock(cursor, time)) {
    return {};
  }
  if (!yearValue) {
    yearValue = ReadYear(cursor, true);
  }
  const bool utc = ReadZoneAbbreviation(cursor);
  // Without a year, the day must exist in some year (February 29 in a leap year).
  time.Year = yearValue.value_or(2000);
  if (!time.Date().ok()) {
    return {};
  }
  if (utc) {
    // A UTC stamp without a year still needs one; the sender zone then is UTC.
    return {cursor.At(),
            yearValue ? FromOffset(time, 0) : InLatestYear(time, receivedAt, TSenderTimeZone())};
  }
  return {cursor.At(), yearValue ? FromZone(time, zone) : InLatestYear(time, receivedAt, zone)};
}

}  // namespace zel
