// RequireTrustedFile: the file, its folders and its links (see TrustedFile.h).
#include "service/TrustedFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "service/SystemError.h"

namespace zel {
namespace {

// The most links followed, as the kernel's own limit.
constexpr int kMaxLinks = 40;

class TTrustCheck {
 public:
  TTrustCheck(std::string_view what, uid_t owner) : FWhat(what), FOwner(owner) {}

  // `path` (absolute) and the folders above it; a link is followed.
  void Check(std::string path, bool isFile) {
    for (;; isFile = false) {
      struct stat status {};
      if (::lstat(path.c_str(), &status) != 0) {
        throw EOSError(errno);
      }
      if (S_ISLNK(status.st_mode)) {
        Follow(path, isFile);
      } else {
        CheckOne(path, status, isFile);
      }
      if (path == "/") {
        return;
      }
      path.erase(std::max<std::size_t>(path.rfind('/'), 1));
    }
  }

 private:
  void Follow(const std::string& link, bool isFile) {
    if (++FLinks > kMaxLinks) {
      throw EOSError(ELOOP);
    }
    std::vector<char> target(4096);
    const ssize_t length = ::readlink(link.c_str(), target.data(), target.size());
    if (length < 0) {
      throw EOSError(errno);
    }
    std::string resolved(target.data(), static_cast<std::size_t>(length));
    if (resolved.empty() || resolved.front() != '/') {
      const std::string folder = link.substr(0, std::max<std::size_t>(link.rfind('/'), 1));
      resolved = (folder == "/" ? "" : folder) + "/" + resolved;
    }
    Check(resolved, isFile);
  }

  void CheckOne(const std::string& path, const struct stat& status, bool isFile) const {
    const auto refuse = [&](std::string_view why) {
      throw EUntrustedFile("Users other than root could replace or change " + std::string(FWhat) +
                           ": '" + path + "' " + std::string(why));
    };
    if (isFile ? !S_ISREG(status.st_mode) : !S_ISDIR(status.st_mode)) {
      refuse(isFile ? "is not a regular file" : "is not a folder");
    }
    if (status.st_uid != 0 && status.st_uid != FOwner) {
      refuse("is not owned by root");
    }
    // In a folder with the sticky bit only an entry's owner (root, as the
    // step before has checked) may rename or remove it.
    const bool sticky = !isFile && (status.st_mode & S_ISVTX) != 0;
    if ((status.st_mode & S_IWOTH) != 0 && !sticky) {
      refuse("is writable by others");
    }
    if ((status.st_mode & S_IWGRP) != 0 && !sticky) {
      refuse("is writable by its group");
    }
  }

  std::string_view FWhat;
  uid_t FOwner;
  int FLinks = 0;
};

}  // namespace

void RequireTrustedFile(const std::string& path, std::string_view what, uid_t owner) {
  if (path.empty() || path.front() != '/') {
    throw EOSError(EINVAL);
  }
  TTrustCheck(what, owner).Check(path, true);
}

}  // namespace zel
