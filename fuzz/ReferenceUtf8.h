// The fuzz targets' own reading of UTF-8, written apart from the library's
// (by bit patterns, then checked for the shortest form, surrogates and the
// upper limit, where the library goes by byte ranges), so that each can hold
// the other to account.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zel::fuzz {

// The code point of the well-formed UTF-8 sequence at s[i], with its length
// in `n`, or -1 when none starts there (then `n` is unspecified).
inline long DecodeUtf8(std::string_view s, std::size_t i, std::size_t& n) {
  const auto b = static_cast<unsigned char>(s[i]);
  std::uint32_t cp = 0;
  if (b < 0x80) {
    n = 1;
    return b;
  }
  if ((b & 0xE0) == 0xC0) {
    n = 2;
    cp = b & 0x1Fu;
  } else if ((b & 0xF0) == 0xE0) {
    n = 3;
    cp = b & 0x0Fu;
  } else if ((b & 0xF8) == 0xF0) {
    n = 4;
    cp = b & 0x07u;
  } else {
    return -1;
  }
  if (i + n > s.size()) {
    return -1;
  }
  for (std::size_t k = 1; k < n; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) {
      return -1;
    }
    cp = cp << 6 | (c & 0x3Fu);
  }
  static constexpr std::uint32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kShortest[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return -1;
  }
  return static_cast<long>(cp);
}

// The longest head of `s` within `limit` bytes that ends between two
// characters, read from the start as the code page rule reads: a well-formed
// sequence is one character, any other byte one of its own.
inline std::string_view WholeCharacterHead(std::string_view s, std::size_t limit) {
  if (limit >= s.size()) {
    return s;
  }
  std::size_t i = 0;
  while (i < limit) {
    std::size_t n = 1;
    if (DecodeUtf8(s, i, n) < 0) {
      n = 1;
    }
    if (i + n > limit) {
      break;
    }
    i += n;
  }
  return s.substr(0, i);
}

}  // namespace zel::fuzz
