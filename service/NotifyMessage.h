// The notify messages that carry the status reports, and their reading: the
// service writes them (the systemd adapter sends them), zelctl and the tests
// read them back. A report is one message of lines "NAME=value": the status
// record under StatusRecordKey as seven numbers separated by single blanks,
// in the order of TServiceStatus, and its words under StatusTextKey; a
// refresh of the words is the StatusTextKey line alone.
//
// Thread rules: functions without state; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "service/ServiceManager.h"

namespace zel {

// The line that holds the status record, and the line that holds the words
// (which systemd shows as the unit's status).
inline constexpr std::string_view StatusRecordKey = "X_ZEL_STATUS=";
inline constexpr std::string_view StatusTextKey = "STATUS=";

// The notify message for one report: StatusRecordKey and the seven fields,
// then READY=1 (running), STOPPING=1 (stop pending), StatusTextKey `text` and
// EXTEND_TIMEOUT_USEC= the wait hint on pending states; one per line. Control
// bytes in `text` are written as \xHH (the log text rule), so that it stays
// one line and cannot add a variable of its own.
std::string NotifyMessage(const TServiceStatus& status, std::string_view text);

// The notify message of a refresh: StatusTextKey `text` alone (escaped as
// above); no status record.
std::string NotifyTextMessage(std::string_view text);

// The value of the first line of `message` that starts with `key` (what
// follows the key), or nullopt when no line does.
std::optional<std::string_view> NotifyValue(std::string_view message, std::string_view key);

// One notify message as read back: the status record of a report (nullopt
// for a refresh, which carries the words alone) and the words (nullopt when
// the message has none). The words point into the message.
struct TNotifyContent {
  std::optional<TServiceStatus> Status;
  std::optional<std::string_view> Text;
};

// Reads `message`; nullopt when its status record is not exactly seven
// decimal numbers of 32 bits separated by single blanks.
std::optional<TNotifyContent> ReadNotifyMessage(std::string_view message);

}  // namespace zel
