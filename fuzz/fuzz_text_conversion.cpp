// Fuzz target for AnsiToWide. Input: any bytes.
//
// Invariants: the output is well-formed UTF-16 (no unpaired surrogate); it is
// no longer than the input and at least a third of it (one unit per byte at
// most, one per three bytes at least, a 4-byte sequence giving two); every NUL
// byte and only a NUL byte gives U+0000; and when the input is valid UTF-8 the
// output encodes back to exactly the input.
#include <cstdint>
#include <string>
#include <string_view>

#include "config/TextConversion.h"
#include "fuzz/FuzzInput.h"

namespace {

using zel::fuzz::Check;

// Strict UTF-8 validity (RFC 3629), written as a bit-pattern decoder rather
// than by byte ranges.
bool IsValidUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (b < 0x80) {
      n = 1;
      cp = b;
    } else if ((b & 0xE0) == 0xC0) {
      n = 2;
      cp = b & 0x1Fu;
    } else if ((b & 0xF0) == 0xE0) {
      n = 3;
      cp = b & 0x0Fu;
    } else if ((b & 0xF8) == 0xF0) {
      n = 4;
      cp = b & 0x07u;
    } else {
      return false;
    }
    if (i + n > s.size()) {
      return false;
    }
    for (std::size_t k = 1; k < n; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) {
        return false;
      }
      cp = (cp << 6) | (c & 0x3Fu);
    }
    static constexpr std::uint32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMinimum[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n;
  }
  return true;
}

std::string EncodeUtf8(std::u16string_view w) {
  std::string s;
  for (std::size_t i = 0; i < w.size(); ++i) {
    std::uint32_t cp = w[i];
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (w[++i] - 0xDC00u);
    }
    if (cp < 0x80) {
      s += static_cast<char>(cp);
    } else if (cp < 0x800) {
      s += static_cast<char>(0xC0 | (cp >> 6));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      s += static_cast<char>(0xE0 | (cp >> 12));
      s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      s += static_cast<char>(0xF0 | (cp >> 18));
      s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::u16string wide = zel::AnsiToWide(bytes);

  Check(wide.size() <= bytes.size());
  Check(wide.size() * 3 >= bytes.size());
  for (std::size_t i = 0; i < wide.size(); ++i) {
    const char16_t u = wide[i];
    if (u >= 0xD800 && u <= 0xDBFF) {
      Check(i + 1 < wide.size() && wide[i + 1] >= 0xDC00 && wide[i + 1] <= 0xDFFF);
      ++i;
    } else {
      Check(u < 0xDC00 || u > 0xDFFF);
    }
  }
  std::size_t nulBytes = 0;
  for (const char c : bytes) {
    nulBytes += c == '\0' ? 1 : 0;
  }
  std::size_t nulUnits = 0;
  for (const char16_t u : wide) {
    nulUnits += u == 0 ? 1 : 0;
  }
  Check(nulBytes == nulUnits);
  if (IsValidUtf8(bytes)) {
    Check(EncodeUtf8(wide) == bytes);
  }
  // Reusing an output buffer gives the same text.
  std::u16string reused = u"previous contents that are longer than most inputs";
  zel::AnsiToWide(bytes, reused);
  Check(reused == wide);
  return 0;
}
