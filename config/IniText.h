// IniText: looks a key up in the text of an INI file held in memory.
//
// The rules are those of the classic private-profile interface, which is what
// administrators expect of zellog.ini:
// - section and key names compare without regard to ASCII letter case, with
//   blanks (spaces, tabs) around them ignored, both in the file and in the lookup;
// - a key line is name "=" value; the value is everything after the first "=",
//   blanks around it removed, then one pair of matching double or single quotes
//   around the whole value removed; a present but empty value is the empty text;
// - only the first section of a name is searched, and in it only the first key
//   of a name;
// - a line starting with "[" but without "]" is no header and is ignored, text
//   after the "]" of a header is ignored, lines without "=" are ignored, and
//   lines starting with ";" are comments;
// - lines end with LF or CR LF; a UTF-8 byte-order mark at the start is skipped;
// - values are cut to their first 2047 bytes.
// Bytes are never converted: values may hold any byte but LF.
//
// Thread rules: reentrant, no shared state.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

namespace zel {

// The longest value a lookup returns; longer values are cut without notice.
inline constexpr std::size_t kMaxIniValue = 2047;

// One line of an INI text that means something: a section header (Key is
// nothing) or a key line, with the section it stands in ("" before any).
struct TIniLine {
  std::size_t Number = 0;  // counted from 1
  std::string_view Section;
  std::optional<std::string_view> Key;
  std::string_view Value;  // a key's value by the rules above
};

// Calls `visit` for every header and key line of `content` in order, until it
// returns false. Every lookup reads the file this way.
void ForEachIniLine(std::string_view content, const std::function<bool(const TIniLine&)>& visit);

// The value of `key` in `section` of `content`, a view into `content`, or
// nothing when the section or the key is missing.
std::optional<std::string_view> FindIniValue(std::string_view content, std::string_view section,
                                             std::string_view key);

}  // namespace zel
