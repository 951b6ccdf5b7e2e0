// The program entry: creates the service module, then registers or removes
// the service (install and uninstall switches) or runs it under the service
// manager. Started by hand from a terminal, it says how it is meant to run.
//
// Threads: the main thread runs all of this; in run mode it starts the
// dispatcher thread and waits for it. The control signals are blocked before
// any thread starts, so only the dispatcher ever takes them.
#include <sys/prctl.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "MainUnit.h"
#include "service/ControlProtocol.h"
#include "service/Dialogs.h"
#include "service/EventLogger.h"
#include "service/ProcessIdentity.h"
#include "service/Registration.h"
#include "service/SystemError.h"
#include "service/SystemdServiceManager.h"

namespace {

// The source of the application's event-log entries: the executable's file
// name, or, when it cannot be looked up, the last part of the name it was
// started by.
std::string EventSourceName(const char* argv0) {
  try {
    return zel::ExecutableFileName();
  } catch (const zel::EOSError&) {
    const std::string_view started = argv0 != nullptr ? argv0 : zel::kServiceIdentity.Name;
    return std::string(started.substr(started.rfind('/') + 1));
  }
}

// The command that runs this executable under the stand-in service manager:
// the zelctl beside it (the build folder, the package's folder), else the one
// on the PATH.
std::string ZelctlRunCommand(const std::string& sourceName) {
  try {
    const std::string executable = zel::ExecutablePath();
    const std::string zelctl = zel::ExecutableFolder() + "zelctl";
    return (::access(zelctl.c_str(), X_OK) == 0 ? zelctl : "zelctl") + " run " + executable;
  } catch (const zel::EOSError&) {
    return "zelctl run " + sourceName;
  }
}

// One line for whoever started the service by hand at a terminal, where the
// event-log entry alone would leave them with a silent exit.
void PrintManualStartHint(const std::string& sourceName) {
  const auto option = [](std::string_view name) { return "-" + std::string(name); };
  const std::string hint =
      sourceName +
      " is a service and runs under a service manager: " + option(zel::kInstallSwitch) +
      " registers it with systemd (" + option(zel::kUninstallSwitch) + " removes it, " +
      option(zel::kSilentSwitch) + " keeps either quiet); " + ZelctlRunCommand(sourceName) +
      " runs it in this terminal\n";
  std::fputs(hint.c_str(), stderr);
}

// Run mode: the dispatcher serves the service until it has stopped. When the
// process was not started by a service manager it fails at once, and all that
// happens is one entry in the event log (and, when stderr is a terminal, one
// line there).
void RunAsService(zel::TService& module, zel::TEventLogger& applicationLog,
                  const std::string& sourceName) {
  int result = 0;
  std::thread dispatcher([&module, &result] {
    result = module.ServiceManager().StartServiceCtrlDispatcher(module.Name, &zel::ServiceEntry);
  });
  dispatcher.join();
  if (result != 0) {
    applicationLog.LogMessage(zel::SystemErrorText(result));
  }
  if (result == zel::ERROR_FAILED_SERVICE_CONTROLLER_CONNECT && ::isatty(STDERR_FILENO) == 1) {
    PrintManualStartHint(sourceName);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // No core dump and no other process reading our memory (root aside): a
  // driver that crashes must not leave the database password in a file.
  ::prctl(PR_SET_DUMPABLE, 0);
  zel::BlockControlSignals();
  std::setlocale(LC_ALL, "");
  // Registration and a requested stop end with 0; a stop that a failure
  // caused ends with FailureStopExitCode, so that systemd sees it failed.
  int exitCode = 0;
  try {
    const std::unique_ptr<zel::TServiceManager> manager = zel::CreateSystemdServiceManager();
    const std::string sourceName = EventSourceName(argc > 0 ? argv[0] : nullptr);
    zel::TEventLogger applicationLog(sourceName);
    std::unique_ptr<zel::Tzel_logger> module = std::make_unique<zel::Tzel_logger>(*manager);

    const zel::TCommandLine commandLine = zel::ParseSwitches(argc, argv);
    if (commandLine.Install) {
      zel::InstallService(zel::kServiceIdentity, commandLine.Silent);
    } else if (commandLine.Uninstall) {
      zel::UninstallService(zel::kServiceIdentity, commandLine.Silent);
    } else {
      // Returns only when the dispatcher, the service entry and the service
      // thread have all ended, so the module can be released below.
      RunAsService(*module, applicationLog, sourceName);
      if (!module->StopFailure().empty()) {
        exitCode = zel::FailureStopExitCode;
      }
    }
    module.reset();
  } catch (const std::exception& e) {
    zel::FatalErrorBox(e);
  }
  return exitCode;
}
