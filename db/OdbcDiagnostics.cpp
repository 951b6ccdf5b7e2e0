// Collection of ODBC diagnostic records and the failure's message: see
// OdbcDiagnostics.h. EDatabaseError (DatabaseError.h) is defined here too, as
// it carries them.
#include "db/OdbcDiagnostics.h"

#include <algorithm>

#include "base/AsciiText.h"
#include "base/CodeText.h"
#include "base/Utf8.h"
#include "db/OdbcHandle.h"

namespace zel {
namespace {

// Guards against a driver that never stops handing out records.
constexpr SQLSMALLINT kMaxRecords = 64;
// The largest buffer a SQLSMALLINT length can describe.
constexpr std::size_t kMaxMessage = 32767;

// FailureMessage looks a return code up here and leaves the parentheses out when no name comes
// back.
constexpr TCodeText kReturnCodeNames[] = {
    {SQL_ERROR, "SQL_ERROR"},
    {SQL_INVALID_HANDLE, "SQL_INVALID_HANDLE"},
    {SQL_NO_DATA, "SQL_NO_DATA"},
    {SQL_NEED_DATA, "SQL_NEED_DATA"},
    {SQL_STILL_EXECUTING, "SQL_STILL_EXECUTING"},
};

}  // namespace

EDatabaseError::EDatabaseError(std::string message, std::vector<TOdbcDiagnostic> diagnostics)
    : std::runtime_error(std::move(message)), FDiagnostics(std::move(diagnostics)) {}

// The view points into the first record, so it must not outlive the exception. With no records it
// is empty.
std::string_view EDatabaseError::SqlState() const {
  return FDiagnostics.empty() ? std::string_view()
                              : std::string_view(FDiagnostics.front().SqlState);
}

// Call this before any other ODBC call on the handle, which would discard its records; Fail
// therefore collects before it releases a statement.
std::vector<TOdbcDiagnostic> CollectDiagnostics(SQLSMALLINT handleType, SQLHANDLE handle) {
  std::vector<TOdbcDiagnostic> records;
  if (handle == SQL_NULL_HANDLE) {
    return records;
  }
  std::u16string message(512, u'\0');
  // ODBC numbers records from 1, and the first call that does not succeed, normally SQL_NO_DATA,
  // ends the list.
  for (SQLSMALLINT record = 1; record <= kMaxRecords; ++record) {
    char16_t state[6] = {};
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    SQLRETURN rc = SQLGetDiagRecW(handleType, handle, record, AsSqlWide(state), &native,
                                  AsSqlWide(message.data()),
                                  static_cast<SQLSMALLINT>(message.size()), &length);
    // The length excludes the terminator, so 511 units fit the first buffer and 512 do not. A
    // length of 600 makes the buffer 601, which later records reuse; the cap keeps the size within
    // SQLSMALLINT.
    if (rc == SQL_SUCCESS_WITH_INFO && length >= static_cast<SQLSMALLINT>(message.size())) {
      // Cut short: ask again with room for the whole message.
      message.assign(std::min<std::size_t>(static_cast<std::size_t>(length) + 1, kMaxMessage),
                     u'\0');
      rc = SQLGetDiagRecW(handleType, handle, record, AsSqlWide(state), &native,
                          AsSqlWide(message.data()), static_cast<SQLSMALLINT>(message.size()),
                          &length);
    }
    if (!SQL_SUCCEEDED(rc)) {
      break;
    }
    // The reported length can exceed what was written: 32767 in a buffer of 32767 leaves 32766
    // units of text. A negative length counts as 0.
    const auto size =
        std::min(static_cast<std::size_t>(std::max<SQLSMALLINT>(length, 0)), message.size() - 1);
    TOdbcDiagnostic& out = records.emplace_back();
    out.SqlState = WideToUtf8(std::u16string_view(state, 5));
    out.NativeError = native;
    out.Message = WideToUtf8(std::u16string_view(message.data(), size));
  }
  return records;
}

std::string FailureMessage(const std::vector<TOdbcDiagnostic>& diagnostics, SQLRETURN rc) {
  if (!diagnostics.empty()) {
    const std::string_view trimmed = TrimMessage(diagnostics.front().Message);
    if (!trimmed.empty()) {
      return std::string(trimmed);
    }
  }
  // Without records, an rc of -1 gives "ODBC error -1 (SQL_ERROR)"; a first record with a blank
  // message and state HY000 adds ", SQLSTATE HY000".
  std::string message = "ODBC error " + std::to_string(rc);
  const std::string_view name = CodeText(kReturnCodeNames, rc);
  if (!name.empty()) {
    message.append(" (").append(name).append(")");
  }
  if (!diagnostics.empty() && !TrimMessage(diagnostics.front().SqlState).empty()) {
    message.append(", SQLSTATE ").append(diagnostics.front().SqlState);
  }
  return message;
}

// Compares the whole state, so a bare class such as "08" does not match "08S01".
bool HasSqlState(const std::vector<TOdbcDiagnostic>& diagnostics, std::string_view state) {
  for (const TOdbcDiagnostic& d : diagnostics) {
    if (d.SqlState == state) {
      return true;
    }
  }
  return false;
}

// Looks beyond the first record, since a connection state may follow a more general one. Fail
// closes the connection on a match.
bool HasConnectionException(const std::vector<TOdbcDiagnostic>& diagnostics) {
  for (const TOdbcDiagnostic& d : diagnostics) {
    if (d.SqlState.starts_with("08")) {
      return true;
    }
  }
  return false;
}

}  // namespace zel
