// Registration: installs and removes the service with the service manager
// (systemd unit files), and parses the command line switches that ask for it.
//
// The unit folder is /etc/systemd/system, or $ZEL_UNIT_DIR. Failures to
// register are shown to the user; a service manager that cannot be reached
// raises EOSError.
//
// Threads: the program's main thread, before any service thread exists.
#pragma once

#include <string>
#include <string_view>

namespace zel {

struct TCommandLine {
  bool Install = false;
  bool Uninstall = false;
  bool Silent = false;
};

// Switches start with '-' or '/' and name "install", "uninstall" or "silent"
// in any letter case. With both install and uninstall, only install is done.
TCommandLine ParseSwitches(int argc, char** argv);

// The unit file text for the service started from `executable`.
std::string UnitFileText(std::string_view executable);

// Register / unregister the service; `silent` suppresses the success message.
void InstallService(bool silent);
void UninstallService(bool silent);

}  // namespace zel
