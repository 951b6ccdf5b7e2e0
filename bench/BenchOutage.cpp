// The outage scenario: see BenchOutage.h.
#include "BenchOutage.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <thread>

#include "BenchMain.h"
#include "BenchText.h"
#include "ServiceProcess.h"

namespace zel::bench {
namespace {

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;
using zel::test::TChildProcess;
using zel::test::TTempFolder;

// How often the run looks at the relay while the load runs, and while it
// waits for the relay to settle (a count of up to a million rows each time).
constexpr auto kSampleEvery = 100ms;
constexpr auto kSettleSampleEvery = 250ms;
// A row stored later than this after its datagram was sent is late.
constexpr double kLateSeconds = 1;

// Measures on the steady clock, so a change of the system's time during a run does not shift the
// moments of the stop and the start.
double SecondsSince(TClock::time_point start) {
  return std::chrono::duration<double>(TClock::now() - start).count();
}

// Wall-clock seconds since 1970, the scale of the database's time stamps. Not to be mixed with
// SecondsSince, which counts from the start of one run.
double EpochNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// What the run follows of a relay while it runs: zel_logger's refreshes.
struct TWatch {
  // The highest figure among the samples; a short peak between two refreshes goes unseen.
  std::uint64_t PeakSpooled = 0;
  std::uint64_t SpoolDrops = 0;
  // True while the latest refresh shows datagrams in the spool or an outage going on. It stays
  // false for a relay that reports no spool, so that Settle does not wait for one.
  bool SpoolHolds = false;
  std::optional<double> SpoolEmptyAt;  // seconds since the load began

  void Sample(TRelay& relay, bool serverBack, double now) {
    // The counts come from the newest refresh queued so far. Before the first one, or for a relay
    // without a spool, the watch keeps its initial values.
    const std::optional<TRelayCounts> counts = relay.LatestCounts();
    if (!counts || !counts->Spool) {
      return;
    }
    PeakSpooled = std::max(PeakSpooled, counts->Spooled);
    SpoolDrops = counts->SpoolDrops;
    SpoolHolds = counts->Spooled > 0 || !counts->Outage.empty();
    // Taken once, at the first sample after the server's return that finds the spool empty. A peak
    // of 0 means that nothing was ever seen in the spool, so there is no moment of emptying to
    // record.
    if (serverBack && !SpoolHolds && PeakSpooled > 0 && !SpoolEmptyAt) {
      SpoolEmptyAt = now;
    }
  }
};

// The server's stop and start at the shape's moments, while the load runs;
// returns once both have happened and the load has ended. Fills in the
// server's timeline of `result` and the load generator's exit code.
int RunLoadWithOutage(TChildProcess& loadgen, TRelay& relay, TPgDatabase& database, int port,
                      TClock::time_point started, double& returnEpoch, TWatch& watch,
                      TOutageResult& result) {
  // Stop and Start are called from this loop, so no samples are taken until they return. The watch
  // catches up with the next one.
  zel::test::TPgServer& server = database.Server();
  const TOutageShape& shape = result.Shape;
  enum class TPhase { Before, Away, Back } phase = TPhase::Before;
  std::optional<int> code;
  // Either end may come first. With a load of 10 s and an outage from 5 to 15 s, the exit code is
  // known at 10 s and the loop goes on until the server is back.
  while (!code || phase != TPhase::Back) {
    const double now = SecondsSince(started);
    if (phase == TPhase::Before && now >= shape.StopAt) {
      result.StopBegan = now;
      // The socket's drop counter only grows, so a reading at each change of phase splits the
      // total into before, during and after the outage. This one has to come before Stop, or drops
      // during the shutdown would count as earlier ones.
      result.KernelDropsBeforeStop = ReadUdpSocket(port).Drops;
      server.Stop();
      result.Stopped = SecondsSince(started);
      phase = TPhase::Away;
    } else if (phase == TPhase::Away && now >= shape.StopAt + shape.StopFor) {
      // The start is due StopFor after StopAt, not after Stop returned: with 5 and 10 it is due at
      // 15 s even if the shutdown took 2 s. A shutdown longer than StopFor is followed by the
      // start in the next round.
      result.StartBegan = now;
      server.Start();
      // The session opened by Reset ended with the server; without this, the row counts in Settle
      // would go to a dead connection.
      database.Reconnect();
      result.Ready = SecondsSince(started);
      // The same moment as Ready, but on the wall clock, because it is compared with the time
      // stamps of late rows.
      returnEpoch = EpochNow();
      result.KernelDropsWhileAway = ReadUdpSocket(port).Drops - result.KernelDropsBeforeStop;
      phase = TPhase::Back;
    }
    watch.Sample(relay, phase == TPhase::Back, SecondsSince(started));
    // Sleep until the next sample, or the next moment of the server if sooner.
    const double next = phase == TPhase::Before ? shape.StopAt
                        : phase == TPhase::Away ? shape.StopAt + shape.StopFor
                                                : 1e9;
    // With the stop due at 5 s, a round at 4.2 s waits 100 ms and one at 4.95 s waits 50 ms. A
    // moment already past gives a negative difference, which becomes 0.
    const auto step = std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::duration<double>(next - SecondsSince(started))),
                                 0ms, std::chrono::milliseconds(kSampleEvery));
    // Waiting for the child serves as the sleep and notices its end at once. After that there is
    // nothing to wait for, so the thread sleeps instead.
    if (!code) {
      code = loadgen.Wait(step);
    } else {
      std::this_thread::sleep_for(step);
    }
  }
  return *code;
}

// Waits until every datagram sent is accounted for, or until no row has come
// for the settle time.
void Settle(const TOutageSetup& setup, TRelay& relay, TDatabase& database, int port,
            TClock::time_point started, TWatch& watch, TOutageResult& result) {
  std::uint64_t lastRows = 0;
  // The settle time starts here at the earliest, however long ago the last row came during the
  // load.
  auto lastProgress = TClock::now();
  for (;;) {
    // The server counts as back, since RunLoadWithOutage returns only after its start.
    watch.Sample(relay, true, SecondsSince(started));
    const TUdpSocketState socketState = ReadUdpSocket(port);
    const auto rows = static_cast<std::uint64_t>(database.Rows());
    // Datagrams in the socket's queue or in the spool may still become rows, so both must be empty
    // before the sum counts. With 40000 sent, 39990 rows and 10 kernel drops end the wait. The
    // comparison is >= because a datagram stored twice adds two rows and can take the sum past
    // Sent.
    if (socketState.RxQueueBytes == 0 && !watch.SpoolHolds &&
        rows + socketState.Drops + relay.Failed() + watch.SpoolDrops >= result.Sent) {
      return;
    }
    // Any new row restarts the settle time, so a slow relay is given as long as it needs while it
    // makes progress.
    if (rows != lastRows) {
      lastRows = rows;
      lastProgress = TClock::now();
    } else if (TClock::now() - lastProgress > std::chrono::duration<double>(setup.SettleSeconds)) {
      // Not an error: the run goes on to its figures, and what is missing shows up as lost.
      result.WaitedOut = true;
      return;
    }
    std::this_thread::sleep_for(kSettleSampleEvery);
  }
}

// Runs one relay through one outage. The order matters: the table is emptied before the relay
// connects, the /proc figures are read while the relay lives, and the rows are counted after it
// has stopped, so that those it writes while stopping are included.
TOutageResult RunOutage(const TOutageSetup& setup, const TOutageShape& shape,
                        const TRelayMode& mode, TPgDatabase& database) {
  TOutageResult result;
  result.Shape = shape;
  result.Relay = mode.Label();
  result.Spool = mode.Spool;
  database.Reset();
  // Declared before the relay and the load generator, and so destroyed after them: both work in
  // this folder.
  TTempFolder folder;
  const int port = FreeUdpPort();
  const std::unique_ptr<TRelay> relay =
      StartRelay(mode, setup.Programs, database, folder.Path(), port);
  const pid_t pid = relay->Pid();

  // Rounded, as the product may fall just short of a whole number; 2000/s for 20 s gives 40000
  // datagrams.
  const auto count = static_cast<std::uint64_t>(std::llround(shape.Rate * shape.Seconds));
  char rate[32];
  std::snprintf(rate, sizeof rate, "%.3f", shape.Rate);
  // Zero for all moments of the run. It is taken before the load generator is launched, so its
  // start-up time is included; the schedule of the datagrams uses the generator's own
  // start_epoch_s below.
  const auto started = TClock::now();
  TChildProcess loadgen({setup.Loadgen, "--port", std::to_string(port), "--count",
                         std::to_string(count), "--rate", rate},
                        zel::test::CleanEnvironment({}), folder.Path(), "loadgen");
  double returnEpoch = 0;
  TWatch watch;
  if (RunLoadWithOutage(loadgen, *relay, database, port, started, returnEpoch, watch, result) !=
      0) {
    throw std::runtime_error("zel_loadgen failed: " + loadgen.Stderr());
  }
  const auto sent = KeyValues(loadgen.Stdout());
  result.Sent = static_cast<std::uint64_t>(ToDouble(sent.at("sent")));
  Settle(setup, *relay, database, port, started, watch, result);

  // Read before Stop, because the socket's line in /proc/net/udp and the process's own /proc entry
  // vanish when the relay ends.
  result.KernelDrops = ReadUdpSocket(port).Drops;
  result.PeakRssMiB = static_cast<double>(ReadProcess(pid).HwmKiB) / 1024.0;
  result.Failed = relay->Failed();
  relay->Stop();
  // Available only after Stop, which takes them from the service's last message.
  result.Counts = relay->FinalCounts();
  result.PeakSpooled = watch.PeakSpooled;
  if (watch.SpoolEmptyAt) {
    // Both values count from `started`. Samples set SpoolEmptyAt only once the server is back, so
    // the difference is not negative.
    result.SpoolEmptyAfterReturn = *watch.SpoolEmptyAt - result.Ready;
  }

  result.Stored = static_cast<std::uint64_t>(database.Rows());
  const auto distinct = static_cast<std::uint64_t>(database.DistinctSequences());
  // With 40000 sent, 40010 rows and 39995 different numbers, 15 are duplicates and 5 are lost. The
  // comparisons keep the unsigned subtractions from wrapping around.
  result.Duplicates = result.Stored > distinct ? result.Stored - distinct : 0;
  result.Lost = result.Sent > distinct ? result.Sent - distinct : 0;
  TRowTimeline timeline;
  // The generator's own epoch, so that datagram i is taken as sent at start + i / Rate, without
  // the delay of launching the process.
  timeline.StartEpoch = ToDouble(sent.at("start_epoch_s"));
  timeline.Rate = shape.Rate;
  timeline.LateSeconds = kLateSeconds;
  database.ReadTimeline(timeline);
  result.OutOfOrder = static_cast<std::uint64_t>(timeline.OutOfOrder);
  if (result.Stored > 0) {
    // Below 0 when the last row was stored before the generator finished. Without rows
    // LastStoredEpoch is 0 and the difference would mean nothing, hence the check.
    result.LastRowAfterSend = timeline.LastStoredEpoch - ToDouble(sent.at("end_epoch_s"));
  }
  // LastLateEpoch is 0 when no row was late, which fails this test as well. Rows that were late
  // only before the return do not count as catching up.
  if (timeline.LastLateEpoch > returnEpoch) {
    result.CaughtUpAfterReturn = timeline.LastLateEpoch - returnEpoch;
  }
  return result;
}

// One decimal, or "-" for a figure the run does not have, so that a missing value is not read as
// 0.0.
std::string Seconds(const std::optional<double>& value) {
  if (!value) {
    return "-";
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", *value);
  return text;
}

void PrintRun(const TOutageResult& r) {
  std::printf(
      "  %-26s %-33s sent %8llu  stored %8llu  lost %7llu  dup %5llu  out of order %5llu  "
      "kernel drops %6llu%s\n",
      r.Shape.Label().c_str(), r.Relay.c_str(), static_cast<unsigned long long>(r.Sent),
      static_cast<unsigned long long>(r.Stored), static_cast<unsigned long long>(r.Lost),
      static_cast<unsigned long long>(r.Duplicates), static_cast<unsigned long long>(r.OutOfOrder),
      static_cast<unsigned long long>(r.KernelDrops),
      r.WaitedOut ? "  (no new row for the settle time)" : "");
  std::printf(
      "  %-26s server: stop at %.2f s, down at %.2f s, start at %.2f s, ready at %.2f s; last "
      "row %s s after the last send; caught up %s s after the return; peak RSS %.1f MiB\n",
      "", r.StopBegan, r.Stopped, r.StartBegan, r.Ready, Seconds(r.LastRowAfterSend).c_str(),
      Seconds(r.CaughtUpAfterReturn).c_str(), r.PeakRssMiB);
  if (r.KernelDrops > 0) {
    std::printf(
        "  %-26s kernel drops: %llu before the stop, %llu while away, %llu after the "
        "return\n",
        "", static_cast<unsigned long long>(r.KernelDropsBeforeStop),
        static_cast<unsigned long long>(r.KernelDropsWhileAway),
        static_cast<unsigned long long>(r.KernelDrops - r.KernelDropsBeforeStop -
                                        r.KernelDropsWhileAway));
  }
  if (r.Counts && r.Counts->Spool) {
    std::printf("  %-26s status: at most %llu spooled; spool empty %s s after the return\n", "",
                static_cast<unsigned long long>(r.PeakSpooled),
                Seconds(r.SpoolEmptyAfterReturn).c_str());
  }
  if (r.Counts) {
    std::printf("  %-26s status counts: %s: %s\n", "", RelayCountsText(*r.Counts).c_str(),
                r.CountsAgree() ? "agree" : "DISAGREE");
  }
  // Shows the run at once even when the output goes to a file or pipe, where it would otherwise
  // sit in the buffer during the next run.
  std::fflush(stdout);
}

}  // namespace

std::string TOutageShape::Label() const {
  char text[96];
  // %g leaves out needless zeros: 5 and 10 give "5-15", 2.5 and 10 give "2.5-12.5". The end of the
  // outage is printed, not its length.
  std::snprintf(text, sizeof text, "%.0f/s %.0f s, away %g-%g s", Rate, Seconds, StopAt,
                StopAt + StopFor);
  return text;
}

std::vector<TOutageShape> ParseOutageShapes(std::string_view text) {
  std::vector<TOutageShape> shapes;
  for (const std::string& item : SplitList(text)) {
    const std::vector<std::string> fields = SplitList(item, ':');
    // "2000:20:5:10" has four fields; a fifth is accepted only as the word "spooling", so a
    // mistyped option is refused rather than ignored.
    if (fields.size() < 4 || fields.size() > 5 || (fields.size() == 5 && fields[4] != "spooling")) {
      throw std::runtime_error("not an outage shape (RATE:SECONDS:STOP_AT:STOP_FOR[:spooling]): " +
                               item);
    }
    TOutageShape shape{ToDouble(fields[0]), ToDouble(fields[1]), ToDouble(fields[2]),
                       ToDouble(fields[3]), fields.size() == 5};
    // A stop at 0 is allowed, at the very start of the load. A stop after the load has ended is
    // allowed too; the run then waits for it.
    if (shape.Rate <= 0 || shape.Seconds <= 0 || shape.StopAt < 0 || shape.StopFor <= 0) {
      throw std::runtime_error("an outage shape needs a rate, a load and an outage: " + item);
    }
    shapes.push_back(shape);
  }
  return shapes;
}

bool TOutageResult::CountsAgree() const {
  // No counts is not agreement; the callers that print a verdict test Counts first and show "-" or
  // nothing instead.
  if (!Counts) {
    return false;
  }
  const TRelayCounts& c = *Counts;
  // The relay's counts must add up among themselves and match what was measured from outside. With
  // 40000 sent and 10 kernel drops, it must report 39990 received and the same 10 drops, and those
  // 39990 must be stored, failed, oversize or dropped by the spool.
  return c.Received + c.KernelDrops == Sent && c.KernelDrops == KernelDrops &&
         c.Received == c.Stored + c.Failed + c.Oversize + c.Spooled + c.SpoolDrops &&
         c.Stored == Stored && c.Failed == Failed && c.Spooled == 0;
}

std::vector<TOutageResult> RunOutages(const TOutageSetup& setup,
                                      const std::vector<TOutageShape>& shapes,
                                      TPgDatabase& database) {
  std::vector<TOutageResult> results;
  for (std::size_t i = 0; i < shapes.size(); ++i) {
    for (const TRelayMode& mode : setup.Modes) {
      // Skipped runs leave no entry, so results cannot be found by counting positions.
      if (shapes[i].SpoolingOnly && !mode.Spool) {
        continue;
      }
      results.push_back(RunOutage(setup, shapes[i], mode, database));
      // The shape's place in the list, by which PrintOutageTargets finds its runs.
      results.back().ShapeIndex = i;
      PrintRun(results.back());
    }
  }
  return results;
}

void PrintOutageTable(const std::vector<TOutageResult>& results) {
  std::printf("\n%-26s %-33s %8s %8s %7s %5s %5s %7s %8s %7s %7s %7s %7s %7s\n", "outage", "relay",
              "sent", "stored", "lost", "dup", "order", "k.drops", "spooled", "last+", "caught",
              "sp.empty", "peakRSS", "status");
  std::printf("%-26s %-33s %8s %8s %7s %5s %5s %7s %8s %7s %7s %7s %7s %7s\n", "", "", "", "", "",
              "", "", "", "at most", "s", "s", "s", "MiB", "");
  for (const TOutageResult& r : results) {
    // The temporary strings behind the c_str() calls live until the whole printf call is done, so
    // the pointers stay valid.
    std::printf("%-26s %-33s %8llu %8llu %7llu %5llu %5llu %7llu %8s %7s %7s %7s %7.1f %7s\n",
                r.Shape.Label().c_str(), r.Relay.c_str(), static_cast<unsigned long long>(r.Sent),
                static_cast<unsigned long long>(r.Stored), static_cast<unsigned long long>(r.Lost),
                static_cast<unsigned long long>(r.Duplicates),
                static_cast<unsigned long long>(r.OutOfOrder),
                static_cast<unsigned long long>(r.KernelDrops),
                r.Counts && r.Counts->Spool ? std::to_string(r.PeakSpooled).c_str() : "-",
                Seconds(r.LastRowAfterSend).c_str(), Seconds(r.CaughtUpAfterReturn).c_str(),
                Seconds(r.SpoolEmptyAfterReturn).c_str(), r.PeakRssMiB,
                !r.Counts         ? "-"
                : r.CountsAgree() ? "agree"
                                  : "DISAGREE");
  }
  std::printf(
      "(order: sequence numbers stored after a higher one; last+: the last row stored after the "
      "last send, below 0 before it; caught: the last row stored more than %.0f s after it was "
      "sent, after the "
      "server's return; sp.empty: zel_logger's status showed its spool empty, after the return)\n",
      kLateSeconds);
}

void PrintOutageTargets(const std::vector<TOutageResult>& results) {
  const auto verdict = [](bool met) { return met ? "met" : "NOT met"; };
  // Finds a run by the shape's place and the relay's label; null when that combination was not
  // run, and its targets are then left out or marked "not run".
  const auto find = [&](std::size_t shape, const std::string& relay) -> const TOutageResult* {
    for (const TOutageResult& r : results) {
      if (r.ShapeIndex == shape && r.Relay == relay) {
        return &r;
      }
    }
    return nullptr;
  };
  // Built with Label() rather than written out, so that they match the text RunOutage stores in
  // Relay.
  const std::string ours = TRelayMode{TRelayMode::TProgram::Zel, 1000, 0, true}.Label();
  const std::string peer = TRelayMode{TRelayMode::TProgram::Rsyslog, 0, 0, true}.Label();
  std::printf(
      "\ntargets of the spool (the first shape: 2000/s 20 s, away 5-15 s; the second: 20000/s "
      "60 s, away 5-35 s):\n");
  if (const TOutageResult* r = find(0, ours)) {
    std::printf(
        "  %s, %s: every datagram stored once, in order (lost %llu, dup %llu, out of "
        "order %llu): %s\n",
        ours.c_str(), r->Shape.Label().c_str(), static_cast<unsigned long long>(r->Lost),
        static_cast<unsigned long long>(r->Duplicates),
        static_cast<unsigned long long>(r->OutOfOrder), verdict(r->ExactlyOnceInOrder()));
    const TOutageResult* theirs = find(0, peer);
    // A run without any row has no such figure and misses the target; the test before the
    // dereference sees to that.
    std::printf("    last row %s s after the last send (target <= 5; %s: %s s): %s\n",
                Seconds(r->LastRowAfterSend).c_str(), peer.c_str(),
                theirs != nullptr ? Seconds(theirs->LastRowAfterSend).c_str() : "not run",
                verdict(r->LastRowAfterSend && *r->LastRowAfterSend <= 5));
  }
  // The second shape has targets of its own: no loss, the spool emptied in time and a bound on
  // memory, without a demand on order or duplicates.
  if (const TOutageResult* r = find(1, ours)) {
    std::printf("  %s, %s: lost %llu (target 0): %s; kernel drops %llu (target 0): %s\n",
                ours.c_str(), r->Shape.Label().c_str(), static_cast<unsigned long long>(r->Lost),
                verdict(r->Lost == 0), static_cast<unsigned long long>(r->KernelDrops),
                verdict(r->KernelDrops == 0));
    std::printf(
        "    at most %llu spooled; spool empty %s s after the server's return (target <= 40): "
        "%s\n",
        static_cast<unsigned long long>(r->PeakSpooled), Seconds(r->SpoolEmptyAfterReturn).c_str(),
        verdict(r->SpoolEmptyAfterReturn && *r->SpoolEmptyAfterReturn <= 40));
    std::printf("    peak RSS %.1f MiB (target < 32): %s\n", r->PeakRssMiB,
                verdict(r->PeakRssMiB < 32));
  }
}

void WriteOutageCsv(const std::string& path, const std::vector<TOutageResult>& results) {
  std::ofstream out = CreateResultFile(path);
  out << "rate_per_s,load_s,stop_at_s,stop_for_s,relay,sent,stored,lost,duplicates,out_of_order,"
         "kernel_drops,kernel_drops_before_stop,kernel_drops_while_away,failed,last_row_after_send_"
         "s,caught_up_after_return_s,peak_rss_mib,"
         "stop_began_s,stopped_s,start_began_s,ready_s,waited_out,peak_spooled,"
         "spool_empty_after_return_s,status_counts_agree\n";
  // An absent figure becomes an empty cell, distinct from a measured 0.
  const auto optional = [](const std::optional<double>& value) {
    return value ? std::to_string(*value) : std::string();
  };
  for (const TOutageResult& r : results) {
    out << r.Shape.Rate << ',' << r.Shape.Seconds << ',' << r.Shape.StopAt << ',' << r.Shape.StopFor
        << ',' << r.Relay << ',' << r.Sent << ',' << r.Stored << ',' << r.Lost << ','
        << r.Duplicates << ',' << r.OutOfOrder << ',' << r.KernelDrops << ','
        << r.KernelDropsBeforeStop << ',' << r.KernelDropsWhileAway << ',' << r.Failed << ','
        << optional(r.LastRowAfterSend) << ',' << optional(r.CaughtUpAfterReturn) << ','
        << r.PeakRssMiB << ',' << r.StopBegan << ',' << r.Stopped << ',' << r.StartBegan << ','
        << r.Ready << ',' << (r.WaitedOut ? 1 : 0) << ',';
    // Both branches fill two columns: the single comma stands for two empty cells, which keeps the
    // last column under its heading.
    if (r.Counts && r.Counts->Spool) {
      out << r.PeakSpooled << ',' << optional(r.SpoolEmptyAfterReturn);
    } else {
      out << ',';
    }
    out << ',' << (r.Counts ? (r.CountsAgree() ? "1" : "0") : "");
    out << '\n';
  }
  // Also catches a file that could not be opened: CreateResultFile does not check, and writes to a
  // failed stream leave it failed.
  if (!out) {
    throw std::runtime_error("cannot write " + path);
  }
}

}  // namespace zel::bench
