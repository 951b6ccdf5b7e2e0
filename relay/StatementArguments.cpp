// TStatementArguments: a datagram's statement-pattern arguments formatted
// into fixed arrays (see StatementArguments.h).
#include "relay/StatementArguments.h"

#include <charconv>

#include "relay/SyslogHeader.h"
#include "relay/SyslogPriority.h"

namespace zel {
namespace {

// `value` as exactly `digits` decimal digits at `out`; returns the end.
char* PutDigits(char* out, unsigned value, int digits) {
  // Fills from the last digit backwards, which gives the leading zeros: 7 in three digits is
  // "007". A value too long loses its front digits: 12345 in four is "2345". No terminating zero
  // is written.
  for (int i = digits - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return out + digits;
}

template <std::size_t N>
std::string_view PutNumber(std::array<char, N>& out, unsigned value) {
  // The text has no terminating zero and lies in `out`, so the view holds until that array is
  // written again.
  const auto result = std::to_chars(out.data(), out.data() + out.size(), value);
  return {out.data(), static_cast<std::size_t>(result.ptr - out.data())};
}

}  // namespace

std::optional<std::uint8_t> LeadingPriority(std::string_view message) {
  if (const std::optional<TSyslogPriority> priority = ReadSyslogPriority(message)) {
    return priority->Value;
  }
  return std::nullopt;
}

std::string_view FormatUtcMilliseconds(std::chrono::system_clock::time_point time,
                                       std::span<char, kTimeTextSize> out) {
  using namespace std::chrono;
  // Rounds down, not towards zero, so that a time before 1970 also falls into the right day with a
  // time of day that is not negative. Parts of a millisecond are dropped: 1.9996 s becomes 1.999.
  const auto milliseconds = floor<std::chrono::milliseconds>(time);
  const auto day = floor<days>(milliseconds);
  const year_month_day date(day);
  const hh_mm_ss clock(milliseconds - day);
  // The text takes 24 characters, 17 digits and 7 separators, and `out` must hold them all.
  char* at = out.data();
  at = PutDigits(at, static_cast<unsigned>(static_cast<int>(date.year())), 4);
  *at++ = '-';
  at = PutDigits(at, static_cast<unsigned>(date.month()), 2);
  *at++ = '-';
  at = PutDigits(at, static_cast<unsigned>(date.day()), 2);
  *at++ = 'T';
  at = PutDigits(at, static_cast<unsigned>(clock.hours().count()), 2);
  *at++ = ':';
  at = PutDigits(at, static_cast<unsigned>(clock.minutes().count()), 2);
  *at++ = ':';
  at = PutDigits(at, static_cast<unsigned>(clock.seconds().count()), 2);
  *at++ = '.';
  at = PutDigits(at, static_cast<unsigned>(clock.subseconds().count()), 3);
  *at++ = 'Z';
  return {out.data(), static_cast<std::size_t>(at - out.data())};
}

// The returned views point into `message` and this object's own arrays, so they are good only
// while the message lives and until the next Set. Only arguments in use are formatted, which
// spares the work for the others; the message is just a view and is set without asking.
TStatementArguments::TTexts TStatementArguments::Set(
    std::string_view message, const TSenderAddress& senderAddress, std::uint16_t senderPort,
    std::chrono::system_clock::time_point receivedAt) {
  Slot(TStatementArgument::Message) = message;
  if (Uses(TStatementArgument::SenderAddress)) {
    Slot(TStatementArgument::SenderAddress) = FormatSenderAddress(senderAddress, FAddress);
  }
  if (Uses(TStatementArgument::SenderPort)) {
    Slot(TStatementArgument::SenderPort) = PutNumber(FPort, senderPort);
  }
  if (Uses(TStatementArgument::ReceivedAt)) {
    Slot(TStatementArgument::ReceivedAt) = FormatUtcMilliseconds(receivedAt, FTime);
  }
  // One number carries both values, so it is read once and both slots are filled even if one is
  // used. A priority of 165 gives facility 20 (165 / 8) and severity 5 (165 % 8). Without a
  // priority both are empty, which also replaces the texts of the datagram before.
  if (Uses(TStatementArgument::Facility) || Uses(TStatementArgument::Severity)) {
    const std::optional<std::uint8_t> priority = LeadingPriority(message);
    Slot(TStatementArgument::Facility) =
        priority ? PutNumber(FFacility, *priority / 8u) : std::string_view();
    Slot(TStatementArgument::Severity) =
        priority ? PutNumber(FSeverity, *priority % 8u) : std::string_view();
  }
  // One parse serves all the header arguments, and is skipped when the mask shows none in use.
  if ((FUsed & kHeaderArguments) != 0) {
    SetHeader(message, receivedAt);
  }
  return FViews;
}

void TStatementArguments::SetHeader(std::string_view message,
                                    std::chrono::system_clock::time_point receivedAt) {
  const TSyslogHeader header = ParseSyslogHeader(message, receivedAt, FZone);
  Slot(TStatementArgument::Hostname) = header.Hostname;
  Slot(TStatementArgument::AppName) = header.AppName;
  Slot(TStatementArgument::ProcId) = header.ProcId;
  Slot(TStatementArgument::MsgId) = header.MsgId;
  // Has an array of its own, because FTime may hold the time of receipt for the same datagram. A
  // header without a time gives an empty text, not the time of receipt.
  Slot(TStatementArgument::ReportedTime) =
      header.ReportedTime ? FormatUtcMilliseconds(*header.ReportedTime, FReportedTime)
                          : std::string_view();
  Slot(TStatementArgument::StructuredData) = header.StructuredData;
  Slot(TStatementArgument::Body) = header.Body;
  Slot(TStatementArgument::Format) = SyslogFormatText(header.Format);
}

}  // namespace zel
