// Group commit end to end ([sql] GroupCommit=N, [zel] ReceiveBuffer): the
// service stores numbered datagrams into SQLite, PostgreSQL and MariaDB while
// statements fail, the server restarts, or the service is stopped or shut
// down, and every case checks the same rule by the sequence numbers: each
// datagram the kernel delivered to the service is exactly one row or one
// logged failure, never both, never neither; rows keep the order of sending.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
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

// One case: the relay on its database, the flow, the case's action, then
// the checks every case shares. Each action is a step of its own
// (kActionSteps); a step ends with the flow sent (FSent) and the kernel's
// drops read (FDrops).
class TGroupRun {
 public:
  explicit TGroupRun(const TGroupCase& c) : FCase(c) {}

  void Go();

 private:
  using TStep = void (TGroupRun::*)();
  struct TActionStep {
    TAction Action;
    TStep Step;
    bool EndsTheService;  // else the run stops it once the step is done
  };
  static const TActionStep kActionSteps[];

  void Start();
  // Waits until `count` datagrams are rows, logged failures or kernel drops.
  void Drain(std::size_t count);
  std::size_t Delivered() const;

  // The actions.
  void SendAll();
  void RestartWhileBusy();
  void RestartWhileIdle();
  void StopAtTheEnd();
  void HaltItself();

  // The checks.
  void CheckRows();
  void CheckLog();
  void CheckCounts();
  void CheckAccounting();

  const TGroupCase& FCase;
  std::unique_ptr<TRelayDatabase> FDatabase;
  const TServerDatabase* FServer = nullptr;
  int FPort = 0;
  std::optional<TRelay> FRelay;
  std::optional<TNumberedFlow> FFlow;
  std::size_t FSent = 0;
  std::uint64_t FDrops = 0;
  // What the checks found: the rows, rows plus failures per datagram, the
  // failures (those of the table's check among them) and the summary lines.
  TTexts FRows;
  std::vector<int> FOutcome;
  std::size_t FFailures = 0;
  std::size_t FCheckFailures = 0;
  std::size_t FSummaries = 0;
};

const TGroupRun::TActionStep TGroupRun::kActionSteps[] = {
    {TAction::None, &TGroupRun::SendAll, false},
    {TAction::RestartBusy, &TGroupRun::RestartWhileBusy, false},
    {TAction::RestartIdle, &TGroupRun::RestartWhileIdle, false},
    {TAction::Stop, &TGroupRun::StopAtTheEnd, true},
    {TAction::Shutdown, &TGroupRun::StopAtTheEnd, true},
    {TAction::StopDown, &TGroupRun::StopAtTheEnd, true},
    {TAction::HaltsItself, &TGroupRun::HaltItself, true},
};

void TGroupRun::Go() {
  SCOPED_TRACE(FCase.Name);
  ASSERT_NO_FATAL_FAILURE(Start());
  const auto* step = std::find_if(std::begin(kActionSteps), std::end(kActionSteps),
                                  [&](const TActionStep& s) { return s.Action == FCase.Action; });
  ASSERT_NE(step, std::end(kActionSteps));
  ASSERT_NO_FATAL_FAILURE((this->*step->Step)());
  if (!step->EndsTheService) {
    EXPECT_TRUE(FRelay->Stop());
  }
  ASSERT_NO_FATAL_FAILURE(CheckRows());
  ASSERT_NO_FATAL_FAILURE(CheckLog());
  ASSERT_NO_FATAL_FAILURE(CheckCounts());
  CheckAccounting();
}

void TGroupRun::Start() {
  FDatabase = MakeDatabase(FCase.Database, kCheckedColumn);
  FServer = dynamic_cast<const TServerDatabase*>(FDatabase.get());
  if (FCase.SlowInserts) {
    FDatabase->Run(
        "CREATE FUNCTION slow_insert() RETURNS trigger LANGUAGE plpgsql AS "
        "$$ BEGIN PERFORM pg_sleep(0.002); RETURN NEW; END $$; "
        "CREATE TRIGGER slow BEFORE INSERT ON syslog FOR EACH ROW EXECUTE FUNCTION slow_insert()");
  }
  FPort = FreeUdpPort();
  const bool halt = FCase.Action == TAction::HaltsItself;
  FRelay.emplace(
      "[zel]\nBindingIP=127.0.0.1\nBindingPort=" + std::to_string(FPort) +
      "\nReceiveBuffer=" + std::to_string(kReceiveBuffer) +
      (FCase.ReceiveQueue > 0 ? "\nReceiveQueue=" + std::to_string(FCase.ReceiveQueue) : "") +
      "\n\n[sql]\n" + FDatabase->IniKeys() + "Pattern=" + InsertPattern + "\nGroupCommit=" +
      std::to_string(FCase.GroupCommit) + "\n\n[sys]\nHaltOnErrors=" + (halt ? "1" : "0") + "\n");
  ASSERT_TRUE(FRelay->StartListening(FPort));
  EXPECT_EQ(ShownReceiveBuffer(FPort), EffectiveReceiveBuffer(kReceiveBuffer));
  if (FCase.Action == TAction::StopDown) {
    FServer->StopServer();
  }
  // An idle restart comes between two halves of the flow.
  const std::size_t first = FCase.Action == TAction::RestartIdle ? FCase.Count / 2 : FCase.Count;
  FFlow.emplace(FPort, 0, first, FCase.Interval, FCase.Bad, FCase.Padding);
}

std::size_t TGroupRun::Delivered() const {
  return FDatabase->RowCount() + Failures(*FRelay) + ReadSocket(FPort).Drops;
}

void TGroupRun::Drain(std::size_t count) {
  EXPECT_TRUE(WaitUntil([&] { return Delivered() >= count; }))
      << Delivered() << " of " << count << " accounted for";
  FDrops = ReadSocket(FPort).Drops;
}

void TGroupRun::SendAll() {
  FFlow->Wait();
  FSent = FCase.Count;
  Drain(FSent);
}

// PostgreSQL restarted while the flow goes on.
void TGroupRun::RestartWhileBusy() {
  ASSERT_TRUE(WaitUntil([&] { return FFlow->SentSoFar() > FCase.Count / 2; }));
  FServer->StopServer();
  std::this_thread::sleep_for(200ms);
  FServer->StartServer();
  FFlow->Wait();
  FSent = FCase.Count;
  Drain(FSent);
}

// The server restarted between two halves of the flow.
void TGroupRun::RestartWhileIdle() {
  const std::size_t half = FCase.Count / 2;
  FFlow->Wait();
  Drain(half);
  FServer->StopServer();
  FServer->StartServer();
  FFlow.emplace(FPort, half, FCase.Count, FCase.Interval, FCase.Bad, FCase.Padding);
  FFlow->Wait();
  FSent = FCase.Count;
  Drain(FSent);
}

// A stop (or a shutdown) while the last batch of the flow is being stored;
// for StopDown with the server down.
void TGroupRun::StopAtTheEnd() {
  FFlow->Wait();
  FSent = FCase.Count;
  // Every datagram has left the socket: the service holds the last ones.
  ASSERT_TRUE(WaitUntil([&] { return ReadSocket(FPort).RxQueueBytes == 0; }));
  FDrops = ReadSocket(FPort).Drops;
  const Clock::time_point asked = Clock::now();
  FRelay->Service().Signal(FCase.Action == TAction::Shutdown ? SIGPWR : SIGTERM);
  std::vector<std::uint32_t> states = FRelay->StatesUntilStopped();
  EXPECT_EQ(FRelay->WaitForExit(states), std::optional<int>(0));
  EXPECT_EQ(states, (std::vector<std::uint32_t>{StateStopPending, StateStopped}));
  testing::Test::RecordProperty(
      std::string(FCase.Name) + " stop_ms",
      static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count()));
  if (FCase.Action == TAction::StopDown) {
    FServer->StartServer();  // to read the table
  }
}

// HaltOnErrors=1: the first failure stops the service.
void TGroupRun::HaltItself() {
  // A stop after a failure may report stopped once more.
  std::vector<std::uint32_t> states = FRelay->StatesUntilStopped();
  EXPECT_EQ(FRelay->WaitForExit(states), std::optional<int>(FailureStopExitCode));
  ASSERT_GE(states.size(), 2u);
  EXPECT_EQ(states[0], StateStopPending);
  EXPECT_EQ(states[1], StateStopped);
  FFlow->Wait();
  FSent = FCase.Count;
}

// Rows: datagrams of the flow, none refused by the table, each once, in the
// order sent.
void TGroupRun::CheckRows() {
  FRows = FDatabase->Messages();
  FOutcome.assign(FSent, 0);
  long last = -1;
  for (const std::string& row : FRows) {
    const long index = NumberIn(row);
    ASSERT_GT(index, last) << "not a datagram of the flow, or out of order: " << row;
    ASSERT_LT(static_cast<std::size_t>(index), FSent);
    EXPECT_FALSE(FCase.Bad(static_cast<std::size_t>(index))) << row;
    EXPECT_EQ(row, Numbered(static_cast<std::size_t>(index), false, FCase.Padding));
    ++FOutcome[static_cast<std::size_t>(index)];
    last = index;
  }
}

// Failures: two lines each, but those of what was queued at a stop, which
// fold into one summary line per run of one reason ("N failures from ...:
// sql comman execute failed: <reason>"). PostgreSQL quotes the refused row,
// so each failure of the table's check names its datagram, in the order sent.
void TGroupRun::CheckLog() {
  const bool pg = std::string(FCase.Database) == "PostgreSQL";
  const TTexts log = Texts(FRelay->LogLines());
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0], "start");
  long lastFailed = -1;
  for (std::size_t i = 1; i < log.size(); i += 2) {
    if (const std::optional<std::uint64_t> count = SummaryCount(log[i])) {
      EXPECT_NE(log[i].find(std::string(": ") + StatementFailed + ": "), std::string::npos)
          << log[i];
      EXPECT_EQ(log[i].find(FDatabase->CheckFailedText()), std::string::npos)
          << "no refused row was queued at the stop: " << log[i];
      FFailures += *count;
      ++FSummaries;
      --i;  // one line
      continue;
    }
    ASSERT_LT(i + 1, log.size()) << "half a pair: " << log[i];
    EXPECT_EQ(log[i], StatementFailed);
    ++FFailures;
    if (log[i + 1].find(FDatabase->CheckFailedText()) == std::string::npos) {
      continue;
    }
    ++FCheckFailures;
    const long index = NumberIn(log[i + 1]);
    if (pg) {
      ASSERT_GT(index, lastFailed) << log[i + 1];
      ASSERT_LT(static_cast<std::size_t>(index), FSent);
      EXPECT_TRUE(FCase.Bad(static_cast<std::size_t>(index))) << log[i + 1];
      ++FOutcome[static_cast<std::size_t>(index)];
      lastFailed = index;
    }
  }
  for (std::size_t i = 0; i < FSent; ++i) {
    EXPECT_LE(FOutcome[i], 1) << "datagram " << i << " is both a row and a failure";
  }
}

// The last status words carry the final counts: the rows and failures just
// counted, each once however often its row was replayed, and the kernel's
// drops; after a shutdown (SIGPWR) too, which stops the receiver before it
// reports stopped.
void TGroupRun::CheckCounts() {
  const std::optional<TRelayCounts> counts =
      FindRelayCounts(StatusWords(FRelay->Messages().back()));
  ASSERT_TRUE(counts) << FRelay->Messages().back();
  EXPECT_EQ(counts->Stored, FRows.size());
  EXPECT_EQ(counts->Failed, FFailures);
  EXPECT_EQ(counts->Received, counts->Stored + counts->Failed + counts->Oversize);
  EXPECT_EQ(counts->KernelDrops, FDrops);
  testing::Test::RecordProperty(std::string(FCase.Name) + " rows", static_cast<int>(FRows.size()));
  testing::Test::RecordProperty(std::string(FCase.Name) + " failures", static_cast<int>(FFailures));
  testing::Test::RecordProperty(std::string(FCase.Name) + " drops", static_cast<int>(FDrops));
}

// Every datagram sent is one row or one failure, as the action allows.
void TGroupRun::CheckAccounting() {
  std::size_t bad = 0;
  for (std::size_t i = 0; i < FSent; ++i) {
    bad += FCase.Bad(i) ? 1U : 0U;
  }
  if (FCase.Action == TAction::HaltsItself) {
    // The first failure stops the service; what it had taken before the
    // stop is stored or failed, what was still queued is not delivered.
    EXPECT_EQ(FCheckFailures, 1u);
    for (std::size_t i = 0; i < FSent && !FCase.Bad(i); ++i) {
      EXPECT_EQ(FOutcome[i], 1) << "datagram " << i << " came before the failure";
    }
    return;
  }
  EXPECT_EQ(FDrops, 0u) << "the receive buffer should have held the flood";
  EXPECT_EQ(FRows.size() + FFailures + FDrops, FSent) << "datagrams neither stored nor failed";
  EXPECT_EQ(FCheckFailures, bad);
  if (FCase.Action == TAction::RestartIdle) {
    EXPECT_EQ(FFailures, bad) << "a datagram that met the dead connection was not retried";
  }
  if (FCase.Action == TAction::StopDown) {
    EXPECT_EQ(FFailures, FSent) << "every datagram taken is logged as failed";
    EXPECT_GE(FSummaries, 1u) << "the queue at the stop is summarised, not a pair per datagram";
    EXPECT_LE(FSummaries, 2u) << "one summary per run of one reason";
  } else {
    EXPECT_EQ(FSummaries, 0u);
  }
}

class GroupCommit : public testing::Test {
 protected:
  static void Run(const TGroupCase& c) { TGroupRun(c).Go(); }
};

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
