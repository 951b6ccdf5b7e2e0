// The time stamps of syslog headers, read from the front of a text and turned
// into an instant (UTC), kept to the millisecond (further digits are cut):
//
//   ReadRfc3339Time  RFC 5424's TIMESTAMP, also sent where RFC 3164 has its
//                    own: 2003-10-11T22:14:15.003Z, 2003-08-24T05:14:15-07:00.
//                    "T" and "Z" may be lower case, the offset may leave out
//                    its colon (+0200), the fraction has any number of
//                    digits; without an offset the time is the sender zone's.
//   ReadBsdTime      RFC 3164's "Mmm dd hh:mm:ss" in the sender zone, the
//                    month's name in any letter case, the day with a leading
//                    space or zero or as one digit, and what devices add: a
//                    fraction (Oct 11 22:14:15.123456), a year before the
//                    time (Oct 11 2026 22:14:15) or after it, followed by a
//                    space or the end (Oct 11 22:14:15 2026), and before a ":" a zone abbreviation
//                    (Mar  1 18:48:50.483 UTC:), read as UTC for "UTC" and "GMT" and otherwise
//                    ignored. Without a year the time stamp's year is the latest one that puts it
//                    at most 31 days after the time of receipt: a December line received in January
//                    is last year's, a line from a device whose clock is a little ahead stays in
//                    the year of receipt.
//
// Each reader takes the longest time stamp at the start of the text and says
// how many bytes it took; what may follow it is the caller's rule. Seconds may
// be 60 (a leap second), which reads as the next minute's first second.
//
// Thread rules: pure and reentrant; the zone is only read.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

#include "relay/SenderTimeZone.h"

namespace zel {

struct TReadTime {
  std::size_t Length = 0;  // the bytes the time stamp takes; 0 when there is none
  // Its instant; nothing when the clock cannot hold it (before 1678 or after 2261).
  std::optional<std::chrono::system_clock::time_point> Time;
};

TReadTime ReadRfc3339Time(std::string_view text, const TSenderTimeZone& zone);
TReadTime ReadBsdTime(std::string_view text, std::chrono::system_clock::time_point receivedAt,
                      const TSenderTimeZone& zone);

// How far after the time of receipt a time stamp without a year may lie.
inline constexpr std::chrono::days kBsdYearLookAhead{31};

}  // namespace zel
