// TService: the service framework. It hosts one service under the service
// manager: reports its states, runs the service thread with its request queue,
// and handles stop, pause, continue, interrogate, shutdown and custom controls.
//
// Threads: RunService runs on the service entry thread; QueueControl on the
// dispatcher thread; StopOnError on any thread; everything else (the execute
// and stop handlers, the control handlers, RunRequestLoop, SetState after the
// start) on the service thread. The platform (status reports, event log) is
// reached through the adapters given to the constructor, which tests replace.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace zel {

enum class TServiceState : std::uint32_t {
  Stopped = 1,
  StartPending = 2,
  StopPending = 3,
  Running = 4,
  ContinuePending = 5,
  PausePending = 6,
  Paused = 7,
};

class TService;
using TServiceEvent = std::function<void(TService& Sender)>;

// The implementer of service/ completes this class (status handle, state,
// request queue, adapters). The members below are what the service module
// (Tzel_logger) relies on.
class TService {
 public:
  virtual ~TService();

  std::string Name;         // "zel_logger"
  std::string DisplayName;  // "ZEL_logger"

  TServiceEvent OnExecute;  // runs on the service thread after "running" is reported
  TServiceEvent OnStop;     // runs on the service thread for stop and StopOnError

  // Service thread: handles queued requests. With wait, blocks for requests
  // until the thread has been told to terminate; without, drains the queue.
  void RunRequestLoop(bool wait);
  // Any thread: stops the service after a failure (at once on the service
  // thread, else handed to it). Never waits, never ends the process.
  void StopOnError();
  // Writes one error entry to the event log under Name.
  void LogEvent(std::string_view text);
};

}  // namespace zel
