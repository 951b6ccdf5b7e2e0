// The systemd adapter of the service manager interface: the dispatcher
// connects only when NOTIFY_SOCKET is set (else it fails at once with
// ERROR_FAILED_SERVICE_CONTROLLER_CONNECT); it takes the control signals with
// sigwaitinfo on the calling thread and hands each to the registered control
// callback; every status report is one sd_notify message (NotifyMessage.h
// writes them), and every refresh of its words one notify message sent
// without waiting (dropped while the manager's queue is full, so that it
// never holds up the caller). The control signals must be blocked in every
// thread, which BlockControlSignals does when it is called before any thread
// starts. A standard signal that is sent again while it is still pending is
// merged with it by the kernel, so a burst of equal controls may arrive as
// one; the custom signal's values queue one by one.
//
// Threads: as for TServiceManager; BlockControlSignals on the main thread
// before any other thread exists; the rest on any thread.
#pragma once

#include <csignal>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "service/NotifyMessage.h"
#include "service/ServiceManager.h"

namespace zel {

std::unique_ptr<TServiceManager> CreateSystemdServiceManager();

// The signals that carry control requests (the protocol's table and its
// custom control signal).
sigset_t ControlSignals();

// Main thread, before any thread starts: blocks the control signals and the
// dispatcher's wake-up signal (every thread created later inherits the mask),
// and ignores SIGHUP and SIGPIPE.
void BlockControlSignals();

// The control code a signal carries, or 0 when it carries none.
std::uint32_t ControlCodeOfSignal(const siginfo_t& info);

// Sends one notify message to $NOTIFY_SOCKET without waiting: 0, or EAGAIN
// when the manager's queue is full (it reads none for the moment), or
// another error code. sd_notify would wait there, and a refresh must never
// hold up the thread that handles the controls. The socket is a path or,
// after "@", an abstract name; any other kind is refused with EAFNOSUPPORT.
int NotifyWithoutWaiting(std::string_view message);

}  // namespace zel
