// The log-text rule: see LogText.h.
#include "base/LogText.h"

#include "base/Utf8.h"

namespace zel {

void AppendLogText(std::string& line, std::string_view text) {
  const std::size_t room = line.size() < kMaxLogLine ? kMaxLogLine - line.size() : 0;
  // The longest head of `text` whose escaped form fits, then cut back to the
  // start of a character it would split (the bytes of a UTF-8 sequence are
  // never control bytes, so the escaped size only shrinks).
  std::size_t end = 0;
  std::size_t size = 0;
  for (; end < text.size(); ++end) {
    const std::size_t width = IsLogControlByte(static_cast<unsigned char>(text[end])) ? 4 : 1;
    if (size + width > room) {
      break;
    }
    size += width;
  }
  end = CharacterCut(text, end);

  static constexpr char kHex[] = "0123456789ABCDEF";
  line.reserve(line.size() + size);
  for (const char c : text.substr(0, end)) {
    const auto byte = static_cast<unsigned char>(c);
    if (IsLogControlByte(byte)) {
      const char escape[4] = {'\\', 'x', kHex[byte >> 4], kHex[byte & 0x0F]};
      line.append(escape, sizeof escape);
    } else {
      line.push_back(c);
    }
  }
}

}  // namespace zel
