// TService: the service framework. It hosts one service under the service
// manager: reports its states, runs the service thread with its request queue,
// and handles stop, pause, continue, interrogate, shutdown and custom controls.
// ServiceEntry and ControlHandler are the process-wide entry points that the
// service manager calls; they reach the one service module of the process.
//
// A module that has something to show while it runs (the relay's counts) sets
// OnStatusDetail: the running, paused and stopped reports carry its detail
// after their words, and while running or paused the service thread sends
// the words again whenever the detail has changed, at most once per
// StatusRefreshInterval (a refresh: words only, no status record). A module
// that has work to do now and then on the service thread (the relay tries a
// port it could not bind again) sets a timer (SetTimer): its handler runs
// between requests while running or paused, like the refresh.
//
// Thread rules: RunService runs on the service entry thread; QueueControl on
// the dispatcher thread; StopOnError on any thread; everything else (the
// execute and stop handlers, the control handlers, RunRequestLoop, SetState
// after the start) on the service thread. The current state and the reporter's
// memory need no lock: the entry thread reports only while no service thread
// exists. The platform (status reports) is reached through the service manager
// adapter given to the constructor, which tests replace; the event log is the
// system log (TEventLogger).
//
// The five threads of a running service (six with group commit), and the
// chain that starts each:
//
//   main             main() in zel_logger.cpp
//                      BlockControlSignals: before any thread, so that only
//                        the dispatcher ever takes a control signal
//                      Tzel_logger(manager): becomes ServiceModule()
//                      starts the dispatcher and joins it (RunAsService)
//   dispatcher         StartServiceCtrlDispatcher(Name, &ServiceEntry)
//                      starts the entry thread, then loops in sigwaitinfo:
//                        signal -> ControlCodeOfSignal -> ControlHandler
//                          -> ServiceModule()->QueueControl -> request queue
//                      returns once stopped is reported or the entry returned
//   service entry      ServiceEntry({Name}): the module by its name; opens the
//                        queue, registers GetControlHandler() (ControlHandler)
//                      RunService: start pending; starts the service thread
//                        and joins it; stopped
//   service            ServiceThreadMain: start pending, running, then
//                      OnExecute = Tzel_logger::ServiceExecute (MainUnit.cpp):
//                        activity log, configuration, receiver, cn1.Open,
//                        receiver activated, which starts the listener;
//                        RunRequestLoop(true): every control and queued
//                          StopOnError, until told to terminate; between
//                          them, and while paused, the status refresh
//                          (OnStatusDetail, once a second when it changed)
//                          and the timer (SetTimer: with HaltOnErrors=0, a
//                          port that could not be bound is tried every 5 s,
//                          Tzel_logger::RetryBindings); a shutdown
//                          deactivates the receiver (the reader stops, the
//                          listener hands over what is queued) before
//                          stopped is reported
//                      RunRequestLoop(false): drains what is still queued
//   listener           TDatagramReceiver: ServerUDPRead per datagram (with
//                        group commit ServerUDPReadBatch per batch taken from
//                        the reader's queue); after a failure with
//                        halt-on-errors, StopOnError (queued, never waited for)
//   reader             TDatagramReceiver, group commit only: takes the
//                        datagrams from the socket into the queue; runs no
//                        handler
//
// Once the dispatcher has returned, main releases the module, whose destructor
// deactivates the receiver if a stop or shutdown has not (reader and listener
// end), and the process ends. The
// dispatcher does none of a control's work, and the stop handler, which waits
// for the listener, runs on the service thread only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/Mutex.h"
#include "service/ControlProtocol.h"
#include "service/EventLogger.h"
#include "service/RequestQueue.h"
#include "service/ServiceManager.h"
#include "service/StatusRefresh.h"

namespace zel {

class TService;
using TServiceEvent = std::function<void(TService& Sender)>;
using TStatusDetailEvent = std::function<std::string(TService& Sender)>;

class TService {
 public:
  // Becomes the process's one service module; raises std::logic_error when
  // another one exists. `manager` must outlive the module.
  explicit TService(TServiceManager& manager);
  virtual ~TService();
  TService(const TService&) = delete;
  TService& operator=(const TService&) = delete;

  // The service definition.
  std::string Name;         // "zel_logger"
  std::string DisplayName;  // "ZEL_logger"
  bool AllowStop = true;
  bool AllowPause = true;
  std::uint32_t WaitHint = 5000;  // milliseconds, in every report

  TServiceEvent OnExecute;  // runs on the service thread after "running" is reported
  TServiceEvent OnStop;     // runs on the service thread for stop and StopOnError
  // The detail that running, paused and stopped show after their words (empty:
  // none yet). Called on the thread that reports: the service thread, or the
  // entry thread while none exists. Set before the service runs.
  TStatusDetailEvent OnStatusDetail;
  // The least time between two refreshes of the words while running or paused.
  std::chrono::milliseconds StatusRefreshInterval{1000};

  TServiceManager& ServiceManager() const { return FManager; }
  // The current state. Service thread (or, while none exists, the entry thread).
  TServiceState Status() const { return FState; }
  // Whether the service thread has been told to terminate. Service thread only.
  bool Terminated() const { return FTerminated; }

  // Service entry thread: reports start pending, runs the service thread and
  // waits for it, reports stopped.
  virtual void RunService();

  // Set the current state and report it; a refused report is written to the
  // event log and the state stays as set.
  void SetState(TServiceState state);
  void ReportState();

  // Dispatcher thread (any thread): queues a control request for the service
  // thread and returns at once; dropped when there is no service thread.
  void QueueControl(std::uint32_t code);

  // Service thread: handles queued requests. With wait, blocks for requests
  // until the thread has been told to terminate; without, drains the queue.
  void RunRequestLoop(bool wait);
  // Any thread: stops the service after a failure (at once on the service
  // thread, else handed to it). Never waits, never ends the process.
  // `reason` names the failure; when this stop is the one that ends the
  // service (no stop or shutdown came first), it becomes StopFailure().
  void StopOnError(std::string_view reason);
  // Why the service stopped after a failure: the reason of the StopOnError
  // that stopped it, or the event-log text of a start-up that failed ("Service
  // failed on execute: ..."). Empty after a requested stop or shutdown. Every
  // stopped report after it says StoppedAfterFailureText and this, and the
  // process ends with FailureStopExitCode. Service thread; any thread once
  // RunService has returned.
  const std::string& StopFailure() const { return FStopFailure; }
  // Service thread: calls `handler` every `interval` from now on (the first
  // time one interval later), between requests while the request loop waits
  // (running or paused), until StopTimer; a later SetTimer replaces it. A
  // failure escaping the handler goes to the event log.
  void SetTimer(std::chrono::milliseconds interval, TServiceEvent handler);
  void StopTimer();
  // Writes one entry to the event log under Name, an error unless `type`
  // says otherwise.
  void LogEvent(std::string_view text, TEventType type = TEventType::Error)
      ZEL_EXCLUDES(FEventLoggerLock);

  // The control callback to register with the service manager.
  virtual TControlHandler GetControlHandler() = 0;

 protected:
  // Control handlers, called by the request loop on the service thread. None
  // looks at the current state first.
  virtual void HandleStop();
  virtual void HandlePause();
  virtual void HandleContinue();
  virtual void HandleInterrogate();
  virtual void HandleShutdown();
  virtual void HandleCustomControl(std::uint32_t code);

 private:
  friend void ServiceEntry(const std::vector<std::string>& arguments);

  void ServiceThreadMain();
  void HandleRequest(const TServiceRequest& request);
  // The stop shared by a stop control and StopOnError: stop pending, the stop
  // handler, then the thread told to terminate (not when the handler failed).
  void StopSequence();
  void StopOnErrorSteps(std::string_view reason);
  // Service thread: the start-up failed with `message`; the event-log entry
  // and the failure stop.
  void ExecuteFailed(std::string_view message);
  // Pause: the service thread takes nothing until the next request is queued
  // (it goes on refreshing the words meanwhile).
  void Suspend();
  // Service thread, while running or paused: sends the words again when the
  // detail changed since they were sent last; either way the next refresh is
  // due one interval later.
  void RefreshStatus();
  // Service thread, while the request loop waits: the refresh and the timer,
  // each when it is due. Returns when the next of them is due.
  TStatusRefresh::TClock::time_point Tick();
  // Whether the waiting loop has anything to do between requests.
  bool Ticking() const { return OnStatusDetail || FOnTimer; }

  TServiceManager& FManager;
  TStatusHandle* FStatusHandle = nullptr;  // set by ServiceEntry on registration
  TServiceState FState = TServiceState::Stopped;
  // What was reported last; the first report of a start already counts as a
  // repeat of start pending.
  TServiceState FLastReportedState = TServiceState::StartPending;
  std::uint32_t FLastCheckPoint = 0;
  // When the words are refreshed next, and the detail they showed last.
  TStatusRefresh FRefresh{StatusRefreshInterval};
  // SetTimer's handler (none: no timer), interval and next call.
  TServiceEvent FOnTimer;
  std::chrono::milliseconds FTimerInterval{0};
  TStatusRefresh::TClock::time_point FTimerDue{};
  bool FTerminated = false;
  std::string FStopFailure;
  TRequestQueue FQueue;
  // Lets StopOnError tell the service thread from the others.
  std::atomic<std::thread::id> FServiceThreadId{};

  TMutex FEventLoggerLock;
  std::unique_ptr<TEventLogger> FEventLogger ZEL_GUARDED_BY(FEventLoggerLock);
};

// The text of the event-log entry for a failure of an operation:
// "Service failed on <operation>: <message>".
std::string FailureText(std::string_view operation, std::string_view message);

// The process's one service module, or nullptr while there is none.
TService* ServiceModule();

// The control callback: queues `code` for the one service module.
void ControlHandler(std::uint32_t code);

// The service entry: takes the module named by the first argument (letter case
// ignored), registers its control callback and runs it.
void ServiceEntry(const std::vector<std::string>& arguments);

}  // namespace zel
