// Passwords of a connection string and their removal from messages: see
// ConnectionSecrets.h.
#include "db/ConnectionSecrets.h"

#include <algorithm>
#include <cctype>

#include "config/TextConversion.h"
#include "db/WideText.h"

namespace zel {
namespace {

bool IsSecretKey(std::string_view key) {
  while (!key.empty() && key.front() == ' ')
    key.remove_prefix(1);
  while (!key.empty() && key.back() == ' ')
    key.remove_suffix(1);
  std::string lower(key);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower == "pwd" || lower == "password";
}

}  // namespace

std::vector<std::string> ConnectionStringSecrets(std::string_view text) {
  std::vector<std::string> secrets;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t equals = text.find('=', pos);
    if (equals == std::string_view::npos)
      break;
    const std::string_view key = text.substr(pos, equals - pos);
    std::size_t cursor = equals + 1;
    while (cursor < text.size() && text[cursor] == ' ')
      ++cursor;
    std::string value;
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
      std::string_view raw = text.substr(cursor, end - cursor);
      while (!raw.empty() && raw.back() == ' ')
        raw.remove_suffix(1);
      value = raw;
      pos = end + 1;
    }
    if (IsSecretKey(key) && value.size() >= kMinSecretLength) {
      std::string secret = WideToUtf8(AnsiToWide(value));
      if (std::find(secrets.begin(), secrets.end(), secret) == secrets.end()) {
        secrets.push_back(std::move(secret));
      }
    }
  }
  return secrets;
}

void RedactSecrets(std::string& text, const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) {
    if (secret.empty())
      continue;
    for (std::size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + 3)) {
      text.replace(at, secret.size(), "***");
    }
  }
}

}  // namespace zel
