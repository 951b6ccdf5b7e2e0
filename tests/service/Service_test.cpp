// The service host in-process, under a fake service manager that records every
// status report and can refuse registration or a report, and queue controls the
// moment the callback is registered (before the service thread exists), which
// a real process cannot do deterministically. The event log is read from a
// local syslog socket of the test's own.
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "UnixDatagramSink.h"
#include "base/Mutex.h"
#include "service/Service.h"
#include "service/SystemError.h"
#include "tests/support/ServiceReports.h"

namespace zel {
namespace {

using test::Concat;
using test::NormalStart;
using test::TReports;
using enum TServiceState;

constexpr std::uint32_t Stop = SERVICE_CONTROL_STOP;
constexpr std::uint32_t Pause = SERVICE_CONTROL_PAUSE;
constexpr std::uint32_t Continue = SERVICE_CONTROL_CONTINUE;
constexpr std::uint32_t Interrogate = SERVICE_CONTROL_INTERROGATE;
constexpr std::uint32_t Shutdown = SERVICE_CONTROL_SHUTDOWN;

// Receives the entries the code under test writes to the event log, at a
// socket in a folder of its own.
class TSyslogSink {
 public:
  TSyslogSink() {
    char folder[] = "/tmp/zel_host_test.XXXXXX";
    if (::mkdtemp(folder) == nullptr) {
      throw std::runtime_error("mkdtemp failed");
    }
    FSocket.emplace(std::string(folder) + "/log");
    ::setenv("ZEL_SYSLOG_SOCKET", FSocket->Path().c_str(), 1);
  }
  ~TSyslogSink() {
    ::unsetenv("ZEL_SYSLOG_SOCKET");
    const std::string folder = FSocket->Path().substr(0, FSocket->Path().rfind('/'));
    FSocket.reset();
    ::rmdir(folder.c_str());
  }
  TSyslogSink(const TSyslogSink&) = delete;
  TSyslogSink& operator=(const TSyslogSink&) = delete;

  // "source: text" for every entry received so far.
  std::vector<std::string> Entries() {
    std::vector<std::string> entries;
    while (const std::optional<std::string> packet =
               FSocket->Receive(std::chrono::milliseconds(0))) {
      const std::optional<test::TSyslogEntry> entry = test::ParseSyslogEntry(*packet);
      entries.push_back(entry ? entry->Source + ": " + entry->Text : "malformed: " + *packet);
    }
    return entries;
  }

 private:
  std::optional<test::TUnixDatagramSink> FSocket;
};

class TFakeServiceManager final : public TServiceManager, public TStatusHandle {
 public:
  int RegistrationError = 0;
  std::vector<std::uint32_t> ControlsAtRegistration;
  std::optional<TServiceState> RefusedState;  // reports of this state are refused
  int RefusalError = EPIPE;

  int StartServiceCtrlDispatcher(const std::string& serviceName, TServiceEntry entry) override {
    std::thread entryThread([&] { entry({serviceName}); });
    entryThread.join();
    return 0;
  }

  TStatusHandle* RegisterServiceCtrlHandler(std::string_view /*serviceName*/,
                                            TControlHandler handler, int& error) override {
    if (RegistrationError != 0) {
      error = RegistrationError;
      return nullptr;
    }
    for (const std::uint32_t code : ControlsAtRegistration) {
      handler(code);
    }
    return this;
  }

  int SetServiceStatus(const TServiceStatus& status, std::string_view text) override {
    TMutexLock lock(FLock);
    FReports.push_back(status);
    FTexts.emplace_back(text);
    FShown.emplace_back(text);
    return RefusedState && status.CurrentState == static_cast<std::uint32_t>(*RefusedState)
               ? RefusalError
               : 0;
  }

  int SetServiceStatusText(std::string_view text) override {
    TMutexLock lock(FLock);
    if (RefusedRefreshes > 0) {
      --RefusedRefreshes;
      FShown.push_back("refused " + std::string(text));
      return EAGAIN;
    }
    FShown.push_back("refresh " + std::string(text));
    return 0;
  }

  std::vector<TServiceStatus> Reports() {
    TMutexLock lock(FLock);
    return FReports;
  }

  // The words of each report, in order.
  std::vector<std::string> Texts() {
    TMutexLock lock(FLock);
    return FTexts;
  }

  // The next `count` refreshes are refused, as by a full queue.
  void RefuseRefreshes(int count) {
    TMutexLock lock(FLock);
    RefusedRefreshes = count;
  }

  // The words of every report and refresh in order, a refresh's after
  // "refresh " (or "refused ").
  std::vector<std::string> Shown() {
    TMutexLock lock(FLock);
    return FShown;
  }

 private:
  TMutex FLock;
  std::vector<TServiceStatus> FReports ZEL_GUARDED_BY(FLock);
  std::vector<std::string> FTexts ZEL_GUARDED_BY(FLock);
  std::vector<std::string> FShown ZEL_GUARDED_BY(FLock);
  int RefusedRefreshes ZEL_GUARDED_BY(FLock) = 0;  // the next ones are refused
};

// A module whose shutdown handler can be made to fail, which the framework's
// own handler never does.
class TTestService final : public TService {
 public:
  explicit TTestService(TServiceManager& manager) : TService(manager) {
    Name = "zel_logger";
    DisplayName = "ZEL_logger";
  }
  TControlHandler GetControlHandler() override { return &ControlHandler; }

  std::string ShutdownFailure;

 protected:
  void HandleShutdown() override {
    if (!ShutdownFailure.empty()) {
      SetState(StopPending);
      throw std::runtime_error(ShutdownFailure);
    }
    TService::HandleShutdown();
  }
};

// One service module under a fake service manager.
struct THost {
  // Runs the service to its end as the dispatcher would.
  int RunHost() { return Manager.StartServiceCtrlDispatcher(Service.Name, &ServiceEntry); }

  // The reports as (state, check point); the five fields that every report
  // shares are checked on the way (CheckSharedFields).
  TReports Reports() {
    TReports reports;
    for (const TServiceStatus& status : Manager.Reports()) {
      reports.push_back(test::CheckSharedFields(status));
    }
    return reports;
  }

  // Counts ServiceStop calls, failing the first `failures`, and checks they all
  // run on the service thread.
  void CountStops(int failures = 0, std::string message = "disk gone") {
    Service.OnStop = [this, failures, message](TService& Sender) {
      EXPECT_EQ(&Sender, &Service);
      EXPECT_EQ(std::this_thread::get_id(), ServiceThread);
      if (++Stops <= failures) {
        throw std::runtime_error(message);
      }
    };
  }

  // Waits (up to a minute) until the words shown last are `text`.
  bool Shows(const std::string& text) {
    for (int i = 0; i < 6000; ++i) {
      const std::vector<std::string> shown = Manager.Shown();
      if (!shown.empty() && shown.back() == text) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Remembers the service thread, then runs `body` as the execute handler.
  void Execute(std::function<void()> body) {
    Service.OnExecute = [this, body = std::move(body)](TService& /*Sender*/) {
      ServiceThread = std::this_thread::get_id();
      body();
    };
  }

  TFakeServiceManager Manager;
  TTestService Service{Manager};
  std::thread::id ServiceThread;
  int Stops = 0;
};

class ServiceHostTest : public ::testing::Test, public THost {
 protected:
  TSyslogSink Syslog;
};

TEST(ServiceHostSequences, ControlsAreHandledInOrderAfterTheStart) {
  struct TCase {
    const char* Name;
    std::vector<std::uint32_t> Controls;  // queued before the service thread starts
    TReports Expected;                    // after the normal start
    int Stops;
  };
  const TCase cases[] = {
      {"stop", {Stop}, {{StopPending, 0}, {Stopped, 0}}, 1},
      {"interrogate queued behind a stop",
       {Stop, Interrogate},
       {{StopPending, 0}, {StopPending, 1}, {Stopped, 0}},
       1},
      {"a second stop while draining",
       {Stop, Stop},
       {{StopPending, 0}, {StopPending, 1}, {Stopped, 0}},
       2},
      {"shutdown skips the stop handler", {Shutdown}, {{StopPending, 0}, {Stopped, 0}}, 0},
      {"stop after shutdown, while draining",
       {Shutdown, Stop},
       {{StopPending, 0}, {StopPending, 1}, {Stopped, 0}},
       1},
      {"custom codes change nothing",
       {128, 0, Interrogate, Stop},
       {{Running, 0}, {StopPending, 0}, {Stopped, 0}},
       1},
      {"pause wakes for a request queued before it",
       {Pause, Continue, Stop},
       {{PausePending, 0},
        {Paused, 0},
        {ContinuePending, 0},
        {Running, 0},
        {StopPending, 0},
        {Stopped, 0}},
       1},
      {"a pause behind a stop does not hold up the end",
       {Stop, Pause},
       {{StopPending, 0}, {PausePending, 0}, {Paused, 0}, {Stopped, 0}},
       1},
  };
  TSyslogSink syslog;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    THost host;
    host.Manager.ControlsAtRegistration = c.Controls;
    host.CountStops();
    host.Execute([&host] { host.Service.RunRequestLoop(true); });
    EXPECT_EQ(host.RunHost(), 0);
    EXPECT_EQ(host.Reports(), Concat(NormalStart, c.Expected));
    EXPECT_EQ(host.Stops, c.Stops);
  }
  EXPECT_TRUE(syslog.Entries().empty());
}

TEST_F(ServiceHostTest, FailedStopRestoresTheStateAndTheLoopGoesOn) {
  Manager.ControlsAtRegistration = {Stop, Stop};
  CountStops(1);
  Execute([this] { Service.RunRequestLoop(true); });
  RunHost();
  EXPECT_EQ(Reports(),
            Concat(NormalStart, {{StopPending, 0}, {Running, 0}, {StopPending, 0}, {Stopped, 0}}));
  EXPECT_EQ(Syslog.Entries(),
            std::vector<std::string>{"zel_logger: Service failed on stop: disk gone"});
}

TEST_F(ServiceHostTest, FailedShutdownStaysStopPendingAndStillEnds) {
  Manager.ControlsAtRegistration = {Shutdown};
  Service.ShutdownFailure = "no power";
  RunHost();
  EXPECT_EQ(Reports(), Concat(NormalStart, {{StopPending, 0}, {Stopped, 0}}));
  EXPECT_EQ(Syslog.Entries(),
            std::vector<std::string>{"zel_logger: Service failed on shutdown: no power"});
}

TEST_F(ServiceHostTest, ExecuteHandlerFailureSkipsTheDrain) {
  Manager.ControlsAtRegistration = {Interrogate};
  Execute([] { throw std::runtime_error("Cannot create file \"x\". Permission denied"); });
  RunHost();
  // The queued interrogate is never handled.
  EXPECT_EQ(Reports(), Concat(NormalStart, {{Stopped, 0}}));
  EXPECT_EQ(
      Syslog.Entries(),
      std::vector<std::string>{
          "zel_logger: Service failed on execute: Cannot create file \"x\". Permission denied"});
}

// A stop that a failure caused says why in every stopped report after it, and
// StopFailure (the process's exit code) keeps the reason; a stop or shutdown
// that was asked for first leaves both as after any requested stop.
TEST(ServiceHostFailureStops, TheStopThatEndsTheServiceDecidesWhetherItFailed) {
  struct TCase {
    const char* Name;
    std::vector<std::uint32_t> Controls;  // queued before the service thread starts
    int StopFailures;                     // the first stop handler calls that fail
    std::function<void(TService&)> Execute;
    std::string Failure;  // StopFailure() at the end
  };
  // StopOnError calls from another thread, as the listener makes them.
  const auto fromListener = [](std::vector<std::string> reasons,
                               std::vector<std::uint32_t> controls = {}) {
    return [reasons, controls](TService& service) {
      std::thread listener([&] {
        for (const std::string& reason : reasons) {
          service.StopOnError(reason);
        }
        for (const std::uint32_t code : controls) {
          ControlHandler(code);
        }
      });
      listener.join();
      service.RunRequestLoop(true);
    };
  };
  const TCase cases[] = {
      {"on the service thread",
       {},
       0,
       [](TService& service) {
         service.StopOnError("sql connection failed");
         service.RunRequestLoop(true);
       },
       "sql connection failed"},
      {"handed over by the listener",
       {},
       0,
       fromListener({"sql comman execute failed"}),
       "sql comman execute failed"},
      {"the first of two failures", {}, 0, fromListener({"first", "second"}), "first"},
      {"a stop asked for before the failure", {Stop}, 0, fromListener({"late"}), ""},
      {"a shutdown before the failure", {Shutdown}, 0, fromListener({"late"}), ""},
      {"a failure whose stop failed, then a stop asked for",
       {},
       1,
       fromListener({"sql comman execute failed"}, {Stop}),
       ""},
      {"a start-up that fails",
       {},
       0,
       [](TService&) { throw std::runtime_error("Cannot create file \"x\". Permission denied"); },
       "Service failed on execute: Cannot create file \"x\". Permission denied"},
  };
  TSyslogSink syslog;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    THost host;
    host.Manager.ControlsAtRegistration = c.Controls;
    host.CountStops(c.StopFailures);
    host.Execute([&host, &c] { c.Execute(host.Service); });
    EXPECT_EQ(host.RunHost(), 0);
    EXPECT_EQ(host.Service.StopFailure(), c.Failure);

    const std::vector<TServiceStatus> reports = host.Manager.Reports();
    const std::vector<std::string> texts = host.Manager.Texts();
    ASSERT_EQ(texts.size(), reports.size());
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().CurrentState, static_cast<std::uint32_t>(Stopped));
    for (std::size_t i = 0; i < reports.size(); ++i) {
      const auto state = static_cast<TServiceState>(reports[i].CurrentState);
      const std::string expected = state != Stopped || c.Failure.empty()
                                       ? StateText(state)
                                       : std::string(StoppedAfterFailureText) + c.Failure;
      EXPECT_EQ(texts[i], expected) << "report " << i;
      // The status record itself never carries an exit code.
      EXPECT_EQ(reports[i].Win32ExitCode, 0u);
      EXPECT_EQ(reports[i].ServiceSpecificExitCode, 0u);
    }
  }
}

TEST_F(ServiceHostTest, StopOnErrorOnTheServiceThreadRunsAtOnce) {
  CountStops();
  bool terminated = false;
  Execute([&] {
    Service.StopOnError("sql connection failed");
    terminated = Service.Terminated();
    EXPECT_EQ(Service.Status(), Stopped);
    Service.RunRequestLoop(true);  // returns at once
  });
  RunHost();
  EXPECT_TRUE(terminated);
  EXPECT_EQ(Stops, 1);
  EXPECT_EQ(Reports(), Concat(NormalStart, {{StopPending, 0}, {Stopped, 0}, {Stopped, 0}}));
}

TEST_F(ServiceHostTest, StopOnErrorOnTheServiceThreadPassesAFailureToTheCaller) {
  CountStops(1, "close failed");
  std::string caught;
  Execute([&] {
    try {
      Service.StopOnError("sql connection failed");
    } catch (const std::exception& e) {
      caught = e.what();
    }
  });
  RunHost();
  EXPECT_EQ(caught, "close failed");
  EXPECT_EQ(Reports(), Concat(NormalStart, {{StopPending, 0}, {Stopped, 0}}));
  EXPECT_TRUE(Syslog.Entries().empty());
}

TEST_F(ServiceHostTest, StopOnErrorFromOtherThreadsIsHandedToTheServiceThread) {
  CountStops();
  Execute([this] {
    // Two failing datagrams: neither caller waits (joining here would hang if
    // they did), and both stops are carried out in turn.
    std::thread listener([this] {
      Service.StopOnError("sql connection failed");
      Service.StopOnError("sql connection failed");
    });
    listener.join();
    Service.RunRequestLoop(true);
  });
  RunHost();
  EXPECT_EQ(Stops, 2);
  EXPECT_EQ(Reports(),
            Concat(NormalStart,
                   {{StopPending, 0}, {Stopped, 0}, {StopPending, 0}, {Stopped, 0}, {Stopped, 0}}));
}

TEST_F(ServiceHostTest, QueuedStopOnErrorFailureIsHandledAsAStop) {
  CountStops(1, "busy");
  Execute([this] {
    std::thread listener([] {
      ServiceModule()->StopOnError("sql comman execute failed");
      ControlHandler(Stop);
    });
    listener.join();
    Service.RunRequestLoop(true);
  });
  RunHost();
  EXPECT_EQ(Reports(),
            Concat(NormalStart, {{StopPending, 0}, {Running, 0}, {StopPending, 0}, {Stopped, 0}}));
  EXPECT_EQ(Syslog.Entries(), std::vector<std::string>{"zel_logger: Service failed on stop: busy"});
}

TEST_F(ServiceHostTest, RefusedReportIsLoggedAndTheServiceGoesOn) {
  Manager.ControlsAtRegistration = {Stop};
  Manager.RefusedState = Running;
  RunHost();
  EXPECT_EQ(Reports(), Concat(NormalStart, {{StopPending, 0}, {Stopped, 0}}));
  EXPECT_EQ(Syslog.Entries(), std::vector<std::string>{"zel_logger: " + SystemErrorText(EPIPE)});
}

TEST_F(ServiceHostTest, UnregisteredControlCallbackRunsNothing) {
  Manager.RegistrationError = ERROR_SERVICE_DOES_NOT_EXIST;
  bool executed = false;
  Execute([&] { executed = true; });
  RunHost();
  EXPECT_FALSE(executed);
  EXPECT_TRUE(Manager.Reports().empty());
  EXPECT_EQ(Syslog.Entries(), std::vector<std::string>{"zel_logger: " + SystemErrorText(1060)});
}

TEST_F(ServiceHostTest, EntryTakesTheModuleByNameIgnoringCase) {
  ServiceEntry({"other_service"});
  EXPECT_TRUE(Manager.Reports().empty());

  Manager.ControlsAtRegistration = {Stop};
  ServiceEntry({"ZEL_LOGGER", "ignored"});
  EXPECT_EQ(Reports(), Concat(NormalStart, {{StopPending, 0}, {Stopped, 0}}));
}

TEST_F(ServiceHostTest, RequestsWithoutAServiceThreadAreDropped) {
  // Before the start and after the end nothing is queued or reported.
  ControlHandler(Stop);
  Service.StopOnError("sql connection failed");
  Manager.ControlsAtRegistration = {Interrogate, Stop};
  RunHost();
  ControlHandler(Stop);
  Service.StopOnError("sql connection failed");
  EXPECT_EQ(Reports(), Concat(NormalStart, {{Running, 0}, {StopPending, 0}, {Stopped, 0}}));
}

// A module's detail (the relay's counts) follows the words of the lasting
// states, and while running or paused it is sent again when it changes, and
// only then; pending states keep their plain words.
TEST_F(ServiceHostTest, StatusDetailIsShownAndRefreshedWhenItChanges) {
  std::atomic<int> count{0};
  Service.OnStatusDetail = [&count](TService& /*Sender*/) {
    return "n=" + std::to_string(count.load());
  };
  Service.StatusRefreshInterval = std::chrono::milliseconds(10);
  Execute([this] { Service.RunRequestLoop(true); });
  std::thread host([this] { RunHost(); });

  EXPECT_TRUE(Shows("running: n=0"));
  count = 1;
  EXPECT_TRUE(Shows("refresh running: n=1"));
  ControlHandler(Pause);
  EXPECT_TRUE(Shows("paused: n=1"));
  count = 2;  // the module goes on working while paused
  EXPECT_TRUE(Shows("refresh paused: n=2"));
  ControlHandler(Continue);
  EXPECT_TRUE(Shows("running: n=2"));
  // Nothing changes: many intervals pass without a refresh.
  const std::size_t before = Manager.Shown().size();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(Manager.Shown().size(), before);
  ControlHandler(Stop);
  host.join();

  EXPECT_EQ(Manager.Shown(),
            (std::vector<std::string>{"start pending", "start pending", "running: n=0",
                                      "refresh running: n=1", "pause pending", "paused: n=1",
                                      "refresh paused: n=2", "continue pending", "running: n=2",
                                      "stop pending", "stopped: n=2"}));
  EXPECT_TRUE(Syslog.Entries().empty());
}

// A refresh the manager refuses (its queue full) is sent again at the next
// interval although nothing changed since, and nothing goes to the event log.
TEST_F(ServiceHostTest, ARefusedRefreshIsSentAgain) {
  std::atomic<int> count{0};
  Service.OnStatusDetail = [&count](TService& /*Sender*/) {
    return "n=" + std::to_string(count.load());
  };
  Service.StatusRefreshInterval = std::chrono::milliseconds(10);
  Manager.RefuseRefreshes(2);
  Execute([this] { Service.RunRequestLoop(true); });
  std::thread host([this] { RunHost(); });
  EXPECT_TRUE(Shows("running: n=0"));
  count = 1;
  EXPECT_TRUE(Shows("refresh running: n=1"));
  ControlHandler(Stop);
  host.join();
  EXPECT_EQ(Manager.Shown(),
            (std::vector<std::string>{"start pending", "start pending", "running: n=0",
                                      "refused running: n=1", "refused running: n=1",
                                      "refresh running: n=1", "stop pending", "stopped: n=1"}));
  EXPECT_TRUE(Syslog.Entries().empty());
}

// Polls `condition` for up to a minute.
bool WaitUntil(const std::function<bool()>& condition) {
  for (int i = 0; i < 6000 && !condition(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

// The module's timer runs on the service thread, between requests, while
// running and while paused, until its handler stops it; a failure escaping
// the handler goes to the event log and the timer runs on.
TEST_F(ServiceHostTest, TheTimerRunsOnTheServiceThreadUntilItIsStopped) {
  std::atomic<int> calls{0};
  std::atomic<bool> paused{false};
  std::atomic<int> callsWhilePaused{0};
  Execute([&] {
    Service.SetTimer(std::chrono::milliseconds(10), [&](TService& Sender) {
      EXPECT_EQ(&Sender, &Service);
      EXPECT_EQ(std::this_thread::get_id(), ServiceThread);
      const int call = ++calls;
      callsWhilePaused += paused.load() ? 1 : 0;
      if (call == 2) {
        throw std::runtime_error("port still taken");
      }
      if (callsWhilePaused.load() == 3) {
        Service.StopTimer();
      }
    });
    Service.RunRequestLoop(true);
  });
  std::thread host([this] { RunHost(); });
  ASSERT_TRUE(WaitUntil([&] { return calls.load() >= 3; }));
  paused = true;
  ControlHandler(Pause);
  ASSERT_TRUE(WaitUntil([&] { return callsWhilePaused.load() == 3; }));
  // Stopped: no further call however long the service runs on.
  const int stoppedAt = calls.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(calls.load(), stoppedAt);
  ControlHandler(Stop);
  host.join();
  EXPECT_EQ(Syslog.Entries(),
            (std::vector<std::string>{"zel_logger: Service failed on timer: port still taken"}));
}

TEST_F(ServiceHostTest, OneModulePerProcess) {
  TFakeServiceManager other;
  EXPECT_THROW(TTestService second(other), std::logic_error);
  EXPECT_EQ(ServiceModule(), &Service);
}

}  // namespace
}  // namespace zel
