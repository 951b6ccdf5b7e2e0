// TPlainOdbc: see PlainOdbc.h.
#include "PlainOdbc.h"

#include <stdexcept>
#include <vector>

#include "base/Utf8.h"
#include "db/OdbcDiagnostics.h"

namespace zel::bench {
namespace {

// The cast changes only the pointer type, so it relies on SQLWCHAR being a 16-bit unit like
// char16_t. The pointer holds only while `text` is neither resized nor destroyed.
SQLWCHAR* Wide(std::u16string& text) {
  return reinterpret_cast<SQLWCHAR*>(text.data());
}

}  // namespace

// Call it right after the failing call and with the handle that call used: the next ODBC call on a
// handle clears its diagnostics. Only the first record reaches the message.
void TPlainOdbc::Fail(SQLSMALLINT handleType, SQLHANDLE handle, std::string_view what) {
  const std::vector<TOdbcDiagnostic> diagnostics = CollectDiagnostics(handleType, handle);
  const std::string message =
      diagnostics.empty() ? "no diagnostics"
                          : diagnostics.front().SqlState + " " + diagnostics.front().Message;
  throw std::runtime_error(std::string(what) + ": " + message);
}

TPlainOdbc::TPlainOdbc(std::string_view connectionString) {
  if (!SQL_SUCCEEDED(FEnv.Allocate(SQL_NULL_HANDLE))) {
    throw std::runtime_error("no ODBC environment");
  }
  // The version has to be set before a connection is allocated; without it the driver manager
  // refuses the allocation with a sequence error.
  SQLSetEnvAttr(FEnv.Get(), SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  if (!SQL_SUCCEEDED(FDbc.Allocate(FEnv.Get()))) {
    Fail(SQL_HANDLE_ENV, FEnv.Get(), "allocating a connection");
  }
  std::u16string text = AnsiToWide(connectionString);
  SQLSMALLINT outLength = 0;
  const SQLRETURN rc =
      SQLDriverConnectW(FDbc.Get(), nullptr, Wide(text), static_cast<SQLSMALLINT>(text.size()),
                        nullptr, 0, &outLength, SQL_DRIVER_NOPROMPT);
  if (!SQL_SUCCEEDED(rc)) {
    Fail(SQL_HANDLE_DBC, FDbc.Get(), "connecting");
  }
  FDbc.MarkConnected();
}

TPlainOdbc::~TPlainOdbc() {
  // The statement goes before the connection it was allocated on. The members then follow in
  // reverse order of declaration, connection before environment.
  FPrepared.Reset();
}

void TPlainOdbc::Exec(std::string_view sql) {
  TOdbcStmtHandle stmt;
  if (!SQL_SUCCEEDED(stmt.Allocate(FDbc.Get()))) {
    Fail(SQL_HANDLE_DBC, FDbc.Get(), "allocating a statement");
  }
  std::u16string text = AnsiToWide(sql);
  const SQLRETURN rc = SQLExecDirectW(stmt.Get(), Wide(text), static_cast<SQLINTEGER>(text.size()));
  // SQL_NO_DATA is no failure here: an UPDATE or DELETE that matches no row returns it.
  if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA) {
    Fail(SQL_HANDLE_STMT, stmt.Get(), std::string(sql));
  }
}

double TPlainOdbc::Number(std::string_view sql) {
  TOdbcStmtHandle stmt;
  if (!SQL_SUCCEEDED(stmt.Allocate(FDbc.Get()))) {
    Fail(SQL_HANDLE_DBC, FDbc.Get(), "allocating a statement");
  }
  std::u16string text = AnsiToWide(sql);
  if (!SQL_SUCCEEDED(
          SQLExecDirectW(stmt.Get(), Wide(text), static_cast<SQLINTEGER>(text.size())))) {
    Fail(SQL_HANDLE_STMT, stmt.Get(), std::string(sql));
  }
  // A query without rows ends here too, since SQLFetch then returns SQL_NO_DATA, which does not
  // count as success.
  if (!SQL_SUCCEEDED(SQLFetch(stmt.Get()))) {
    Fail(SQL_HANDLE_STMT, stmt.Get(), "fetching " + std::string(sql));
  }
  double value = 0;
  SQLLEN indicator = 0;
  if (!SQL_SUCCEEDED(SQLGetData(stmt.Get(), 1, SQL_C_DOUBLE, &value, 0, &indicator))) {
    Fail(SQL_HANDLE_STMT, stmt.Get(), "reading " + std::string(sql));
  }
  return indicator == SQL_NULL_DATA ? 0 : value;
}

void TPlainOdbc::Prepare(std::string_view sql, std::size_t capacity) {
  if (!SQL_SUCCEEDED(FPrepared.Allocate(FDbc.Get()))) {
    Fail(SQL_HANDLE_DBC, FDbc.Get(), "allocating a statement");
  }
  std::u16string text = AnsiToWide(sql);
  if (!SQL_SUCCEEDED(
          SQLPrepareW(FPrepared.Get(), Wide(text), static_cast<SQLINTEGER>(text.size())))) {
    Fail(SQL_HANDLE_STMT, FPrepared.Get(), "preparing " + std::string(sql));
  }
  // The binding below stores the addresses of FBuffer and FLength, and SQLExecute reads through
  // them later. Callers may overwrite the characters, but resizing the string would leave the
  // driver with a stale pointer.
  FBuffer.assign(capacity, u' ');
  const SQLRETURN rc =
      SQLBindParameter(FPrepared.Get(), 1, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_WVARCHAR, capacity, 0,
                       Wide(FBuffer), static_cast<SQLLEN>(capacity * sizeof(char16_t)), &FLength);
  if (!SQL_SUCCEEDED(rc)) {
    Fail(SQL_HANDLE_STMT, FPrepared.Get(), "binding");
  }
}

void TPlainOdbc::ExecutePrepared(std::size_t length) {
  // ODBC wants the length in bytes: 120 characters become 240. `length` must not exceed the
  // capacity given to Prepare.
  FLength = static_cast<SQLLEN>(length * sizeof(char16_t));
  const SQLRETURN rc = SQLExecute(FPrepared.Get());
  if (!SQL_SUCCEEDED(rc)) {
    Fail(SQL_HANDLE_STMT, FPrepared.Get(), "executing");
  }
}

}  // namespace zel::bench
