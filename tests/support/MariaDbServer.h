// TMariaDbServer: a throw-away MariaDB server for tests and benchmarks.
//
// The constructor creates a data folder with mariadb-install-db in a fresh
// temporary folder (on tmpfs where it can: creating the system tables syncs
// to disk about a thousand times), starts mariadbd listening on 127.0.0.1 on
// a free port with its Unix socket in that folder, no option files read and
// durability off, and creates a database and a user with a password that may
// connect from 127.0.0.1 only. The server's own defaults stay as they are
// (character set latin1): tables that must hold any UTF-8 text say
// CHARACTER SET utf8mb4, as an administrator's would. Stop() shuts the server
// down and Start() starts it again on the same port and data, so restarts can
// be tested; the destructor kills the server and removes the folder.
//
// The server runs as a child process of ours with a parent-death signal, so a
// crashed test run does not leave it behind. That signal fires when the
// thread that started the server ends: create and restart it from a thread
// that outlives it (the main thread, or a test environment). As root it runs
// as root (mariadbd's --user=root); the administrator account is ours, reached
// over the Unix socket by the operating system's user name.
//
// Thread rules: not thread-safe; use one instance from one thread at a time.
// Failures raise std::runtime_error with the failing step and its output.
#pragma once

#include <string>
#include <string_view>

#include "ServerProcess.h"

namespace zel::test {

// The driver name that the tests' driver list registers for libmaodbc.
inline constexpr const char* kMariaDbDriver = "MariaDB Unicode";

class TMariaDbServer final : public TThrowawayServer {
 public:
  TMariaDbServer();
  ~TMariaDbServer();

  void Start();  // does nothing when running
  void Stop();   // clean shutdown; does nothing when stopped

  // An ODBC connection string for the test user over TCP.
  std::string ConnectionString() const;

  // Runs `sql` (one or more statements) with the mariadb client as the
  // administrator on the test database over the Unix socket and returns the
  // rows, fields split by '|', rows by '\n', no final line break, values raw
  // (a NULL reads "NULL"). Raises on any SQL error.
  std::string Query(std::string_view sql) const;

 private:
  const std::string FSocket = FFolder + "/server.sock";
  const std::string FTmpDir = FFolder + "/tmp";
  const std::string FAdmin;
};

}  // namespace zel::test
