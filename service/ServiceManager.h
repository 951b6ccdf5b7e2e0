// The service manager as the service host sees it: a dispatcher that connects
// the process, a control callback registered per service, and the status
// reports. TServiceManager is the adapter interface, so that tests can stand in
// for the platform; the systemd adapter (SystemdServiceManager.h) is the real
// one. Nothing here depends on how an adapter reaches its platform.
//
// Threads: StartServiceCtrlDispatcher on the dispatcher thread (it calls the
// service entry on a thread of its own and the control callback on the calling
// thread); RegisterServiceCtrlHandler on the service entry thread;
// SetServiceStatus and SetServiceStatusText on the thread that reports (never
// two at once).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "service/ControlProtocol.h"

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

// The control callback: called on the dispatcher thread with a control code.
using TControlHandler = void (*)(std::uint32_t code);
// The service entry: called on the service entry thread with the start
// arguments, the first of which is the service's name.
using TServiceEntry = void (*)(const std::vector<std::string>& arguments);

// Where the reports of one registered service go (the "status handle").
class TStatusHandle {
 public:
  virtual ~TStatusHandle() = default;
  // Sends one report: the status record and `text`, the same in words for
  // people (the state's words, or why the service stopped). Returns 0, or the
  // error code when the report was refused.
  virtual int SetServiceStatus(const TServiceStatus& status, std::string_view text) = 0;
  // Sends new words for the state reported last, without a status record: a
  // refresh of what the service shows (its counts), not a report. Never
  // waits for the manager: returns 0, or the error code when it was refused
  // or could not be sent at once.
  virtual int SetServiceStatusText(std::string_view text) = 0;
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

}  // namespace zel
