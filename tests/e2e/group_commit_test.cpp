// Group commit end to end ([sql] GroupCommit=N, [zel] ReceiveBuffer): the
// service stores numbered datagrams into SQLite, PostgreSQL and MariaDB while
// statements fail, the server restarts, or the service is stopped or shut
// down, and every case checks the same rule by the sequence numbers: each
// datagram the kernel delivered to the service is exactly one row or one
// logged failure, never both, never neither; rows keep the order of sending.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ProcNetUdp.h"
#include "relay/RelayCounts.h"
#include "tests/e2e/RelayDatabase.h"
#include "tests/e2e/RelayFixture.h"
#include "tests/e2e/Reliability.h"

namespace zel::test {
namespace {

using Clock = std::chrono::steady_clock;

// A receive buffer that holds every flood of these tests, so that the kernel
// drops nothing and each datagram sent is one the service was given.
constexpr int kReceiveBuffer = 8 << 20;
// Rows must not contain it: CHECK (message NOT LIKE '%bad%').
constexpr const char* kCheckedColumn = "message TEXT CHECK (message NOT LIKE '%bad%')";

// "gc 000042", with " bad" for a datagram the table refuses, then filler.
std::string Numbered(std::size_t index, bool bad, std::size_t padding) {
  char text[32];
  std::snprintf(text, sizeof text, "gc %06zu%s", index, bad ? " bad" : "");
  std::string message = text;
  message.append(padding, static_cast<char>('a' + index % 26));
  return message;
}

// The number of a datagram of Numbered in `text` (a row, or a failure message
// that quotes the row), or -1.
long NumberIn(std::string_view text) {
  const std::size_t at = text.find("gc ");
  if (at == std::string_view::npos || text.size() < at + 9) {
    return -1;
  }
  const std::string digits(text.substr(at + 3, 6));
  return digits.find_first_not_of("0123456789") == std::string::npos ? std::stol(digits) : -1;
}

// Sends the datagrams numbered [first, end) to 127.0.0.1:port on a thread of
// its own, one every `interval` (0: flat out).
class TNumberedFlow {
 public:
  TNumberedFlow(int port, std::size_t first, std::size_t end, std::chrono::microseconds interval,
                std::function<bool(std::size_t)> bad, std::size_t padding)
      : FThread([=, this] {
          const TUdpSender sender(port);
          auto due = Clock::now();
          for (std::size_t i = first; i < end; ++i) {
            sender.Send(Numbered(i, bad(i), padding));
            FSent.store(i + 1);
            if (interval.count() > 0) {
              due += interval;
              std::this_thread::sleep_until(due);
            }
          }
        }) {}
  std::size_t SentSoFar() const { return FSent.load(); }
  void Wait() {
    if (FThread.joinable()) {
      FThread.join();
    }
  }

 private:
  std::atomic<std::size_t> FSent{0};
  std::jthread FThread;
};

// The service's socket as /proc/net/udp shows it.
TUdpSocketState ReadSocket(int port) {
  return ReadUdpSocket("127.0.0.1", port);
}

// The receive buffer of the socket bound to 127.0.0.1:port, as `ss -ulmn`
// shows it (the "rb" of skmem): what docs/configuration.md tells an administrator to read.
long ShownReceiveBuffer(int port) {
  const TTempFolder folder;
  TChildProcess ss({"/usr/bin/ss", "-ulmnH", "sport = :" + std::to_string(port)},
                   CleanEnvironment({}), folder.Path(), "ss");
  if (ss.Wait() != 0) {
    return -1;
  }
  const std::string out = ss.Stdout();
  const std::size_t at = out.find(",rb");
  return at == std::string::npos ? -1 : std::stol(out.substr(at + 3));
}

// What the kernel makes of a receive buffer of `bytes`: twice the value,
// capped at net.core.rmem_max unless the process may force it (as root).
long EffectiveReceiveBuffer(int bytes) {
  const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const bool forced = ::setsockopt(probe, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) == 0;
  ::close(probe);
  long limit = 0;
  std::ifstream("/proc/sys/net/core/rmem_max") >> limit;
  return 2 * (forced ? bytes : std::min<long>(bytes, limit));
}

enum class TAction {
  None,         // the flow is stored
  RestartBusy,  // PostgreSQL restarted while the flow goes on
  RestartIdle,  // the server restarted between two halves of the flow
  Stop,         // a stop while the last batch of the flow is being stored
  Shutdown,     // the same with a shutdown
  HaltsItself,  // HaltOnErrors=1: the failure stops the service
  StopDown,     // a stop while the flow waits in the service and the server is down
};

struct TGroupCase {
  const char* Name;
  const char* Database;  // one of AllDatabases
  int GroupCommit;
  TAction Action;
  std::size_t Count;
  std::chrono::microseconds Interval;
  std::function<bool(std::size_t)> Bad;
  std::size_t Padding = 0;
  bool SlowInserts = false;  // PostgreSQL: each row takes 2 ms
  int ReceiveQueue = 0;      // [zel] ReceiveQueue; 0: the key left out
};

bool NoneBad(std::size_t) {
  return false;
}

class GroupCommit : public testing::Test {
 protected:
  void Run(const TGroupCase& c);
};

void GroupCommit::Run(const TGroupCase& c) {
  SCOPED_TRACE(c.Name);
  const bool pg = std::string(c.Database) == "PostgreSQL";
  const std::unique_ptr<TRelayDatabase> database = MakeDatabase(c.Database, kCheckedColumn);
  const auto* server = dynamic_cast<const TServerDatabase*>(database.get());
  if (c.SlowInserts) {
    database->Run(
        "CREATE FUNCTION slow_insert() RETURNS trigger LANGUAGE plpgsql AS "
        "$$ BEGIN PERFORM pg_sleep(0.002); RETURN NEW; END $$; "
        "CREATE TRIGGER slow BEFORE INSERT ON syslog FOR EACH ROW EXECUTE FUNCTION slow_insert()");
  }
  const int port = FreeUdpPort();
  const bool halt = c.Action == TAction::HaltsItself;
  TRelay relay("[zel]\nBindingIP=127.0.0.1\nBindingPort=" + std::to_string(port) +
               "\nReceiveBuffer=" + std::to_string(kReceiveBuffer) +
               (c.ReceiveQueue > 0 ? "\nReceiveQueue=" + std::to_string(c.ReceiveQueue) : "") +
               "\n\n[sql]\n" + database->IniKeys() + "Pattern=" + InsertPattern +
               "\nGroupCommit=" + std::to_string(c.GroupCommit) +
               "\n\n[sys]\nHaltOnErrors=" + (halt ? "1" : "0") + "\n");
  ASSERT_TRUE(relay.StartListening(port));
  EXPECT_EQ(ShownReceiveBuffer(port), EffectiveReceiveBuffer(kReceiveBuffer));

  const std::size_t half = c.Count / 2;
  const bool idleRestart = c.Action == TAction::RestartIdle;
  if (c.Action == TAction::StopDown) {
    server->StopServer();
  }
  std::optional<TNumberedFlow> flow;
  flow.emplace(port, 0, idleRestart ? half : c.Count, c.Interval, c.Bad, c.Padding);
  const auto delivered = [&] {
    return database->RowCount() + Failures(relay) + ReadSocket(port).Drops;
  };
  std::size_t sent = 0;
  std::uint64_t drops = 0;
  const auto drain = [&](std::size_t count) {
    EXPECT_TRUE(WaitUntil([&] { return delivered() >= count; }))
        << delivered() << " of " << count << " accounted for";
    drops = ReadSocket(port).Drops;
  };
  switch (c.Action) {
    case TAction::None:
      flow->Wait();
      sent = c.Count;
      drain(sent);
      break;
    case TAction::RestartBusy: {
      ASSERT_TRUE(WaitUntil([&] { return flow->SentSoFar() > half; }));
      server->StopServer();
      std::this_thread::sleep_for(200ms);
      server->StartServer();
      flow->Wait();
      sent = c.Count;
      drain(sent);
      break;
    }
    case TAction::RestartIdle: {
      flow->Wait();
      drain(half);
      server->StopServer();
      server->StartServer();
      flow.emplace(port, half, c.Count, c.Interval, c.Bad, c.Padding);
      flow->Wait();
      sent = c.Count;
      drain(sent);
      break;
    }
    case TAction::Stop:
    case TAction::Shutdown:
    case TAction::StopDown: {
      flow->Wait();
      sent = c.Count;
      // Every datagram has left the socket: the service holds the last ones.
      ASSERT_TRUE(WaitUntil([&] { return ReadSocket(port).RxQueueBytes == 0; }));
      drops = ReadSocket(port).Drops;
      const Clock::time_point asked = Clock::now();
      relay.Service().Signal(c.Action == TAction::Shutdown ? SIGPWR : SIGTERM);
      std::vector<std::uint32_t> states = relay.StatesUntilStopped();
      EXPECT_EQ(relay.WaitForExit(states), std::optional<int>(0));
      EXPECT_EQ(states, (std::vector<std::uint32_t>{StateStopPending, StateStopped}));
      RecordProperty(
          std::string(c.Name) + " stop_ms",
          static_cast<int>(
              std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count()));
      if (c.Action == TAction::StopDown) {
        server->StartServer();  // to read the table
      }
      break;
    }
    case TAction::HaltsItself: {
      // A stop after a failure may report stopped once more.
      std::vector<std::uint32_t> states = relay.StatesUntilStopped();
      EXPECT_EQ(relay.WaitForExit(states), std::optional<int>(FailureStopExitCode));
      ASSERT_GE(states.size(), 2u);
      EXPECT_EQ(states[0], StateStopPending);
      EXPECT_EQ(states[1], StateStopped);
      flow->Wait();
      sent = c.Count;
      break;
    }
  }
  if (c.Action != TAction::Stop && c.Action != TAction::Shutdown && c.Action != TAction::StopDown &&
      c.Action != TAction::HaltsItself) {
    EXPECT_TRUE(relay.Stop());
  }

  // Rows: datagrams of the flow, none refused by the table, each once, in
  // the order sent.
  const TTexts rows = database->Messages();
  std::vector<int> outcome(sent, 0);  // rows plus failures per datagram
  long last = -1;
  for (const std::string& row : rows) {
    const long index = NumberIn(row);
    ASSERT_GT(index, last) << "not a datagram of the flow, or out of order: " << row;
    ASSERT_LT(static_cast<std::size_t>(index), sent);
    EXPECT_FALSE(c.Bad(static_cast<std::size_t>(index))) << row;
    EXPECT_EQ(row, Numbered(static_cast<std::size_t>(index), false, c.Padding));
    ++outcome[static_cast<std::size_t>(index)];
    last = index;
  }
  // Failures: two lines each, but those of what was queued at a stop, which
  // fold into one summary line per run of one reason ("N failures from ...:
  // sql comman execute failed: <reason>"). PostgreSQL quotes the refused
  // row, so each failure of the table's check names its datagram, in the
  // order sent.
  const TTexts log = Texts(relay.LogLines());
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0], "start");
  std::size_t failures = 0;
  std::size_t checkFailures = 0;
  std::size_t summaries = 0;
  long lastFailed = -1;
  for (std::size_t i = 1; i < log.size(); i += 2) {
    if (const std::optional<std::uint64_t> count = SummaryCount(log[i])) {
      EXPECT_NE(log[i].find(std::string(": ") + StatementFailed + ": "), std::string::npos)
          << log[i];
      EXPECT_EQ(log[i].find(database->CheckFailedText()), std::string::npos)
          << "no refused row was queued at the stop: " << log[i];
      failures += *count;
      ++summaries;
      --i;  // one line
      continue;
    }
    ASSERT_LT(i + 1, log.size()) << "half a pair: " << log[i];
    EXPECT_EQ(log[i], StatementFailed);
    ++failures;
    if (log[i + 1].find(database->CheckFailedText()) == std::string::npos) {
      continue;
    }
    ++checkFailures;
    const long index = NumberIn(log[i + 1]);
    if (pg) {
      ASSERT_GT(index, lastFailed) << log[i + 1];
      ASSERT_LT(static_cast<std::size_t>(index), sent);
      EXPECT_TRUE(c.Bad(static_cast<std::size_t>(index))) << log[i + 1];
      ++outcome[static_cast<std::size_t>(index)];
      lastFailed = index;
    }
  }
  std::size_t bad = 0;
  for (std::size_t i = 0; i < sent; ++i) {
    bad += c.Bad(i) ? 1U : 0U;
    EXPECT_LE(outcome[i], 1) << "datagram " << i << " is both a row and a failure";
  }
  // The last status words carry the final counts: the rows and failures just
  // counted, each once however often its row was replayed, and the kernel's
  // drops; after a shutdown (SIGPWR) too, which stops the receiver before it
  // reports stopped.
  const std::optional<TRelayCounts> counts = FindRelayCounts(StatusWords(relay.Messages().back()));
  ASSERT_TRUE(counts) << relay.Messages().back();
  EXPECT_EQ(counts->Stored, rows.size());
  EXPECT_EQ(counts->Failed, failures);
  EXPECT_EQ(counts->Received, counts->Stored + counts->Failed + counts->Oversize);
  EXPECT_EQ(counts->KernelDrops, drops);
  RecordProperty(std::string(c.Name) + " rows", static_cast<int>(rows.size()));
  RecordProperty(std::string(c.Name) + " failures", static_cast<int>(failures));
  RecordProperty(std::string(c.Name) + " drops", static_cast<int>(drops));

  if (c.Action == TAction::HaltsItself) {
    // The first failure stops the service; what it had taken before the
    // stop is stored or failed, what was still queued is not delivered.
    EXPECT_EQ(checkFailures, 1u);
    for (std::size_t i = 0; i < sent && !c.Bad(i); ++i) {
      EXPECT_EQ(outcome[i], 1) << "datagram " << i << " came before the failure";
    }
    return;
  }
  EXPECT_EQ(drops, 0u) << "the receive buffer should have held the flood";
  EXPECT_EQ(rows.size() + failures + drops, sent) << "datagrams neither stored nor failed";
  EXPECT_EQ(checkFailures, bad);
  if (c.Action == TAction::RestartIdle) {
    EXPECT_EQ(failures, bad) << "a datagram that met the dead connection was not retried";
  }
  if (c.Action == TAction::StopDown) {
    EXPECT_EQ(failures, sent) << "every datagram taken is logged as failed";
    EXPECT_GE(summaries, 1u) << "the queue at the stop is summarised, not a pair per datagram";
    EXPECT_LE(summaries, 2u) << "one summary per run of one reason";
  } else {
    EXPECT_EQ(summaries, 0u);
  }
}

TEST_F(GroupCommit, FailingStatementsInTheMiddleOfBatches) {
  const auto everyNinetySeventh = [](std::size_t i) { return i % 97 == 50; };
  Run({"SQLite", "SQLite", 1000, TAction::None, 3000, 0us, everyNinetySeventh});
  Run({"PostgreSQL", "PostgreSQL", 1000, TAction::None, 3000, 0us, everyNinetySeventh});
  // MariaDB's driver names no failing row of an array: the writer looks for it.
  Run({"MariaDB", "MariaDB", 1000, TAction::None, 3000, 0us, everyNinetySeventh});
}

TEST_F(GroupCommit, HaltOnErrorsStopsAfterTheFirstFailureAndKeepsWhatCameBefore) {
  Run({"PostgreSQL", "PostgreSQL", 100, TAction::HaltsItself, 2000, 0us,
       [](std::size_t i) { return i == 1000; }});
}

TEST_F(GroupCommit, ServerRestarted) {
  const auto someBad = [](std::size_t i) { return i % 100 == 7; };
  // Datagrams that come while the server is away fail: each makes its one
  // attempt to connect.
  Run({"under load", "PostgreSQL", 1000, TAction::RestartBusy, 3000, 1000us, NoneBad});
  // The first datagrams after the restart meet the dead connection and are
  // stored on a new one; without group commit as with it.
  Run({"while idle", "PostgreSQL", 1000, TAction::RestartIdle, 400, 500us, someBad});
  Run({"while idle, autocommit", "PostgreSQL", 0, TAction::RestartIdle, 400, 500us, someBad});
  Run({"while idle, MariaDB", "MariaDB", 1000, TAction::RestartIdle, 400, 500us, someBad});
}

// The service has taken the whole flood and is storing its last batch when
// it is told to stop or shut down: that batch, and what is still queued, is
// committed before the process ends. With a small queue, the flood waits in
// the socket while the queue is full, and is taken as room is made.
TEST_F(GroupCommit, StopAndShutdownCommitTheBatchInHand) {
  Run({"stop, SQLite", "SQLite", 1000, TAction::Stop, 2000, 0us, NoneBad, 2000});
  Run({"stop, MariaDB", "MariaDB", 1000, TAction::Stop, 2000, 0us, NoneBad, 2000});
  Run({"stop, PostgreSQL, small queue", "PostgreSQL", 400, TAction::Stop, 1000, 0us, NoneBad, 0,
       true, 20000});
  Run({"shutdown, PostgreSQL", "PostgreSQL", 400, TAction::Shutdown, 1000, 0us, NoneBad, 0, true});
}

// A shutdown in the middle of a flood, while the receive queue is full
// behind a slow table: the reader stops taking datagrams and the listener
// stores what was queued before stopped is reported, so that report's
// counts are final: stored is the rows of the table, nothing waits in the
// queue, and every datagram received is stored or failed. (Before, the
// listener went on after the report and the table held far more.)
TEST_F(GroupCommit, AShutdownDuringAFloodReportsTheFinalCounts) {
  const std::unique_ptr<TRelayDatabase> database = MakeDatabase("PostgreSQL", kCheckedColumn);
  database->Run(
      "CREATE FUNCTION slow_insert() RETURNS trigger LANGUAGE plpgsql AS "
      "$$ BEGIN PERFORM pg_sleep(0.001); RETURN NEW; END $$; "
      "CREATE TRIGGER slow BEFORE INSERT ON syslog FOR EACH ROW EXECUTE FUNCTION slow_insert()");
  const int port = FreeUdpPort();
  TRelay relay("[zel]\nBindingIP=127.0.0.1\nBindingPort=" + std::to_string(port) +
               "\nReceiveBuffer=" + std::to_string(kReceiveBuffer) +
               "\nReceiveQueue=65536\n\n[sql]\n" + database->IniKeys() +
               "Pattern=" + InsertPattern + "\nGroupCommit=100\n\n[sys]\nHaltOnErrors=0\n");
  ASSERT_TRUE(relay.StartListening(port));
  TNumberedFlow flow(port, 0, 20000, 20us, NoneBad, 0);
  // The queue is full and the socket holds more behind it.
  std::optional<TRelayCounts> busy;
  relay.Service().WaitForRefresh([&](const std::string& words) {
    busy = FindRelayCounts(words);
    return busy && busy->Stored > 0 && busy->Queued > 200;
  });
  ASSERT_TRUE(busy && busy->Queued > 200) << relay.Messages().back();
  relay.Service().Signal(SIGPWR);
  std::vector<std::uint32_t> states = relay.StatesUntilStopped();
  EXPECT_EQ(relay.WaitForExit(states), std::optional<int>(0));
  EXPECT_EQ(states, (std::vector<std::uint32_t>{StateStopPending, StateStopped}));
  flow.Wait();

  const std::optional<TRelayCounts> counts = FindRelayCounts(StatusWords(relay.Messages().back()));
  ASSERT_TRUE(counts) << relay.Messages().back();
  EXPECT_EQ(counts->Stored, database->RowCount());
  EXPECT_EQ(counts->Failed, 0u);
  EXPECT_TRUE(counts->Queueing);
  EXPECT_EQ(counts->Queued, 0u);
  EXPECT_EQ(counts->Received, counts->Stored + counts->Failed + counts->Oversize);
  EXPECT_GT(counts->Received, busy->Received) << "what was queued at the shutdown is stored";
  RecordProperty("stored at the shutdown", static_cast<int>(counts->Stored));
}

// The server is down and the service holds a flood in its queue when it is
// told to stop: every datagram it took is logged as failed, those still
// queued in one summary line per run of one reason, and the stop does not
// wait for an attempt to connect per datagram (one is made).
TEST_F(GroupCommit, AStopWithTheServerDownLogsEveryQueuedDatagram) {
  Run({"stop, PostgreSQL down", "PostgreSQL", 1000, TAction::StopDown, 3000, 0us, NoneBad});
}

}  // namespace
}  // namespace zel::test
