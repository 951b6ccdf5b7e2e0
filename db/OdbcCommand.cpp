// TOdbcCommand over unixODBC: see OdbcCommand.h.
#include "db/OdbcCommand.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "base/Utf8.h"
#include "db/BoundText.h"
#include "db/OdbcConnectionImpl.h"
#include "db/OdbcDiagnostics.h"

namespace zel {
namespace {

// The most the buffers of one array of parameter sets take, in bytes: a batch
// whose rows times their longest value would take more goes in several arrays.
// It bounds what the driver keeps for an array too (psqlODBC about as much
// again): some 250 syslog lines of 120 bytes, where larger arrays gain little.
constexpr std::size_t kArrayBytes = std::size_t{64} << 10;
// A row status that the driver has not written.
constexpr SQLUSMALLINT kStatusNotWritten = 0xFFFF;
// The most bytes one byte of a value takes once bound: a UTF-16 code unit
// (a four-byte UTF-8 sequence gives two), or, as UTF-8, three.
constexpr std::size_t kWideBytesPerByte = sizeof(char16_t);
constexpr std::size_t kNarrowBytesPerByte = 3;

}  // namespace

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
  // How the prepared statement was first executed. psqlODBC (13.02) executes
  // every later array of a statement whose first execution was a single row
  // one row per round trip, a hundred times the cost of an array; such a
  // statement is prepared again before its first array of several rows.
  enum class TFirstExecution { None, SingleRow, Array };
  TFirstExecution FirstExecution = TFirstExecution::None;
  // Buffers of arrays of parameter sets, one column per marker, rows one
  // after the other at a fixed stride; they grow up to kArrayBytes and stay.
  struct TColumn {
    std::size_t Stride = 0;  // code units (wide) or bytes (UTF-8) per row
    std::vector<char16_t> Wide;
    std::vector<char> Narrow;
    std::vector<SQLLEN> Lengths;
  };
  std::vector<TColumn> Columns;
  std::vector<SQLUSMALLINT> Status;
  SQLULEN Processed = 0;
  std::u16string ScratchWide;
  std::string ScratchNarrow;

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
  // Binds `values` (as UTF-8 when `narrow`) and executes the statement;
  // returns the first return code that is no success.
  SQLRETURN BindAndExecute(std::span<const std::string> values, bool narrow);
  // True when `rc` is a driver's refusal of wide-text parameters.
  bool RefusesWideText(SQLRETURN rc, std::span<const std::string> values);
  // Opens the connection and prepares the statement when they are not.
  void Ready();
  void Execute(std::span<const std::string> values);
  void ExecuteRows(std::span<const std::span<const std::string>> rows);
  // Executes one row on a ready statement.
  void ExecuteOne(std::span<const std::string> values);
  // How many of `rows`, from the first, fit one array; sets the columns'
  // strides for them.
  std::size_t ArrayRows(std::span<const std::span<const std::string>> rows, bool narrow);
  // Sets each column's stride to hold its widest value among `rows`.
  void SetStrides(std::span<const std::span<const std::string>> rows, bool narrow);
  // Executes `rows` as one array on a ready statement; on a failure,
  // `failed` says which of them failed, or stays empty when the driver did
  // not.
  void ExecuteArray(std::span<const std::span<const std::string>> rows,
                    std::optional<std::size_t>& failed);
  SQLRETURN BindAndExecuteArray(std::span<const std::span<const std::string>> rows, bool narrow);
  // The row of an array that failed, when the status array says so plainly:
  // every row before it succeeded, none after it was executed.
  std::optional<std::size_t> StatusFailedRow(std::size_t rows) const;
  bool StatusShowsError(std::size_t rows) const;
  // Back to one row per execution.
  void EndArray();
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

void TOdbcCommand::TImpl::ExecuteArray(std::span<const std::span<const std::string>> rows,
                                       std::optional<std::size_t>& failed) {
  TOdbcConnection::TImpl& conn = Conn();
  SQLRETURN rc = BindAndExecuteArray(rows, conn.NarrowParameters);
  if (RefusesWideText(rc, rows.front())) {
    conn.NarrowParameters = true;
    SQLFreeStmt(Stmt.Get(), SQL_CLOSE);
    // UTF-8 takes up to three bytes where UTF-16 took one code unit.
    SetStrides(rows, true);
    rc = BindAndExecuteArray(rows, true);
  }
  // A driver may report rows that failed with SQL_SUCCESS_WITH_INFO.
  if ((!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA) || StatusShowsError(rows.size())) {
    failed = StatusFailedRow(rows.size());
    Fail(rc);
  }
  // What later results hold belongs to no one row: `failed` stays empty.
  DiscardResults();
  EndArray();
}

SQLRETURN TOdbcCommand::TImpl::BindAndExecuteArray(
    std::span<const std::span<const std::string>> rows, bool narrow) {
  const std::size_t count = rows.size();
  const std::size_t markers = rows.front().size();
  if (markers > std::numeric_limits<SQLUSMALLINT>::max()) {
    throw EDatabaseError(Owner.Name() + ": too many parameters");
  }
  if (BoundCount > 0) {
    // A single row's markers are still bound. MariaDB's driver leaks the text
    // it converted for them when the statement goes on with an array, unless
    // they are reset first.
    SQLFreeStmt(Stmt.Get(), SQL_RESET_PARAMS);
    BoundCount = 0;
  }
  for (std::size_t m = 0; m < markers; ++m) {
    TColumn& column = Columns[m];
    const std::size_t stride = column.Stride;
    if (column.Lengths.size() < count) {
      column.Lengths.resize(count);
    }
    if (narrow && column.Narrow.size() < count * stride) {
      column.Narrow.resize(count * stride);
    } else if (!narrow && column.Wide.size() < count * stride) {
      column.Wide.resize(count * stride);
    }
    for (std::size_t row = 0; row < count; ++row) {
      BoundWideText(rows[row][m], ScratchWide);
      const auto at = static_cast<std::ptrdiff_t>(row * stride);
      if (narrow) {
        WideToUtf8(ScratchWide, ScratchNarrow);
        std::copy(ScratchNarrow.begin(), ScratchNarrow.end(), column.Narrow.begin() + at);
        column.Lengths[row] = static_cast<SQLLEN>(ScratchNarrow.size());
      } else {
        std::copy(ScratchWide.begin(), ScratchWide.end(), column.Wide.begin() + at);
        column.Lengths[row] = static_cast<SQLLEN>(ScratchWide.size() * sizeof(char16_t));
      }
    }
    const auto number = static_cast<SQLUSMALLINT>(m + 1);
    const SQLRETURN rc = narrow
                             ? SQLBindParameter(Stmt.Get(), number, SQL_PARAM_INPUT, SQL_C_CHAR,
                                                SQL_VARCHAR, stride, 0, column.Narrow.data(),
                                                static_cast<SQLLEN>(stride), column.Lengths.data())
                             : SQLBindParameter(Stmt.Get(), number, SQL_PARAM_INPUT, SQL_C_WCHAR,
                                                SQL_WVARCHAR, stride, 0, column.Wide.data(),
                                                static_cast<SQLLEN>(stride * sizeof(char16_t)),
                                                column.Lengths.data());
    if (!SQL_SUCCEEDED(rc)) {
      return rc;
    }
  }
  BoundCount = markers;
  if (Status.size() < count) {
    Status.resize(count);
  }
  std::fill_n(Status.begin(), count, kStatusNotWritten);
  Processed = 0;
  const std::pair<SQLINTEGER, SQLPOINTER> attributes[] = {
      {SQL_ATTR_PARAM_BIND_TYPE, AsAttribute(std::size_t{SQL_PARAM_BIND_BY_COLUMN})},
      {SQL_ATTR_PARAMSET_SIZE, AsAttribute(count)},
      {SQL_ATTR_PARAM_STATUS_PTR, Status.data()},
      {SQL_ATTR_PARAMS_PROCESSED_PTR, &Processed},
  };
  for (const auto& [attribute, value] : attributes) {
    const SQLRETURN rc = SQLSetStmtAttrW(Stmt.Get(), attribute, value, 0);
    if (!SQL_SUCCEEDED(rc)) {
      return rc;
    }
  }
  return SQLExecute(Stmt.Get());
}

std::optional<std::size_t> TOdbcCommand::TImpl::StatusFailedRow(std::size_t rows) const {
  const auto succeeded = [](SQLUSMALLINT status) {
    return status == SQL_PARAM_SUCCESS || status == SQL_PARAM_SUCCESS_WITH_INFO;
  };
  const auto notExecuted = [](SQLUSMALLINT status) {
    return status == SQL_PARAM_UNUSED || status == kStatusNotWritten;
  };
  const auto first = Status.begin();
  const auto last = first + static_cast<std::ptrdiff_t>(rows);
  const auto failed = std::find_if_not(first, last, succeeded);
  if (failed == last || *failed != SQL_PARAM_ERROR || !std::all_of(failed + 1, last, notExecuted)) {
    return std::nullopt;
  }
  return static_cast<std::size_t>(failed - first);
}

bool TOdbcCommand::TImpl::StatusShowsError(std::size_t rows) const {
  return std::any_of(Status.begin(), Status.begin() + static_cast<std::ptrdiff_t>(rows),
                     [](SQLUSMALLINT status) {
                       return status == SQL_PARAM_ERROR || status == SQL_PARAM_DIAG_UNAVAILABLE;
                     });
}

void TOdbcCommand::TImpl::EndArray() {
  SQLSetStmtAttrW(Stmt.Get(), SQL_ATTR_PARAMSET_SIZE, AsAttribute(std::size_t{1}), 0);
  SQLSetStmtAttrW(Stmt.Get(), SQL_ATTR_PARAM_STATUS_PTR, nullptr, 0);
  SQLSetStmtAttrW(Stmt.Get(), SQL_ATTR_PARAMS_PROCESSED_PTR, nullptr, 0);
  // The markers point into the columns: a single row binds them afresh.
  SQLFreeStmt(Stmt.Get(), SQL_RESET_PARAMS);
  BoundCount = 0;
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
          rows.subspan(first, ArrayRows(rows.subspan(first), Conn().NarrowParameters));
      std::optional<std::size_t> failed;
      try {
        ExecuteArray(part, failed);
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

std::size_t TOdbcCommand::TImpl::ArrayRows(std::span<const std::span<const std::string>> rows,
                                           bool narrow) {
  const std::size_t markers = rows.front().size();
  if (Columns.size() < markers) {
    Columns.resize(markers);
  }
  const std::size_t perByte = narrow ? kNarrowBytesPerByte : kWideBytesPerByte;
  // The columns' strides serve as the running widths of the rows taken.
  std::size_t count = 0;
  for (; count < rows.size(); ++count) {
    std::size_t rowBytes = 0;
    for (std::size_t m = 0; m < markers; ++m) {
      const std::size_t widest = count == 0 ? 1 : Columns[m].Stride;
      Columns[m].Stride = std::max(widest, rows[count][m].size());
      rowBytes += Columns[m].Stride;
    }
    if (count > 0 && (count + 1) * rowBytes * perByte > kArrayBytes) {
      break;
    }
  }
  SetStrides(rows.first(count), narrow);
  return count;
}

void TOdbcCommand::TImpl::SetStrides(std::span<const std::span<const std::string>> rows,
                                     bool narrow) {
  for (std::size_t m = 0; m < rows.front().size(); ++m) {
    std::size_t widest = 1;
    for (const std::span<const std::string> row : rows) {
      widest = std::max(widest, row[m].size());
    }
    Columns[m].Stride = widest * (narrow ? kNarrowBytesPerByte : 1);
  }
}

void TOdbcCommand::TImpl::ExecuteOne(std::span<const std::string> values) {
  if (FirstExecution == TFirstExecution::None) {
    FirstExecution = TFirstExecution::SingleRow;
  }
  RequireMarkersFor(values.size());
  TOdbcConnection::TImpl& conn = Conn();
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

void TOdbcCommand::ExecuteRows(std::span<const std::span<const std::string>> rows) {
  FImpl->ExecuteRows(rows);
}

}  // namespace zel
