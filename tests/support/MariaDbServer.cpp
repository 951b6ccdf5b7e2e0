// TMariaDbServer: see MariaDbServer.h.
#include "MariaDbServer.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <vector>

#include "ServerProcess.h"

namespace zel::test {
namespace {

constexpr const char* kWho = "TMariaDbServer";
constexpr const char* kInstallDb = "/usr/bin/mariadb-install-db";
constexpr const char* kServer = "/usr/sbin/mariadbd";
constexpr const char* kClient = "/usr/bin/mariadb";
// What mariadbd writes to its log once it accepts connections.
constexpr std::string_view kReady = "ready for connections";
constexpr auto kStartTimeout = std::chrono::seconds(60);
constexpr auto kStopTimeout = std::chrono::seconds(60);

[[noreturn]] void Fail(const std::string& what) {
  throw std::runtime_error(std::string(kWho) + ": " + what);
}

// Options both for creating the data folder and for running the server: a
// small InnoDB, since a test holds little. Durability is of no use to a test.
// Temporary tables live in the server's own folder: in the shared /tmp,
// another program's clean-up once removed one under mariadb-install-db.
std::vector<std::string> EngineOptions(const std::string& tmpDir) {
  return {
      "--tmpdir=" + tmpDir,        "--innodb-buffer-pool-size=32M",
      "--innodb-log-file-size=8M", "--innodb-flush-log-at-trx-commit=0",
      "--innodb-doublewrite=0",
  };
}

// A text as an SQL string literal; the tests' own names and passwords only.
std::string Literal(std::string_view text) {
  return "'" + std::string(text) + "'";
}

}  // namespace

TMariaDbServer::TMariaDbServer()
    : TThrowawayServer("maria", TFolderPlace::Memory), FAdmin(OwnUserName(kWho)) {
  try {
    // The administrator is the account of our own user name, which the
    // server lets in over its socket by the peer's credentials, no password.
    std::vector<std::string> install = {kInstallDb,
                                        "--no-defaults",
                                        "--datadir=" + FDataDir,
                                        "--user=" + FAdmin,
                                        "--auth-root-authentication-method=socket",
                                        "--skip-test-db",
                                        "--skip-name-resolve"};
    std::filesystem::create_directories(FTmpDir);
    const std::vector<std::string> engine = EngineOptions(FTmpDir);
    install.insert(install.end(), engine.begin(), engine.end());
    RunProgramChecked(install, FFolder, kWho);
    FPort = FreeLoopbackPort();
    Start();
    const std::string account = Literal(FUser) + "@" + Literal("127.0.0.1");
    RunProgramChecked(
        {kClient, "--no-defaults", "--protocol=socket", "--socket=" + FSocket, "-u", FAdmin, "-e",
         "CREATE DATABASE " + FDatabase + "; CREATE USER " + account + " IDENTIFIED BY " +
             Literal(FPassword) + "; GRANT ALL ON " + FDatabase + ".* TO " + account},
        FFolder, kWho);
  } catch (...) {
    EndChild(FPid, SIGKILL, kStopTimeout);
    throw;
  }
}

TMariaDbServer::~TMariaDbServer() {
  // Nothing in a throw-away server needs a clean shutdown.
  EndChild(FPid, SIGKILL, kStopTimeout);
}

void TMariaDbServer::Start() {
  if (FPid > 0)
    return;
  std::vector<std::string> args = {kServer,
                                   "--no-defaults",
                                   "--datadir=" + FDataDir,
                                   "--socket=" + FSocket,
                                   "--pid-file=" + FFolder + "/server.pid",
                                   "--bind-address=127.0.0.1",
                                   "--port=" + std::to_string(FPort),
                                   "--skip-name-resolve",
                                   "--max-connections=30"};
  if (geteuid() == 0) {
    args.push_back("--user=root");  // else the server refuses to run as root
  }
  const std::vector<std::string> engine = EngineOptions(FTmpDir);
  args.insert(args.end(), engine.begin(), engine.end());
  // The log of earlier runs stays: readiness is what this run appends.
  const std::size_t logged = ReadWholeFile(FLogFile).size();
  FPid = SpawnServer(std::move(args), FFolder, FLogFile, TAccount{}, SIGKILL, kWho);
  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  for (;;) {
    if (ChildEnded(FPid)) {
      FPid = -1;
      Fail("the server ended while starting: " + Tail(ReadWholeFile(FLogFile)));
    }
    const std::string log = ReadWholeFile(FLogFile);
    if (log.size() > logged && log.find(kReady, logged) != std::string::npos)
      return;
    if (std::chrono::steady_clock::now() > deadline) {
      Stop();
      Fail("the server did not become ready: " + Tail(log));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void TMariaDbServer::Stop() {
  // A clean shutdown: ends the sessions, writes InnoDB's buffers, exits.
  EndChild(FPid, SIGTERM, kStopTimeout);
  FPid = -1;
}

std::string TMariaDbServer::ConnectionString() const {
  return "Driver={" + std::string(kMariaDbDriver) +
         "};Server=127.0.0.1;Port=" + std::to_string(FPort) + ";Database=" + FDatabase +
         ";User=" + FUser + ";Password=" + FPassword + ";";
}

std::string TMariaDbServer::Query(std::string_view sql) const {
  if (FPid <= 0)
    Fail("Query: the server is not running");
  // Batch mode writes a tab between fields, which becomes '|' as psql's
  // unaligned output has it; raw keeps the values' bytes as they are.
  TProgramResult result =
      RunProgramChecked({kClient, "--no-defaults", "--protocol=socket", "--socket=" + FSocket, "-u",
                         FAdmin, "--default-character-set=utf8mb4", "--batch",
                         "--skip-column-names", "--raw", "-D", FDatabase, "-e", std::string(sql)},
                        FFolder, kWho);
  std::replace(result.Out.begin(), result.Out.end(), '\t', '|');
  if (!result.Out.empty() && result.Out.back() == '\n')
    result.Out.pop_back();
  return result.Out;
}

}  // namespace zel::test
