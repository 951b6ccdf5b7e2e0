// ProcessIdentity: see ProcessIdentity.h.
#include "service/ProcessIdentity.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>

#include "service/SystemError.h"

namespace zel {

// Reads the running program's path afresh from /proc/self/exe on each call and cuts folder and
// file name at its last slash.
std::string ExecutablePath() {
  std::array<char, PATH_MAX> path{};
  const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size());
  if (length < 0) {
    throw EOSError(errno);
  }
  // readlink cuts a longer target to the buffer without saying so.
  if (static_cast<std::size_t>(length) >= path.size()) {
    throw EOSError(ENAMETOOLONG);
  }
  // readlink writes no terminating NUL, so the length bounds the string.
  return std::string(path.data(), static_cast<std::size_t>(length));
}

std::string ExecutableFolder() {
  std::string path = ExecutablePath();
  // For "/opt/zel/app" the last slash is at 8, so nine characters stay.
  path.resize(path.rfind('/') + 1);
  return path;
}

std::string ExecutableFileName() {
  const std::string path = ExecutablePath();
  return path.substr(path.rfind('/') + 1);
}

}  // namespace zel
