// AnsiToWide, WideToUtf8 and IsValidUtf8: see Utf8.h.
#include "base/Utf8.h"

#include <array>
#include <cstdint>

namespace zel {
namespace {

// Windows-1252 for 0x80-0x9F; the five bytes it leaves undefined map to the
// C1 control of the same number, so every byte keeps a character of its own.
constexpr std::array<char16_t, 32> kCp1252High = {
    u'\u20AC', u'\u0081', u'\u201A', u'\u0192', u'\u201E', u'\u2026', u'\u2020', u'\u2021',
    u'\u02C6', u'\u2030', u'\u0160', u'\u2039', u'\u0152', u'\u008D', u'\u017D', u'\u008F',
    u'\u0090', u'\u2018', u'\u2019', u'\u201C', u'\u201D', u'\u2022', u'\u2013', u'\u2014',
    u'\u02DC', u'\u2122', u'\u0161', u'\u203A', u'\u0153', u'\u009D', u'\u017E', u'\u0178',
};

char16_t Cp1252(unsigned char b) {
  return (b >= 0x80 && b <= 0x9F) ? kCp1252High[b - 0x80u] : static_cast<char16_t>(b);
}

bool InRange(unsigned char b, unsigned char lo, unsigned char hi) {
  return b >= lo && b <= hi;
}

// Length of the valid UTF-8 sequence at `p` (at most `left` bytes), or 0 when
// none starts there: the well-formed forms exclude overlong encodings,
// surrogates (ED A0..BF) and code points above U+10FFFF (F4 90.., F5..FF).
std::size_t SequenceLength(const unsigned char* p, std::size_t left) {
  const unsigned char b = p[0];
  std::size_t length = 0;
  unsigned char lo = 0x80;  // range of the second byte
  unsigned char hi = 0xBF;
  if (InRange(b, 0xC2, 0xDF)) {
    length = 2;
  } else if (InRange(b, 0xE0, 0xEF)) {
    length = 3;
    if (b == 0xE0) {
      lo = 0xA0;
    } else if (b == 0xED) {
      hi = 0x9F;
    }
  } else if (InRange(b, 0xF0, 0xF4)) {
    length = 4;
    if (b == 0xF0) {
      lo = 0x90;
    } else if (b == 0xF4) {
      hi = 0x8F;
    }
  } else {
    return 0;
  }
  if (left < length || !InRange(p[1], lo, hi)) {
    return 0;
  }
  for (std::size_t i = 2; i < length; ++i) {
    if (!InRange(p[i], 0x80, 0xBF)) {
      return 0;
    }
  }
  return length;
}

}  // namespace

bool IsValidUtf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* const end = p + bytes.size();
  while (p < end) {
    if (*p < 0x80) {
      ++p;
      continue;
    }
    const std::size_t length = SequenceLength(p, static_cast<std::size_t>(end - p));
    if (length == 0) {
      return false;
    }
    p += length;
  }
  return true;
}

std::size_t CharacterCut(std::string_view bytes, std::size_t limit) {
  if (limit >= bytes.size()) {
    return bytes.size();
  }
  // Only a sequence whose first byte lies among the three bytes before the
  // cut can reach over it. A first byte cannot be part of an earlier
  // sequence, so AnsiToWide starts reading at it.
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  for (std::size_t back = 1; back <= 3 && back <= limit; ++back) {
    const unsigned char b = p[limit - back];
    if (InRange(b, 0x80, 0xBF)) {
      continue;  // a continuation byte: its first byte is further back
    }
    const std::size_t length = SequenceLength(p + limit - back, bytes.size() - (limit - back));
    return length > back ? limit - back : limit;
  }
  return limit;
}

void AnsiToWide(std::string_view bytes, std::u16string& out) {
  // Every byte gives at most one UTF-16 unit (a 4-byte sequence gives two), so
  // the input length bounds the output.
  out.resize(bytes.size());
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* const end = p + bytes.size();
  char16_t* w = out.data();
  while (p < end) {
    const unsigned char b = *p;
    if (b < 0x80) {
      *w++ = b;
      ++p;
      continue;
    }
    const std::size_t length = SequenceLength(p, static_cast<std::size_t>(end - p));
    switch (length) {
      case 2:
        *w++ = static_cast<char16_t>(((b & 0x1Fu) << 6) | (p[1] & 0x3Fu));
        break;
      case 3:
        *w++ = static_cast<char16_t>(((b & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu));
        break;
      case 4: {
        const std::uint32_t cp =
            ((b & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu);
        *w++ = static_cast<char16_t>(0xD800u + ((cp - 0x10000u) >> 10));
        *w++ = static_cast<char16_t>(0xDC00u + ((cp - 0x10000u) & 0x3FFu));
        break;
      }
      default:
        // No valid sequence starts here: this one byte is read as
        // Windows-1252 and the next byte is examined afresh.
        *w++ = Cp1252(b);
        p += 1;
        continue;
    }
    p += length;
  }
  out.resize(static_cast<std::size_t>(w - out.data()));
}

void WideToUtf8(std::u16string_view wide, std::string& out) {
  out.clear();
  const std::size_t size = wide.size();
  for (std::size_t i = 0; i < size; ++i) {
    char32_t code = wide[i];
    if (code >= 0xD800 && code <= 0xDBFF && i + 1 < size && wide[i + 1] >= 0xDC00 &&
        wide[i + 1] <= 0xDFFF) {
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

}  // namespace zel
