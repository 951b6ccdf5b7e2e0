// ProcessIdentity: who this process is. The service's name and display name
// are defined here once; the running executable's path is looked up here
// alone (/proc/self/exe, links resolved), and its folder and file name are
// cut from that one path.
//
// Thread rules: any thread; nothing here keeps state.
#pragma once

#include <string>
#include <string_view>

namespace zel {

// The names the service is known by: Name to the service manager (the unit is
// "<Name>.service"), DisplayName to people (the unit's description and the
// registration messages).
struct TServiceIdentity {
  std::string_view Name;
  std::string_view DisplayName;
};

inline constexpr TServiceIdentity kServiceIdentity{"zel_logger", "ZEL_logger"};

// The absolute path of the running executable. A failed lookup raises
// EOSError with its errno (ENAMETOOLONG for a path longer than PATH_MAX).
std::string ExecutablePath();

// The folder of ExecutablePath(), with its trailing "/". Raises as it does.
std::string ExecutableFolder();

// The last path component of ExecutablePath(). Raises as it does.
std::string ExecutableFileName();

}  // namespace zel
