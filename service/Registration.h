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

#include "service/ProcessIdentity.h"

namespace zel {

struct TCommandLine {
  bool Install = false;
  bool Uninstall = false;
  bool Silent = false;
};

// Switches start with '-' or '/' and name "install", "uninstall" or "silent"
// in any letter case. With both install and uninstall, only install is done.
TCommandLine ParseSwitches(int argc, char** argv);

// The unit file text for the service `identity` started from `executable`.
std::string UnitFileText(const TServiceIdentity& identity, std::string_view executable);

// Register / unregister the service `identity` (its unit is
// "<Name>.service"; messages name it by DisplayName) as started from this
// executable; `silent` suppresses the success message.
void InstallService(const TServiceIdentity& identity, bool silent);
void UninstallService(const TServiceIdentity& identity, bool silent);

}  // namespace zel
