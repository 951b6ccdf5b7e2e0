// ParseSyslogHeader: the header fields of a syslog datagram, RFC 5424 or
// RFC 3164 and what devices really send, as views into the datagram.
//
// After the priority "<PRI>" (or from the very start when there is none,
// since some senders leave it out) comes one of:
//
//   RFC 5424  "1" TIMESTAMP HOSTNAME APP-NAME PROCID MSGID STRUCTURED-DATA
//             [MSG], separated by spaces. TIMESTAMP must be "-" or an
//             RFC 3339 time (see SyslogTime.h) for the header to count as
//             one. A header cut short leaves the fields after the cut empty.
//             STRUCTURED-DATA is kept verbatim: "[" ... "]" elements, whose
//             quoted values may hold "]" (and backslash escapes), followed by
//             a space or the end; where it is not well formed it is empty and
//             MSG starts where it would have stood. A leading UTF-8 BOM is
//             removed from MSG.
//   RFC 3164  [SEQ ": "] ["*" | "."] TIME [HOSTNAME] [TAG] MSG: the sequence
//             number and the mark before the time are Cisco's; TIME is a
//             BSD time stamp (or an RFC 3339 time) followed by a space, a
//             ":" or the end. A ":" right after the time (Cisco) means no
//             host name follows. Otherwise the next word is the host name
//             unless it is a whole tag itself ("su:", "su[12]:"), as when a
//             sender (journald) leaves the host name out. The tag is a name
//             (no space, ":", "[" or "]") and then "[pid]" (digits, or "-"
//             for none) and/or ":"; the body is what follows it, less one
//             space. Where no tag is found the body follows the host name.
//
// Every field is empty where the header has none or NILVALUE "-". Spaces
// between header fields may be doubled; trailing LF, CR and NUL bytes of the
// datagram belong to no field. A datagram with neither header keeps
// everything after the priority as its body, with every other field empty.
//
// The result views the message and needs nothing else: parsing allocates
// nothing.
//
// Thread rules: pure and reentrant; the zone is only read.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "relay/SenderTimeZone.h"

namespace zel {

enum class TSyslogFormat : std::uint8_t { None, Rfc3164, Rfc5424 };

// "5424", "3164", or "" for a datagram without a recognised header.
std::string_view SyslogFormatText(TSyslogFormat format);

struct TSyslogHeader {
  std::string_view Hostname;
  std::string_view AppName;         // RFC 3164: the tag without "[pid]" and ":"
  std::string_view ProcId;          // RFC 3164: the digits of "tag[pid]"
  std::string_view MsgId;           // RFC 5424 only
  std::string_view StructuredData;  // RFC 5424 only, verbatim
  std::string_view Body;
  TSyslogFormat Format = TSyslogFormat::None;
  // The header's time stamp in UTC, to the millisecond; nothing where it has
  // none, NILVALUE, or one the clock cannot hold.
  std::optional<std::chrono::system_clock::time_point> ReportedTime;
};

// The header of `message`. `receivedAt` dates an RFC 3164 time stamp that has
// no year; `zone` is the sender's for a time stamp that carries no offset.
TSyslogHeader ParseSyslogHeader(std::string_view message,
                                std::chrono::system_clock::time_point receivedAt,
                                const TSenderTimeZone& zone);

}  // namespace zel
