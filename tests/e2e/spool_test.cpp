// The spool end to end: numbered datagrams under a steady flow while the
// database goes away and comes back (PostgreSQL and MariaDB stopped and
// started, SQLite locked), the service killed, stopped or shut down during an
// outage, a row refused for its content and put back once the table takes it,
// a full spool, and a spool that cannot be opened. Every datagram the service
// received must end as exactly one row, in arrival order, one dead letter, or
// one count of a full spool.
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "relay/RelayCounts.h"
#include "relay/Spool.h"
#include "tests/e2e/RelayDatabase.h"
#include "tests/e2e/RelayFixture.h"
#include "tests/e2e/Reliability.h"

namespace zel::test {
namespace {

// The lines the service writes for an outage, and for a spool it cannot open.
constexpr std::string_view kOutageBegins = "database unavailable, datagrams are spooled: ";
constexpr std::string_view kSpoolDrained = "spool drained: ";
constexpr std::string_view kSpoolFull = "spool full, new datagrams are dropped: ";
constexpr std::string_view kSpoolHasRoom = "spool has room again; ";

// A zellog.ini with a spool in `folder`, and `extra` [sql] lines.
std::string SpoolIni(int port, const TRelayDatabase& database, const std::string& folder,
                     const std::string& extra, const std::string& haltOnErrors = "1") {
  return RelayIni(port, database.IniKeys() + "Spool=" + folder + "/spool.db\n" + extra,
                  InsertPattern, haltOnErrors);
}

// The spool file in `folder`, as zelctl would open it.
std::string SpoolPath(const TTempFolder& folder) {
  return folder.File("spool.db");
}

// The relay's counts of its latest report.
std::optional<TRelayCounts> LatestCounts(const TRelay& relay) {
  if (relay.Messages().empty()) {
    return std::nullopt;
  }
  return FindRelayCounts(StatusWords(relay.Messages().back()));
}

// Succeeds when the rows of `database` are every datagram of `flow` once, in
// the order they were sent.
// `repeats`: how many rows may repeat the row before them. A statement the
// server committed just as its connection went is executed again, and stored
// twice: nothing tells it from one the server never got (the writer's rule).
testing::AssertionResult EachOnceInOrder(const TRelayDatabase& database, const TDatagramFlow& flow,
                                         std::size_t repeats = 0) {
  const TTexts rows = database.Messages();
  long last = -1;
  std::size_t repeated = 0;
  for (const std::string& row : rows) {
    const long index = flow.IndexOf(row);
    if (index == last && index >= 0 && repeated < repeats) {
      ++repeated;
      std::cout << "[ info ] stored twice, as the connection went: " << row << "\n";
      continue;
    }
    if (index <= last) {
      return testing::AssertionFailure()
             << "not a datagram of the flow, twice, or out of order: " << row;
    }
    last = index;
  }
  if (rows.size() != flow.Sent() + repeated) {
    return testing::AssertionFailure() << rows.size() << " rows of " << flow.Sent() << " sent";
  }
  return testing::AssertionSuccess();
}

// Waits for a status refresh whose counts satisfy `condition`; returns them.
std::optional<TRelayCounts> WaitForCounts(TRelay& relay,
                                          const std::function<bool(const TRelayCounts&)>& condition,
                                          std::chrono::milliseconds timeout = DefaultTimeout) {
  std::optional<TRelayCounts> found;
  relay.Service().WaitForRefresh(
      [&](const std::string& words) {
        const std::optional<TRelayCounts> counts = FindRelayCounts(words);
        if (counts && condition(*counts)) {
          found = counts;
        }
        return found.has_value();
      },
      timeout);
  return found;
}

// The lines of the activity log that start with `start`.
std::size_t LinesStartingWith(const TRelay& relay, std::string_view start) {
  std::size_t count = 0;
  for (const std::string& line : Texts(relay.LogLines())) {
    count += line.starts_with(start) ? 1 : 0;
  }
  return count;
}

struct TOutageCase {
  const char* Database;
  const char* GroupCommit;
};

class SpoolOutage : public testing::TestWithParam<TOutageCase> {};

INSTANTIATE_TEST_SUITE_P(
    Databases, SpoolOutage,
    testing::Values(TOutageCase{"PostgreSQL", "1000"}, TOutageCase{"PostgreSQL", "0"},
                    TOutageCase{"MariaDB", "1000"}, TOutageCase{"MariaDB", "0"}),
    [](const auto& info) {
      return std::string(info.param.Database) + "GroupCommit" + info.param.GroupCommit;
    });

// The server stopped for three seconds under a steady flow, with halting on:
// the outage is no failure; every datagram is stored once, in order; the log
// says when the outage began and when the spool was drained.
TEST_P(SpoolOutage, AServerAwayLosesNothing) {
  const std::unique_ptr<TServerDatabase> database = MakeServerDatabase(GetParam().Database);
  const int port = FreeUdpPort();
  const TTempFolder spoolFolder("spool");
  const std::string ini = SpoolIni(port, *database, spoolFolder.Path(),
                                   std::string("GroupCommit=") + GetParam().GroupCommit + "\n");
  TRelay spooling(ini);
  ASSERT_TRUE(spooling.StartListening(port));

  TDatagramFlow flow(port, "flow", std::chrono::milliseconds(5));
  std::this_thread::sleep_for(1s);
  database->StopServer();
  std::this_thread::sleep_for(3s);
  database->StartServer();
  std::this_thread::sleep_for(1s);
  flow.Finish();

  ASSERT_TRUE(database->WaitForRows(flow.Sent())) << database->RowCount() << " of " << flow.Sent();
  // The one statement in hand when the server went down may be stored twice.
  EXPECT_TRUE(EachOnceInOrder(*database, flow, 1));
  EXPECT_TRUE(spooling.StillRunning());
  EXPECT_EQ(LinesStartingWith(spooling, kOutageBegins), 1u);
  EXPECT_TRUE(WaitUntil([&] { return LinesStartingWith(spooling, kSpoolDrained) == 1; }));
  EXPECT_EQ(LinesStartingWith(spooling, StatementFailed), 0u);
  EXPECT_TRUE(spooling.Stop());
  const std::optional<TRelayCounts> counts = LatestCounts(spooling);
  ASSERT_TRUE(counts.has_value());
  EXPECT_EQ(counts->Received, flow.Sent());
  EXPECT_EQ(counts->Stored, flow.Sent());
  EXPECT_EQ(counts->Spooled, 0u);
  EXPECT_TRUE(SecretNowhere(spooling, database->Password()));
}

// SQLite locked by another writer for a while: the driver's "database is
// locked" is an outage too.
TEST(SpoolSqlite, ALockedDatabaseIsAnOutage) {
  const TSqliteDatabase database;
  const int port = FreeUdpPort();
  const TTempFolder spoolFolder("spool");
  // The driver waits for a lock as long as its own Timeout (milliseconds,
  // 100 s unless the connection string says otherwise).
  std::string keys = database.IniKeys();
  keys.insert(keys.size() - 1, ";Timeout=500");
  TRelay spooling(RelayIni(port, keys + "Spool=" + SpoolPath(spoolFolder) + "\nGroupCommit=100\n",
                           InsertPattern, "1"));
  ASSERT_TRUE(spooling.StartListening(port));
  TDatagramFlow flow(port, "flow", std::chrono::milliseconds(5));
  std::this_thread::sleep_for(500ms);
  {
    TSqliteLock lock(database.Path());
    ASSERT_TRUE(lock.Held());
    ASSERT_TRUE(WaitUntil([&] { return LinesStartingWith(spooling, kOutageBegins) == 1; }, 10s));
    std::this_thread::sleep_for(1s);
    lock.Release();
  }
  std::this_thread::sleep_for(500ms);
  flow.Finish();
  ASSERT_TRUE(database.WaitForRows(flow.Sent())) << database.RowCount() << " of " << flow.Sent();
  EXPECT_TRUE(EachOnceInOrder(database, flow));
  EXPECT_EQ(LinesStartingWith(spooling, StatementFailed), 0u);
  const TTexts log = Texts(spooling.LogLines());
  ASSERT_GE(log.size(), 2u);
  EXPECT_NE(log[1].find("locked"), std::string::npos) << log[1];
  EXPECT_TRUE(spooling.Stop());
}

// A server that stops answering in the middle of a transaction (its backend
// stopped): once the time-out has passed half again the connection is cut,
// the transaction in hand is written again on a new connection, and nothing
// is lost or stored twice; the stopped backend never commits what it held.
// The backend is stopped while it waits for the next statement (nothing is
// sent until then).
TEST(SpoolHang, AServerThatStopsAnsweringIsCutAndLeftBehind) {
  const TPgDatabase database;
  const int port = FreeUdpPort();
  const TTempFolder spoolFolder("spool");
  TRelay spooling(SpoolIni(port, database, spoolFolder.Path(), "GroupCommit=1000\nTimeout=2\n"));
  ASSERT_TRUE(spooling.StartListening(port));
  TUdpSender(port).Send("connects");
  ASSERT_TRUE(database.WaitForRows(1));
  TPausedSessions paused = database.PauseWriterSessions();
  ASSERT_TRUE(paused.Paused());
  database.Run("DELETE FROM syslog");
  TDatagramFlow flow(port, "flow", std::chrono::milliseconds(5));
  std::this_thread::sleep_for(4s);
  flow.Finish();
  // Without the cut, nothing more is stored until the backend is resumed.
  ASSERT_TRUE(database.WaitForRows(flow.Sent(), 20s))
      << database.RowCount() << " of " << flow.Sent() << "\nthe server's sessions:\n"
      << database.Query(
             "SELECT pid, state, wait_event_type, wait_event, left(query, 60) FROM "
             "pg_stat_activity WHERE datname = current_database()")
      << "\nthe activity log:\n"
      << spooling.LogFileText();
  EXPECT_TRUE(EachOnceInOrder(database, flow));
  EXPECT_EQ(LinesStartingWith(spooling, StatementFailed), 0u);
  EXPECT_TRUE(spooling.Stop());
}

// A server that accepts the connection and stops answering, without a
// spool: what arrives meanwhile waits in the receive queue, and the status
// shows it growing ("N queued"); once the server answers again it is stored
// and the queue is empty.
TEST(ReceiveQueue, WhatWaitsBehindAHangingServerShowsAsQueued) {
  const TPgDatabase database;
  const int port = FreeUdpPort();
  TRelay relay(RelayIni(port, database.IniKeys() + "GroupCommit=1000\n", InsertPattern, "0"));
  ASSERT_TRUE(relay.StartListening(port));
  const TUdpSender sender(port);
  sender.Send("first");
  ASSERT_TRUE(database.WaitForRows(1));
  TPausedSessions paused = database.PauseWriterSessions();
  ASSERT_TRUE(paused.Paused());
  // One goes into the statement the backend never answers; the rest wait
  // behind it.
  sender.Send("in hand");
  ASSERT_TRUE(WaitForCounts(relay, [](const TRelayCounts& c) { return c.Received == 2; }));
  for (int i = 0; i < 50; ++i) {
    sender.Send("behind " + std::to_string(i));
  }
  const std::optional<TRelayCounts> waiting =
      WaitForCounts(relay, [](const TRelayCounts& c) { return c.Queued == 50; });
  ASSERT_TRUE(waiting.has_value())
      << (relay.Service().Refreshes().empty() ? std::string("no refresh")
                                              : relay.Service().Refreshes().back());
  EXPECT_EQ(waiting->Stored, 1u);
  ASSERT_TRUE(paused.Resume());
  ASSERT_TRUE(database.WaitForRows(52)) << database.RowCount();
  const std::optional<TRelayCounts> done =
      WaitForCounts(relay, [](const TRelayCounts& c) { return c.Stored == 52; });
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->Queued, 0u);
  EXPECT_TRUE(relay.Stop());
}

// A database that stalls (SQLite locked by another writer; its driver waits)
// while a flood arrives: the receive queue fills and overflows into the
// spool instead of leaving datagrams in the socket, where the kernel would
// drop them; once the lock goes, everything is stored once, in order.
TEST(SpoolOverflow, AFullReceiveQueueOverflowsIntoTheSpool) {
  const TSqliteDatabase database;
  const int port = FreeUdpPort();
  const TTempFolder spoolFolder("spool");
  std::string keys = database.IniKeys();
  keys.insert(keys.size() - 1, ";Timeout=20000");  // the driver waits out the lock
  TRelay spooling("[zel]\nBindingIP=127.0.0.1\nBindingPort=" + std::to_string(port) +
                  "\nReceiveQueue=16384\n[sql]\n" + keys + "Pattern=" + InsertPattern +
                  "\nGroupCommit=1000\nSpool=" + SpoolPath(spoolFolder) + "\n");
  ASSERT_TRUE(spooling.StartListening(port));
  TSqliteLock lock(database.Path());
  ASSERT_TRUE(lock.Held());
  std::this_thread::sleep_for(200ms);
  TDatagramFlow flow(port, "flood", std::chrono::microseconds(200), 100);
  ASSERT_TRUE(WaitForCounts(spooling, [](const TRelayCounts& c) { return c.Spooled > 2000; }));
  lock.Release();
  flow.Finish();
  ASSERT_TRUE(database.WaitForRows(flow.Sent())) << database.RowCount() << " of " << flow.Sent();
  EXPECT_TRUE(EachOnceInOrder(database, flow));
  EXPECT_TRUE(spooling.Stop());
  const std::optional<TRelayCounts> counts = LatestCounts(spooling);
  ASSERT_TRUE(counts.has_value());
  EXPECT_EQ(counts->KernelDrops, 0u);
  EXPECT_EQ(counts->Received, flow.Sent());
  EXPECT_EQ(counts->Stored, flow.Sent());
}

// What reached the spool survives the service: killed during an outage, or
// stopped or shut down during one, the service stores it at its next start,
// before anything newer.
TEST(SpoolRestart, WhatWaitsIsStoredAtTheNextStart) {
  for (const int signal : {SIGKILL, SIGTERM, SIGPWR}) {
    SCOPED_TRACE(strsignal(signal));
    const TPgDatabase database;
    const int port = FreeUdpPort();
    const TTempFolder spoolFolder("spool");
    TRelay spooling(SpoolIni(port, database, spoolFolder.Path(), "GroupCommit=1000\n"));
    ASSERT_TRUE(spooling.StartListening(port));
    database.StopServer();
    const TUdpSender sender(port);
    for (int i = 0; i < 20; ++i) {
      sender.Send("before " + std::to_string(100 + i));
    }
    ASSERT_TRUE(WaitForCounts(spooling, [](const TRelayCounts& c) { return c.Spooled == 20; }));
    spooling.Service().Signal(signal);
    if (signal == SIGKILL) {
      spooling.Service().Child().Wait();
    } else {
      spooling.StatesUntilStopped();
      std::vector<std::uint32_t> later;
      EXPECT_TRUE(spooling.WaitForExit(later).has_value());
    }
    EXPECT_EQ(TSpool(SpoolPath(spoolFolder), 1 << 30).Queued(), 20u);

    database.StartServer();
    ASSERT_TRUE(spooling.StartListening(port));
    sender.Send("after 200");
    ASSERT_TRUE(database.WaitForRows(21));
    const TTexts rows = database.Messages();
    EXPECT_EQ(rows.front(), "before 100");
    EXPECT_EQ(rows[19], "before 119");
    EXPECT_EQ(rows.back(), "after 200");
    EXPECT_EQ(LinesStartingWith(spooling, "spool holds 20 datagrams of an earlier run"), 1u);
    EXPECT_TRUE(spooling.Stop());
  }
}

// A row the table refuses is a failure as without a spool, and is kept as a
// dead letter; put back in the queue once the table takes it, it is stored.
TEST(SpoolDeadLetter, ARefusedRowWaitsToBePutBack) {
  const TPgDatabase database("message TEXT CHECK (message NOT LIKE '%bad%')");
  const int port = FreeUdpPort();
  const TTempFolder spoolFolder("spool");
  TRelay spooling(SpoolIni(port, database, spoolFolder.Path(), "GroupCommit=10\n", "0"));
  ASSERT_TRUE(spooling.StartListening(port));
  const TUdpSender sender(port);
  sender.Send("good 1");
  sender.Send("bad 2");
  sender.Send("good 3");
  ASSERT_TRUE(database.WaitForRows(2));
  ASSERT_TRUE(WaitUntil([&] { return LinesStartingWith(spooling, StatementFailed) == 1; }));
  const TTexts log = Texts(spooling.LogLines());
  EXPECT_EQ(log[1], StatementFailed);
  EXPECT_NE(log[2].find(database.CheckFailedText()), std::string::npos) << log[2];
  {
    TSpool zelctl(SpoolPath(spoolFolder), 1 << 30);
    EXPECT_EQ(zelctl.Summary().DeadLetters, 1u);
    database.Run("ALTER TABLE syslog DROP CONSTRAINT syslog_message_check");
    EXPECT_EQ(zelctl.Requeue(), 1u);
  }
  ASSERT_TRUE(database.WaitForRows(3));
  EXPECT_EQ(database.Messages(), (TTexts{"good 1", "good 3", "bad 2"}));
  EXPECT_TRUE(spooling.Stop());
}

// A full spool drops the newest datagrams, counts them and says so once, in
// the activity log and the event log; what it holds is stored later.
TEST(SpoolFull, DropsTheNewestAndSaysSoOnce) {
  const TPgDatabase database;
  const int port = FreeUdpPort();
  const TTempFolder spoolFolder("spool");
  TRelay spooling(
      SpoolIni(port, database, spoolFolder.Path(), "GroupCommit=1000\nSpoolLimit=4K\n", "0"));
  ASSERT_TRUE(spooling.StartListening(port));
  database.StopServer();
  const TUdpSender sender(port);
  const std::string filler(100, 'x');
  for (int i = 0; i < 60; ++i) {
    sender.Send("line " + std::to_string(100 + i) + filler);
  }
  const std::optional<TRelayCounts> counts =
      WaitForCounts(spooling, [](const TRelayCounts& c) { return c.Spooled + c.SpoolDrops == 60; });
  ASSERT_TRUE(counts.has_value());
  EXPECT_GT(counts->Spooled, 0u);
  EXPECT_GT(counts->SpoolDrops, 0u);
  EXPECT_EQ(LinesStartingWith(spooling, kSpoolFull), 1u);
  bool inEventLog = false;
  for (const std::string& entry : spooling.Service().Entries(1s)) {
    inEventLog = inEventLog || entry.find(kSpoolFull) != std::string::npos;
  }
  EXPECT_TRUE(inEventLog);

  database.StartServer();
  ASSERT_TRUE(database.WaitForRows(counts->Spooled));
  EXPECT_TRUE(WaitUntil([&] { return LinesStartingWith(spooling, kSpoolHasRoom) == 1; }));
  EXPECT_EQ(database.Messages().front().substr(0, 8), "line 100");
  EXPECT_TRUE(spooling.Stop());
}

// A spool that cannot be opened ends the start-up with its reason, also with
// halting off: running on would lose what the administrator asked to keep.
TEST(SpoolStart, ASpoolThatCannotBeOpenedStopsTheService) {
  const TSqliteDatabase database;
  const int port = FreeUdpPort();
  TRelay relay(
      RelayIni(port, database.IniKeys() + "Spool=/proc/zel/spool.db\n", InsertPattern, "0"));
  ASSERT_TRUE(relay.Start());
  relay.StatesUntilStopped();
  const TTexts log = relay.WaitForLog(3);
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[1], "spool failed");
  EXPECT_EQ(log[2],
            "The spool \"/proc/zel/spool.db\" cannot be opened: unable to open database file");
}

}  // namespace
}  // namespace zel::test
