// zelctl run and zelctl control: the stand-in service manager (see
// zelctl.cpp for the commands).
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ExecArguments.h"
#include "base/UniqueFd.h"
#include "service/ControlProtocol.h"
#include "service/NotifyMessage.h"
#include "service/SenderDatagram.h"
#include "tools/Zelctl.h"

extern char** environ;

namespace zel::tools {
namespace {

// The private folder of the notify socket, removed with its socket at the end.
class TSocketFolder {
 public:
  TSocketFolder() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/zelctl.XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) {
      FFolder = pattern;
    }
  }
  ~TSocketFolder() {
    if (!FFolder.empty()) {
      ::unlink(SocketPath().c_str());
      ::rmdir(FFolder.c_str());
    }
  }
  TSocketFolder(const TSocketFolder&) = delete;
  TSocketFolder& operator=(const TSocketFolder&) = delete;
  bool Created() const { return !FFolder.empty(); }
  std::string SocketPath() const { return FFolder + "/notify"; }

 private:
  std::string FFolder;
};

class TSpawnAttributes {
 public:
  TSpawnAttributes() { posix_spawnattr_init(&FAttr); }
  ~TSpawnAttributes() { posix_spawnattr_destroy(&FAttr); }
  TSpawnAttributes(const TSpawnAttributes&) = delete;
  TSpawnAttributes& operator=(const TSpawnAttributes&) = delete;
  posix_spawnattr_t* Get() { return &FAttr; }

 private:
  posix_spawnattr_t FAttr;
};

// A line of a notify message as it was sent: its key and value.
std::string SentLine(std::string_view key, std::string_view value) {
  return std::string(key).append(value);
}

// How `zelctl run` prints the reports.
enum class TReportStyle {
  Words,    // the service's words
  Verbose,  // the words and the status record's fields
  Raw,      // the lines as sent
};

// Prints the reports of one service, one line each. The words are the
// report's STATUS= text (the state's words, or why the service stopped),
// else the state's. A message with STATUS= alone is a refresh of the words
// (the service's counts): printed as it is.
class TReportPrinter {
 public:
  explicit TReportPrinter(TReportStyle style) : FStyle(style) {}

  // Nothing for a message with neither a record nor STATUS=.
  void Print(std::string_view message) {
    const std::optional<std::string_view> record = NotifyValue(message, StatusRecordKey);
    if (FStyle == TReportStyle::Raw) {
      if (record) {
        PrintLine(SentLine(StatusRecordKey, *record));
      } else if (const auto text = NotifyValue(message, StatusTextKey)) {
        PrintLine(SentLine(StatusTextKey, *text));
      }
      return;
    }
    if (!record) {
      if (const auto text = NotifyValue(message, StatusTextKey)) {
        PrintLine("zelctl: " + std::string(*text));
      }
      return;
    }
    const std::optional<TNotifyContent> content = ReadNotifyMessage(message);
    if (!content) {
      PrintLine("zelctl: malformed report: " + SentLine(StatusRecordKey, *record));
      return;
    }
    const TServiceStatus& status = *content->Status;
    std::string line = "zelctl: ";
    line += content->Text && !content->Text->empty() ? std::string(*content->Text)
                                                     : StateText(status.CurrentState);
    if (FStyle == TReportStyle::Verbose) {
      line += " (check point " + std::to_string(status.CheckPoint) + ", controls accepted " +
              std::to_string(status.ControlsAccepted) + ", wait hint " +
              std::to_string(status.WaitHint) + " ms)";
    }
    // A pending state's progress (its check point) and the stopped report
    // that the service sends again once its last thread has ended add
    // nothing to the line before them. Running and paused are printed again:
    // that is how a service answers interrogate.
    const auto state = static_cast<TServiceState>(status.CurrentState);
    if (line == FLastLine && state != TServiceState::Running && state != TServiceState::Paused) {
      return;
    }
    PrintLine(line);
  }

 private:
  void PrintLine(std::string line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    FLastLine = std::move(line);
  }

  TReportStyle FStyle;
  std::string FLastLine;
};

// Reads every queued notify datagram. Only the started process may report:
// other senders are ignored.
void ReadReports(int socket, pid_t child, TReportPrinter& printer) {
  for (;;) {
    // Room for a long STATUS= text after the record.
    std::array<char, 16384> buffer;
    pid_t sender = 0;
    const ssize_t length =
        ReceiveWithSender(socket, buffer, MSG_DONTWAIT | MSG_CMSG_CLOEXEC, sender);
    if (length < 0) {
      return;
    }
    if (sender != child) {
      continue;
    }
    printer.Print(std::string_view(buffer.data(), static_cast<std::size_t>(length)));
  }
}

// What `zelctl run` was asked for.
struct TRunRequest {
  TReportStyle Style = TReportStyle::Words;
  std::vector<std::string> Program;  // the program and its arguments
};

// "[--verbose | --raw] [--] PROGRAM [ARGS...]" (the last style named
// counts); nullopt when no program is named.
std::optional<TRunRequest> ParseRunArguments(const std::vector<std::string>& arguments) {
  TRunRequest request;
  std::size_t first = 0;
  for (; first < arguments.size(); ++first) {
    if (arguments[first] == "--raw") {
      request.Style = TReportStyle::Raw;
    } else if (arguments[first] == "--verbose") {
      request.Style = TReportStyle::Verbose;
    } else if (arguments[first] == "--") {
      ++first;
      break;
    } else {
      break;
    }
  }
  if (first >= arguments.size()) {
    return std::nullopt;
  }
  request.Program.assign(arguments.begin() + static_cast<std::ptrdiff_t>(first), arguments.end());
  return request;
}

// The notify socket at `path`, taking the sender's credentials with every
// datagram; an invalid descriptor (the failure printed) when it cannot be made.
TUniqueFd OpenNotifySocket(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    Fail("socket path too long: " + path);
    return {};
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  TUniqueFd socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const int on = 1;
  if (socket.Get() < 0 ||
      ::bind(socket.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::setsockopt(socket.Get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
    Fail(ErrorText("cannot create the notify socket", errno));
    return {};
  }
  return socket;
}

// Blocks the stop requests (SIGINT, SIGTERM) and the child's end (SIGCHLD) and
// returns the signalfd they arrive through; invalid (the failure printed) when
// it cannot be made.
TUniqueFd OpenSignalFd() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGCHLD);
  sigprocmask(SIG_BLOCK, &signals, nullptr);
  TUniqueFd signalFd(::signalfd(-1, &signals, SFD_CLOEXEC));
  if (signalFd.Get() < 0) {
    Fail(ErrorText("signalfd", errno));
  }
  return signalFd;
}

// Starts `program` (no shell) with NOTIFY_SOCKET naming `notifyPath` in place
// of any it inherited. Returns the child's pid, or 0 with `error` set.
pid_t SpawnService(std::vector<std::string> program, const std::string& notifyPath, int& error) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, "NOTIFY_SOCKET=", 14) != 0) {
      environment.emplace_back(*entry);
    }
  }
  environment.push_back("NOTIFY_SOCKET=" + notifyPath);
  const std::vector<char*> envp = ExecPointers(environment);
  const std::vector<char*> argv = ExecPointers(program);

  // The child starts with no signal blocked and in a process group of its own:
  // a Ctrl-C at the terminal reaches only zelctl, which makes it one stop.
  TSpawnAttributes attributes;
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (const int signal : {SIGINT, SIGTERM, SIGCHLD, SIGHUP, SIGPIPE}) {
    sigaddset(&defaults, signal);
  }
  posix_spawnattr_setsigmask(attributes.Get(), &none);
  posix_spawnattr_setsigdefault(attributes.Get(), &defaults);
  posix_spawnattr_setpgroup(attributes.Get(), 0);
  posix_spawnattr_setflags(attributes.Get(),
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  pid_t child = 0;
  error = posix_spawnp(&child, argv[0], nullptr, attributes.Get(), argv.data(), envp.data());
  return error == 0 ? child : 0;
}

// Prints the child's reports and turns each stop request into SIGTERM for it,
// until it has ended. Returns its exit code (128 + the signal that ended it).
int Supervise(int socket, int signalFd, pid_t child, const std::string& name,
              TReportPrinter& printer) {
  for (;;) {
    std::array<pollfd, 2> waits{{{socket, POLLIN, 0}, {signalFd, POLLIN, 0}}};
    if (::poll(waits.data(), waits.size(), -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      Fail(ErrorText("poll", errno));
      return 1;
    }
    if ((waits[0].revents & POLLIN) != 0) {
      ReadReports(socket, child, printer);
    }
    if ((waits[1].revents & POLLIN) == 0) {
      continue;
    }
    signalfd_siginfo info{};
    if (::read(signalFd, &info, sizeof info) != sizeof info) {
      continue;
    }
    if (info.ssi_signo == SIGINT || info.ssi_signo == SIGTERM) {
      std::fprintf(stderr, "zelctl: asking %s to stop\n", name.c_str());
      ::kill(child, SignalOfControl(SERVICE_CONTROL_STOP));
      continue;
    }
    int status = 0;
    if (::waitpid(child, &status, WNOHANG) != child) {
      continue;  // another child's end, or none yet
    }
    // Whatever it reported before it ended is queued on the socket already.
    ReadReports(socket, child, printer);
    if (WIFSIGNALED(status)) {
      std::fprintf(stderr, "zelctl: %s ended by signal %d\n", name.c_str(), WTERMSIG(status));
      return 128 + WTERMSIG(status);
    }
    const int code = WEXITSTATUS(status);
    std::fprintf(stderr, "zelctl: %s exited with code %d\n", name.c_str(), code);
    return code;
  }
}

}  // namespace

int Run(const std::vector<std::string>& arguments) {
  const std::optional<TRunRequest> request = ParseRunArguments(arguments);
  if (!request) {
    PrintUsage(stderr);
    return 2;
  }
  TSocketFolder folder;
  if (!folder.Created()) {
    Fail(ErrorText("cannot create the socket folder", errno));
    return 1;
  }
  const TUniqueFd socket = OpenNotifySocket(folder.SocketPath());
  if (!socket.Valid()) {
    return 1;
  }
  const TUniqueFd signalFd = OpenSignalFd();
  if (!signalFd.Valid()) {
    return 1;
  }
  const std::string& name = request->Program[0];
  int error = 0;
  const pid_t child = SpawnService(request->Program, folder.SocketPath(), error);
  if (child == 0) {
    Fail(ErrorText("cannot start " + name, error));
    return 127;
  }
  std::fprintf(stderr, "zelctl: started %s, pid %d\n", name.c_str(), static_cast<int>(child));
  TReportPrinter printer(request->Style);
  return Supervise(socket.Get(), signalFd.Get(), child, name, printer);
}

int Control(const std::vector<std::string>& arguments) {
  if (arguments.size() != 2) {
    PrintUsage(stderr);
    return 2;
  }
  const auto pid = ParseNumber<pid_t>(arguments[0]);
  if (!pid || *pid <= 0) {
    Fail("not a process id: " + arguments[0]);
    return 2;
  }
  std::optional<std::uint32_t> code = ControlOfWord(arguments[1]);
  if (!code) {
    code = ParseNumber<std::uint32_t>(arguments[1]);
  }
  if (!code) {
    Fail("not a control code: " + arguments[1]);
    return 2;
  }
  const int signal = SignalOfControl(*code);
  int result = 0;
  if (signal != CustomControlSignal()) {
    result = ::kill(*pid, signal);
  } else {
    sigval value{};
    value.sival_int = static_cast<int>(*code);
    result = ::sigqueue(*pid, signal, value);
  }
  if (result != 0) {
    Fail(ErrorText("cannot send the control to " + arguments[0], errno));
    return 1;
  }
  return 0;
}

}  // namespace zel::tools
