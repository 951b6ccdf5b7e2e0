// Tests for the statement arguments of a datagram: the leading priority and
// its facility and severity, the time of receipt in ISO 8601 UTC, the sender's
// address and port, the header's fields, and that only the arguments a
// pattern uses are formatted.
#include "relay/StatementArguments.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <string>
#include <string_view>

namespace zel {
namespace {

using namespace std::chrono;
using TTime = system_clock::time_point;

// An IPv4 sender, as the receiver gives it.
TSenderAddress V4(std::uint32_t address) {
  return TSenderAddress::FromIPv4(address);
}

constexpr std::size_t At(TStatementArgument argument) {
  return static_cast<std::size_t>(argument);
}

// A time of day on a date, plus nanoseconds.
TTime Utc(int y, unsigned m, unsigned d, int hh, int mm, int ss, std::int64_t ns = 0) {
  return sys_days(year(y) / month(m) / day(d)) + hours(hh) + minutes(mm) + seconds(ss) +
         duration_cast<system_clock::duration>(nanoseconds(ns));
}

TEST(StatementArguments, FacilityAndSeverityComeFromALeadingPriority) {
  const struct {
    const char* Name;
    std::string Message;
    const char* Facility;  // "" when there is no valid priority
    const char* Severity;
  } cases[] = {
      {"lowest", "<0>kernel emergency", "0", "0"},
      {"usual", "<13>Oct 11 22:14:15 host app: hello", "1", "5"},
      {"daemon error", "<27>x", "3", "3"},
      {"highest", "<191>local7 debug", "23", "7"},
      {"nothing after it", "<34>", "4", "2"},
      {"leading zero", "<01>x", "0", "1"},
      {"three digits, zeros", "<000>x", "0", "0"},
      {"beyond the highest", "<192>x", "", ""},
      {"far beyond", "<999>x", "", ""},
      {"four digits", "<1234>x", "", ""},
      {"four digits of zeros", "<0001>x", "", ""},
      {"no digits", "<>x", "", ""},
      {"no closing bracket", "<13 x", "", ""},
      {"message ends in the priority", "<13", "", ""},
      {"message is one bracket", "<", "", ""},
      {"no bracket", "13>x", "", ""},
      {"not at the start", " <13>x", "", ""},
      {"sign", "<+1>x", "", ""},
      {"letters", "<1a>x", "", ""},
      {"empty message", "", "", ""},
      {"empty datagram's text", "Len = 0", "", ""},
  };
  TStatementArguments arguments;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const auto values = arguments.Set(c.Message, V4(0), 0, TTime());
    EXPECT_EQ(values[At(TStatementArgument::Facility)], c.Facility);
    EXPECT_EQ(values[At(TStatementArgument::Severity)], c.Severity);
    // The message itself is never changed: the priority stays in it.
    EXPECT_EQ(values[At(TStatementArgument::Message)], c.Message);
  }
}

TEST(StatementArguments, TimeOfReceiptIsUtcCutToTheMillisecond) {
  const struct {
    const char* Name;
    TTime Time;
    const char* Text;
  } cases[] = {
      {"the example", Utc(2026, 12, 14, 9, 41, 7, 123'000'000), "2026-12-14T09:41:07.123Z"},
      {"the epoch", TTime(), "1970-01-01T00:00:00.000Z"},
      {"cut, not rounded", Utc(2026, 12, 14, 9, 41, 7, 123'999'999), "2026-12-14T09:41:07.123Z"},
      {"one millisecond", Utc(2026, 1, 2, 3, 4, 5, 1'000'000), "2026-01-02T03:04:05.001Z"},
      {"just under a millisecond", Utc(2026, 1, 2, 3, 4, 5, 999'999), "2026-01-02T03:04:05.000Z"},
      {"last moment of a day stays in it", Utc(2026, 12, 31, 23, 59, 59, 999'999'999),
       "2026-12-31T23:59:59.999Z"},
      {"first moment of a year", Utc(2027, 1, 1, 0, 0, 0), "2027-01-01T00:00:00.000Z"},
      {"leap day", Utc(2028, 2, 29, 12, 0, 0, 500'000'000), "2028-02-29T12:00:00.500Z"},
      {"after a leap day", Utc(2028, 2, 29, 24, 0, 0), "2028-03-01T00:00:00.000Z"},
      {"before the epoch, cut towards the past", TTime() - nanoseconds(1),
       "1969-12-31T23:59:59.999Z"},
      {"far ahead", Utc(2199, 7, 4, 1, 2, 3, 45'000'000), "2199-07-04T01:02:03.045Z"},
  };
  TStatementArguments arguments;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(arguments.Set("m", V4(0), 0, c.Time)[At(TStatementArgument::ReceivedAt)], c.Text);
  }
}

TEST(StatementArguments, SenderAddressAndPort) {
  const struct {
    std::uint32_t Address;
    const char* Text;
  } addresses[] = {
      {0x7F000001, "127.0.0.1"}, {0, "0.0.0.0"},           {0xFFFFFFFF, "255.255.255.255"},
      {0xC0000207, "192.0.2.7"}, {0x0A000100, "10.0.1.0"},  // zeros inside: no leading zeros, none
                                                            // dropped
  };
  std::array<char, kIPv4TextSize> text;
  TStatementArguments numeric;
  for (const auto& a : addresses) {
    EXPECT_EQ(FormatIPv4(a.Address, text), a.Text);
    EXPECT_EQ(numeric.Set("m", V4(a.Address), 514, TTime())[At(TStatementArgument::SenderAddress)],
              a.Text);
  }
  // An IPv6 sender in its RFC 5952 text (FormatSenderAddress's own table is
  // in the net tests).
  EXPECT_EQ(numeric.Set("m", *ParseAddressLiteral("2001:DB8:0:0:0:0:0:7"), 514,
                        TTime())[At(TStatementArgument::SenderAddress)],
            "2001:db8::7");
  TStatementArguments arguments;
  for (const std::uint16_t port : std::array<std::uint16_t, 4>{0, 7, 514, 65535}) {
    const auto values = arguments.Set("m", V4(0xC6336417u), port, TTime());
    EXPECT_EQ(values[At(TStatementArgument::SenderAddress)], "198.51.100.23");
    EXPECT_EQ(values[At(TStatementArgument::SenderPort)], std::to_string(port));
  }
}

// A datagram after another shows its own values only: nothing of a longer
// text before it is left over.
TEST(StatementArguments, EachDatagramReplacesTheValuesBeforeIt) {
  TStatementArguments arguments;
  arguments.Set("<191>a", V4(0xFFFFFFFFu), 65535, Utc(2026, 12, 14, 9, 41, 7));
  const auto values = arguments.Set("<0>b", V4(0x01020304u), 9, Utc(2027, 1, 1, 0, 0, 0));
  // No header: every header field empty, the body what follows the priority.
  const std::array<std::string_view, kStatementArgumentCount> expected = {
      "<0>b", "1.2.3.4", "9", "2027-01-01T00:00:00.000Z", "0", "0", "", "", "", "", "",
      "",     "b",       ""};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(values[i], expected[i]) << "argument " << i;
  }
  EXPECT_EQ(arguments.Set("no priority", V4(0), 0, TTime())[At(TStatementArgument::Facility)], "");
}

TEST(StatementArguments, OnlyTheArgumentsInUseAreFormatted) {
  const TTime time = Utc(2026, 12, 14, 9, 41, 7);
  TStatementArguments messageOnly(ArgumentBit(TStatementArgument::Message));
  const auto plain = messageOnly.Set("<13>m", V4(0x7F000001u), 514, time);
  EXPECT_EQ(plain[0], "<13>m");
  for (std::size_t i = 1; i < kStatementArgumentCount; ++i) {
    EXPECT_EQ(plain[i], "") << "argument " << i;
  }
  EXPECT_EQ(
      messageOnly.Set("<13>m", V4(0x7F000001u), 514, time)[At(TStatementArgument::SenderAddress)],
      "");
  // Either of facility and severity needs the priority: both are set.
  TStatementArguments severityOnly(ArgumentBit(TStatementArgument::Severity));
  const auto some = severityOnly.Set("<13>m", V4(0x7F000001u), 514, time);
  EXPECT_EQ(some[At(TStatementArgument::Facility)], "1");
  EXPECT_EQ(some[At(TStatementArgument::Severity)], "5");
  EXPECT_EQ(some[At(TStatementArgument::ReceivedAt)], "");
}

// Arguments 6 to 13 are the header's fields as the parser reads them (its
// own tests hold the many forms devices send): a time stamp without an
// offset in the sender's zone, written like argument 3.
TEST(StatementArguments, HeaderFieldsAreArguments6To13) {
  const TTime received = Utc(2026, 12, 14, 9, 41, 8);
  using TFields = std::array<std::string_view, 8>;  // 6 to 13
  const struct {
    const char* Name;
    std::string Message;
    TFields Fields;
  } cases[] = {
      {"RFC 5424",
       "<165>1 2026-12-14T10:41:07.003+01:00 web1 myapp 1234 ID47 [ex@32473 a=\"b\"] "
       "\xEF\xBB\xBFhello\n",
       {"web1", "myapp", "1234", "ID47", "2026-12-14T09:41:07.003Z", "[ex@32473 a=\"b\"]", "hello",
        "5424"}},
      {"RFC 5424 with NILVALUEs",
       "<13>1 - - - - - - body",
       {"", "", "", "", "", "", "body", "5424"}},
      // No offset: Berlin's winter time, an hour ahead of UTC.
      {"RFC 3164",
       "<38>Dec 14 10:41:07 fw1 sshd[42]: accepted",
       {"fw1", "sshd", "42", "", "2026-12-14T09:41:07.000Z", "", "accepted", "3164"}},
      {"no header", "<13>just text", {"", "", "", "", "", "", "just text", ""}},
      {"the empty datagram's text", "Len = 0", {"", "", "", "", "", "", "Len = 0", ""}},
  };
  TStatementArguments arguments(kEveryArgument, TSenderTimeZone::Load("Europe/Berlin"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const auto values = arguments.Set(c.Message, V4(0xC0000207u), 514, received);
    for (std::size_t i = 0; i < c.Fields.size(); ++i) {
      EXPECT_EQ(values[At(TStatementArgument::Hostname) + i], c.Fields[i]) << "argument " << 6 + i;
    }
    EXPECT_EQ(values[At(TStatementArgument::Message)], c.Message);
  }
  // Only a pattern that uses one of them has the header read.
  TStatementArguments withoutHeader(kEveryArgument & ~kHeaderArguments);
  const auto values = withoutHeader.Set(cases[0].Message, V4(0), 514, received);
  for (std::size_t i = At(TStatementArgument::Hostname); i < kStatementArgumentCount; ++i) {
    EXPECT_EQ(values[i], "") << "argument " << i;
  }
  TStatementArguments formatOnly(ArgumentBit(TStatementArgument::Format));
  EXPECT_EQ(formatOnly.Set(cases[2].Message, V4(0), 514, received)[At(TStatementArgument::Format)],
            "3164");
}

}  // namespace
}  // namespace zel
