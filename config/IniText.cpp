// IniText: key lookup in INI text held in memory (see IniText.h).
#include "config/IniText.h"

#include "base/AsciiText.h"

namespace zel {
namespace {

std::string_view StripQuotes(std::string_view v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    return v.substr(1, v.size() - 2);
  }
  return v;
}

}  // namespace

std::optional<std::string_view> FindIniValue(std::string_view content, std::string_view section,
                                             std::string_view key) {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  if (content.starts_with(kBom)) {
    content.remove_prefix(kBom.size());
  }
  section = Trim(section, IsBlank);
  key = Trim(key, IsBlank);

  bool inSection = false;
  while (!content.empty()) {
    const std::size_t eol = content.find('\n');
    std::string_view line = content.substr(0, eol);
    content.remove_prefix(eol == std::string_view::npos ? content.size() : eol + 1);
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
      if (inSection) {
        return std::nullopt;  // a later section of the same name is never seen
      }
      inSection = EqualsIgnoringCase(Trim(line.substr(1, close - 1), IsBlank), section);
      continue;
    }
    if (!inSection) {
      continue;
    }
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos ||
        !EqualsIgnoringCase(Trim(line.substr(0, eq), IsBlank), key)) {
      continue;
    }
    return StripQuotes(Trim(line.substr(eq + 1), IsBlank)).substr(0, kMaxIniValue);
  }
  return std::nullopt;
}

}  // namespace zel
