// zel_reject_bench: what rejected rows cost the batch writer. 20,000 syslog
// lines go into PostgreSQL at the server's defaults (pg-durable, see
// BenchDatabase.h) through psqlODBC, the way the relay stores them: with
// GroupCommit=1000 (batches of 1000 rows in transactions, TBatchWriter on
// TCommandBatch) and in autocommit (GroupCommit=0, each row its own
// statement), while the table refuses some of them: none, 1 in 100 and 1 in
// 2 by a CHECK, and 20 (one in each batch) by a deferred constraint, at
// commit. Prints the seconds each run took, rows stored and failed, and the
// ratios the rejection cost is held to: 1 in 2 with GroupCommit=1000 against
// autocommit (at most 1), 1 in 100 against none rejected (at most 2).
//
// Runs on the main thread (the PostgreSQL cluster is tied to it); as root or
// a user that can run PostgreSQL's tools. Options: --rows N (20000).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "BenchDatabase.h"
#include "BenchMain.h"
#include "OdbcTestDrivers.h"
#include "db/BatchWriter.h"
#include "db/OdbcConnection.h"

namespace zel::bench {
namespace {

constexpr std::size_t kBatch = 1000;  // GroupCommit=1000

struct TCase {
  const char* Name;
  std::size_t Every = 0;  // a CHECK refuses every Every-th row; 0: none
  bool Deferred = false;  // one row a batch refused at commit instead
};

struct TResult {
  double Seconds = 0;
  std::size_t Stored = 0;
  std::size_t Failed = 0;
};

// Counts what the writer tells.
struct TCounts final : TRowReport {
  void Stored(std::size_t, std::size_t count) override { StoredRows += count; }
  void Failed(std::size_t, std::string_view) override { ++FailedRows; }
  void Unavailable(std::size_t, std::string_view) override {
    throw std::runtime_error("the database was unavailable");
  }
  std::size_t StoredRows = 0;
  std::size_t FailedRows = 0;
};

void PrepareTable(TPgDatabase& database, const TCase& c) {
  database.Reset();
  zel::test::TPgServer& server = database.Server();
  server.Query("alter table syslog drop constraint if exists refused");
  server.Query("drop trigger if exists refused_late on syslog");
  server.Query(
      "create or replace function refuse_late() returns trigger language plpgsql as $$ begin "
      "if new.message like 'late%' then raise check_violation using message = 'refused at "
      "commit'; end if; return null; end $$");
  if (c.Deferred) {
    server.Query(
        "create constraint trigger refused_late after insert on syslog deferrable initially "
        "deferred for each row execute function refuse_late()");
  } else {
    server.Query("alter table syslog add constraint refused check (message not like 'bad%')");
  }
}

std::vector<std::string> Lines(std::size_t count, const TCase& c) {
  std::vector<std::string> lines(count);
  for (std::size_t i = 0; i < count; ++i) {
    const bool refused =
        c.Deferred ? i % kBatch == kBatch / 2 : c.Every != 0 && i % c.Every == c.Every - 1;
    lines[i] = std::string(refused ? (c.Deferred ? "late " : "bad ") : "") +
               "<134>Dec 15 01:00:00 router kernel: IN=eth0 OUT= SRC=10.0.0.1 DST=10.0.0.2 "
               "PROTO=UDP SPT=514 DPT=514 seq=" +
               std::to_string(i);
  }
  return lines;
}

TResult Run(TPgDatabase& database, const TCase& c, bool transactions, std::size_t count) {
  PrepareTable(database, c);
  const std::vector<std::string> lines = Lines(count, c);
  std::vector<TRow> rows;
  for (const std::string& line : lines) {
    rows.emplace_back(&line, 1);
  }
  TOdbcConnection cn1;
  cn1.SetConnectionString(database.ConnectionString());
  cn1.SetAutoCommit(!transactions);
  TOdbcCommand cmd1("cmd1", cn1);
  cmd1.SetCommandText("insert into syslog(message) values (?)");
  cmd1.Prepare(1);  // the connection is open before the clock starts
  TCommandBatch batch(cn1, cmd1);
  TBatchWriter writer(batch, transactions);
  TCounts counts;
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t first = 0; first < rows.size(); first += kBatch) {
    const std::size_t size = std::min(kBatch, rows.size() - first);
    writer.Write(std::span<const TRow>(rows).subspan(first, size), false, counts);
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  TResult result{took.count(), counts.StoredRows, counts.FailedRows};
  const std::size_t inTable = static_cast<std::size_t>(database.Rows());
  if (inTable != result.Stored || result.Stored + result.Failed != count) {
    throw std::runtime_error(std::string(c.Name) + ": " + std::to_string(inTable) +
                             " rows in the table, " + std::to_string(result.Stored) +
                             " told stored, " + std::to_string(result.Failed) + " failed");
  }
  return result;
}

int Main(int argc, char** argv) {
  std::size_t count = 20000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string_view(argv[i]) == "--rows") {
      count = std::strtoul(argv[i + 1], nullptr, 10);
    }
  }
  zel::test::TOdbcTestDrivers::Install();
  TPgCluster cluster;
  TPgDatabase database(cluster, TPgDatabase::TSettings::Durable);
  const TCase cases[] = {{"none rejected", 0, false},
                         {"1 in 100 (CHECK)", 100, false},
                         {"1 in 2 (CHECK)", 2, false},
                         {"20 at commit (deferred)", 0, true}};
  std::printf("== rejected rows: %zu lines into pg-durable (psqlODBC), seconds\n", count);
  std::printf("%-26s %18s %18s %9s %9s\n", "rejected", "GroupCommit=1000", "autocommit", "stored",
              "failed");
  std::vector<double> grouped;
  std::vector<double> alone;
  for (const TCase& c : cases) {
    const TResult group = Run(database, c, true, count);
    const TResult each = Run(database, c, false, count);
    grouped.push_back(group.Seconds);
    alone.push_back(each.Seconds);
    std::printf("%-26s %18.2f %18.2f %9zu %9zu\n", c.Name, group.Seconds, each.Seconds,
                group.Stored, group.Failed);
    std::fflush(stdout);
  }
  std::printf("1 in 2, GroupCommit=1000 / autocommit: %.2f (at most 1)\n", grouped[2] / alone[2]);
  std::printf("GroupCommit=1000, 1 in 100 / none: %.2f (at most 2)\n", grouped[1] / grouped[0]);
  return 0;
}

}  // namespace
}  // namespace zel::bench

int main(int argc, char** argv) {
  return zel::bench::RunMain("zel_reject_bench", zel::bench::Main, argc, argv);
}
