// TOdbcConnection::TImpl: what a connection holds (environment, dbc, the
// connection string and its secrets, the driver's answers asked at every
// open) and what its commands use of it: the open, the one failure path
// (Fail) and the list of commands whose statements go before a disconnect.
// Only the connection's and the command's units include it.
//
// Thread rules: those of TOdbcConnection; one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "db/HangWatch.h"
#include "db/OdbcConnection.h"
#include "db/OdbcHandle.h"

namespace zel {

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
  bool AutoCommit = true;
  // The driver executes arrays of parameter sets; asked at every open.
  bool ParamArrays = false;
  // The driver is psqlODBC; asked at every open.
  bool Psqlodbc = false;
  std::vector<TStatementOwner*> Commands;
  // Ends calls that hang, when a limit is set; how many it had ended when the
  // last failure was raised.
  std::unique_ptr<THangWatch> Watch;
  std::uint64_t CutsSeen = 0;

  ~TImpl() { ForgetConnectionString(); }

  void Open(std::int32_t loginTimeout);
  // Sets the driver's commit mode to AutoCommit; raises EDatabaseError.
  void ApplyAutoCommit();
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

}  // namespace zel
