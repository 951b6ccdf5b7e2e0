// The folders a configuration has the service write in: see WrittenFolders.h.
#include "config/WrittenFolders.h"

#include <algorithm>

#include "base/AsciiText.h"
#include "config/ExpandPattern.h"

namespace zel {
namespace {

// Connection strings pad keywords and plain values with spaces only.
constexpr bool IsSpace(char c) {
  return c == ' ';
}

void AddOnce(std::vector<std::string>& folders, std::optional<std::string> folder) {
  if (folder && std::find(folders.begin(), folders.end(), *folder) == folders.end()) {
    folders.push_back(std::move(*folder));
  }
}

}  // namespace

std::optional<std::string> FileFolder(std::string_view path) {
  if (path.empty() || path.front() != '/') {
    return std::nullopt;
  }
  const std::size_t slash = path.rfind('/');
  const std::string_view name = path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") {
    return std::nullopt;  // a folder, not a file
  }
  std::string folder;
  std::string_view rest = path.substr(0, slash);
  while (!rest.empty()) {
    rest.remove_prefix(1);  // the '/' before the step
    const std::string_view step = rest.substr(0, rest.find('/'));
    rest.remove_prefix(step.size());
    if (step == "..") {
      return std::nullopt;
    }
    if (!step.empty() && step != ".") {
      folder.append("/").append(step);
    }
  }
  return folder.empty() ? "/" : folder;
}

std::optional<std::string> ConnectionAttribute(std::string_view text, std::string_view keyword) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t equals = text.find('=', pos);
    if (equals == std::string_view::npos) {
      return std::nullopt;
    }
    const bool wanted = EqualsIgnoringCase(Trim(text.substr(pos, equals - pos), IsSpace), keyword);
    std::size_t cursor = equals + 1;
    while (cursor < text.size() && IsSpace(text[cursor])) {
      ++cursor;
    }
    // Other values (a password among them) are passed over, never copied.
    std::string value;
    if (cursor < text.size() && text[cursor] == '{') {
      for (++cursor; cursor < text.size(); ++cursor) {
        if (text[cursor] == '}') {
          if (cursor + 1 >= text.size() || text[cursor + 1] != '}') {
            break;
          }
          ++cursor;  // "}}" stands for one
        }
        if (wanted) {
          value += text[cursor];
        }
      }
      if (wanted) {
        return value;
      }
    }
    const std::size_t semicolon = text.find(';', cursor);
    const std::size_t end = semicolon == std::string_view::npos ? text.size() : semicolon;
    if (wanted) {
      return std::string(TrimEnd(text.substr(cursor, end - cursor), IsSpace));
    }
    pos = end + 1;
  }
  return std::nullopt;
}

std::vector<std::string> WrittenFolders(const TRelaySettings& settings) {
  std::vector<std::string> folders;
  if (!settings.Spool.empty()) {
    AddOnce(folders, FileFolder(settings.Spool));
  }
  if (!settings.MetricsFile.empty()) {
    AddOnce(folders, FileFolder(settings.MetricsFile));
  }
  try {
    // The string the service connects with, password and all: only the
    // database's path is taken out of it.
    const TSecretText connection = ConnectionString(settings);
    if (const std::optional<std::string> database =
            ConnectionAttribute(connection.View(), "Database")) {
      AddOnce(folders, FileFolder(*database));
    }
  } catch (const EConvertError&) {
    // A pattern that does not expand connects nowhere.
  } catch (const EOutOfMemory&) {
  }
  return folders;
}

}  // namespace zel
