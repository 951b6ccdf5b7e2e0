// Registration: see Registration.h.
//
// On systemd, registering a service means writing its unit file and enabling
// it, as `systemctl enable` does: a link in multi-user.target.wants.
#include "service/Registration.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "base/AsciiText.h"
#include "base/UniqueFd.h"
#include "config/ConfigFile.h"
#include "config/RelaySettings.h"
#include "config/WrittenFolders.h"
#include "service/Dialogs.h"
#include "service/ProcessIdentity.h"
#include "service/SystemError.h"

namespace zel {

namespace {

constexpr std::string_view kDefaultUnitDir = "/etc/systemd/system";
constexpr std::string_view kWantsDir = "multi-user.target.wants";

// Where a service's unit and its enable link live in the unit folder.
struct TUnitPlace {
  std::string Folder;
  std::string FileName;  // "<name>.service"

  TUnitPlace(std::string folder, const TServiceIdentity& identity)
      : Folder(std::move(folder)), FileName(std::string(identity.Name) + ".service") {}
  std::string UnitPath() const { return Folder + "/" + FileName; }
  std::string WantsFolder() const { return Folder + "/" + std::string(kWantsDir); }
  std::string WantsLink() const { return WantsFolder() + "/" + FileName; }
};

bool IsSwitch(std::string_view argument, std::string_view name) {
  return argument.size() == name.size() + 1 && (argument[0] == '-' || argument[0] == '/') &&
         EqualsIgnoringCase(argument.substr(1), name);
}

[[noreturn]] void RaiseLastOSError() {
  throw EOSError(errno);
}

std::string UnitDirectory() {
  const char* dir = std::getenv("ZEL_UNIT_DIR");
  std::string result = dir != nullptr && *dir != '\0' ? dir : std::string(kDefaultUnitDir);
  // The enable link holds an absolute target, as systemctl makes it.
  if (result.front() != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) {
      RaiseLastOSError();
    }
    result = std::string(cwd) + "/" + result;
  }
  while (result.size() > 1 && result.back() == '/') {
    result.pop_back();
  }
  return result;
}

// The stand-in for opening the service manager: its unit folder must exist
// and we must be allowed to change it.
void OpenServiceManager(const std::string& unitDir) {
  struct stat status {};
  if (::stat(unitDir.c_str(), &status) != 0) {
    RaiseLastOSError();
  }
  if (!S_ISDIR(status.st_mode)) {
    throw EOSError(ENOTDIR);
  }
  if (::faccessat(AT_FDCWD, unitDir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    RaiseLastOSError();
  }
}

bool Exists(const std::string& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) == 0) {
    return true;
  }
  if (errno != ENOENT) {
    RaiseLastOSError();
  }
  return false;
}

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      RaiseLastOSError();
    }
    data.remove_prefix(static_cast<std::size_t>(written));
  }
}

// Removes a temporary file unless it was renamed into place.
class TTempFile {
 public:
  explicit TTempFile(std::string path) : FPath(std::move(path)) {}
  ~TTempFile() {
    if (!FPath.empty()) {
      ::unlink(FPath.c_str());
    }
  }
  TTempFile(const TTempFile&) = delete;
  TTempFile& operator=(const TTempFile&) = delete;
  const std::string& Path() const { return FPath; }
  void Release() { FPath.clear(); }

 private:
  std::string FPath;
};

// Writes the unit under a temporary name and moves it into place only if no
// unit is there, so a concurrent install never leaves a half-written unit.
void WriteUnit(const TUnitPlace& place, std::string_view text) {
  const std::string unitPath = place.UnitPath();
  std::string pattern = place.Folder + "/." + place.FileName + ".XXXXXX";
  TUniqueFd fd(::mkostemp(pattern.data(), O_CLOEXEC));
  if (fd.Get() < 0) {
    RaiseLastOSError();
  }
  TTempFile temp(pattern);
  if (::fchmod(fd.Get(), 0644) != 0) {
    RaiseLastOSError();
  }
  WriteAll(fd.Get(), text);
  if (::fsync(fd.Get()) != 0) {
    RaiseLastOSError();
  }
  // close() reports late write errors, so a file we rely on is closed here.
  if (const int error = fd.Close(); error != 0) {
    throw EOSError(error);
  }
  if (::renameat2(AT_FDCWD, temp.Path().c_str(), AT_FDCWD, unitPath.c_str(), RENAME_NOREPLACE) ==
      0) {
    temp.Release();
    return;
  }
  if (errno == EEXIST) {
    throw EOSError(ERROR_SERVICE_EXISTS);
  }
  if (errno != EINVAL && errno != ENOSYS) {
    RaiseLastOSError();
  }
  // A file system without RENAME_NOREPLACE: link() also refuses to replace.
  if (::link(temp.Path().c_str(), unitPath.c_str()) != 0) {
    if (errno == EEXIST) {
      throw EOSError(ERROR_SERVICE_EXISTS);
    }
    RaiseLastOSError();
  }
}

// The link `systemctl enable` makes: <dir>/multi-user.target.wants/<unit>
// pointing at the unit by its absolute path.
void EnableUnit(const TUnitPlace& place) {
  if (::mkdir(place.WantsFolder().c_str(), 0755) != 0 && errno != EEXIST) {
    RaiseLastOSError();
  }
  const std::string unitPath = place.UnitPath();
  const std::string link = place.WantsLink();
  if (::symlink(unitPath.c_str(), link.c_str()) == 0) {
    return;
  }
  if (errno != EEXIST) {
    RaiseLastOSError();
  }
  // A link left behind by a unit removed by hand: point it at ours.
  if (::unlink(link.c_str()) != 0 || ::symlink(unitPath.c_str(), link.c_str()) != 0) {
    RaiseLastOSError();
  }
}

void RegisterService(const TServiceIdentity& identity, const TUnitPlace& place) {
  const std::string unitPath = place.UnitPath();
  if (Exists(unitPath)) {
    throw EOSError(ERROR_SERVICE_EXISTS);
  }
  const std::string executable = ExecutablePath();
  RequireRootOnlyExecutable(executable);
  // The configuration names code the root service loads (a driver library),
  // and the folders besides its own that it writes in.
  const std::string ini = executable.substr(0, executable.rfind('/') + 1) + "zellog.ini";
  TUnitExtras extras;
  struct stat status {};
  if (::lstat(ini.c_str(), &status) == 0) {
    RequireTrustedFile(ini, "the configuration file");
    extras.WrittenFolders = WrittenFolders(ReadRelaySettings(ConfigFile(ini)));
  }
  WriteUnit(place, UnitFileText(identity, executable, extras));
  try {
    EnableUnit(place);
  } catch (const EOSError&) {
    // Half a registration would make the next install fail with "exists".
    ::unlink(unitPath.c_str());
    throw;
  }
}

void RemoveService(const TUnitPlace& place) {
  const std::string unitPath = place.UnitPath();
  if (!Exists(unitPath)) {
    throw EOSError(ERROR_SERVICE_DOES_NOT_EXIST);
  }
  const std::string link = place.WantsLink();
  if (::unlink(link.c_str()) != 0 && errno != ENOENT) {
    RaiseLastOSError();
  }
  if (::unlink(unitPath.c_str()) != 0) {
    RaiseLastOSError();
  }
}

// Asks a running systemd to re-read its units over D-Bus, as
// `systemctl daemon-reload` does. Its failure leaves the registration as
// made: systemd reads the units again at its next reload or boot.
void ReloadServiceManager() {
  if (::sd_booted() <= 0) {
    return;
  }
  sd_bus* bus = nullptr;
  if (::sd_bus_open_system(&bus) < 0) {
    return;
  }
  sd_bus_error error{};  // SD_BUS_ERROR_NULL is a C compound literal
  ::sd_bus_call_method(bus, "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                       "org.freedesktop.systemd1.Manager", "Reload", &error, nullptr, "");
  ::sd_bus_error_free(&error);
  ::sd_bus_flush_close_unref(bus);
}

std::string FailureMessage(const TServiceIdentity& identity, std::string_view operation,
                           std::string_view message) {
  return "Service \"" + std::string(identity.DisplayName) + "\" failed to " +
         std::string(operation) + " with error: \"" + std::string(message) + "\"";
}

// Runs one registration step; returns whether it succeeded. Its failure is
// shown to the user and not raised further.
template <class TStep>
bool RunStep(const TServiceIdentity& identity, std::string_view operation, TStep step) {
  try {
    step();
    return true;
  } catch (const std::exception& e) {
    ShowMessage("Error", FailureMessage(identity, operation, e.what()), true);
    return false;
  }
}

}  // namespace

TCommandLine ParseSwitches(int argc, char** argv) {
  TCommandLine result;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i] != nullptr ? argv[i] : "";
    result.Install = result.Install || IsSwitch(argument, kInstallSwitch);
    result.Uninstall = result.Uninstall || IsSwitch(argument, kUninstallSwitch);
    result.Silent = result.Silent || IsSwitch(argument, kSilentSwitch);
  }
  if (result.Install) {
    result.Uninstall = false;
  }
  return result;
}

void RequireRootOnlyExecutable(const std::string& executable) {
  RequireTrustedFile(executable, "the executable");
}

void InstallService(const TServiceIdentity& identity, bool silent) {
  const TUnitPlace place(UnitDirectory(), identity);
  OpenServiceManager(place.Folder);
  if (!RunStep(identity, "install", [&] { RegisterService(identity, place); })) {
    return;
  }
  ReloadServiceManager();
  if (!silent) {
    ShowMessage("Information", "Service installed successfully", false);
  }
}

void UninstallService(const TServiceIdentity& identity, bool silent) {
  const TUnitPlace place(UnitDirectory(), identity);
  OpenServiceManager(place.Folder);
  if (!RunStep(identity, "uninstall", [&] { RemoveService(place); })) {
    return;
  }
  ReloadServiceManager();
  if (!silent) {
    ShowMessage("Information", "Service uninstalled successfully", false);
  }
}

}  // namespace zel
