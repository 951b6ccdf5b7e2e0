// ParseSyslogHeader: RFC 5424 and RFC 3164 headers as devices send them
// (see SyslogHeader.h).
#include "relay/SyslogHeader.h"

#include <algorithm>

#include "relay/SyslogPriority.h"
#include "relay/SyslogTime.h"

namespace zel {
namespace {

using TTimePoint = std::chrono::system_clock::time_point;

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kNil = "-";

std::string_view WithoutTrailingBreaks(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '\0')) {
    text.remove_suffix(1);
  }
  return text;
}

void SkipSpaces(std::string_view& text) {
  while (!text.empty() && text.front() == ' ') {
    text.remove_prefix(1);
  }
}

// The word at the front of `text`, up to a space or the end.
std::string_view FrontWord(std::string_view text) {
  return text.substr(0, std::min(text.find(' '), text.size()));
}

std::string_view TakeWord(std::string_view& text) {
  const std::string_view word = FrontWord(text);
  text.remove_prefix(word.size());
  return word;
}

std::string_view UnlessNil(std::string_view field) {
  return field == kNil ? std::string_view() : field;
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// The length of RFC 5424 STRUCTURED-DATA at the start of `text`: "-" or one
// or more "[...]" elements, in which a quoted value may hold "]" and a
// backslash takes the next byte as it is; 0 where an element is not closed.
std::size_t StructuredDataLength(std::string_view text) {
  if (text.starts_with(kNil)) {
    return kNil.size();
  }
  std::size_t at = 0;
  while (at < text.size() && text[at] == '[') {
    bool quoted = false;
    for (++at;; ++at) {
      if (at >= text.size()) {
        return 0;
      }
      const char c = text[at];
      if (quoted) {
        if (c == '\\') {
          ++at;
        } else if (c == '"') {
          quoted = false;
        }
      } else if (c == '"') {
        quoted = true;
      } else if (c == ']') {
        break;
      }
    }
    ++at;
  }
  return at;
}

// An RFC 3164 tag at the start of a text: a name, then "[pid]" and/or ":".
struct TTag {
  std::string_view Name;
  std::string_view ProcId;
  std::size_t Length = 0;  // 0: no tag there
};

bool IsProcId(std::string_view text) {
  return text == kNil || (!text.empty() && std::all_of(text.begin(), text.end(), IsDigit));
}

TTag ReadTag(std::string_view text) {
  TTag tag;
  std::size_t at = std::min(text.find_first_of(" :[]"), text.size());
  if (at == 0) {
    return {};
  }
  tag.Name = text.substr(0, at);
  if (at < text.size() && text[at] == '[') {
    const std::size_t close = text.find(']', at);
    if (close == std::string_view::npos || !IsProcId(text.substr(at + 1, close - at - 1))) {
      return {};
    }
    tag.ProcId = UnlessNil(text.substr(at + 1, close - at - 1));
    at = close + 1;
    if (at < text.size() && text[at] == ':') {
      ++at;
    } else if (at < text.size() && text[at] != ' ') {
      return {};
    }
  } else if (at < text.size() && text[at] == ':') {
    ++at;
  } else {
    return {};
  }
  tag.Length = at;
  return tag;
}

std::optional<TSyslogHeader> ParseRfc5424(std::string_view rest, const TSenderTimeZone& zone) {
  if (!rest.starts_with("1 ")) {
    return std::nullopt;
  }
  rest.remove_prefix(2);
  SkipSpaces(rest);
  TSyslogHeader header;
  header.Format = TSyslogFormat::Rfc5424;
  const std::string_view stamp = TakeWord(rest);
  if (stamp != kNil) {
    const TReadTime time = ReadRfc3339Time(stamp, zone);
    if (time.Length == 0 || time.Length != stamp.size()) {
      return std::nullopt;
    }
    header.ReportedTime = time.Time;
  }
  for (std::string_view* field :
       {&header.Hostname, &header.AppName, &header.ProcId, &header.MsgId}) {
    SkipSpaces(rest);
    *field = UnlessNil(TakeWord(rest));
  }
  SkipSpaces(rest);
  const std::size_t data = StructuredDataLength(rest);
  if (data > 0 && (data == rest.size() || rest[data] == ' ')) {
    header.StructuredData = UnlessNil(rest.substr(0, data));
    rest.remove_prefix(std::min(data + 1, rest.size()));
  }
  if (rest.starts_with(kByteOrderMark)) {
    rest.remove_prefix(kByteOrderMark.size());
  }
  header.Body = rest;
  return header;
}

// Cisco's "[SEQ: ][*|.]" before the time.
void SkipSequenceAndMark(std::string_view& rest) {
  std::size_t digits = 0;
  while (digits < rest.size() && IsDigit(rest[digits])) {
    ++digits;
  }
  if (digits > 0 && rest.substr(digits).starts_with(": ")) {
    rest.remove_prefix(digits + 2);
  }
  if (rest.starts_with('*') || rest.starts_with('.')) {
    rest.remove_prefix(1);
  }
}

std::optional<TSyslogHeader> ParseRfc3164(std::string_view rest, TTimePoint receivedAt,
                                          const TSenderTimeZone& zone) {
  SkipSequenceAndMark(rest);
  const TReadTime time = !rest.empty() && IsDigit(rest[0]) ? ReadRfc3339Time(rest, zone)
                                                           : ReadBsdTime(rest, receivedAt, zone);
  if (time.Length == 0) {
    return std::nullopt;
  }
  rest.remove_prefix(time.Length);
  TSyslogHeader header;
  header.Format = TSyslogFormat::Rfc3164;
  header.ReportedTime = time.Time;
  bool hostFollows = true;
  if (rest.starts_with(':')) {
    rest.remove_prefix(1);
    hostFollows = false;
  } else if (!rest.empty() && rest[0] != ' ') {
    return std::nullopt;
  }
  SkipSpaces(rest);
  if (hostFollows) {
    const std::string_view word = FrontWord(rest);
    if (ReadTag(word).Length != word.size() || word.empty()) {
      header.Hostname = word;
      rest.remove_prefix(word.size());
      SkipSpaces(rest);
    }
  }
  const TTag tag = ReadTag(rest);
  if (tag.Length > 0) {
    header.AppName = tag.Name;
    header.ProcId = tag.ProcId;
    rest.remove_prefix(tag.Length);
    if (rest.starts_with(' ')) {
      rest.remove_prefix(1);
    }
  }
  header.Body = rest;
  return header;
}

}  // namespace

std::string_view SyslogFormatText(TSyslogFormat format) {
  switch (format) {
    case TSyslogFormat::Rfc5424:
      return "5424";
    case TSyslogFormat::Rfc3164:
      return "3164";
    case TSyslogFormat::None:
      break;
  }
  return "";
}

TSyslogHeader ParseSyslogHeader(std::string_view message, TTimePoint receivedAt,
                                const TSenderTimeZone& zone) {
  message = WithoutTrailingBreaks(message);
  if (const auto priority = ReadSyslogPriority(message)) {
    message.remove_prefix(priority->Length);
  }
  if (auto header = ParseRfc5424(message, zone)) {
    return *header;
  }
  if (auto header = ParseRfc3164(message, receivedAt, zone)) {
    return *header;
  }
  TSyslogHeader header;
  header.Body = message;
  return header;
}

}  // namespace zel
