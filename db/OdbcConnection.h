// TOdbcConnection: the database connection (cn1) over unixODBC.
//
// The connection opens with SQLDriverConnectW from a connection string, no
// prompt, a 15 s login time-out, and asks the driver whether it executes
// arrays of parameter sets (SQL_PARAM_ARRAY_ROW_COUNTS). In manual-commit
// mode (SetAutoCommit(false), applied at every open) the statements stay in
// a transaction until Commit or Rollback. Its commands (TOdbcCommand,
// OdbcCommand.h, included here) open it when it is closed, and close it when
// a failure shows it lost.
//
// Failures raise EDatabaseError (DatabaseError.h), whose message is the
// driver's first diagnostic message with trailing blanks, control characters
// and full stops removed (or a text naming the ODBC return code when that
// leaves nothing). Neither the connection string nor any value is ever put
// into a message by this layer, and a password of the connection string that
// a driver echoes is replaced by "***". The connection keeps the connection
// string for every reopen, and scrubs it, and every copy it made, when it is
// replaced or the connection goes.
//
// Thread rules: not thread-safe; the owner guarantees that one thread at a time
// uses a connection and its commands.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "db/DatabaseError.h"
#include "db/OdbcCommand.h"

namespace zel {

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
  // A call (a statement, a commit) that takes longer than `limit` is ended by
  // cutting the connection (THangWatch): it fails as a lost connection.
  // Zero (the default): none is ended.
  void SetHangLimit(std::chrono::milliseconds limit);

  void Open();  // raises EDatabaseError; does nothing when open
  // Frees the commands' statements, rolls back what is open in manual-commit
  // mode, then disconnects; does nothing when closed.
  void Close();
  bool Connected() const;
  // True when open through psqlODBC (the PostgreSQL driver), which sets
  // savepoints of its own around the statements of a transaction.
  bool DriverIsPsqlodbc() const;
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

}  // namespace zel
