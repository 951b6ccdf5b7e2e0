// ASCII rules for byte text: letter case and trimming.
//
// Names that compare "without regard to letter case" (INI sections and keys,
// ODBC connection-string keywords) fold only the 26 ASCII letters, whatever
// the process's locale: a byte above 0x7F is never changed, so a name
// compares the same in every environment. Trimming removes bytes chosen by a
// predicate from one or both ends; the named predicates are the rules used
// across the system.
//
// Thread rules: reentrant, no shared state.
#pragma once

#include <cstddef>
#include <string_view>

namespace zel {

constexpr char AsciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// True when `a` and `b` are equal once their ASCII letters are folded.
constexpr bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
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

// Space or tab.
constexpr bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

// Space, an ASCII control character (NUL included) or DEL.
constexpr bool IsBlankOrControl(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte <= 0x20 || byte == 0x7F;
}

// What ends a message without saying anything: blanks, control characters and full stops.
constexpr bool IsMessageEnd(char c) {
  return IsBlankOrControl(c) || c == '.';
}

// `text` without the bytes at its start for which `drop` is true.
template <typename TPredicate>
constexpr std::string_view TrimStart(std::string_view text, TPredicate drop) {
  while (!text.empty() && drop(text.front())) {
    text.remove_prefix(1);
  }
  return text;
}

// `text` without the bytes at its end for which `drop` is true.
template <typename TPredicate>
constexpr std::string_view TrimEnd(std::string_view text, TPredicate drop) {
  while (!text.empty() && drop(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

template <typename TPredicate>
constexpr std::string_view Trim(std::string_view text, TPredicate drop) {
  return TrimEnd(TrimStart(text, drop), drop);
}

// A message as it is shown: without its trailing blanks, control characters
// and full stops ("Syntax error.\r\n" gives "Syntax error").
constexpr std::string_view TrimMessage(std::string_view text) {
  return TrimEnd(text, IsMessageEnd);
}

}  // namespace zel
