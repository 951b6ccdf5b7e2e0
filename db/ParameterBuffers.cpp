// TParameterBuffers: see ParameterBuffers.h.
#include "db/ParameterBuffers.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "base/Utf8.h"
#include "db/BoundText.h"
#include "db/OdbcHandle.h"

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

// How a value is bound: its C type, its SQL type, the bytes of one unit of
// a column's stride.
struct TTextForm {
  SQLSMALLINT CType;
  SQLSMALLINT SqlType;
  std::size_t UnitBytes;
};
constexpr TTextForm kWide{SQL_C_WCHAR, SQL_WVARCHAR, sizeof(char16_t)};
constexpr TTextForm kNarrow{SQL_C_CHAR, SQL_VARCHAR, sizeof(char)};

}  // namespace

std::size_t TParameterBuffers::ArrayRows(std::span<const std::span<const std::string>> rows,
                                         bool narrow) {
  const std::size_t markers = rows.front().size();
  if (FColumns.size() < markers) {
    FColumns.resize(markers);
  }
  const std::size_t perByte = narrow ? kNarrowBytesPerByte : kWideBytesPerByte;
  // The columns' strides serve as the running widths of the rows taken; Bind
  // sets them for the rows it lays out.
  std::size_t count = 0;
  for (; count < rows.size(); ++count) {
    std::size_t rowBytes = 0;
    for (std::size_t m = 0; m < markers; ++m) {
      const std::size_t widest = count == 0 ? 1 : FColumns[m].Stride;
      FColumns[m].Stride = std::max(widest, rows[count][m].size());
      rowBytes += FColumns[m].Stride;
    }
    if (count > 0 && (count + 1) * rowBytes * perByte > kArrayBytes) {
      break;
    }
  }
  return count;
}

SQLRETURN TParameterBuffers::Bind(SQLHSTMT statement,
                                  std::span<const std::span<const std::string>> rows, bool narrow) {
  const std::size_t count = rows.size();
  const std::size_t markers = rows.front().size();
  // Statuses of an earlier execution must not be read as this one's, even
  // when it fails before the driver writes any.
  if (FStatus.size() < count) {
    FStatus.resize(count);
  }
  std::fill_n(FStatus.begin(), count, kStatusNotWritten);
  FProcessed = 0;
  ResetStaleMarkers(statement, count, markers);
  if (FColumns.size() < markers) {
    FColumns.resize(markers);
  }
  FBoundMarkers = markers;
  FBoundRows = count;
  for (std::size_t m = 0; m < markers; ++m) {
    LayOut(m, rows, narrow);
    TColumn& column = FColumns[m];
    const TTextForm& form = narrow ? kNarrow : kWide;
    SQLPOINTER data = narrow ? static_cast<SQLPOINTER>(column.Narrow.data()) : column.Wide.data();
    const SQLRETURN rc = SQLBindParameter(
        statement, static_cast<SQLUSMALLINT>(m + 1), SQL_PARAM_INPUT, form.CType, form.SqlType,
        column.Stride, 0, data, static_cast<SQLLEN>(column.Stride * form.UnitBytes),
        column.Lengths.data());
    if (!SQL_SUCCEEDED(rc)) {
      return rc;
    }
  }
  return SetParameterSets(statement, count);
}

void TParameterBuffers::ResetStaleMarkers(SQLHSTMT statement, std::size_t rows,
                                          std::size_t markers) {
  // Markers are bound again over the last binding's only from a single row
  // to a single row that binds every one of them. A marker left bound from a
  // longer row would point at stale values; MariaDB's driver leaks the text
  // it converted for a single row's markers when the statement goes on with
  // an array, unless they are reset first; and an array's markers are reset
  // before whatever comes next, so that no binding inherits an array's.
  const bool singleRows = rows == 1 && FBoundRows <= 1;
  if (FBoundMarkers > markers || (FBoundMarkers > 0 && !singleRows)) {
    SQLFreeStmt(statement, SQL_RESET_PARAMS);
    FBoundMarkers = 0;
    FBoundRows = 0;
  }
}

void TParameterBuffers::LayOut(std::size_t m, std::span<const std::span<const std::string>> rows,
                               bool narrow) {
  TColumn& column = FColumns[m];
  std::size_t widest = 1;
  for (const std::span<const std::string> row : rows) {
    widest = std::max(widest, row[m].size());
  }
  // UTF-8 takes up to three bytes where UTF-16 takes one code unit.
  const std::size_t stride = widest * (narrow ? kNarrowBytesPerByte : 1);
  column.Stride = stride;
  const std::size_t count = rows.size();
  if (column.Lengths.size() < count) {
    column.Lengths.resize(count);
  }
  if (narrow && column.Narrow.size() < count * stride) {
    column.Narrow.resize(count * stride);
  } else if (!narrow && column.Wide.size() < count * stride) {
    column.Wide.resize(count * stride);
  }
  for (std::size_t row = 0; row < count; ++row) {
    BoundWideText(rows[row][m], FScratchWide);
    const auto at = static_cast<std::ptrdiff_t>(row * stride);
    if (narrow) {
      WideToUtf8(FScratchWide, FScratchNarrow);
      std::copy(FScratchNarrow.begin(), FScratchNarrow.end(), column.Narrow.begin() + at);
      column.Lengths[row] = static_cast<SQLLEN>(FScratchNarrow.size());
    } else {
      std::copy(FScratchWide.begin(), FScratchWide.end(), column.Wide.begin() + at);
      column.Lengths[row] = static_cast<SQLLEN>(FScratchWide.size() * sizeof(char16_t));
    }
  }
}

SQLRETURN TParameterBuffers::SetParameterSets(SQLHSTMT statement, std::size_t rows) {
  // The statement keeps them between executions: a flow of single rows sets
  // them once.
  if (rows == FSetRows && FStatus.data() == FSetStatus) {
    return SQL_SUCCESS;
  }
  FSetRows = 0;
  FSetStatus = nullptr;
  const std::pair<SQLINTEGER, SQLPOINTER> attributes[] = {
      {SQL_ATTR_PARAM_BIND_TYPE, AsAttribute(std::size_t{SQL_PARAM_BIND_BY_COLUMN})},
      {SQL_ATTR_PARAMSET_SIZE, AsAttribute(rows)},
      {SQL_ATTR_PARAM_STATUS_PTR, FStatus.data()},
      {SQL_ATTR_PARAMS_PROCESSED_PTR, &FProcessed},
  };
  for (const auto& [attribute, value] : attributes) {
    const SQLRETURN rc = SQLSetStmtAttrW(statement, attribute, value, 0);
    if (!SQL_SUCCEEDED(rc)) {
      return rc;
    }
  }
  FSetRows = rows;
  FSetStatus = FStatus.data();
  return SQL_SUCCESS;
}

bool TParameterBuffers::StatusShowsError(std::size_t rows) const {
  return std::any_of(FStatus.begin(), FStatus.begin() + static_cast<std::ptrdiff_t>(rows),
                     [](SQLUSMALLINT status) {
                       return status == SQL_PARAM_ERROR || status == SQL_PARAM_DIAG_UNAVAILABLE;
                     });
}

std::optional<std::size_t> TParameterBuffers::StatusFailedRow(std::size_t rows) const {
  const auto succeeded = [](SQLUSMALLINT status) {
    return status == SQL_PARAM_SUCCESS || status == SQL_PARAM_SUCCESS_WITH_INFO;
  };
  const auto notExecuted = [](SQLUSMALLINT status) {
    return status == SQL_PARAM_UNUSED || status == kStatusNotWritten;
  };
  const auto first = FStatus.begin();
  const auto last = first + static_cast<std::ptrdiff_t>(rows);
  const auto failed = std::find_if_not(first, last, succeeded);
  if (failed == last || *failed != SQL_PARAM_ERROR || !std::all_of(failed + 1, last, notExecuted)) {
    return std::nullopt;
  }
  return static_cast<std::size_t>(failed - first);
}

void TParameterBuffers::Unbind() {
  FBoundMarkers = 0;
  FBoundRows = 0;
  FSetRows = 0;
  FSetStatus = nullptr;
}

}  // namespace zel
