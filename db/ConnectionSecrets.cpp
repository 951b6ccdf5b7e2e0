// Passwords of a connection string and their removal from messages: see
// ConnectionSecrets.h.
#include "db/ConnectionSecrets.h"

#include <algorithm>

#include "base/AsciiText.h"
#include "base/SecretText.h"
#include "base/Utf8.h"

namespace zel {
namespace {

// Connection strings pad keywords and plain values with spaces only.
constexpr bool IsSpace(char c) {
  return c == ' ';
}

bool IsSecretKey(std::string_view key) {
  key = Trim(key, IsSpace);
  return EqualsIgnoringCase(key, "pwd") || EqualsIgnoringCase(key, "password");
}

}  // namespace

std::vector<std::string> ConnectionStringSecrets(std::string_view text) {
  std::vector<std::string> secrets;
  // Room for every keyword: growing would copy short secrets and leave the
  // copies behind.
  secrets.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '=')));
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t equals = text.find('=', pos);
    if (equals == std::string_view::npos) {
      break;
    }
    const std::string_view key = text.substr(pos, equals - pos);
    std::size_t cursor = equals + 1;
    while (cursor < text.size() && IsSpace(text[cursor])) {
      ++cursor;
    }
    // Any value may be a password: each is built in place, without a
    // reallocation that would leave a copy behind, and scrubbed after use.
    std::string value;
    value.reserve(text.size() - cursor);
    if (cursor < text.size() && text[cursor] == '{') {
      // Braced value: may hold ';', a doubled '}' stands for one.
      ++cursor;
      while (cursor < text.size()) {
        if (text[cursor] == '}') {
          if (cursor + 1 < text.size() && text[cursor + 1] == '}') {
            value += '}';
            cursor += 2;
            continue;
          }
          ++cursor;
          break;
        }
        value += text[cursor++];
      }
      const std::size_t semicolon = text.find(';', cursor);
      pos = semicolon == std::string_view::npos ? text.size() : semicolon + 1;
    } else {
      const std::size_t semicolon = text.find(';', cursor);
      const std::size_t end = semicolon == std::string_view::npos ? text.size() : semicolon;
      value.append(TrimEnd(text.substr(cursor, end - cursor), IsSpace));
      pos = end + 1;
    }
    if (IsSecretKey(key) && value.size() >= kMinSecretLength) {
      std::u16string wide = AnsiToWide(value);
      std::string secret = WideToUtf8(wide);
      ScrubText(wide);
      if (std::find(secrets.begin(), secrets.end(), secret) == secrets.end()) {
        secrets.push_back(std::move(secret));
      }
      ScrubText(secret);  // a short one stays in place when moved
    }
    ScrubText(value);
  }
  return secrets;
}

void RedactSecrets(std::string& text, const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) {
    if (secret.empty()) {
      continue;
    }
    for (std::size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + 3)) {
      text.replace(at, secret.size(), "***");
    }
  }
}

}  // namespace zel
