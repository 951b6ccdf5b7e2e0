// RequireTrustedFile: whether only root (or the service's own user) can
// replace or change a file the root service trusts: its executable, and its
// zellog.ini, which may name a driver library that ODBC loads into the
// service. sshd's StrictModes, sudo and logrotate refuse such files alike.
//
// The file, and every folder above it up to "/", must be owned by root (or
// `owner`) and not writable by group or others, except that a folder with the
// sticky bit (such as /tmp) may be, since there only an entry's owner may
// rename or remove it. The group bits also carry the mask of an access
// control list, so a user granted write access by one shows up as a group
// write bit. A symbolic link on the way is followed: the link's folders and
// its target, with the target's folders, must all pass.
//
// Thread rules: reentrant; it reads the file system.
#pragma once

#include <sys/types.h>

#include <stdexcept>
#include <string>
#include <string_view>

namespace zel {

// A file that users other than root could replace or change; the message
// names the file or folder that allows it and why.
class EUntrustedFile : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Raises EUntrustedFile unless only root and `owner` can replace or change
// the file at the absolute path `path`, which the message calls `what` ("the
// executable"). Raises EOSError when a part cannot be read.
void RequireTrustedFile(const std::string& path, std::string_view what, uid_t owner = 0);

}  // namespace zel
