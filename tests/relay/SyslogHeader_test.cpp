// Tests for the syslog header parser: one table of datagrams (the RFCs' own
// examples, what real devices send, malformed and truncated headers,
// NILVALUEs, the BOM, every time form and the year turn) with the fields each
// must give; and the sender time zone it reads local times in.
#include "relay/SyslogHeader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>

#include "relay/SenderTimeZone.h"

namespace zel {
namespace {

using namespace std::chrono;
using TTime = system_clock::time_point;

// Builds the instant from calendar fields by adding the time of day to midnight UTC. The fields
// are not checked, so a caller must pass a date that exists.
TTime Utc(int y, unsigned m, unsigned d, int hh, int mm, int ss, int ms = 0) {
  return sys_days(year(y) / month(m) / day(d)) + hours(hh) + minutes(mm) + seconds(ss) +
         milliseconds(ms);
}

// ISO 8601 UTC with milliseconds, "" for none: how the table writes times.
std::string Iso(std::optional<TTime> time) {
  // An absent time becomes the empty text that TCase::Time holds by default, so a row without a
  // Time demands that the parser reported none.
  if (!time) {
    return "";
  }
  // Rounds toward the past rather than toward zero. The two differ only before 1970, where cutting
  // toward zero would move a time forward by up to a millisecond.
  const auto ms = floor<milliseconds>(*time);
  // Midnight of the same UTC day. Subtracting it from ms leaves a time of day that is never
  // negative, which the clock fields below rely on: 09:41:07.123 is what remains of kReceived.
  const auto dayStart = floor<days>(ms);
  const year_month_day date(dayStart);
  const hh_mm_ss clock(ms - dayStart);
  // The text for a four-digit year takes 24 characters and a terminating NUL, so 32 bytes leave
  // room to spare.
  char text[32];
  // The casts give each argument exactly the type its format expects. The count types of chrono
  // durations differ between standard libraries, and a mismatch in a variadic call is undefined
  // behaviour.
  std::snprintf(
      text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
      static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
      static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
      static_cast<int>(clock.seconds().count()), static_cast<int>(clock.subseconds().count()));
  return text;
}

// The time of receipt of most rows: 2026-12-14T09:41:07.123Z.
const TTime kReceived = Utc(2026, 12, 14, 9, 41, 7, 123);

// One datagram and everything the parser must make of it. Rows use designated initialisers and
// name only what differs from the defaults, but a field left out is still checked: it must come
// back empty. Initialisers have to follow the order of declaration, so a new member belongs where
// the rows can name it in sequence.
struct TCase {
  // Shown with each failure through SCOPED_TRACE, which is the only way to tell the rows apart in
  // the test's output.
  const char* Name;
  // A std::string rather than a C string, since a datagram may contain NUL bytes; the row on
  // trailing CR, LF and NUL passes a length for that reason. The fields of the parsed header point
  // into this string.
  std::string Message;
  // Counts only for a stamp that does not state its own offset. With Europe/Berlin, Dec 14
  // 10:41:07 becomes 09:41:07 UTC, while the Cisco row that shows UTC keeps 18:48:50.483 although
  // its sender zone is Berlin. An hour that the clocks show twice is read as the first, and one
  // that they skip becomes the moment of the change: 02:30 on March 29 gives 01:00 UTC.
  const char* Zone = "UTC";  // the sender time zone
  // Supplies the year that a BSD stamp lacks. The rows expect the latest year that puts the stamp
  // no more than 31 days after receipt. Received on November 30, 2026 at 12:00, a stamp of Dec 31
  // 12:00:00 is exactly 31 days ahead and stays in 2026; one millisecond more makes it 2025.
  // Received on January 2, 2027, Dec 31 falls in 2026, and Feb 29 goes back to the nearest year
  // that has such a day, from 2026 to 2024.
  TTime Received = kReceived;
  // Follows from the header's shape and not from the kind of time stamp: an RFC 3339 time directly
  // after the priority still counts as "3164", since the version number is missing. An empty text
  // means that no header was recognised; the fields are then empty and the text goes to the body.
  const char* Format = "";  // "5424", "3164" or ""
  // Empty for a NILVALUE and also when a BSD line has a tag right after the time: in "Dec 14
  // 10:41:07 filterlog: 5" the word ends in a colon, so it is the program and not the host. Colons
  // inside a word do not make it a tag, which is why 2001:db8::7 is still read as a host name.
  const char* Hostname = "";
  // In a BSD line the tag ends at its first colon, whether a space follows or not:
  // "LogParser:EventLog: The" gives LogParser and leaves "EventLog: The" to the body. A word
  // without a colon or a numeric pid is no tag, so "Use the BFG!" is all body.
  const char* AppName = "";
  // The digits between the brackets of a BSD tag, or the field of that name in RFC 5424.
  // "kernel[-]" gives an empty one but keeps the tag, whereas "app[main]" is no tag at all and
  // stays in the body whole.
  const char* ProcId = "";
  // Filled only by RFC 5424 rows, as a BSD header has no such field.
  const char* MsgId = "";
  // The raw text with its brackets, all elements together and escapes left as sent. An escaped
  // quote does not end a value, so the ] in a="x\"]y" belongs to the value and not to the element.
  // If the data is not closed, or runs into the message as in "[id]x", this stays empty and the
  // text becomes the body.
  const char* StructuredData = "";
  // What is left once the header is taken off. A leading BOM and trailing CR, LF and NUL bytes are
  // dropped, and only one space is taken as separator, so doubled spaces leave " x". When no
  // header is recognised the body starts after the priority; a priority out of range, such as
  // <192>, is not taken off either.
  const char* Body = "";
  // Digits beyond milliseconds are cut and not rounded: .999999999 gives .999. A row may have a
  // format and still no time, either because the sender wrote a NILVALUE or because the date does
  // not fit the clock. The rows for the years 1600 and 9999 count on that, as a system_clock of
  // 64-bit nanoseconds reaches only from 1677 to 2262. A leap second, 23:59:60, becomes the first
  // second of the next day.
  const char* Time = "";  // the reported time, ISO 8601 UTC; "" for none
};

// clang-format off
const TCase kCases[] = {
  // RFC 5424's examples.
  {.Name = "5424 example 1: BOM, no procid",
   .Message = "<34>1 2003-10-11T22:14:15.003Z mymachine.example.com su - ID47 - \xEF\xBB\xBF'su root' failed for lonvick on /dev/pts/8",
   .Format = "5424", .Hostname = "mymachine.example.com", .AppName = "su", .MsgId = "ID47",
   .Body = "'su root' failed for lonvick on /dev/pts/8", .Time = "2003-10-11T22:14:15.003Z"},
  {.Name = "5424 example 2: offset, microseconds",
   .Message = "<165>1 2003-08-24T05:14:15.000003-07:00 192.0.2.1 myproc 8710 - - %% It's time to make the do-nuts.",
   .Format = "5424", .Hostname = "192.0.2.1", .AppName = "myproc", .ProcId = "8710",
   .Body = "%% It's time to make the do-nuts.", .Time = "2003-08-24T12:14:15.000Z"},
  {.Name = "5424 example 3: structured data and message",
   .Message = "<165>1 2003-10-11T22:14:15.003Z mymachine.example.com evntslog - ID47 [exampleSDID@32473 iut=\"3\" eventSource=\"Application\" eventID=\"1011\"] \xEF\xBB\xBF" "An application event log entry...",
   .Format = "5424", .Hostname = "mymachine.example.com", .AppName = "evntslog", .MsgId = "ID47",
   .StructuredData = "[exampleSDID@32473 iut=\"3\" eventSource=\"Application\" eventID=\"1011\"]",
   .Body = "An application event log entry...", .Time = "2003-10-11T22:14:15.003Z"},
  {.Name = "5424 example 4: two elements, no message",
   .Message = "<165>1 2003-10-11T22:14:15.003Z mymachine.example.com evntslog - ID47 [exampleSDID@32473 iut=\"3\" eventSource=\"Application\" eventID=\"1011\"][examplePriority@32473 class=\"high\"]",
   .Format = "5424", .Hostname = "mymachine.example.com", .AppName = "evntslog", .MsgId = "ID47",
   .StructuredData = "[exampleSDID@32473 iut=\"3\" eventSource=\"Application\" eventID=\"1011\"][examplePriority@32473 class=\"high\"]",
   .Time = "2003-10-11T22:14:15.003Z"},
  // RFC 3164's examples.
  {.Name = "3164 example 1",
   .Message = "<34>Oct 11 22:14:15 mymachine su: 'su root' failed for lonvick on /dev/pts/8",
   .Format = "3164", .Hostname = "mymachine", .AppName = "su",
   .Body = "'su root' failed for lonvick on /dev/pts/8", .Time = "2026-10-11T22:14:15.000Z"},
  {.Name = "3164 example 2: no tag",
   .Message = "<13>Feb  5 17:32:18 10.0.0.99 Use the BFG!",
   .Format = "3164", .Hostname = "10.0.0.99", .Body = "Use the BFG!", .Time = "2026-02-05T17:32:18.000Z"},
  {.Name = "3164 example 3: a zone and year where the host belongs",
   .Message = "<165>Aug 24 05:34:00 CST 1987 mymachine myproc[10]: %% It's time to make the do-nuts.",
   .Format = "3164", .Hostname = "CST", .Body = "1987 mymachine myproc[10]: %% It's time to make the do-nuts.",
   .Time = "2026-08-24T05:34:00.000Z"},
  {.Name = "3164 example 4: no valid time stamp",
   .Message = "<0>1990 Oct 22 10:52:01 TZ-6 scapegoat.dmz.example.org 10.1.2.3 sched[0]: That's All Folks!",
   .Body = "1990 Oct 22 10:52:01 TZ-6 scapegoat.dmz.example.org 10.1.2.3 sched[0]: That's All Folks!"},

  // What devices and programs send.
  {.Name = "logger --rfc3164",
   .Message = "<13>Dec 14 21:42:18 vm myapp: hello world", .Received = Utc(2026, 12, 14, 21, 42, 18, 900),
   .Format = "3164", .Hostname = "vm", .AppName = "myapp", .Body = "hello world", .Time = "2026-12-14T21:42:18.000Z"},
  {.Name = "logger --rfc3164 -i",
   .Message = "<13>Dec 14 21:42:18 vm myapp[17424]: hello world",
   .Format = "3164", .Hostname = "vm", .AppName = "myapp", .ProcId = "17424", .Body = "hello world",
   .Time = "2026-12-14T21:42:18.000Z"},
  {.Name = "logger --rfc5424",
   .Message = "<13>1 2026-12-14T21:42:18.816798+00:00 vm myapp - - [timeQuality tzKnown=\"1\" isSynced=\"0\"] hello world",
   .Format = "5424", .Hostname = "vm", .AppName = "myapp", .StructuredData = "[timeQuality tzKnown=\"1\" isSynced=\"0\"]",
   .Body = "hello world", .Time = "2026-12-14T21:42:18.816Z"},
  {.Name = "logger --rfc5424 -i --msgid --sd-id",
   .Message = "<13>1 2026-12-14T21:42:18.862109+00:00 vm myapp 17425 ID47 [timeQuality tzKnown=\"1\" isSynced=\"0\"][exampleSDID@32473 iut=\"3\"] hello world",
   .Format = "5424", .Hostname = "vm", .AppName = "myapp", .ProcId = "17425", .MsgId = "ID47",
   .StructuredData = "[timeQuality tzKnown=\"1\" isSynced=\"0\"][exampleSDID@32473 iut=\"3\"]",
   .Body = "hello world", .Time = "2026-12-14T21:42:18.862Z"},
  {.Name = "logger --rfc5424=notime,notq",
   .Message = "<13>1 - vm myapp - - - hello world",
   .Format = "5424", .Hostname = "vm", .AppName = "myapp", .Body = "hello world"},
  {.Name = "journald forwarding: no host name, day padded with a space",
   .Message = "<30>Dec  4 10:00:00 systemd[1]: Started Session 5 of user root.",
   .Format = "3164", .AppName = "systemd", .ProcId = "1", .Body = "Started Session 5 of user root.",
   .Time = "2026-12-04T10:00:00.000Z"},
  {.Name = "systemd-netlogd, RFC 5424",
   .Message = "<30>1 2026-12-14T10:41:07.123456+01:00 web1 sshd 1234 - - Accepted publickey for root",
   .Format = "5424", .Hostname = "web1", .AppName = "sshd", .ProcId = "1234",
   .Body = "Accepted publickey for root", .Time = "2026-12-14T09:41:07.123Z"},
  {.Name = "systemd-netlogd, RFC 3339 time in an RFC 3164 header",
   .Message = "<30>2026-12-14T10:41:07.123456+01:00 web1 sshd[1234]: Accepted publickey for root",
   .Format = "3164", .Hostname = "web1", .AppName = "sshd", .ProcId = "1234",
   .Body = "Accepted publickey for root", .Time = "2026-12-14T09:41:07.123Z"},
  {.Name = "systemd-netlogd, no pid",
   .Message = "<6>2026-12-14T10:41:07.5+01:00 web1 kernel[-]: eth0: link up",
   .Format = "3164", .Hostname = "web1", .AppName = "kernel", .Body = "eth0: link up",
   .Time = "2026-12-14T09:41:07.500Z"},
  {.Name = "Cisco IOS: sequence number, unsynchronised clock, milliseconds",
   .Message = "<189>34: *Mar  1 18:48:50.483: %SYS-5-CONFIG_I: Configured from console by vty2 (10.34.195.36)",
   .Format = "3164", .AppName = "%SYS-5-CONFIG_I", .Body = "Configured from console by vty2 (10.34.195.36)",
   .Time = "2026-03-01T18:48:50.483Z"},
  {.Name = "Cisco IOS: show-timezone UTC beats the sender zone",
   .Message = "<189>35: *Mar  1 18:48:50.483 UTC: %SYS-5-CONFIG_I: Configured from console by vty2 (10.34.195.36)",
   .Zone = "Europe/Berlin",
   .Format = "3164", .AppName = "%SYS-5-CONFIG_I", .Body = "Configured from console by vty2 (10.34.195.36)",
   .Time = "2026-03-01T18:48:50.483Z"},
  {.Name = "Cisco IOS: year, local zone shown, clock lost its NTP peer",
   .Message = "<187>36: .Dec 14 2026 09:30:00.123 CET: %LINK-3-UPDOWN: Interface GigabitEthernet0/1, changed state to down",
   .Zone = "Europe/Berlin",
   .Format = "3164", .AppName = "%LINK-3-UPDOWN", .Body = "Interface GigabitEthernet0/1, changed state to down",
   .Time = "2026-12-14T08:30:00.123Z"},
  {.Name = "Cisco IOS: no sequence number",
   .Message = "<190>*Mar  1 00:04:47: %LINEPROTO-5-UPDOWN: Line protocol on Interface Vlan1, changed state to up",
   .Format = "3164", .AppName = "%LINEPROTO-5-UPDOWN", .Body = "Line protocol on Interface Vlan1, changed state to up",
   .Time = "2026-03-01T00:04:47.000Z"},
  {.Name = "Cisco IOS: uptime instead of a date",
   .Message = "<189>37: 00:00:46: %LINK-3-UPDOWN: Interface Port-channel1, changed state to up",
   .Body = "37: 00:00:46: %LINK-3-UPDOWN: Interface Port-channel1, changed state to up"},
  {.Name = "Juniper Junos",
   .Message = "<28>Dec 14 10:41:07 fw1 mgd[4711]: UI_COMMIT: User 'admin' requested 'commit' operation",
   .Format = "3164", .Hostname = "fw1", .AppName = "mgd", .ProcId = "4711",
   .Body = "UI_COMMIT: User 'admin' requested 'commit' operation", .Time = "2026-12-14T10:41:07.000Z"},
  {.Name = "Juniper Junos, structured-data format",
   .Message = "<165>1 2026-12-14T09:17:15.719Z router1 mgd 3046 UI_DBASE_LOGOUT_EVENT [junos@2636.1.1.1.2.18 username=\"regress\"] User 'regress' exiting configuration mode",
   .Format = "5424", .Hostname = "router1", .AppName = "mgd", .ProcId = "3046", .MsgId = "UI_DBASE_LOGOUT_EVENT",
   .StructuredData = "[junos@2636.1.1.1.2.18 username=\"regress\"]",
   .Body = "User 'regress' exiting configuration mode", .Time = "2026-12-14T09:17:15.719Z"},
  {.Name = "FortiGate: key=value pairs, no header",
   .Message = "<189>date=2026-12-14 time=10:41:07 devname=\"FGT60F\" logid=\"0000000013\" type=\"traffic\"",
   .Body = "date=2026-12-14 time=10:41:07 devname=\"FGT60F\" logid=\"0000000013\" type=\"traffic\""},
  {.Name = "Palo Alto: CSV after the host name",
   .Message = "<14>Dec 14 10:41:07 PA-VM 1,2026/12/14 10:41:07,012801000000,TRAFFIC,end,2560",
   .Format = "3164", .Hostname = "PA-VM", .Body = "1,2026/12/14 10:41:07,012801000000,TRAFFIC,end,2560",
   .Time = "2026-12-14T10:41:07.000Z"},
  {.Name = "pfSense filterlog: no host name",
   .Message = "<134>Dec 14 10:41:07 filterlog: 5,,,1000000103,igb1,match,block,in,4",
   .Format = "3164", .AppName = "filterlog", .Body = "5,,,1000000103,igb1,match,block,in,4",
   .Time = "2026-12-14T10:41:07.000Z"},
  {.Name = "MikroTik RouterOS with BSD syslog: topics, no tag",
   .Message = "<30>Dec 14 10:41:07 MikroTik system,info,account user admin logged in from 192.0.2.10 via ssh",
   .Format = "3164", .Hostname = "MikroTik", .Body = "system,info,account user admin logged in from 192.0.2.10 via ssh",
   .Time = "2026-12-14T10:41:07.000Z"},
  {.Name = "MikroTik RouterOS default: no time stamp",
   .Message = "<30>system,info user admin logged in", .Body = "system,info user admin logged in"},
  {.Name = "HP ProCurve: event number after the address",
   .Message = "<14>Dec 14 10:41:07 10.0.0.5 00076 ports: port 1 is now on-line",
   .Format = "3164", .Hostname = "10.0.0.5", .Body = "00076 ports: port 1 is now on-line",
   .Time = "2026-12-14T10:41:07.000Z"},
  {.Name = "Ubiquiti EdgeRouter firewall",
   .Message = "<4>Dec 14 10:41:07 ubnt kernel: [WAN_LOCAL-default-D]IN=eth0 OUT= SRC=192.0.2.9",
   .Format = "3164", .Hostname = "ubnt", .AppName = "kernel", .Body = "[WAN_LOCAL-default-D]IN=eth0 OUT= SRC=192.0.2.9",
   .Time = "2026-12-14T10:41:07.000Z"},
  {.Name = "NXLog, Windows events as BSD syslog",
   .Message = "<14>Dec 14 10:41:07 WIN-SRV01 Microsoft-Windows-Security-Auditing[628]: An account was successfully logged on.",
   .Zone = "Europe/Berlin",
   .Format = "3164", .Hostname = "WIN-SRV01", .AppName = "Microsoft-Windows-Security-Auditing", .ProcId = "628",
   .Body = "An account was successfully logged on.", .Time = "2026-12-14T09:41:07.000Z"},
  {.Name = "NXLog, Windows events as RFC 5424",
   .Message = "<14>1 2026-12-14T10:41:07.000000+01:00 WIN-SRV01 Microsoft-Windows-Security-Auditing 628 - [NXLOG@14506 EventReceivedTime=\"2026-12-14 10:41:07\" EventID=\"4624\"] An account was successfully logged on.",
   .Format = "5424", .Hostname = "WIN-SRV01", .AppName = "Microsoft-Windows-Security-Auditing", .ProcId = "628",
   .StructuredData = "[NXLOG@14506 EventReceivedTime=\"2026-12-14 10:41:07\" EventID=\"4624\"]",
   .Body = "An account was successfully logged on.", .Time = "2026-12-14T09:41:07.000Z"},
  {.Name = "Log Parser, Windows events: no space after the tag",
   .Message = "<46>Apr 18 18:48:04 MYSERVER-M LogParser:EventLog: The Event log service was started.",
   .Format = "3164", .Hostname = "MYSERVER-M", .AppName = "LogParser", .Body = "EventLog: The Event log service was started.",
   .Time = "2026-04-18T18:48:04.000Z"},
  {.Name = "Snare, Windows events: tab-separated, no tag",
   .Message = "<13>Dec 14 10:41:07 WIN-SRV01 MSWinEventLog\t1\tSecurity\t4711\tMon Dec 14 10:41:07 2026\t4624",
   .Format = "3164", .Hostname = "WIN-SRV01", .Body = "MSWinEventLog\t1\tSecurity\t4711\tMon Dec 14 10:41:07 2026\t4624",
   .Time = "2026-12-14T10:41:07.000Z"},

  // Tolerance: what the parser accepts beyond the letter of the RFCs.
  {.Name = "trailing CR, LF and NUL belong to no field",
   .Message = std::string("<13>Dec 14 10:41:07 host app: text\r\n\0", 38),
   .Format = "3164", .Hostname = "host", .AppName = "app", .Body = "text", .Time = "2026-12-14T10:41:07.000Z"},
  {.Name = "5424 message with a trailing LF",
   .Message = "<13>1 - host app - - - text\n", .Format = "5424", .Hostname = "host", .AppName = "app", .Body = "text"},
  {.Name = "no priority, RFC 3164 header",
   .Message = "Dec 14 10:41:07 host app: text",
   .Format = "3164", .Hostname = "host", .AppName = "app", .Body = "text", .Time = "2026-12-14T10:41:07.000Z"},
  {.Name = "no priority, RFC 5424 header",
   .Message = "1 - host app - - - text", .Format = "5424", .Hostname = "host", .AppName = "app", .Body = "text"},
  {.Name = "priority with leading zeros",
   .Message = "<013>Dec 14 10:41:07 host app: text",
   .Format = "3164", .Hostname = "host", .AppName = "app", .Body = "text", .Time = "2026-12-14T10:41:07.000Z"},
  {.Name = "priority out of range: no priority, no header",
   .Message = "<192>Dec 14 10:41:07 host app: text", .Body = "<192>Dec 14 10:41:07 host app: text"},
  {.Name = "one-digit day after one space", .Message = "<13>Dec 4 10:41:07 host app: x",
   .Format = "3164", .Hostname = "host", .AppName = "app", .Body = "x", .Time = "2026-12-04T10:41:07.000Z"},
  {.Name = "day with a leading zero", .Message = "<13>Dec 04 10:41:07 host app: x",
   .Format = "3164", .Hostname = "host", .AppName = "app", .Body = "x", .Time = "2026-12-04T10:41:07.000Z"},
  {.Name = "month in capitals", .Message = "<13>DEC 14 10:41:07 host app: x",
   .Format = "3164", .Hostname = "host", .AppName = "app", .Body = "x", .Time = "2026-12-14T10:41:07.000Z"},
  {.Name = "year after the time", .Message = "<13>Dec 14 10:41:07 2025 host app: x",
   .Format = "3164", .Hostname = "host", .AppName = "app", .Body = "x", .Time = "2025-12-14T10:41:07.000Z"},
  {.Name = "year before the time", .Message = "<13>Dec 14 2025 10:41:07 host app: x",
   .Format = "3164", .Hostname = "host", .AppName = "app", .Body = "x", .Time = "2025-12-14T10:41:07.000Z"},
  {.Name = "doubled spaces between the fields", .Message = "<13>Dec 14 10:41:07  host  app:  x",
   .Format = "3164", .Hostname = "host", .AppName = "app", .Body = " x", .Time = "2026-12-14T10:41:07.000Z"},
  {.Name = "IPv6 address as host name", .Message = "<13>Dec 14 10:41:07 2001:db8::7 app: x",
   .Format = "3164", .Hostname = "2001:db8::7", .AppName = "app", .Body = "x", .Time = "2026-12-14T10:41:07.000Z"},
  {.Name = "no host name, tag without a colon", .Message = "<13>Dec 14 10:41:07 su[12] x",
   .Format = "3164", .AppName = "su", .ProcId = "12", .Body = "x", .Time = "2026-12-14T10:41:07.000Z"},
  {.Name = "the issue's example without host name", .Message = "<13>Dec 14 10:00:00 su[12]: 'su root' failed",
   .Format = "3164", .AppName = "su", .ProcId = "12", .Body = "'su root' failed", .Time = "2026-12-14T10:00:00.000Z"},
  {.Name = "pid that is not a number: no tag", .Message = "<13>Dec 14 10:41:07 host app[main]: x",
   .Format = "3164", .Hostname = "host", .Body = "app[main]: x", .Time = "2026-12-14T10:41:07.000Z"},
  {.Name = "tag with a path", .Message = "<22>Dec 14 10:41:07 mx postfix/smtpd[2211]: connect from x",
   .Format = "3164", .Hostname = "mx", .AppName = "postfix/smtpd", .ProcId = "2211", .Body = "connect from x",
   .Time = "2026-12-14T10:41:07.000Z"},

  // Truncated and malformed headers.
  {.Name = "empty datagram", .Message = ""},
  {.Name = "the empty datagram's text", .Message = "Len = 0", .Body = "Len = 0"},
  {.Name = "priority alone", .Message = "<13>"},
  {.Name = "plain text", .Message = "<13>just some text", .Body = "just some text"},
  {.Name = "3164 ends after the time", .Message = "<13>Dec 14 10:41:07",
   .Format = "3164", .Time = "2026-12-14T10:41:07.000Z"},
  {.Name = "3164 ends after the host name", .Message = "<13>Dec 14 10:41:07 host",
   .Format = "3164", .Hostname = "host", .Time = "2026-12-14T10:41:07.000Z"},
  {.Name = "3164 time cut short", .Message = "<13>Dec 14 10:41", .Body = "Dec 14 10:41"},
  {.Name = "3164 time run into a word", .Message = "<13>Dec 14 10:41:07host x", .Body = "Dec 14 10:41:07host x"},
  {.Name = "3164 day that does not exist", .Message = "<13>Apr 31 10:41:07 host x", .Body = "Apr 31 10:41:07 host x"},
  {.Name = "3164 hour 24", .Message = "<13>Dec 14 24:00:00 host x", .Body = "Dec 14 24:00:00 host x"},
  {.Name = "3164 month that does not exist", .Message = "<13>Dex 14 10:41:07 host x", .Body = "Dex 14 10:41:07 host x"},
  {.Name = "5424 ends after the host name", .Message = "<13>1 2026-12-14T09:41:07Z host",
   .Format = "5424", .Hostname = "host", .Time = "2026-12-14T09:41:07.000Z"},
  {.Name = "5424 ends after the version", .Message = "<13>1 ", .Body = "1 "},
  {.Name = "5424 with a time that is not one", .Message = "<13>1 yesterday host app - - - x",
   .Body = "1 yesterday host app - - - x"},
  {.Name = "5424 with a date that does not exist", .Message = "<13>1 2026-02-29T00:00:00Z host app - - - x",
   .Body = "1 2026-02-29T00:00:00Z host app - - - x"},
  {.Name = "5424 every field NILVALUE", .Message = "<13>1 - - - - - -", .Format = "5424"},
  {.Name = "5424 NILVALUE run into the message", .Message = "<13>1 - h a - - -x",
   .Format = "5424", .Hostname = "h", .AppName = "a", .Body = "-x"},
  {.Name = "5424 without structured data", .Message = "<13>1 2026-12-14T09:41:07Z host app 12 ID7 plain text",
   .Format = "5424", .Hostname = "host", .AppName = "app", .ProcId = "12", .MsgId = "ID7", .Body = "plain text",
   .Time = "2026-12-14T09:41:07.000Z"},
  {.Name = "5424 structured data not closed", .Message = "<13>1 - h a - - [id a=\"b] c\"",
   .Format = "5424", .Hostname = "h", .AppName = "a", .Body = "[id a=\"b] c\""},
  {.Name = "5424 structured data with escapes", .Message = "<13>1 - h a - - [id a=\"x\\\"]y\" b=\"\\\\\"] m",
   .Format = "5424", .Hostname = "h", .AppName = "a", .StructuredData = "[id a=\"x\\\"]y\" b=\"\\\\\"]", .Body = "m"},
  {.Name = "5424 structured data run into the message", .Message = "<13>1 - h a - - [id]x",
   .Format = "5424", .Hostname = "h", .AppName = "a", .Body = "[id]x"},
  {.Name = "5424 BOM without structured data", .Message = "<13>1 - h a - - \xEF\xBB\xBFm",
   .Format = "5424", .Hostname = "h", .AppName = "a", .Body = "m"},
  {.Name = "5424 doubled spaces", .Message = "<13>1  2026-12-14T09:41:07Z  host  app  -  -  -  m",
   .Format = "5424", .Hostname = "host", .AppName = "app", .Body = " m", .Time = "2026-12-14T09:41:07.000Z"},

  // Time forms.
  {.Name = "RFC 3339: lower-case t and z", .Message = "<13>1 2026-12-14t09:41:07.1z h",
   .Format = "5424", .Hostname = "h", .Time = "2026-12-14T09:41:07.100Z"},
  {.Name = "RFC 3339: offset without colon", .Message = "<13>1 2026-12-14T10:41:07+0100 h",
   .Format = "5424", .Hostname = "h", .Time = "2026-12-14T09:41:07.000Z"},
  {.Name = "RFC 3339: negative offset past midnight", .Message = "<13>1 2026-12-31T23:30:00-05:30 h",
   .Format = "5424", .Hostname = "h", .Time = "2027-01-01T05:00:00.000Z"},
  {.Name = "RFC 3339: no offset, the sender zone's", .Message = "<13>1 2026-07-14T10:41:07 h", .Zone = "Europe/Berlin",
   .Format = "5424", .Hostname = "h", .Time = "2026-07-14T08:41:07.000Z"},
  {.Name = "RFC 3339: nanoseconds cut to milliseconds", .Message = "<13>1 2026-12-14T09:41:07.999999999Z h",
   .Format = "5424", .Hostname = "h", .Time = "2026-12-14T09:41:07.999Z"},
  {.Name = "RFC 3339: leap second", .Message = "<13>1 2016-12-31T23:59:60Z h",
   .Format = "5424", .Hostname = "h", .Time = "2017-01-01T00:00:00.000Z"},
  {.Name = "RFC 3339: offset cut short", .Message = "<13>1 2026-12-14T09:41:07+01 h",
   .Body = "1 2026-12-14T09:41:07+01 h"},
  {.Name = "RFC 3339: beyond the clock's range", .Message = "<13>1 9999-12-31T23:59:59Z h",
   .Format = "5424", .Hostname = "h"},
  {.Name = "RFC 3339: before the clock's range", .Message = "<13>1 1600-01-01T00:00:00Z h",
   .Format = "5424", .Hostname = "h"},
  {.Name = "BSD: fraction of six digits", .Message = "<13>Dec 14 10:41:07.654321 host app: x",
   .Format = "3164", .Hostname = "host", .AppName = "app", .Body = "x", .Time = "2026-12-14T10:41:07.654Z"},
  {.Name = "BSD: sender zone in winter", .Message = "<13>Dec 14 10:41:07 h", .Zone = "America/New_York",
   .Format = "3164", .Hostname = "h", .Time = "2026-12-14T15:41:07.000Z"},
  {.Name = "BSD: sender zone in summer", .Message = "<13>Jul 14 10:41:07 h", .Zone = "Europe/Berlin",
   .Format = "3164", .Hostname = "h", .Time = "2026-07-14T08:41:07.000Z"},
  {.Name = "BSD: an hour the clocks show twice is its first",
   .Message = "<13>Oct 25 02:30:00 h", .Zone = "Europe/Berlin", .Received = Utc(2026, 10, 26, 0, 0, 0),
   .Format = "3164", .Hostname = "h", .Time = "2026-10-25T00:30:00.000Z"},
  {.Name = "BSD: an hour the clocks skip is the change",
   .Message = "<13>Mar 29 02:30:00 h", .Zone = "Europe/Berlin", .Received = Utc(2026, 3, 30, 0, 0, 0),
   .Format = "3164", .Hostname = "h", .Time = "2026-03-29T01:00:00.000Z"},

  // The year of a BSD time stamp.
  {.Name = "year turn: December line received in January is last year's",
   .Message = "<13>Dec 31 23:59:59 h", .Received = Utc(2027, 1, 2, 0, 10, 0),
   .Format = "3164", .Hostname = "h", .Time = "2026-12-31T23:59:59.000Z"},
  {.Name = "year turn: a device clock a little ahead stays in its year",
   .Message = "<13>Jan  1 00:00:30 h", .Received = Utc(2026, 12, 31, 23, 59, 0),
   .Format = "3164", .Hostname = "h", .Time = "2027-01-01T00:00:30.000Z"},
  {.Name = "year turn: 31 days ahead is still this year",
   .Message = "<13>Dec 31 12:00:00 h", .Received = Utc(2026, 11, 30, 12, 0, 0),
   .Format = "3164", .Hostname = "h", .Time = "2026-12-31T12:00:00.000Z"},
  {.Name = "year turn: a millisecond more than 31 days ahead is last year",
   .Message = "<13>Dec 31 12:00:00.001 h", .Received = Utc(2026, 11, 30, 12, 0, 0),
   .Format = "3164", .Hostname = "h", .Time = "2025-12-31T12:00:00.001Z"},
  {.Name = "year turn: in the sender zone, the new year has begun",
   .Message = "<13>Jan  1 00:15:00 h", .Zone = "Europe/Berlin", .Received = Utc(2026, 12, 31, 23, 20, 0),
   .Format = "3164", .Hostname = "h", .Time = "2026-12-31T23:15:00.000Z"},
  {.Name = "year turn: February 29 goes back to a leap year",
   .Message = "<13>Feb 29 12:00:00 h", .Received = Utc(2026, 3, 1, 0, 0, 0),
   .Format = "3164", .Hostname = "h", .Time = "2024-02-29T12:00:00.000Z"},
  {.Name = "year turn: February 29 in a leap year", .Message = "<13>Feb 29 12:00:00 h",
   .Received = Utc(2028, 3, 1, 0, 0, 0),
   .Format = "3164", .Hostname = "h", .Time = "2028-02-29T12:00:00.000Z"},
};
// clang-format on

bool Within(std::string_view field, std::string_view message) {
  // Compares addresses and not contents, since a copy of the field would have equal text but lie
  // elsewhere. Both ends are checked, so a view that starts inside the message and runs past its
  // end fails as well. An empty field passes whatever it points to, because a field that was never
  // set need not point into the message.
  return field.empty() || (field.data() >= message.data() &&
                           field.data() + field.size() <= message.data() + message.size());
}

// Runs the whole table through the parser. All checks are expectations and not assertions, so one
// wrong field does not hide the others of its row, nor the rows after it.
TEST(SyslogHeader, EachSendersHeaderGivesItsFields) {
  for (const TCase& c : kCases) {
    SCOPED_TRACE(c.Name);
    // Loaded by name for each row, so a misspelt zone in the table throws and fails the test
    // instead of quietly giving UTC. The machine that runs the test must have the named zones in
    // its time zone data.
    const TSenderTimeZone zone = TSenderTimeZone::Load(c.Zone);
    // The header borrows from c.Message. That works because c refers to the static table; parsing
    // a temporary string here would leave every field dangling by the time it is compared.
    const TSyslogHeader header = ParseSyslogHeader(c.Message, c.Received, zone);
    // Wrapping the expected text in a string_view makes this a comparison of characters and not of
    // pointers.
    EXPECT_EQ(SyslogFormatText(header.Format), std::string_view(c.Format));
    EXPECT_EQ(header.Hostname, std::string_view(c.Hostname));
    EXPECT_EQ(header.AppName, std::string_view(c.AppName));
    EXPECT_EQ(header.ProcId, std::string_view(c.ProcId));
    EXPECT_EQ(header.MsgId, std::string_view(c.MsgId));
    EXPECT_EQ(header.StructuredData, std::string_view(c.StructuredData));
    // The check that tells most in a malformed row: the other fields are empty there, and this one
    // shows that no part of the text was lost or consumed before the parser gave up on the header.
    EXPECT_EQ(header.Body, std::string_view(c.Body));
    // Compared as text, so a failure prints two readable times instead of two tick counts, and a
    // missing time can be compared in the same way as any other.
    EXPECT_EQ(Iso(header.ReportedTime), c.Time);
    // Every field is a view into the message, never a copy.
    for (const std::string_view field : {header.Hostname, header.AppName, header.ProcId,
                                         header.MsgId, header.StructuredData, header.Body}) {
      // Empty fields always pass, so this adds something only for those that the row fills.
      EXPECT_TRUE(Within(field, c.Message));
    }
  }
}

// A name has to match exactly. Wrong case and a trailing space are refused rather than corrected,
// and no other zone is used in place of the unknown one.
TEST(SenderTimeZone, UnknownNamesAreRefusedWithTheName) {
  for (const char* name : {"Mars/Olympus_Mons", "", "Europe/berlin "}) {
    SCOPED_TRACE(name);
    // Caught by hand because EXPECT_THROW would check the type but not the text. An exception of
    // another type, such as one from the time zone library itself, is not caught here and fails
    // the test.
    try {
      TSenderTimeZone::Load(name);
      // Reached only if Load returns, which would mean that the name was accepted.
      ADD_FAILURE() << "loaded";
    } catch (const EUnknownTimeZone& error) {
      // The message repeats the name between quotes exactly as given, so that a stray space at its
      // end can be seen.
      EXPECT_EQ(error.what(), "Unknown time zone \"" + std::string(name) + "\"");
    }
  }
  // A zone that was found reports the name it was asked for.
  EXPECT_EQ(TSenderTimeZone::Load("Europe/Berlin").Name(), "Europe/Berlin");
  // "local" is a word of its own and not a zone name: it stands for the zone of the machine. Its
  // real name differs from machine to machine, so the test compares with Local() instead of a
  // fixed text.
  EXPECT_EQ(TSenderTimeZone::Load("local").Name(), TSenderTimeZone::Local().Name());
  // A zone that was never loaded is usable and means UTC, the same as the default in TCase.
  EXPECT_EQ(TSenderTimeZone().Name(), "UTC");
}

// Converting in one zone from several threads at once: each gets its own
// answer, and under TSan no conversion shares unguarded state.
TEST(SenderTimeZone, ThreadsConvertAtOnce) {
  // One object is shared by both threads on purpose; a zone for each thread would not test
  // anything about shared state. It is declared before the thread and the thread is joined before
  // it is destroyed, so the reference captured below stays valid.
  const TSenderTimeZone zone = TSenderTimeZone::Load("Europe/Berlin");
  // Counts mismatches instead of using EXPECT_EQ, so the test framework is not called from the
  // second thread. Each call writes to a counter of its own, which keeps the test itself free of a
  // data race that TSan would report.
  const auto convert = [&zone](int month, std::int64_t* mismatches) {
    // Stops at 28 so that the date exists in whichever month is passed.
    for (int day = 1; day <= 28; ++day) {
      // Noon keeps clear of the hours around a clock change, where a local time can be ambiguous
      // or missing.
      const auto local = local_days(year(2026) / month / day) + hours(12);
      // Berlin is two hours ahead of UTC in summer and one in winter, so local noon is 10:00 or
      // 11:00 UTC. The month test is coarse and fits only months that lie wholly on one side of a
      // change: in 2026 summer time ends on October 25, so the last days of October would need 11.
      // July and January, used below, are both well clear.
      const auto expected =
          sys_days(year(2026) / month / day) + hours(month >= 4 && month <= 10 ? 10 : 11);
      *mismatches += zone.ToUtc(local) == expected ? 0 : 1;
    }
  };
  std::int64_t summer = 0;
  std::int64_t winter = 0;
  // One thread converts July and the other January, so an offset that leaked from one conversion
  // into the other would be wrong by an hour and show up in a count.
  std::thread other(convert, 7, &summer);
  // Runs on the test's own thread while the other is at work; calling it after the join would
  // leave nothing running at once.
  convert(1, &winter);
  // Must come before the counters are read: the join makes the other thread's writes visible here.
  // It is also required because destroying a thread that was not joined ends the program.
  other.join();
  // Checked separately from winter, so a failure shows which half of the year, and with it which
  // thread, got wrong answers.
  EXPECT_EQ(summer, 0);
  EXPECT_EQ(winter, 0);
}

}  // namespace
}  // namespace zel
