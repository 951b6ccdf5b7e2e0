// WrittenFolders: the folders a configuration has the service create and
// write files in, besides its executable's (the activity log): the spool's,
// the metrics file's, and a file database's (an SQLite Database=). The unit
// that -install writes lets the sandboxed service write there and nowhere
// else.
//
// Only what the configuration names plainly counts: an absolute path, read
// from the connection string as the service expands it. A relative path
// (resolved against the working folder, "/") or one with a ".." on the way
// (which a link could send elsewhere) names no folder.
//
// Thread rules: reentrant, no shared state.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/RelaySettings.h"

namespace zel {

// The folder that holds the file at `path`, with empty and "." steps left
// out ("/var/lib//zel/./spool.db" gives "/var/lib/zel", "/spool.db" gives
// "/"); nothing for a relative path, one with a ".." step, or one that names
// a folder (ends in "/", "/." or "/..").
std::optional<std::string> FileFolder(std::string_view path);

// The value of `keyword` in the ODBC connection string `text` (keywords
// compare without regard to ASCII case and blanks around them; a value in
// braces may hold ";", and "}}" in it stands for "}"), or nothing.
std::optional<std::string> ConnectionAttribute(std::string_view text, std::string_view keyword);

// The folders of the spool, the metrics file and the connection string's
// Database= that `settings` name, each once, in that order.
std::vector<std::string> WrittenFolders(const TRelaySettings& settings);

}  // namespace zel
