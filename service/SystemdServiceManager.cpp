// The systemd adapter of the service manager: notify messages for the status
// reports, signals for the control requests.
#include "service/SystemdServiceManager.h"

#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <systemd/sd-daemon.h>

#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "base/AsciiText.h"
#include "base/Mutex.h"
#include "base/UniqueFd.h"
#include "service/SystemError.h"

namespace zel {

namespace {

// The dispatcher is woken with this signal, sent to its own thread, once it is
// to return. It carries no control, so whoever sent it the dispatcher only
// looks again at whether it is finished. Blocked everywhere with the control
// signals, it is taken only by the dispatcher's sigwaitinfo.
int WakeSignal() {
  return SIGRTMIN + 1;
}

// What the dispatcher waits for: the control signals and its wake-up.
sigset_t WaitedSignals() {
  sigset_t set = ControlSignals();
  sigaddset(&set, WakeSignal());
  return set;
}

// Sends one notify message; returns 0 or the error code of a refused one.
int Notify(const std::string& message) {
  const int result = sd_notify(0, message.c_str());
  // sd_notify gives 0 when the environment names no socket (any more).
  return result > 0 ? 0 : (result < 0 ? -result : ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
}

}  // namespace

int NotifyWithoutWaiting(std::string_view message) {
  const char* name = std::getenv("NOTIFY_SOCKET");
  if (name == nullptr || *name == '\0') {
    return ERROR_FAILED_SERVICE_CONTROLLER_CONNECT;
  }
  const std::string_view path(name);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if ((path[0] != '/' && path[0] != '@') || path.size() >= sizeof address.sun_path) {
    return EAFNOSUPPORT;
  }
  path.copy(address.sun_path, path.size());
  if (path[0] == '@') {
    address.sun_path[0] = '\0';
  }
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() +
                                             (path[0] == '/' ? 1 : 0));
  const TUniqueFd socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket.Valid()) {
    return errno;
  }
  if (::sendto(socket.Get(), message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr*>(&address), length) < 0) {
    return errno;
  }
  return 0;
}

namespace {

class TSystemdServiceManager final : public TServiceManager, private TStatusHandle {
 public:
  int StartServiceCtrlDispatcher(const std::string& serviceName, TServiceEntry entry) override
      ZEL_EXCLUDES(FLock);
  TStatusHandle* RegisterServiceCtrlHandler(std::string_view serviceName, TControlHandler handler,
                                            int& error) override ZEL_EXCLUDES(FLock);

 private:
  int SetServiceStatus(const TServiceStatus& status, std::string_view text) override
      ZEL_EXCLUDES(FLock);
  int SetServiceStatusText(std::string_view text) override;
  void EntryMain(const std::string& serviceName, TServiceEntry entry) ZEL_EXCLUDES(FLock);
  void WakeDispatcher() ZEL_REQUIRES(FLock);
  bool Finished() const ZEL_REQUIRES(FLock) { return FStopped || FEntryReturned; }

  TMutex FLock;
  std::condition_variable FChanged;
  bool FDispatching ZEL_GUARDED_BY(FLock) = false;
  pthread_t FDispatcher ZEL_GUARDED_BY(FLock){};
  std::string FServiceName ZEL_GUARDED_BY(FLock);
  TControlHandler FHandler ZEL_GUARDED_BY(FLock) = nullptr;
  bool FStopped ZEL_GUARDED_BY(FLock) = false;
  bool FEntryReturned ZEL_GUARDED_BY(FLock) = false;
};

int TSystemdServiceManager::StartServiceCtrlDispatcher(const std::string& serviceName,
                                                       TServiceEntry entry) {
  // Only a process started by a service manager has somewhere to report to.
  const char* socket = std::getenv("NOTIFY_SOCKET");
  if (socket == nullptr || *socket == '\0') {
    return ERROR_FAILED_SERVICE_CONTROLLER_CONNECT;
  }
  {
    TMutexLock lock(FLock);
    if (FDispatching) {
      return EBUSY;
    }
    FDispatching = true;
    FDispatcher = pthread_self();
    FServiceName = serviceName;
    FHandler = nullptr;
    FStopped = false;
    FEntryReturned = false;
  }

  std::thread entryThread;
  try {
    entryThread = std::thread([this, &serviceName, entry] { EntryMain(serviceName, entry); });
  } catch (const std::system_error& e) {
    TMutexLock lock(FLock);
    FDispatching = false;
    return e.code().value();
  }

  const sigset_t signals = WaitedSignals();
  TControlHandler handler = nullptr;
  {
    // Signals that come before the callback is registered stay pending in the
    // kernel, so no control sent right after the start is lost.
    TMutexLock lock(FLock);
    while (FHandler == nullptr && !Finished()) {
      FLock.Wait(FChanged);
    }
    handler = FHandler;
  }
  for (;;) {
    {
      TMutexLock lock(FLock);
      if (Finished()) {
        break;
      }
    }
    siginfo_t info{};
    if (sigwaitinfo(&signals, &info) < 0) {
      continue;  // EINTR: a stop of the process by a debugger or SIGSTOP
    }
    if (info.si_signo == WakeSignal()) {
      continue;  // the loop condition decides
    }
    {
      TMutexLock lock(FLock);
      if (Finished()) {
        break;
      }
    }
    if (const std::uint32_t code = ControlCodeOfSignal(info); code != 0) {
      handler(code);
    }
  }

  entryThread.join();
  TMutexLock lock(FLock);
  FDispatching = false;
  FHandler = nullptr;
  return 0;
}

void TSystemdServiceManager::EntryMain(const std::string& serviceName, TServiceEntry entry) {
  entry({serviceName});
  TMutexLock lock(FLock);
  FEntryReturned = true;
  FChanged.notify_all();
  WakeDispatcher();
}

TStatusHandle* TSystemdServiceManager::RegisterServiceCtrlHandler(std::string_view serviceName,
                                                                  TControlHandler handler,
                                                                  int& error) {
  TMutexLock lock(FLock);
  if (!FDispatching || !EqualsIgnoringCase(serviceName, FServiceName)) {
    error = ERROR_SERVICE_DOES_NOT_EXIST;
    return nullptr;
  }
  if (handler == nullptr) {
    error = EINVAL;
    return nullptr;
  }
  FHandler = handler;
  FChanged.notify_all();
  return this;
}

int TSystemdServiceManager::SetServiceStatus(const TServiceStatus& status, std::string_view text) {
  const std::string message = NotifyMessage(status, text);
  const int error = Notify(message);
  if (status.CurrentState == static_cast<std::uint32_t>(TServiceState::Stopped)) {
    // Stopped ends the dispatcher whether or not the report got through: the
    // service is stopped either way.
    TMutexLock lock(FLock);
    FStopped = true;
    FChanged.notify_all();
    WakeDispatcher();
  }
  return error;
}

int TSystemdServiceManager::SetServiceStatusText(std::string_view text) {
  return NotifyWithoutWaiting(NotifyTextMessage(text));
}

void TSystemdServiceManager::WakeDispatcher() {
  if (FDispatching) {
    pthread_kill(FDispatcher, WakeSignal());
  }
}

}  // namespace

std::unique_ptr<TServiceManager> CreateSystemdServiceManager() {
  return std::make_unique<TSystemdServiceManager>();
}

sigset_t ControlSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (const TControlSignal& entry : ControlSignalTable()) {
    sigaddset(&set, entry.Signal);
  }
  sigaddset(&set, CustomControlSignal());
  return set;
}

void BlockControlSignals() {
  const sigset_t set = WaitedSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // The configuration is read once per start, so a reload request means nothing;
  // a closed peer must show as EPIPE, not end the process.
  std::signal(SIGHUP, SIG_IGN);
  std::signal(SIGPIPE, SIG_IGN);
}

std::uint32_t ControlCodeOfSignal(const siginfo_t& info) {
  if (info.si_signo == CustomControlSignal()) {
    // Any code travels as the signal's value; a plain kill carries none.
    return info.si_code == SI_QUEUE ? static_cast<std::uint32_t>(info.si_value.sival_int) : 0;
  }
  return ControlOfSignal(info.si_signo);
}

}  // namespace zel
