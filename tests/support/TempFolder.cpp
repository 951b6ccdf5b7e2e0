// Temporary folders: see TempFolder.h.
#include "TempFolder.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace zel::test {

std::string MakeTempFolder(std::string_view prefix, TFolderPlace place, std::string_view who) {
  const char* tmp = std::getenv("TMPDIR");
  std::string base = "/tmp";
  // An empty TMPDIR counts as unset; otherwise the pattern would start with "/" and the folder
  // would be made in the root.
  if (tmp != nullptr && *tmp != '\0') {
    base = tmp;
  } else if (place == TFolderPlace::Memory && ::access("/dev/shm", W_OK | X_OK) == 0) {
    base = "/dev/shm";
  }
  std::string pattern = base + "/" + std::string(prefix) + "XXXXXX";
  // mkdtemp replaces the six X characters in the buffer itself, so after success pattern is the
  // finished path.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error(std::string(who) + ": creating a temporary folder in " + base + ": " +
                             std::strerror(errno));
  }
  return pattern;
}

TTempFolder::TTempFolder(std::string_view tag, TFolderPlace place)
    : FPath(MakeTempFolder("zel_" + std::string(tag) + ".", place, "TTempFolder")) {}

TTempFolder::~TTempFolder() {
  std::error_code ignored;
  // The error_code overload reports a failed removal through its argument instead of throwing,
  // which a destructor must not do; a folder that cannot be removed is left behind silently.
  std::filesystem::remove_all(FPath, ignored);
}

std::string TTempFolder::File(std::string_view name) const {
  return FPath + "/" + std::string(name);
}

std::string TTempFolder::Write(std::string_view name, std::string_view content) const {
  const std::string path = File(name);
  // The stream creates no folders: a name such as "a/b" needs "a" to exist already.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) {
    throw std::runtime_error("cannot write " + path);
  }
  return path;
}

}  // namespace zel::test
