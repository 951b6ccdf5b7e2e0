// Helpers for the throw-away database servers of the tests (TPgServer,
// TMariaDbServer): a free loopback port, a password, running
// the server's tools with their output captured, starting and stopping the
// server itself as a child process that dies with its parent, and
// TThrowawayServer, the part both servers share.
//
// Thread rules: the functions keep no state and may be called from any
// thread; a TThrowawayServer is used by one thread at a time; a server started by SpawnServer ends
// with the thread that started it (the parent-death signal is tied to that thread). Failures raise
// std::runtime_error whose text begins with the caller's `who`.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "TempFolder.h"

namespace zel::test {

// A TCP port on 127.0.0.1 that nothing listened on a moment ago.
int FreeLoopbackPort();

// "Zel" and 24 random hexadecimal digits.
std::string RandomPassword();

// The account a server's processes run as. Switch false: as ourselves.
struct TAccount {
  bool Switch = false;
  uid_t Uid = 0;
  gid_t Gid = 0;
};

// The user `name` as an account to switch to; raises when there is none.
TAccount AccountNamed(const char* name, std::string_view who);

// The user name of our effective user id.
std::string OwnUserName(std::string_view who);

struct TProgramResult {
  int Status = -1;  // exit code, or -1 when killed by a signal
  std::string Out;
  std::string Err;
};

// Runs `args` (the program's path first) as `account` in `folder`, with
// standard input from /dev/null, and waits for it, capturing its output.
TProgramResult RunProgram(std::vector<std::string> args, const std::string& folder,
                          const TAccount& account = {});

// RunProgram that raises unless the program exits with 0; the message names
// the program, its exit code and its output.
TProgramResult RunProgramChecked(std::vector<std::string> args, const std::string& folder,
                                 std::string_view who, const TAccount& account = {});

// Starts `args` as `account` in `folder`, standard output and error appended
// to `logFile`, with `deathSignal` sent to it when the calling thread ends.
// Returns its process id.
pid_t SpawnServer(std::vector<std::string> args, const std::string& folder,
                  const std::string& logFile, const TAccount& account, int deathSignal,
                  std::string_view who);

// True when the child `pid` has ended (it is then reaped).
bool ChildEnded(pid_t pid);

// Sends `signal` to the child `pid` and waits for it to end; after `timeout`
// it is killed. Does nothing for pid <= 0.
void EndChild(pid_t pid, int signal, std::chrono::seconds timeout);

// The whole file, or "" when it cannot be read.
std::string ReadWholeFile(const std::string& path);

// The last `bytes` of `text`, for failure messages that quote a server log.
std::string Tail(const std::string& text, std::size_t bytes = 2000);

// What the tests' throw-away servers have in common: a folder of their own,
// the server process, a loopback port, and a database with a user and a
// random password. The derived server creates and starts the process and
// ends it in its destructor; this one then removes the folder.
class TThrowawayServer {
 public:
  TThrowawayServer(const TThrowawayServer&) = delete;
  TThrowawayServer& operator=(const TThrowawayServer&) = delete;

  bool Running() const { return FPid > 0; }
  int Port() const { return FPort; }
  const std::string& Database() const { return FDatabase; }
  const std::string& User() const { return FUser; }
  const std::string& Password() const { return FPassword; }
  // The server's folder (data in "data", the server log in "server.log").
  const std::string& Folder() const { return FFolder; }

 protected:
  // Creates the folder zel_<tag>.XXXXXX in `place`.
  TThrowawayServer(std::string_view tag, TFolderPlace place) : FTemp(tag, place) {}
  ~TThrowawayServer() = default;

  // Removed with everything in it after the derived server has ended.
  const TTempFolder FTemp;
  const std::string FFolder = FTemp.Path();
  const std::string FDataDir = FFolder + "/data";
  const std::string FLogFile = FFolder + "/server.log";
  const std::string FDatabase = "zel_test";
  const std::string FUser = "zel_writer";
  const std::string FPassword = RandomPassword();
  int FPort = 0;
  pid_t FPid = -1;
};

}  // namespace zel::test
