// Diagnostics of a failed ODBC call turned into the layer's failure.
//
// CollectDiagnostics reads every diagnostic record of a handle (SQLSTATE,
// native code, message converted from UTF-16 to UTF-8). FailureMessage forms
// the failure's message text from them: the first record's message by
// TrimMessage (trailing blanks, control characters and full stops removed),
// or, when that leaves nothing, a text naming the return code.
//
// Thread rules: reentrant; a handle's records are read by the thread that
// made the failed call.
#pragma once

#include <sql.h>
#include <sqlext.h>

#include <string>
#include <string_view>
#include <vector>

#include "db/DatabaseError.h"

namespace zel {

std::vector<TOdbcDiagnostic> CollectDiagnostics(SQLSMALLINT handleType, SQLHANDLE handle);

std::string FailureMessage(const std::vector<TOdbcDiagnostic>& diagnostics, SQLRETURN rc);

// True when a record has the SQLSTATE `state`.
bool HasSqlState(const std::vector<TOdbcDiagnostic>& diagnostics, std::string_view state);

// True when a record's SQLSTATE is of class 08 (connection exception).
bool HasConnectionException(const std::vector<TOdbcDiagnostic>& diagnostics);

}  // namespace zel
