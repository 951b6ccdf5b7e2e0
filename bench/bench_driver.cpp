// zel_bench: runs the relay against its database's own limit and prints one
// table (and writes it as CSV).
//
// For each database configuration (SQLite over ODBC in WAL mode with
// synchronous NORMAL; PostgreSQL over psqlODBC, a cluster of its own with
// fsync on, synchronous_commit on and off):
//   1. the raw limit: zel_odbc_raw, one prepared single-row INSERT per row in
//      a tight loop on one connection, same table, same connection string;
//      measured before the runs (their offered rates derive from it) and
//      again after them, since a shared disk's fsync time drifts; the ratio
//      stored:raw is taken against the mean of the two;
//   2. for each offered rate (fractions of the raw limit, and flat out): a
//      fresh table, a copy of zel_logger in a folder of its own with its
//      zellog.ini (HaltOnErrors=0) started as a service manager would start
//      it, zel_loadgen offering N datagrams, then a wait until the socket and
//      the service are drained; figures are read from the database (rows,
//      time from first to last stored row), from /proc/net/udp (the kernel's
//      drop count for the service's socket), from /proc/PID (CPU time from
//      ready to drained, peak and sampled RSS of the service) and from its
//      activity log (failed statements).
// A run offers N datagrams or as many as fit in --max-seconds at its rate,
// whichever is fewer, so that slow configurations stay within the time. The
// 110 % rate keeps the service busy without flooding the machine: its stored
// rate is the relay's throughput; flat out shows what a flood costs. A run at
// 100 % or more measures the raw limit again right before it (its rate is
// taken from that) and right after it, and is compared with their mean.
//
// Options: --count N (100000), --max-seconds S (25), --db LIST (sqlite,
// pg-sync,pg-async), --fractions LIST (0.25,0.5,0.9,1.1,flat), --long (one
// more run of 1,000,000 datagrams at 90 % for the memory figures, no time
// cap, for the databases of --long-db LIST: sqlite,pg-async), --csv PATH
// (bench/out/results.csv), --nice N (-10: the priority of every benchmark
// process, so that background work on a shared machine weighs little; 0
// leaves it alone).
//
// Single-threaded; child processes only. Must run on the main thread (the
// PostgreSQL cluster is tied to it) and as root or a user that can run
// PostgreSQL's tools.
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "OdbcTestDrivers.h"
#include "PgServer.h"
#include "PlainOdbc.h"
#include "tests/e2e/ServiceProcess.h"

namespace zel::bench {
namespace {

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;
using zel::test::TChildProcess;
using zel::test::TServiceProcess;
using zel::test::TTempFolder;

constexpr std::string_view kInsert = "insert into syslog(message) values (?)";
constexpr std::string_view kPattern = "insert into syslog(message) values (%s)";
constexpr std::uint32_t kStateRunning = 4;

// ---------------------------------------------------------------- options --

struct TOptions {
  std::string Logger = ZEL_LOGGER_PATH;
  std::string Loadgen = ZEL_LOADGEN_PATH;
  std::string Raw = ZEL_ODBC_RAW_PATH;
  std::uint64_t Count = 100000;
  double MaxSeconds = 25;
  std::vector<std::string> Databases = {"sqlite", "pg-sync", "pg-async"};
  std::vector<double> Fractions = {0.25, 0.5, 0.9, 1.1, 0};  // 0: flat out
  std::vector<std::string> LongDatabases = {"sqlite", "pg-async"};
  bool Long = false;
  std::uint64_t LongCount = 1'000'000;
  std::string Csv = "bench/out/results.csv";
  int Nice = -10;
};

std::vector<std::string> SplitList(std::string_view text) {
  std::vector<std::string> items;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    items.emplace_back(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
  }
  return items;
}

double ToDouble(std::string_view text) {
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) {
    throw std::runtime_error("not a number: " + std::string(text));
  }
  return value;
}

TOptions ParseOptions(int argc, char** argv) {
  TOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view name = argv[i];
    if (name == "--long") {
      options.Long = true;
      continue;
    }
    if (i + 1 >= argc) {
      throw std::runtime_error("missing value after " + std::string(name));
    }
    const std::string_view value = argv[++i];
    if (name == "--count") {
      options.Count = static_cast<std::uint64_t>(ToDouble(value));
    } else if (name == "--long-count") {
      options.LongCount = static_cast<std::uint64_t>(ToDouble(value));
    } else if (name == "--max-seconds") {
      options.MaxSeconds = ToDouble(value);
    } else if (name == "--db") {
      options.Databases = SplitList(value);
    } else if (name == "--fractions") {
      options.Fractions.clear();
      for (const std::string& item : SplitList(value)) {
        options.Fractions.push_back(item == "flat" ? 0 : ToDouble(item));
      }
    } else if (name == "--long-db") {
      options.LongDatabases = SplitList(value);
    } else if (name == "--nice") {
      options.Nice = static_cast<int>(ToDouble(value));
    } else if (name == "--csv") {
      options.Csv = value;
    } else if (name == "--logger") {
      options.Logger = value;
    } else if (name == "--loadgen") {
      options.Loadgen = value;
    } else if (name == "--raw") {
      options.Raw = value;
    } else {
      throw std::runtime_error("unknown option " + std::string(name));
    }
  }
  return options;
}

// -------------------------------------------------------------- databases --

// One database configuration: how to reach it, how the service's ini names
// it, and the queries the figures come from.
class TDatabase {
 public:
  virtual ~TDatabase() = default;
  virtual std::string Name() const = 0;
  virtual std::string ConnectionString() const = 0;
  // The [sql] lines of zellog.ini that connect to it.
  virtual std::string IniSql() const = 0;
  // Leaves an empty syslog table.
  virtual void Reset() = 0;
  // Seconds from the first to the last row stored.
  virtual double StoredSpan() = 0;

  double Rows() { return Session().Number("select count(*) from syslog"); }

 protected:
  TPlainOdbc& Session() {
    if (!FSession) {
      FSession = std::make_unique<TPlainOdbc>(ConnectionString());
    }
    return *FSession;
  }
  std::unique_ptr<TPlainOdbc> FSession;
};

class TSqliteDatabase final : public TDatabase {
 public:
  TSqliteDatabase() : FFile(FFolder.Path() + "/syslog.db") {
    Session().Exec(
        "create table syslog (id integer primary key autoincrement, received text not null "
        "default (strftime('%Y-%m-%d %H:%M:%f', 'now')), message text)");
  }
  std::string Name() const override { return "sqlite"; }
  std::string ConnectionString() const override {
    return "Driver=SQLite3;Database=" + FFile + ";JournalMode=WAL;SyncPragma=NORMAL";
  }
  std::string IniSql() const override { return "CSPattern=" + ConnectionString() + "\n"; }
  void Reset() override {
    Session().Exec("delete from syslog");
    // Every run starts from an empty write-ahead log.
    Session().Exec("pragma wal_checkpoint(truncate)");
  }
  double StoredSpan() override {
    return Session().Number(
        "select (julianday(max(received)) - julianday(min(received))) * 86400.0 from syslog");
  }

 private:
  TTempFolder FFolder;
  std::string FFile;
};

// The PostgreSQL cluster is shared by both of its configurations: durable
// settings (fsync and full-page writes on, as a real server runs) are set once
// with a restart; synchronous_commit is switched with a reload.
class TPgCluster {
 public:
  TPgCluster() {
    for (const char* setting : {"fsync = on", "full_page_writes = on", "shared_buffers = '128MB'",
                                "min_wal_size = '1GB'"}) {
      FServer.Query(std::string("alter system set ") + setting);
    }
    FServer.Stop();
    FServer.Start();
    if (FServer.Query("show fsync") != "on") {
      throw std::runtime_error("PostgreSQL did not take fsync = on");
    }
    // A server that has been running recycles its write-ahead log segments;
    // a fresh cluster creates (zero-fills and syncs) each new 16 MB segment
    // inside whichever insert needs it, a stall of tens of milliseconds that a
    // server in steady state does not show. Writing about 300 MB of log once
    // and checkpointing leaves that many segments recycled for the runs.
    FServer.Query(
        "create table wal_warm_up as select repeat(md5(g::text), 30) as filler "
        "from generate_series(1, 300000) g");
    FServer.Query("drop table wal_warm_up");
    FServer.Query("checkpoint");
  }
  zel::test::TPgServer& Server() { return FServer; }

 private:
  zel::test::TPgServer FServer;
};

class TPgDatabase final : public TDatabase {
 public:
  TPgDatabase(TPgCluster& cluster, bool synchronousCommit)
      : FCluster(cluster), FSynchronous(synchronousCommit) {
    zel::test::TPgServer& server = FCluster.Server();
    server.Query(std::string("alter system set synchronous_commit = ") +
                 (FSynchronous ? "on" : "off"));
    server.Query("select pg_reload_conf()");
    FSession.reset();  // new sessions see the new setting
    Session().Exec("drop table if exists syslog");
    Session().Exec(
        "create table syslog (id bigserial primary key, received timestamptz not null default "
        "clock_timestamp(), message text)");
    const std::string shown = server.Query("show synchronous_commit");
    if (shown != (FSynchronous ? "on" : "off")) {
      throw std::runtime_error("synchronous_commit is " + shown);
    }
  }
  std::string Name() const override { return FSynchronous ? "pg-sync" : "pg-async"; }
  std::string ConnectionString() const override { return FCluster.Server().ConnectionString(); }
  std::string IniSql() const override {
    const zel::test::TPgServer& server = FCluster.Server();
    // The password stays a separate key, as an administrator would keep it.
    return "CSPattern=Driver={PostgreSQL Unicode};Server=127.0.0.1;Port=" +
           std::to_string(server.Port()) + ";Database=" + server.Database() +
           ";Uid=%1:s;Pwd=%0:s\nUserID=" + server.User() + "\nPassword=" + server.Password() + "\n";
  }
  void Reset() override { Session().Exec("truncate syslog"); }
  double StoredSpan() override {
    return Session().Number("select extract(epoch from max(received) - min(received)) from syslog");
  }

 private:
  TPgCluster& FCluster;
  bool FSynchronous;
};

// ------------------------------------------------------------ /proc views --

struct TUdpSocketState {
  bool Found = false;
  std::uint64_t RxQueueBytes = 0;
  std::uint64_t Drops = 0;
};

// The service's socket as /proc/net/udp shows it: bytes waiting in its
// receive queue and the datagrams the kernel dropped because it was full.
TUdpSocketState ReadUdpSocket(int port) {
  char local[32];
  std::snprintf(local, sizeof local, "0100007F:%04X", static_cast<unsigned>(port));
  std::ifstream in("/proc/net/udp");
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string item; fields >> item;) {
      f.push_back(item);
    }
    if (f.size() < 13 || f[1] != local) {
      continue;
    }
    TUdpSocketState state;
    state.Found = true;
    const std::string& queues = f[4];  // tx_queue:rx_queue, hexadecimal
    state.RxQueueBytes = std::stoull(queues.substr(queues.find(':') + 1), nullptr, 16);
    state.Drops = std::stoull(f[12]);
    return state;
  }
  return {};
}

struct TProcessFigures {
  double CpuSeconds = 0;
  std::uint64_t HwmKiB = 0;  // peak resident set
  std::uint64_t RssKiB = 0;
};

TProcessFigures ReadProcess(pid_t pid) {
  TProcessFigures figures;
  {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Fields after the command name, which is in parentheses and may hold blanks.
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::vector<std::string> f;
    for (std::string item; rest >> item;) {
      f.push_back(item);
    }
    if (f.size() > 12) {
      // utime and stime are fields 14 and 15 of the whole line.
      const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
      figures.CpuSeconds = (std::stod(f[11]) + std::stod(f[12])) / ticks;
    }
  }
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    const auto value = [&line] { return std::stoull(line.substr(line.find(':') + 1)); };
    if (line.rfind("VmHWM:", 0) == 0) {
      figures.HwmKiB = value();
    } else if (line.rfind("VmRSS:", 0) == 0) {
      figures.RssKiB = value();
    }
  }
  return figures;
}

int FreeUdpPort() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("no free UDP port");
  }
  close(fd);
  return ntohs(address.sin_port);
}

std::map<std::string, std::string> KeyValues(std::string_view text) {
  std::map<std::string, std::string> values;
  std::istringstream in{std::string(text)};
  for (std::string item; in >> item;) {
    const std::size_t equals = item.find('=');
    if (equals != std::string::npos) {
      values[item.substr(0, equals)] = item.substr(equals + 1);
    }
  }
  return values;
}

std::size_t CountOccurrences(const std::string& path, std::string_view text) {
  std::ifstream in(path, std::ios::binary);
  std::string line;
  std::size_t count = 0;
  while (std::getline(in, line)) {
    count += line.find(text) != std::string::npos ? 1 : 0;
  }
  return count;
}

// ------------------------------------------------------------------- runs --

struct TRawFigures {
  double Rate = 0;   // rows/s
  double CpuUs = 0;  // CPU time of the client per row, microseconds
};

// The raw limit, measured before the runs (which take their offered rates
// from it) and again after them: a shared disk's fsync time drifts.
struct TRawLimit {
  TRawFigures Zel;    // through the service's own database layer
  TRawFigures Plain;  // bare ODBC, bound once
  TRawFigures ZelAfter;
  double Reference() const { return ZelAfter.Rate > 0 ? (Zel.Rate + ZelAfter.Rate) / 2 : Zel.Rate; }
};

struct TRunResult {
  std::string Database;
  std::string Offered;  // "25%" ... or "flat out"
  double OfferedRate = 0;
  double SendRate = 0;
  double SendLateMeanUs = 0;
  double LoadgenCpuShare = 0;  // CPU time of the load generator over its run time
  std::uint64_t Sent = 0;
  std::uint64_t Stored = 0;
  std::uint64_t Lost = 0;
  std::uint64_t KernelDrops = 0;
  std::uint64_t Failed = 0;
  int DropEpisodes = 0;  // 100 ms intervals of the load in which the kernel dropped datagrams
  double StoredRate = 0;
  double CpuPer100k = 0;
  double PeakRssMiB = 0;
  double RssAt1sMiB = 0;
  double RssLateGrowthKiB = 0;  // resident set growth over the second half of the load
  double Seconds = 0;           // wall time of the run, start to drained
  TRawLimit Raw;                // completed after the database's last run
  // A saturating run measures the raw limit right before and right after
  // itself as well, and is compared with their mean: the limit drifts.
  double LocalRaw = 0;
  double RawReference() const { return LocalRaw > 0 ? LocalRaw : Raw.Reference(); }
  double Ratio() const { return RawReference() > 0 ? StoredRate / RawReference() : 0; }
};

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

TRawLimit MeasureRaw(const TOptions& options, TDatabase& database, const char* mode) {
  database.Reset();
  TTempFolder folder;
  std::vector<std::string> environment =
      zel::test::CleanEnvironment({"ZEL_BENCH_CONNECTION=" + database.ConnectionString()});
  TChildProcess raw({options.Raw, "--rows", "40000", "--seconds", "3", "--mode", mode, "--sql",
                     std::string(kInsert)},
                    environment, folder.Path(), "raw");
  const std::optional<int> code = raw.Wait(120s);
  if (code != 0) {
    throw std::runtime_error("zel_odbc_raw failed: " + raw.Stderr());
  }
  TRawLimit limit;
  std::istringstream lines(raw.Stdout());
  for (std::string line; std::getline(lines, line);) {
    const auto values = KeyValues(line);
    TRawFigures figures;
    figures.Rate = values.count("rate") != 0 ? ToDouble(values.at("rate")) : 0;
    figures.CpuUs = values.count("cpu_us_per_row") != 0 ? ToDouble(values.at("cpu_us_per_row")) : 0;
    if (line.rfind("zel ", 0) == 0) {
      limit.Zel = figures;
    } else if (line.rfind("plain ", 0) == 0) {
      limit.Plain = figures;
    }
  }
  return limit;
}

// Starts the service on `port`, waits until it reports running and its socket
// is bound; the folder holds the executable's copy, its ini and its log.
std::unique_ptr<TServiceProcess> StartService(const TOptions& options, TDatabase& database,
                                              const std::string& folder, int port) {
  const std::string program = folder + "/zel_logger";
  std::filesystem::copy_file(options.Logger, program,
                             std::filesystem::copy_options::overwrite_existing);
  {
    std::ofstream ini(folder + "/zellog.ini");
    ini << "[zel]\nBindingIP=127.0.0.1\nBindingPort=" << port << "\n\n[sql]\n"
        << database.IniSql() << "Pattern=" << kPattern << "\n\n[sys]\nHaltOnErrors=0\n";
  }
  auto service = std::make_unique<TServiceProcess>(program);
  for (;;) {
    const auto report = service->NextReport(60s);
    if (!report) {
      throw std::runtime_error("the service did not report running");
    }
    if (report->CurrentState == kStateRunning) {
      break;
    }
  }
  // Running is reported before the start-up handler connects and binds.
  const auto deadline = TClock::now() + 60s;
  while (!ReadUdpSocket(port).Found) {
    if (TClock::now() > deadline) {
      throw std::runtime_error("the service did not bind its port");
    }
    std::this_thread::sleep_for(10ms);
  }
  if (CountOccurrences(folder + "/udplstnr.log", "failed") != 0) {
    std::ifstream log(folder + "/udplstnr.log");
    std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    throw std::runtime_error("the service failed to start:\n" + text);
  }
  return service;
}

void StopService(TServiceProcess& service) {
  service.Signal(SIGTERM);
  if (service.Child().Wait(60s) != 0) {
    throw std::runtime_error("the service did not stop cleanly");
  }
}

TRunResult RunOnce(const TOptions& options, TDatabase& database, const TRawLimit& raw,
                   double fraction, std::uint64_t count, bool capped) {
  TRunResult result;
  result.Database = database.Name();
  result.Raw = raw;
  if (fraction > 0) {
    double limit = raw.Zel.Rate;
    if (fraction >= 1) {
      result.LocalRaw = MeasureRaw(options, database, "zel").Zel.Rate;
      limit = result.LocalRaw;
    }
    result.OfferedRate = fraction * limit;
    char text[32];
    std::snprintf(text, sizeof text, "%.0f%%", fraction * 100);
    result.Offered = text;
    if (capped) {
      count = std::min<std::uint64_t>(
          count, static_cast<std::uint64_t>(std::ceil(result.OfferedRate * options.MaxSeconds)));
    }
  } else {
    result.Offered = "flat out";
  }
  if (count >= 1'000'000) {
    result.Offered += " (long)";
  }

  database.Reset();
  TTempFolder folder;
  const int port = FreeUdpPort();
  std::unique_ptr<TServiceProcess> service = StartService(options, database, folder.Path(), port);
  const pid_t pid = service->Pid();
  // Start-up (loading drivers, connecting) is not the cost of a datagram.
  const double cpuAtStart = ReadProcess(pid).CpuSeconds;

  const auto started = TClock::now();
  std::vector<std::string> arguments = {options.Loadgen, "--port", std::to_string(port), "--count",
                                        std::to_string(count)};
  if (result.OfferedRate > 0) {
    char rate[32];
    std::snprintf(rate, sizeof rate, "%.3f", result.OfferedRate);
    arguments.insert(arguments.end(), {"--rate", rate});
  }
  TChildProcess loadgen(arguments, zel::test::CleanEnvironment({}), folder.Path(), "loadgen");
  // While the load runs, the resident set is sampled: its value one second in,
  // and how much it still grows over the second half of the load.
  std::vector<std::pair<double, std::uint64_t>> rss;  // seconds since start, KiB
  std::optional<int> code;
  std::uint64_t drops = 0;
  while (!(code = loadgen.Wait(100ms))) {
    rss.emplace_back(std::chrono::duration<double>(TClock::now() - started).count(),
                     ReadProcess(pid).RssKiB);
    const std::uint64_t dropsNow = ReadUdpSocket(port).Drops;
    result.DropEpisodes += dropsNow > drops ? 1 : 0;
    drops = dropsNow;
  }
  if (!rss.empty()) {
    const double half = rss.back().first / 2;
    const auto at = [&rss](double seconds) {
      const auto it = std::find_if(rss.begin(), rss.end(), [seconds](const auto& sample) {
        return sample.first >= seconds;
      });
      return it == rss.end() ? rss.back().second : it->second;
    };
    result.RssAt1sMiB = static_cast<double>(at(1.0)) / 1024.0;
    result.RssLateGrowthKiB =
        static_cast<double>(rss.back().second) - static_cast<double>(at(half));
  }
  if (*code != 0) {
    throw std::runtime_error("zel_loadgen failed: " + loadgen.Stderr());
  }
  const auto sent = KeyValues(loadgen.Stdout());
  result.Sent = static_cast<std::uint64_t>(ToDouble(sent.at("sent")));
  result.SendRate = ToDouble(sent.at("rate"));
  result.SendLateMeanUs = ToDouble(sent.at("late_mean_us"));
  const double sendSeconds = ToDouble(sent.at("seconds"));
  result.LoadgenCpuShare = sendSeconds > 0 ? ToDouble(sent.at("cpu_s")) / sendSeconds : 0;

  // Drained: nothing left in the socket and every datagram accounted for as
  // stored, dropped by the kernel or failed; or no progress for 3 s.
  const std::string log = folder.Path() + "/udplstnr.log";
  std::uint64_t lastRows = 0;
  auto lastProgress = TClock::now();
  for (;;) {
    const TUdpSocketState socketState = ReadUdpSocket(port);
    const auto rows = static_cast<std::uint64_t>(database.Rows());
    const std::size_t failed = CountOccurrences(log, "sql comman execute failed");
    if (socketState.RxQueueBytes == 0 && rows + socketState.Drops + failed >= result.Sent) {
      break;
    }
    if (rows != lastRows) {
      lastRows = rows;
      lastProgress = TClock::now();
    } else if (TClock::now() - lastProgress > 3s) {
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  const TUdpSocketState socketState = ReadUdpSocket(port);
  const TProcessFigures process = ReadProcess(pid);
  result.Seconds = std::chrono::duration<double>(TClock::now() - started).count();
  StopService(*service);

  result.KernelDrops = socketState.Drops;
  result.Failed = CountOccurrences(log, "sql comman execute failed");
  result.Stored = static_cast<std::uint64_t>(database.Rows());
  result.Lost = result.Sent > result.Stored ? result.Sent - result.Stored : 0;
  const double span = database.StoredSpan();
  result.StoredRate =
      span > 0 && result.Stored > 1 ? static_cast<double>(result.Stored - 1) / span : 0;
  result.CpuPer100k = result.Stored > 0 ? (process.CpuSeconds - cpuAtStart) * 100000.0 /
                                              static_cast<double>(result.Stored)
                                        : 0;
  result.PeakRssMiB = static_cast<double>(process.HwmKiB) / 1024.0;
  if (result.LocalRaw > 0) {
    result.LocalRaw = (result.LocalRaw + MeasureRaw(options, database, "zel").Zel.Rate) / 2;
  }
  std::printf(
      "  %-9s %-14s sent %7llu at %8.0f/s  stored %7llu  lost %7llu (kernel drops %7llu in %d "
      "episodes)  %7.0f rows/s\n",
      result.Database.c_str(), result.Offered.c_str(), static_cast<unsigned long long>(result.Sent),
      result.SendRate, static_cast<unsigned long long>(result.Stored),
      static_cast<unsigned long long>(result.Lost),
      static_cast<unsigned long long>(result.KernelDrops), result.DropEpisodes, result.StoredRate);
  std::fflush(stdout);
  return result;
}

// ----------------------------------------------------------------- output --

void PrintTable(const std::vector<TRunResult>& results) {
  std::printf("\n%-9s %-14s %9s %8s %8s %8s %8s %6s %9s %8s %6s %8s %7s %7s %7s\n", "database",
              "offered", "offered/s", "sent", "stored", "lost", "k.drops", "failed", "stored/s",
              "raw/s", "ratio", "cpu/100k", "peakRSS", "RSS@1s", "late+");
  std::printf("%-9s %-14s %9s %8s %8s %8s %8s %6s %9s %8s %6s %8s %7s %7s %7s\n", "", "", "", "",
              "", "", "", "", "", "", "", "s", "MiB", "MiB", "KiB");
  for (const TRunResult& r : results) {
    std::printf(
        "%-9s %-14s %9.0f %8llu %8llu %8llu %8llu %6llu %9.0f %8.0f %6.2f %8.2f %7.1f %7.1f "
        "%7.0f\n",
        r.Database.c_str(), r.Offered.c_str(), r.OfferedRate > 0 ? r.OfferedRate : r.SendRate,
        static_cast<unsigned long long>(r.Sent), static_cast<unsigned long long>(r.Stored),
        static_cast<unsigned long long>(r.Lost), static_cast<unsigned long long>(r.KernelDrops),
        static_cast<unsigned long long>(r.Failed), r.StoredRate, r.RawReference(), r.Ratio(),
        r.CpuPer100k, r.PeakRssMiB, r.RssAt1sMiB, r.RssLateGrowthKiB);
  }
  std::printf("\n");
  // Per database: the raw limit, the highest offered fraction that lost
  // nothing, and the best stored rate against the raw limit.
  std::vector<std::string> databases;
  for (const TRunResult& r : results) {
    if (std::find(databases.begin(), databases.end(), r.Database) == databases.end()) {
      databases.push_back(r.Database);
    }
  }
  for (const std::string& database : databases) {
    double zeroLoss = 0;
    double best = 0;
    const TRunResult* any = nullptr;
    for (const TRunResult& r : results) {
      if (r.Database != database) {
        continue;
      }
      any = &r;
      best = std::max(best, r.Ratio());
      if (r.Lost == 0 && r.OfferedRate > 0 && r.Raw.Zel.Rate > 0) {
        zeroLoss = std::max(zeroLoss, r.OfferedRate / r.Raw.Zel.Rate);
      }
    }
    const TRawLimit& raw = any->Raw;
    std::printf(
        "%-9s raw zel_db %.0f rows/s before, %.0f after (%.1f us CPU/row); plain ODBC %.0f rows/s "
        "(%.1f us CPU/row)\n"
        "%-9s highest zero-loss offered rate %.2f x raw; best stored:raw %.2f\n",
        database.c_str(), raw.Zel.Rate, raw.ZelAfter.Rate, raw.Zel.CpuUs, raw.Plain.Rate,
        raw.Plain.CpuUs, "", zeroLoss, best);
  }
}

void WriteCsv(const std::string& path, const std::vector<TRunResult>& results) {
  const std::filesystem::path file(path);
  if (file.has_parent_path()) {
    std::filesystem::create_directories(file.parent_path());
  }
  std::ofstream out(path);
  out << "database,offered,offered_per_s,send_rate_per_s,send_late_mean_us,sent,stored,lost,"
         "kernel_drops,failed,stored_rows_per_s,raw_rows_per_s,ratio_stored_raw,"
         "raw_zel_before_rows_per_s,raw_zel_after_rows_per_s,raw_plain_rows_per_s,"
         "raw_zel_cpu_us_per_row,raw_plain_cpu_us_per_row,cpu_s_per_100k_rows,peak_rss_mib,"
         "rss_at_1s_mib,rss_late_growth_kib,run_seconds,drop_episodes_100ms,loadgen_cpu_share\n";
  for (const TRunResult& r : results) {
    char line[768];
    std::snprintf(
        line, sizeof line,
        "%s,%s,%.1f,%.1f,%.1f,%llu,%llu,%llu,%llu,%llu,%.1f,%.1f,%.3f,%.1f,%.1f,%.1f,"
        "%.2f,%.2f,%.3f,%.2f,%.2f,%.0f,%.1f,%d,%.3f\n",
        r.Database.c_str(), r.Offered.c_str(), r.OfferedRate, r.SendRate, r.SendLateMeanUs,
        static_cast<unsigned long long>(r.Sent), static_cast<unsigned long long>(r.Stored),
        static_cast<unsigned long long>(r.Lost), static_cast<unsigned long long>(r.KernelDrops),
        static_cast<unsigned long long>(r.Failed), r.StoredRate, r.RawReference(), r.Ratio(),
        r.Raw.Zel.Rate, r.Raw.ZelAfter.Rate, r.Raw.Plain.Rate, r.Raw.Zel.CpuUs, r.Raw.Plain.CpuUs,
        r.CpuPer100k, r.PeakRssMiB, r.RssAt1sMiB, r.RssLateGrowthKiB, r.Seconds, r.DropEpisodes,
        r.LoadgenCpuShare);
    out << line;
  }
  if (!out) {
    throw std::runtime_error("cannot write " + path);
  }
}

void BenchDatabase(const TOptions& options, TDatabase& database, std::vector<TRunResult>& results) {
  TRawLimit raw = MeasureRaw(options, database, "both");
  std::printf("  %-9s raw limit: zel_db %.0f rows/s, plain ODBC %.0f rows/s\n",
              database.Name().c_str(), raw.Zel.Rate, raw.Plain.Rate);
  std::fflush(stdout);
  const std::size_t first = results.size();
  for (const double fraction : options.Fractions) {
    results.push_back(RunOnce(options, database, raw, fraction, options.Count, true));
  }
  if (options.Long && std::find(options.LongDatabases.begin(), options.LongDatabases.end(),
                                database.Name()) != options.LongDatabases.end()) {
    // The memory run: a million datagrams at a rate that should store them
    // all, whatever time that takes.
    results.push_back(RunOnce(options, database, raw, 0.9, options.LongCount, false));
  }
  raw.ZelAfter = MeasureRaw(options, database, "zel").Zel;
  std::printf("  %-9s raw limit after the runs: zel_db %.0f rows/s\n", database.Name().c_str(),
              raw.ZelAfter.Rate);
  for (std::size_t i = first; i < results.size(); ++i) {
    results[i].Raw = raw;
  }
}

int Main(int argc, char** argv) {
  const TOptions options = ParseOptions(argc, argv);
  zel::test::TOdbcTestDrivers::Install();
  const std::string loadBefore = LoadAverage();
  // Every process of the benchmark (the PostgreSQL cluster, the raw loop, the
  // service, the load generator) inherits this priority: on a machine shared
  // with background work it stands in for the machine a relay would have to
  // itself. Raw limit and service run alike, so the comparison stays fair.
  errno = 0;
  if (setpriority(PRIO_PROCESS, 0, options.Nice) != 0) {
    std::printf("priority: nice %d refused (%s); running at nice %d\n", options.Nice,
                std::strerror(errno), getpriority(PRIO_PROCESS, 0));
  } else {
    std::printf("priority: nice %d for every benchmark process\n", options.Nice);
  }
  std::vector<TRunResult> results;
  const auto wants = [&](std::string_view name) {
    return std::find(options.Databases.begin(), options.Databases.end(), name) !=
           options.Databases.end();
  };
  if (wants("sqlite")) {
    TSqliteDatabase sqlite;
    BenchDatabase(options, sqlite, results);
  }
  if (wants("pg-sync") || wants("pg-async")) {
    TPgCluster cluster;
    for (const bool synchronous : {true, false}) {
      if (wants(synchronous ? "pg-sync" : "pg-async")) {
        TPgDatabase pg(cluster, synchronous);
        BenchDatabase(options, pg, results);
      }
    }
  }
  PrintTable(results);
  std::printf("load average (1, 5, 15 min) before %s, after %s\n", loadBefore.c_str(),
              LoadAverage().c_str());
  WriteCsv(options.Csv, results);
  std::printf("\nCSV: %s\n", options.Csv.c_str());
  return 0;
}

}  // namespace
}  // namespace zel::bench

int main(int argc, char** argv) {
  try {
    return zel::bench::Main(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zel_bench: %s\n", e.what());
    return 1;
  }
}
