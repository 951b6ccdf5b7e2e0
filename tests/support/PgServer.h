// TPgServer: a throw-away PostgreSQL 15 cluster for tests and benchmarks.
//
// The constructor creates a cluster in a fresh temporary folder (run as the
// unprivileged `postgres` user when the process is root, since the server
// refuses to run as root), starts it listening on 127.0.0.1 on a free port
// with its Unix socket in that folder and fsync off, and creates a database
// and a user with a password. Stop() shuts it down (fast mode) and Start()
// starts it again on the same port and data, so restarts can be tested; the
// destructor stops the server and removes the folder.
//
// The server runs as a child process of ours with a parent-death signal, so
// a crashed test run does not leave it behind. That signal fires when the
// thread that started the server ends: create and restart it from a thread
// that outlives it (the main thread, or a test environment).
//
// Thread rules: not thread-safe; use one instance from one thread at a time.
// Failures raise std::runtime_error with the failing step and its output.
#pragma once

#include <string>
#include <string_view>

#include "ServerProcess.h"

namespace zel::test {

class TPgServer final : public TThrowawayServer {
 public:
  TPgServer();
  ~TPgServer();

  void Start();  // does nothing when running
  void Stop();   // fast shutdown; does nothing when stopped

  // An ODBC connection string for the test user over TCP, e.g. with the
  // driver "PostgreSQL Unicode" or "PostgreSQL ANSI".
  std::string ConnectionString(std::string_view driver = "PostgreSQL Unicode") const;

  // Runs `sql` with psql as the superuser on the test database over the Unix
  // socket and returns psql's unaligned, tuples-only output (fields split by
  // '|', rows by '\n', no final line break). Raises on any SQL error.
  std::string Query(std::string_view sql) const;

 private:
  void WaitUntilReady();
};

}  // namespace zel::test
