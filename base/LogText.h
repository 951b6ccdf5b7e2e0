// The rule for the text of one log line, shared by the activity log (TLogFile)
// and the event log (TEventLogger).
//
// Log lines quote text from outside: driver messages repeat the values of a
// datagram, file names come from the file system. Such text must neither start
// a line of its own (a CR LF would forge a time-stamped line) nor reach the
// terminal of whoever reads the log as a control sequence. So every control
// byte (below 0x20, and DEL 0x7F) is written as "\xHH" (two upper-case hex
// digits), and a line is cut at 4 KiB: never inside such an escape, and not
// inside a UTF-8 character either (CharacterCut, Utf8.h). Other bytes are
// copied as they are.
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
void AppendLogText(std::string& line, std::string_view text);

}  // namespace zel
