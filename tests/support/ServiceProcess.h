// Test fixtures for running programs as processes: TChildProcess starts one
// (no shell) with its output in files; TServiceProcess starts the service the
// way a service manager would, with a notify socket and a syslog socket of the
// test's own, and reads its status reports and event-log entries.
//
// Threads: one test thread uses an instance.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "TempFolder.h"
#include "UnixDatagramSink.h"
#include "service/ServiceManager.h"

namespace zel::test {

using namespace std::chrono_literals;

// Generous: sanitizer builds on a busy machine are slow.
constexpr std::chrono::milliseconds DefaultTimeout = 60s;

// The environment of this process without the variables the service reads,
// plus `extra` ("NAME=value").
std::vector<std::string> CleanEnvironment(const std::vector<std::string>& extra);

// The words of a notify message: the value of its STATUS= line, or "" when it
// has none.
std::string StatusWords(const std::string& message);

class TChildProcess {
 public:
  // Starts argv[0] (a path) with `environment`; stdout and stderr go to files
  // in `folder` named after `tag`.
  TChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                const std::string& folder, const std::string& tag = "child");
  ~TChildProcess();  // kills and reaps a process still running
  TChildProcess(const TChildProcess&) = delete;
  TChildProcess& operator=(const TChildProcess&) = delete;

  pid_t Pid() const { return FPid; }
  // The exit code, 128 + the signal when one ended it, or nullopt on time-out.
  std::optional<int> Wait(std::chrono::milliseconds timeout = DefaultTimeout);
  std::string Stdout() const;
  std::string Stderr() const;

 private:
  std::string FOut;
  std::string FErr;
  pid_t FPid = -1;
  bool FReaped = false;
};

class TServiceProcess {
 public:
  // `notify`: whether NOTIFY_SOCKET is set, i.e. whether a service manager
  // started it. ZEL_UNIT_DIR points into the private folder, so that a switch
  // that is taken wrongly can never touch the real unit folder.
  explicit TServiceProcess(std::string program, std::vector<std::string> arguments = {},
                           bool notify = true);

  pid_t Pid() const { return FChild->Pid(); }
  // The next status report, or nullopt on time-out. LastMessage is its whole
  // notify message. Refreshes read on the way are kept (Refreshes).
  std::optional<TServiceStatus> NextReport(std::chrono::milliseconds timeout = DefaultTimeout);
  const std::string& LastMessage() const { return FLastMessage; }
  // Reads notify messages until a refresh (STATUS= words without a status
  // record) whose words satisfy `accept` arrives, and returns its words;
  // nullopt on time-out. Reports read on the way wait for NextReport.
  std::optional<std::string> WaitForRefresh(const std::function<bool(const std::string&)>& accept,
                                            std::chrono::milliseconds timeout = DefaultTimeout);
  // The words of every refresh read so far, in order.
  const std::vector<std::string>& Refreshes() const { return FRefreshes; }
  // Every event-log entry as "source: text" ("source warning: text" for a
  // warning), waiting up to `timeout` for each.
  std::vector<std::string> Entries(std::chrono::milliseconds timeout = 0ms);

  void Signal(int signal);
  void Queue(std::uint32_t code);  // SIGRTMIN with the code as its value
  // Blocks until the main thread of the process has blocked every control signal.
  bool WaitForBlockedSignals(std::chrono::milliseconds timeout = DefaultTimeout);

  TChildProcess& Child() { return *FChild; }

 private:
  TTempFolder FFolder;
  TUnixDatagramSink FNotify;
  TUnixDatagramSink FSyslog;
  std::optional<TChildProcess> FChild;
  std::string FLastMessage;
  // Reports read while waiting for a refresh, not yet taken by NextReport.
  std::deque<std::string> FPendingReports;
  std::vector<std::string> FRefreshes;
};

}  // namespace zel::test
