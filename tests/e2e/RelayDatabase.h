// The databases the relay tests store into: an SQLite file through the SQLite3
// ODBC driver in WAL mode, the shared PostgreSQL cluster through the
// PostgreSQL Unicode driver and the shared MariaDB server through the MariaDB
// Unicode driver. What connects to each (the [sql] keys of zellog.ini), its
// own client (the sqlite3 shell, psql, mariadb, never the driver under test),
// its SQL and its server's control are its engine's (EngineDatabase.h); this
// adds the table syslog(id, received, message), read back byte for byte, and
// what the drivers report. The two servers are TServerDatabases: a test can
// stop and start them and pause the service's sessions.
//
// Threads: one test thread. SharedPg() and SharedMariaDb() start the one
// server of each kind of the test binary on first use; call them first from
// the main thread (a server ends with the thread that started it).
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "EngineDatabase.h"
#include "ServiceProcess.h"

namespace zel::test {

// The kinds of database MakeDatabase makes, as test parameters, and those of
// them that are servers (MakeServerDatabase).
inline constexpr std::array<const char*, 3> AllDatabases = {"SQLite", "PostgreSQL", "MariaDB"};
inline constexpr std::array<const char*, 2> ServerDatabases = {"PostgreSQL", "MariaDB"};

class TRelayDatabase {
 public:
  virtual ~TRelayDatabase() = default;

  // The engine's database this one is.
  virtual const TEngineDatabase& Engine() const = 0;

  // The [sql] lines that connect to this database (CSPattern and, where the
  // database has them, UserID and Password), each ending in a line break.
  std::string IniKeys() const { return Engine().IniKeys(); }
  // Runs `sql`; raises on any error.
  void Run(const std::string& sql) const { Engine().Query(sql); }
  // Runs `sql` and returns its rows, one a line, fields split by '|'.
  std::string Query(const std::string& sql) const { return Engine().Query(sql); }

  std::size_t RowCount() const;
  // The messages of syslog in id order, as the UTF-8 bytes stored ("NULL"
  // for a null).
  std::vector<std::string> Messages() const;
  // Waits until syslog holds at least `count` rows.
  bool WaitForRows(std::size_t count, std::chrono::milliseconds timeout = DefaultTimeout) const;
  // The names of the tables of the test's database (for SQLite, of every
  // object in its schema), one a line, sorted.
  virtual std::string TableNames() const = 0;
  // Part of the driver's message when a row breaks a CHECK constraint.
  virtual std::string_view CheckFailedText() const = 0;

  // Drops syslog and runs `statements`, which create it anew (and its
  // indexes); the service's account may then write into it.
  virtual void ReplaceTable(const std::vector<std::string>& statements) const;
  // An SQL expression giving the time column `column` as ISO 8601 UTC text
  // with milliseconds (2026-12-14T09:41:07.123Z).
  std::string IsoTime(const std::string& column) const { return Engine().IsoTime(column); }
};

// A database on a server that the test binary starts once.
class TServerDatabase : public TRelayDatabase {
 public:
  const TServerEngine& Engine() const override = 0;

  void StopServer() const { Engine().StopServer(); }
  void StartServer() const { Engine().StartServer(); }
  // The writer's password: the keys carry it as the Password key.
  const std::string& Password() const { return Engine().Password(); }
  // The [sql] keys with the server's port replaced by `port`.
  std::string IniKeysForPort(int port) const { return Engine().IniKeysForPort(port); }
  // Sessions the writer (the service's account) has open now.
  std::size_t WriterSessions() const { return Engine().WriterSessions(); }
  // Makes every insert into syslog sleep 3 s before it stores its row.
  virtual void SlowInserts() const = 0;
  // Inserts sleeping there now.
  virtual std::size_t SleepingInserts() const = 0;

  // Whether a statement in hand when the server is stopped may be stored
  // although the driver reports the connection lost: the server commits it,
  // then closes the connection without an answer.
  virtual bool StopMayStoreAFailedStatement() const = 0;
  // Part of the driver's message when nothing listens on the server's port.
  virtual std::string_view RefusedText() const = 0;
  // Part of the driver's message when the server went away from under an
  // open connection (stopped or restarted).
  virtual std::string_view LostText() const = 0;
};

// The table syslog, for every database; `messageColumn` may add a constraint.
constexpr const char* PlainMessageColumn = "message TEXT";

class TSqliteDatabase final : public TRelayDatabase {
 public:
  // Creates a database file in a folder of its own, in WAL mode, with the
  // table syslog.
  explicit TSqliteDatabase(const std::string& messageColumn = PlainMessageColumn);

  const TEngineDatabase& Engine() const override { return FEngine; }
  const std::string& Path() const { return FEngine.Path(); }
  std::string TableNames() const override;
  std::string_view CheckFailedText() const override { return "CHECK constraint failed"; }

 private:
  TSqliteEngine FEngine{"syslog.db"};
};

class TPgDatabase final : public TServerDatabase {
 public:
  // Creates syslog afresh (owned by the writer, with no trigger).
  explicit TPgDatabase(const std::string& messageColumn = PlainMessageColumn);

  const TPgEngine& Engine() const override { return FEngine; }
  TPgServer& Server() const { return FEngine.Server(); }
  // Stops the server processes of the service's sessions: they answer
  // nothing until the result is resumed or ends.
  TPausedSessions PauseWriterSessions() const { return FEngine.PauseWriterSessions(); }
  std::string TableNames() const override;
  void SlowInserts() const override;
  std::size_t SleepingInserts() const override;
  // A fast shutdown rolls back the statement in hand or answers it.
  bool StopMayStoreAFailedStatement() const override { return false; }
  std::string_view RefusedText() const override { return "Connection refused"; }
  std::string_view LostText() const override { return "The connection has been lost"; }
  std::string_view CheckFailedText() const override { return "violates check constraint"; }
  void ReplaceTable(const std::vector<std::string>& statements) const override;

 private:
  TPgEngine FEngine;
};

// The shared MariaDB server, its table syslog in utf8mb4, connected to as the
// configuration page's example does.
class TMariaDatabase final : public TServerDatabase {
 public:
  // Creates syslog afresh (with no trigger).
  explicit TMariaDatabase(const std::string& messageColumn = PlainMessageColumn);

  const TMariaDbEngine& Engine() const override { return FEngine; }
  TMariaDbServer& Server() const { return FEngine.Server(); }
  std::string TableNames() const override;
  void SlowInserts() const override;
  std::size_t SleepingInserts() const override;
  bool StopMayStoreAFailedStatement() const override { return true; }
  std::string_view RefusedText() const override { return "Can't connect to server"; }
  std::string_view LostText() const override { return "Lost connection to server"; }
  // "CONSTRAINT `syslog.message` failed for `zel_test`.`syslog`"
  std::string_view CheckFailedText() const override { return "CONSTRAINT `syslog."; }

 private:
  TMariaDbEngine FEngine;
};

// A fresh database of `kind` (one of AllDatabases), syslog's message column
// as `messageColumn` says.
std::unique_ptr<TRelayDatabase> MakeDatabase(const std::string& kind,
                                             const std::string& messageColumn = PlainMessageColumn);
// A fresh database of `kind` (one of ServerDatabases).
std::unique_ptr<TServerDatabase> MakeServerDatabase(
    const std::string& kind, const std::string& messageColumn = PlainMessageColumn);

// A zellog.ini for 127.0.0.1:`port`, the [sql] keys `sqlKeys` (as IniKeys
// gives them), the statement pattern `pattern`, and [sys] HaltOnErrors set to
// `haltOnErrors` unless that is empty.
std::string RelayIni(int port, const std::string& sqlKeys, const std::string& pattern,
                     const std::string& haltOnErrors = "");

}  // namespace zel::test
