// Conversion of byte text to UTF-16 for the database layer.
//
// The bytes are read as UTF-8; each byte that does not start a valid UTF-8
// sequence (overlong forms, encoded surrogates, code points above U+10FFFF and
// truncated sequences included) becomes its Windows-1252 character, the five
// bytes that code page leaves undefined (0x81 0x8D 0x8F 0x90 0x9D) becoming
// U+0081 ... U+009D. NUL stays U+0000. No byte is ever lost.
//
// Thread rules: reentrant, no shared state.
#pragma once

#include <string>
#include <string_view>

namespace zel {

// Replaces the contents of `out` with the UTF-16 form of `bytes`, reusing its capacity.
void AnsiToWide(std::string_view bytes, std::u16string& out);

inline std::u16string AnsiToWide(std::string_view bytes) {
  std::u16string out;
  AnsiToWide(bytes, out);
  return out;
}

}  // namespace zel
