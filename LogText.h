// The rule for the text of one log line, shared by the activity log (TLogFile)
// and the event log (TEventLogger).
//
// Log lines quote text from outside: driver messages repeat the values of a
// datagram, file names come from the file system. Such text must neither start
// a line of its own (a CR LF would forge a time-stamped line) nor reach the
// terminal of whoever reads the log as a control sequence. So every control
// byte (below 0x20, and DEL 0x7F) is written as "\xHH" (two upper-case hex
// digits), and a line is cut at 4 KiB: never inside such an escape, and not
// inside a UTF-8 sequence either. Other bytes are copied as they are.
//
// Thread rules: pure functions; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zel {

// The longest line, in bytes, that a log writes (line end not counted).
inline constexpr std::size_t kMaxLogLine = 4096;

inline bool IsLogControlByte(unsigned char byte) {
  return byte < 0x20 || byte == 0x7F;
}

// Appends `text` to `line` by the rule above. What `line` holds already (a
// time stamp, an entry header) counts towards the 4 KiB and is never changed.
inline void AppendLogText(std::string& line, std::string_view text) {
  const std::size_t room = line.size() < kMaxLogLine ? kMaxLogLine - line.size() : 0;
  std::size_t end = 0;
  std::size_t size = 0;
  for (; end < text.size(); ++end) {
    const std::size_t width = IsLogControlByte(static_cast<unsigned char>(text[end])) ? 4 : 1;
    if (size + width > room) {
      break;
    }
    size += width;
  }
  // A cut inside a UTF-8 sequence moves back to the sequence's lead byte.
  auto continuation = [&](std::size_t i) {
    return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
  };
  if (end < text.size() && continuation(end)) {
    std::size_t lead = end;
    while (lead > 0 && end - lead < 3 && continuation(lead - 1)) {
      --lead;
    }
    if (lead > 0) {
      --lead;
      const auto first = static_cast<unsigned char>(text[lead]);
      const std::size_t length = first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : first >= 0xC0 ? 2 : 1;
      if (lead + length > end) {
        size -= end - lead;  // the bytes of a sequence are never control bytes
        end = lead;
      }
    }
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  line.reserve(line.size() + size);
  for (std::size_t i = 0; i < end; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (IsLogControlByte(byte)) {
      const char escape[4] = {'\\', 'x', kHex[byte >> 4], kHex[byte & 0x0F]};
      line.append(escape, sizeof escape);
    } else {
      line.push_back(static_cast<char>(byte));
    }
  }
}

}  // namespace zel
