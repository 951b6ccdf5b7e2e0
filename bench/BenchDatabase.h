// The databases the benchmark writes to, each with an empty `syslog` table of
// the same shape (id, received time stamp set by the database, message):
//   sqlite      SQLite over ODBC, WAL with synchronous NORMAL;
//   pg-sync     PostgreSQL over psqlODBC, fsync on, synchronous_commit on,
//               min_wal_size 1GB;
//   pg-async    the same with synchronous_commit off;
//   pg-durable  PostgreSQL with every setting at the server's defaults
//               (fsync on, synchronous_commit on), as an administrator who
//               changes nothing runs it.
// The three PostgreSQL configurations share one throw-away cluster on
// loopback and switch between themselves with a reload. What connects to each
// database is its engine's (tests/support EngineDatabase.h). Figures are read
// back over a bare ODBC session, independently of what is measured, and cheap
// enough to poll while a run drains.
//
// Thread rules: one thread; TPgCluster must be created on a thread that
// outlives it (the main thread: the server dies with the thread that started it).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "EngineDatabase.h"
#include "PgServer.h"
#include "PlainOdbc.h"

namespace zel::bench {

// The text each row's sequence number follows in the load generator's lines.
inline constexpr std::string_view kSequenceTag = "seq=";

class TDatabase {
 public:
  virtual ~TDatabase() = default;
  virtual std::string Name() const = 0;
  // The engine's database this one is.
  virtual const zel::test::TEngineDatabase& Engine() const = 0;
  // A bare ODBC connection string (with the password).
  std::string ConnectionString() const { return Engine().ConnectionString(); }
  // The [sql] lines of zellog.ini that connect to it.
  std::string IniSql() const { return Engine().IniKeys(); }
  // Leaves an empty syslog table.
  virtual void Reset() = 0;
  // Seconds from the first to the last row stored.
  virtual double StoredSpan() = 0;
  // Different sequence numbers among the rows: rows minus this were stored twice.
  virtual double DistinctSequences() = 0;

  double Rows() { return Session().Number("select count(*) from syslog"); }
  // Forgets the session it reads with, so that the next read connects anew:
  // after the server has been stopped and started again.
  void Reconnect() { FSession.reset(); }

 protected:
  TPlainOdbc& Session();

 private:
  std::unique_ptr<TPlainOdbc> FSession;
};

class TSqliteDatabase final : public TDatabase {
 public:
  TSqliteDatabase();
  std::string Name() const override { return "sqlite"; }
  const zel::test::TEngineDatabase& Engine() const override { return FEngine; }
  void Reset() override;
  double StoredSpan() override;
  double DistinctSequences() override;

 private:
  zel::test::TSqliteEngine FEngine{"syslog.db"};
};

// The cluster the PostgreSQL configurations share. Created with the settings
// every configuration has (the server's defaults where the test cluster
// deviates from them for speed), restarted once, and brought to a steady state.
class TPgCluster {
 public:
  TPgCluster();
  zel::test::TPgServer& Server() { return FServer; }

 private:
  zel::test::TPgServer FServer;
};

// Order and timing of the rows by sequence number, for a load generator that
// started its schedule at StartEpoch (seconds since 1970) and sent datagram i
// at StartEpoch + i / Rate.
struct TRowTimeline {
  double StartEpoch = 0;
  double Rate = 0;
  // Rows stored that long after their datagram was sent count as late.
  double LateSeconds = 1;

  // Sequence numbers whose first row comes after the first row of a higher
  // number (rows in id order: the order of the inserts).
  double OutOfOrder = 0;
  // When the last row was stored; 0 for none.
  double LastStoredEpoch = 0;
  // When the last late row was stored; 0 when no row was late.
  double LastLateEpoch = 0;
};

class TPgDatabase final : public TDatabase {
 public:
  enum class TSettings { Sync, Async, Durable };
  // Switches the cluster to `settings` (a reload) and creates the table.
  TPgDatabase(TPgCluster& cluster, TSettings settings);
  std::string Name() const override;
  const zel::test::TEngineDatabase& Engine() const override { return FEngine; }
  void Reset() override;
  double StoredSpan() override;
  double DistinctSequences() override;
  // Fills in the measured fields of `timeline`.
  void ReadTimeline(TRowTimeline& timeline);
  zel::test::TPgServer& Server() { return FCluster.Server(); }

 private:
  TPgCluster& FCluster;
  TSettings FSettings;
  zel::test::TPgEngine FEngine{FCluster.Server()};
};

// The database named `name` ("sqlite", "pg-sync", "pg-async", "pg-durable");
// `cluster` is created on first use of a PostgreSQL configuration.
std::unique_ptr<TDatabase> OpenDatabase(const std::string& name,
                                        std::unique_ptr<TPgCluster>& cluster);

}  // namespace zel::bench
