// Owners of SQLite handles (see SqliteHandle.h).
#include "relay/SqliteHandle.h"

namespace zel {

// Wraps an SQLite connection and its prepared statements so that failures of opening, preparing,
// binding and stepping become exceptions. A statement keeps a reference to its database, which
// must outlive it. Values are bound first, then Step is called until it returns false, with
// columns read in between, and Reset makes the statement ready for new values; Run does the last
// two for statements without rows.
TSqliteDatabase::TSqliteDatabase(const std::string& path) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(
      path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  FDb.reset(db);  // a failed open still hands out a handle that must be closed
  if (rc != SQLITE_OK) {
    // The handle is null when SQLite had no memory for it; then only the code can give a message.
    throw ESqliteError(db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
  }
  sqlite3_extended_result_codes(db, 1);
}

void TSqliteDatabase::Exec(const char* sql) const {
  Check(sqlite3_exec(FDb.get(), sql, nullptr, nullptr, nullptr));
}

// The message is that of the connection's latest call, so a result must be checked before the next
// call is made.
void TSqliteDatabase::Check(int rc, int ok) const {
  if (rc != ok) {
    throw ESqliteError(sqlite3_errmsg(FDb.get()));
  }
}

TSqliteStatement::TSqliteStatement(const TSqliteDatabase& db, const char* sql) : FDb(db) {
  sqlite3_stmt* statement = nullptr;
  // Only the first statement in `sql` is compiled; -1 reads up to the terminating zero.
  db.Check(sqlite3_prepare_v3(db.Get(), sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr));
  FStatement.reset(statement);
}

void TSqliteStatement::BindInt(int index, std::int64_t value) {
  FDb.Check(sqlite3_bind_int64(FStatement.get(), index, value));
}

void TSqliteStatement::BindBlob(int index, std::span<const std::uint8_t> bytes) {
  // SQLITE_STATIC makes no copy: the bytes must stay in place until the statement is reset.
  FDb.Check(
      sqlite3_bind_blob64(FStatement.get(), index, bytes.data(), bytes.size(), SQLITE_STATIC));
}

void TSqliteStatement::BindBlob(int index, std::string_view bytes) {
  // A zero-length blob is still a blob, not NULL: the pointer must not be null.
  static constexpr char kNothing = 0;
  FDb.Check(sqlite3_bind_blob64(FStatement.get(), index, bytes.empty() ? &kNothing : bytes.data(),
                                bytes.size(), SQLITE_STATIC));
}

void TSqliteStatement::BindText(int index, std::string_view text) {
  FDb.Check(sqlite3_bind_text64(FStatement.get(), index, text.data(), text.size(), SQLITE_STATIC,
                                SQLITE_UTF8));
}

bool TSqliteStatement::Step() {
  const int rc = sqlite3_step(FStatement.get());
  if (rc == SQLITE_ROW) {
    return true;
  }
  // Ending without a row is success here, so DONE is the expected code instead of OK.
  FDb.Check(rc, SQLITE_DONE);
  return false;
}

void TSqliteStatement::Run() {
  try {
    Step();
  } catch (...) {
    // SQLite refuses to bind to a statement that was stepped and not reset, so a failed run must
    // not leave it so.
    Reset();
    throw;
  }
  Reset();
}

void TSqliteStatement::Reset() {
  // The returned code only repeats the failure of the last step, which Step has already raised.
  sqlite3_reset(FStatement.get());
  sqlite3_clear_bindings(FStatement.get());
}

std::int64_t TSqliteStatement::Int(int column) const {
  return sqlite3_column_int64(FStatement.get(), column);
}

std::string_view TSqliteStatement::Blob(int column) const {
  // A zero-length blob comes back as a null pointer with size 0, which makes an empty view.
  const void* bytes = sqlite3_column_blob(FStatement.get(), column);
  const int size = sqlite3_column_bytes(FStatement.get(), column);
  return {static_cast<const char*>(bytes), static_cast<std::size_t>(size)};
}

}  // namespace zel
