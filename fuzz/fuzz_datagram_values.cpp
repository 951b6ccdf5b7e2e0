// Fuzz target for the road of a datagram from its bytes to the values bound to
// the statement: the empty-datagram rule, the statement arguments
// (TStatementArguments, FormatSenderAddress), TStatementPattern::BuildValues, and
// BoundWideText (the code-page conversion with NUL as U+FFFD) as the database
// layer binds each value, plus the UTF-8 form given to a driver without wide
// text. Input: statement pattern, 0x01, datagram bytes; the datagram's first
// bytes also make its sender's address and port and its time of receipt.
//
// Invariants:
// - the arguments equal independent readings: the address as inet_ntop
//   writes an IPv4 one, an IPv6 one by a reading of RFC 5952 of its own
//   (checked against inet_pton and inet_ntop), the port in decimal, the time as gmtime_r and
//   snprintf give it (cut to the millisecond), facility and severity from a leading <PRI> read by a
//   scan of its own; the header's fields (arguments 6 to 13, in a sender zone of UTC or
//   Europe/Berlin) as views of the message where ParseSyslogHeader finds them, its time written as
//   gmtime_r gives it;
// - the SQL text is fixed by the pattern: it equals what an independent model
//   of quotes and comments (QuoteModel.h) renders from the pattern alone,
//   before and after datagrams are handled;
// - each value is its argument cut (between characters), padded and
//   justified as its directive says (recomputed here), so the message reaches
//   the database whole unless the pattern itself asks for a precision;
// - every byte of a value survives into its wide text, in order: the wide text
//   equals an independent per-byte reading of the code-page rule (a valid
//   UTF-8 sequence gives its character, any other byte its Windows-1252 one,
//   NUL gives U+FFFD), and the UTF-8 form is that wide text encoded;
// - steady state: handling the same datagram again with the buffers of the
//   first allocates nothing, nor does handling it or shorter ones once the
//   buffers have held each of them (counted by malloc hooks).
#include <arpa/inet.h>
#include <sanitizer/allocator_interface.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Utf8.h"
#include "config/ExpandPattern.h"
#include "db/BoundText.h"
#include "fuzz/FuzzInput.h"
#include "fuzz/QuoteModel.h"
#include "fuzz/ReferenceUtf8.h"
#include "net/SenderAddress.h"
#include "relay/StatementArguments.h"
#include "relay/StatementPattern.h"
#include "relay/SyslogHeader.h"

namespace {

using zel::fuzz::Check;

// What the statement writer stores for a datagram without bytes.
constexpr std::string_view kEmptyDatagramText = "Len = 0";
// Values whose expansion is larger are measured but not built, to keep out of
// libFuzzer's memory limit.
constexpr std::uint64_t kBuildLimit = 1u << 16;

// Allocations made on the fuzzing thread while counting is on.
__attribute__((tls_model("initial-exec"))) thread_local bool GCounting = false;
__attribute__((tls_model("initial-exec"))) thread_local std::size_t GAllocations = 0;

void OnMalloc(const volatile void* /*pointer*/, std::size_t /*size*/) {
  if (GCounting) {
    ++GAllocations;
  }
}
void OnFree(const volatile void* /*pointer*/) {}

// The directives of a pattern in order, and the size its expansion would have.
class TDirectives final : public zel::TPatternSink {
 public:
  explicit TDirectives(std::span<const std::string_view> arguments) : FArguments(arguments) {}
  void Literal(std::string_view bytes) override { Total += bytes.size(); }
  void Directive(const zel::TDirective& d) override {
    List.push_back(d);
    Total += zel::FormattedLength(d, FArguments[d.ArgIndex]);
  }
  std::vector<zel::TDirective> List;
  std::uint64_t Total = 0;

 private:
  std::span<const std::string_view> FArguments;
};

// Where and when a datagram came from, made of its first bytes: the first
// says the family (below 128: IPv4, held IPv4-mapped, from the next four
// bytes; else IPv6 from the next sixteen, whatever they are) and with its
// lowest bit the sender zone, then come the address, the port and the time.
struct TOrigin {
  zel::TSenderAddress Address;
  std::uint16_t Port = 0;
  std::int64_t Nanoseconds = 0;  // since the epoch; any value is a valid time
  bool Berlin = false;           // the sender zone: Europe/Berlin, else UTC
};

TOrigin OriginOf(std::string_view datagram) {
  std::array<unsigned char, 27> bytes{};
  if (!datagram.empty()) {
    std::memcpy(bytes.data(), datagram.data(), std::min(datagram.size(), bytes.size()));
  }
  TOrigin origin;
  if (bytes[0] < 128) {
    std::uint32_t ipv4 = 0;
    std::memcpy(&ipv4, bytes.data() + 1, 4);
    origin.Address = zel::TSenderAddress::FromIPv4(ipv4);
  } else {
    std::memcpy(origin.Address.Bytes.data(), bytes.data() + 1, 16);
  }
  std::memcpy(&origin.Port, bytes.data() + 17, 2);
  std::memcpy(&origin.Nanoseconds, bytes.data() + 19, 8);
  origin.Berlin = (bytes[0] & 1) != 0;
  return origin;
}

// RFC 5952 by another road: every group written out, then the longest run
// of two or more "0" groups (the first of equal ones), looked for from the
// longest possible down, cut to "::".
std::string ReferenceIPv6(const std::array<std::uint8_t, 16>& bytes) {
  std::vector<std::string> groups;
  for (std::size_t i = 0; i < 16; i += 2) {
    char group[8];
    std::snprintf(group, sizeof group, "%x", static_cast<unsigned>(bytes[i] << 8 | bytes[i + 1]));
    groups.emplace_back(group);
  }
  for (std::size_t run = 8; run >= 2; --run) {
    for (std::size_t start = 0; start + run <= 8; ++start) {
      if (std::all_of(groups.begin() + static_cast<std::ptrdiff_t>(start),
                      groups.begin() + static_cast<std::ptrdiff_t>(start + run),
                      [](const std::string& g) { return g == "0"; })) {
        std::string text;
        for (std::size_t i = 0; i < start; ++i) {
          text += (i > 0 ? ":" : "") + groups[i];
        }
        text += "::";
        for (std::size_t i = start + run; i < 8; ++i) {
          text += (i > start + run ? ":" : "") + groups[i];
        }
        return text;
      }
    }
  }
  std::string text = groups[0];
  for (std::size_t i = 1; i < 8; ++i) {
    text += ":" + groups[i];
  }
  return text;
}

// The sender's text: inet_ntop's dotted form for an IPv4-mapped address,
// else the reading above, which must also read back (inet_pton) to the same
// address and agree with inet_ntop wherever glibc writes no embedded IPv4.
std::string ReferenceAddress(const zel::TSenderAddress& address) {
  const std::array<std::uint8_t, 16>& bytes = address.Bytes;
  const bool mapped =
      std::all_of(bytes.begin(), bytes.begin() + 10, [](auto b) { return b == 0; }) &&
      bytes[10] == 0xFF && bytes[11] == 0xFF;
  char text[INET6_ADDRSTRLEN];
  if (mapped) {
    Check(inet_ntop(AF_INET, bytes.data() + 12, text, sizeof text) != nullptr);
    return text;
  }
  const std::string reference = ReferenceIPv6(bytes);
  std::array<std::uint8_t, 16> back{};
  Check(inet_pton(AF_INET6, reference.c_str(), back.data()) == 1 && back == bytes);
  Check(inet_ntop(AF_INET6, bytes.data(), text, sizeof text) != nullptr);
  Check(std::string_view(text).find('.') != std::string_view::npos || reference == text);
  return reference;
}

std::string ReferenceTime(std::int64_t nanoseconds) {
  std::int64_t seconds = nanoseconds / 1'000'000'000;
  std::int64_t rest = nanoseconds % 1'000'000'000;
  if (rest < 0) {
    --seconds;
    rest += 1'000'000'000;
  }
  const std::time_t t = seconds;
  std::tm parts{};
  Check(gmtime_r(&t, &parts) != nullptr);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900,
                parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                static_cast<int>(rest / 1'000'000));
  return text;
}

// "<" 1 to 3 digits ">" with a value up to 191, at the start of the message.
std::optional<int> ReferencePriority(std::string_view message) {
  const std::size_t close = message.find('>');
  if (message.empty() || message[0] != '<' || close == std::string_view::npos || close < 2 ||
      close > 4) {
    return std::nullopt;
  }
  int value = 0;
  for (const char c : message.substr(1, close - 1)) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    value = value * 10 + (c - '0');
  }
  return value <= 191 ? std::optional<int>(value) : std::nullopt;
}

std::string Formatted(const zel::TDirective& d, std::string_view message) {
  const std::string_view cut =
      d.HasPrecision ? zel::fuzz::WholeCharacterHead(message, d.Precision) : message;
  const std::string fill(d.Width > cut.size() ? d.Width - cut.size() : 0, ' ');
  return d.LeftJustify ? std::string(cut) + fill : fill + std::string(cut);
}

// Windows-1252 0x80-0x9F as published; the five unassigned bytes keep their
// own number as a C1 control.
constexpr std::array<std::uint16_t, 32> kWindows1252 = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

std::u16string ReferenceBound(std::string_view bytes) {
  std::u16string wide;
  for (std::size_t i = 0; i < bytes.size();) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    std::size_t n = 1;
    const long cp = b < 0x80 ? -1 : zel::fuzz::DecodeUtf8(bytes, i, n);
    if (cp >= 0x10000) {
      const auto v = static_cast<std::uint32_t>(cp) - 0x10000;
      wide += static_cast<char16_t>(0xD800 + (v >> 10));
      wide += static_cast<char16_t>(0xDC00 + (v & 0x3FF));
    } else if (cp >= 0) {
      wide += static_cast<char16_t>(cp);
    } else {
      n = 1;
      if (b == 0) {
        wide += u'\uFFFD';
      } else if (b >= 0x80 && b <= 0x9F) {
        wide += static_cast<char16_t>(kWindows1252[b - 0x80u]);
      } else {
        wide += static_cast<char16_t>(b);
      }
    }
    i += n;
  }
  return wide;
}

const zel::TSenderTimeZone& Zone(bool berlin) {
  static const zel::TSenderTimeZone utc;
  static const zel::TSenderTimeZone europe = zel::TSenderTimeZone::Load("Europe/Berlin");
  return berlin ? europe : utc;
}

// Arguments 6 to 13 against the header parser's own reading (which the
// syslog_header target holds against an independent model): each field a
// view of the message where the parser found it, the reported time written
// as gmtime_r and snprintf write it, the format as its number.
void CheckHeaderArguments(std::span<const std::string_view> arguments, std::string_view message,
                          const TOrigin& origin) {
  const auto receivedAt =
      std::chrono::system_clock::time_point(std::chrono::nanoseconds(origin.Nanoseconds));
  const zel::TSyslogHeader header =
      zel::ParseSyslogHeader(message, receivedAt, Zone(origin.Berlin));
  const std::string_view fields[] = {header.Hostname, header.AppName, header.ProcId, header.MsgId};
  for (std::size_t i = 0; i < 4; ++i) {
    Check(arguments[6 + i].data() == fields[i].data() && arguments[6 + i] == fields[i]);
  }
  Check(arguments[11].data() == header.StructuredData.data() &&
        arguments[11] == header.StructuredData);
  Check(arguments[12].data() == header.Body.data() && arguments[12] == header.Body);
  for (const std::size_t i : {6u, 7u, 8u, 9u, 11u, 12u}) {
    Check(arguments[i].empty() ||
          (arguments[i].data() >= message.data() &&
           arguments[i].data() + arguments[i].size() <= message.data() + message.size()));
  }
  const std::string reported =
      header.ReportedTime ? ReferenceTime(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                              header.ReportedTime->time_since_epoch())
                                              .count())
                          : std::string();
  Check(arguments[10] == reported);
  const char* format = header.Format == zel::TSyslogFormat::Rfc5424   ? "5424"
                       : header.Format == zel::TSyslogFormat::Rfc3164 ? "3164"
                                                                      : "";
  Check(arguments[13] == format);
}

// The buffers the statement writer and the database layer keep between datagrams.
struct TBuffers {
  TBuffers(zel::TArgumentSet used, bool berlin) : Arguments(used, Zone(berlin)) {}
  zel::TStatementArguments Arguments;
  zel::TStatementValues Values;
  std::vector<std::u16string> Wide;
  std::vector<std::string> Narrow;
};

std::span<const std::string_view> Arguments(std::string_view message, const TOrigin& origin,
                                            TBuffers& b) {
  return b.Arguments.Set(
      message, origin.Address, origin.Port,
      std::chrono::system_clock::time_point(std::chrono::nanoseconds(origin.Nanoseconds)));
}

void Handle(const zel::TStatementPattern& statement, std::string_view message,
            const TOrigin& origin, TBuffers& b, bool narrow = true) {
  statement.BuildValues(Arguments(message, origin, b), b.Values);
  if (b.Wide.size() < b.Values.Count) {
    b.Wide.resize(b.Values.Count);
    b.Narrow.resize(b.Values.Count);
  }
  for (std::size_t i = 0; i < b.Values.Count; ++i) {
    zel::BoundWideText(b.Values.Values[i], b.Wide[i]);
    if (narrow) {
      zel::WideToUtf8(b.Wide[i], b.Narrow[i]);
    }
  }
}

std::size_t CountAllocations(const zel::TStatementPattern& statement, std::string_view message,
                             const TOrigin& origin, TBuffers& b, bool narrow) {
  GAllocations = 0;
  GCounting = true;
  Handle(statement, message, origin, b, narrow);
  GCounting = false;
  return GAllocations;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string_view> fields = zel::fuzz::SplitFields(data, size, 2);
  const std::string_view pattern = fields[0];
  const std::string_view datagram = fields.size() > 1 ? fields[1] : std::string_view();
  const std::string_view message = datagram.empty() ? kEmptyDatagramText : datagram;

  const TOrigin origin = OriginOf(datagram);

  const zel::TStatementPattern statement(pattern);
  if (!statement.Valid()) {
    return 0;  // the statement_pattern target covers the errors
  }
  // Every argument, so that each can be checked whatever the pattern uses.
  TBuffers everything(zel::kEveryArgument, origin.Berlin);
  const std::span<const std::string_view> arguments = Arguments(message, origin, everything);
  Check(arguments[0] == message);
  Check(arguments[1] == ReferenceAddress(origin.Address));
  Check(arguments[2] == std::to_string(origin.Port));
  Check(arguments[3] == ReferenceTime(origin.Nanoseconds));
  const std::optional<int> priority = ReferencePriority(message);
  Check(arguments[4] == (priority ? std::to_string(*priority / 8) : ""));
  Check(arguments[5] == (priority ? std::to_string(*priority % 8) : ""));
  CheckHeaderArguments(arguments, message, origin);

  TDirectives directives(arguments);
  zel::ParsePattern(pattern, zel::kStatementArgumentCount, directives);
  if (directives.Total > kBuildLimit) {
    return 0;
  }
  // Rendered without the datagram: the statement text must not depend on it.
  const std::string sql = zel::fuzz::ModelOf(zel::fuzz::PatternItems(pattern)).Sql;
  Check(statement.Sql() == sql);

  // As the statement writer does: only the arguments the pattern uses.
  TBuffers buffers(statement.UsedArguments(), origin.Berlin);
  Handle(statement, message, origin, buffers);
  Check(statement.Sql() == sql);
  Check(buffers.Values.Count == statement.MarkerCount());
  Check(buffers.Values.Count == directives.List.size());
  for (std::size_t i = 0; i < buffers.Values.Count; ++i) {
    const std::string& value = buffers.Values.Values[i];
    Check(value == Formatted(directives.List[i], arguments[directives.List[i].ArgIndex]));
    Check(buffers.Wide[i] == ReferenceBound(value));
    Check(buffers.Narrow[i] == zel::WideToUtf8(ReferenceBound(value)));
  }

  // Steady state: the same datagram again on the buffers the first one left
  // allocates nothing. A shorter datagram may still need more room for a
  // value: a precision that backs off before a whole character of the longer
  // datagram takes cut-off bytes of the shorter one whole, a header field of
  // the shorter one (the body of a line whose header it cut off) may be
  // longer. So once the buffers have held each of them, none allocates
  // again. (A shorter datagram may also have a longer UTF-8 form, as a cut
  // sequence turns into Windows-1252 characters, so the UTF-8 buffers are
  // held to the same datagram only.)
  Check(CountAllocations(statement, message, origin, buffers, true) == 0);
  const std::string_view shorter[] = {message.substr(0, message.size() / 2),
                                      kEmptyDatagramText.substr(0, message.size())};
  for (const std::string_view text : shorter) {
    Handle(statement, text, origin, buffers, false);
  }
  Check(CountAllocations(statement, message, origin, buffers, false) == 0);
  for (const std::string_view text : shorter) {
    Check(CountAllocations(statement, text, origin, buffers, false) == 0);
  }
  Check(statement.Sql() == sql);
  return 0;
}
