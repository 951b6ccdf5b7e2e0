// TStatementArguments: the arguments of the statement pattern ([sql] Pattern)
// for one datagram, as texts:
//
//   0  the message text
//   1  the sender's address: dotted for IPv4 (192.0.2.7), also for an IPv4
//      sender that reached a dual-stack IPv6 socket, else the RFC 5952 text
//      of the IPv6 address (2001:db8::7)
//   2  the sender's port, decimal
//   3  the time of receipt in UTC, ISO 8601 with milliseconds
//      (2026-12-14T09:41:07.123Z), cut (never rounded) to the millisecond
//   4  the facility and
//   5  the severity, decimal, from a priority "<PRI>" at the very start of
//      the message: "<", 1 to 3 digits (leading zeros allowed), ">", a value
//      from 0 to 191 (facility = PRI / 8, severity = PRI % 8); both empty
//      when the message does not start with one
//   6  the header's HOSTNAME,
//   7  APP-NAME (RFC 3164: the tag's name),
//   8  PROCID (RFC 3164: the tag's "[pid]"),
//   9  MSGID (RFC 5424 only),
//  10  the reported time, the header's time stamp in UTC, written as
//      argument 3 (a stamp without an offset read in the sender's zone),
//  11  STRUCTURED-DATA verbatim (RFC 5424 only),
//  12  the message body, what follows the header (the whole message after
//      its <PRI> where it has no header), and
//  13  the header's format, "5424", "3164" or empty; each of 6 to 13 empty
//      where the header has no such field (see ParseSyslogHeader)
//
// Every text is formatted into a fixed array of the object or views the
// message, so preparing a datagram's arguments allocates nothing; only the
// arguments a pattern uses are formatted (the others stay empty), and the
// header is parsed only when the pattern uses one of 6 to 13.
//
// Thread rules: an object is used by one thread at a time; the functions are
// pure and reentrant.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "net/SenderAddress.h"
#include "relay/SenderTimeZone.h"

namespace zel {

// The statement pattern's arguments by index.
enum class TStatementArgument : std::uint32_t {
  Message = 0,
  SenderAddress = 1,
  SenderPort = 2,
  ReceivedAt = 3,
  Facility = 4,
  Severity = 5,
  Hostname = 6,
  AppName = 7,
  ProcId = 8,
  MsgId = 9,
  ReportedTime = 10,
  StructuredData = 11,
  Body = 12,
  Format = 13,
};
inline constexpr std::uint32_t kStatementArgumentCount = 14;

// A set of arguments: bit i stands for argument i.
using TArgumentSet = std::uint32_t;
inline constexpr TArgumentSet ArgumentBit(TStatementArgument argument) {
  return TArgumentSet{1} << static_cast<std::uint32_t>(argument);
}
inline constexpr TArgumentSet kEveryArgument = (TArgumentSet{1} << kStatementArgumentCount) - 1;
// The arguments read from the syslog header, 6 to 13.
inline constexpr TArgumentSet kHeaderArguments =
    kEveryArgument & ~((ArgumentBit(TStatementArgument::Hostname)) - 1);

// The priority of a message that starts with a valid "<PRI>", else nothing.
std::optional<std::uint8_t> LeadingPriority(std::string_view message);

// Room for the time's text.
inline constexpr std::size_t kTimeTextSize = 24;  // 2026-12-14T09:41:07.123Z

// `time` as ISO 8601 UTC with milliseconds in `out`, cut to the millisecond
// towards the past, so a time never reads as later than it was (nor as the
// next day). The clock's range (the years 1678 to 2262) has four-digit years
// only.
std::string_view FormatUtcMilliseconds(std::chrono::system_clock::time_point time,
                                       std::span<char, kTimeTextSize> out);

class TStatementArguments {
 public:
  // The arguments in `used` are formatted, the others left empty; a header
  // time stamp without an offset is read in `zone`.
  explicit TStatementArguments(TArgumentSet used = kEveryArgument, TSenderTimeZone zone = {})
      : FUsed(used), FZone(zone) {}

  using TTexts = std::span<const std::string_view, kStatementArgumentCount>;

  // The arguments of one datagram: the sender's address is formatted only
  // when it is used; the message is viewed, not copied, and must outlive the
  // use of the result. Valid until the next call.
  TTexts Set(std::string_view message, const TSenderAddress& senderAddress,
             std::uint16_t senderPort, std::chrono::system_clock::time_point receivedAt);

 private:
  bool Uses(TStatementArgument argument) const { return (FUsed & ArgumentBit(argument)) != 0; }
  std::string_view& Slot(TStatementArgument argument) {
    return FViews[static_cast<std::size_t>(argument)];
  }

  // Arguments 6 to 13 of `message`.
  void SetHeader(std::string_view message, std::chrono::system_clock::time_point receivedAt);

  TArgumentSet FUsed;
  TSenderTimeZone FZone;
  std::array<char, kSenderAddressTextSize> FAddress{};
  std::array<char, 5> FPort{};
  std::array<char, kTimeTextSize> FTime{};
  std::array<char, 2> FFacility{};
  std::array<char, 1> FSeverity{};
  std::array<char, kTimeTextSize> FReportedTime{};
  std::array<std::string_view, kStatementArgumentCount> FViews{};
};

}  // namespace zel
