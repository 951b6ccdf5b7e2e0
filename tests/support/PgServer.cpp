// TPgServer: see PgServer.h.
#include "PgServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace zel::test {
namespace {

constexpr const char* kBinDir = "/usr/lib/postgresql/15/bin/";
constexpr const char* kSuperUser = "postgres";
constexpr auto kStartTimeout = std::chrono::seconds(60);
constexpr auto kStopTimeout = std::chrono::seconds(60);

[[noreturn]] void Fail(const std::string& what) {
  throw std::runtime_error("TPgServer: " + what);
}

[[noreturn]] void FailErrno(const std::string& what) {
  Fail(what + ": " + std::strerror(errno));
}

// The account the server runs as: the `postgres` user when we are root (the
// server refuses to run as root), else ourselves.
struct TAccount {
  bool Switch = false;
  uid_t Uid = 0;
  gid_t Gid = 0;
};

TAccount ServerAccount() {
  TAccount account;
  if (geteuid() != 0)
    return account;
  const passwd* pw = getpwnam("postgres");
  if (pw == nullptr)
    Fail("running as root but there is no `postgres` user to run the server as");
  account.Switch = true;
  account.Uid = pw->pw_uid;
  account.Gid = pw->pw_gid;
  return account;
}

// In a forked child: become the server account. Only async-signal-safe calls.
void BecomeAccount(const TAccount& account) {
  if (!account.Switch)
    return;
  if (setgroups(1, &account.Gid) != 0 || setgid(account.Gid) != 0 || setuid(account.Uid) != 0) {
    _exit(126);
  }
}

// argv as the char* array execv wants; the strings must outlive it.
std::vector<char*> ArgvOf(std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (auto& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  return argv;
}

struct TResult {
  int Status = -1;  // exit code, or -1 when killed by a signal
  std::string Out;
  std::string Err;
};

// Runs a program of the server's bin folder as the server account in
// `folder`, capturing stdout and stderr, and waits for it.
TResult RunTool(std::vector<std::string> args, const std::string& folder) {
  const TAccount account = ServerAccount();
  args.front() = kBinDir + args.front();
  std::vector<char*> argv = ArgvOf(args);
  int outPipe[2];
  int errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0)
    FailErrno("pipe");
  if (pipe2(errPipe, O_CLOEXEC) != 0) {
    close(outPipe[0]);
    close(outPipe[1]);
    FailErrno("pipe");
  }
  const pid_t pid = fork();
  if (pid < 0)
    FailErrno("fork");
  if (pid == 0) {
    const int devNull = open("/dev/null", O_RDONLY);
    if (devNull < 0 || dup2(devNull, 0) < 0 || dup2(outPipe[1], 1) < 0 || dup2(errPipe[1], 2) < 0) {
      _exit(126);
    }
    BecomeAccount(account);
    if (chdir(folder.c_str()) != 0)
      _exit(126);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(outPipe[1]);
  close(errPipe[1]);
  TResult result;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.Out, &result.Err};
  int open = 2;
  char buffer[4096];
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR)
        continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0)
        continue;
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.Status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

TResult RunToolChecked(std::vector<std::string> args, const std::string& folder) {
  const std::string name = args.front();
  TResult result = RunTool(std::move(args), folder);
  if (result.Status != 0) {
    Fail(name + " failed (" + std::to_string(result.Status) + "): " + result.Err + result.Out);
  }
  return result;
}

std::string RandomPassword() {
  std::random_device device;
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string password = "Zel";
  for (int i = 0; i < 24; ++i)
    password += kDigits[device() % 16];
  return password;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string Tail(const std::string& text, std::size_t bytes = 2000) {
  return text.size() <= bytes ? text : text.substr(text.size() - bytes);
}

}  // namespace

int FreeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    FailErrno("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(fd);
    FailErrno("finding a free port");
  }
  close(fd);
  return ntohs(address.sin_port);
}

TPgServer::TPgServer() : FPassword(RandomPassword()) {
  const TAccount account = ServerAccount();
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/zel-pg-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr)
    FailErrno("creating a temporary folder");
  FFolder = pattern;
  FDataDir = FFolder + "/data";
  FLogFile = FFolder + "/server.log";
  try {
    if (account.Switch && chown(FFolder.c_str(), account.Uid, account.Gid) != 0) {
      FailErrno("chown " + FFolder);
    }
    RunToolChecked({"initdb", "-D", FDataDir, "-U", kSuperUser, "-E", "UTF8", "--locale=C",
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
    RunToolChecked({"psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", FFolder, "-p",
                    std::to_string(FPort), "-U", kSuperUser, "-d", "postgres", "-c",
                    "CREATE ROLE " + FUser + " LOGIN PASSWORD '" + FPassword + "'", "-c",
                    "CREATE DATABASE " + FDatabase + " OWNER " + FUser},
                   FFolder);
  } catch (...) {
    Stop();
    std::error_code ignored;
    std::filesystem::remove_all(FFolder, ignored);
    throw;
  }
}

TPgServer::~TPgServer() {
  if (FPid > 0) {
    // Immediate shutdown: nothing in a throw-away cluster needs a checkpoint.
    kill(FPid, SIGQUIT);
    int status = 0;
    while (waitpid(FPid, &status, 0) < 0 && errno == EINTR) {
    }
    FPid = -1;
  }
  std::error_code ignored;
  std::filesystem::remove_all(FFolder, ignored);
}

void TPgServer::Start() {
  if (FPid > 0)
    return;
  const TAccount account = ServerAccount();
  std::vector<std::string> args = {std::string(kBinDir) + "postgres", "-D", FDataDir};
  std::vector<char*> argv = ArgvOf(args);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0)
    FailErrno("fork");
  if (pid == 0) {
    const int devNull = open("/dev/null", O_RDONLY);
    if (devNull < 0 || dup2(devNull, 0) < 0)
      _exit(126);
    BecomeAccount(account);
    // After the switch of account, which would clear it; the server's own
    // children are told by the server itself when it dies.
    if (prctl(PR_SET_PDEATHSIG, SIGQUIT) != 0 || getppid() != parent)
      _exit(126);
    const int log = open(FLogFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (log < 0 || dup2(log, 1) < 0 || dup2(log, 2) < 0)
      _exit(126);
    if (chdir(FFolder.c_str()) != 0)
      _exit(126);
    execv(argv[0], argv.data());
    _exit(127);
  }
  FPid = pid;
  WaitUntilReady();
}

void TPgServer::WaitUntilReady() {
  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  const std::string pidFile = FDataDir + "/postmaster.pid";
  const std::string pidText = std::to_string(FPid);
  for (;;) {
    int status = 0;
    if (waitpid(FPid, &status, WNOHANG) == FPid) {
      FPid = -1;
      Fail("the server ended while starting: " + Tail(ReadFile(FLogFile)));
    }
    // The postmaster writes "ready" as the status line (the eighth) of its
    // lock file once it accepts connections; pg_ctl waits for the same.
    std::istringstream lines(ReadFile(pidFile));
    std::string line;
    std::vector<std::string> fields;
    while (std::getline(lines, line))
      fields.push_back(line);
    if (fields.size() >= 8 && fields[0] == pidText && fields[7].rfind("ready", 0) == 0)
      return;
    if (std::chrono::steady_clock::now() > deadline) {
      Stop();
      Fail("the server did not become ready: " + Tail(ReadFile(FLogFile)));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void TPgServer::Stop() {
  if (FPid <= 0)
    return;
  kill(FPid, SIGINT);  // fast shutdown: ends sessions, checkpoints, exits
  const auto deadline = std::chrono::steady_clock::now() + kStopTimeout;
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(FPid, &status, WNOHANG);
    if (done == FPid || (done < 0 && errno != EINTR))
      break;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(FPid, SIGKILL);
      waitpid(FPid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  FPid = -1;
}

std::string TPgServer::ConnectionString(std::string_view driver) const {
  return "Driver={" + std::string(driver) + "};Server=127.0.0.1;Port=" + std::to_string(FPort) +
         ";Database=" + FDatabase + ";Uid=" + FUser + ";Pwd=" + FPassword + ";";
}

std::string TPgServer::Query(std::string_view sql) const {
  if (FPid <= 0)
    Fail("Query: the server is not running");
  TResult result = RunToolChecked(
      {"psql", "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-h", FFolder, "-p",
       std::to_string(FPort), "-U", kSuperUser, "-d", FDatabase, "-c", std::string(sql)},
      FFolder);
  if (!result.Out.empty() && result.Out.back() == '\n')
    result.Out.pop_back();
  return result.Out;
}

}  // namespace zel::test
