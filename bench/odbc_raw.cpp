// zel_odbc_raw: the database's own limit for what the service does per
// datagram: one prepared single-row INSERT per row, autocommit, in a tight
// loop on one connection, with the same lines the load generator sends.
//
//   ZEL_BENCH_CONNECTION='Driver=...' zel_odbc_raw [--rows N] [--seconds S]
//       [--mode zel|plain|both|batch] [--batch B]
//       [--sql 'insert into syslog(message) values (?)']
//
// The connection string comes from the environment so that a password never
// shows in a process list. Each mode runs N rows (default 20000) or S seconds
// (default 5), whichever ends first, after 200 untimed rows:
//   zel    through the service's own database layer (TOdbcCommand::Execute,
//          which binds and executes exactly as it does for a datagram);
//   plain  bare ODBC: bound once, then SQLExecute per row;
//   batch  what group commit does with a full batch: B rows (default 100)
//          written by the service's batch writer in one transaction
//          (manual commit; arrays of parameter sets where the driver takes
//          them), then committed; not part of "both".
// Prints one line per mode: "<mode> rows=N seconds=S rate=R cpu_us_per_row=C"
// (CPU time of this process, user and system, per row).
// Single-threaded. Exit code 0, 1 on a database failure, 2 on bad arguments.
#include <sys/resource.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "PlainOdbc.h"
#include "RowsMustBeStored.h"
#include "SyslogLines.h"
#include "db/BatchWriter.h"
#include "db/OdbcConnection.h"

namespace {

using TClock = std::chrono::steady_clock;
constexpr std::uint64_t kWarmUpRows = 200;
// Sequence numbers of their own, apart from those the load generator sends.
constexpr std::uint64_t kFirstSequence = 900'000'000;

struct TOptions {
  std::uint64_t Rows = 20000;
  double Seconds = 5;
  std::string Mode = "both";
  std::size_t Batch = 100;
  std::string Sql = "insert into syslog(message) values (?)";
};

template <class T>
bool Parse(std::string_view text, T& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

bool ParseOptions(int argc, char** argv, TOptions& options) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view name = argv[i];
    const std::string_view value = argv[i + 1];
    bool ok = true;
    if (name == "--rows") {
      ok = Parse(value, options.Rows);
    } else if (name == "--seconds") {
      ok = Parse(value, options.Seconds);
    } else if (name == "--mode") {
      options.Mode = value;
      ok = value == "zel" || value == "plain" || value == "both" || value == "batch";
    } else if (name == "--batch") {
      ok = Parse(value, options.Batch) && options.Batch > 0;
    } else if (name == "--sql") {
      options.Sql = value;
    } else {
      ok = false;
    }
    if (!ok) {
      return false;
    }
  }
  return argc % 2 == 1;
}

// CPU time of the process so far (user and system), in seconds.
double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void Report(const char* mode, std::uint64_t rows, TClock::duration elapsed, double cpu) {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  const double n = static_cast<double>(std::max<std::uint64_t>(rows, 1));
  std::printf("%s rows=%llu seconds=%.6f rate=%.1f cpu_us_per_row=%.2f\n", mode,
              static_cast<unsigned long long>(rows), seconds,
              seconds > 0 ? static_cast<double>(rows) / seconds : 0.0, cpu * 1e6 / n);
  std::fflush(stdout);
}

// Runs `insert(sequence)` for the warm-up rows, then for up to N rows or S
// seconds (the clock is read every 64 rows), and reports the timed part. An
// insert stores `step` rows from `sequence` on.
template <class TInsert>
void Loop(const char* mode, const TOptions& options, TInsert insert, std::uint64_t step = 1) {
  std::uint64_t sequence = kFirstSequence;
  for (std::uint64_t i = 0; i < kWarmUpRows; i += step) {
    insert(sequence);
    sequence += step;
  }
  const auto limit =
      std::chrono::duration_cast<TClock::duration>(std::chrono::duration<double>(options.Seconds));
  const auto start = TClock::now();
  const double cpuStart = CpuSeconds();
  std::uint64_t rows = 0;
  while (rows < options.Rows) {
    insert(sequence);
    sequence += step;
    rows += step;
    if (rows % 64 < step && TClock::now() - start >= limit) {
      break;
    }
  }
  Report(mode, rows, TClock::now() - start, CpuSeconds() - cpuStart);
}

void RunZel(const std::string& connectionString, const TOptions& options) {
  zel::TOdbcConnection connection;
  connection.SetConnectionString(connectionString);
  connection.Open();
  zel::TOdbcCommand command("cmd1", connection);
  command.SetCommandText(options.Sql);
  std::vector<std::string> values(1);
  values[0].reserve(512);
  char line[512];
  Loop("zel", options, [&](std::uint64_t sequence) {
    values[0].assign(line, zel::bench::SyslogLine(sequence, line));
    command.Execute(values);
  });
}

void RunBatch(const std::string& connectionString, const TOptions& options) {
  zel::TOdbcConnection connection;
  connection.SetConnectionString(connectionString);
  connection.SetAutoCommit(false);
  connection.Open();
  zel::TOdbcCommand command("cmd1", connection);
  command.SetCommandText(options.Sql);
  std::vector<std::vector<std::string>> values(options.Batch, std::vector<std::string>(1));
  std::vector<zel::TRow> rows(options.Batch);
  zel::TCommandBatch batch(connection, command);
  zel::TBatchWriter writer(batch, true);
  zel::bench::TRowsMustBeStored report;
  char line[512];
  Loop(
      "batch", options,
      [&](std::uint64_t sequence) {
        for (std::size_t i = 0; i < options.Batch; ++i) {
          values[i][0].assign(line, zel::bench::SyslogLine(sequence + i, line));
          rows[i] = values[i];
        }
        writer.Write(rows, false, report);
      },
      options.Batch);
}

void RunPlain(const std::string& connectionString, const TOptions& options) {
  zel::bench::TPlainOdbc session(connectionString);
  session.Prepare(options.Sql, 512);
  char line[512];
  Loop("plain", options, [&](std::uint64_t sequence) {
    const std::size_t length = zel::bench::SyslogLine(sequence, line);
    char16_t* wide = session.Buffer();
    for (std::size_t i = 0; i < length; ++i) {
      wide[i] = static_cast<unsigned char>(line[i]);  // the lines are ASCII
    }
    session.ExecutePrepared(length);
  });
}

}  // namespace

int main(int argc, char** argv) {
  TOptions options;
  const char* connection = std::getenv("ZEL_BENCH_CONNECTION");
  if (!ParseOptions(argc, argv, options) || connection == nullptr || *connection == '\0') {
    std::fprintf(stderr,
                 "usage: ZEL_BENCH_CONNECTION=... zel_odbc_raw [--rows N] [--seconds S] "
                 "[--mode zel|plain|both|batch] [--batch B] [--sql INSERT]\n");
    return 2;
  }
  try {
    if (options.Mode == "batch") {
      RunBatch(connection, options);
      return 0;
    }
    if (options.Mode != "plain") {
      RunZel(connection, options);
    }
    if (options.Mode != "zel") {
      RunPlain(connection, options);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zel_odbc_raw: %s\n", e.what());
    return 1;
  }
  return 0;
}
