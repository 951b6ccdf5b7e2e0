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

#include <sys/types.h>

#include <string>
#include <string_view>

namespace zel::test {

class TPgServer {
 public:
  TPgServer();
  ~TPgServer();
  TPgServer(const TPgServer&) = delete;
  TPgServer& operator=(const TPgServer&) = delete;

  void Start();  // does nothing when running
  void Stop();   // fast shutdown; does nothing when stopped
  bool Running() const { return FPid > 0; }

  int Port() const { return FPort; }
  const std::string& Database() const { return FDatabase; }
  const std::string& User() const { return FUser; }
  const std::string& Password() const { return FPassword; }
  // The folder of the cluster (data in "data", the server log in "server.log").
  const std::string& Folder() const { return FFolder; }

  // An ODBC connection string for the test user over TCP, e.g. with the
  // driver "PostgreSQL Unicode" or "PostgreSQL ANSI".
  std::string ConnectionString(std::string_view driver = "PostgreSQL Unicode") const;

  // Runs `sql` with psql as the superuser on the test database over the Unix
  // socket and returns psql's unaligned, tuples-only output (fields split by
  // '|', rows by '\n', no final line break). Raises on any SQL error.
  std::string Query(std::string_view sql) const;

 private:
  void WaitUntilReady();

  std::string FFolder;
  std::string FDataDir;
  std::string FLogFile;
  int FPort = 0;
  pid_t FPid = -1;
  std::string FDatabase = "zel_test";
  std::string FUser = "zel_writer";
  std::string FPassword;
};

}  // namespace zel::test
