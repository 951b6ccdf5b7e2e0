// The outage scenario of zel_bench: each relay in turn is offered a steady
// flow of numbered lines at a fixed rate while the PostgreSQL server (at its
// defaults, pg-durable) is stopped with a fast shutdown, as `pg_ctl stop -m
// fast` does it (SIGINT to the postmaster: sessions ended, a checkpoint, exit),
// a given time into the load, and started again a given time after the stop
// began. Once the load has ended and the server is back, the run waits until
// every datagram is accounted for (a row, a drop of the kernel, a logged
// failure, a drop of a full spool) or no row has come for the settle time,
// long enough for rsyslog's retry of a suspended action (30 s). It then reads,
// per relay:
//   sent, stored, lost (sequence numbers in no row), duplicates (rows beyond
//   one per number), out of order (numbers whose first row comes after that of
//   a higher number), kernel drops (/proc/net/udp),
//   the time from the last send to the last row stored (the load generator's
//   wall clock against the database's time stamps),
//   the time from the server's return until the relay had caught up: the last
//   row stored more than a second after its datagram was sent ("-": no row
//   was that late after the return),
//   the peak resident set (VmHWM),
// and for zel_logger its status: the most it held in the spool (sampled from
// its refreshes, about once a second), when its spool was empty again after
// the server's return, and its final counts, checked against the figures.
//
// Thread rules: the main thread (it stops and starts the PostgreSQL cluster,
// which is tied to the thread that started it).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "BenchDatabase.h"
#include "BenchRelay.h"

namespace zel::bench {

struct TOutageShape {
  double Rate = 2000;   // datagrams per second
  double Seconds = 20;  // of load
  double StopAt = 5;    // seconds into the load: the server is stopped
  double StopFor = 10;  // seconds after the stop began: it is started again
  // Only the relays that keep datagrams while the database is away
  // (zel_logger with a spool, rsyslog with its action queue).
  bool SpoolingOnly = false;

  // "2000/s 20 s, away 5-15 s".
  std::string Label() const;
};

// "RATE:SECONDS:STOP_AT:STOP_FOR[:spooling],..." as shapes; raises on a bad one.
std::vector<TOutageShape> ParseOutageShapes(std::string_view text);

struct TOutageSetup {
  TRelayPrograms Programs;
  std::string Loadgen;
  double SettleSeconds = 45;
  std::vector<TRelayMode> Modes;
};

struct TOutageResult {
  TOutageShape Shape;
  std::size_t ShapeIndex = 0;
  std::string Relay;  // TRelayMode::Label()
  bool Spool = false;
  std::uint64_t Sent = 0;
  std::uint64_t Stored = 0;
  std::uint64_t Lost = 0;
  std::uint64_t Duplicates = 0;
  std::uint64_t OutOfOrder = 0;
  std::uint64_t KernelDrops = 0;
  // Of those, the ones before the stop began and those from then until the
  // server was ready again; the rest came after its return.
  std::uint64_t KernelDropsBeforeStop = 0;
  std::uint64_t KernelDropsWhileAway = 0;
  std::uint64_t Failed = 0;  // failures zel_logger logged
  // Seconds from the last send to the last row stored; nullopt: no row.
  std::optional<double> LastRowAfterSend;
  // Seconds from the server's return to the last late row; nullopt: none.
  std::optional<double> CaughtUpAfterReturn;
  double PeakRssMiB = 0;
  // Seconds since the load began: the stop issued and done, the start
  // issued and the server ready.
  double StopBegan = 0;
  double Stopped = 0;
  double StartBegan = 0;
  double Ready = 0;
  // The settle time ran out before every datagram was accounted for.
  bool WaitedOut = false;
  // zel_logger's status: the most its refreshes showed in the spool, the
  // seconds from the server's return to the first refresh with the spool
  // empty and no outage, and the final counts.
  std::uint64_t PeakSpooled = 0;
  std::optional<double> SpoolEmptyAfterReturn;
  std::optional<TRelayCounts> Counts;

  bool ExactlyOnceInOrder() const { return Lost == 0 && Duplicates == 0 && OutOfOrder == 0; }
  // received + kernel drops = sent, received = stored + failed + oversize +
  // spooled + dropped (spool full), stored = the rows, nothing left spooled.
  bool CountsAgree() const;
};

// Runs every shape for each mode of `setup` in turn (a shape's modes take
// their turns before the next shape), printing each run as it ends.
std::vector<TOutageResult> RunOutages(const TOutageSetup& setup,
                                      const std::vector<TOutageShape>& shapes,
                                      TPgDatabase& database);

// The table of all runs, and the figures against the spool's targets.
void PrintOutageTable(const std::vector<TOutageResult>& results);
void PrintOutageTargets(const std::vector<TOutageResult>& results);
void WriteOutageCsv(const std::string& path, const std::vector<TOutageResult>& results);

}  // namespace zel::bench
