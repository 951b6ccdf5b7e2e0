// TOdbcCommand over unixODBC: see OdbcCommand.h.
#include "db/OdbcCommand.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>

#include "base/Utf8.h"
#include "db/OdbcConnectionImpl.h"
#include "db/OdbcDiagnostics.h"
#include "db/ParameterBuffers.h"

namespace zel {

struct TOdbcCommand::TImpl final : TStatementOwner {
  TOdbcCommand& Owner;
  TOdbcConnection* Connection;
  std::string Text;
  std::u16string WideText;
  // Prepared on first use after each open or change of text; empty otherwise.
  TOdbcStmtHandle Stmt;
  // The values of each execution as the driver reads them; a single row is
  // an array of one.
  TParameterBuffers Buffers;
  // The number of parameter markers the driver found when it prepared the
  // statement, or -1 when it does not say.
  SQLSMALLINT DriverParameters = -1;
  // How the prepared statement was first executed. psqlODBC (13.02) executes
  // every later array of a statement whose first execution was a single row
  // one row per round trip, a hundred times the cost of an array, also when
  // that row went as an array of one; such a statement is prepared again
  // before its first array of several rows.
  enum class TFirstExecution { None, SingleRow, Array };
  TFirstExecution FirstExecution = TFirstExecution::None;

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
      // Closing and freeing a server-side statement is a round trip.
      THangWatchCall call(Connection != nullptr ? Conn().Watch.get() : nullptr);
      SQLFreeStmt(Stmt.Get(), SQL_CLOSE);
      Stmt.Reset();
    }
    Buffers.Unbind();
    DriverParameters = -1;
    FirstExecution = TFirstExecution::None;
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
  // Opens the connection and prepares the statement when they are not.
  void Ready();
  void Execute(std::span<const std::string> values);
  void ExecuteRows(std::span<const std::span<const std::string>> rows);
  // Executes one row on a ready statement.
  void ExecuteOne(std::span<const std::string> values);
  // Executes `rows` as one array of parameter sets (a single row as an array
  // of one) on a ready statement; on a failure, `failed` says which of them
  // failed, or stays empty when the driver did not.
  void ExecuteSets(std::span<const std::span<const std::string>> rows,
                   std::optional<std::size_t>& failed);
  // Binds `rows` (as UTF-8 when `narrow`) and executes the statement;
  // returns the first return code that is no success.
  SQLRETURN BindAndExecute(std::span<const std::span<const std::string>> rows, bool narrow);
  // True when `rc` is a driver's refusal of wide-text parameters.
  bool RefusesWideText(SQLRETURN rc, std::span<const std::string> values);
  void DiscardResults();
};

void TOdbcCommand::TImpl::Prepare() {
  TOdbcConnection::TImpl& conn = Conn();
  // A driver may ask the server about the statement (psqlODBC does to count
  // its markers): a round trip the watch must see like an execution.
  THangWatchCall call(conn.Watch.get());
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

bool TOdbcCommand::TImpl::RefusesWideText(SQLRETURN rc, std::span<const std::string> values) {
  // A driver without wide text says HYC00 (optional feature not implemented)
  // when a wide parameter is bound, or, as psqlODBC's ANSI driver does, only
  // when the statement executes, before it sends anything to the server.
  // Without parameters, HYC00 has some other cause.
  return rc == SQL_ERROR && !Conn().NarrowParameters && !values.empty() &&
         HasSqlState(CollectDiagnostics(SQL_HANDLE_STMT, Stmt.Get()), "HYC00");
}

void TOdbcCommand::TImpl::ExecuteSets(std::span<const std::span<const std::string>> rows,
                                      std::optional<std::size_t>& failed) {
  if (rows.front().size() > std::numeric_limits<SQLUSMALLINT>::max()) {
    throw EDatabaseError(Owner.Name() + ": too many parameters");
  }
  TOdbcConnection::TImpl& conn = Conn();
  // The watch sees the execution and the results that follow it.
  THangWatchCall call(conn.Watch.get());
  SQLRETURN rc = BindAndExecute(rows, conn.NarrowParameters);
  if (RefusesWideText(rc, rows.front())) {
    conn.NarrowParameters = true;
    SQLFreeStmt(Stmt.Get(), SQL_CLOSE);
    rc = BindAndExecute(rows, true);
  }
  // SQL_NO_DATA: a searched UPDATE or DELETE that touched no row. A driver
  // may report rows that failed with SQL_SUCCESS_WITH_INFO.
  if ((!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA) || Buffers.StatusShowsError(rows.size())) {
    failed = Buffers.StatusFailedRow(rows.size());
    Fail(rc);
  }
  // What later results hold belongs to no one row: `failed` stays empty.
  DiscardResults();
}

SQLRETURN TOdbcCommand::TImpl::BindAndExecute(std::span<const std::span<const std::string>> rows,
                                              bool narrow) {
  const SQLRETURN rc = Buffers.Bind(Stmt.Get(), rows, narrow);
  return SQL_SUCCEEDED(rc) ? SQLExecute(Stmt.Get()) : rc;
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

void TOdbcCommand::TImpl::Ready() {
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
}

void TOdbcCommand::TImpl::Execute(std::span<const std::string> values) {
  Ready();
  ExecuteOne(values);
}

void TOdbcCommand::TImpl::ExecuteRows(std::span<const std::span<const std::string>> rows) {
  if (rows.empty()) {
    return;
  }
  std::optional<std::size_t> charged = 0;  // the row a failure now is
  try {
    Ready();
    // Each row has as many values: a mismatch is the first row's failure.
    RequireMarkersFor(rows.front().size());
    const bool arrays = rows.size() > 1 && !rows.front().empty() && Conn().ParamArrays;
    if (!arrays) {
      for (std::size_t row = 0; row < rows.size(); ++row) {
        charged = row;
        ExecuteOne(rows[row]);
      }
      return;
    }
    if (FirstExecution == TFirstExecution::SingleRow) {
      ReleaseStatement();
      Ready();
    }
    FirstExecution = TFirstExecution::Array;
    for (std::size_t first = 0; first < rows.size();) {
      const auto part =
          rows.subspan(first, Buffers.ArrayRows(rows.subspan(first), Conn().NarrowParameters));
      std::optional<std::size_t> failed;
      try {
        ExecuteSets(part, failed);
      } catch (EDatabaseError&) {
        charged = failed ? std::optional(first + *failed) : std::nullopt;
        throw;
      }
      first += part.size();
    }
  } catch (EDatabaseError& e) {
    e.SetFailedRow(charged);
    throw;
  }
}

void TOdbcCommand::TImpl::ExecuteOne(std::span<const std::string> values) {
  if (FirstExecution == TFirstExecution::None) {
    FirstExecution = TFirstExecution::SingleRow;
  }
  RequireMarkersFor(values.size());
  // A single row's failure is its own, whatever the status says.
  std::optional<std::size_t> failed;
  ExecuteSets(std::span(&values, 1), failed);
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

void TOdbcCommand::Prepare(std::size_t values) {
  FImpl->Ready();
  FImpl->RequireMarkersFor(values);
}

void TOdbcCommand::Execute(std::span<const std::string> values) {
  FImpl->Execute(values);
}

void TOdbcCommand::ExecuteRows(std::span<const std::span<const std::string>> rows) {
  FImpl->ExecuteRows(rows);
}

}  // namespace zel
