// The service's unit file text: see UnitFile.h.
#include "service/UnitFile.h"

#include <algorithm>
#include <cerrno>

#include "base/Utf8.h"
#include "service/SystemError.h"

namespace zel {
namespace {

// `path` is `folder` or lies below it.
bool IsInside(std::string_view path, std::string_view folder) {
  return path.starts_with(folder) && (path.size() == folder.size() || path[folder.size()] == '/');
}

// systemd refuses paths that hold quotes, backslashes or control
// characters, or are not UTF-8.
bool IsUnitPath(std::string_view path) {
  bool valid = !path.empty() && path.front() == '/' && IsValidUtf8(path);
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    valid = valid && byte >= 0x20 && byte != 0x7F && c != '"' && c != '\'' && c != '\\';
  }
  return valid;
}

// A path in double quotes for a unit file, after `prefix` ("-": the path may
// be missing); inside them only "%" is special (a specifier), and "$" is
// expanded only in arguments. The path has passed IsUnitPath.
std::string QuotedUnitPath(std::string_view path, std::string_view prefix = {}) {
  std::string result = "\"" + std::string(prefix);
  for (const char c : path) {
    result += c;
    if (c == '%') {
      result += '%';
    }
  }
  result += '"';
  return result;
}

// ProtectSystem=strict leaves these writable, one line each: the
// executable's folder (the activity log), which always exists, then the
// others, which may be missing at a start.
std::string WritableLines(std::string_view folder, const TUnitExtras& extras) {
  std::vector<std::string_view> folders = {folder, kServiceDataFolder};
  for (const std::string& written : extras.WrittenFolders) {
    // "/" would leave the whole system writable: a file there stays
    // read-only.
    if (written != "/" && IsUnitPath(written)) {
      folders.push_back(written);
    }
  }
  std::string text;
  for (auto it = folders.begin(); it != folders.end(); ++it) {
    if (std::find(folders.begin(), it, *it) == it) {
      text += "ReadWritePaths=" + QuotedUnitPath(*it, it == folders.begin() ? "" : "-") + "\n";
    }
  }
  return text;
}

// The confinement (see UnitFile.h).
std::string SandboxLines(std::string_view folder, const TUnitExtras& extras) {
  // Binding the syslog port 514 is all root's power it keeps: no
  // CAP_NET_ADMIN, so a ReceiveBuffer above net.core.rmem_max is capped
  // there, and no overriding of file permissions.
  std::string text =
      "NoNewPrivileges=yes\n"
      "CapabilityBoundingSet=CAP_NET_BIND_SERVICE\n";
  // A private /tmp would hide an executable installed there, and its
  // zellog.ini and activity log with it.
  if (!IsInside(folder, "/tmp") && !IsInside(folder, "/var/tmp")) {
    text += "PrivateTmp=yes\n";
  }
  text +=
      // /dev/null, /dev/urandom and the like; /dev/log stays.
      "PrivateDevices=yes\n"
      "ProtectSystem=strict\n" +
      WritableLines(folder, extras) +
      // Also hides /root, so a user DSN in ~/.odbc.ini is not read: DSNs
      // belong in /etc/odbc.ini.
      "ProtectHome=yes\n"
      "ProtectKernelTunables=yes\n"
      "ProtectKernelModules=yes\n"
      "ProtectKernelLogs=yes\n"
      "ProtectControlGroups=yes\n"
      "ProtectClock=yes\n"
      "ProtectHostname=yes\n"
      "ProtectProc=invisible\n"
      "PrivateMounts=yes\n"
      // The syslog port, TCP to a database server; a database's Unix
      // socket, the system log and the notify socket.
      "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX\n"
      "RestrictNamespaces=yes\n"
      "RestrictRealtime=yes\n"
      "RestrictSUIDSGID=yes\n"
      "LockPersonality=yes\n"
      "SystemCallArchitectures=native\n"
      "SystemCallFilter=@system-service\n"
      // A driver's stray call fails as a refusal it can report, rather
      // than killing the service.
      "SystemCallErrorNumber=EPERM\n";
  return text;
}

}  // namespace

std::string UnitFileText(const TServiceIdentity& identity, std::string_view executable,
                         const TUnitExtras& extras) {
  // Such a unit is never written: systemd would not start it.
  if (!IsUnitPath(executable)) {
    throw EOSError(EINVAL);
  }
  const std::string_view folder =
      executable.substr(0, std::max<std::size_t>(executable.rfind('/'), 1));
  std::string text = "[Unit]\nDescription=" + std::string(identity.DisplayName) + "\n";
  if (!extras.Documentation.empty()) {
    text += "Documentation=" + std::string(extras.Documentation) + "\n";
  }
  text +=
      // The database may be on another host: start once the network is up.
      "Wants=network-online.target\n"
      "After=network-online.target\n"
      "\n"
      "[Service]\n"
      "Type=notify\n"
      "ExecStart=" +
      QuotedUnitPath(executable) + "\n";
  if (extras.RestartOnFailure) {
    // A few seconds apart, so that a start-up that keeps failing (a port
    // taken, a database away with HaltOnErrors=1) does not spin.
    text += "Restart=on-failure\nRestartSec=5\n";
  }
  text += SandboxLines(folder, extras);
  // No core dump can carry the password; files the service creates (the
  // activity log, an SQLite database) are not readable by others.
  text +=
      "LimitCORE=0\n"
      "UMask=0027\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n";
  return text;
}

}  // namespace zel
