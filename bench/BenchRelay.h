// The relays the benchmark offers datagrams to, started as processes in a
// folder of their own, and the /proc views their figures are read from.
//
//   zel_logger  a copy of the service with its own zellog.ini (HaltOnErrors=0,
//               and [sql] GroupCommit=N, Spool=<folder>/spool.db and [zel]
//               ReceiveBuffer=B when the mode asks for them), started as a
//               service manager would start it;
//   rsyslog     rsyslogd in the foreground with its own configuration file and
//               work folder: imudp on the loopback port, ompgsql into the same
//               PostgreSQL table, one row per datagram (the datagram as
//               received); no local log socket of its own. Either with its
//               default queue (the action runs on the main queue, a failed
//               insert is not tried again), or with the action queue an
//               administrator sets up not to lose lines while the database is
//               away: retried without end, a disk-assisted LinkedList queue
//               with a file name and a spool folder of its own, saved on
//               shutdown.
//
// Thread rules: one thread. Every relay binds 127.0.0.1 only and is stopped
// (or killed) by its destructor at the latest.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "BenchDatabase.h"
#include "ProcNetUdp.h"
#include "relay/RelayCounts.h"

namespace zel::bench {

// The statement pattern of the service and the line of its activity log that
// counts a failed statement.
inline constexpr std::string_view kPattern = "insert into syslog(message) values (%s)";
inline constexpr std::string_view kFailureLine = "sql comman execute failed";

struct TRelayMode {
  enum class TProgram { Zel, Rsyslog };
  TProgram Program = TProgram::Zel;
  // zel_logger's [sql] GroupCommit; 0 leaves the key out (autocommit).
  int GroupCommit = 0;
  // zel_logger's [zel] ReceiveBuffer in bytes; 0 leaves the key out.
  int ReceiveBuffer = 0;
  // zel_logger: [sql] Spool in the relay's folder (its other spool keys at
  // their defaults). rsyslog: the action queue instead of the default queue.
  bool Spool = false;

  // "zel_logger autocommit", "zel_logger GroupCommit=100",
  // "zel_logger GroupCommit=1000 spool", "rsyslog", "rsyslog action queue".
  std::string Label() const;
};

// Where the programs are.
struct TRelayPrograms {
  std::string Logger;
  std::string Rsyslogd;
};

class TRelay {
 public:
  virtual ~TRelay() = default;
  virtual pid_t Pid() const = 0;
  // Statements it has logged as failed so far (0 where it keeps no such count).
  virtual std::size_t Failed() const = 0;
  // Ends it with SIGTERM; raises when it does not end cleanly.
  virtual void Stop() = 0;
  // After Stop: the counts its last status report carried (zel_logger's
  // stopped words), or nullopt for a relay that reports none.
  virtual std::optional<TRelayCounts> FinalCounts() const { return std::nullopt; }
  // While it runs: the counts of the latest status refresh it has sent
  // (reading, without waiting, every refresh queued since the last call), or
  // nullopt for a relay that reports none or has sent none yet.
  virtual std::optional<TRelayCounts> LatestCounts() { return std::nullopt; }
};

// Starts `mode` in `folder`, listening on 127.0.0.1:`port` and writing to
// `database`, and returns once it has bound the port (zel_logger: also reported
// running and connected). rsyslog needs a PostgreSQL database.
std::unique_ptr<TRelay> StartRelay(const TRelayMode& mode, const TRelayPrograms& programs,
                                   TDatabase& database, const std::string& folder, int port);

// "rsyslog 8.2302.0" as `rsyslogd -v` tells it, or "" when the program
// cannot run.
std::string RsyslogVersion(const std::string& rsyslogd);

// ------------------------------------------------------------ /proc views --

// The relay's socket, bound to 127.0.0.1:`port`, as /proc/net/udp shows it:
// bytes waiting in its receive queue and the datagrams the kernel dropped
// because it was full.
using test::TUdpSocketState;
inline TUdpSocketState ReadUdpSocket(int port) {
  return test::ReadUdpSocket("127.0.0.1", port);
}

struct TProcessFigures {
  double CpuSeconds = 0;     // all threads, user and system
  std::uint64_t HwmKiB = 0;  // peak resident set
  std::uint64_t RssKiB = 0;
};

TProcessFigures ReadProcess(pid_t pid);

int FreeUdpPort();

// Lines of the file at `path` that contain `text`.
std::size_t CountOccurrences(const std::string& path, std::string_view text);

}  // namespace zel::bench
