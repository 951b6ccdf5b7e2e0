// TOdbcCommand: the one command (cmd1) on a TOdbcConnection.
//
// The command prepares its SQL text once per connection (again after a
// reopen, a change of text or a failure) and executes it with the values
// bound as wide text (UTF-16, by AnsiToWide, each U+0000 replaced by U+FFFD);
// a driver that refuses wide text (SQLSTATE HYC00) gets the same text as
// UTF-8 instead. The values go through TParameterBuffers (ParameterBuffers.h)
// in every execution, a single row as an array of one. A statement in which
// the driver finds another number of parameter markers (SQLNumParams, where
// the driver reports it) than values are given is refused before anything is
// bound or sent. Any results are discarded. A command whose connection is
// closed opens it first (one attempt). A failure that shows the connection
// lost (an SQLSTATE of class 08, or the driver reporting the connection dead)
// closes the connection, so the next execution reopens it.
//
// ExecuteRows executes the command for many rows: as arrays of parameter sets
// where the driver says it takes them (SQL_PARAM_ARRAY_ROW_COUNTS), a row at
// a time otherwise.
//
// Failures raise EDatabaseError, by the connection's rules (OdbcConnection.h).
//
// Thread rules: not thread-safe; the owner guarantees that one thread at a time
// uses a connection and its commands.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "db/DatabaseError.h"

namespace zel {

class TOdbcConnection;

class TOdbcCommand {
 public:
  // Declare the connection before its commands, so that they go first; a
  // command that outlives its connection fails cleanly.
  TOdbcCommand(std::string name, TOdbcConnection& connection);
  ~TOdbcCommand();
  TOdbcCommand(const TOdbcCommand&) = delete;
  TOdbcCommand& operator=(const TOdbcCommand&) = delete;

  const std::string& Name() const { return FName; }
  std::int32_t CommandTimeout = 30;  // seconds, from the next preparation

  // Byte text; setting the text it already has keeps the prepared statement.
  void SetCommandText(std::string_view sql);
  // Opens the connection if it is closed and prepares the statement, which
  // must have `values` parameter markers where the driver can tell; executes
  // nothing. Raises EDatabaseError.
  void Prepare(std::size_t values);
  // Executes the command with `values` bound to its markers in order.
  // An empty command text raises "<name>: Missing CommandText property"
  // without contacting the database. Raises EDatabaseError.
  void Execute(std::span<const std::string> values);
  // Executes the command once for each of `rows` (each row's values bound to
  // the markers in order, every row with as many values), in order: as arrays
  // of parameter sets where the driver takes them, else a row at a time. An
  // array's values are laid out in buffers of a bounded size, so long values
  // take several arrays. Raises EDatabaseError with FailedRow() set: the row
  // that failed (a failure before any row was executed, such as a failed
  // open, is the first row's), or none when a driver's array did not say
  // which of its rows failed.
  void ExecuteRows(std::span<const std::span<const std::string>> rows);

 private:
  struct TImpl;
  std::string FName;
  std::unique_ptr<TImpl> FImpl;
};

}  // namespace zel
