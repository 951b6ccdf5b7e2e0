/*
 * Builds the shared table of awkward values once, on first use, and hands out a reference that
 * stays valid, while a hex helper makes stored bytes comparable as plain text.
 */
#include "StoredValues.h"

namespace zel::test {

const std::vector<TStoredValue>& StoredValues() {
  static const std::vector<TStoredValue> values = [] {
    std::string big;
    while (big.size() < 8192) {
      big += "0123456789abcdef";
    }
    std::vector<TStoredValue> v = {
        {"plain", "<13>Oct 11 22:14:15 host app: a line", ""},
        {"line feed kept", "ends in a line feed\n", ""},
        {"empty", "", ""},
        {"SQL metacharacters", "it's \"x\"; DROP TABLE t; -- ?:name /* */", ""},
        {"format directives", "%s %d %0:s %% %n", ""},
        {"backslashes", "C:\\dir\\ \\' \\\\ \\0", ""},
        {"UTF-8", "h\xC3\xA9llo \xE2\x9C\x93 \xF0\x9F\x98\x80", ""},
        {"Windows-1252", "caf\xE9 \x80 \x81 \xFF", "caf\xC3\xA9 \xE2\x82\xAC \xC2\x81 \xC3\xBF"},
        {"NUL", std::string("a\0b\0", 4),
         "a\xEF\xBF\xBD"
         "b\xEF\xBF\xBD"},
        {"8192 bytes", big, ""},
    };
    for (TStoredValue& value : v) {
      // An empty Stored means the bytes are kept unchanged, so only the converted Windows-1252 and
      // NUL values spell theirs out.
      if (value.Stored.empty()) {
        value.Stored = value.Bytes;
      }
    }
    return v;
  }();
  return values;
}

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    // Where char is signed, 0xE9 would be negative and index before the digits; unsigned, it gives
    // 14 and 9, so "E9".
    const auto b = static_cast<unsigned char>(c);
    hex += kDigits[b >> 4];
    hex += kDigits[b & 0x0F];
  }
  return hex;
}

}  // namespace zel::test
