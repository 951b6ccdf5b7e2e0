// The argument and environment arrays that posix_spawn and the exec family
// take, built over strings the caller keeps.
//
// Thread rules: no state of its own; any thread, each with its own strings.
#pragma once

#include <string>
#include <vector>

namespace zel {

// A null-terminated array of pointers into `texts`; valid as long as `texts`
// lives unchanged.
inline std::vector<char*> ExecPointers(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (std::string& text : texts) {
    pointers.push_back(text.data());
  }
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace zel
