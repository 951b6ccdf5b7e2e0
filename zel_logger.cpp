// The program entry: creates the service module, then registers or removes
// the service (install and uninstall switches) or runs it under the service
// manager.
//
// Threads: the main thread runs all of this; in run mode it starts the
// dispatcher thread and waits for it. The control signals are blocked before
// any thread starts, so only the dispatcher ever takes them.
#include <sys/prctl.h>

#include <clocale>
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

// Run mode: the dispatcher serves the service until it has stopped. When the
// process was not started by a service manager it fails at once, and all that
// happens is one entry in the event log.
void RunAsService(zel::TService& module, zel::TEventLogger& applicationLog) {
  int result = 0;
  std::thread dispatcher([&module, &result] {
    result = module.ServiceManager().StartServiceCtrlDispatcher(module.Name, &zel::ServiceEntry);
  });
  dispatcher.join();
  if (result != 0) {
    applicationLog.LogMessage(zel::SystemErrorText(result));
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
    zel::TEventLogger applicationLog(EventSourceName(argc > 0 ? argv[0] : nullptr));
    std::unique_ptr<zel::Tzel_logger> module = std::make_unique<zel::Tzel_logger>(*manager);

    const zel::TCommandLine commandLine = zel::ParseSwitches(argc, argv);
    if (commandLine.Install) {
      zel::InstallService(zel::kServiceIdentity, commandLine.Silent);
    } else if (commandLine.Uninstall) {
      zel::UninstallService(zel::kServiceIdentity, commandLine.Silent);
    } else {
      // Returns only when the dispatcher, the service entry and the service
      // thread have all ended, so the module can be released below.
      RunAsService(*module, applicationLog);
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
