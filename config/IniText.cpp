// IniText: key lookup in INI text held in memory (see IniText.h).
#include "config/IniText.h"

#include "base/AsciiText.h"

namespace zel {
namespace {

// Both ends must hold the same quote, so "abc' stays as it is. The size test keeps a value that is
// one lone quote from counting as its own partner; two quotes alone give the empty text.
std::string_view StripQuotes(std::string_view v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    return v.substr(1, v.size() - 2);
  }
  return v;
}

}  // namespace

void ForEachIniLine(std::string_view content, const std::function<bool(const TIniLine&)>& visit) {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  if (content.starts_with(kBom)) {
    content.remove_prefix(kBom.size());
  }
  // One entry serves the whole walk, so a key line still carries the Section set by the last
  // header before it.
  TIniLine entry;
  while (!content.empty()) {
    const std::size_t eol = content.find('\n');
    std::string_view line = content.substr(0, eol);
    // A last line without LF has no position to skip past, so the rest is dropped whole and the
    // loop ends.
    content.remove_prefix(eol == std::string_view::npos ? content.size() : eol + 1);
    // Counted before anything is skipped, so blank lines and comments keep the numbers in step
    // with the file.
    ++entry.Number;
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    line = Trim(line, IsBlank);
    if (line.empty() || line.front() == ';') {
      continue;
    }
    if (line.front() == '[') {
      const std::size_t close = line.find(']');
      if (close == std::string_view::npos) {
        continue;
      }
      entry.Section = Trim(line.substr(1, close - 1), IsBlank);
      entry.Key.reset();
      entry.Value = {};
    } else {
      const std::size_t eq = line.find('=');
      if (eq == std::string_view::npos) {
        continue;
      }
      entry.Key = Trim(line.substr(0, eq), IsBlank);
      // Blanks go first, so that the quotes stand at the ends; blanks inside the quotes survive.
      // The cut comes last, so the quotes don't count towards the limit.
      entry.Value = StripQuotes(Trim(line.substr(eq + 1), IsBlank)).substr(0, kMaxIniValue);
    }
    if (!visit(entry)) {
      return;
    }
  }
}

std::optional<std::string_view> FindIniValue(std::string_view content, std::string_view section,
                                             std::string_view key) {
  section = Trim(section, IsBlank);
  key = Trim(key, IsBlank);
  // Only the first section of a name is searched (the search ends with it),
  // and in it the first key.
  bool inSection = false;
  std::optional<std::string_view> value;
  ForEachIniLine(content, [&](const TIniLine& line) {
    // A header met while inside the wanted section ends the search, even if it repeats the same
    // name.
    if (!line.Key) {
      if (inSection) {
        return false;
      }
      inSection = EqualsIgnoringCase(line.Section, section);
      return true;
    }
    if (inSection && EqualsIgnoringCase(*line.Key, key)) {
      value = line.Value;
      return false;
    }
    return true;
  });
  return value;
}

}  // namespace zel
