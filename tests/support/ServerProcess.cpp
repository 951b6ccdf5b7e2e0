// Helpers for the tests' throw-away database servers: see ServerProcess.h.
#include "ServerProcess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace zel::test {
namespace {

// Starts helper programs and servers as child processes with fork and execv, and supplies the
// port, password and account they are run with. RunProgram waits for its child and collects both
// output streams, and RunProgramChecked turns a non-zero status into an exception. SpawnServer
// returns at once, and its pid then belongs to ChildEnded and EndChild, which reap it. Failures in
// the parent are thrown, while a forked child can only report through its exit code: 126 when its
// set-up fails, 127 when execv does.
[[noreturn]] void Fail(std::string_view who, const std::string& what) {
  throw std::runtime_error(std::string(who) + ": " + what);
}

[[noreturn]] void FailErrno(std::string_view who, const std::string& what) {
  Fail(who, what + ": " + std::strerror(errno));
}

// In a forked child: become `account`. Only async-signal-safe calls.
void BecomeAccount(const TAccount& account) {
  if (!account.Switch)
    return;
  // The groups go first, because after setuid the process may no longer have the right to change
  // them.
  if (setgroups(1, &account.Gid) != 0 || setgid(account.Gid) != 0 || setuid(account.Uid) != 0) {
    _exit(126);
  }
}

// argv as the char* array execv wants; the strings must outlive it.
std::vector<char*> ArgvOf(std::vector<std::string>& args) {
  // Built before the fork, since allocating memory in the child could deadlock if another thread
  // held the heap lock.
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (auto& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  return argv;
}

}  // namespace

int FreeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    FailErrno("FreeLoopbackPort", "socket");
  // The port stays 0, which asks the kernel to pick a free one; getsockname then reads the choice
  // back.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(fd);
    FailErrno("FreeLoopbackPort", "finding a free port");
  }
  // Closed so that the server can bind the port; nothing reserves it in the meantime.
  close(fd);
  return ntohs(address.sin_port);
}

std::string RandomPassword() {
  std::random_device device;
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string password = "Zel";
  // 16 divides the range of the device's 32-bit values evenly, so each digit is equally likely.
  // The result has 3 + 24 = 27 characters.
  for (int i = 0; i < 24; ++i)
    password += kDigits[device() % 16];
  return password;
}

TAccount AccountNamed(const char* name, std::string_view who) {
  const passwd* pw = getpwnam(name);
  if (pw == nullptr)
    Fail(who, std::string("there is no user `") + name + "` to run the server as");
  // Copies the ids out, because the record belongs to the C library and a later lookup may
  // overwrite it.
  return {true, pw->pw_uid, pw->pw_gid};
}

std::string OwnUserName(std::string_view who) {
  const passwd* pw = getpwuid(geteuid());
  if (pw == nullptr)
    Fail(who, "our user id " + std::to_string(geteuid()) + " has no name");
  return pw->pw_name;
}

TProgramResult RunProgram(std::vector<std::string> args, const std::string& folder,
                          const TAccount& account) {
  std::vector<char*> argv = ArgvOf(args);
  int outPipe[2];
  int errPipe[2];
  // Close-on-exec keeps the pipe ends out of the executed program; the copies dup2 makes on 1 and
  // 2 lack the flag and survive.
  if (pipe2(outPipe, O_CLOEXEC) != 0)
    FailErrno(args.front(), "pipe");
  if (pipe2(errPipe, O_CLOEXEC) != 0) {
    close(outPipe[0]);
    close(outPipe[1]);
    FailErrno(args.front(), "pipe");
  }
  const pid_t pid = fork();
  if (pid < 0)
    FailErrno(args.front(), "fork");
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
  // While the parent held these write ends, the read ends would never report end of file and the
  // loop below would not finish.
  close(outPipe[1]);
  close(errPipe[1]);
  TProgramResult result;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.Out, &result.Err};
  int open = 2;
  char buffer[4096];
  // Both pipes are drained together: a program blocked on a full error pipe would never close its
  // output pipe if they were read in turn.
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
        // poll skips negative descriptors, so a finished pipe no longer wakes the loop.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (const pollfd& f : fds) {
    if (f.fd >= 0)
      close(f.fd);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // An exit code of 3 gives 3; death by a signal gives -1.
  result.Status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

TProgramResult RunProgramChecked(std::vector<std::string> args, const std::string& folder,
                                 std::string_view who, const TAccount& account) {
  // Copied now because args is moved away before the message is built.
  const std::string name = args.front();
  TProgramResult result = RunProgram(std::move(args), folder, account);
  if (result.Status != 0) {
    Fail(who, name + " failed (" + std::to_string(result.Status) + "): " + result.Err + result.Out);
  }
  return result;
}

pid_t SpawnServer(std::vector<std::string> args, const std::string& folder,
                  const std::string& logFile, const TAccount& account, int deathSignal,
                  std::string_view who) {
  std::vector<char*> argv = ArgvOf(args);
  // Taken before the fork so that the child can tell whether its parent is still the same process.
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0)
    FailErrno(who, "fork");
  if (pid == 0) {
    const int devNull = open("/dev/null", O_RDONLY);
    if (devNull < 0 || dup2(devNull, 0) < 0)
      _exit(126);
    BecomeAccount(account);
    // After the switch of account, which would clear it; the server's own
    // children are told by the server itself when it dies.
    if (prctl(PR_SET_PDEATHSIG, deathSignal) != 0 || getppid() != parent)
      _exit(126);
    // Opened after the account switch, so a new log belongs to that account, and before chdir, so
    // a relative path is resolved from the caller's folder.
    const int log = open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (log < 0 || dup2(log, 1) < 0 || dup2(log, 2) < 0)
      _exit(126);
    if (chdir(folder.c_str()) != 0)
      _exit(126);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

bool ChildEnded(pid_t pid) {
  int status = 0;
  pid_t done;
  while ((done = waitpid(pid, &status, WNOHANG)) < 0 && errno == EINTR) {
  }
  // waitpid gives 0 while the child runs. An error, such as a child already reaped, counts as
  // ended, so a loop on this function cannot spin forever.
  return done == pid || done < 0;
}

void EndChild(pid_t pid, int signal, std::chrono::seconds timeout) {
  // kill treats 0 and negative ids as process groups or as every process, so they must not reach
  // it.
  if (pid <= 0)
    return;
  kill(pid, signal);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!ChildEnded(pid)) {
    if (std::chrono::steady_clock::now() > deadline) {
      // SIGKILL cannot be caught, so the blocking wait that follows needs no time limit.
      kill(pid, SIGKILL);
      int status = 0;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string Tail(const std::string& text, std::size_t bytes) {
  // With 5 characters and a limit of 3 the last 3 are returned; a text within the limit comes back
  // whole.
  return text.size() <= bytes ? text : text.substr(text.size() - bytes);
}

}  // namespace zel::test
