// The service manager as the service host sees it: a dispatcher that connects
// the process, a control callback registered per service, and the status
// reports. TServiceManager is the adapter interface, so that tests can stand in
// for the platform; CreateSystemdServiceManager gives the real one.
//
// The systemd adapter: the dispatcher connects only when NOTIFY_SOCKET is set
// (else it fails at once with ERROR_FAILED_SERVICE_CONTROLLER_CONNECT); it takes
// the control signals with sigwaitinfo on the calling thread and hands each to
// the registered control callback; every status report is one sd_notify
// message. The control signals must be blocked in every thread, which
// BlockControlSignals does when it is called before any thread starts.
//
// Threads: StartServiceCtrlDispatcher on the dispatcher thread (it calls the
// service entry on a thread of its own and the control callback on the calling
// thread); RegisterServiceCtrlHandler on the service entry thread;
// SetServiceStatus on the thread that reports (never two at once).
#pragma once

#include <csignal>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zel {

// The status record of one report: seven 32-bit fields, in this order.
struct TServiceStatus {
  std::uint32_t ServiceType = 0;
  std::uint32_t CurrentState = 0;
  std::uint32_t ControlsAccepted = 0;
  std::uint32_t Win32ExitCode = 0;
  std::uint32_t ServiceSpecificExitCode = 0;
  std::uint32_t CheckPoint = 0;
  std::uint32_t WaitHint = 0;

  friend bool operator==(const TServiceStatus&, const TServiceStatus&) = default;
};

constexpr std::uint32_t SERVICE_WIN32_OWN_PROCESS = 0x10;
constexpr std::uint32_t SERVICE_ACCEPT_STOP = 1;
constexpr std::uint32_t SERVICE_ACCEPT_PAUSE_CONTINUE = 2;
constexpr std::uint32_t SERVICE_ACCEPT_SHUTDOWN = 4;

constexpr std::uint32_t SERVICE_CONTROL_STOP = 1;
constexpr std::uint32_t SERVICE_CONTROL_PAUSE = 2;
constexpr std::uint32_t SERVICE_CONTROL_CONTINUE = 3;
constexpr std::uint32_t SERVICE_CONTROL_INTERROGATE = 4;
constexpr std::uint32_t SERVICE_CONTROL_SHUTDOWN = 5;

// The control callback: called on the dispatcher thread with a control code.
using TControlHandler = void (*)(std::uint32_t code);
// The service entry: called on the service entry thread with the start
// arguments, the first of which is the service's name.
using TServiceEntry = void (*)(const std::vector<std::string>& arguments);

// Where the reports of one registered service go (the "status handle").
class TStatusHandle {
 public:
  virtual ~TStatusHandle() = default;
  // Sends one report. Returns 0, or the error code when the report was refused.
  virtual int SetServiceStatus(const TServiceStatus& status) = 0;
};

class TServiceManager {
 public:
  virtual ~TServiceManager() = default;

  // Connects the process and serves the one service `serviceName`: calls
  // `entry` on a thread of its own and the registered control callback on the
  // calling thread. Returns 0 once the service has reported stopped (or its
  // entry has returned without doing so) and that thread has ended; returns an
  // error code at once when the process cannot be connected.
  virtual int StartServiceCtrlDispatcher(const std::string& serviceName, TServiceEntry entry) = 0;

  // Registers the control callback of `serviceName`. Returns the status handle,
  // which lives as long as the manager, or nullptr with `error` set.
  virtual TStatusHandle* RegisterServiceCtrlHandler(std::string_view serviceName,
                                                    TControlHandler handler, int& error) = 0;
};

std::unique_ptr<TServiceManager> CreateSystemdServiceManager();

// The signals that carry control requests (SIGTERM SIGINT SIGTSTP SIGCONT
// SIGUSR1 SIGPWR SIGRTMIN).
sigset_t ControlSignals();

// Main thread, before any thread starts: blocks the control signals (every
// thread created later inherits the mask) and ignores SIGHUP and SIGPIPE.
void BlockControlSignals();

// The control code a signal carries, or 0 when it carries none.
std::uint32_t ControlCodeOfSignal(const siginfo_t& info);

// The notify message for one report: "X_ZEL_STATUS=" and the seven fields,
// then READY=1 (running), STOPPING=1 (stop pending), STATUS= the state in words
// and EXTEND_TIMEOUT_USEC= the wait hint on pending states; one per line.
std::string NotifyMessage(const TServiceStatus& status);

// The state code in words ("start pending", "running", ...); "state <n>" for
// a code outside 1..7.
std::string StateText(std::uint32_t state);

}  // namespace zel
