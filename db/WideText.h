// Conversion of UTF-16 (SQLWCHAR) text to UTF-8 bytes: for the drivers'
// diagnostic messages, and for the values given to a driver that takes no
// wide text. BoundWideText: a parameter value as it is bound.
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

// Replaces the contents of `out` with the wide text bound for the byte value
// `value`, reusing its capacity: AnsiToWide, then each U+0000 as U+FFFD.
void BoundWideText(std::string_view value, std::u16string& out);

}  // namespace zel
