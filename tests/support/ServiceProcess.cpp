// Process fixtures for the end-to-end tests.
#include "ServiceProcess.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/ExecArguments.h"
#include "service/NotifyMessage.h"
#include "service/SystemdServiceManager.h"

// Runs programs through posix_spawn and follows a service from outside, through the datagram
// sockets named in its environment. TChildProcess owns one process and its two output files;
// TServiceProcess puts the sockets in a private folder and starts such a child against them.
// Notify messages are split into reports and refreshes: whichever kind a caller is not waiting for
// is stored, so NextReport and WaitForRefresh can be called in turn without losing either. Signals
// go to the child directly, and WaitForBlockedSignals tells when it is ready for them.
extern char** environ;

namespace zel::test {

namespace {

// Reads errno when called, so it has to follow the failing call directly; the caller does the
// throwing.
std::runtime_error SystemFailure(const std::string& what) {
  return std::runtime_error(what + ": " + std::strerror(errno));
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::string StatusWords(const std::string& message) {
  return std::string(NotifyValue(message, StatusTextKey).value_or(""));
}

std::vector<std::string> CleanEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    bool keep = true;
    // The names include the equals sign, so a longer name that merely starts the same way is kept.
    for (const std::string_view name : {"NOTIFY_SOCKET=", "ZEL_SYSLOG_SOCKET=", "ZEL_UNIT_DIR="}) {
      keep = keep && text.substr(0, name.size()) != name;
    }
    if (keep) {
      environment.emplace_back(text);
    }
  }
  // Added after the filter, so a variable removed above can be set again with the test's own
  // value.
  environment.insert(environment.end(), extra.begin(), extra.end());
  return environment;
}

TChildProcess::TChildProcess(const std::vector<std::string>& argv,
                             const std::vector<std::string>& environment, const std::string& folder,
                             const std::string& tag)
    : FOut(folder + "/" + tag + ".out"), FErr(folder + "/" + tag + ".err") {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, FOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, FErr.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The child starts as a service manager would start it: nothing blocked.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  // Without this flag posix_spawn ignores the mask and the child inherits the blocked signals of
  // the calling thread.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);

  // The pointer arrays need writable strings, which must live until posix_spawn returns.
  std::vector<std::string> arguments = argv;
  std::vector<std::string> variables = environment;
  const std::vector<char*> argp = ExecPointers(arguments);
  const std::vector<char*> envp = ExecPointers(variables);
  const int error = posix_spawn(&FPid, argp[0], &actions, &attributes, argp.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    // posix_spawn returns its error instead of setting errno, which SystemFailure reads. The
    // destructor does not run after this throw, so it never sees an FPid that was not started.
    errno = error;
    throw SystemFailure("posix_spawn " + argv[0]);
  }
}

TChildProcess::~TChildProcess() {
  // Once reaped, the pid may already belong to another process, so it must not be signalled.
  if (!FReaped) {
    ::kill(FPid, SIGKILL);
    ::waitpid(FPid, nullptr, 0);
  }
}

std::optional<int> TChildProcess::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    // Checked before the deadline, so even a zero timeout notices a child that has already ended.
    const pid_t result = ::waitpid(FPid, &status, WNOHANG);
    if (result == FPid) {
      FReaped = true;
      // SIGKILL is signal 9 and gives 137; a plain exit with 3 gives 3.
      return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::nullopt;
    }
    std::this_thread::sleep_for(5ms);
  }
}

std::string TChildProcess::Stdout() const {
  return ReadFile(FOut);
}
std::string TChildProcess::Stderr() const {
  return ReadFile(FErr);
}

TServiceProcess::TServiceProcess(std::string program, std::vector<std::string> arguments,
                                 bool notify)
    : FNotify(FFolder.Path() + "/notify", true), FSyslog(FFolder.Path() + "/log") {
  // Both sockets are members declared before FChild, so they exist before the service starts, and
  // the child is killed before they and the folder go away.
  std::vector<std::string> extra = {"ZEL_SYSLOG_SOCKET=" + FSyslog.Path(),
                                    "ZEL_UNIT_DIR=" + FFolder.Path() + "/no-units"};
  if (notify) {
    extra.push_back("NOTIFY_SOCKET=" + FNotify.Path());
  }
  // The program becomes argv[0], which is also the path that is spawned.
  arguments.insert(arguments.begin(), std::move(program));
  FChild.emplace(arguments, CleanEnvironment(extra), FFolder.Path(), "service");
}

namespace {

// A notify message read back: nullopt for a refresh (kept in `refreshes`) or
// a message that is neither report nor refresh; throws for a malformed one.
std::optional<TServiceStatus> ReadReport(const std::string& message,
                                         std::vector<std::string>& refreshes) {
  const std::optional<TNotifyContent> content = ReadNotifyMessage(message);
  if (!content) {
    throw std::runtime_error("malformed report: " + message);
  }
  // Words that come with a status record belong to a report and are not stored as a refresh.
  if (!content->Status && content->Text) {
    refreshes.emplace_back(*content->Text);
  }
  return content->Status;
}

}  // namespace

std::optional<TServiceStatus> TServiceProcess::NextReport(std::chrono::milliseconds timeout) {
  // One deadline covers the whole call, so a stream of refreshes cannot extend the wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::optional<std::string> message;
    // Reports set aside by WaitForRefresh are older than anything still in the socket, so they go
    // first to keep the order.
    if (!FPendingReports.empty()) {
      message = std::move(FPendingReports.front());
      FPendingReports.pop_front();
    } else {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      message = FNotify.Receive(left, Pid());
    }
    if (!message) {
      return std::nullopt;
    }
    if (const std::optional<TServiceStatus> status = ReadReport(*message, FRefreshes)) {
      // Set only when a report is handed out, so LastMessage matches the latest report returned
      // even if later ones are already pending.
      FLastMessage = *message;
      return status;
    }
  }
}

std::optional<std::string> TServiceProcess::WaitForRefresh(
    const std::function<bool(const std::string&)>& accept, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    std::optional<std::string> message = FNotify.Receive(left, Pid());
    if (!message) {
      return std::nullopt;
    }
    // ReadReport returns nullopt for refreshes and for unrelated messages alike; only a refresh
    // makes the list grow. Without this check an unrelated message would offer the previous
    // refresh to accept again.
    const std::size_t refreshes = FRefreshes.size();
    if (ReadReport(*message, FRefreshes)) {
      // The raw message is kept, because NextReport parses it again and stores it as LastMessage.
      FPendingReports.push_back(std::move(*message));
    } else if (FRefreshes.size() > refreshes && accept(FRefreshes.back())) {
      return FRefreshes.back();
    }
  }
}

std::vector<std::string> TServiceProcess::Entries(std::chrono::milliseconds timeout) {
  std::vector<std::string> entries;
  // The timeout starts anew for each packet, and the first wait that yields nothing ends the list.
  while (const std::optional<std::string> packet = FSyslog.Receive(timeout)) {
    const std::optional<TSyslogEntry> entry = ParseSyslogEntry(*packet);
    // An entry that cannot be parsed or carries another pid is returned with a prefix instead of
    // dropped, so a comparison in a test shows it.
    entries.push_back(entry && entry->Pid == std::to_string(Pid())
                          ? entry->Source + (entry->Warning ? " warning: " : ": ") + entry->Text
                          : "malformed: " + *packet);
  }
  return entries;
}

void TServiceProcess::Signal(int signal) {
  if (::kill(Pid(), signal) != 0) {
    throw SystemFailure("kill");
  }
}

void TServiceProcess::Queue(std::uint32_t code) {
  sigval value{};
  value.sival_int = static_cast<int>(code);
  // Real-time signals are queued, so several codes sent in a row arrive separately, each with its
  // own value.
  if (::sigqueue(Pid(), SIGRTMIN, value) != 0) {
    throw SystemFailure("sigqueue");
  }
}

bool TServiceProcess::WaitForBlockedSignals(std::chrono::milliseconds timeout) {
  // A control signal sent before the service blocks it could take its default action and end the
  // process, so tests wait here first.
  const sigset_t wanted = ControlSignals();
  std::uint64_t mask = 0;
  for (int signal = 1; signal <= 64; ++signal) {
    if (sigismember(&wanted, signal) == 1) {
      // Signal n is bit n - 1, as in the kernel's mask: SIGTERM, number 15, becomes 0x4000.
      mask |= std::uint64_t{1} << (signal - 1);
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const std::string statusFile = "/proc/" + std::to_string(Pid()) + "/status";
  while (std::chrono::steady_clock::now() < deadline) {
    // Opened anew each round, because the kernel produces the text when it is read.
    std::ifstream in(statusFile);
    std::string line;
    while (std::getline(in, line)) {
      // The 7 characters of the label are cut off; stoull skips the tab and reads the hexadecimal
      // mask. Other blocked signals do not matter, as only the wanted bits are compared.
      if (line.rfind("SigBlk:", 0) == 0 &&
          (std::stoull(line.substr(7), nullptr, 16) & mask) == mask) {
        return true;
      }
    }
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

}  // namespace zel::test
