// Fuzz target for ParseSyslogHeader, the header fields of a syslog datagram.
// Input: sender zone, 0x01, time of receipt, 0x01, datagram bytes. The zone's
// first byte picks one of kZones (by its letter in "UBNKL", else by value);
// the time of receipt is decimal seconds since 1970 with an optional ".mmm",
// at most 2199-12-31; a missing field takes 2026-12-14T09:41:07.123Z in UTC.
//
// Invariants:
// - every field, the format and the reported time equal those of an
//   independent reading: the header cut into words, the time stamps, the tag
//   and the priority read by regular expressions, STRUCTURED-DATA by a state
//   machine of its own, dates checked by timegm, local times turned into UTC
//   by glibc's localtime_r (searching the offsets in use around the time, the
//   earlier of two, the change itself for a time the clocks skip), and the
//   year of a BSD time stamp found by trying years well beyond the parser's;
// - the priority read agrees with LeadingPriority of the statement arguments;
// - every field views the datagram, and parsing allocates nothing (counted by
//   malloc hooks).
#include <sanitizer/allocator_interface.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/FuzzInput.h"
#include "relay/SenderTimeZone.h"
#include "relay/StatementArguments.h"
#include "relay/SyslogHeader.h"
#include "relay/SyslogPriority.h"

namespace {

using zel::fuzz::Check;
using TMatch = std::match_results<const char*>;

// Zones with summer time north and south, a half-hour offset and a half-hour
// change (Lord Howe).
constexpr std::array<const char*, 5> kZones = {"UTC", "Europe/Berlin", "America/New_York",
                                               "Asia/Kolkata", "Australia/Lord_Howe"};
constexpr std::string_view kZoneLetters = "UBNKL";
constexpr std::int64_t kDefaultReceiptMs = 1797241267123;   // 2026-12-14T09:41:07.123Z
constexpr std::int64_t kLatestReceiptSeconds = 7258118399;  // 2199-12-31T23:59:59Z
constexpr std::int64_t kLookAheadMs = 31LL * 86400 * 1000;
// Longer datagrams add nothing to the header and slow the regular expressions.
constexpr std::size_t kLongestInput = 1024;

__attribute__((tls_model("initial-exec"))) thread_local bool GCounting = false;
__attribute__((tls_model("initial-exec"))) thread_local std::size_t GAllocations = 0;

void OnMalloc(const volatile void* /*pointer*/, std::size_t /*size*/) {
  if (GCounting) {
    ++GAllocations;
  }
}
void OnFree(const volatile void* /*pointer*/) {}

std::vector<zel::TSenderTimeZone>& Zones() {
  static std::vector<zel::TSenderTimeZone> zones;
  return zones;
}

// glibc's zone, switched through TZ (the fuzzer runs on one thread).
void UseReferenceZone(std::size_t zone) {
  static std::size_t current = kZones.size();
  if (zone != current) {
    setenv("TZ", kZones[zone], 1);
    tzset();
    current = zone;
  }
}

bool Matches(const std::regex& pattern, std::string_view text, TMatch& match) {
  return std::regex_search(text.data(), text.data() + text.size(), match, pattern,
                           std::regex_constants::match_continuous);
}

std::string_view Group(const TMatch& match, std::size_t group) {
  if (!match[group].matched) {
    return {};
  }
  return {match[group].first, static_cast<std::size_t>(match[group].length())};
}

int Number(std::string_view digits) {
  return digits.empty() ? 0 : std::atoi(std::string(digits).c_str());
}

int FirstMilliseconds(std::string_view fraction) {
  std::string three(fraction.substr(0, 3));
  three.resize(3, '0');
  return std::atoi(three.c_str());
}

// A date and time of day as written; the month 1..12.
struct TWritten {
  int Year = 0, Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0, Milliseconds = 0;
};

// The date exists (timegm would move it otherwise) and the clock is in range.
bool IsValid(const TWritten& w) {
  std::tm tm{};
  tm.tm_year = w.Year - 1900;
  tm.tm_mon = w.Month - 1;
  tm.tm_mday = w.Day;
  tm.tm_hour = 12;
  timegm(&tm);
  return w.Month >= 1 && w.Month <= 12 && tm.tm_mday == w.Day && tm.tm_mon == w.Month - 1 &&
         w.Hour <= 23 && w.Minute <= 59 && w.Second <= 60;
}

// Seconds since 1970 of `w` read as UTC, and its fields normalised (a 60th second).
std::int64_t AsUtc(const TWritten& w, std::tm& normal) {
  normal = std::tm{};
  normal.tm_year = w.Year - 1900;
  normal.tm_mon = w.Month - 1;
  normal.tm_mday = w.Day;
  normal.tm_hour = w.Hour;
  normal.tm_min = w.Minute;
  normal.tm_sec = w.Second;
  return static_cast<std::int64_t>(timegm(&normal));
}

long OffsetAt(std::int64_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  std::tm out{};
  localtime_r(&t, &out);
  return out.tm_gmtoff;
}

bool ShowsAt(std::int64_t seconds, const std::tm& civil) {
  const time_t t = static_cast<time_t>(seconds);
  std::tm out{};
  localtime_r(&t, &out);
  return out.tm_year == civil.tm_year && out.tm_mon == civil.tm_mon &&
         out.tm_mday == civil.tm_mday && out.tm_hour == civil.tm_hour &&
         out.tm_min == civil.tm_min && out.tm_sec == civil.tm_sec;
}

// The instant glibc's zone shows `w` at, in seconds; nothing when unsure
// (more than two offsets around a skipped time).
std::optional<std::int64_t> AsLocal(const TWritten& w) {
  std::tm civil;
  const std::int64_t naive = AsUtc(w, civil);
  std::set<long> offsets;
  for (int day = -2; day <= 2; ++day) {
    offsets.insert(OffsetAt(naive + day * 86400));
  }
  std::optional<std::int64_t> first;
  for (const long offset : offsets) {
    if (ShowsAt(naive - offset, civil) && (!first || naive - offset < *first)) {
      first = naive - offset;
    }
  }
  if (first || offsets.size() != 2) {
    return first;
  }
  // Skipped: the change lies between the two readings; find its first second.
  std::int64_t before = naive - *offsets.rbegin();
  std::int64_t after = naive - *offsets.begin();
  const long later = OffsetAt(after);
  if (OffsetAt(before) == later) {
    return std::nullopt;
  }
  while (after - before > 1) {
    const std::int64_t middle = before + (after - before) / 2;
    (OffsetAt(middle) == later ? after : before) = middle;
  }
  return after;
}

// A time stamp as the reference reads it.
struct TRefTime {
  bool Found = false;
  std::size_t Length = 0;
  std::optional<std::int64_t> Ms;  // milliseconds since 1970
  bool Unsure = false;             // glibc could not settle a local time
};

std::optional<std::int64_t> InClockRange(std::optional<std::int64_t> seconds, int ms) {
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
  if (!seconds || *seconds > kLimit || *seconds < -kLimit) {
    return std::nullopt;
  }
  return *seconds * 1000 + ms;
}

TRefTime Rfc3339(std::string_view text) {
  static const std::regex kTime(
      "([0-9]{4})-([0-9]{2})-([0-9]{2})[Tt]([0-9]{2}):([0-9]{2}):([0-9]{2})(\\.([0-9]+))?"
      "(([Zz])|([+-])([0-9]{2}):?([0-9]{2}))?");
  TMatch m;
  if (!Matches(kTime, text, m)) {
    return {};
  }
  TWritten w{Number(Group(m, 1)),           Number(Group(m, 2)), Number(Group(m, 3)),
             Number(Group(m, 4)),           Number(Group(m, 5)), Number(Group(m, 6)),
             FirstMilliseconds(Group(m, 8))};
  if (!IsValid(w)) {
    return {};
  }
  TRefTime time{true, static_cast<std::size_t>(m.length(0)), {}, false};
  std::optional<std::int64_t> offset;
  if (m[10].matched) {
    offset = 0;
  } else if (m[11].matched && Number(Group(m, 12)) <= 23 && Number(Group(m, 13)) <= 59) {
    offset =
        (Group(m, 11) == "-" ? -1 : 1) * (Number(Group(m, 12)) * 3600 + Number(Group(m, 13)) * 60);
  } else if (m[11].matched) {
    time.Length = static_cast<std::size_t>(m.position(9));  // an offset out of range is not one
  }
  std::tm normal;
  const std::optional<std::int64_t> seconds =
      offset ? std::optional<std::int64_t>(AsUtc(w, normal) - *offset) : AsLocal(w);
  time.Unsure = !seconds;
  time.Ms = InClockRange(seconds, w.Milliseconds);
  return time;
}

int MonthNumber(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) {
    c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  }
  const std::size_t at = std::string_view("janfebmaraprmayjunjulaugsepoctnovdec").find(lower);
  return at == std::string_view::npos || at % 3 != 0 ? 0 : static_cast<int>(at / 3 + 1);
}

// The latest year, from well beyond the parser's range, that puts `w` at most
// 31 days after the receipt.
TRefTime LatestYear(TWritten w, std::int64_t receiptMs, bool utc, TRefTime time) {
  const time_t receipt = static_cast<time_t>(receiptMs / 1000);
  std::tm r{};
  gmtime_r(&receipt, &r);
  for (int year = r.tm_year + 1900 + 3; year >= r.tm_year + 1900 - 12; --year) {
    w.Year = year;
    if (!IsValid(w)) {
      continue;
    }
    std::tm normal;
    const std::optional<std::int64_t> seconds = utc ? AsUtc(w, normal) : AsLocal(w);
    if (!seconds) {
      time.Unsure = true;
      return time;
    }
    if (*seconds * 1000 + w.Milliseconds <= receiptMs + kLookAheadMs) {
      time.Ms = InClockRange(seconds, w.Milliseconds);
      return time;
    }
  }
  return time;
}

TRefTime Bsd(std::string_view text, std::int64_t receiptMs) {
  static const std::regex kWithYear(
      "([A-Za-z]{3}) +([0-9]{1,2}) +([0-9]{4}) +([0-9]{2}):([0-9]{2}):([0-9]{2})(\\.([0-9]+))?"
      "( +([A-Z]{1,7})(?=:))?");
  static const std::regex kWithoutYear(
      "([A-Za-z]{3}) +([0-9]{1,2}) +([0-9]{2}):([0-9]{2}):([0-9]{2})(\\.([0-9]+))?"
      "( +([0-9]{4})(?= |$))?( +([A-Z]{1,7})(?=:))?");
  TMatch m;
  TWritten w;
  std::string_view zone;
  bool yearGiven = false;
  if (Matches(kWithYear, text, m)) {
    w = {Number(Group(m, 3)),           MonthNumber(Group(m, 1)), Number(Group(m, 2)),
         Number(Group(m, 4)),           Number(Group(m, 5)),      Number(Group(m, 6)),
         FirstMilliseconds(Group(m, 8))};
    yearGiven = true;
    zone = Group(m, 10);
  } else if (Matches(kWithoutYear, text, m)) {
    w = {Number(Group(m, 9)),           MonthNumber(Group(m, 1)), Number(Group(m, 2)),
         Number(Group(m, 3)),           Number(Group(m, 4)),      Number(Group(m, 5)),
         FirstMilliseconds(Group(m, 7))};
    yearGiven = m[9].matched;
    zone = Group(m, 11);
  } else {
    return {};
  }
  TWritten anyYear = w;
  anyYear.Year = yearGiven ? w.Year : 2000;
  if (w.Month == 0 || !IsValid(anyYear)) {
    return {};
  }
  const bool utc = zone == "UTC" || zone == "GMT";
  TRefTime time{true, static_cast<std::size_t>(m.length(0)), {}, false};
  if (!yearGiven) {
    return LatestYear(w, receiptMs, utc, time);
  }
  std::tm normal;
  const std::optional<std::int64_t> seconds = utc ? AsUtc(w, normal) : AsLocal(w);
  time.Unsure = !seconds;
  time.Ms = InClockRange(seconds, w.Milliseconds);
  return time;
}

struct TWord {
  std::size_t At;
  std::string_view Text;
};

std::vector<TWord> Words(std::string_view text) {
  std::vector<TWord> words;
  std::size_t at = 0;
  while (at < text.size()) {
    if (text[at] == ' ') {
      ++at;
      continue;
    }
    const std::size_t end = std::min(text.find(' ', at), text.size());
    words.push_back({at, text.substr(at, end - at)});
    at = end;
  }
  return words;
}

std::string_view Nil(std::string_view field) {
  return field == "-" ? std::string_view() : field;
}

// STRUCTURED-DATA by states: its length at the start of `text`, 0 when none.
std::size_t StructuredData(std::string_view text) {
  if (!text.empty() && text[0] == '-') {
    return 1;
  }
  enum { Between, Inside, Quoted, Escaped } state = Between;
  std::size_t closed = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (state == Between) {
      if (c != '[') {
        break;
      }
      state = Inside;
    } else if (state == Inside) {
      state = c == '"' ? Quoted : c == ']' ? Between : Inside;
      closed = c == ']' ? i + 1 : closed;
    } else if (state == Quoted) {
      state = c == '\\' ? Escaped : c == '"' ? Inside : Quoted;
    } else {
      state = Quoted;
    }
  }
  return state == Between ? closed : 0;
}

struct TExpected {
  zel::TSyslogHeader Header;
  std::optional<std::int64_t> Ms;
  bool Unsure = false;
};

std::optional<TExpected> Reference5424(std::string_view m) {
  if (m.size() < 2 || m[0] != '1' || m[1] != ' ') {
    return std::nullopt;
  }
  const std::string_view after = m.substr(1);
  const std::vector<TWord> words = Words(after);
  TExpected e;
  e.Header.Format = zel::TSyslogFormat::Rfc5424;
  const std::string_view stamp = words.empty() ? std::string_view() : words[0].Text;
  if (stamp != "-") {
    const TRefTime time = Rfc3339(stamp);
    if (!time.Found || time.Length != stamp.size()) {
      return std::nullopt;
    }
    e.Ms = time.Ms;
    e.Unsure = time.Unsure;
  }
  std::string_view* fields[] = {&e.Header.Hostname, &e.Header.AppName, &e.Header.ProcId,
                                &e.Header.MsgId};
  for (std::size_t i = 0; i < 4; ++i) {
    *fields[i] = i + 1 < words.size() ? Nil(words[i + 1].Text) : std::string_view();
  }
  std::string_view rest = words.size() > 5 ? after.substr(words[5].At) : after.substr(after.size());
  const std::size_t data = StructuredData(rest);
  if (data > 0 && (data == rest.size() || rest[data] == ' ')) {
    e.Header.StructuredData = Nil(rest.substr(0, data));
    rest = rest.substr(std::min(data + 1, rest.size()));
  }
  if (rest.substr(0, 3) == "\xEF\xBB\xBF") {
    rest = rest.substr(3);
  }
  e.Header.Body = rest;
  return e;
}

std::optional<TExpected> Reference3164(std::string_view m, std::int64_t receiptMs) {
  static const std::regex kSequence("[0-9]+: ");
  static const std::regex kTag("([^ :\\[\\]]+)(\\[([0-9]+|-)\\](:|(?= |$))|:)");
  static const std::regex kWholeTag("([^ :\\[\\]]+)(\\[([0-9]+|-)\\]:?|:)");
  TMatch match;
  if (Matches(kSequence, m, match)) {
    m = m.substr(static_cast<std::size_t>(match.length(0)));
  }
  if (!m.empty() && (m[0] == '*' || m[0] == '.')) {
    m = m.substr(1);
  }
  const TRefTime time = !m.empty() && m[0] >= '0' && m[0] <= '9' ? Rfc3339(m) : Bsd(m, receiptMs);
  if (!time.Found) {
    return std::nullopt;
  }
  m = m.substr(time.Length);
  const bool hostFollows = m.empty() || m[0] != ':';
  if (!m.empty() && m[0] != ' ' && m[0] != ':') {
    return std::nullopt;
  }
  m = m.substr(hostFollows ? 0 : 1);
  TExpected e{{}, time.Ms, time.Unsure};
  e.Header.Format = zel::TSyslogFormat::Rfc3164;
  const std::vector<TWord> words = Words(m);
  std::size_t next = 0;
  if (hostFollows && !words.empty() &&
      !std::regex_match(words[0].Text.begin(), words[0].Text.end(), kWholeTag)) {
    e.Header.Hostname = words[0].Text;
    next = 1;
  }
  std::string_view rest = next < words.size() ? m.substr(words[next].At) : m.substr(m.size());
  if (Matches(kTag, rest, match)) {
    e.Header.AppName = Group(match, 1);
    e.Header.ProcId = Nil(Group(match, 3));
    rest = rest.substr(static_cast<std::size_t>(match.length(0)));
    rest = rest.substr(!rest.empty() && rest[0] == ' ' ? 1 : 0);
  }
  e.Header.Body = rest;
  return e;
}

TExpected Reference(std::string_view m, std::int64_t receiptMs) {
  static const std::regex kPriority("<([0-9]{1,3})>");
  while (!m.empty() && (m.back() == '\n' || m.back() == '\r' || m.back() == '\0')) {
    m.remove_suffix(1);
  }
  TMatch match;
  if (Matches(kPriority, m, match) && Number(Group(match, 1)) <= 191) {
    m.remove_prefix(static_cast<std::size_t>(match.length(0)));
  }
  if (auto e = Reference5424(m)) {
    return *e;
  }
  if (auto e = Reference3164(m, receiptMs)) {
    return *e;
  }
  TExpected e;
  e.Header.Body = m;
  return e;
}

std::int64_t ReceiptMs(std::string_view text) {
  std::int64_t seconds = 0;
  std::size_t at = 0;
  for (; at < text.size() && at < 12 && text[at] >= '0' && text[at] <= '9'; ++at) {
    seconds = seconds * 10 + (text[at] - '0');
  }
  std::string_view fraction;
  if (at < text.size() && text[at] == '.') {
    fraction = text.substr(at + 1, 3);
    fraction =
        fraction.substr(0, std::min(fraction.find_first_not_of("0123456789"), fraction.size()));
  }
  return std::min(seconds, kLatestReceiptSeconds) * 1000 + FirstMilliseconds(fraction);
}

bool Views(std::string_view field, std::string_view message) {
  return field.empty() || (field.data() >= message.data() &&
                           field.data() + field.size() <= message.data() + message.size());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  for (const char* name : kZones) {
    Zones().push_back(zel::TSenderTimeZone::Load(name));
    // The first conversion of a zone may set up what later ones read.
    Zones().back().ToUtc(std::chrono::local_seconds(std::chrono::seconds(0)));
  }
  __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string_view> fields =
      zel::fuzz::SplitFields(data, std::min(size, kLongestInput), 3);
  std::size_t zone = 0;
  std::int64_t receiptMs = kDefaultReceiptMs;
  std::string_view message = fields[0];
  if (fields.size() == 3) {
    if (!fields[0].empty()) {
      const std::size_t letter = kZoneLetters.find(fields[0][0]);
      zone = letter != std::string_view::npos
                 ? letter
                 : static_cast<unsigned char>(fields[0][0]) % kZones.size();
    }
    receiptMs = ReceiptMs(fields[1]);
    message = fields[2];
  }
  const auto receivedAt =
      std::chrono::system_clock::time_point(std::chrono::milliseconds(receiptMs));

  GAllocations = 0;
  GCounting = true;
  const zel::TSyslogHeader header = zel::ParseSyslogHeader(message, receivedAt, Zones()[zone]);
  GCounting = false;
  Check(GAllocations == 0);

  const auto priority = zel::ReadSyslogPriority(message);
  const auto leading = zel::LeadingPriority(message);
  Check(priority.has_value() == leading.has_value() && (!priority || priority->Value == *leading));

  UseReferenceZone(zone);
  const TExpected expected = Reference(message, receiptMs);
  Check(header.Format == expected.Header.Format);
  Check(header.Hostname == expected.Header.Hostname);
  Check(header.AppName == expected.Header.AppName);
  Check(header.ProcId == expected.Header.ProcId);
  Check(header.MsgId == expected.Header.MsgId);
  Check(header.StructuredData == expected.Header.StructuredData);
  Check(header.Body == expected.Header.Body);
  for (const std::string_view field : {header.Hostname, header.AppName, header.ProcId, header.MsgId,
                                       header.StructuredData, header.Body}) {
    Check(Views(field, message));
  }
  if (!expected.Unsure) {
    std::optional<std::int64_t> ms;
    if (header.ReportedTime) {
      const auto since = header.ReportedTime->time_since_epoch();
      Check(since % std::chrono::milliseconds(1) == std::chrono::system_clock::duration::zero());
      ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    }
    Check(ms == expected.Ms);
  }
  return 0;
}
