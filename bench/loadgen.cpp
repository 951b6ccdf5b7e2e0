// zel_loadgen: offers syslog datagrams to a UDP endpoint, as fast as it can or
// at a fixed rate, and reports what it sent.
//
//   zel_loadgen [--host 127.0.0.1] --port PORT [--count N] [--rate R] [--first S]
//               [--tick-us T]
//
// N datagrams (default 100000) of about 120 bytes, realistic router lines
// numbered from S (default 0). --rate R sends R datagrams per second on a
// fixed schedule (datagram i is due at start + i/R on the monotonic clock);
// without it, or with 0, it sends flat out. Pacing sleeps while the next
// datagram is far off and spins for the last stretch, learning how late the
// system wakes it. On a small machine a busy generator would take the
// processor from the service it measures (each wake-up may preempt it), so
// the generator wakes at most once per tick (--tick-us, default 1000): above
// one datagram per tick, the datagrams due since the last wake-up go out
// together, at most a tick late; --tick-us 0 paces every datagram alone. It
// spins at most 20 us and a tenth of the time between wake-ups; when the
// system wakes it later than that, datagrams go out late instead. Every
// datagram behind schedule goes out at once, so the rate holds on average.
//
// Prints one line of key=value figures on stdout:
//   sent=N errors=E seconds=S rate=R late_mean_us=M late_max_us=L cpu_s=C
//   start_epoch_s=T0 end_epoch_s=T1
// (C: the generator's own CPU time, user and system: on one machine it is
// taken from what the service and the database could have had; T0 and T1:
// the wall clock, seconds since 1970, when the schedule started, datagram i
// being due at T0 + i/R, and right after the last send, to be set against
// the database's own time stamps).
// Exit code 0, or 2 on bad arguments or when the socket cannot be set up.
// Single-threaded. Sends only to the address given (meant for loopback).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "SyslogLines.h"

namespace {

// The longest the generator spins before a datagram is due; it spins at most
// a tenth of the time between its wake-ups.
constexpr std::int64_t kMaxSpinNs = 20'000;

std::int64_t NowNs(clockid_t clock = CLOCK_MONOTONIC) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

void SleepUntil(std::int64_t deadlineNs) {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(deadlineNs / 1'000'000'000);
  ts.tv_nsec = static_cast<long>(deadlineNs % 1'000'000'000);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

struct TOptions {
  std::string Host = "127.0.0.1";
  int Port = -1;
  std::uint64_t Count = 100000;
  double Rate = 0;  // datagrams per second; 0 = flat out
  std::uint64_t First = 0;
  double TickUs = 1000;  // shortest time between two wake-ups
};

template <class T>
bool Parse(std::string_view text, T& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

bool ParseOptions(int argc, char** argv, TOptions& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view name = argv[i];
    if (i + 1 >= argc) {
      return false;
    }
    const std::string_view value = argv[++i];
    bool ok = true;
    if (name == "--host") {
      options.Host = value;
    } else if (name == "--port") {
      ok = Parse(value, options.Port) && options.Port > 0 && options.Port < 65536;
    } else if (name == "--count") {
      ok = Parse(value, options.Count);
    } else if (name == "--rate") {
      ok = Parse(value, options.Rate) && options.Rate >= 0;
    } else if (name == "--tick-us") {
      ok = Parse(value, options.TickUs) && options.TickUs >= 0;
    } else if (name == "--first") {
      ok = Parse(value, options.First);
    } else {
      ok = false;
    }
    if (!ok) {
      return false;
    }
  }
  return options.Port > 0;
}

}  // namespace

int main(int argc, char** argv) {
  TOptions options;
  if (!ParseOptions(argc, argv, options)) {
    std::fprintf(stderr,
                 "usage: zel_loadgen [--host IPV4] --port PORT [--count N] [--rate PER_SECOND] "
                 "[--first SEQUENCE] [--tick-us MICROSECONDS]\n");
    return 2;
  }
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(static_cast<std::uint16_t>(options.Port));
  if (inet_pton(AF_INET, options.Host.c_str(), &target.sin_addr) != 1) {
    std::fprintf(stderr, "zel_loadgen: not an IPv4 address: %s\n", options.Host.c_str());
    return 2;
  }
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
    std::fprintf(stderr, "zel_loadgen: socket: %s\n", std::strerror(errno));
    return 2;
  }
  // The default timer slack (50 us) would make every sleep late by that much.
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);

  // Lines are made before they are due, so formatting never delays a send.
  std::array<char, 512> line{};
  std::size_t length = zel::bench::SyslogLine(options.First, line);

  const double periodNs = options.Rate > 0 ? 1e9 / options.Rate : 0;
  const auto dueAt = [&](std::uint64_t k) {
    return static_cast<std::int64_t>(static_cast<double>(k) * periodNs);
  };
  // Datagrams closer together than a tick go out in small groups: one wake-up
  // sends every datagram due up to the group's last, so the generator wakes
  // at most once per tick and a small machine keeps its processor for the
  // service under test.
  const std::uint64_t group =
      periodNs > 0
          ? std::max<std::uint64_t>(1, static_cast<std::uint64_t>(options.TickUs * 1e3 / periodNs))
          : 1;
  const auto maxSpinNs =
      std::min(kMaxSpinNs, static_cast<std::int64_t>(periodNs * static_cast<double>(group)) / 10);
  // How late a sleep ends, learnt as it goes; the spin covers that stretch.
  std::int64_t wakeLateNs = 60'000;
  std::int64_t lateMaxNs = 0;
  std::int64_t lateSumNs = 0;
  std::uint64_t sent = 0;
  std::uint64_t errors = 0;
  const std::int64_t startEpochNs = NowNs(CLOCK_REALTIME);
  const std::int64_t start = NowNs();
  for (std::uint64_t i = 0; i < options.Count; ++i) {
    if (periodNs > 0) {
      const std::int64_t due = start + dueAt(i);
      std::int64_t now = NowNs();
      if (now < due) {
        const std::int64_t wake = start + dueAt(std::min(i + group, options.Count) - 1);
        const std::int64_t spin = std::min(wakeLateNs, maxSpinNs);
        if (wake - now > spin + 10'000) {
          const std::int64_t wanted = wake - spin;
          SleepUntil(wanted);
          now = NowNs();
          const std::int64_t late = std::max<std::int64_t>(now - wanted, 0);
          // Quick to grow, slow to shrink: a late wake-up costs accuracy.
          wakeLateNs = late > wakeLateNs ? late : (wakeLateNs * 15 + late) / 16;
          wakeLateNs = std::clamp<std::int64_t>(wakeLateNs, 5'000, 2'000'000);
        }
        while (now < wake) {
          now = NowNs();
        }
      }
      lateMaxNs = std::max(lateMaxNs, now - due);
      lateSumNs += now - due;
    }
    if (send(fd, line.data(), length, 0) == static_cast<ssize_t>(length)) {
      ++sent;
    } else {
      // ECONNREFUSED reports an earlier datagram that found no socket; either
      // way this one is counted as not sent.
      ++errors;
    }
    length = zel::bench::SyslogLine(options.First + i + 1, line);
  }
  const double seconds = static_cast<double>(NowNs() - start) / 1e9;
  const std::int64_t endEpochNs = NowNs(CLOCK_REALTIME);
  close(fd);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto cpu = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  std::printf(
      "sent=%llu errors=%llu seconds=%.6f rate=%.1f late_mean_us=%.1f late_max_us=%.1f "
      "cpu_s=%.3f start_epoch_s=%.6f end_epoch_s=%.6f\n",
      static_cast<unsigned long long>(sent), static_cast<unsigned long long>(errors), seconds,
      seconds > 0 ? static_cast<double>(sent) / seconds : 0.0,
      options.Count > 0 ? static_cast<double>(lateSumNs) / 1e3 / static_cast<double>(options.Count)
                        : 0.0,
      static_cast<double>(lateMaxNs) / 1e3, cpu(usage.ru_utime) + cpu(usage.ru_stime),
      static_cast<double>(startEpochNs) / 1e9, static_cast<double>(endEpochNs) / 1e9);
  return 0;
}
