// TParameterBuffers: the values of one execution laid out where the driver
// reads them, and the one place where a parameter marker is bound.
//
// An execution is an array of parameter sets, a single row an array of one:
// one column per marker, its rows one after the other at a fixed stride (the
// widest value of the column; column-wise binding), each value bound as wide
// text (BoundWideText: AnsiToWide, each U+0000 as U+FFFD) or, for a driver
// that refuses wide text, as its UTF-8 form. An array's buffers take at most
// kArrayBytes, which ArrayRows measures rows against. The buffers grow to
// what the largest execution needed and stay, so that a steady flow of rows
// allocates nothing; the driver reads them during SQLExecute and writes each
// row's status beside them.
//
// Thread rules: owned by one command and used by the thread using it.
#pragma once

#include <sql.h>
#include <sqlext.h>

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zel {

class TParameterBuffers {
 public:
  TParameterBuffers() = default;
  // The driver keeps pointers into the buffers: they never move.
  TParameterBuffers(const TParameterBuffers&) = delete;
  TParameterBuffers& operator=(const TParameterBuffers&) = delete;

  // How many of `rows`, from the first, fit one array (at least one), bound
  // as UTF-8 when `narrow`. Every row has as many values.
  std::size_t ArrayRows(std::span<const std::span<const std::string>> rows, bool narrow);

  // Lays `rows` out (as UTF-8 when `narrow`), binds each marker of
  // `statement` to its column and makes the statement's parameter sets
  // `rows`, ready for SQLExecute. Returns the first return code that is no
  // success; its diagnostics are on `statement`. Every row has as many
  // values, at most 65535.
  SQLRETURN Bind(SQLHSTMT statement, std::span<const std::span<const std::string>> rows,
                 bool narrow);

  // After an execution of `rows` parameter sets: whether the driver marked
  // any of them failed (it may do so and still return
  // SQL_SUCCESS_WITH_INFO), and the row that failed when the status says so
  // plainly: every row before it succeeded, none after it was executed.
  bool StatusShowsError(std::size_t rows) const;
  std::optional<std::size_t> StatusFailedRow(std::size_t rows) const;

  // The statement was freed: a new one has nothing bound and no parameter
  // sets of ours.
  void Unbind();

 private:
  struct TColumn {
    std::size_t Stride = 0;  // code units (wide) or bytes (UTF-8) per row
    std::vector<char16_t> Wide;
    std::vector<char> Narrow;
    std::vector<SQLLEN> Lengths;
  };

  void ResetStaleMarkers(SQLHSTMT statement, std::size_t rows, std::size_t markers);
  // Sets the stride of column `m` for its widest value among `rows`, then
  // copies its values in.
  void LayOut(std::size_t m, std::span<const std::span<const std::string>> rows, bool narrow);
  SQLRETURN SetParameterSets(SQLHSTMT statement, std::size_t rows);

  std::vector<TColumn> FColumns;
  std::vector<SQLUSMALLINT> FStatus;
  SQLULEN FProcessed = 0;
  std::u16string FScratchWide;
  std::string FScratchNarrow;
  // What the statement holds of ours: the markers and rows of the last
  // binding, and the parameter set count and status array it was given (0
  // and none: not yet, or the driver's defaults).
  std::size_t FBoundMarkers = 0;
  std::size_t FBoundRows = 0;
  std::size_t FSetRows = 0;
  const SQLUSMALLINT* FSetStatus = nullptr;
};

}  // namespace zel
