// BoundWideText: see BoundText.h.
#include "db/BoundText.h"

#include <algorithm>

#include "base/Utf8.h"

namespace zel {

// Drivers cut a bound wide text at its first U+0000 and report success; U+FFFD
// keeps the rest and marks the NUL.
void BoundWideText(std::string_view value, std::u16string& out) {
  AnsiToWide(value, out);
  std::replace(out.begin(), out.end(), u'\0', u'\uFFFD');
}

}  // namespace zel
