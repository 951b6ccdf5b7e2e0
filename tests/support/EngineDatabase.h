// The databases the tests and benchmarks write to, one class per engine, and
// what each engine's database is known by, defined here once:
//   - what connects to it: an ODBC connection string with the credentials in
//     it, and the [sql] keys of zellog.ini;
//   - reading it back through the engine's own client (the sqlite3 shell,
//     psql, mariadb), never through a driver under test, with one convention:
//     rows one a line, fields split by '|', no final line break;
//   - the SQL expressions that differ between the engines (the hexadecimal of
//     a text's UTF-8 bytes, joining texts, a time as ISO 8601 text, a
//     statement that sleeps);
//   - for a server: stopping and starting it, and the writer's sessions
//     (counting them, ending them, pausing the processes that serve them).
// The suites' fixtures (tests/db TTestDatabase, tests/e2e TRelayDatabase,
// bench TDatabase) put their own tables and their drivers' texts on top.
//
// Threads: one thread uses an instance. SharedPg() and SharedMariaDb() start
// the process's one server of each kind on first use; call them first from
// the main thread (a server ends with the thread that started it).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "MariaDbServer.h"
#include "PgServer.h"
#include "TempFolder.h"

namespace zel::test {

// Driver names the tests' driver list registers (kMariaDbDriver: MariaDbServer.h).
inline constexpr const char* kSqliteDriver = "SQLite3";
inline constexpr const char* kPgUnicodeDriver = "PostgreSQL Unicode";
inline constexpr const char* kPgAnsiDriver = "PostgreSQL ANSI";

// The process's one server of each kind, created on first use.
TPgServer& SharedPg();
TMariaDbServer& SharedMariaDb();

class TEngineDatabase {
 public:
  virtual ~TEngineDatabase() = default;

  // A bare ODBC connection string, with the password in it.
  virtual std::string ConnectionString() const = 0;
  // The [sql] lines of zellog.ini that connect to it, each ending in a line
  // break: CSPattern and, for a server, UserID and Password apart from it, as
  // an administrator keeps them.
  virtual std::string IniKeys() const = 0;
  // Runs `sql` (one or more statements) through the engine's own client and
  // returns the rows, one a line, fields split by '|', no final line break;
  // raises std::runtime_error on any error.
  virtual std::string Query(const std::string& sql) const = 0;

  // The upper-case hexadecimal of the UTF-8 bytes of the text column `column`.
  virtual std::string HexOf(std::string_view column) const = 0;
  // The texts `parts` (SQL expressions) joined.
  virtual std::string Concat(const std::vector<std::string_view>& parts) const;
  // The time column `column` as ISO 8601 UTC text with milliseconds
  // (2026-12-14T09:41:07.123Z); SQLite's columns hold text already.
  virtual std::string IsoTime(std::string_view column) const = 0;
  // What a CREATE TABLE ends with so that its text columns hold any UTF-8
  // text ("" where they do anyway).
  virtual std::string TextTableOptions() const { return ""; }
};

// An SQLite database file in a folder of its own, in WAL mode.
class TSqliteEngine final : public TEngineDatabase {
 public:
  explicit TSqliteEngine(std::string_view fileName = "test.db");

  const std::string& Path() const { return FPath; }
  const TTempFolder& Folder() const { return FFolder; }
  std::string ConnectionString() const override;
  std::string IniKeys() const override;
  // Waits up to 10 s for a lock another writer holds rather than fail.
  std::string Query(const std::string& sql) const override;
  std::string HexOf(std::string_view column) const override;
  std::string IsoTime(std::string_view column) const override { return std::string(column); }

 private:
  TTempFolder FFolder{"sqlite"};
  std::string FPath;
};

// Another writer on an SQLite file: the sqlite3 shell, holding an exclusive
// lock from its start until Release() or the end of the object.
class TSqliteLock {
 public:
  explicit TSqliteLock(const std::string& path);
  ~TSqliteLock() { Release(); }
  TSqliteLock(const TSqliteLock&) = delete;
  TSqliteLock& operator=(const TSqliteLock&) = delete;

  // Whether the shell started and was told to take the lock.
  bool Held() const { return FShell != nullptr; }
  void Release();

 private:
  FILE* FShell = nullptr;
};

// The server processes that serve some sessions, stopped (SIGSTOP) so that
// they answer nothing, until Resume() or the end of the object. Movable.
class TPausedSessions {
 public:
  // Stops each of `pids`.
  explicit TPausedSessions(std::vector<pid_t> pids);
  ~TPausedSessions() { Resume(); }
  TPausedSessions(TPausedSessions&& other) noexcept;
  TPausedSessions& operator=(TPausedSessions&&) = delete;
  TPausedSessions(const TPausedSessions&) = delete;
  TPausedSessions& operator=(const TPausedSessions&) = delete;

  // Whether there was a session and each of its processes was stopped.
  bool Paused() const { return FPaused; }
  // Continues them; true when every one was sent its SIGCONT (false once
  // done, or when none was paused).
  bool Resume();

 private:
  std::vector<pid_t> FPids;
  bool FPaused = false;
};

// A database on a server: the one the process shares or one of the caller's
// own. A database is made while its server runs: one that a test before left
// stopped is started again.
class TServerEngine : public TEngineDatabase {
 public:
  std::string IniKeys() const override { return IniKeysForPort(Port()); }
  // The [sql] keys with the server's port replaced by `port`.
  virtual std::string IniKeysForPort(int port) const = 0;

  virtual void StopServer() const = 0;
  virtual void StartServer() const = 0;
  virtual int Port() const = 0;
  virtual const std::string& Database() const = 0;
  // The writer: the test's account, the one the service and drivers use.
  virtual const std::string& User() const = 0;
  virtual const std::string& Password() const = 0;

  // Sessions the writer has open now.
  virtual std::size_t WriterSessions() const = 0;
  // Ends every session of the writer from the server's side.
  virtual void EndWriterSessions() const = 0;
  // A statement that sleeps as many seconds as its one parameter says.
  virtual std::string SleepStatement() const = 0;
};

// The part of a server database that only calls its server.
template <class TServer>
class TServerEngineOn : public TServerEngine {
 public:
  TServer& Server() const { return FServer; }
  std::string Query(const std::string& sql) const override { return FServer.Query(sql); }
  void StopServer() const override { FServer.Stop(); }
  void StartServer() const override { FServer.Start(); }
  int Port() const override { return FServer.Port(); }
  const std::string& Database() const override { return FServer.Database(); }
  const std::string& User() const override { return FServer.User(); }
  const std::string& Password() const override { return FServer.Password(); }

 protected:
  explicit TServerEngineOn(TServer& server) : FServer(server) {
    if (!FServer.Running()) {
      FServer.Start();
    }
  }

 private:
  TServer& FServer;
};

// The test database of a PostgreSQL cluster through psqlODBC (`driver`: the
// Unicode or the ANSI one).
class TPgEngine final : public TServerEngineOn<TPgServer> {
 public:
  explicit TPgEngine(TPgServer& server = SharedPg(), std::string_view driver = kPgUnicodeDriver);

  std::string ConnectionString() const override;
  std::string IniKeysForPort(int port) const override;
  std::string HexOf(std::string_view column) const override;
  std::string IsoTime(std::string_view column) const override;
  std::size_t WriterSessions() const override;
  void EndWriterSessions() const override;
  std::string SleepStatement() const override { return "SELECT pg_sleep(?::float)"; }
  // The server runs a process per session: the writer's stop answering. They
  // are stopped while each waits for its next statement (after at most 5 s
  // whatever they do).
  TPausedSessions PauseWriterSessions() const;

 private:
  std::string FDriver;
};

// The test database of a MariaDB server through its Unicode driver, tables
// in utf8mb4 (the server's default, latin1, holds no 4-byte character).
// Its "||" is OR, and its strings take backslash escapes.
class TMariaDbEngine final : public TServerEngineOn<TMariaDbServer> {
 public:
  explicit TMariaDbEngine(TMariaDbServer& server = SharedMariaDb());

  std::string ConnectionString() const override;
  std::string IniKeysForPort(int port) const override;
  std::string HexOf(std::string_view column) const override;
  std::string Concat(const std::vector<std::string_view>& parts) const override;
  std::string IsoTime(std::string_view column) const override;
  std::string TextTableOptions() const override { return " CHARACTER SET utf8mb4"; }
  std::size_t WriterSessions() const override;
  void EndWriterSessions() const override;
  std::string SleepStatement() const override { return "SELECT sleep(?)"; }
};

}  // namespace zel::test
