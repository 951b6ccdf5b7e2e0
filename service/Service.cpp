// TService: the service lifecycle, the request loop and the status reports.
#include "service/Service.h"

#include <algorithm>
#include <array>
#include <exception>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "base/AsciiText.h"
#include "service/EventLogger.h"
#include "service/SystemError.h"

namespace zel {

namespace {

std::atomic<TService*> GServiceModule{nullptr};

}  // namespace

std::string FailureText(std::string_view operation, std::string_view message) {
  std::string text = "Service failed on ";
  text.append(operation).append(": ").append(message);
  return text;
}

TService::TService(TServiceManager& manager) : FManager(manager) {
  TService* expected = nullptr;
  if (!GServiceModule.compare_exchange_strong(expected, this)) {
    throw std::logic_error("A service module exists already");
  }
}

TService::~TService() {
  TService* expected = this;
  GServiceModule.compare_exchange_strong(expected, nullptr);
}

void TService::RunService() {
  // ServiceEntry opened the queue before registering; a host that calls
  // RunService itself gets it opened here.
  FQueue.Open();
  std::string failure;
  bool failed = false;
  try {
    SetState(TServiceState::StartPending);
    std::thread serviceThread([this] { ServiceThreadMain(); });
    serviceThread.join();
  } catch (const std::exception& e) {
    failed = true;
    failure = e.what();
  }
  // Nothing can wake a thread that is gone: later requests are dropped.
  FQueue.Close();
  if (failed) {
    FStopFailure = FailureText("execute", failure);
  }
  SetState(TServiceState::Stopped);
  if (failed) {
    LogEvent(FStopFailure);
  }
}

void TService::ServiceThreadMain() {
  FServiceThreadId = std::this_thread::get_id();
  FTerminated = false;
  FRefresh = TStatusRefresh(StatusRefreshInterval);
  try {
    SetState(TServiceState::StartPending);
    SetState(TServiceState::Running);
    if (OnExecute) {
      OnExecute(*this);
    } else {
      RunRequestLoop(true);
    }
    RunRequestLoop(false);
  } catch (const std::exception& e) {
    // A failed start-up skips the drain: nothing is left to serve the requests
    // queued behind it, and closing the queue drops them.
    ExecuteFailed(e.what());
  } catch (...) {
    ExecuteFailed("Unknown exception");
  }
  FQueue.Close();
  FServiceThreadId = std::thread::id();
}

void TService::ExecuteFailed(std::string_view message) {
  // A start-up that fails is a failure stop, whatever came before it; the
  // stopped report that RunService makes once the thread has ended says so.
  FStopFailure = FailureText("execute", message);
  LogEvent(FStopFailure);
}

void TService::SetState(TServiceState state) {
  FState = state;
  ReportState();
}

void TService::ReportState() {
  const TServiceState state = FState;
  const std::uint32_t checkPoint =
      IsPending(state) && state == FLastReportedState ? FLastCheckPoint + 1 : 0;
  FLastReportedState = state;
  FLastCheckPoint = checkPoint;

  TServiceStatus status;
  status.ServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.CurrentState = static_cast<std::uint32_t>(state);
  if (state != TServiceState::StartPending) {
    status.ControlsAccepted = SERVICE_ACCEPT_SHUTDOWN;
    if (AllowStop) {
      status.ControlsAccepted |= SERVICE_ACCEPT_STOP;
    }
    if (AllowPause) {
      status.ControlsAccepted |= SERVICE_ACCEPT_PAUSE_CONTINUE;
    }
  }
  status.CheckPoint = checkPoint;
  status.WaitHint = WaitHint;

  if (FStatusHandle == nullptr) {
    return;  // never registered: there is no one to report to
  }
  std::string detail;
  if (CarriesDetail(state) && OnStatusDetail) {
    detail = OnStatusDetail(*this);
    FRefresh.Reported(detail);
  }
  const std::string text = StatusText(state, FStopFailure, detail);
  if (const int error = FStatusHandle->SetServiceStatus(status, text); error != 0) {
    LogEvent(SystemErrorText(error));
  }
}

void TService::QueueControl(std::uint32_t code) {
  FQueue.Post({TServiceRequest::TKind::Control, code, {}});
}

void TService::RunRequestLoop(bool wait) {
  for (;;) {
    // Only the waiting loop looks at the mark: the drain handles everything
    // queued before the end, a second stop included, whose stop handler then
    // finds the receiver and the connection closed already.
    if (wait && FTerminated) {
      return;
    }
    // The waiting loop refreshes the words (and runs the timer) between
    // requests, and wakes up for it when no request comes.
    const bool ticking = wait && Ticking();
    const std::optional<TServiceRequest> request =
        ticking ? FQueue.TakeUntil(Tick()) : FQueue.Take(wait);
    if (request) {
      HandleRequest(*request);
    } else if (!ticking) {
      return;
    }
  }
}

TStatusRefresh::TClock::time_point TService::Tick() {
  const TStatusRefresh::TClock::time_point now = TStatusRefresh::TClock::now();
  if (OnStatusDetail && now >= FRefresh.Due()) {
    RefreshStatus();
  }
  if (FOnTimer && now >= FTimerDue) {
    FTimerDue = now + FTimerInterval;
    // A copy: the handler may stop or replace its own timer.
    const TServiceEvent handler = FOnTimer;
    try {
      handler(*this);
    } catch (const std::exception& e) {
      LogEvent(FailureText("timer", e.what()));
    }
  }
  TStatusRefresh::TClock::time_point next = TStatusRefresh::TClock::time_point::max();
  if (OnStatusDetail) {
    next = FRefresh.Due();
  }
  if (FOnTimer) {
    next = std::min(next, FTimerDue);
  }
  return next;
}

void TService::SetTimer(std::chrono::milliseconds interval, TServiceEvent handler) {
  FOnTimer = std::move(handler);
  FTimerInterval = interval;
  FTimerDue = TStatusRefresh::TClock::now() + interval;
}

void TService::StopTimer() {
  FOnTimer = nullptr;
}

void TService::HandleRequest(const TServiceRequest& request) {
  const TServiceState previous = FState;
  if (request.Kind == TServiceRequest::TKind::StopOnError) {
    try {
      StopOnErrorSteps(request.Reason);
    } catch (const std::exception& e) {
      SetState(previous);
      LogEvent(FailureText("stop", e.what()));
    }
    return;
  }

  // Each control's handler; its word (ControlWord) names it in the event log.
  // Any code not here is a custom control.
  static constexpr std::array<std::pair<std::uint32_t, void (TService::*)()>, 5> Handlers = {{
      {SERVICE_CONTROL_STOP, &TService::HandleStop},
      {SERVICE_CONTROL_PAUSE, &TService::HandlePause},
      {SERVICE_CONTROL_CONTINUE, &TService::HandleContinue},
      {SERVICE_CONTROL_INTERROGATE, &TService::HandleInterrogate},
      {SERVICE_CONTROL_SHUTDOWN, &TService::HandleShutdown},
  }};
  const auto* handler = std::find_if(Handlers.begin(), Handlers.end(), [&](const auto& entry) {
    return entry.first == request.Code;
  });
  if (handler == Handlers.end()) {
    HandleCustomControl(request.Code);
    return;
  }
  try {
    (this->*handler->second)();
  } catch (const std::exception& e) {
    // The system is going down all the same: a failed shutdown still ends the
    // thread, and the service stays stop pending.
    if (request.Code == SERVICE_CONTROL_SHUTDOWN) {
      FTerminated = true;
    } else {
      SetState(previous);
    }
    LogEvent(FailureText(ControlWord(request.Code), e.what()));
  }
}

void TService::HandleStop() {
  StopSequence();
}

void TService::StopSequence() {
  SetState(TServiceState::StopPending);
  if (OnStop) {
    OnStop(*this);
  }
  FTerminated = true;
}

void TService::HandlePause() {
  // Only the service thread rests: the listener goes on storing datagrams.
  SetState(TServiceState::PausePending);
  SetState(TServiceState::Paused);
  Suspend();
}

void TService::HandleContinue() {
  // Queuing the continue request has already woken the thread.
  SetState(TServiceState::ContinuePending);
  SetState(TServiceState::Running);
}

void TService::HandleInterrogate() {
  ReportState();
}

void TService::HandleShutdown() {
  // The system is going down: the receiver and the connection end with the
  // process, so ServiceStop is not called.
  SetState(TServiceState::StopPending);
  FTerminated = true;
}

void TService::HandleCustomControl(std::uint32_t /*code*/) {}

void TService::Suspend() {
  // Deliberately no suspension after a stop or shutdown: the paused state is
  // still reported, but a thread told to terminate is on its way out, and
  // suspending it would hold up the end until some other control arrived.
  if (FTerminated) {
    return;
  }
  if (!Ticking()) {
    FQueue.WaitForRequest();
    return;
  }
  // Paused, the module goes on working (the relay stores datagrams): what it
  // shows is still refreshed, and its timer runs.
  while (!FQueue.WaitForRequestUntil(Tick())) {
  }
}

void TService::RefreshStatus() {
  const TStatusRefresh::TClock::time_point now = TStatusRefresh::TClock::now();
  // Only the lasting states are refreshed; a passing one keeps its report's words.
  if (FStatusHandle == nullptr ||
      (FState != TServiceState::Running && FState != TServiceState::Paused)) {
    FRefresh.Postpone(now);
    return;
  }
  const std::string detail = OnStatusDetail(*this);
  if (!FRefresh.Take(now, detail)) {
    return;
  }
  // A refused refresh is tried again at the next interval. Deliberately not
  // written to the event log, unlike a refused report: it may be refused
  // every interval (a manager that reads nothing for a while), and a report's
  // refusal is logged anyway.
  if (FStatusHandle->SetServiceStatusText(StatusText(FState, FStopFailure, detail)) != 0) {
    FRefresh.Unsent();
  }
}

void TService::StopOnError(std::string_view reason) {
  if (std::this_thread::get_id() == FServiceThreadId.load()) {
    StopOnErrorSteps(reason);
    return;
  }
  FQueue.Post({TServiceRequest::TKind::StopOnError, 0, std::string(reason)});
}

void TService::StopOnErrorSteps(std::string_view reason) {
  // Only the stop that ends the service says why: after a requested stop or
  // shutdown, or an earlier failure stop, a further one changes nothing.
  const bool first = !FTerminated;
  StopSequence();
  if (first) {
    FStopFailure = reason;
  }
  // Stopped at once, not when the thread has ended: a failure stop is final,
  // and RunService reports stopped once more when the thread is gone.
  SetState(TServiceState::Stopped);
}

void TService::LogEvent(std::string_view text, TEventType type) {
  TMutexLock lock(FEventLoggerLock);
  if (!FEventLogger) {
    FEventLogger = std::make_unique<TEventLogger>(Name);
  }
  FEventLogger->LogMessage(text, type);
}

TService* ServiceModule() {
  return GServiceModule.load();
}

void ControlHandler(std::uint32_t code) {
  if (TService* module = ServiceModule()) {
    module->QueueControl(code);
  }
}

void ServiceEntry(const std::vector<std::string>& arguments) {
  TService* module = ServiceModule();
  if (module == nullptr || arguments.empty() ||
      !EqualsIgnoringCase(arguments.front(), module->Name)) {
    return;
  }
  // Open before registering, so that a control sent at once waits for the
  // service thread instead of being lost.
  module->FQueue.Open();
  int error = 0;
  TStatusHandle* handle = module->ServiceManager().RegisterServiceCtrlHandler(
      module->Name, module->GetControlHandler(), error);
  if (handle == nullptr) {
    module->FQueue.Close();
    module->LogEvent(SystemErrorText(error));
    return;
  }
  module->FStatusHandle = handle;
  module->RunService();
}

}  // namespace zel
