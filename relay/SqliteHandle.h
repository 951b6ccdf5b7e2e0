// Owners of SQLite's two handle kinds, a database connection and a prepared
// statement, for the spool; and ESqliteError, the one way a failure of
// SQLite's C library leaves them, with SQLite's own message.
//
// Thread rules: a handle is used by one thread at a time, like SQLite's own
// (the spool serialises its callers with its lock).
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zel {

class ESqliteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct TSqliteCloser {
  void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};
struct TSqliteFinalizer {
  void operator()(sqlite3_stmt* statement) const noexcept { sqlite3_finalize(statement); }
};

class TSqliteDatabase {
 public:
  // Opens (creating) the file at `path`; raises ESqliteError.
  explicit TSqliteDatabase(const std::string& path);

  sqlite3* Get() const { return FDb.get(); }
  // Runs `sql` (one or more statements without results); raises ESqliteError.
  void Exec(const char* sql) const;
  // Raises ESqliteError with SQLite's message for `rc` when it is not `ok`.
  void Check(int rc, int ok = SQLITE_OK) const;

 private:
  std::unique_ptr<sqlite3, TSqliteCloser> FDb;
};

// A statement prepared once and run many times: Bind..., Step, Reset.
class TSqliteStatement {
 public:
  TSqliteStatement(const TSqliteDatabase& db, const char* sql);

  void BindInt(int index, std::int64_t value);
  void BindBlob(int index, std::span<const std::uint8_t> bytes);
  void BindBlob(int index, std::string_view bytes);
  void BindText(int index, std::string_view text);
  // True while a row is there to read; raises ESqliteError.
  bool Step();
  // Runs a statement that returns no row, then resets it.
  void Run();
  void Reset();

  std::int64_t Int(int column) const;
  std::string_view Blob(int column) const;  // valid until the next Step or Reset

 private:
  const TSqliteDatabase& FDb;
  std::unique_ptr<sqlite3_stmt, TSqliteFinalizer> FStatement;
};

}  // namespace zel
