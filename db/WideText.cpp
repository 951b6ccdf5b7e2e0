// WideToUtf8: see WideText.h.
#include "db/WideText.h"

#include <algorithm>

#include "config/TextConversion.h"

namespace zel {

// Turns UTF-16 into UTF-8 one code point at a time, joining surrogate pairs first, and prepares
// text for binding in the other direction, with no NUL left in it.
void WideToUtf8(std::u16string_view wide, std::string& out) {
  out.clear();
  const std::size_t size = wide.size();
  for (std::size_t i = 0; i < size; ++i) {
    char32_t code = wide[i];
    // The size check precedes wide[i + 1], so a high surrogate at the very end falls to the next
    // branch.
    if (code >= 0xD800 && code <= 0xDBFF && i + 1 < size && wide[i + 1] >= 0xDC00 &&
        wide[i + 1] <= 0xDFFF) {
      // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
      code = 0x10000 + ((code - 0xD800) << 10) + (wide[i + 1] - 0xDC00);
      ++i;
    } else if (code >= 0xD800 && code <= 0xDFFF) {
      code = 0xFFFD;
    }
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      // U+20AC becomes E2 82 AC: four bits, then six and six.
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }
}

// Drivers cut a bound wide text at its first U+0000 and report success; U+FFFD
// keeps the rest and marks the NUL.
void BoundWideText(std::string_view value, std::u16string& out) {
  AnsiToWide(value, out);
  // One unit replaces one, so the length stays the same.
  std::replace(out.begin(), out.end(), u'\0', u'\uFFFD');
}

}  // namespace zel
