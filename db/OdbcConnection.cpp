// TOdbcConnection over unixODBC: see OdbcConnection.h.
#include "db/OdbcConnection.h"

#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <string_view>

#include "base/SecretText.h"
#include "base/Utf8.h"
#include "db/ConnectionSecrets.h"
#include "db/OdbcConnectionImpl.h"
#include "db/OdbcDiagnostics.h"

namespace zel {

void TOdbcConnection::TImpl::Open(std::int32_t loginTimeout) {
  if (Dbc.Connected()) {
    return;
  }
  SQLRETURN rc = Dbc.Allocate(Env.Get());
  if (!SQL_SUCCEEDED(rc)) {
    Fail(SQL_HANDLE_ENV, Env.Get(), rc);
  }
  // A driver without a login time-out still connects; nothing to report.
  SQLSetConnectAttrW(Dbc.Get(), SQL_ATTR_LOGIN_TIMEOUT, AsAttribute(loginTimeout), 0);
  std::u16string wide = AnsiToWide(ConnectionString);
  if (wide.size() > static_cast<std::size_t>(std::numeric_limits<SQLSMALLINT>::max())) {
    Dbc.Reset();
    throw EDatabaseError("The connection string is too long");
  }
  // No output connection string is asked for: it would hold the password.
  SQLSMALLINT outLength = 0;
  const std::set<int> before = Watch ? THangWatch::StreamSockets() : std::set<int>();
  rc = SQLDriverConnectW(Dbc.Get(), nullptr, AsSqlWide(wide.data()),
                         static_cast<SQLSMALLINT>(wide.size()), nullptr, 0, &outLength,
                         SQL_DRIVER_NOPROMPT);
  ScrubText(wide);
  if (!SQL_SUCCEEDED(rc)) {
    Fail(SQL_HANDLE_DBC, Dbc.Get(), rc);
  }
  Dbc.MarkConnected();
  if (Watch) {
    Watch->SetSockets(before, THangWatch::StreamSockets());
  }
  if (!AutoCommit) {
    try {
      ApplyAutoCommit();
    } catch (const EDatabaseError&) {
      // Statements must not run autocommitted when transactions were asked for.
      Close();
      throw;
    }
  }
  // A driver that counts the rows of each parameter set executes arrays of
  // them; one that does not answer (SQLite's) is taken a row at a time.
  SQLUINTEGER rowCounts = 0;
  ParamArrays = SQL_SUCCEEDED(SQLGetInfoW(Dbc.Get(), SQL_PARAM_ARRAY_ROW_COUNTS, &rowCounts,
                                          sizeof rowCounts, nullptr)) &&
                (rowCounts == SQL_PARC_BATCH || rowCounts == SQL_PARC_NO_BATCH);
  std::u16string name(64, u'\0');
  SQLSMALLINT nameBytes = 0;
  Psqlodbc = SQL_SUCCEEDED(SQLGetInfoW(Dbc.Get(), SQL_DRIVER_NAME, name.data(),
                                       static_cast<SQLSMALLINT>(name.size() * sizeof(char16_t)),
                                       &nameBytes)) &&
             std::u16string_view(name.data()).starts_with(u"psqlodbc");
}

void TOdbcConnection::TImpl::ApplyAutoCommit() {
  // A driver may tell the server (MariaDB's does), a round trip.
  THangWatchCall call(Watch.get());
  const auto mode =
      static_cast<std::uintptr_t>(AutoCommit ? SQL_AUTOCOMMIT_ON : SQL_AUTOCOMMIT_OFF);
  const SQLRETURN rc = SQLSetConnectAttrW(Dbc.Get(), SQL_ATTR_AUTOCOMMIT,
                                          reinterpret_cast<SQLPOINTER>(mode), SQL_IS_UINTEGER);
  if (!SQL_SUCCEEDED(rc)) {
    Fail(SQL_HANDLE_DBC, Dbc.Get(), rc);
  }
}

void TOdbcConnection::TImpl::ForgetConnectionString() {
  ScrubText(ConnectionString);
  ConnectionString.clear();
  for (std::string& secret : Secrets) {
    ScrubText(secret);
  }
  Secrets.clear();
}

void TOdbcConnection::TImpl::Close() {
  if (!Dbc) {
    return;
  }
  // A statement cannot outlive its connection's disconnect.
  for (TStatementOwner* command : Commands) {
    command->ReleaseStatement();
  }
  if (Dbc.Connected() && !AutoCommit) {
    // A driver refuses to disconnect with a transaction open. Nothing is
    // open after a batch; this is for a connection closed in the middle.
    THangWatchCall call(Watch.get());
    SQLEndTran(SQL_HANDLE_DBC, Dbc.Get(), SQL_ROLLBACK);
  }
  if (Watch) {
    Watch->ForgetSockets();
  }
  Dbc.Reset();
}

bool TOdbcConnection::TImpl::ConnectionDead() const {
  if (!Dbc.Connected()) {
    return false;
  }
  SQLUINTEGER dead = SQL_CD_FALSE;
  const SQLRETURN rc = SQLGetConnectAttrW(Dbc.Get(), SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr);
  return SQL_SUCCEEDED(rc) && dead == SQL_CD_TRUE;
}

void TOdbcConnection::TImpl::Fail(SQLSMALLINT handleType, SQLHANDLE handle, SQLRETURN rc,
                                  TStatementOwner* failed) {
  std::vector<TOdbcDiagnostic> diagnostics = CollectDiagnostics(handleType, handle);
  for (TOdbcDiagnostic& d : diagnostics) {
    RedactSecrets(d.Message, Secrets);
  }
  std::string message = FailureMessage(diagnostics, rc);
  if (failed != nullptr) {
    failed->ReleaseStatement();
  }
  // The watch cut this connection: whatever the driver says, it is gone.
  const bool cut = Watch && Watch->Ended() != CutsSeen;
  if (cut) {
    CutsSeen = Watch->Ended();
    message =
        "no answer from the database within " +
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(Watch->Limit()).count()) +
        " s, the connection was cut: " + message;
  }
  // Class 08 is the standard sign of a lost connection; a driver that words
  // it otherwise (psqlODBC may say HY000 "no connection to the server") still
  // answers SQL_ATTR_CONNECTION_DEAD truly.
  EDatabaseError error(std::move(message), std::move(diagnostics));
  if (Dbc.Connected() && (cut || HasConnectionException(error.Diagnostics()) || ConnectionDead())) {
    Close();
    error.SetConnectionLost();
  } else if (!Dbc.Connected()) {
    Dbc.Reset();  // a failed connect leaves an allocated, unconnected handle
  }
  throw error;
}

TOdbcConnection::TOdbcConnection() : FImpl(std::make_unique<TImpl>()) {
  const SQLRETURN rc = FImpl->Env.Allocate(SQL_NULL_HANDLE);
  if (!SQL_SUCCEEDED(rc)) {
    throw EOleError("The ODBC environment cannot be created (ODBC error " + std::to_string(rc) +
                    ")");
  }
  const SQLRETURN version = SQLSetEnvAttr(FImpl->Env.Get(), SQL_ATTR_ODBC_VERSION,
                                          reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  if (!SQL_SUCCEEDED(version)) {
    throw EOleError("The ODBC environment refuses ODBC version 3 (ODBC error " +
                    std::to_string(version) + ")");
  }
}

TOdbcConnection::~TOdbcConnection() {
  FImpl->Close();
  for (TStatementOwner* command : FImpl->Commands) {
    command->DetachConnection();
  }
}

void TOdbcConnection::SetConnectionString(std::string_view connectionString) {
  if (connectionString == FImpl->ConnectionString) {
    return;
  }
  FImpl->ForgetConnectionString();
  FImpl->ConnectionString = connectionString;
  FImpl->Secrets = ConnectionStringSecrets(connectionString);
  FImpl->NarrowParameters = false;
}

void TOdbcConnection::SetHangLimit(std::chrono::milliseconds limit) {
  if (FImpl->Dbc.Connected()) {
    FImpl->Close();  // the sockets are learned when it opens
  }
  FImpl->Watch = limit.count() > 0 ? std::make_unique<THangWatch>(limit) : nullptr;
  FImpl->CutsSeen = 0;
}

void TOdbcConnection::Open() {
  FImpl->Open(ConnectionTimeout);
}

void TOdbcConnection::Close() {
  FImpl->Close();
}

bool TOdbcConnection::Connected() const {
  return FImpl->Dbc.Connected();
}

bool TOdbcConnection::DriverIsPsqlodbc() const {
  return FImpl->Dbc.Connected() && FImpl->Psqlodbc;
}

bool TOdbcConnection::HoldsPassword() const {
  return !FImpl->Secrets.empty();
}

void TOdbcConnection::SetAutoCommit(bool value) {
  if (value == FImpl->AutoCommit) {
    return;
  }
  FImpl->AutoCommit = value;
  if (FImpl->Dbc.Connected()) {
    FImpl->ApplyAutoCommit();
  }
}

bool TOdbcConnection::AutoCommit() const {
  return FImpl->AutoCommit;
}

void TOdbcConnection::Commit() {
  if (!FImpl->Dbc.Connected()) {
    throw EDatabaseError("The connection is closed: nothing can be committed");
  }
  SQLRETURN rc = SQL_SUCCESS;
  {
    THangWatchCall call(FImpl->Watch.get());
    rc = SQLEndTran(SQL_HANDLE_DBC, FImpl->Dbc.Get(), SQL_COMMIT);
  }
  if (!SQL_SUCCEEDED(rc)) {
    FImpl->Fail(SQL_HANDLE_DBC, FImpl->Dbc.Get(), rc);
  }
}

void TOdbcConnection::Rollback() noexcept {
  if (!FImpl->Dbc.Connected()) {
    return;
  }
  SQLRETURN rc = SQL_SUCCESS;
  {
    THangWatchCall call(FImpl->Watch.get());
    rc = SQLEndTran(SQL_HANDLE_DBC, FImpl->Dbc.Get(), SQL_ROLLBACK);
  }
  if (!SQL_SUCCEEDED(rc)) {
    FImpl->Close();
  }
}

}  // namespace zel
