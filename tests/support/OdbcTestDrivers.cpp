// TOdbcTestDrivers: see OdbcTestDrivers.h.
#include "OdbcTestDrivers.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "MariaDbServer.h"

namespace zel::test {

TOdbcTestDrivers::TOdbcTestDrivers() {
  {
    // Bare library names: unixODBC finds them in its own driver folder.
    std::ofstream ini(Folder() + "/odbcinst.ini");
    // Section names are what a connection string's Driver={...} must match: the SQLite and
    // PostgreSQL ones repeat the constants in EngineDatabase.h by hand, so change both together.
    ini << "[SQLite3]\nDescription=SQLite3 ODBC Driver\nDriver=libsqlite3odbc.so\n\n"
        << "[PostgreSQL Unicode]\nDescription=PostgreSQL ODBC driver (Unicode version)\n"
        << "Driver=psqlodbcw.so\n\n"
        << "[PostgreSQL ANSI]\nDescription=PostgreSQL ODBC driver (ANSI version)\n"
        << "Driver=psqlodbca.so\n\n"
        << "[" << kMariaDbDriver << "]\nDescription=MariaDB Connector/ODBC(Unicode)\n"
        << "Driver=libmaodbc.so\nThreading=0\n";
    // Opening the stream is enough to create the file; nothing is written, so it defines no data
    // sources.
    std::ofstream odbc(Folder() + "/odbc.ini");
    if (!ini || !odbc)
      throw std::runtime_error("TOdbcTestDrivers: cannot write " + Folder());
  }
  // Runs after the block above has closed both files; the 1 replaces values inherited from the
  // caller's environment.
  for (const auto& [name, value] : Environment())
    setenv(name.c_str(), value.c_str(), 1);
}

const TOdbcTestDrivers& TOdbcTestDrivers::Install() {
  // Built on the first call only; if the constructor throws, the next call tries again.
  static const TOdbcTestDrivers drivers;
  return drivers;
}

std::vector<std::pair<std::string, std::string>> TOdbcTestDrivers::Environment() const {
  return {{"ODBCSYSINI", Folder()}, {"ODBCINI", Folder() + "/odbc.ini"}};
}

}  // namespace zel::test
