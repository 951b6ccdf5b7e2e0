// TPlainOdbc: a bare ODBC session for the benchmarks: set-up statements, a
// number read back (row counts, time spans), and a prepared statement bound
// once for the plain-ODBC raw limit. It bypasses the service's database layer
// on purpose, so that the benchmark reads the database independently of what
// it measures.
//
// Thread rules: one thread per session. Failures raise std::runtime_error with
// the driver's first diagnostic message.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "db/OdbcHandle.h"

namespace zel::bench {

class TPlainOdbc {
 public:
  // Connects with SQLDriverConnectW, no prompt, autocommit on.
  explicit TPlainOdbc(std::string_view connectionString);
  ~TPlainOdbc();
  TPlainOdbc(const TPlainOdbc&) = delete;
  TPlainOdbc& operator=(const TPlainOdbc&) = delete;

  // Runs `sql` and drops any results.
  void Exec(std::string_view sql);
  // The first column of the first row of `sql` as a number; 0 for NULL.
  double Number(std::string_view sql);

  // Prepares `sql` (one "?" marker) and binds its parameter once, as wide
  // text of at most `capacity` characters read from Buffer() at execution.
  void Prepare(std::string_view sql, std::size_t capacity);
  char16_t* Buffer() { return FBuffer.data(); }
  // Executes the prepared statement with the first `length` characters of Buffer().
  void ExecutePrepared(std::size_t length);

 private:
  [[noreturn]] void Fail(SQLSMALLINT handleType, SQLHANDLE handle, std::string_view what);

  TOdbcEnvHandle FEnv;
  TOdbcDbcHandle FDbc;
  TOdbcStmtHandle FPrepared;
  std::u16string FBuffer;
  SQLLEN FLength = 0;
};

}  // namespace zel::bench
