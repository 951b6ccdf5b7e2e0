// The folders a configuration has the service write in: see WrittenFolders.h.
#include "config/WrittenFolders.h"

#include <algorithm>

#include "base/AsciiText.h"
#include "base/ConnectionText.h"
#include "config/ExpandPattern.h"

namespace zel {
namespace {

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
  std::optional<std::string> found;
  // Other values (a password among them) are passed over, never copied.
  ForEachConnectionAttribute(text, [&](const TConnectionAttribute& attribute) {
    if (!EqualsIgnoringCase(attribute.Key, keyword)) {
      return true;
    }
    found.emplace();
    AppendConnectionValue(attribute, *found);
    return false;
  });
  return found;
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
