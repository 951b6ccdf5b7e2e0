// Keeps passwords out of failure messages.
//
// Our own messages never hold the connection string or a value; but a
// driver's message could echo part of the connection string. The secrets are
// the values of the PWD and PASSWORD keywords of an ODBC connection string
// (letter case ignored, `{...}` values with `}}` for a brace understood), in
// the form they take in a driver's message (UTF-8 by the layer's code page
// rule), and every occurrence of one is replaced by "***".
//
// Thread rules: reentrant, no shared state.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zel {

// Secrets shorter than this are not searched for: replacing every "e" in a
// message would destroy it and guard nothing worth guarding.
inline constexpr std::size_t kMinSecretLength = 4;

std::vector<std::string> ConnectionStringSecrets(std::string_view connectionString);

void RedactSecrets(std::string& text, const std::vector<std::string>& secrets);

}  // namespace zel
