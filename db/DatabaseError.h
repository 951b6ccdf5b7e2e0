// EDatabaseError, the one failure the database layer raises, with the ODBC
// diagnostic records (TOdbcDiagnostic) it carries; and EOleError, raised when
// the ODBC environment cannot be created at all. Their few out-of-line
// members are defined with the reading of the records (OdbcDiagnostics.cpp).
//
// Thread rules: value types; an exception is used by the thread that caught it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zel {

struct TOdbcDiagnostic {
  std::string SqlState;  // five characters
  std::int32_t NativeError = 0;
  std::string Message;
};

class EDatabaseError : public std::runtime_error {
 public:
  EDatabaseError(std::string message, std::vector<TOdbcDiagnostic> diagnostics = {});
  const std::vector<TOdbcDiagnostic>& Diagnostics() const { return FDiagnostics; }
  // SQLSTATE of the first record, or "" when there is none.
  std::string_view SqlState() const;

  // True when the failure showed the connection lost and the layer closed
  // it: the next execution opens a new connection.
  bool ConnectionLost() const { return FConnectionLost; }
  void SetConnectionLost() { FConnectionLost = true; }
  // For an execution of several rows: the row that failed, counted from the
  // first row given; the rows before it were executed, those after it were
  // not. Empty when the driver did not say which row failed.
  std::optional<std::size_t> FailedRow() const { return FFailedRow; }
  void SetFailedRow(std::optional<std::size_t> row) { FFailedRow = row; }

 private:
  std::vector<TOdbcDiagnostic> FDiagnostics;
  bool FConnectionLost = false;
  std::optional<std::size_t> FFailedRow;
};

// The ODBC environment could not be created: the database layer is not installed.
class EOleError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace zel
