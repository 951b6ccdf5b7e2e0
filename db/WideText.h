// Conversion of UTF-16 (SQLWCHAR) text to UTF-8 bytes: for the drivers'
// diagnostic messages, and for the values given to a driver that takes no
// wide text.
//
// Thread rules: reentrant, no shared state.
#pragma once

#include <string>
#include <string_view>

namespace zel {

// Replaces the contents of `out` with the UTF-8 form of `wide`, reusing its
// capacity. An unpaired surrogate becomes U+FFFD.
void WideToUtf8(std::u16string_view wide, std::string& out);

inline std::string WideToUtf8(std::u16string_view wide) {
  std::string out;
  WideToUtf8(wide, out);
  return out;
}

}  // namespace zel
