// TOdbcTestDrivers: a driver list of the tests' own for unixODBC.
//
// Writes an odbcinst.ini that registers "SQLite3", "PostgreSQL Unicode",
// "PostgreSQL ANSI" (without the communication log that Debian's own entry
// turns on, which would leave a file in the temp folder for every process) and
// "MariaDB Unicode" (as odbc-mariadb registers it), plus an empty odbc.ini,
// into a temporary folder, and points ODBCSYSINI and ODBCINI at them. Child processes inherit the
// variables; pass Environment() to those started with an environment of their own.
//
// Thread rules: call Install() before any thread uses ODBC (setenv is not
// thread-safe); the folder lives until the process ends.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "TempFolder.h"

namespace zel::test {

class TOdbcTestDrivers {
 public:
  // Creates the files and sets the variables once per process.
  static const TOdbcTestDrivers& Install();

  const std::string& Folder() const { return FFolder.Path(); }
  // The variables as name/value pairs: ODBCSYSINI and ODBCINI.
  std::vector<std::pair<std::string, std::string>> Environment() const;

  TOdbcTestDrivers(const TOdbcTestDrivers&) = delete;
  TOdbcTestDrivers& operator=(const TOdbcTestDrivers&) = delete;

 private:
  TOdbcTestDrivers();
  const TTempFolder FFolder{"odbc"};
};

}  // namespace zel::test
