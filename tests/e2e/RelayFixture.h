// Fixtures for the relay end to end: TRelay runs a copy of zel_logger from a
// folder of its own, next to a zellog.ini the test writes, under a notify
// socket of the test's (TServiceProcess); it reads the activity log
// udplstnr.log of that folder and records every status report. TUdpSender
// sends datagrams to the service's port. SecretNowhere searches everything
// the service showed to the outside for a secret such as the password.
//
// The executable is copied, not linked: the service finds zellog.ini and
// udplstnr.log through /proc/self/exe, which resolves links to the build
// folder.
//
// Threads: one test thread uses an instance.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "ServiceProcess.h"
#include "base/UniqueFd.h"

namespace zel::test {

// Service states of the status reports, as numbers in the record.
constexpr std::uint32_t StateNumber(TServiceState state) {
  return static_cast<std::uint32_t>(state);
}
constexpr std::uint32_t StateStopped = StateNumber(TServiceState::Stopped);
constexpr std::uint32_t StateStartPending = StateNumber(TServiceState::StartPending);
constexpr std::uint32_t StateStopPending = StateNumber(TServiceState::StopPending);
constexpr std::uint32_t StateRunning = StateNumber(TServiceState::Running);
constexpr std::uint32_t StatePausePending = StateNumber(TServiceState::PausePending);
constexpr std::uint32_t StatePaused = StateNumber(TServiceState::Paused);

// A loopback UDP port that was free a moment ago (bound to port 0, read, closed).
// What most tests store, and the line the service logs for a failed statement.
constexpr const char* InsertPattern = "insert into syslog(message) values (%s)";
constexpr const char* StatementFailed = "sql comman execute failed";

using TTexts = std::vector<std::string>;

int FreeUdpPort();
// Whether some socket is bound to UDP address:port (read from /proc/net/udp,
// or /proc/net/udp6 for an IPv6 address).
bool UdpPortBound(int port, std::string_view address = "127.0.0.1");
// The datagrams the kernel dropped on the socket bound to UDP 127.0.0.1:port,
// as /proc/net/udp's drops column shows them; nullopt when none is bound.
std::optional<std::uint64_t> UdpKernelDrops(int port);

// Polls `condition` until it holds or `timeout` has passed; returns whether it held.
bool WaitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds timeout = DefaultTimeout);

// A UDP socket connected to address:port (127.0.0.1, or any IPv4 or IPv6
// literal).
class TUdpSender {
 public:
  explicit TUdpSender(int port, std::string_view address = "127.0.0.1");
  void Send(std::string_view bytes) const;  // raises on failure
  int Port() const;                         // the sending socket's own port

 private:
  TUniqueFd FSocket;
};

// A UDP socket bound to 127.0.0.1:port, held to make the port taken.
class TUdpPortHolder {
 public:
  explicit TUdpPortHolder(int port);

 private:
  TUniqueFd FSocket;
};

// One activity-log line: the time stamp "[yyyy/mm/dd - hh:nn:ss] " (empty when
// the line does not start with one) and the text after it.
struct TLogLine {
  std::string Stamp;
  std::string Text;
};

class TRelay {
 public:
  // A fresh folder holding a copy of the executable and, unless `ini` is
  // nullopt, a zellog.ini with that content that only its owner may read.
  explicit TRelay(const std::optional<std::string>& ini);

  const std::string& Folder() const { return FFolder.Path(); }

  // Starts the service and reads its reports up to running; false when they
  // do not come.
  bool Start();
  // Start, then waits until the service has bound `port` on `address` (it
  // opens the database connection before it binds).
  bool StartListening(int port, std::string_view address = "127.0.0.1");
  TServiceProcess& Service() { return *FService; }

  // The next report's state, or nullopt on time-out; every report's message
  // is kept in Messages().
  std::optional<std::uint32_t> NextState(std::chrono::milliseconds timeout = DefaultTimeout);
  // States read until one says stopped (that one included).
  std::vector<std::uint32_t> StatesUntilStopped(std::chrono::milliseconds timeout = DefaultTimeout);
  // After stopped: waits for the exit code and reads any reports still
  // queued (a stop during start-up reports stopped twice).
  std::optional<int> WaitForExit(std::vector<std::uint32_t>& laterStates);
  // SIGTERM; succeeds when the reports go stop pending, stopped, and the
  // process exits with code 0 having printed nothing.
  testing::AssertionResult Stop();
  // True when no report comes for a while: the service keeps running.
  bool StillRunning(std::chrono::milliseconds wait = 300ms);
  // Every status message received so far, whole.
  const std::vector<std::string>& Messages() const { return FMessages; }

  // The complete lines of the activity log so far, split at CR LF.
  std::vector<TLogLine> LogLines() const;
  // The texts of the lines, once there are at least `count` lines (all the
  // lines there are after the time-out).
  std::vector<std::string> WaitForLog(std::size_t count,
                                      std::chrono::milliseconds timeout = DefaultTimeout) const;
  std::string LogFileText() const;

 private:
  TTempFolder FFolder;
  std::string FProgram;
  std::optional<TServiceProcess> FService;
  std::vector<std::string> FMessages;
};

// The texts of `lines`.
std::vector<std::string> Texts(const std::vector<TLogLine>& lines);

// Succeeds when the last status message of `relay` says it stopped after the
// failure `why` (the failure's first activity-log line, or the start-up's
// event-log text), followed by counts that add up: every datagram received is
// stored, failed, oversize or refused, as it must be once the listener has
// ended.
testing::AssertionResult StoppedAfter(const TRelay& relay, std::string_view why);

// Succeeds when `secret` appears in none of the outputs of `relay`'s service:
// the activity log file, the event-log entries in `entries` (those the test
// has read already) and any still queued, every status message, stdout and
// stderr.
testing::AssertionResult SecretNowhere(TRelay& relay, std::string_view secret,
                                       std::vector<std::string> entries = {});

}  // namespace zel::test
