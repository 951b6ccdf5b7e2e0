// The service shell end to end: the real zel_logger as a process, started the
// way a service manager starts it, controlled by signals; its status reports
// read from the notify socket and its event-log entries from a syslog socket.
// Also zelctl, the stand-in service manager, driving the same executable, and
// the exit codes by which a service manager tells a failure from a stop.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <array>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ServiceProcess.h"
#include "base/UniqueFd.h"
#include "relay/RelayCounts.h"
#include "service/ControlProtocol.h"
#include "service/SystemError.h"
#include "tests/e2e/RelayFixture.h"
#include "tests/support/ServiceReports.h"

namespace zel::test {
namespace {

using enum TServiceState;

// The words of a report of `state` from a service that has received nothing:
// running, paused and stopped carry the (zero) counts.
std::string QuietWords(TServiceState state, std::string_view failure = "") {
  return StatusText(state, failure, RelayCountsText({}));
}

// Reads `count` reports as (state, check point); the five fields that every
// report shares are checked on the way (CheckSharedFields).
TReports ReadReports(TServiceProcess& service, std::size_t count) {
  TReports reports;
  while (reports.size() < count) {
    const std::optional<TServiceStatus> status = service.NextReport();
    if (!status) {
      ADD_FAILURE() << "no report after " << reports.size();
      break;
    }
    reports.push_back(CheckSharedFields(*status));
  }
  return reports;
}

// A copy of the service whose start-up leaves it running and quiet: it
// listens on a port of the system's choice, and with no database configured
// the failed connection is only logged (udplstnr.log beside the copy).
const std::string& QuietService() {
  static const TTempFolder folder;
  static const std::string path = [] {
    const std::string copy = folder.Path() + "/zel_logger";
    std::filesystem::copy_file(ZEL_LOGGER_PATH, copy);
    std::ofstream(folder.Path() + "/zellog.ini") << "[zel]\nBindingPort=0\n[sys]\nHaltOnErrors=0\n";
    return copy;
  }();
  return path;
}

// After the last report the process ends by itself, with code 0, having
// printed nothing and written nothing to the event log.
void ExpectCleanEnd(TServiceProcess& service) {
  EXPECT_EQ(service.Child().Wait(), std::optional<int>(0));
  EXPECT_FALSE(service.NextReport(0ms)) << service.LastMessage();
  EXPECT_EQ(service.Child().Stdout(), "");
  EXPECT_EQ(service.Child().Stderr(), "");
  EXPECT_TRUE(service.Entries().empty());
}

TEST(ServiceShell, StartAndStopReportEveryStateToTheServiceManager) {
  TServiceProcess service(QuietService());
  EXPECT_EQ(ReadReports(service, 1), (TReports{{StartPending, 1}}));
  EXPECT_EQ(service.LastMessage(),
            "X_ZEL_STATUS=16 2 0 0 0 1 5000\nSTATUS=start pending\nEXTEND_TIMEOUT_USEC=5000000");
  EXPECT_EQ(ReadReports(service, 2), (TReports{{StartPending, 2}, {Running, 0}}));
  EXPECT_EQ(service.LastMessage(),
            "X_ZEL_STATUS=16 4 7 0 0 0 5000\nREADY=1\nSTATUS=" + QuietWords(Running));

  service.Signal(SIGTERM);
  EXPECT_EQ(ReadReports(service, 1), (TReports{{StopPending, 0}}));
  EXPECT_EQ(service.LastMessage(),
            "X_ZEL_STATUS=16 3 7 0 0 0 5000\nSTOPPING=1\nSTATUS=stop pending\n"
            "EXTEND_TIMEOUT_USEC=5000000");
  EXPECT_EQ(ReadReports(service, 1), (TReports{{Stopped, 0}}));
  EXPECT_EQ(service.LastMessage(), "X_ZEL_STATUS=16 1 7 0 0 0 5000\nSTATUS=" + QuietWords(Stopped));
  ExpectCleanEnd(service);
}

// Working-folder change for this test process (each test runs in a process
// of its own), undone at the end of the scope.
class TWorkingFolder {
 public:
  explicit TWorkingFolder(const std::string& folder) : FPrevious(std::filesystem::current_path()) {
    std::filesystem::current_path(folder);
  }
  ~TWorkingFolder() { std::filesystem::current_path(FPrevious); }
  TWorkingFolder(const TWorkingFolder&) = delete;
  TWorkingFolder& operator=(const TWorkingFolder&) = delete;

 private:
  std::filesystem::path FPrevious;
};

// Ends `pid` with SIGABRT, whose default action dumps core, after lifting
// its core size limit; returns whether a core file appeared in `folder`.
bool AbortLeavesACore(TChildProcess& child, const std::string& folder) {
  const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
  EXPECT_EQ(::prlimit(child.Pid(), RLIMIT_CORE, &unlimited, nullptr), 0);
  EXPECT_EQ(::kill(child.Pid(), SIGABRT), 0);
  EXPECT_EQ(child.Wait(), std::optional<int>(128 + SIGABRT));
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().filename().string().rfind("core", 0) == 0) {
      return true;
    }
  }
  return false;
}

// A driver that crashes must not leave the database password in a core
// file: the service makes itself non-dumpable at start, so even with the
// core size limit lifted, an abort writes none.
TEST(ServiceShell, AnAbortLeavesNoCoreDump) {
  std::ifstream patternFile("/proc/sys/kernel/core_pattern");
  std::string pattern;
  std::getline(patternFile, pattern);
  if (pattern.empty() || pattern[0] == '|' || pattern.find('/') != std::string::npos) {
    GTEST_SKIP() << "core files are not written to the working folder here: " << pattern;
  }
  const TTempFolder control;
  {
    const TWorkingFolder inside(control.Path());
    TChildProcess sleeper({"/bin/sleep", "60"}, CleanEnvironment({}), control.Path(), "sleep");
    if (!AbortLeavesACore(sleeper, control.Path())) {
      GTEST_SKIP() << "this machine writes no core file even for a plain process";
    }
  }
  const TTempFolder folder;
  const TWorkingFolder inside(folder.Path());
  TServiceProcess service(QuietService());
  ASSERT_EQ(ReadReports(service, 3), NormalStart);
  EXPECT_FALSE(AbortLeavesACore(service.Child(), folder.Path()));
}

// One control, sent once the reports of the step before it have arrived.
struct TStep {
  int Signal;          // SIGRTMIN: queued with Code as its value
  std::uint32_t Code;  // for SIGRTMIN only
  TReports Expected;
};

// Each signal of the control table, and each code as the custom signal's
// value, reports the states of its control; a custom code reports nothing.
TEST(ServiceShell, EachControlSignalReportsTheStatesOfItsControl) {
  const TReports stop = {{StopPending, 0}, {Stopped, 0}};
  const TReports pause = {{PausePending, 0}, {Paused, 0}};
  const TReports resume = {{ContinuePending, 0}, {Running, 0}};
  const struct {
    const char* Name;
    std::vector<TStep> Steps;
  } cases[] = {
      {"stop by SIGINT", {{SIGINT, 0, stop}}},
      {"pause then continue", {{SIGTSTP, 0, pause}, {SIGCONT, 0, resume}, {SIGTERM, 0, stop}}},
      {"stop while paused", {{SIGTSTP, 0, pause}, {SIGTERM, 0, stop}}},
      {"interrogate while running and while paused",
       {{SIGUSR1, 0, {{Running, 0}}},
        {SIGTSTP, 0, pause},
        {SIGUSR1, 0, {{Paused, 0}}},
        {SIGTERM, 0, stop}}},
      {"shutdown", {{SIGPWR, 0, stop}}},
      // Nothing is reported for 128: the next report is the interrogate's.
      {"custom code 128 changes nothing",
       {{SIGRTMIN, 128, {}}, {SIGUSR1, 0, {{Running, 0}}}, {SIGTERM, 0, stop}}},
      {"codes 1 to 5 as values",
       {{SIGRTMIN, SERVICE_CONTROL_PAUSE, pause},
        {SIGRTMIN, SERVICE_CONTROL_CONTINUE, resume},
        {SIGRTMIN, SERVICE_CONTROL_INTERROGATE, {{Running, 0}}},
        {SIGRTMIN, SERVICE_CONTROL_SHUTDOWN, stop}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TServiceProcess service(QuietService());
    ASSERT_EQ(ReadReports(service, 3), NormalStart);
    for (const TStep& step : c.Steps) {
      if (step.Signal == SIGRTMIN) {
        service.Queue(step.Code);
      } else {
        service.Signal(step.Signal);
      }
      EXPECT_EQ(ReadReports(service, step.Expected.size()), step.Expected);
    }
    ExpectCleanEnd(service);
  }
}

TEST(ServiceShell, ControlsSentDuringStartUpAreHandledInOrder) {
  TServiceProcess service(QuietService());
  // Sent as soon as the signals are blocked, before the service has reported
  // anything; queued signals keep their order.
  ASSERT_TRUE(service.WaitForBlockedSignals());
  for (const std::uint32_t code : {SERVICE_CONTROL_PAUSE, SERVICE_CONTROL_CONTINUE,
                                   SERVICE_CONTROL_INTERROGATE, 128u, SERVICE_CONTROL_STOP}) {
    service.Queue(code);
  }
  const TReports afterStart = {{PausePending, 0}, {Paused, 0},  {ContinuePending, 0},
                               {Running, 0},      {Running, 0}, {StopPending, 0},
                               {Stopped, 0}};
  EXPECT_EQ(ReadReports(service, NormalStart.size() + afterStart.size()),
            Concat(NormalStart, afterStart));
  ExpectCleanEnd(service);
}

// A copy of the service in a folder of its own, with `ini` as its zellog.ini.
class TServiceCopy {
 public:
  explicit TServiceCopy(const std::string& ini) {
    std::filesystem::copy_file(ZEL_LOGGER_PATH, Path());
    std::ofstream(FFolder.Path() + "/zellog.ini") << ini;
  }
  std::string Path() const { return FFolder.Path() + "/zel_logger"; }

 private:
  TTempFolder FFolder;
};

// Listens on a port of the system's choice; the empty connection string fails.
constexpr const char* HaltingIni = "[zel]\nBindingPort=0\n";
constexpr const char* BadPatternIni = "[zel]\nBindingPort=0\n[sql]\nCSPattern=Database=%d\n";
constexpr const char* BadPatternFailure =
    "Service failed on execute: Format '%d' invalid or incompatible with argument";

// How the service ended decides its exit code and the words of its last
// report: a stop or shutdown that was asked for ends with 0 and "stopped",
// also after a failure that did not halt it; a stop that a failure caused, or
// a start-up that failed, ends with the failure stop's code and says why. The
// status record's exit-code fields stay 0 throughout (CheckSharedFields).
TEST(ServiceShell, ExitCodeAndLastWordsTellAFailureStopFromARequestedOne) {
  const struct {
    const char* Name;
    std::string Ini;
    int Signal;  // sent once running; 0: the service stops by itself
    int ExitCode;
    std::string LastWords;
    std::vector<std::string> Entries;
  } cases[] = {
      {"a stop asked for after a failure that did not halt",
       "[zel]\nBindingPort=0\n[sys]\nHaltOnErrors=0\n",
       SIGTERM,
       0,
       QuietWords(Stopped),
       {}},
      {"a shutdown asked for",
       "[zel]\nBindingPort=0\n[sys]\nHaltOnErrors=0\n",
       SIGPWR,
       0,
       QuietWords(Stopped),
       {}},
      {"a failure with halt-on-errors",
       HaltingIni,
       0,
       FailureStopExitCode,
       QuietWords(Stopped, "sql connection failed"),
       {}},
      {"a start-up that fails",
       BadPatternIni,
       0,
       FailureStopExitCode,
       QuietWords(Stopped, BadPatternFailure),
       {std::string("zel_logger: ") + BadPatternFailure}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const TServiceCopy copy(c.Ini);
    TServiceProcess service(copy.Path());
    if (c.Signal != 0) {
      ASSERT_EQ(ReadReports(service, NormalStart.size()), NormalStart);
      service.Signal(c.Signal);
    }
    TReports reports;
    do {
      reports.push_back(ReadReports(service, 1).at(0));
    } while (reports.back().first != Stopped);
    EXPECT_EQ(service.Child().Wait(), std::optional<int>(c.ExitCode));
    // A stop during the start-up reports stopped once more at the end.
    while (const std::optional<TServiceStatus> status = service.NextReport(0ms)) {
      reports.push_back(CheckSharedFields(*status));
    }
    EXPECT_EQ(reports.back().first, Stopped);
    EXPECT_EQ(StatusWords(service.LastMessage()), c.LastWords);
    EXPECT_EQ(service.Child().Stdout(), "");
    EXPECT_EQ(service.Child().Stderr(), "");
    EXPECT_EQ(service.Entries(c.Entries.empty() ? 0ms : 200ms), c.Entries);
  }
}

// The registration modes end with their own codes: 0 whether or not the
// registration succeeded (a failure is shown as an error), 1 from the fatal
// error box when the unit folder cannot be used.
TEST(ServiceShell, RegistrationModesKeepTheirExitCodes) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root: -install registers only an executable that only root can change";
  }
  const TServiceCopy copy("");
  const TTempFolder folder;
  const std::string units = folder.Path() + "/units";
  std::filesystem::create_directory(units);
  const struct {
    const char* Name;
    std::string Switch;
    std::string UnitDir;
    int ExitCode;
    const char* Shown;  // the start of what is printed, on stdout or (starting "Error" or
                        // "Application Error") on stderr
  } steps[] = {
      {"install", "-install", units, 0, "Information: Service installed successfully"},
      {"install again", "-install", units, 0, "Error: Service \"ZEL_logger\" failed to install"},
      {"silent uninstall", "-uninstall -silent", units, 0, ""},
      {"uninstall again", "-uninstall", units, 0,
       "Error: Service \"ZEL_logger\" failed to uninstall"},
      {"no unit folder", "-install", folder.Path() + "/missing", 1, "Application Error: "},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.Name);
    std::vector<std::string> argv = {copy.Path()};
    std::istringstream switches(step.Switch);
    for (std::string word; switches >> word;) {
      argv.push_back(word);
    }
    TChildProcess child(argv, CleanEnvironment({"ZEL_UNIT_DIR=" + step.UnitDir}), folder.Path(),
                        "registration");
    EXPECT_EQ(child.Wait(), std::optional<int>(step.ExitCode));
    const std::string_view shown(step.Shown);
    const bool onStderr = shown.starts_with("Error") || shown.starts_with("Application Error");
    const std::string printed = onStderr ? child.Stderr() : child.Stdout();
    EXPECT_EQ(printed.substr(0, shown.size()), shown) << printed;
    EXPECT_EQ(onStderr ? child.Stdout() : child.Stderr(), "");
  }
}

// A copy of the executable under another name shows whose entry it is.
class StartedByHand : public ::testing::Test {
 protected:
  void SetUp() override {
    Copy = Folder.Path() + "/relay_copy";
    std::filesystem::copy_file(ZEL_LOGGER_PATH, Copy);
  }
  TTempFolder Folder;
  std::string Copy;
};

TEST_F(StartedByHand, LogsTheConnectFailureUnderTheExecutableNameAndPrintsNothing) {
  // Arguments that only resemble a switch run the service all the same.
  const std::vector<std::vector<std::string>> argumentLists = {
      {}, {"install"}, {"--install"}, {"-installx"}, {"/uninstal"}, {"-silent"}};
  for (const std::vector<std::string>& arguments : argumentLists) {
    SCOPED_TRACE(arguments.empty() ? "no arguments" : arguments.front());
    TServiceProcess service(Copy, arguments, /*notify=*/false);
    EXPECT_EQ(service.Child().Wait(), std::optional<int>(0));
    EXPECT_EQ(service.Child().Stdout(), "");
    EXPECT_EQ(service.Child().Stderr(), "");
    EXPECT_FALSE(service.NextReport(0ms));
    EXPECT_EQ(service.Entries(),
              std::vector<std::string>{"relay_copy: " +
                                       SystemErrorText(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT)});
  }
}

// A pseudo-terminal for a child's stderr. The test keeps the terminal end
// open as well, so that what the child wrote stays readable after it ended.
class TPseudoTerminal {
 public:
  TPseudoTerminal() : FMaster(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)) {
    if (!FMaster.Valid() || ::grantpt(FMaster.Get()) != 0 || ::unlockpt(FMaster.Get()) != 0) {
      throw std::runtime_error(std::string("posix_openpt: ") + std::strerror(errno));
    }
    FTerminalPath = ::ptsname(FMaster.Get());
    FTerminal = TUniqueFd(::open(FTerminalPath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!FTerminal.Valid()) {
      throw std::runtime_error("open " + FTerminalPath + ": " + std::strerror(errno));
    }
    // Lines as written, without the CR the terminal would add.
    termios settings{};
    ::tcgetattr(FTerminal.Get(), &settings);
    settings.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    ::tcsetattr(FTerminal.Get(), TCSANOW, &settings);
  }
  const std::string& TerminalPath() const { return FTerminalPath; }
  // Everything written to the terminal so far.
  std::string Written() const {
    std::string text;
    pollfd wait{FMaster.Get(), POLLIN, 0};
    while (::poll(&wait, 1, 100) == 1 && (wait.revents & POLLIN) != 0) {
      std::array<char, 4096> buffer;
      const ssize_t length = ::read(FMaster.Get(), buffer.data(), buffer.size());
      if (length <= 0) {
        break;
      }
      text.append(buffer.data(), static_cast<std::size_t>(length));
    }
    return text;
  }

 private:
  TUniqueFd FMaster;
  std::string FTerminalPath;
  TUniqueFd FTerminal;
};

// At a terminal the same start leaves the same entry and exit code, and one
// line on stderr that says how the program is meant to run: the switches
// and zelctl run (the zelctl beside the executable, else the one on the PATH).
TEST_F(StartedByHand, AtATerminalSaysHowTheServiceRunsInOneLineOnStderr) {
  for (const std::string argument : {"", "--install", "-instal"}) {
    SCOPED_TRACE(argument);
    const TPseudoTerminal terminal;
    // The shell opens the terminal as stderr, then becomes the copy.
    std::vector<std::string> arguments = {
        "-c", "exec \"$0\" \"$@\" 2>\"" + terminal.TerminalPath() + "\"", Copy};
    if (!argument.empty()) {
      arguments.push_back(argument);
    }
    TServiceProcess service("/bin/sh", arguments, /*notify=*/false);
    EXPECT_EQ(service.Child().Wait(), std::optional<int>(0));
    EXPECT_EQ(service.Child().Stdout(), "");
    EXPECT_EQ(terminal.Written(),
              "relay_copy is a service and runs under a service manager: -install registers it "
              "with systemd (-uninstall removes it, -silent keeps either quiet); zelctl run " +
                  Copy + " runs it in this terminal\n");
    EXPECT_EQ(service.Entries(),
              std::vector<std::string>{"relay_copy: " +
                                       SystemErrorText(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT)});
  }
  // With zelctl beside it, the hint names that one.
  std::filesystem::copy_file(ZELCTL_PATH, Folder.Path() + "/zelctl");
  const TPseudoTerminal terminal;
  TServiceProcess service("/bin/sh",
                          {"-c", "exec \"$0\" 2>\"" + terminal.TerminalPath() + "\"", Copy}, false);
  EXPECT_EQ(service.Child().Wait(), std::optional<int>(0));
  EXPECT_NE(terminal.Written().find("; " + Folder.Path() + "/zelctl run " + Copy + " runs it"),
            std::string::npos);
}

// -install as root from a copy of the executable whose file and folders are
// set up per case: only a path that no other user can change is registered.
TEST(Install, RefusesAnExecutableOtherUsersCouldReplace) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to give files to another user";
  }
  constexpr uid_t kNobody = 65534;
  struct TCase {
    const char* Name;
    // Changes <top>/app (which holds zel_logger) or the copy itself.
    std::function<void(const std::string& top, const std::string& app, const std::string& exe)>
        Prepare;
    const char* Refused;  // the part named in the refusal ("top", "app", "exe"), or nullptr
    const char* Why;
  };
  const auto chmodOrFail = [](const std::string& path, mode_t mode) {
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
  };
  const auto chownOrFail = [](const std::string& path) {
    ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0) << path;
  };
  const TCase cases[] = {
      {"clean path", [](auto&, auto&, auto&) {}, nullptr, nullptr},
      {"folder others can write", [&](auto&, auto& app, auto&) { chmodOrFail(app, 0777); }, "app",
       "is writable by others"},
      {"folder its group can write", [&](auto&, auto& app, auto&) { chmodOrFail(app, 0775); },
       "app", "is writable by its group"},
      {"executable owned by another user", [&](auto&, auto&, auto& exe) { chownOrFail(exe); },
       "exe", "is not owned by root"},
      {"executable others can write", [&](auto&, auto&, auto& exe) { chmodOrFail(exe, 0757); },
       "exe", "is writable by others"},
      {"folder further up owned by another user",
       [&](auto& top, auto&, auto&) { chownOrFail(top); }, "top", "is not owned by root"},
      // Like /tmp: others may add files but not rename or remove root's.
      {"sticky folder others can write", [&](auto&, auto& app, auto&) { chmodOrFail(app, 01777); },
       nullptr, nullptr},
      {"sticky folder owned by another user",
       [&](auto&, auto& app, auto&) {
         chmodOrFail(app, 01777);
         chownOrFail(app);
       },
       "app", "is not owned by root"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const TTempFolder folder;
    const std::string top = folder.Path() + "/top";
    const std::string app = top + "/app";
    const std::string exe = app + "/zel_logger";
    const std::string units = folder.Path() + "/units";
    std::filesystem::create_directories(app);
    std::filesystem::create_directory(units);
    chmodOrFail(top, 0755);
    chmodOrFail(app, 0755);
    std::filesystem::copy_file(ZEL_LOGGER_PATH, exe);
    chmodOrFail(exe, 0755);
    c.Prepare(top, app, exe);

    TChildProcess install({exe, "-install"}, CleanEnvironment({"ZEL_UNIT_DIR=" + units}),
                          folder.Path(), "install");
    EXPECT_EQ(install.Wait(), std::optional<int>(0));
    const std::string unit = units + "/zel_logger.service";
    if (c.Refused == nullptr) {
      EXPECT_EQ(install.Stdout(), "Information: Service installed successfully\n");
      EXPECT_EQ(install.Stderr(), "");
      std::ifstream in(unit);
      const std::string text((std::istreambuf_iterator<char>(in)), {});
      EXPECT_NE(text.find("\nExecStart=\"" + exe + "\"\n"), std::string::npos) << text;
      continue;
    }
    const std::string& named = std::string_view(c.Refused) == "top"   ? top
                               : std::string_view(c.Refused) == "app" ? app
                                                                      : exe;
    EXPECT_EQ(install.Stdout(), "");
    EXPECT_EQ(install.Stderr(),
              "Error: Service \"ZEL_logger\" failed to install with error: \"Users other than root "
              "could replace or change the executable: '" +
                  named + "' " + c.Why + "\"\n");
    EXPECT_FALSE(std::filesystem::exists(unit));
    EXPECT_TRUE(std::filesystem::is_empty(units)) << "no enable link either";
  }
}

// -install reads the zellog.ini beside the executable for the folders the
// sandboxed service writes in besides its own: the spool's, the metrics
// file's and an SQLite database's, each of which may be missing at a start.
TEST(Install, LetsTheServiceWriteWhereItsConfigurationSays) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root: -install registers only an executable that only root can change";
  }
  const struct {
    const char* Name;
    std::string Ini;
    std::vector<std::string> Added;  // after the executable's folder and the data folder
  } cases[] = {
      {"no folders", "", {}},
      {"spool, metrics and database",
       "[sql]\nCSPattern=Driver=SQLite3;Database=%2:s;JournalMode=WAL\nDataSource=/srv/db/x.db\n"
       "Spool=/var/spool/zel test/q.db\n"
       "[sys]\nMetricsFile=/var/lib/prometheus/node-exporter/zel_logger.prom\n",
       {"ReadWritePaths=\"-/var/spool/zel test\"",
        "ReadWritePaths=\"-/var/lib/prometheus/node-exporter\"", "ReadWritePaths=\"-/srv/db\""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const TServiceCopy copy(c.Ini);
    const TTempFolder units;
    TChildProcess install({copy.Path(), "-install", "-silent"},
                          CleanEnvironment({"ZEL_UNIT_DIR=" + units.Path()}), units.Path(),
                          "install");
    EXPECT_EQ(install.Wait(), std::optional<int>(0));
    EXPECT_EQ(install.Stdout() + install.Stderr(), "");
    std::ifstream unit(units.Path() + "/zel_logger.service");
    std::vector<std::string> writable;
    for (std::string line; std::getline(unit, line);) {
      if (line.starts_with("ReadWritePaths=")) {
        writable.push_back(line);
      }
    }
    const std::string folder = copy.Path().substr(0, copy.Path().rfind('/'));
    std::vector<std::string> expected = {"ReadWritePaths=\"" + folder + "\"",
                                         "ReadWritePaths=\"-/var/lib/zel_logger\""};
    expected.insert(expected.end(), c.Added.begin(), c.Added.end());
    EXPECT_EQ(writable, expected);
  }
}

// Waits until the complete lines of the output satisfy `done`.
std::vector<std::string> WaitForLinesUntil(
    const std::function<std::string()>& read,
    const std::function<bool(const std::vector<std::string>&)>& done) {
  const auto deadline = std::chrono::steady_clock::now() + DefaultTimeout;
  for (;;) {
    std::vector<std::string> result;
    std::string text = read();
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      result.push_back(text.substr(start, end - start));
    }
    if (done(result) || std::chrono::steady_clock::now() >= deadline) {
      return result;
    }
    std::this_thread::sleep_for(5ms);
  }
}

// Waits until the output holds `lines` complete lines.
std::vector<std::string> WaitForLines(const std::function<std::string()>& read, std::size_t lines) {
  return WaitForLinesUntil(read, [lines](const auto& result) { return result.size() >= lines; });
}

// A line of `zelctl run --verbose`: the words and the status record's fields.
std::string Verbose(const std::string& words, int checkPoint, int controls) {
  return "zelctl: " + words + " (check point " + std::to_string(checkPoint) +
         ", controls accepted " + std::to_string(controls) + ", wait hint 5000 ms)";
}

// A line of `zelctl run`: the words alone.
std::string Plain(const std::string& words) {
  return "zelctl: " + words;
}

// Without a switch zelctl prints the service's words, one line per state it
// passes through; --verbose prints every report with its fields.
TEST(Zelctl, RunsTheServiceAndTurnsAnInterruptIntoOneStop) {
  const struct {
    const char* Style;
    std::vector<std::string> Started;
    std::vector<std::string> Stop;
  } cases[] = {
      {"",
       {Plain("start pending"), Plain(QuietWords(Running))},
       {Plain("stop pending"), Plain(QuietWords(Stopped))}},
      {"--verbose",
       {Verbose("start pending", 1, 0), Verbose("start pending", 2, 0),
        Verbose(QuietWords(Running), 0, 7)},
       {Verbose("stop pending", 0, 7), Verbose(QuietWords(Stopped), 0, 7)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Style);
    TTempFolder folder;
    std::vector<std::string> argv = {ZELCTL_PATH, "run"};
    if (*c.Style != '\0') {
      argv.emplace_back(c.Style);
    }
    argv.insert(argv.end(), {"--", QuietService()});
    TChildProcess zelctl(argv, CleanEnvironment({"ZEL_SYSLOG_SOCKET=" + folder.Path() + "/none"}),
                         folder.Path(), "zelctl");
    ASSERT_EQ(WaitForLines([&] { return zelctl.Stdout(); }, c.Started.size()), c.Started);
    ::kill(zelctl.Pid(), SIGINT);
    EXPECT_EQ(zelctl.Wait(), std::optional<int>(0));
    std::vector<std::string> all = c.Started;
    all.insert(all.end(), c.Stop.begin(), c.Stop.end());
    EXPECT_EQ(WaitForLines([&] { return zelctl.Stdout(); }, all.size()), all);
  }
}

// zelctl prints the words of each report, so a failure stop shows why, and
// passes the service's exit code on. The service reports stopped twice after
// a failure stop (once more when its last thread has ended): zelctl prints it
// once.
TEST(Zelctl, ShowsWhyAFailureStoppedTheServiceOnceAndExitsWithItsCode) {
  const TServiceCopy copy(HaltingIni);
  const std::string words = QuietWords(Stopped, "sql connection failed");
  const struct {
    const char* Style;
    std::string Last;
  } cases[] = {
      {"", Plain(words)},
      {"--verbose", Verbose(words, 0, 7)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Style);
    TTempFolder folder;
    std::vector<std::string> argv = {ZELCTL_PATH, "run"};
    if (*c.Style != '\0') {
      argv.emplace_back(c.Style);
    }
    argv.insert(argv.end(), {"--", copy.Path()});
    TChildProcess zelctl(argv, CleanEnvironment({"ZEL_SYSLOG_SOCKET=" + folder.Path() + "/none"}),
                         folder.Path(), "zelctl");
    EXPECT_EQ(zelctl.Wait(), std::optional<int>(FailureStopExitCode));
    const std::vector<std::string> lines = WaitForLines([&] { return zelctl.Stdout(); }, 1);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.back(), c.Last);
    EXPECT_NE(lines[lines.size() - 2], c.Last) << "the stopped report printed twice";
    EXPECT_NE(zelctl.Stderr().find("exited with code " + std::to_string(FailureStopExitCode)),
              std::string::npos)
        << zelctl.Stderr();
  }
}

// Between reports zelctl prints the words the service refreshes: its counts,
// here of one datagram that fails (no database), and the stopped report
// carries them. A refresh may come while the datagram is in flight (received,
// not yet failed); the counts settle at the next one.
TEST(Zelctl, PrintsTheLiveCounts) {
  const int port = FreeUdpPort();
  const TServiceCopy copy("[zel]\nBindingPort=" + std::to_string(port) +
                          "\n[sys]\nHaltOnErrors=0\n");
  TTempFolder folder;
  TChildProcess zelctl({ZELCTL_PATH, "run", "--", copy.Path()},
                       CleanEnvironment({"ZEL_SYSLOG_SOCKET=" + folder.Path() + "/none"}),
                       folder.Path(), "zelctl");
  const auto out = [&] { return zelctl.Stdout(); };
  // start pending, running
  ASSERT_EQ(WaitForLines(out, 2).size(), 2u);
  ASSERT_TRUE(WaitUntil([port] { return UdpPortBound(port); }));
  TUdpSender(port).Send("no database");
  const TRelayCounts counts{.Received = 1, .Failed = 1};
  const std::string settled = Plain(StatusText(Running, "", RelayCountsText(counts)));
  const std::string inFlight =
      Plain(StatusText(Running, "", RelayCountsText(TRelayCounts{.Received = 1})));
  const std::vector<std::string> lines = WaitForLinesUntil(
      out, [&](const auto& result) { return !result.empty() && result.back() == settled; });
  ASSERT_GE(lines.size(), 3u);
  ASSERT_EQ(lines.back(), settled);
  for (std::size_t i = 2; i + 1 < lines.size(); ++i) {
    EXPECT_EQ(lines[i], inFlight) << "refresh " << i;
  }
  ::kill(zelctl.Pid(), SIGINT);
  EXPECT_EQ(zelctl.Wait(), std::optional<int>(0));
  EXPECT_EQ(WaitForLines(out, lines.size() + 2).back(),
            Plain(StatusText(Stopped, "", RelayCountsText(counts))));
}

// Controls by name and by number. --raw prints every report as sent; the
// words print a state's progress once, but the answer to interrogate (paused
// again) always.
TEST(Zelctl, SendsControlsByNameAndNumber) {
  const struct {
    const char* Style;
    std::size_t Started, Paused, Interrogated, Continued;  // lines after each step
    std::vector<std::string> All;
  } cases[] = {
      {"--raw",
       3,
       5,
       6,
       8,
       {
           "X_ZEL_STATUS=16 2 0 0 0 1 5000",
           "X_ZEL_STATUS=16 2 0 0 0 2 5000",
           "X_ZEL_STATUS=16 4 7 0 0 0 5000",
           "X_ZEL_STATUS=16 6 7 0 0 0 5000",
           "X_ZEL_STATUS=16 7 7 0 0 0 5000",
           "X_ZEL_STATUS=16 7 7 0 0 0 5000",
           "X_ZEL_STATUS=16 5 7 0 0 0 5000",
           "X_ZEL_STATUS=16 4 7 0 0 0 5000",
           "X_ZEL_STATUS=16 3 7 0 0 0 5000",
           "X_ZEL_STATUS=16 1 7 0 0 0 5000",
       }},
      {"",
       2,
       4,
       5,
       7,
       {
           Plain("start pending"),
           Plain(QuietWords(Running)),
           Plain("pause pending"),
           Plain(QuietWords(Paused)),
           Plain(QuietWords(Paused)),
           Plain("continue pending"),
           Plain(QuietWords(Running)),
           Plain("stop pending"),
           Plain(QuietWords(Stopped)),
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Style);
    TTempFolder folder;
    std::vector<std::string> argv = {ZELCTL_PATH, "run"};
    if (*c.Style != '\0') {
      argv.emplace_back(c.Style);
    }
    argv.push_back(QuietService());
    TChildProcess zelctl(argv, CleanEnvironment({"ZEL_SYSLOG_SOCKET=" + folder.Path() + "/none"}),
                         folder.Path(), "zelctl");
    const auto out = [&] { return zelctl.Stdout(); };
    ASSERT_EQ(WaitForLines(out, c.Started).size(), c.Started);
    // "zelctl: started <program>, pid <pid>"
    const std::vector<std::string> err = WaitForLines([&] { return zelctl.Stderr(); }, 1);
    ASSERT_FALSE(err.empty());
    const std::string pid = err[0].substr(err[0].rfind(' ') + 1);

    const auto control = [&](const std::string& code) {
      TChildProcess sender({ZELCTL_PATH, "control", pid, code}, CleanEnvironment({}), folder.Path(),
                           "control");
      EXPECT_EQ(sender.Wait(), std::optional<int>(0)) << sender.Stderr();
    };
    control("pause");
    ASSERT_EQ(WaitForLines(out, c.Paused).size(), c.Paused);
    control("128");
    control("interrogate");
    ASSERT_EQ(WaitForLines(out, c.Interrogated).size(), c.Interrogated);
    control("continue");
    ASSERT_EQ(WaitForLines(out, c.Continued).size(), c.Continued);
    control("1");
    EXPECT_EQ(zelctl.Wait(), std::optional<int>(0));
    EXPECT_EQ(WaitForLines(out, c.All.size()), c.All);
  }
}

TEST(Zelctl, ExitsWithTheProgramsExitCode) {
  TTempFolder folder;
  TChildProcess zelctl({ZELCTL_PATH, "run", "--", "/bin/sh", "-c", "exit 3"}, CleanEnvironment({}),
                       folder.Path(), "zelctl");
  EXPECT_EQ(zelctl.Wait(), std::optional<int>(3));
  TChildProcess missing({ZELCTL_PATH, "run", "--", folder.Path() + "/no-such-program"},
                        CleanEnvironment({}), folder.Path(), "missing");
  EXPECT_EQ(missing.Wait(), std::optional<int>(127));
}

}  // namespace
}  // namespace zel::test
