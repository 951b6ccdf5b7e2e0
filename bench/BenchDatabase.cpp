// The benchmark's databases: see BenchDatabase.h.
#include "BenchDatabase.h"

#include <cstdio>
#include <stdexcept>

namespace zel::bench {
namespace {

// The settings in which the test cluster deviates from the server's defaults
// for speed; every benchmark configuration sets them back.
constexpr const char* kTestClusterDeviations[] = {"fsync", "full_page_writes", "synchronous_commit",
                                                  "shared_buffers", "max_connections"};

// What decides how fast a commit is durable. The durable configuration checks
// that each of them is at the server's own default.
constexpr const char* kCommitSettings =
    "'fsync', 'synchronous_commit', 'full_page_writes', 'shared_buffers', 'wal_level', "
    "'wal_sync_method', 'commit_delay', 'wal_writer_delay', 'checkpoint_timeout', "
    "'max_wal_size', 'min_wal_size'";

// The sequence number of a row: the nine digits after "seq=".
std::string SequenceExpression(std::string_view find) {
  return "substr(message, " + std::string(find) + "(message, '" + std::string(kSequenceTag) +
         "') + " + std::to_string(kSequenceTag.size()) + ", 9)";
}

}  // namespace

TPlainOdbc& TDatabase::Session() {
  if (!FSession) {
    FSession = std::make_unique<TPlainOdbc>(ConnectionString());
  }
  return *FSession;
}

// ------------------------------------------------------------------ SQLite --

TSqliteDatabase::TSqliteDatabase() {
  Session().Exec(
      "create table syslog (id integer primary key autoincrement, received text not null "
      "default (strftime('%Y-%m-%d %H:%M:%f', 'now')), message text)");
}

void TSqliteDatabase::Reset() {
  Session().Exec("delete from syslog");
  // Every run starts from an empty write-ahead log.
  Session().Exec("pragma wal_checkpoint(truncate)");
}

double TSqliteDatabase::StoredSpan() {
  return Session().Number(
      "select (julianday(max(received)) - julianday(min(received))) * 86400.0 from syslog");
}

double TSqliteDatabase::DistinctSequences() {
  return Session().Number("select count(distinct " + SequenceExpression("instr") + ") from syslog");
}

// -------------------------------------------------------------- PostgreSQL --

TPgCluster::TPgCluster() {
  for (const char* name : kTestClusterDeviations) {
    const std::string value =
        FServer.Query(std::string("select boot_val from pg_settings where name = '") + name + "'");
    FServer.Query(std::string("alter system set ") + name + " = '" + value + "'");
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

TPgDatabase::TPgDatabase(TPgCluster& cluster, TSettings settings)
    : FCluster(cluster), FSettings(settings) {
  zel::test::TPgServer& server = FCluster.Server();
  if (FSettings == TSettings::Durable) {
    server.Query("alter system reset min_wal_size");
    server.Query("alter system set synchronous_commit = on");
  } else {
    // A large floor of recycled log segments: no segment is created under load.
    server.Query("alter system set min_wal_size = '1GB'");
    server.Query(std::string("alter system set synchronous_commit = ") +
                 (FSettings == TSettings::Sync ? "on" : "off"));
  }
  server.Query("select pg_reload_conf()");
  // Sessions opened from here on see the new settings.
  Session().Exec("drop table if exists syslog");
  Session().Exec(
      "create table syslog (id bigserial primary key, received timestamptz not null default "
      "clock_timestamp(), message text)");
  const std::string shown = server.Query("show synchronous_commit");
  if (shown != (FSettings == TSettings::Async ? "off" : "on")) {
    throw std::runtime_error("synchronous_commit is " + shown);
  }
  if (FSettings == TSettings::Durable) {
    const std::string changed = server.Query(
        std::string("select coalesce(string_agg(name || ' = ' || setting, ', '), '') from "
                    "pg_settings where name in (") +
        kCommitSettings + ") and setting <> boot_val");
    if (!changed.empty()) {
      throw std::runtime_error("not at the server's defaults: " + changed);
    }
  }
}

std::string TPgDatabase::Name() const {
  switch (FSettings) {
    case TSettings::Sync:
      return "pg-sync";
    case TSettings::Async:
      return "pg-async";
    case TSettings::Durable:
      return "pg-durable";
  }
  return "pg";
}

void TPgDatabase::Reset() {
  Session().Exec("truncate syslog");
  // Every run starts with nothing left to write back: a checkpoint that an
  // earlier run's log set off would otherwise spread its writes and fsyncs
  // over whichever run comes next.
  FCluster.Server().Query("checkpoint");
}

double TPgDatabase::StoredSpan() {
  return Session().Number("select extract(epoch from max(received) - min(received)) from syslog");
}

double TPgDatabase::DistinctSequences() {
  return Session().Number("select count(distinct " + SequenceExpression("strpos") +
                          ") from syslog");
}

void TPgDatabase::ReadTimeline(TRowTimeline& timeline) {
  // Each row's id (the order of the inserts), sequence number and time
  // stamp in seconds since 1970.
  const std::string rows = "(select id, cast(" + SequenceExpression("strpos") +
                           " as bigint) as seq, extract(epoch from received) as at from syslog)";
  timeline.OutOfOrder = Session().Number(
      "select count(*) from (select seq < lag(seq) over (order by id) as back from "
      "(select min(id) as id, seq from " +
      rows + " r group by seq) f) o where back");
  timeline.LastStoredEpoch = Session().Number("select coalesce(max(at), 0) from " + rows + " r");
  char due[160];
  std::snprintf(due, sizeof due, "%.6f + seq / %.6f + %.3f", timeline.StartEpoch, timeline.Rate,
                timeline.LateSeconds);
  timeline.LastLateEpoch =
      Session().Number("select coalesce(max(at), 0) from " + rows + " r where at > " + due);
}

std::unique_ptr<TDatabase> OpenDatabase(const std::string& name,
                                        std::unique_ptr<TPgCluster>& cluster) {
  if (name == "sqlite") {
    return std::make_unique<TSqliteDatabase>();
  }
  TPgDatabase::TSettings settings = TPgDatabase::TSettings::Durable;
  if (name == "pg-sync") {
    settings = TPgDatabase::TSettings::Sync;
  } else if (name == "pg-async") {
    settings = TPgDatabase::TSettings::Async;
  } else if (name != "pg-durable") {
    throw std::runtime_error("unknown database " + name);
  }
  if (!cluster) {
    cluster = std::make_unique<TPgCluster>();
  }
  return std::make_unique<TPgDatabase>(*cluster, settings);
}

}  // namespace zel::bench
