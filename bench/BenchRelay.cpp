// The relays under test and the /proc views: see BenchRelay.h.
#include "BenchRelay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "ServiceProcess.h"

namespace zel::bench {
namespace {

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;
using zel::test::TChildProcess;
using zel::test::TServiceProcess;

// Its presence is compared before and after the start of rsyslogd, which must not take over
// logging on the machine that runs the benchmark.
constexpr const char* kSystemLogSocket = "/dev/log";

// Reads to the end instead of asking for a size, because files in /proc report a size of 0. A file
// that cannot be opened gives an empty string.
std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A configuration file that holds the database password: for its owner only,
// as an administrator keeps it (the service warns about any other).
void OwnerOnly(const std::string& path) {
  // Replaces the whole mode, leaving 0600. Callers close the file before this and start the
  // program after it.
  std::filesystem::permissions(
      path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// Polls until some socket is bound to the port, for 60 s at most. `stillAlive` runs in each round
// and may raise, which ends the wait early for a program that has already exited.
void WaitForPort(int port, const std::function<void()>& stillAlive) {
  const auto deadline = TClock::now() + 60s;
  while (!ReadUdpSocket(port).Found) {
    stillAlive();
    if (TClock::now() > deadline) {
      throw std::runtime_error("the relay did not bind its port");
    }
    std::this_thread::sleep_for(10ms);
  }
}

// A copy of zel_logger in `folder` with its zellog.ini, under a notify socket.
class TZelRelay final : public TRelay {
 public:
  TZelRelay(const TRelayMode& mode, const std::string& logger, TDatabase& database,
            const std::string& folder, int port)
      : FLog(folder + "/udplstnr.log") {
    // The program, its settings, its log and its spool all lie in the run's own folder, so nothing
    // carries over from one run to the next.
    const std::string program = folder + "/zel_logger";
    std::filesystem::copy_file(logger, program, std::filesystem::copy_options::overwrite_existing);
    {
      // The inner block closes the stream, so the settings are completely written before the
      // service starts.
      std::ofstream ini(folder + "/zellog.ini");
      ini << "[zel]\nBindingIP=127.0.0.1\nBindingPort=" << port << "\n";
      // A value of 0 writes no line and leaves the service's own default in force; GroupCommit
      // below works the same way.
      if (mode.ReceiveBuffer > 0) {
        ini << "ReceiveBuffer=" << mode.ReceiveBuffer << "\n";
      }
      ini << "\n[sql]\n" << database.IniSql() << "Pattern=" << kPattern << "\n";
      if (mode.GroupCommit > 0) {
        ini << "GroupCommit=" << mode.GroupCommit << "\n";
      }
      if (mode.Spool) {
        ini << "Spool=" << folder << "/spool.db\n";
      }
      ini << "\n[sys]\nHaltOnErrors=0\n";
    }
    OwnerOnly(folder + "/zellog.ini");
    FService = std::make_unique<TServiceProcess>(program);
    // Reports of other states on the way to running are passed over. Each wait has its own 60 s,
    // and silence for that long is a failure.
    for (;;) {
      const auto report = FService->NextReport(60s);
      if (!report) {
        throw std::runtime_error("the service did not report running");
      }
      if (report->CurrentState == static_cast<std::uint32_t>(zel::TServiceState::Running)) {
        break;
      }
    }
    // Running is reported before the start-up handler connects and binds.
    WaitForPort(port, [] {});
    // A bound port alone does not prove a good start, so the log is searched too. The search comes
    // after the wait, when the start-up handler has had its chance to log a failure.
    if (CountOccurrences(FLog, "failed") != 0) {
      throw std::runtime_error("the service failed to start:\n" + ReadWhole(FLog));
    }
  }

  pid_t Pid() const override { return FService->Pid(); }
  // Reads the log from its beginning at each call, so the figure is current but grows dearer with
  // a long log.
  std::size_t Failed() const override { return CountOccurrences(FLog, kFailureLine); }
  void Stop() override {
    FService->Signal(SIGTERM);
    // Its reports are read as they come, as a service manager does: the
    // notify socket holds only a few messages, and a report waits for room.
    for (;;) {
      const std::optional<TServiceStatus> report = FService->NextReport(60s);
      if (!report || report->CurrentState == static_cast<std::uint32_t>(TServiceState::Stopped)) {
        break;
      }
    }
    // Comparing the optional with 0 covers two cases: a code other than 0, and no code at all
    // because the process still runs after 60 s.
    if (const std::optional<int> code = FService->Child().Wait(60s); code != 0) {
      throw std::runtime_error(
          "the service did not stop cleanly: " +
          (code ? "exit code " + std::to_string(*code) : std::string("still running after 60 s")) +
          "\n" + ReadWhole(FLog));
    }
    // Any report still queued; the last one is stopped, with the counts.
    while (FService->NextReport(0ms)) {
    }
    // Taken after the queue is drained, since an earlier message would hold older counts.
    FFinalCounts = FindRelayCounts(zel::test::StatusWords(FService->LastMessage()));
  }
  std::optional<TRelayCounts> FinalCounts() const override { return FFinalCounts; }
  std::optional<TRelayCounts> LatestCounts() override {
    // Reads what is queued and keeps the refreshes; no refresh is taken as
    // the one awaited, so this returns at once.
    FService->WaitForRefresh([](const std::string&) { return false; }, 0ms);
    const std::vector<std::string>& refreshes = FService->Refreshes();
    // Newest first; a refresh that carries no counts is passed over in favour of the one before
    // it.
    for (auto it = refreshes.rbegin(); it != refreshes.rend(); ++it) {
      if (std::optional<TRelayCounts> counts = FindRelayCounts(*it)) {
        return counts;
      }
    }
    return std::nullopt;
  }

 private:
  std::string FLog;
  std::unique_ptr<TServiceProcess> FService;
  std::optional<TRelayCounts> FFinalCounts;
};

// rsyslogd in the foreground: imudp -> main queue (its defaults) -> ompgsql,
// the action either on the main queue or with a queue of its own (see
// BenchRelay.h). Its own messages go to a file of the folder through the
// default ruleset; the datagrams take a ruleset of their own, so only they
// become rows.
class TRsyslogRelay final : public TRelay {
 public:
  TRsyslogRelay(const std::string& rsyslogd, TPgDatabase& database, const std::string& folder,
                int port, bool actionQueue)
      : FFolder(folder) {
    // Noted before the start, so that a socket the system already had is not blamed on this
    // rsyslogd.
    const bool systemSocketBefore = std::filesystem::exists(kSystemLogSocket);
    const std::string work = folder + "/work";
    std::filesystem::create_directory(work);
    const zel::test::TPgServer& server = database.Server();
    // Left empty, the action runs straight from the main queue. With a queue of its own, a retry
    // count of -1 makes it retry without end while the server is away, and what it holds is saved
    // to disk at shutdown.
    std::string queue;
    if (actionQueue) {
      const std::string spool = folder + "/queue";
      std::filesystem::create_directory(spool);
      queue =
          "\n         action.resumeRetryCount=\"-1\" queue.type=\"LinkedList\"\n"
          "         queue.filename=\"zelrelay\" queue.spoolDirectory=\"" +
          spool + "\" queue.saveOnShutdown=\"on\"";
    }
    const std::string conf = folder + "/rsyslog.conf";
    {
      // `option.stdsql` doubles the quotes within a message, which would otherwise end the SQL
      // string around %rawmsg%. The input names the "relay" ruleset, so rsyslogd's own messages
      // stay out of the table and do not disturb the row counts.
      std::ofstream out(conf);
      out << "global(workDirectory=\"" << work << "\" processInternalMessages=\"on\")\n"
          << "module(load=\"imudp\")\n"
          << "module(load=\"ompgsql\")\n"
          << "template(name=\"zelRow\" type=\"string\" option.stdsql=\"on\"\n"
          << "         string=\"insert into syslog(message) values ('%rawmsg%')\")\n"
          << "action(type=\"omfile\" file=\"" << folder << "/rsyslogd.log\")\n"
          << "ruleset(name=\"relay\") {\n"
          << "  action(type=\"ompgsql\" server=\"127.0.0.1\" serverport=\"" << server.Port()
          << "\" db=\"" << server.Database() << "\"\n"
          << "         user=\"" << server.User() << "\" pass=\"" << server.Password()
          << "\" template=\"zelRow\"" << queue << ")\n"
          << "}\n"
          << "input(type=\"imudp\" address=\"127.0.0.1\" port=\"" << port
          << "\" ruleset=\"relay\")\n";
    }
    OwnerOnly(conf);
    // -n keeps rsyslogd in the foreground, so the child's pid is the process whose memory is read
    // and which gets the signals. The pid file of its own avoids a clash with a system rsyslogd.
    FChild.emplace(
        std::vector<std::string>{rsyslogd, "-n", "-f", conf, "-i", folder + "/rsyslogd.pid"},
        zel::test::CleanEnvironment({}), folder, "rsyslogd");
    WaitForPort(port, [this] {
      // A wait of 0 ms only looks whether the process has ended. A bad configuration is thus
      // reported at once, with rsyslogd's messages, instead of after the 60 s of WaitForPort.
      if (const std::optional<int> code = FChild->Wait(0ms)) {
        throw std::runtime_error("rsyslogd ended at start (" + std::to_string(*code) +
                                 "): " + FChild->Stderr() + Diagnostics());
      }
    });
    if (!systemSocketBefore && std::filesystem::exists(kSystemLogSocket)) {
      throw std::runtime_error("rsyslogd created the system's log socket");
    }
  }

  ~TRsyslogRelay() override {
    // For a run that ends with an exception before Stop. The wait gives rsyslogd time to finish
    // before the caller removes the folder it writes to.
    if (FChild && !FStopped) {
      ::kill(FChild->Pid(), SIGTERM);
      FChild->Wait(10s);
    }
  }

  pid_t Pid() const override { return FChild->Pid(); }
  // Failures of rsyslogd are not counted; a datagram it gives up shows up as lost.
  std::size_t Failed() const override { return 0; }
  void Stop() override {
    ::kill(FChild->Pid(), SIGTERM);
    const std::optional<int> code = FChild->Wait(60s);
    // Set before the code is checked, so that the destructor does not signal the process again
    // when this raises.
    FStopped = true;
    if (code != 0) {
      throw std::runtime_error("rsyslogd did not stop cleanly: " + FChild->Stderr() +
                               Diagnostics());
    }
  }

 private:
  std::string Diagnostics() const { return ReadWhole(FFolder + "/rsyslogd.log"); }

  std::string FFolder;
  std::optional<TChildProcess> FChild;
  bool FStopped = false;
};

}  // namespace

std::string TRelayMode::Label() const {
  // Labels identify runs in the tables and the CSV file, and PrintOutageTargets looks runs up by
  // them. Examples are "zel_logger GroupCommit=1000 spool" and "zel_logger autocommit"; the
  // receive buffer is not part of the text.
  if (Program == TProgram::Rsyslog) {
    return Spool ? "rsyslog action queue" : "rsyslog";
  }
  return (GroupCommit > 0 ? "zel_logger GroupCommit=" + std::to_string(GroupCommit)
                          : std::string("zel_logger autocommit")) +
         (Spool ? " spool" : "");
}

std::unique_ptr<TRelay> StartRelay(const TRelayMode& mode, const TRelayPrograms& programs,
                                   TDatabase& database, const std::string& folder, int port) {
  if (mode.Program == TRelayMode::TProgram::Zel) {
    return std::make_unique<TZelRelay>(mode, programs.Logger, database, folder, port);
  }
  // The rsyslog configuration needs the server's port, user and password, which only the
  // PostgreSQL kind of database can give; any other kind is refused.
  auto* pg = dynamic_cast<TPgDatabase*>(&database);
  if (pg == nullptr) {
    throw std::runtime_error("rsyslog writes to PostgreSQL only, not to " + database.Name());
  }
  return std::make_unique<TRsyslogRelay>(programs.Rsyslogd, *pg, folder, port, mode.Spool);
}

std::string RsyslogVersion(const std::string& rsyslogd) {
  // An empty result means no usable rsyslogd, which lets the caller carry on without it. The path
  // is tested as given, without a search of PATH.
  if (access(rsyslogd.c_str(), X_OK) != 0) {
    return {};
  }
  zel::test::TTempFolder folder;
  TChildProcess child({rsyslogd, "-v"}, zel::test::CleanEnvironment({}), folder.Path(), "version");
  if (child.Wait(10s) != 0) {
    return {};
  }
  // "rsyslogd  8.2302.0 (aka 2023.02) compiled with:"
  std::istringstream words(child.Stdout());
  std::string program;
  std::string version;
  // The first word is the program's name and is dropped: the line above gives "rsyslog 8.2302.0".
  words >> program >> version;
  return version.empty() ? std::string() : "rsyslog " + version;
}

// ------------------------------------------------------------ /proc views --

TProcessFigures ReadProcess(pid_t pid) {
  TProcessFigures figures;
  {
    const std::string text = ReadWhole("/proc/" + std::to_string(pid) + "/stat");
    // Fields after the command name, which is in parentheses and may hold blanks.
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::vector<std::string> f;
    for (std::string item; rest >> item;) {
      f.push_back(item);
    }
    // The first item left is field 3 of the line, so field n is f[n - 3]: utime is f[11] and stime
    // f[12]. At 100 ticks a second, 250 and 50 ticks make 3 s.
    if (f.size() > 12) {
      // utime and stime are fields 14 and 15 of the whole line.
      const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
      figures.CpuSeconds = (std::stod(f[11]) + std::stod(f[12])) / ticks;
    }
  }
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // stoull skips the blanks after the colon and stops before the unit, so "VmHWM:   20480 kB"
    // gives 20480.
    const auto value = [&line] { return std::stoull(line.substr(line.find(':') + 1)); };
    if (line.rfind("VmHWM:", 0) == 0) {
      figures.HwmKiB = value();
    } else if (line.rfind("VmRSS:", 0) == 0) {
      figures.RssKiB = value();
    }
  }
  return figures;
}

// Binds to port 0 on loopback, for which the kernel picks a free port, and asks getsockname which
// one it was. The socket is then closed so that the relay can bind the port itself.
int FreeUdpPort() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd >= 0) {
      close(fd);
    }
    throw std::runtime_error("no free UDP port");
  }
  close(fd);
  return ntohs(address.sin_port);
}

// Counts lines that hold the text, not each occurrence: a line with it twice counts once. A file
// that does not exist yet gives 0, so a log without entries needs no special case.
std::size_t CountOccurrences(const std::string& path, std::string_view text) {
  std::ifstream in(path, std::ios::binary);
  std::string line;
  std::size_t count = 0;
  while (std::getline(in, line)) {
    count += line.find(text) != std::string::npos ? 1U : 0U;
  }
  return count;
}

}  // namespace zel::bench
