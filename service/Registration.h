// Registration: installs and removes the service with the service manager
// (systemd unit files), and parses the command line switches that ask for it.
//
// The unit (UnitFileText) lets the service write in the folders that the
// zellog.ini beside the executable names (WrittenFolders).
//
// The unit folder is /etc/systemd/system, or $ZEL_UNIT_DIR. Failures to
// register are shown to the user; a service manager that cannot be reached
// raises EOSError. The service runs as root, so install refuses an executable
// that a user other than root could replace or change.
//
// Threads: the program's main thread, before any service thread exists.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "service/ProcessIdentity.h"
#include "service/TrustedFile.h"
#include "service/UnitFile.h"

namespace zel {

struct TCommandLine {
  bool Install = false;
  bool Uninstall = false;
  bool Silent = false;
};

// The names of the switches, without their '-' or '/'.
inline constexpr std::string_view kInstallSwitch = "install";
inline constexpr std::string_view kUninstallSwitch = "uninstall";
inline constexpr std::string_view kSilentSwitch = "silent";

// Switches start with '-' or '/' and name "install", "uninstall" or "silent"
// in any letter case. With both install and uninstall, only install is done.
TCommandLine ParseSwitches(int argc, char** argv);

// An executable that users other than root could replace or change.
using EUnsafeExecutable = EUntrustedFile;

// Raises EUnsafeExecutable unless only root can replace or change the file at
// the absolute path `executable` (RequireTrustedFile). Raises EOSError when a
// part cannot be read.
void RequireRootOnlyExecutable(const std::string& executable);

// Register / unregister the service `identity` (its unit is
// "<Name>.service"; messages name it by DisplayName) as started from this
// executable; `silent` suppresses the success message.
void InstallService(const TServiceIdentity& identity, bool silent);
void UninstallService(const TServiceIdentity& identity, bool silent);

}  // namespace zel
