// The relay's counts end to end, as the service manager sees them in the
// status words: exact while running and paused (refreshed when they change,
// and only then), final in the stopped report; and the kernel's drops seen
// while the listener is stuck in a statement, equal to /proc/net/udp's.
#include <gtest/gtest.h>

#include <csignal>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "relay/RelayCounts.h"
#include "service/ControlProtocol.h"
#include "tests/e2e/RelayDatabase.h"
#include "tests/e2e/RelayFixture.h"

namespace zel::test {
namespace {

// Rows must not contain it: CHECK (message NOT LIKE '%bad%').
constexpr const char* kCheckedColumn = "message TEXT CHECK (message NOT LIKE '%bad%')";
// Longer than the receiver's 8192-byte buffer: dropped for its length.
constexpr std::size_t kOversize = 9000;

std::string Words(TServiceState state, const TRelayCounts& counts) {
  return StatusText(state, "", RelayCountsText(counts));
}

// Waits for a refresh that shows exactly `expected`.
testing::AssertionResult RefreshShows(TRelay& relay, const std::string& expected) {
  if (relay.Service().WaitForRefresh([&](const std::string& words) { return words == expected; })) {
    return testing::AssertionSuccess();
  }
  const auto& seen = relay.Service().Refreshes();
  return testing::AssertionFailure() << "no refresh \"" << expected << "\"; the last was \""
                                     << (seen.empty() ? std::string("none") : seen.back()) << "\"";
}

struct TCountsCase {
  const char* Name;
  const char* Database;  // one of AllDatabases
  int GroupCommit;
  bool QuietCheck;  // also wait a while to see that nothing is refreshed
};

class RelayCounts : public testing::TestWithParam<TCountsCase> {};

INSTANTIATE_TEST_SUITE_P(Cases, RelayCounts,
                         testing::Values(TCountsCase{"SQLiteAutocommit", "SQLite", 0, true},
                                         TCountsCase{"SQLiteGroupCommit", "SQLite", 16, false},
                                         TCountsCase{"PostgreSQLGroupCommit", "PostgreSQL", 16,
                                                     false}),
                         [](const auto& instance) { return std::string(instance.param.Name); });

// Datagrams stored, refused by the table (in the middle of group-commit
// batches, so that rows before them are replayed) and too long: the running
// words count each exactly once, the paused words go on counting what is
// stored while paused, and the stopped report carries the final counts.
TEST_P(RelayCounts, ExactWhileRunningAndPausedAndFinalWhenStopped) {
  const TCountsCase& c = GetParam();
  const std::unique_ptr<TRelayDatabase> database = MakeDatabase(c.Database, kCheckedColumn);
  const int port = FreeUdpPort();
  TRelay relay("[zel]\nBindingIP=127.0.0.1\nBindingPort=" + std::to_string(port) +
               "\nReceiveBuffer=4194304\n\n[sql]\n" + database->IniKeys() +
               "Pattern=" + InsertPattern + "\nGroupCommit=" + std::to_string(c.GroupCommit) +
               "\n\n[sys]\nHaltOnErrors=0\n");
  ASSERT_TRUE(relay.StartListening(port));
  EXPECT_EQ(StatusWords(relay.Messages().back()), Words(TServiceState::Running, {}));

  const TUdpSender sender(port);
  TRelayCounts expected;
  // With group commit, what waits in the receive queue: none once all is stored.
  expected.Queueing = c.GroupCommit >= 2;
  for (int i = 0; i < 60; ++i) {
    const bool bad = i % 10 == 5;
    sender.Send("line " + std::to_string(i) + (bad ? " bad" : ""));
    ++(bad ? expected.Failed : expected.Stored);
    if (i % 20 == 19) {
      sender.Send(std::string(kOversize, 'x'));
      ++expected.Oversize;
    }
  }
  expected.Received = expected.Stored + expected.Failed + expected.Oversize;
  ASSERT_TRUE(RefreshShows(relay, Words(TServiceState::Running, expected)));
  EXPECT_EQ(database->RowCount(), expected.Stored);

  relay.Service().Signal(SIGTSTP);
  EXPECT_EQ(relay.NextState(), StatePausePending);
  EXPECT_EQ(relay.NextState(), StatePaused);
  EXPECT_EQ(StatusWords(relay.Messages().back()), Words(TServiceState::Paused, expected));
  for (int i = 0; i < 5; ++i) {
    sender.Send("while paused " + std::to_string(i));
  }
  expected.Stored += 5;
  expected.Received += 5;
  ASSERT_TRUE(RefreshShows(relay, Words(TServiceState::Paused, expected)));
  if (c.QuietCheck) {
    // Nothing changes: more than two intervals pass without a refresh.
    const std::size_t seen = relay.Service().Refreshes().size();
    EXPECT_FALSE(relay.Service().WaitForRefresh([](const std::string&) { return true; }, 2500ms));
    EXPECT_EQ(relay.Service().Refreshes().size(), seen);
  }

  EXPECT_TRUE(relay.Stop());
  EXPECT_EQ(StatusWords(relay.Messages().back()), Words(TServiceState::Stopped, expected));
  EXPECT_EQ(database->RowCount(), expected.Stored);
  EXPECT_EQ(Texts(relay.LogLines()).size(), 1 + 2 * expected.Failed);
}

// While the listener waits in a statement that the database holds up, the
// kernel drops what the smallest receive buffer cannot hold; the status words
// show those drops meanwhile, as /proc/net/udp counts them, and once the
// database goes on, every datagram sent is received or dropped by the kernel.
TEST(RelayCountsStall, KernelDropsShowWhileTheListenerIsStuck) {
  const TPgDatabase database;
  // Each insert waits while the table stall holds a row.
  database.Run(
      "DROP TABLE IF EXISTS stall; CREATE TABLE stall (held int); "
      "INSERT INTO stall VALUES (1); ALTER TABLE stall OWNER TO " +
      database.Server().User() +
      "; CREATE OR REPLACE FUNCTION stall_insert() RETURNS trigger LANGUAGE plpgsql AS "
      "$$ BEGIN WHILE EXISTS (SELECT 1 FROM stall) LOOP PERFORM pg_sleep(0.02); "
      "END LOOP; RETURN NEW; END $$; "
      "CREATE TRIGGER stall BEFORE INSERT ON syslog FOR EACH ROW "
      "EXECUTE FUNCTION stall_insert()");
  // Declared before the relay, so that it runs after the relay has ended:
  // lets a statement still waiting go on, and removes the stall.
  struct TStallRemoval {
    const TPgDatabase& Database;
    ~TStallRemoval() {
      try {
        Database.Run("DELETE FROM stall; DROP TABLE stall; DROP FUNCTION stall_insert() CASCADE");
      } catch (const std::exception& e) {
        ADD_FAILURE() << "removing the stall: " << e.what();
      }
    }
  } removal{database};
  const int port = FreeUdpPort();
  TRelay relay("[zel]\nBindingIP=127.0.0.1\nBindingPort=" + std::to_string(port) +
               "\nReceiveBuffer=1\n\n[sql]\n" + database.IniKeys() + "Pattern=" + InsertPattern +
               "\n\n[sys]\nHaltOnErrors=0\n");
  ASSERT_TRUE(relay.StartListening(port));

  const TUdpSender sender(port);
  sender.Send("first");
  ASSERT_TRUE(WaitUntil([&] { return database.SleepingInserts() == 1; }));
  constexpr std::uint64_t kFlood = 300;
  for (std::uint64_t i = 0; i < kFlood; ++i) {
    sender.Send("flood " + std::to_string(i) + std::string(200, 'f'));
  }
  const std::optional<std::uint64_t> drops = UdpKernelDrops(port);
  ASSERT_TRUE(drops);
  ASSERT_GT(*drops, 0u) << "the receive buffer held the whole flood";
  // The listener is still in the first statement: it has received only that.
  EXPECT_TRUE(
      RefreshShows(relay, Words(TServiceState::Running, {.Received = 1, .KernelDrops = *drops})));
  EXPECT_EQ(database.SleepingInserts(), 1u);

  database.Run("DELETE FROM stall");
  TRelayCounts expected{
      .Received = 1 + kFlood - *drops, .Stored = 1 + kFlood - *drops, .KernelDrops = *drops};
  ASSERT_TRUE(RefreshShows(relay, Words(TServiceState::Running, expected)));
  EXPECT_EQ(UdpKernelDrops(port), drops);
  EXPECT_TRUE(relay.Stop());
  EXPECT_EQ(StatusWords(relay.Messages().back()), Words(TServiceState::Stopped, expected));
  EXPECT_EQ(database.RowCount(), expected.Stored);
}

}  // namespace
}  // namespace zel::test

namespace zel::test {
namespace {

// The metrics file as node_exporter's textfile collector reads it: parsed by
// the Prometheus client library's own parser (python3-prometheus-client),
// every sample one "name value" line.
std::string ParsedMetrics(const std::string& path, const std::string& folder) {
  TChildProcess parser({"/usr/bin/python3", "-c",
                        "import sys\n"
                        "from prometheus_client.parser import text_string_to_metric_families\n"
                        "for family in text_string_to_metric_families(open(sys.argv[1]).read()):\n"
                        "  for sample in family.samples:\n"
                        "    print(sample.name, int(sample.value), family.type)\n",
                        path},
                       CleanEnvironment({}), folder, "parser");
  EXPECT_EQ(parser.Wait(), std::optional<int>(0)) << parser.Stderr();
  return parser.Stdout();
}

TEST(RelayMetrics, TheCountsAreWrittenForAMonitoringSystem) {
  const TSqliteDatabase database;
  const int port = FreeUdpPort();
  const TTempFolder folder("metrics");
  const std::string metrics = folder.File("zel_logger.prom");
  TRelay relay(RelayIni(port, database.IniKeys() + "Spool=" + folder.File("spool.db") + "\n",
                        InsertPattern, "0") +
               "MetricsFile=" + metrics + "\n");
  ASSERT_TRUE(relay.StartListening(port));
  const TUdpSender sender(port);
  for (int i = 0; i < 3; ++i) {
    sender.Send("metrics " + std::to_string(i));
  }
  sender.Send(std::string(9000, 'x'));
  const std::string expected =
      "zel_logger_datagrams_received_total 4 counter\n"
      "zel_logger_datagrams_stored_total 3 counter\n"
      "zel_logger_datagrams_failed_total 0 counter\n"
      "zel_logger_datagrams_oversize_total 1 counter\n"
      "zel_logger_kernel_drops_total 0 counter\n"
      "zel_logger_spool_datagrams 0 gauge\n"
      "zel_logger_spool_dropped_total 0 counter\n"
      "zel_logger_database_available 1 gauge\n";
  EXPECT_TRUE(WaitUntil([&] { return ParsedMetrics(metrics, folder.Path()) == expected; }))
      << ParsedMetrics(metrics, folder.Path());
  EXPECT_TRUE(relay.Stop());
}

}  // namespace
}  // namespace zel::test
