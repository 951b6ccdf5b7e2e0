// TOdbcConnection and TOdbcCommand over unixODBC: see OdbcConnection.h.
#include "db/OdbcConnection.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "base/SecretText.h"
#include "base/Utf8.h"
#include "db/BoundText.h"
#include "db/ConnectionSecrets.h"
#include "db/OdbcDiagnostics.h"
#include "db/OdbcHandle.h"

namespace zel {
namespace {

SQLPOINTER AsAttribute(std::int32_t value) {
  return reinterpret_cast<SQLPOINTER>(static_cast<std::intptr_t>(std::max<std::int32_t>(value, 0)));
}

}  // namespace

// What a connection needs of the commands on it: to free their statements
// before it disconnects, and to forget it when it goes first.
class TStatementOwner {
 public:
  virtual void ReleaseStatement() = 0;
  virtual void DetachConnection() = 0;

 protected:
  ~TStatementOwner() = default;
};

struct TOdbcConnection::TImpl {
  // Declared before the dbc, so that it is freed after it.
  TOdbcEnvHandle Env;
  TOdbcDbcHandle Dbc;
  std::string ConnectionString;
  std::vector<std::string> Secrets;
  // The driver refused wide-text parameters (HYC00): bind UTF-8 instead.
  // Kept until the connection string changes.
  bool NarrowParameters = false;
  std::vector<TStatementOwner*> Commands;

  ~TImpl() { ForgetConnectionString(); }

  void Open(std::int32_t loginTimeout);
  void Close();
  // Scrubs the connection string and its secrets.
  void ForgetConnectionString();
  bool ConnectionDead() const;
  // The one way an ODBC failure leaves the layer: raises the failure of `rc`
  // on `handle` as EDatabaseError, its records read (and passwords removed)
  // before anything is freed. The statement of `failed`, when given, is
  // released, so that the next execution prepares a fresh one (a driver may
  // keep a failed parse or plan with the old one). A lost connection is
  // closed, so that the next execution opens it again; a failed connect's
  // handle is freed.
  [[noreturn]] void Fail(SQLSMALLINT handleType, SQLHANDLE handle, SQLRETURN rc,
                         TStatementOwner* failed = nullptr);
};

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
  rc = SQLDriverConnectW(Dbc.Get(), nullptr, AsSqlWide(wide.data()),
                         static_cast<SQLSMALLINT>(wide.size()), nullptr, 0, &outLength,
                         SQL_DRIVER_NOPROMPT);
  ScrubText(wide);
  if (!SQL_SUCCEEDED(rc)) {
    Fail(SQL_HANDLE_DBC, Dbc.Get(), rc);
  }
  Dbc.MarkConnected();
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
  // Class 08 is the standard sign of a lost connection; a driver that words
  // it otherwise (psqlODBC may say HY000 "no connection to the server") still
  // answers SQL_ATTR_CONNECTION_DEAD truly.
  if (Dbc.Connected() && (HasConnectionException(diagnostics) || ConnectionDead())) {
    Close();
  } else if (!Dbc.Connected()) {
    Dbc.Reset();  // a failed connect leaves an allocated, unconnected handle
  }
  throw EDatabaseError(std::move(message), std::move(diagnostics));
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

void TOdbcConnection::Open() {
  FImpl->Open(ConnectionTimeout);
}

void TOdbcConnection::Close() {
  FImpl->Close();
}

bool TOdbcConnection::Connected() const {
  return FImpl->Dbc.Connected();
}

bool TOdbcConnection::HoldsPassword() const {
  return !FImpl->Secrets.empty();
}

struct TOdbcCommand::TImpl final : TStatementOwner {
  TOdbcCommand& Owner;
  TOdbcConnection* Connection;
  std::string Text;
  std::u16string WideText;
  // Prepared on first use after each open or change of text; empty otherwise.
  TOdbcStmtHandle Stmt;
  // Parameter buffers, one per marker, kept between executions so that the
  // steady state allocates nothing; the driver reads them during SQLExecute.
  std::vector<std::u16string> Wide;
  std::vector<std::string> Narrow;
  std::vector<SQLLEN> Lengths;
  std::size_t BoundCount = 0;
  // The number of parameter markers the driver found when it prepared the
  // statement, or -1 when it does not say.
  SQLSMALLINT DriverParameters = -1;

  TImpl(TOdbcCommand& owner, TOdbcConnection& connection) : Owner(owner), Connection(&connection) {
    Connection->FImpl->Commands.push_back(this);
  }
  ~TImpl() {
    if (Connection == nullptr) {
      return;
    }
    ReleaseStatement();
    auto& commands = Connection->FImpl->Commands;
    commands.erase(std::remove(commands.begin(), commands.end(), this), commands.end());
  }
  TImpl(const TImpl&) = delete;
  TImpl& operator=(const TImpl&) = delete;

  void ReleaseStatement() override {
    // psqlODBC leaks the result of a failed execution when a statement is
    // freed with it still attached; closing first releases it.
    if (Stmt) {
      SQLFreeStmt(Stmt.Get(), SQL_CLOSE);
    }
    Stmt.Reset();
    BoundCount = 0;
    DriverParameters = -1;
  }
  void DetachConnection() override {
    ReleaseStatement();
    Connection = nullptr;
  }

  TOdbcConnection::TImpl& Conn() { return *Connection->FImpl; }
  // Raises the failure of `rc` on the statement, by the connection's one failure path.
  [[noreturn]] void Fail(SQLRETURN rc) { Conn().Fail(SQL_HANDLE_STMT, Stmt.Get(), rc, this); }
  void Prepare();
  // Raises, without contacting the database, when the prepared statement has
  // another number of markers than `values`.
  void RequireMarkersFor(std::size_t values) const;
  // Binds `values` (as UTF-8 when `narrow`) and executes the statement;
  // returns the first return code that is no success.
  SQLRETURN BindAndExecute(std::span<const std::string> values, bool narrow);
  // True when `rc` is a driver's refusal of wide-text parameters.
  bool RefusesWideText(SQLRETURN rc, std::span<const std::string> values);
  void Execute(std::span<const std::string> values);
  void DiscardResults();
};

void TOdbcCommand::TImpl::Prepare() {
  TOdbcConnection::TImpl& conn = Conn();
  SQLRETURN rc = Stmt.Allocate(conn.Dbc.Get());
  if (!SQL_SUCCEEDED(rc)) {
    conn.Fail(SQL_HANDLE_DBC, conn.Dbc.Get(), rc);
  }
  // A driver without query time-outs still executes; nothing to report.
  SQLSetStmtAttrW(Stmt.Get(), SQL_ATTR_QUERY_TIMEOUT, AsAttribute(Owner.CommandTimeout), 0);
  AnsiToWide(Text, WideText);
  if (WideText.size() > static_cast<std::size_t>(std::numeric_limits<SQLINTEGER>::max())) {
    ReleaseStatement();
    throw EDatabaseError(Owner.Name() + ": the command text is too long");
  }
  rc =
      SQLPrepareW(Stmt.Get(), AsSqlWide(WideText.data()), static_cast<SQLINTEGER>(WideText.size()));
  if (!SQL_SUCCEEDED(rc)) {
    Fail(rc);
  }
  // Drivers read the markers by their own SQL rules; a driver that cannot
  // tell is trusted with the count it is given.
  SQLSMALLINT count = 0;
  if (SQL_SUCCEEDED(SQLNumParams(Stmt.Get(), &count))) {
    DriverParameters = count;
  }
}

void TOdbcCommand::TImpl::RequireMarkersFor(std::size_t values) const {
  if (DriverParameters < 0 || static_cast<std::size_t>(DriverParameters) == values) {
    return;
  }
  // Fewer markers than values: some "?" stands inside quotes or a comment,
  // so a value would be lost and its "?" stored as text; more: a "?" that is
  // no value's would be executed as NULL or fail. Either way the statement
  // is not executed.
  const bool fewer = static_cast<std::size_t>(DriverParameters) < values;
  throw EDatabaseError(Owner.Name() + ": the driver finds " + std::to_string(DriverParameters) +
                       " parameter markers in the statement instead of " + std::to_string(values) +
                       (fewer ? "; a \"?\" inside quotes or a comment is no parameter marker"
                              : "; a \"?\" written in the pattern is a parameter marker too"));
}

SQLRETURN TOdbcCommand::TImpl::BindAndExecute(std::span<const std::string> values, bool narrow) {
  const std::size_t count = values.size();
  if (count > std::numeric_limits<SQLUSMALLINT>::max()) {
    throw EDatabaseError(Owner.Name() + ": too many parameters");
  }
  if (count < BoundCount) {
    // Markers left bound from a longer call would point at stale values.
    SQLFreeStmt(Stmt.Get(), SQL_RESET_PARAMS);
  }
  if (Wide.size() < count) {
    Wide.resize(count);
    Narrow.resize(count);
    Lengths.resize(count);
  }
  for (std::size_t i = 0; i < count; ++i) {
    std::u16string& wide = Wide[i];
    BoundWideText(values[i], wide);
    const auto number = static_cast<SQLUSMALLINT>(i + 1);
    SQLRETURN rc;
    if (narrow) {
      std::string& bytes = Narrow[i];
      WideToUtf8(wide, bytes);
      Lengths[i] = static_cast<SQLLEN>(bytes.size());
      rc = SQLBindParameter(Stmt.Get(), number, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR,
                            std::max<SQLULEN>(bytes.size(), 1), 0, bytes.data(), Lengths[i],
                            &Lengths[i]);
    } else {
      Lengths[i] = static_cast<SQLLEN>(wide.size() * sizeof(char16_t));
      rc = SQLBindParameter(Stmt.Get(), number, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_WVARCHAR,
                            std::max<SQLULEN>(wide.size(), 1), 0, wide.data(), Lengths[i],
                            &Lengths[i]);
    }
    if (!SQL_SUCCEEDED(rc)) {
      return rc;
    }
  }
  BoundCount = count;
  return SQLExecute(Stmt.Get());
}

bool TOdbcCommand::TImpl::RefusesWideText(SQLRETURN rc, std::span<const std::string> values) {
  // A driver without wide text says HYC00 (optional feature not implemented)
  // when a wide parameter is bound, or, as psqlODBC's ANSI driver does, only
  // when the statement executes, before it sends anything to the server.
  // Without parameters, HYC00 has some other cause.
  return rc == SQL_ERROR && !Conn().NarrowParameters && !values.empty() &&
         HasSqlState(CollectDiagnostics(SQL_HANDLE_STMT, Stmt.Get()), "HYC00");
}

void TOdbcCommand::TImpl::DiscardResults() {
  // Later results of a batch may hold its errors; then the cursor is closed
  // so that the statement can be executed again.
  for (;;) {
    const SQLRETURN rc = SQLMoreResults(Stmt.Get());
    if (rc == SQL_NO_DATA) {
      break;
    }
    if (!SQL_SUCCEEDED(rc)) {
      Fail(rc);
    }
  }
  SQLFreeStmt(Stmt.Get(), SQL_CLOSE);
}

void TOdbcCommand::TImpl::Execute(std::span<const std::string> values) {
  if (Text.empty()) {
    throw EDatabaseError(Owner.Name() + ": Missing CommandText property");
  }
  if (Connection == nullptr) {
    throw EDatabaseError(Owner.Name() + ": the connection is gone");
  }
  TOdbcConnection::TImpl& conn = Conn();
  if (!conn.Dbc.Connected()) {
    conn.Open(Connection->ConnectionTimeout);
  }
  if (!Stmt) {
    Prepare();
  }
  RequireMarkersFor(values.size());
  SQLRETURN rc = BindAndExecute(values, conn.NarrowParameters);
  if (RefusesWideText(rc, values)) {
    conn.NarrowParameters = true;
    SQLFreeStmt(Stmt.Get(), SQL_CLOSE);
    rc = BindAndExecute(values, true);
  }
  // SQL_NO_DATA: a searched UPDATE or DELETE that touched no row.
  if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA) {
    Fail(rc);
  }
  DiscardResults();
}

TOdbcCommand::TOdbcCommand(std::string name, TOdbcConnection& connection)
    : FName(std::move(name)), FImpl(std::make_unique<TImpl>(*this, connection)) {}

TOdbcCommand::~TOdbcCommand() = default;

void TOdbcCommand::SetCommandText(std::string_view sql) {
  if (sql == FImpl->Text) {
    return;  // the same text every datagram: keep the prepared one
  }
  FImpl->Text = sql;
  FImpl->ReleaseStatement();
}

void TOdbcCommand::Execute(std::span<const std::string> values) {
  FImpl->Execute(values);
}

}  // namespace zel
