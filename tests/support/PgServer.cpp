// TPgServer: see PgServer.h.
#include "PgServer.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "ServerProcess.h"

namespace zel::test {
namespace {

constexpr const char* kWho = "TPgServer";
constexpr const char* kBinDir = "/usr/lib/postgresql/15/bin/";
constexpr const char* kSuperUser = "postgres";
constexpr auto kStartTimeout = std::chrono::seconds(60);
constexpr auto kStopTimeout = std::chrono::seconds(60);

[[noreturn]] void Fail(const std::string& what) {
  throw std::runtime_error(std::string(kWho) + ": " + what);
}

// The account the server runs as: the `postgres` user when we are root (the
// server refuses to run as root), else ourselves.
TAccount ServerAccount() {
  return geteuid() == 0 ? AccountNamed(kSuperUser, kWho) : TAccount{};
}

// Runs a program of the server's bin folder as the server account in `folder`.
TProgramResult RunTool(std::vector<std::string> args, const std::string& folder) {
  args.front() = kBinDir + args.front();
  return RunProgramChecked(std::move(args), folder, kWho, ServerAccount());
}

}  // namespace

TPgServer::TPgServer() : TThrowawayServer("pg", TFolderPlace::Temp) {
  const TAccount account = ServerAccount();
  try {
    if (account.Switch && chown(FFolder.c_str(), account.Uid, account.Gid) != 0) {
      Fail("chown " + FFolder + ": " + std::strerror(errno));
    }
    RunTool({"initdb", "-D", FDataDir, "-U", kSuperUser, "-E", "UTF8", "--locale=C",
             "--auth-local=trust", "--auth-host=scram-sha-256", "--no-sync"},
            FFolder);
    FPort = FreeLoopbackPort();
    {
      // Appending keeps the file's owner. Durability is of no use to a test.
      std::ofstream conf(FDataDir + "/postgresql.conf", std::ios::app);
      conf << "\nlisten_addresses = '127.0.0.1'\n"
           << "port = " << FPort << "\n"
           << "unix_socket_directories = '" << FFolder << "'\n"
           << "fsync = off\nsynchronous_commit = off\nfull_page_writes = off\n"
           << "max_connections = 30\nshared_buffers = 16MB\n";
      if (!conf)
        Fail("cannot write postgresql.conf");
    }
    Start();
    RunTool({"psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", FFolder, "-p",
             std::to_string(FPort), "-U", kSuperUser, "-d", "postgres", "-c",
             "CREATE ROLE " + FUser + " LOGIN PASSWORD '" + FPassword + "'", "-c",
             "CREATE DATABASE " + FDatabase + " OWNER " + FUser},
            FFolder);
  } catch (...) {
    Stop();
    throw;
  }
}

TPgServer::~TPgServer() {
  // Immediate shutdown: nothing in a throw-away cluster needs a checkpoint.
  EndChild(FPid, SIGQUIT, kStopTimeout);
}

void TPgServer::Start() {
  if (FPid > 0)
    return;
  FPid = SpawnServer({std::string(kBinDir) + "postgres", "-D", FDataDir}, FFolder, FLogFile,
                     ServerAccount(), SIGQUIT, kWho);
  WaitUntilReady();
}

void TPgServer::WaitUntilReady() {
  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  const std::string pidFile = FDataDir + "/postmaster.pid";
  const std::string pidText = std::to_string(FPid);
  for (;;) {
    if (ChildEnded(FPid)) {
      FPid = -1;
      Fail("the server ended while starting: " + Tail(ReadWholeFile(FLogFile)));
    }
    // The postmaster writes "ready" as the status line (the eighth) of its
    // lock file once it accepts connections; pg_ctl waits for the same.
    std::istringstream lines(ReadWholeFile(pidFile));
    std::string line;
    std::vector<std::string> fields;
    while (std::getline(lines, line))
      fields.push_back(line);
    if (fields.size() >= 8 && fields[0] == pidText && fields[7].rfind("ready", 0) == 0)
      return;
    if (std::chrono::steady_clock::now() > deadline) {
      Stop();
      Fail("the server did not become ready: " + Tail(ReadWholeFile(FLogFile)));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void TPgServer::Stop() {
  // Fast shutdown: ends sessions, checkpoints, exits.
  EndChild(FPid, SIGINT, kStopTimeout);
  FPid = -1;
}

std::string TPgServer::ConnectionString(std::string_view driver) const {
  return "Driver={" + std::string(driver) + "};Server=127.0.0.1;Port=" + std::to_string(FPort) +
         ";Database=" + FDatabase + ";Uid=" + FUser + ";Pwd=" + FPassword + ";";
}

std::string TPgServer::Query(std::string_view sql) const {
  if (FPid <= 0)
    Fail("Query: the server is not running");
  TProgramResult result =
      RunTool({"psql", "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-h", FFolder, "-p",
               std::to_string(FPort), "-U", kSuperUser, "-d", FDatabase, "-c", std::string(sql)},
              FFolder);
  if (!result.Out.empty() && result.Out.back() == '\n')
    result.Out.pop_back();
  return result.Out;
}

}  // namespace zel::test
