// The system's code page rule, between byte text and UTF-16.
//
// AnsiToWide reads bytes as UTF-8; each byte that does not start a valid UTF-8
// sequence (overlong forms, encoded surrogates, code points above U+10FFFF and
// truncated sequences included) becomes its Windows-1252 character, the five
// bytes that code page leaves undefined (0x81 0x8D 0x8F 0x90 0x9D) becoming
// U+0081 ... U+009D. NUL stays U+0000. No byte is ever lost. WideToUtf8 is the
// way back, for texts that come from a driver. IsValidUtf8 says whether bytes
// are UTF-8 throughout, by the same reading of a sequence.
//
// Thread rules: reentrant, no shared state.
#pragma once

#include <cstddef>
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

// Replaces the contents of `out` with the UTF-8 form of `wide`, reusing its
// capacity. An unpaired surrogate becomes U+FFFD.
void WideToUtf8(std::u16string_view wide, std::string& out);

inline std::string WideToUtf8(std::u16string_view wide) {
  std::string out;
  WideToUtf8(wide, out);
  return out;
}

// The length of the longest head of `bytes`, at most `limit` bytes long, that
// ends between two characters as AnsiToWide reads them: a cut that would
// split a valid UTF-8 sequence backs off to its first byte. Bytes read one by
// one (Windows-1252) are never split, so Latin-1 text is cut where asked.
std::size_t CharacterCut(std::string_view bytes, std::size_t limit);

// True when every byte of `bytes` belongs to a well-formed UTF-8 sequence.
bool IsValidUtf8(std::string_view bytes);

}  // namespace zel
