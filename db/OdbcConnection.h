// TOdbcConnection and TOdbcCommand: the database connection (cn1) and the one
// command (cmd1) over unixODBC.
//
// The connection opens with SQLDriverConnectW from a connection string, no
// prompt, a 15 s login time-out. The command prepares its SQL text once per
// connection (again after a reopen, a change of text or a failure) and
// executes it with the values bound as wide text (UTF-16, by AnsiToWide, each
// U+0000 replaced by U+FFFD); a driver that refuses wide text (SQLSTATE HYC00)
// gets the same text as UTF-8 instead. A statement in which the driver finds
// another number of parameter markers (SQLNumParams, where the driver reports
// it) than values are given is refused before anything is bound or sent. Any
// results are discarded. A command
// whose connection is closed opens it first (one attempt). A failure that
// shows the connection lost (an SQLSTATE of class 08, or the driver reporting
// the connection dead) closes the connection, so the next execution reopens it.
//
// In manual-commit mode (SetAutoCommit(false), applied at every open) the
// statements stay in a transaction until Commit or Rollback. ExecuteRows
// executes the command for many rows: as arrays of parameter sets where the
// driver says it takes them (SQL_PARAM_ARRAY_ROW_COUNTS), a row at a time
// otherwise.
//
// Failures raise EDatabaseError, whose message is the driver's first
// diagnostic message with trailing blanks, control characters and full stops
// removed (or a text naming the ODBC return code when that leaves nothing).
// Neither the connection string nor any value is ever put into a message by
// this layer, and a password of the connection string that a driver echoes is
// replaced by "***". The connection keeps the connection string for every
// reopen, and scrubs it, and every copy it made, when it is replaced or the
// connection goes.
//
// Thread rules: not thread-safe; the owner guarantees that one thread at a time
// uses a connection and its command.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "db/DatabaseError.h"

namespace zel {

class TOdbcCommand;

class TOdbcConnection {
 public:
  // Allocates the ODBC environment; raises EOleError when that fails.
  TOdbcConnection();
  ~TOdbcConnection();
  TOdbcConnection(const TOdbcConnection&) = delete;
  TOdbcConnection& operator=(const TOdbcConnection&) = delete;

  // Byte text, converted to wide text when the connection opens.
  void SetConnectionString(std::string_view connectionString);
  std::int32_t ConnectionTimeout = 15;  // seconds, for the next Open

  void Open();  // raises EDatabaseError; does nothing when open
  // Frees the commands' statements, rolls back what is open in manual-commit
  // mode, then disconnects; does nothing when closed.
  void Close();
  bool Connected() const;
  // True when the connection string has a password (a PWD or PASSWORD value
  // of kMinSecretLength bytes or more).
  bool HoldsPassword() const;

  // False: manual-commit mode. Applied at once when open, and at every open.
  void SetAutoCommit(bool value);
  bool AutoCommit() const;
  // Commits the open transaction. Raises EDatabaseError, also when the
  // connection is closed (whatever was open then is gone).
  void Commit();
  // Rolls the open transaction back; when the driver cannot, closes the
  // connection, which ends the transaction all the same. Does nothing when
  // closed.
  void Rollback() noexcept;

 private:
  friend class TOdbcCommand;
  struct TImpl;
  std::unique_ptr<TImpl> FImpl;
};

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
