// The systemd adapter of the service manager: notify messages for the status
// reports, signals for the control requests.
#include "service/ServiceManager.h"

#include <pthread.h>
#include <strings.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>

#include "Mutex.h"
#include "service/SystemError.h"

namespace zel {

namespace {

bool IsPendingState(std::uint32_t state) {
  return state == 2 || state == 3 || state == 5 || state == 6;
}

// The dispatcher is woken with this signal, sent to its own thread, once it is
// to return; it is one of the control signals, so it is blocked everywhere and
// taken only by the dispatcher's sigwaitinfo, which tells it apart by its
// origin.
int WakeSignal() {
  return SIGUSR1;
}

class TSystemdServiceManager final : public TServiceManager, private TStatusHandle {
 public:
  int StartServiceCtrlDispatcher(const std::string& serviceName, TServiceEntry entry) override
      ZEL_EXCLUDES(FLock);
  TStatusHandle* RegisterServiceCtrlHandler(std::string_view serviceName, TControlHandler handler,
                                            int& error) override ZEL_EXCLUDES(FLock);

 private:
  int SetServiceStatus(const TServiceStatus& status) override ZEL_EXCLUDES(FLock);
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

  const sigset_t signals = ControlSignals();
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
    if (info.si_signo == WakeSignal() && info.si_code == SI_TKILL && info.si_pid == getpid()) {
      continue;  // our own wake-up: the loop condition decides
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
  if (!FDispatching || std::string(serviceName).size() != FServiceName.size() ||
      strcasecmp(std::string(serviceName).c_str(), FServiceName.c_str()) != 0) {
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

int TSystemdServiceManager::SetServiceStatus(const TServiceStatus& status) {
  const std::string message = NotifyMessage(status);
  const int result = sd_notify(0, message.c_str());
  // sd_notify gives 0 when the environment names no socket (any more).
  const int error =
      result > 0 ? 0 : (result < 0 ? -result : ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  if (status.CurrentState == 1) {
    // Stopped ends the dispatcher whether or not the report got through: the
    // service is stopped either way.
    TMutexLock lock(FLock);
    FStopped = true;
    FChanged.notify_all();
    WakeDispatcher();
  }
  return error;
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
  for (const int signal : {SIGTERM, SIGINT, SIGTSTP, SIGCONT, SIGUSR1, SIGPWR, SIGRTMIN}) {
    sigaddset(&set, signal);
  }
  return set;
}

void BlockControlSignals() {
  const sigset_t set = ControlSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // The configuration is read once per start, so a reload request means nothing;
  // a closed peer must show as EPIPE, not end the process.
  std::signal(SIGHUP, SIG_IGN);
  std::signal(SIGPIPE, SIG_IGN);
}

std::uint32_t ControlCodeOfSignal(const siginfo_t& info) {
  const int signal = info.si_signo;
  if (signal == SIGTERM || signal == SIGINT) {
    return SERVICE_CONTROL_STOP;
  }
  if (signal == SIGTSTP) {
    return SERVICE_CONTROL_PAUSE;
  }
  if (signal == SIGCONT) {
    return SERVICE_CONTROL_CONTINUE;
  }
  if (signal == SIGUSR1) {
    return SERVICE_CONTROL_INTERROGATE;
  }
  if (signal == SIGPWR) {
    return SERVICE_CONTROL_SHUTDOWN;
  }
  if (signal == SIGRTMIN && info.si_code == SI_QUEUE) {
    // Any code travels as the signal's value; a plain kill carries none.
    return static_cast<std::uint32_t>(info.si_value.sival_int);
  }
  return 0;
}

std::string StateText(std::uint32_t state) {
  switch (state) {
    case 1:
      return "stopped";
    case 2:
      return "start pending";
    case 3:
      return "stop pending";
    case 4:
      return "running";
    case 5:
      return "continue pending";
    case 6:
      return "pause pending";
    case 7:
      return "paused";
    default:
      return "state " + std::to_string(state);
  }
}

std::string NotifyMessage(const TServiceStatus& status) {
  std::string message = "X_ZEL_STATUS=";
  for (const std::uint32_t field :
       {status.ServiceType, status.CurrentState, status.ControlsAccepted, status.Win32ExitCode,
        status.ServiceSpecificExitCode, status.CheckPoint, status.WaitHint}) {
    if (message.back() != '=') {
      message += ' ';
    }
    message += std::to_string(field);
  }
  if (status.CurrentState == 4) {
    message += "\nREADY=1";
  } else if (status.CurrentState == 3) {
    message += "\nSTOPPING=1";
  }
  message += "\nSTATUS=" + StateText(status.CurrentState);
  if (IsPendingState(status.CurrentState)) {
    message += "\nEXTEND_TIMEOUT_USEC=" + std::to_string(std::uint64_t{status.WaitHint} * 1000);
  }
  return message;
}

}  // namespace zel
