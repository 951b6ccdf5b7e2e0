// Fuzz target for AnsiToWide and IsValidUtf8. Input: any bytes.
//
// Invariants: the output is well-formed UTF-16 (no unpaired surrogate); it is
// no longer than the input and at least a third of it (one unit per byte at
// most, one per three bytes at least, a 4-byte sequence giving two); every NUL
// byte and only a NUL byte gives U+0000; IsValidUtf8 agrees with an
// independent reading of UTF-8; and when the input is valid UTF-8 the output
// encodes back to exactly the input.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/Utf8.h"
#include "fuzz/FuzzInput.h"
#include "fuzz/ReferenceUtf8.h"

namespace {

using zel::fuzz::Check;

// Strict UTF-8 validity (RFC 3629) by the fuzz targets' own reading.
bool IsValidUtf8(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); i += n) {
    if (zel::fuzz::DecodeUtf8(s, i, n) < 0) {
      return false;
    }
  }
  return true;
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
  // Valid UTF-8 reads back through the library's encoder, which the unit
  // tests check at every sequence length.
  Check(zel::IsValidUtf8(bytes) == IsValidUtf8(bytes));
  if (IsValidUtf8(bytes)) {
    Check(zel::WideToUtf8(wide) == bytes);
  }
  // Reusing an output buffer gives the same text.
  std::u16string reused = u"previous contents that are longer than most inputs";
  zel::AnsiToWide(bytes, reused);
  Check(reused == wide);
  return 0;
}
