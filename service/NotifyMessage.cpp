// Writing and reading the notify messages of the status reports.
#include "service/NotifyMessage.h"

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>

#include "base/LogText.h"

namespace zel {

namespace {

// The record's fields in their order on the line.
constexpr std::array<std::uint32_t TServiceStatus::*, 7> RecordFields = {
    &TServiceStatus::ServiceType,
    &TServiceStatus::CurrentState,
    &TServiceStatus::ControlsAccepted,
    &TServiceStatus::Win32ExitCode,
    &TServiceStatus::ServiceSpecificExitCode,
    &TServiceStatus::CheckPoint,
    &TServiceStatus::WaitHint,
};

// The seven numbers of a record line (after its key), or nullopt when they
// are not exactly seven numbers separated by single blanks.
std::optional<TServiceStatus> ParseRecord(std::string_view record) {
  TServiceStatus status;
  const char* next = record.data();
  const char* const end = record.data() + record.size();
  for (std::size_t i = 0; i < RecordFields.size(); ++i) {
    if (i > 0) {
      if (next == end || *next != ' ') {
        return std::nullopt;
      }
      ++next;
    }
    const auto [stop, error] = std::from_chars(next, end, status.*RecordFields[i]);
    if (error != std::errc() || stop == next) {
      return std::nullopt;
    }
    next = stop;
  }
  if (next != end) {
    return std::nullopt;
  }
  return status;
}

}  // namespace

std::string NotifyMessage(const TServiceStatus& status, std::string_view text) {
  std::string message(StatusRecordKey);
  for (std::size_t i = 0; i < RecordFields.size(); ++i) {
    if (i > 0) {
      message += ' ';
    }
    message += std::to_string(status.*RecordFields[i]);
  }
  const auto state = static_cast<TServiceState>(status.CurrentState);
  if (state == TServiceState::Running) {
    message += "\nREADY=1";
  } else if (state == TServiceState::StopPending) {
    message += "\nSTOPPING=1";
  }
  // Appended piece by piece: GCC 12 at -O3 misreads `"\n" + std::string`
  // as an overlapping copy (-Wrestrict).
  message += '\n';
  message += NotifyTextMessage(text);
  if (IsPending(state)) {
    message += "\nEXTEND_TIMEOUT_USEC=";
    message += std::to_string(std::uint64_t{status.WaitHint} * 1000);
  }
  return message;
}

std::string NotifyTextMessage(std::string_view text) {
  std::string message(StatusTextKey);
  AppendLogText(message, text);
  return message;
}

std::optional<std::string_view> NotifyValue(std::string_view message, std::string_view key) {
  std::size_t start = 0;
  while (start <= message.size()) {
    std::size_t end = message.find('\n', start);
    if (end == std::string_view::npos) {
      end = message.size();
    }
    const std::string_view line = message.substr(start, end - start);
    if (line.starts_with(key)) {
      return line.substr(key.size());
    }
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<TNotifyContent> ReadNotifyMessage(std::string_view message) {
  TNotifyContent content;
  content.Text = NotifyValue(message, StatusTextKey);
  if (const std::optional<std::string_view> record = NotifyValue(message, StatusRecordKey)) {
    content.Status = ParseRecord(*record);
    if (!content.Status) {
      return std::nullopt;
    }
  }
  return content;
}

}  // namespace zel
