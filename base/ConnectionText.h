// The "key=value;..." pairs of an ODBC connection string, read in place: the
// one reading of the syntax for every part that looks into a connection
// string (the passwords to keep out of messages, the database file whose
// folder the service writes in).
//
// Keywords and plain values are padded with spaces only; a value in braces
// may hold ';' and stands for itself with "}}" as one '}'. A pair is handed
// on as views into the text, so that a value that may be a password is
// copied only where the caller builds it (AppendConnectionValue).
//
// Thread rules: pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/AsciiText.h"

namespace zel {

struct TConnectionAttribute {
  std::string_view Key;    // without the spaces around it
  std::string_view Value;  // without the braces and the spaces that pad it
  bool Braced = false;     // "}}" in Value still stands for one '}'
};

constexpr bool IsConnectionTextSpace(char c) {
  return c == ' ';
}

// Calls `visit(attribute)` for each pair in order, until it returns false.
// Text after the last '=' that makes no pair is no attribute.
template <class TVisit>
void ForEachConnectionAttribute(std::string_view text, TVisit&& visit) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t equals = text.find('=', pos);
    if (equals == std::string_view::npos) {
      return;
    }
    TConnectionAttribute attribute;
    attribute.Key = Trim(text.substr(pos, equals - pos), IsConnectionTextSpace);
    std::size_t cursor = equals + 1;
    while (cursor < text.size() && IsConnectionTextSpace(text[cursor])) {
      ++cursor;
    }
    if (cursor < text.size() && text[cursor] == '{') {
      attribute.Braced = true;
      const std::size_t first = ++cursor;
      while (cursor < text.size()) {
        if (text[cursor] == '}') {
          if (cursor + 1 < text.size() && text[cursor + 1] == '}') {
            cursor += 2;
            continue;
          }
          break;
        }
        ++cursor;
      }
      attribute.Value = text.substr(first, cursor - first);
      const std::size_t semicolon = text.find(';', cursor);
      pos = semicolon == std::string_view::npos ? text.size() : semicolon + 1;
    } else {
      const std::size_t semicolon = text.find(';', cursor);
      const std::size_t end = semicolon == std::string_view::npos ? text.size() : semicolon;
      attribute.Value = TrimEnd(text.substr(cursor, end - cursor), IsConnectionTextSpace);
      pos = end + 1;
    }
    if (!visit(attribute)) {
      return;
    }
  }
}

// Appends the value an attribute stands for to `out`, without growing `out`
// beyond what the caller reserved when it reserved the value's size.
inline void AppendConnectionValue(const TConnectionAttribute& attribute, std::string& out) {
  if (!attribute.Braced) {
    out.append(attribute.Value);
    return;
  }
  for (std::size_t i = 0; i < attribute.Value.size(); ++i) {
    out += attribute.Value[i];
    if (attribute.Value[i] == '}') {
      ++i;  // "}}" stands for one
    }
  }
}

}  // namespace zel
