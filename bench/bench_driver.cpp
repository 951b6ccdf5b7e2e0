// zel_bench: runs the relay against its database's own limit, and side by
// side with a peer relay at fixed rates; prints the tables and writes them as
// CSV, with the data of the comparison's picture.
//
// Part one, for each database configuration of --db (see BenchDatabase.h):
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
//      distinct sequence numbers, time from first to last stored row), from
//      /proc/net/udp (the kernel's drop count for the service's socket), from
//      /proc/PID (CPU time from ready to drained, peak and sampled RSS of the
//      service) and from its activity log (failed statements); once the
//      service has stopped, the counts of its last status words are checked
//      against them (printed under each run, and as a table at the end):
//      received - stored - failed - oversize = 0, stored = the rows, failed =
//      the failures logged, dropped by the kernel = /proc/net/udp's drops,
//      and received + dropped by the kernel = sent.
// A run offers N datagrams or as many as fit in --max-seconds at its rate,
// whichever is fewer, so that slow configurations stay within the time. The
// 110 % rate keeps the service busy without flooding the machine: its stored
// rate is the relay's throughput; flat out shows what a flood costs. A run at
// 100 % or more measures the raw limit again right before it (its rate is
// taken from that) and right after it, and is compared with their mean.
//
// Part two, the comparison with a peer, for each database of --peer-db: the raw limit
// before and after, and for each rate of --rates (datagrams per second, and
// flat out), one run of N datagrams for each relay mode: zel_logger with each
// GroupCommit of --group-commit (0: the key left out, autocommit), on the
// databases of --spool-db zel_logger with GroupCommit=1000 and a spool, and on
// the databases of --rsyslog-db rsyslog with its default queue and with its
// action queue (see BenchRelay.h). The modes take turns
// at each rate, so that all of them meet the same state of the machine. It
// prints the runs, a summary per database (loss and stored rows/s per relay
// and rate) and the figures against the targets of group commit and of the
// spool without an outage, and writes
// them to --peer-csv, with one gnuplot data file per database next to it
// (<folder>/peer-<database>.dat: a block per relay mode).
//
// Both parts run by default; --peer runs only the comparison (with
// GroupCommit 0 and 1000 unless --group-commit says otherwise: a few minutes),
// and --db or --fractions without --peer only part one.
//
// Part three, run alone with --outage: the database away (BenchOutage.h), on
// pg-durable, for zel_logger with GroupCommit=1000 with a spool and without,
// and rsyslog with its default queue and with its action queue; for each shape
// of --outage-shapes. It prints each run, a table and the figures against the
// spool's targets, and writes them to --outage-csv.
//
// Options: --count N (100000), --max-seconds S (25), --db LIST (sqlite,
// pg-sync,pg-async; pg-durable too), --fractions LIST (0.25,0.5,0.9,1.1,flat),
// --long (one more run of 1,000,000 datagrams at 90 % for the memory figures,
// no time cap, for the databases of --long-db LIST: sqlite,pg-async), --csv
// PATH (bench/out/results.csv), --peer, --peer-db LIST (pg-durable,
// pg-async,sqlite), --rates LIST (5000,20000,50000,flat), --group-commit LIST
// (0,100,1000), --receive-buffer BYTES (zel_logger's [zel] ReceiveBuffer in
// every mode of the comparison; 0, the default, leaves the key out and the
// system's default buffer), --rsyslog-db LIST (pg-durable), --rsyslogd PATH
// (/usr/sbin/rsyslogd; without it the comparison leaves rsyslog out),
// --peer-csv PATH (bench/out/peer.csv), --spool-db LIST (pg-durable; none
// leaves the spool out of the comparison), --nice N (-10: the priority of
// every benchmark process, so that background work on a shared machine
// weighs little; 0 leaves it alone), --outage, --outage-shapes LIST
// (2000:20:5:10,20000:60:5:30:spooling: RATE:SECONDS:STOP_AT:STOP_FOR, the
// server stopped STOP_AT seconds into a load of RATE datagrams a second for
// SECONDS and started again STOP_FOR seconds after the stop began; "spooling"
// runs only the relays that keep datagrams during an outage), --outage-settle
// S (45: how long a run waits for a new row before it ends with datagrams
// unaccounted for; longer than rsyslog's 30 s between retries),
// --outage-csv PATH (bench/out/outage.csv).
//
// Single-threaded; child processes only. Must run on the main thread (the
// PostgreSQL cluster is tied to it) and as root or a user that can run
// PostgreSQL's tools.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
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

#include "BenchDatabase.h"
#include "BenchMain.h"
#include "BenchOutage.h"
#include "BenchRelay.h"
#include "BenchText.h"
#include "OdbcTestDrivers.h"
#include "ServiceProcess.h"

namespace zel::bench {
namespace {

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;
using zel::test::TChildProcess;
using zel::test::TTempFolder;

constexpr std::string_view kInsert = "insert into syslog(message) values (?)";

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
  // Which parts run: both unless narrowed (see the top of this file).
  bool Fractional = true;
  bool Compare = true;
  std::vector<std::string> PeerDatabases = {"pg-durable", "pg-async", "sqlite"};
  std::vector<double> Rates = {5000, 20000, 50000, 0};  // 0: flat out
  std::vector<int> GroupCommits = {0, 100, 1000};
  int ReceiveBuffer = 0;  // zel_logger's [zel] ReceiveBuffer in the comparison; 0: left out
  std::vector<std::string> RsyslogDatabases = {"pg-durable"};
  // zel_logger with GroupCommit=1000 and a spool joins the comparison here.
  std::vector<std::string> SpoolDatabases = {"pg-durable"};
  std::string Rsyslogd = "/usr/sbin/rsyslogd";
  std::string PeerCsv = "bench/out/peer.csv";
  // The outage scenario (BenchOutage.h), run only with --outage.
  bool Outage = false;
  std::vector<TOutageShape> OutageShapes = ParseOutageShapes("2000:20:5:10,20000:60:5:30:spooling");
  double OutageSettle = 45;
  std::string OutageCsv = "bench/out/outage.csv";
};

// The GroupCommit of zel_logger with a spool, in the comparison and the outages.
constexpr int kSpoolGroupCommit = 1000;

TOptions ParseOptions(int argc, char** argv) {
  TOptions options;
  bool peerOnly = false;
  bool narrowed = false;  // --db or --fractions
  bool groupCommitsGiven = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view name = argv[i];
    if (name == "--long") {
      options.Long = true;
      continue;
    }
    if (name == "--peer") {
      peerOnly = true;
      continue;
    }
    if (name == "--outage") {
      options.Outage = true;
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
      narrowed = true;
    } else if (name == "--fractions") {
      narrowed = true;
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
    } else if (name == "--peer-db") {
      options.PeerDatabases = SplitList(value);
    } else if (name == "--rates") {
      options.Rates.clear();
      for (const std::string& item : SplitList(value)) {
        options.Rates.push_back(item == "flat" ? 0 : ToDouble(item));
      }
    } else if (name == "--group-commit") {
      groupCommitsGiven = true;
      options.GroupCommits.clear();
      for (const std::string& item : SplitList(value)) {
        options.GroupCommits.push_back(static_cast<int>(ToDouble(item)));
      }
    } else if (name == "--receive-buffer") {
      options.ReceiveBuffer = static_cast<int>(ToDouble(value));
    } else if (name == "--rsyslog-db") {
      options.RsyslogDatabases = SplitList(value);
    } else if (name == "--spool-db") {
      options.SpoolDatabases = value == "none" ? std::vector<std::string>{} : SplitList(value);
    } else if (name == "--outage-shapes") {
      options.OutageShapes = ParseOutageShapes(value);
    } else if (name == "--outage-settle") {
      options.OutageSettle = ToDouble(value);
    } else if (name == "--outage-csv") {
      options.OutageCsv = value;
    } else if (name == "--rsyslogd") {
      options.Rsyslogd = value;
    } else if (name == "--peer-csv") {
      options.PeerCsv = value;
    } else {
      throw std::runtime_error("unknown option " + std::string(name));
    }
  }
  if (peerOnly && !groupCommitsGiven) {
    // The quick comparison: autocommit and the largest group only.
    options.GroupCommits = {0, 1000};
  }
  options.Fractional = !peerOnly && !options.Outage;
  options.Compare = (peerOnly || !narrowed) && !options.Outage;
  return options;
}

bool Contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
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
  std::string Relay;    // TRelayMode::Label()
  std::string Offered;  // "25%" ... or "5000/s" ... or "flat out"
  double OfferedRate = 0;
  double SendRate = 0;
  double SendLateMeanUs = 0;
  double LoadgenCpuShare = 0;  // CPU time of the load generator over its run time
  std::uint64_t Sent = 0;
  std::uint64_t Stored = 0;
  std::uint64_t Lost = 0;     // sequence numbers sent but not stored
  std::uint64_t Doubled = 0;  // rows beyond one per sequence number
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
  // zel_logger's final status counts, and whether they agree with the
  // figures read from the database, its log and /proc (CountsAgree).
  std::optional<TRelayCounts> Counts;
  // A saturating run measures the raw limit right before and right after
  // itself as well, and is compared with their mean: the limit drifts.
  double LocalRaw = 0;
  double RawReference() const { return LocalRaw > 0 ? LocalRaw : Raw.Reference(); }
  double Ratio() const { return RawReference() > 0 ? StoredRate / RawReference() : 0; }
  double LostPercent() const {
    return Sent > 0 ? 100.0 * static_cast<double>(Lost) / static_cast<double>(Sent) : 0;
  }
  // received - stored - failed - oversize - refused (- spooled - dropped
  // with the spool full): 0 once the relay is quiet.
  long long Unaccounted() const {
    return Counts ? static_cast<long long>(Counts->Received) -
                        static_cast<long long>(Counts->Handled() + Counts->Spooled +
                                               Counts->SpoolDrops)
                  : 0;
  }
  bool CountsAgree() const {
    return Counts && Unaccounted() == 0 && Counts->Stored == Stored && Counts->Failed == Failed &&
           Counts->KernelDrops == KernelDrops && Counts->Received + Counts->KernelDrops == Sent;
  }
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

// Offers `count` datagrams at result.OfferedRate (0: flat out) to a fresh
// relay of `mode` writing to an emptied table, waits until it is drained and
// fills in the measured figures of `result`.
void Offer(const TOptions& options, const TRelayMode& mode, TDatabase& database,
           std::uint64_t count, TRunResult& result) {
  result.Database = database.Name();
  result.Relay = mode.Label();
  database.Reset();
  TTempFolder folder;
  const int port = FreeUdpPort();
  const std::unique_ptr<TRelay> relay =
      StartRelay(mode, {options.Logger, options.Rsyslogd}, database, folder.Path(), port);
  const pid_t pid = relay->Pid();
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
  // stored, dropped by the kernel or failed; or no progress for 3 s (a relay
  // that queues datagrams of its own and drops some there).
  std::uint64_t lastRows = 0;
  auto lastProgress = TClock::now();
  for (;;) {
    const TUdpSocketState socketState = ReadUdpSocket(port);
    const auto rows = static_cast<std::uint64_t>(database.Rows());
    if (socketState.RxQueueBytes == 0 &&
        rows + socketState.Drops + relay->Failed() >= result.Sent) {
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
  result.Failed = relay->Failed();
  relay->Stop();
  result.Counts = relay->FinalCounts();

  result.KernelDrops = socketState.Drops;
  result.Stored = static_cast<std::uint64_t>(database.Rows());
  // Loss by sequence numbers: a datagram stored twice does not make up for one lost.
  const auto distinct = static_cast<std::uint64_t>(database.DistinctSequences());
  result.Doubled = result.Stored > distinct ? result.Stored - distinct : 0;
  result.Lost = result.Sent > distinct ? result.Sent - distinct : 0;
  const double span = database.StoredSpan();
  result.StoredRate =
      span > 0 && result.Stored > 1 ? static_cast<double>(result.Stored - 1) / span : 0;
  result.CpuPer100k = result.Stored > 0 ? (process.CpuSeconds - cpuAtStart) * 100000.0 /
                                              static_cast<double>(result.Stored)
                                        : 0;
  result.PeakRssMiB = static_cast<double>(process.HwmKiB) / 1024.0;
}

void PrintRun(const TRunResult& result) {
  std::printf(
      "  %-10s %-33s %-14s sent %7llu at %8.0f/s  stored %7llu  lost %7llu (kernel drops %7llu "
      "in %d episodes)  %7.0f rows/s\n",
      result.Database.c_str(), result.Relay.c_str(), result.Offered.c_str(),
      static_cast<unsigned long long>(result.Sent), result.SendRate,
      static_cast<unsigned long long>(result.Stored), static_cast<unsigned long long>(result.Lost),
      static_cast<unsigned long long>(result.KernelDrops), result.DropEpisodes, result.StoredRate);
  if (result.Counts) {
    std::printf("  %-10s status counts: %s; unaccounted %lld: %s\n", "",
                RelayCountsText(*result.Counts).c_str(), result.Unaccounted(),
                result.CountsAgree() ? "agree" : "DISAGREE");
  }
  std::fflush(stdout);
}

// zel_logger's final status counts of each run against what the database, its
// activity log and /proc/net/udp say.
void PrintCountsCheck(const std::vector<TRunResult>& results) {
  std::printf(
      "\nstatus counts against the figures (received - stored - failed - oversize, with a spool "
      "also - spooled - dropped (spool full), = unaccounted; rows, failures logged, "
      "/proc/net/udp drops, sent):\n");
  std::printf("%-10s %-33s %-14s %8s %8s %6s %8s %8s %5s %8s %6s %8s %8s %s\n", "database", "relay",
              "offered", "received", "stored", "failed", "oversize", "k.drops", "unacc", "rows",
              "logged", "proc", "sent", "");
  std::size_t checked = 0;
  std::size_t agreeing = 0;
  for (const TRunResult& r : results) {
    if (!r.Counts) {
      continue;
    }
    ++checked;
    agreeing += r.CountsAgree() ? 1U : 0U;
    const TRelayCounts& c = *r.Counts;
    std::printf(
        "%-10s %-33s %-14s %8llu %8llu %6llu %8llu %8llu %5lld %8llu %6llu %8llu %8llu %s\n",
        r.Database.c_str(), r.Relay.c_str(), r.Offered.c_str(),
        static_cast<unsigned long long>(c.Received), static_cast<unsigned long long>(c.Stored),
        static_cast<unsigned long long>(c.Failed), static_cast<unsigned long long>(c.Oversize),
        static_cast<unsigned long long>(c.KernelDrops), r.Unaccounted(),
        static_cast<unsigned long long>(r.Stored), static_cast<unsigned long long>(r.Failed),
        static_cast<unsigned long long>(r.KernelDrops), static_cast<unsigned long long>(r.Sent),
        r.CountsAgree() ? "agree" : "DISAGREE");
  }
  std::printf("%zu of %zu runs agree\n", agreeing, checked);
}

// A run of the service in autocommit at `fraction` of the raw limit (0: flat out).
TRunResult RunOnce(const TOptions& options, TDatabase& database, const TRawLimit& raw,
                   double fraction, std::uint64_t count, bool capped) {
  TRunResult result;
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
  Offer(options, TRelayMode{}, database, count, result);
  if (result.LocalRaw > 0) {
    result.LocalRaw = (result.LocalRaw + MeasureRaw(options, database, "zel").Zel.Rate) / 2;
  }
  PrintRun(result);
  return result;
}

// ----------------------------------------------------------------- output --

// Calls `function` with each value of `field` once, in the order of first appearance.
template <class TFunction>
void ForEachName(const std::vector<TRunResult>& results, std::string TRunResult::*field,
                 TFunction&& function) {
  std::vector<std::string> seen;
  for (const TRunResult& r : results) {
    if (!Contains(seen, r.*field)) {
      seen.push_back(r.*field);
      function(r.*field);
    }
  }
}

void PrintTable(const std::vector<TRunResult>& results) {
  std::printf("\n%-10s %-14s %9s %8s %8s %8s %8s %6s %9s %8s %6s %8s %7s %7s %7s\n", "database",
              "offered", "offered/s", "sent", "stored", "lost", "k.drops", "failed", "stored/s",
              "raw/s", "ratio", "cpu/100k", "peakRSS", "RSS@1s", "late+");
  std::printf("%-10s %-14s %9s %8s %8s %8s %8s %6s %9s %8s %6s %8s %7s %7s %7s\n", "", "", "", "",
              "", "", "", "", "", "", "", "s", "MiB", "MiB", "KiB");
  for (const TRunResult& r : results) {
    std::printf(
        "%-10s %-14s %9.0f %8llu %8llu %8llu %8llu %6llu %9.0f %8.0f %6.2f %8.2f %7.1f %7.1f "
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
  ForEachName(results, &TRunResult::Database, [&](const std::string& database) {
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
        "%-10s raw zel_db %.0f rows/s before, %.0f after (%.1f us CPU/row); plain ODBC %.0f rows/s "
        "(%.1f us CPU/row)\n"
        "%-10s highest zero-loss offered rate %.2f x raw; best stored:raw %.2f\n",
        database.c_str(), raw.Zel.Rate, raw.ZelAfter.Rate, raw.Zel.CpuUs, raw.Plain.Rate,
        raw.Plain.CpuUs, "", zeroLoss, best);
  });
}

// The last CSV columns of a run, ending its line: zel_logger's received count,
// what it leaves unaccounted, and whether its counts agree (empty for a relay
// that reports none).
std::string StatusCountsCsv(const TRunResult& r) {
  if (!r.Counts) {
    return ",,,\n";
  }
  return "," + std::to_string(r.Counts->Received) + "," + std::to_string(r.Unaccounted()) + "," +
         (r.CountsAgree() ? "1" : "0") + "\n";
}

void WriteCsv(const std::string& path, const std::vector<TRunResult>& results) {
  std::ofstream out = CreateResultFile(path);
  out << "database,offered,offered_per_s,send_rate_per_s,send_late_mean_us,sent,stored,lost,"
         "kernel_drops,failed,stored_rows_per_s,raw_rows_per_s,ratio_stored_raw,"
         "raw_zel_before_rows_per_s,raw_zel_after_rows_per_s,raw_plain_rows_per_s,"
         "raw_zel_cpu_us_per_row,raw_plain_cpu_us_per_row,cpu_s_per_100k_rows,peak_rss_mib,"
         "rss_at_1s_mib,rss_late_growth_kib,run_seconds,drop_episodes_100ms,loadgen_cpu_share,"
         "status_received,status_unaccounted,status_counts_agree\n";
  for (const TRunResult& r : results) {
    char line[768];
    std::snprintf(
        line, sizeof line,
        "%s,%s,%.1f,%.1f,%.1f,%llu,%llu,%llu,%llu,%llu,%.1f,%.1f,%.3f,%.1f,%.1f,%.1f,"
        "%.2f,%.2f,%.3f,%.2f,%.2f,%.0f,%.1f,%d,%.3f",
        r.Database.c_str(), r.Offered.c_str(), r.OfferedRate, r.SendRate, r.SendLateMeanUs,
        static_cast<unsigned long long>(r.Sent), static_cast<unsigned long long>(r.Stored),
        static_cast<unsigned long long>(r.Lost), static_cast<unsigned long long>(r.KernelDrops),
        static_cast<unsigned long long>(r.Failed), r.StoredRate, r.RawReference(), r.Ratio(),
        r.Raw.Zel.Rate, r.Raw.ZelAfter.Rate, r.Raw.Plain.Rate, r.Raw.Zel.CpuUs, r.Raw.Plain.CpuUs,
        r.CpuPer100k, r.PeakRssMiB, r.RssAt1sMiB, r.RssLateGrowthKiB, r.Seconds, r.DropEpisodes,
        r.LoadgenCpuShare);
    out << line << StatusCountsCsv(r);
  }
  if (!out) {
    throw std::runtime_error("cannot write " + path);
  }
}

void BenchDatabase(const TOptions& options, TDatabase& database, std::vector<TRunResult>& results) {
  TRawLimit raw = MeasureRaw(options, database, "both");
  std::printf("  %-10s raw limit: zel_db %.0f rows/s, plain ODBC %.0f rows/s\n",
              database.Name().c_str(), raw.Zel.Rate, raw.Plain.Rate);
  std::fflush(stdout);
  const std::size_t first = results.size();
  for (const double fraction : options.Fractions) {
    results.push_back(RunOnce(options, database, raw, fraction, options.Count, true));
  }
  if (options.Long && Contains(options.LongDatabases, database.Name())) {
    // The memory run: a million datagrams at a rate that should store them
    // all, whatever time that takes.
    results.push_back(RunOnce(options, database, raw, 0.9, options.LongCount, false));
  }
  raw.ZelAfter = MeasureRaw(options, database, "zel").Zel;
  std::printf("  %-10s raw limit after the runs: zel_db %.0f rows/s\n", database.Name().c_str(),
              raw.ZelAfter.Rate);
  for (std::size_t i = first; i < results.size(); ++i) {
    results[i].Raw = raw;
  }
}

// -------------------------------------------------------- the comparison --

// zel_logger with each GroupCommit, then with GroupCommit=1000 and a spool
// where it runs, then rsyslog with its default queue and with its action
// queue where it runs. The picture's colours follow this order.
std::vector<TRelayMode> PeerModes(const TOptions& options, const std::string& database,
                                  bool withRsyslog) {
  std::vector<TRelayMode> modes;
  for (const int groupCommit : options.GroupCommits) {
    modes.push_back({TRelayMode::TProgram::Zel, groupCommit, options.ReceiveBuffer});
  }
  if (Contains(options.SpoolDatabases, database)) {
    modes.push_back({TRelayMode::TProgram::Zel, kSpoolGroupCommit, options.ReceiveBuffer, true});
  }
  if (withRsyslog && Contains(options.RsyslogDatabases, database)) {
    modes.push_back({TRelayMode::TProgram::Rsyslog, 0});
    modes.push_back({TRelayMode::TProgram::Rsyslog, 0, 0, true});
  }
  return modes;
}

void ComparePeer(const TOptions& options, TDatabase& database, bool withRsyslog,
                 std::vector<TRunResult>& results) {
  TRawLimit raw;
  raw.Zel = MeasureRaw(options, database, "zel").Zel;
  std::printf("  %-10s raw limit: zel_db %.0f rows/s\n", database.Name().c_str(), raw.Zel.Rate);
  std::fflush(stdout);
  const std::size_t first = results.size();
  const std::vector<TRelayMode> modes = PeerModes(options, database.Name(), withRsyslog);
  for (const double rate : options.Rates) {
    for (const TRelayMode& mode : modes) {
      TRunResult result;
      result.OfferedRate = rate;
      result.Offered = RateLabel(rate);
      Offer(options, mode, database, options.Count, result);
      PrintRun(result);
      results.push_back(result);
    }
  }
  raw.ZelAfter = MeasureRaw(options, database, "zel").Zel;
  std::printf("  %-10s raw limit after the runs: zel_db %.0f rows/s\n", database.Name().c_str(),
              raw.ZelAfter.Rate);
  for (std::size_t i = first; i < results.size(); ++i) {
    results[i].Raw = raw;
  }
}

const TRunResult* FindRun(const std::vector<TRunResult>& results, const std::string& database,
                          const std::string& relay, double rate) {
  for (const TRunResult& r : results) {
    if (r.Database == database && r.Relay == relay && r.OfferedRate == rate) {
      return &r;
    }
  }
  return nullptr;
}

void PrintPeerTable(const std::vector<TRunResult>& results) {
  std::printf("\n%-10s %-33s %9s %7s %7s %7s %6s %5s %7s %6s %9s %8s %6s %8s %7s\n", "database",
              "relay", "offered/s", "sent", "stored", "lost", "lost%", "dup", "k.drops", "failed",
              "stored/s", "raw/s", "st:raw", "cpu/100k", "peakRSS");
  std::printf("%-10s %-33s %9s %7s %7s %7s %6s %5s %7s %6s %9s %8s %6s %8s %7s\n", "", "", "", "",
              "", "", "", "", "", "", "", "", "", "s", "MiB");
  for (const TRunResult& r : results) {
    std::printf(
        "%-10s %-33s %9.0f %7llu %7llu %7llu %6.1f %5llu %7llu %6llu %9.0f %8.0f %6.2f %8.2f "
        "%7.1f\n",
        r.Database.c_str(), r.Relay.c_str(), r.OfferedRate > 0 ? r.OfferedRate : r.SendRate,
        static_cast<unsigned long long>(r.Sent), static_cast<unsigned long long>(r.Stored),
        static_cast<unsigned long long>(r.Lost), r.LostPercent(),
        static_cast<unsigned long long>(r.Doubled), static_cast<unsigned long long>(r.KernelDrops),
        static_cast<unsigned long long>(r.Failed), r.StoredRate, r.RawReference(), r.Ratio(),
        r.CpuPer100k, r.PeakRssMiB);
  }
  // Per database, the picture in figures: loss and stored rows/s per relay
  // (rows) and offered rate (columns).
  ForEachName(results, &TRunResult::Database, [&](const std::string& database) {
    std::vector<double> rates;
    const TRunResult* any = nullptr;
    for (const TRunResult& r : results) {
      if (r.Database == database) {
        any = &r;
        if (std::find(rates.begin(), rates.end(), r.OfferedRate) == rates.end()) {
          rates.push_back(r.OfferedRate);
        }
      }
    }
    std::printf("\n%s (raw limit %.0f rows/s before, %.0f after): lost, stored rows/s\n",
                database.c_str(), any->Raw.Zel.Rate, any->Raw.ZelAfter.Rate);
    std::printf("  %-33s", "relay \\ offered");
    for (const double rate : rates) {
      std::printf(" %21s", RateLabel(rate).c_str());
    }
    std::printf("\n");
    ForEachName(results, &TRunResult::Relay, [&](const std::string& relay) {
      std::string line;
      for (const double rate : rates) {
        const TRunResult* r = FindRun(results, database, relay, rate);
        char cell[64] = "-";
        if (r != nullptr && r->Lost == 0) {
          std::snprintf(cell, sizeof cell, "0 lost %6.1fk/s", r->StoredRate / 1000);
        } else if (r != nullptr) {
          std::snprintf(cell, sizeof cell, "%5.1f%% lost %6.1fk/s", r->LostPercent(),
                        r->StoredRate / 1000);
        }
        char padded[80];
        std::snprintf(padded, sizeof padded, " %21s", cell);
        line += padded;
      }
      if (FindRun(results, database, relay, rates.front()) != nullptr) {
        std::printf("  %-33s%s\n", relay.c_str(), line.c_str());
      }
    });
  });
}

// The figures group commit is to reach, for each mode with GroupCommit >= 2,
// and those autocommit is to keep.
void PrintTargets(const TOptions& options, const std::vector<TRunResult>& results) {
  const auto verdict = [](bool met) { return met ? "met" : "NOT met"; };
  const auto bestStored = [&](const std::string& database, const std::string& relay) {
    const TRunResult* best = nullptr;
    for (const TRunResult& r : results) {
      if (r.Database == database && r.Relay == relay &&
          (best == nullptr || r.StoredRate > best->StoredRate)) {
        best = &r;
      }
    }
    return best;
  };
  const auto peakRss = [&](const std::string& relay) {
    double peak = 0;
    for (const TRunResult& r : results) {
      peak = r.Relay == relay ? std::max(peak, r.PeakRssMiB) : peak;
    }
    return peak;
  };
  std::printf(
      "\ntargets (same run; a service that does not know GroupCommit runs those modes in "
      "autocommit):\n");
  const std::string rsyslog = TRelayMode{TRelayMode::TProgram::Rsyslog, 0}.Label();
  for (const int groupCommit : options.GroupCommits) {
    const std::string relay = TRelayMode{TRelayMode::TProgram::Zel, groupCommit}.Label();
    if (groupCommit < 2) {
      std::printf("  %s: peak RSS %.1f MiB (target < 16): %s\n", relay.c_str(), peakRss(relay),
                  verdict(peakRss(relay) < 16));
      for (const char* database : {"sqlite", "pg-async"}) {
        if (const TRunResult* best = bestStored(database, relay)) {
          std::printf("    %-10s best stored:raw %.2f (%s)\n", database, best->Ratio(),
                      best->Offered.c_str());
        }
      }
      continue;
    }
    std::printf("  %s: peak RSS %.1f MiB (target < 16): %s\n", relay.c_str(), peakRss(relay),
                verdict(peakRss(relay) < 16));
    for (const double rate : {5000.0, 20000.0}) {
      if (const TRunResult* r = FindRun(results, "pg-durable", relay, rate)) {
        std::printf("    pg-durable at %-8s lost %llu (target 0): %s\n", r->Offered.c_str(),
                    static_cast<unsigned long long>(r->Lost), verdict(r->Lost == 0));
      }
    }
    const TRunResult* ours = FindRun(results, "pg-durable", relay, 50000);
    const TRunResult* peer = FindRun(results, "pg-durable", rsyslog, 50000);
    if (ours != nullptr && peer != nullptr && peer->StoredRate > 0) {
      const double times = ours->StoredRate / peer->StoredRate;
      std::printf(
          "    pg-durable at 50000/s  %.0f rows/s, rsyslog %.0f: %.2f x (target >= 2): %s\n",
          ours->StoredRate, peer->StoredRate, times, verdict(times >= 2));
    }
    for (const auto& [database, factor] : {std::pair{"sqlite", 3.0}, std::pair{"pg-async", 2.0}}) {
      if (const TRunResult* best = bestStored(database, relay)) {
        std::printf("    %-10s best %.0f rows/s (%s) = %.2f x raw (target >= %.0f): %s\n", database,
                    best->StoredRate, best->Offered.c_str(), best->Ratio(), factor,
                    verdict(best->Ratio() >= factor));
      }
    }
  }
}

// The figures the spool is to reach without an outage: nothing lost while
// the receive queue overflows into the spool, and a multiple of rsyslog with
// its action queue (the configuration that keeps lines while the database is
// away) at 50,000/s.
void PrintSpoolTargets(const std::vector<TRunResult>& results) {
  const auto verdict = [](bool met) { return met ? "met" : "NOT met"; };
  const std::string relay =
      TRelayMode{TRelayMode::TProgram::Zel, kSpoolGroupCommit, 0, true}.Label();
  const std::string peer = TRelayMode{TRelayMode::TProgram::Rsyslog, 0, 0, true}.Label();
  if (FindRun(results, "pg-durable", relay, 5000) == nullptr &&
      FindRun(results, "pg-durable", relay, 20000) == nullptr &&
      FindRun(results, "pg-durable", relay, 50000) == nullptr) {
    return;
  }
  std::printf("  %s, no outage:\n", relay.c_str());
  for (const double rate : {5000.0, 20000.0, 50000.0}) {
    if (const TRunResult* r = FindRun(results, "pg-durable", relay, rate)) {
      std::printf("    pg-durable at %-8s lost %llu (target 0): %s\n", r->Offered.c_str(),
                  static_cast<unsigned long long>(r->Lost), verdict(r->Lost == 0));
    }
  }
  const TRunResult* ours = FindRun(results, "pg-durable", relay, 50000);
  const TRunResult* theirs = FindRun(results, "pg-durable", peer, 50000);
  if (ours != nullptr && theirs != nullptr && theirs->StoredRate > 0) {
    const double times = ours->StoredRate / theirs->StoredRate;
    std::printf("    pg-durable at 50000/s  %.0f rows/s, %s %.0f: %.2f x (target >= 3): %s\n",
                ours->StoredRate, peer.c_str(), theirs->StoredRate, times, verdict(times >= 3));
  }
}

void WritePeerCsv(const std::string& path, const std::vector<TRunResult>& results) {
  std::ofstream out(path);
  out << "database,relay,offered,offered_per_s,send_rate_per_s,sent,stored,lost,lost_percent,"
         "doubled,kernel_drops,failed,stored_rows_per_s,raw_zel_before_rows_per_s,"
         "raw_zel_after_rows_per_s,ratio_stored_raw,cpu_s_per_100k_rows,peak_rss_mib,"
         "run_seconds,drop_episodes_100ms,loadgen_cpu_share,status_received,status_unaccounted,"
         "status_counts_agree\n";
  for (const TRunResult& r : results) {
    char line[768];
    std::snprintf(
        line, sizeof line,
        "%s,%s,%s,%.1f,%.1f,%llu,%llu,%llu,%.3f,%llu,%llu,%llu,%.1f,%.1f,%.1f,%.3f,%.3f,"
        "%.2f,%.1f,%d,%.3f",
        r.Database.c_str(), r.Relay.c_str(), r.Offered.c_str(), r.OfferedRate, r.SendRate,
        static_cast<unsigned long long>(r.Sent), static_cast<unsigned long long>(r.Stored),
        static_cast<unsigned long long>(r.Lost), r.LostPercent(),
        static_cast<unsigned long long>(r.Doubled), static_cast<unsigned long long>(r.KernelDrops),
        static_cast<unsigned long long>(r.Failed), r.StoredRate, r.Raw.Zel.Rate,
        r.Raw.ZelAfter.Rate, r.Ratio(), r.CpuPer100k, r.PeakRssMiB, r.Seconds, r.DropEpisodes,
        r.LoadgenCpuShare);
    out << line << StatusCountsCsv(r);
  }
  if (!out) {
    throw std::runtime_error("cannot write " + path);
  }
}

// The picture's line type of a relay mode (bench/peer_plot.gp), the same in
// every column: zel_logger's GroupCommit modes 1, 2, ... in the order of
// --group-commit, zel_logger with a spool 6, rsyslog 9, rsyslog with its
// action queue 10.
int PlotStyle(const std::string& relay, const std::vector<int>& groupCommits) {
  if (relay == TRelayMode{TRelayMode::TProgram::Rsyslog, 0}.Label()) {
    return 9;
  }
  if (relay == TRelayMode{TRelayMode::TProgram::Rsyslog, 0, 0, true}.Label()) {
    return 10;
  }
  for (std::size_t i = 0; i < groupCommits.size(); ++i) {
    if (relay == TRelayMode{TRelayMode::TProgram::Zel, groupCommits[i]}.Label()) {
      return static_cast<int>(i) + 1;
    }
  }
  return 6;
}

// One gnuplot data file per database: a block per relay mode, its title in
// its first line, the blocks two blank lines apart (gnuplot's "index"), and
// nothing after the last (gnuplot would count an empty block). Returns, per
// database in order, the line types of its blocks ("1 2 6 9 10").
std::vector<std::string> WritePlotData(const std::string& folder,
                                       const std::vector<TRunResult>& results,
                                       const std::vector<int>& groupCommits,
                                       const std::string& rsyslogVersion) {
  std::vector<std::string> styles;
  ForEachName(results, &TRunResult::Database, [&](const std::string& database) {
    const std::string path = folder + "/peer-" + database + ".dat";
    std::ofstream out(path);
    out << "# " << database
        << ": offered rows/s (flat out: the rate sent), stored rows/s, lost %, raw limit rows/s, "
           "flat out (1) or not (0)\n";
    std::string blockStyles;
    ForEachName(results, &TRunResult::Relay, [&](const std::string& relay) {
      if (std::none_of(results.begin(), results.end(), [&](const TRunResult& r) {
            return r.Database == database && r.Relay == relay;
          })) {
        return;
      }
      if (!blockStyles.empty()) {
        out << "\n\n";
        blockStyles += ' ';
      }
      const int style = PlotStyle(relay, groupCommits);
      blockStyles += std::to_string(style);
      std::string title = relay;
      if (style >= 9) {
        title = (rsyslogVersion.empty() ? std::string("rsyslog") : rsyslogVersion) +
                (style == 9 ? ", default queue" : ", action queue");
      }
      out << "\"" << title << "\"\n";
      for (const TRunResult& r : results) {
        if (r.Database == database && r.Relay == relay) {
          char line[128];
          std::snprintf(line, sizeof line, "%.0f %.0f %.3f %.0f %d\n",
                        r.OfferedRate > 0 ? r.OfferedRate : r.SendRate, r.StoredRate,
                        r.LostPercent(), r.Raw.Reference(), r.OfferedRate > 0 ? 0 : 1);
          out << line;
        }
      }
    });
    styles.push_back(blockStyles);
    if (!out) {
      throw std::runtime_error("cannot write " + path);
    }
  });
  return styles;
}

// Draws the comparison with gnuplot into <folder>/peer.png; `styles` as
// WritePlotData returns them.
void Plot(const std::string& folder, const std::vector<TRunResult>& results,
          const std::vector<std::string>& styles, std::uint64_t count) {
  std::string databases;
  ForEachName(results, &TRunResult::Database, [&](const std::string& database) {
    databases += (databases.empty() ? "" : " ") + database;
  });
  std::string gnuplot;
  for (const char* candidate : {"/usr/bin/gnuplot", "/usr/local/bin/gnuplot"}) {
    if (access(candidate, X_OK) == 0) {
      gnuplot = candidate;
      break;
    }
  }
  if (gnuplot.empty()) {
    std::printf("gnuplot not found: no picture (bench/run.sh installs it)\n");
    return;
  }
  std::string variables = "folder='" + folder + "'; databases='" + databases + "'; count='" +
                          Thousands(static_cast<double>(count)) +
                          "'; cores=" + std::to_string(std::thread::hardware_concurrency());
  for (std::size_t i = 0; i < styles.size(); ++i) {
    variables += "; styles_" + std::to_string(i + 1) + "='" + styles[i] + "'";
  }
  TTempFolder scratch;
  TChildProcess plot({gnuplot, "-e", variables, ZEL_PEER_PLOT_SCRIPT},
                     zel::test::CleanEnvironment({}), scratch.Path(), "gnuplot");
  if (plot.Wait(60s) != 0) {
    throw std::runtime_error("gnuplot failed: " + plot.Stderr());
  }
  std::printf("picture: %s/peer.png\n", folder.c_str());
}

// The outage scenario (BenchOutage.h) on PostgreSQL at the server's
// defaults: zel_logger with a spool and without, rsyslog with its default
// queue and with its action queue.
void RunOutageScenario(const TOptions& options, std::unique_ptr<TPgCluster>& cluster) {
  const std::string version = RsyslogVersion(options.Rsyslogd);
  TOutageSetup setup;
  setup.Programs = {options.Logger, options.Rsyslogd};
  setup.Loadgen = options.Loadgen;
  setup.SettleSeconds = options.OutageSettle;
  setup.Modes = {{TRelayMode::TProgram::Zel, kSpoolGroupCommit, options.ReceiveBuffer, true},
                 {TRelayMode::TProgram::Zel, kSpoolGroupCommit, options.ReceiveBuffer}};
  if (!version.empty()) {
    setup.Modes.push_back({TRelayMode::TProgram::Rsyslog, 0});
    setup.Modes.push_back({TRelayMode::TProgram::Rsyslog, 0, 0, true});
  }
  std::printf(
      "\n== the database away: pg-durable stopped (fast shutdown) and started under load; "
      "peer: %s\n",
      version.empty() ? "none (no rsyslogd; bench/run.sh installs it)" : version.c_str());
  std::fflush(stdout);
  const std::unique_ptr<TDatabase> database = OpenDatabase("pg-durable", cluster);
  const std::vector<TOutageResult> results =
      RunOutages(setup, options.OutageShapes, dynamic_cast<TPgDatabase&>(*database));
  PrintOutageTable(results);
  PrintOutageTargets(results);
  WriteOutageCsv(options.OutageCsv, results);
  std::printf("\nCSV: %s\n", options.OutageCsv.c_str());
}

int Main(int argc, char** argv) {
  const TOptions options = ParseOptions(argc, argv);
  zel::test::TOdbcTestDrivers::Install();
  const std::string loadBefore = LoadAverage();
  // Every process of the benchmark (the PostgreSQL cluster, the raw loop, the
  // relays, the load generator) inherits this priority: on a machine shared
  // with background work it stands in for the machine a relay would have to
  // itself. Raw limit and relays run alike, so the comparison stays fair.
  errno = 0;
  if (setpriority(PRIO_PROCESS, 0, options.Nice) != 0) {
    std::printf("priority: nice %d refused (%s); running at nice %d\n", options.Nice,
                std::strerror(errno), getpriority(PRIO_PROCESS, 0));
  } else {
    std::printf("priority: nice %d for every benchmark process\n", options.Nice);
  }
  // The PostgreSQL configurations share one cluster, created on first use.
  std::unique_ptr<TPgCluster> cluster;
  if (options.Fractional) {
    std::vector<TRunResult> results;
    for (const std::string& name : options.Databases) {
      const std::unique_ptr<TDatabase> database = OpenDatabase(name, cluster);
      BenchDatabase(options, *database, results);
    }
    PrintTable(results);
    PrintCountsCheck(results);
    WriteCsv(options.Csv, results);
    std::printf("\nCSV: %s\n", options.Csv.c_str());
  }
  if (options.Compare) {
    const std::string version = RsyslogVersion(options.Rsyslogd);
    const bool withRsyslog = !version.empty();
    std::printf("\n== side by side at fixed rates, %llu datagrams per run; peer: %s\n",
                static_cast<unsigned long long>(options.Count),
                withRsyslog ? version.c_str() : "none (no rsyslogd; bench/run.sh installs it)");
    std::fflush(stdout);
    std::vector<TRunResult> results;
    for (const std::string& name : options.PeerDatabases) {
      const std::unique_ptr<TDatabase> database = OpenDatabase(name, cluster);
      ComparePeer(options, *database, withRsyslog, results);
    }
    PrintPeerTable(results);
    PrintCountsCheck(results);
    PrintTargets(options, results);
    PrintSpoolTargets(results);
    const std::filesystem::path csv(options.PeerCsv);
    const std::string folder = csv.has_parent_path() ? csv.parent_path().string() : ".";
    std::filesystem::create_directories(folder);
    WritePeerCsv(options.PeerCsv, results);
    const std::vector<std::string> styles =
        WritePlotData(folder, results, options.GroupCommits, version);
    std::printf("\nCSV: %s\n", options.PeerCsv.c_str());
    Plot(folder, results, styles, options.Count);
  }
  if (options.Outage) {
    RunOutageScenario(options, cluster);
  }
  std::printf("load average (1, 5, 15 min) before %s, after %s\n", loadBefore.c_str(),
              LoadAverage().c_str());
  return 0;
}

}  // namespace
}  // namespace zel::bench

int main(int argc, char** argv) {
  return zel::bench::RunMain("zel_bench", zel::bench::Main, argc, argv);
}
