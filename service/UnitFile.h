// UnitFile: the text of the service's systemd unit, which -install writes
// and the Debian package ships (package/zel_unit_file.cpp), so the two never
// drift apart.
//
// The service parses network input as root and loads the drivers its
// connection string names, so the unit confines it: of root's capabilities
// it keeps only binding a port below 1024; the file system is read-only but
// for the folders it writes in (its executable's, for the activity log;
// /var/lib/zel_logger; those its configuration names), with no home folders,
// no devices but the pseudo-devices, no kernel tunables, modules, logs or
// clock, no control groups; only IPv4, IPv6 and Unix sockets; the system
// calls of an ordinary service. A driver's call outside them fails with EPERM.
//
// Thread rules: reentrant, no shared state.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "service/ProcessIdentity.h"

namespace zel {

// The service's own data folder (the packaged database and spool), writable
// whether or not a configuration names it, and left out when it is missing.
inline constexpr std::string_view kServiceDataFolder = "/var/lib/zel_logger";

// What a unit adds to the bare one.
struct TUnitExtras {
  // The Documentation= URIs, separated by blanks ("man:zel_logger(8) ...");
  // no such line when empty. The packaged unit has them.
  std::string_view Documentation;
  // Restart=on-failure: a stop that a failure caused (exit code 1) is
  // followed by a new start. The packaged unit has it.
  bool RestartOnFailure = false;
  // Further folders the service writes in (absolute, as WrittenFolders gives
  // them; -install reads them from zellog.ini). Each is left out when it is
  // missing at a start, or when a unit file cannot name it (quotes,
  // backslashes, control characters, not UTF-8).
  std::vector<std::string> WrittenFolders;
};

// The unit file text for the service `identity` started from `executable`.
// Raises EOSError(EINVAL) for an executable path systemd cannot start: not
// absolute, not UTF-8, or holding quotes, backslashes or control characters.
std::string UnitFileText(const TServiceIdentity& identity, std::string_view executable,
                         const TUnitExtras& extras = {});

}  // namespace zel
