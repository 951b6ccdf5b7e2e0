// Informative figures, not a check: datagrams per second that the service
// stores into SQLite (WAL) and PostgreSQL from a loopback sender. Disabled;
// run with
//   e2e_relay_tests --gtest_also_run_disabled_tests --gtest_filter='*Throughput*'
//
// The sender keeps at most a window of datagrams ahead of the rows stored, so
// that none is lost in the service's socket buffer; the rows are counted by a
// client kept running on pipes, so counting costs a round trip, not a process.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/e2e/RelayDatabase.h"
#include "tests/e2e/RelayFixture.h"

namespace zel::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int DatagramCount = 20000;
constexpr int Window = 100;  // datagrams ahead of the rows; well inside the socket buffer

// A program with its standard input and output on pipes, asked one line at a time.
class TCoprocess {
 public:
  explicit TCoprocess(std::vector<std::string> argv) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe");
    }
    std::vector<char*> pointers;
    for (std::string& arg : argv) {
      pointers.push_back(arg.data());
    }
    pointers.push_back(nullptr);
    FPid = ::fork();
    if (FPid == 0) {
      const int devNull = ::open("/dev/null", O_WRONLY);
      if (::dup2(in[0], 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(devNull, 2) < 0) {
        ::_exit(126);
      }
      ::execv(pointers[0], pointers.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    FIn = in[1];
    FOut = out[0];
  }
  ~TCoprocess() {
    ::close(FIn);
    ::close(FOut);
    ::kill(FPid, SIGTERM);
    ::waitpid(FPid, nullptr, 0);
  }
  TCoprocess(const TCoprocess&) = delete;
  TCoprocess& operator=(const TCoprocess&) = delete;

  std::string Ask(const std::string& line) {
    const std::string text = line + "\n";
    if (::write(FIn, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      throw std::runtime_error("write to " + std::to_string(FPid));
    }
    std::string answer;
    char c = 0;
    for (;;) {
      pollfd wait{FOut, POLLIN, 0};
      if (::poll(&wait, 1, 10000) != 1 || ::read(FOut, &c, 1) != 1) {
        throw std::runtime_error("no answer to " + line);
      }
      if (c == '\n') {
        return answer;
      }
      answer += c;
    }
  }

 private:
  pid_t FPid = -1;
  int FIn = -1;
  int FOut = -1;
};

// Sends DatagramCount datagrams and returns the seconds until all are stored
// (or a negative number when they are not all stored within a minute).
double StoreAll(TRelayDatabase& database, TCoprocess& counter, std::string& note) {
  const int port = FreeUdpPort();
  TRelay relay(RelayIni(port, database.IniKeys(), "insert into syslog(message) values (%s)", "0"));
  if (!relay.StartListening(port)) {
    throw std::runtime_error("the service did not start");
  }
  const TUdpSender sender(port);
  const auto count = [&] {
    return std::stoi(counter.Ask("SELECT coalesce(max(id), 0) FROM syslog;"));
  };
  char text[128];
  int stored = 0;
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < DatagramCount; ++i) {
    while (i - stored >= Window) {
      stored = count();
    }
    const int length = std::snprintf(
        text, sizeof text, "<13>Dec 14 07:00:00 router1 kernel: interface eth0 datagram %06d", i);
    sender.Send(std::string_view(text, static_cast<std::size_t>(length)));
  }
  const Clock::time_point deadline = Clock::now() + std::chrono::minutes(1);
  while (stored < DatagramCount && Clock::now() < deadline) {
    stored = count();
  }
  const std::chrono::duration<double> elapsed = Clock::now() - start;
  note = relay.Stop() ? "" : " (the service did not stop cleanly)";
  return stored == DatagramCount ? elapsed.count() : -1.0;
}

void Report(const char* name, double seconds, const std::string& note) {
  if (seconds < 0) {
    ADD_FAILURE() << name << ": not every datagram was stored";
    return;
  }
  std::printf("%s: %d datagrams stored in %.2f s: %.0f datagrams/s%s\n", name, DatagramCount,
              seconds, DatagramCount / seconds, note.c_str());
}

TEST(RelayThroughput, DISABLED_DatagramsPerSecondIntoSqliteAndPostgres) {
  std::string note;
  {
    TSqliteDatabase sqlite;
    TCoprocess counter(
        {"/usr/bin/sqlite3", "-batch", "-noheader", "-cmd", ".timeout 10000", sqlite.Path()});
    Report("SQLite (WAL, synchronous NORMAL)", StoreAll(sqlite, counter, note), note);
  }
  {
    TPgDatabase postgres;
    TCoprocess counter({"/usr/lib/postgresql/15/bin/psql", "-X", "-q", "-A", "-t", "-h",
                        postgres.Server().Folder(), "-p", std::to_string(postgres.Server().Port()),
                        "-U", "postgres", "-d", postgres.Server().Database()});
    Report("PostgreSQL (fsync off)", StoreAll(postgres, counter, note), note);
  }
}

}  // namespace
}  // namespace zel::test
