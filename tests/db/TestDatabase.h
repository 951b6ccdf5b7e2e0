// The databases the ODBC layer's tests write to, by driver name: "SQLite3" (a
// database file in a folder of its own, WAL journal), "PostgreSQL Unicode"
// and "PostgreSQL ANSI" (the binary's one throw-away cluster) or "MariaDB
// Unicode" (the binary's one throw-away MariaDB server, tables in utf8mb4).
// Each starts with the empty tables t(id, m), u(k primary key) and
// three(id, a, b, c), and is read back through its own client (the sqlite3
// shell, psql, mariadb), never through the driver under test. OdbcDriverTest
// is the fixture for a test that runs against each driver given as its
// parameter.
//
// What connects to each database, its client, its SQL and its server's
// control are its engine's (EngineDatabase.h); this adds the tables and what
// each driver reports.
//
// Thread rules: one test thread. The servers start on first use; do that from
// the main thread (a server ends with the thread that started it).
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "EngineDatabase.h"
#include "db/OdbcConnection.h"

namespace zel::test {

// What a driver reports for a failure the tests provoke.
struct TExpectedFailure {
  std::string_view Text;   // part of the message
  std::string_view State;  // SQLSTATE of the first record
};

struct TFailureTexts {
  TExpectedFailure SyntaxError;
  TExpectedFailure DuplicateKey;
  TExpectedFailure MissingTable;
};

// The row that ExecuteRows names (EDatabaseError::FailedRow) for an array of
// four rows whose third the table refuses, and for a statement that fails
// before any row (a missing table): where the driver prepares only with the
// first execution, the array fails as a whole.
struct TArrayFailureRows {
  std::optional<std::size_t> ThirdRowRefused;
  std::optional<std::size_t> MissingTable;
};

// A connection string that fails to open, the password it holds ("" for
// none) and a part of the message expected.
struct TRefusedConnection {
  std::string ConnectionString;
  std::string Password;
  std::string_view Text;
};

class TTestDatabase {
 public:
  virtual ~TTestDatabase() = default;

  // The engine's database this one is.
  virtual const TEngineDatabase& Engine() const = 0;

  std::string ConnectionString() const { return Engine().ConnectionString(); }
  // Rows of `sql`, one a line, fields split by '|'; raises on any error.
  std::string Query(const std::string& sql) const { return Engine().Query(sql); }
  // An SQL expression for the upper-case hexadecimal of the UTF-8 bytes of
  // the text column `column`.
  std::string HexOf(std::string_view column) const { return Engine().HexOf(column); }
  // An SQL expression joining the texts `parts` (SQL expressions).
  std::string Concat(const std::vector<std::string_view>& parts) const {
    return Engine().Concat(parts);
  }

  virtual TFailureTexts Failures() const = 0;
  virtual TArrayFailureRows ArrayFailureRows() const = 0;
  // Statements inserting into t in which the only "?" is text by the
  // quoting and comment rules of this database and its driver (beyond plain
  // single quotes, which every one has).
  virtual std::vector<std::string_view> QuotedMarkers() const = 0;
  // Connection strings only this database refuses (a missing driver and an
  // empty string are every database's).
  virtual std::vector<TRefusedConnection> RefusedConnections() const = 0;

  // A database server only (SQLite raises std::logic_error): stopping and
  // starting it again, ending the test user's sessions from the server's
  // side, and a statement that sleeps as many seconds as its one parameter
  // says.
  void StopServer() const { Server().StopServer(); }
  void StartServer() const { Server().StartServer(); }
  void EndWriterSessions() const { Server().EndWriterSessions(); }
  std::string SleepStatement() const { return Server().SleepStatement(); }
  // What the connection string needs so that a statement ends after
  // `seconds` where the driver ignores the command's time-out ("" elsewhere),
  // ending in ';'.
  virtual std::string StatementTimeLimit(int seconds) const;

 private:
  const TServerEngine& Server() const;
};

std::unique_ptr<TTestDatabase> OpenTestDatabase(std::string_view driver);

// The test's name suffix for a driver: Sqlite, Unicode, Ansi or MariaDb.
std::string DriverTestName(const testing::TestParamInfo<const char*>& info);

// cn1 and cmd1 on a fresh database of the driver named by the parameter.
class OdbcDriverTest : public testing::TestWithParam<const char*> {
 protected:
  using Values = std::vector<std::string>;

  OdbcDriverTest() { cn1.SetConnectionString(FDatabase->ConnectionString()); }

  void Run(std::string_view sql, const Values& values = {}) {
    cmd1.SetCommandText(sql);
    cmd1.Execute(values);
  }
  const TTestDatabase& Db() const { return *FDatabase; }

  // Declared first, so that the connection closes before the database goes.
  std::unique_ptr<TTestDatabase> FDatabase = OpenTestDatabase(GetParam());
  TOdbcConnection cn1;
  TOdbcCommand cmd1{"cmd1", cn1};
};

}  // namespace zel::test
