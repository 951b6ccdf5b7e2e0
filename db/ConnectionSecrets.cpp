// Passwords of a connection string and their removal from messages: see
// ConnectionSecrets.h.
#include "db/ConnectionSecrets.h"

#include <algorithm>

#include "base/AsciiText.h"
#include "base/ConnectionText.h"
#include "base/SecretText.h"
#include "base/Utf8.h"

namespace zel {
namespace {

bool IsSecretKey(std::string_view key) {
  return EqualsIgnoringCase(key, "pwd") || EqualsIgnoringCase(key, "password");
}

}  // namespace

std::vector<std::string> ConnectionStringSecrets(std::string_view text) {
  std::vector<std::string> secrets;
  // Room for every keyword: growing would copy short secrets and leave the
  // copies behind.
  secrets.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '=')));
  ForEachConnectionAttribute(text, [&secrets](const TConnectionAttribute& attribute) {
    if (!IsSecretKey(attribute.Key)) {
      return true;
    }
    // Built in place, without a reallocation that would leave a copy
    // behind, and scrubbed after use.
    std::string value;
    value.reserve(attribute.Value.size());
    AppendConnectionValue(attribute, value);
    if (value.size() >= kMinSecretLength) {
      std::u16string wide = AnsiToWide(value);
      std::string secret = WideToUtf8(wide);
      ScrubText(wide);
      if (std::find(secrets.begin(), secrets.end(), secret) == secrets.end()) {
        secrets.push_back(std::move(secret));
      }
      ScrubText(secret);  // a short one stays in place when moved
    }
    ScrubText(value);
    return true;
  });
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
