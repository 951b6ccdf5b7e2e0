// IniText: key lookup in INI text held in memory (see IniText.h).
#include "config/IniText.h"

namespace zel {
namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) {
    s.remove_prefix(1);
  }
  while (!s.empty() && IsBlank(s.back())) {
    s.remove_suffix(1);
  }
  return s;
}

char AsciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualNames(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) {
      return false;
    }
  }
  return true;
}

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
  section = TrimBlanks(section);
  key = TrimBlanks(key);

  bool inSection = false;
  while (!content.empty()) {
    const std::size_t eol = content.find('\n');
    std::string_view line = content.substr(0, eol);
    content.remove_prefix(eol == std::string_view::npos ? content.size() : eol + 1);
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    line = TrimBlanks(line);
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
      inSection = EqualNames(TrimBlanks(line.substr(1, close - 1)), section);
      continue;
    }
    if (!inSection) {
      continue;
    }
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos || !EqualNames(TrimBlanks(line.substr(0, eq)), key)) {
      continue;
    }
    return StripQuotes(TrimBlanks(line.substr(eq + 1))).substr(0, kMaxIniValue);
  }
  return std::nullopt;
}

}  // namespace zel
