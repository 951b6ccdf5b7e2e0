// The log-text rule: control bytes escaped as \xHH, lines cut at 4 KiB without
// splitting an escape or a UTF-8 sequence.
#include "base/LogText.h"

#include <gtest/gtest.h>

#include <string>

namespace zel {
namespace {

using namespace std::string_literals;

// A control byte grows to four characters, while a backslash already in the text stays single, so
// the escaping cannot be reversed: a literal "\x0D" reads the same as an escaped CR.
TEST(LogText, EscapesEveryControlByteAndNothingElse) {
  struct TCase {
    const char* Name;
    // Held as std::string because a C string would end at the NUL in the "a\0b" row.
    std::string Text;
    std::string Expected;
  };
  const TCase cases[] = {
      {"plain", "Error: x", "Error: x"},
      {"CR LF forging a line", "a\r\n[2020/01/01 - 00:00:00] start",
       "a\\x0D\\x0A[2020/01/01 - 00:00:00] start"},
      {"terminal escape", "\x1b]0;owned\x07\x1b[2J", "\\x1B]0;owned\\x07\\x1B[2J"},
      {"NUL", "a\0b"s, "a\\x00b"},
      {"tab, unit separator, DEL", "\t\x1f\x7f", "\\x09\\x1F\\x7F"},
      {"backslash and blank stay", "C:\\x 1", "C:\\x 1"},
      {"bytes from 0x80 up stay", "\xc3\xa9 \x9b \x80 \xff", "\xc3\xa9 \x9b \x80 \xff"},
      {"empty", "", ""},
  };
  for (const TCase& c : cases) {
    std::string line = "[stamp] ";
    AppendLogText(line, c.Text);
    EXPECT_EQ(line, "[stamp] " + c.Expected) << c.Name;
  }
}

TEST(LogText, CutsTheWholeLineAt4KiBNeverInsideAnEscapeOrACharacter) {
  const std::string prefix = "[2024/01/01 - 00:00:00] ";
  // The limit covers the whole line, so the stamp already in it reduces what the text may use.
  const std::size_t room = kMaxLogLine - prefix.size();
  struct TCase {
    const char* Name;
    std::string Text;
    std::string ExpectedTail;  // the end of what was appended
    std::size_t ExpectedSize;  // of the whole line
  };
  // Leaves exactly two bytes free: the four-byte escape of "\r" is dropped whole and the line ends
  // two short, whereas a two-byte character fills the gap and the "b" after it is lost.
  const std::string fill(room - 2, 'a');
  const TCase cases[] = {
      {"fits exactly", std::string(room, 'a'), "aa", kMaxLogLine},
      {"one byte over", std::string(room + 1, 'a'), "aa", kMaxLogLine},
      {"escape that would straddle", fill + "\r", "aa", kMaxLogLine - 2},
      {"escape that fits", std::string(room - 4, 'a') + "\r", "a\\x0D", kMaxLogLine},
      {"two-byte character straddling", std::string(room - 1, 'a') + "\xc3\xa9", "aa",
       kMaxLogLine - 1},
      {"three-byte character straddling", fill + "\xe2\x82\xac", "aa", kMaxLogLine - 2},
      {"four-byte character straddling", std::string(room - 3, 'a') + "\xf0\x9f\x98\x80", "aa",
       kMaxLogLine - 3},
      {"character that just fits", fill + "\xc3\xa9" + "b", "a\xc3\xa9", kMaxLogLine},
      {"stray continuation bytes are cut where they stand", fill + "\x80\x80\x80", "a\x80\x80",
       kMaxLogLine},
  };
  for (const TCase& c : cases) {
    std::string line = prefix;
    AppendLogText(line, c.Text);
    EXPECT_EQ(line.size(), c.ExpectedSize) << c.Name;
    // The size alone would not show which bytes were kept, so the end of the line is compared too.
    EXPECT_EQ(line.substr(line.size() - c.ExpectedTail.size()), c.ExpectedTail) << c.Name;
  }

  // The line starts 10 bytes over the limit, where an unsigned limit minus size would wrap to a
  // huge room; nothing may be added or cut off.
  std::string full(kMaxLogLine + 10, 'x');
  AppendLogText(full, "more");
  EXPECT_EQ(full, std::string(kMaxLogLine + 10, 'x')) << "what is there already stays whole";
}

}  // namespace
}  // namespace zel
