// The databases the relay tests store into: an SQLite file through the SQLite3
// ODBC driver in WAL mode, and the shared PostgreSQL cluster through the
// PostgreSQL Unicode driver. Each gives the [sql] keys of zellog.ini that
// connect to it, runs set-up SQL and reads the rows of the table
// syslog(id, received, message) back byte for byte through its own client
// (the sqlite3 shell, psql), never through the driver under test.
//
// Threads: one test thread. SharedPg() starts the one cluster of the test
// binary on first use; call it first from the main thread (the cluster ends
// with the thread that started it).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "PgServer.h"
#include "tests/e2e/ServiceProcess.h"

namespace zel::test {

TPgServer& SharedPg();

class TRelayDatabase {
 public:
  virtual ~TRelayDatabase() = default;

  // The [sql] lines that connect to this database (CSPattern and, where the
  // database has them, UserID and Password), each ending in a line break.
  virtual std::string IniKeys() const = 0;
  // Runs `sql`; raises on any error.
  virtual void Run(const std::string& sql) const = 0;
  // Runs `sql` and returns its rows, one a line, fields split by '|'.
  virtual std::string Query(const std::string& sql) const = 0;

  std::size_t RowCount() const;
  // The messages of syslog in id order, as the UTF-8 bytes stored ("NULL"
  // for a null).
  std::vector<std::string> Messages() const;
  // Waits until syslog holds at least `count` rows.
  bool WaitForRows(std::size_t count, std::chrono::milliseconds timeout = DefaultTimeout) const;

 protected:
  // An SQL expression giving the upper-case hexadecimal of message's UTF-8 bytes.
  virtual std::string HexOfMessage() const = 0;
};

// The table syslog, for both databases; `messageColumn` may add a constraint.
constexpr const char* PlainMessageColumn = "message TEXT";

class TSqliteDatabase final : public TRelayDatabase {
 public:
  // Creates a database file in a folder of its own, in WAL mode, with the
  // table syslog.
  explicit TSqliteDatabase(const std::string& messageColumn = PlainMessageColumn);

  const std::string& Path() const { return FPath; }
  std::string IniKeys() const override;
  void Run(const std::string& sql) const override;
  std::string Query(const std::string& sql) const override;

 protected:
  std::string HexOfMessage() const override;

 private:
  TTempFolder FFolder;
  std::string FPath;
};

class TPgDatabase final : public TRelayDatabase {
 public:
  // Starts the shared cluster when a test before left it stopped, and
  // creates syslog afresh (owned by the writer, with no trigger).
  explicit TPgDatabase(const std::string& messageColumn = PlainMessageColumn);

  TPgServer& Server() const { return SharedPg(); }
  std::string IniKeys() const override;
  // The same keys with the server's port replaced by `port`.
  std::string IniKeysForPort(int port) const;
  void Run(const std::string& sql) const override;
  std::string Query(const std::string& sql) const override;

 protected:
  std::string HexOfMessage() const override;
};

// A fresh TPgDatabase for "PostgreSQL", else a fresh TSqliteDatabase.
std::unique_ptr<TRelayDatabase> MakeDatabase(const std::string& kind);

// A zellog.ini for 127.0.0.1:`port`, the [sql] keys `sqlKeys` (as IniKeys
// gives them), the statement pattern `pattern`, and [sys] HaltOnErrors set to
// `haltOnErrors` unless that is empty.
std::string RelayIni(int port, const std::string& sqlKeys, const std::string& pattern,
                     const std::string& haltOnErrors = "");

// A loopback TCP port that nothing listens on a moment ago.
int FreeTcpPort();

}  // namespace zel::test
