// Tests for TDatagramStore in process: the rows it builds from datagrams, the
// order and the accounting of what it stores and fails, the refusal, against
// the scripted database (TScriptedDatabase). The end-to-end tests show the
// same rules through the service and real drivers.
#include "relay/DatagramStore.h"

#include <gtest/gtest.h>

#include <chrono>
#include <numeric>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "ScriptedDatabase.h"
#include "TempFolder.h"

namespace zel {
namespace {

using test::TScript;
using test::TScriptedDatabase;

// The scripted database knows a row by the number its first value holds:
// these patterns put the sender's port, which the datagrams below number,
// first.
constexpr std::string_view kPortFirst = "insert into t values (%2:s, %0:s)";

TReceiptTime Utc(int hour, int minute, int second, int millisecond) {
  using namespace std::chrono;
  return sys_days(year{2026} / December / 14) + hours(hour) + minutes(minute) + seconds(second) +
         milliseconds(millisecond);
}

// Datagrams numbered 0 to count - 1 by their sender's port, each with
// message `text` + its number.
struct TDatagrams {
  explicit TDatagrams(std::size_t count, std::size_t first = 0, std::string_view text = "line ") {
    for (std::size_t i = 0; i < count; ++i) {
      Texts.push_back(std::string(text) + std::to_string(first + i));
    }
    for (std::size_t i = 0; i < count; ++i) {
      List.push_back({Texts[i], TSenderAddress::FromIPv4(0xC0000207u),
                      static_cast<std::uint16_t>(first + i), Utc(9, 41, 7, 123)});
    }
  }
  std::vector<std::string> Texts;
  std::vector<TDatagram> List;
};

// What the sinks were handed.
struct TSink {
  TStoreSinks Sinks() {
    return {[this](std::string_view message) { Messages.emplace_back(message); },
            [this](TStoreEvent event, std::string_view line) {
              Events.push_back(event);
              Lines.emplace_back(line);
            }};
  }
  std::vector<std::string> Messages;
  std::vector<TStoreEvent> Events;
  std::vector<std::string> Lines;
};

TRelayCounts Counts(const TDatagramStore& store) {
  TRelayCounts counts;
  store.AddCounts(counts);
  return counts;
}

TStoreOptions Options(bool transactions, std::size_t maxBatch) {
  TStoreOptions options;
  options.Transactions = transactions;
  options.MaxBatch = maxBatch;
  return options;
}

TEST(DatagramStore, BuildsEachRowFromTheDatagramsArguments) {
  struct TCase {
    const char* Name;
    std::string_view Data;
    std::string_view Message;
    std::string_view Facility;
    std::string_view Severity;
  };
  constexpr std::string_view kBytes("a'b;\0c\n", 7);
  const TCase cases[] = {
      {"an empty datagram stores its stand-in text", "", "Len = 0", "", ""},
      {"bytes stay as they are", kBytes, kBytes, "", ""},
      {"a priority gives facility and severity", "<13>Dec 14 hello", "<13>Dec 14 hello", "1", "5"},
      {"an out-of-range priority gives neither", "<192>x", "<192>x", "", ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TScriptedDatabase database({}, true);
    TSink sink;
    TDatagramStore store("insert into t values (%2:s, %0:s, %4:s, %5:s, %1:s, %3:s)", "cmd1",
                         database, Options(false, 1), sink.Sinks());
    const TDatagram datagram{c.Data, TSenderAddress::FromIPv4(0xC0000207u), 7, Utc(9, 41, 7, 123)};
    store.Store(std::span(&datagram, 1), false);
    EXPECT_TRUE(sink.Messages.empty());
    const std::vector<std::string> expected = {
        "7",         std::string(c.Message),    std::string(c.Facility), std::string(c.Severity),
        "192.0.2.7", "2026-12-14T09:41:07.123Z"};
    EXPECT_EQ(database.Values[7], expected);
    EXPECT_EQ(Counts(store).Stored, 1u);
  }
}

// Whatever the database does, each datagram ends as one stored row or one
// call of the sink, in arrival order, and the counts say so.
TEST(DatagramStore, EveryDatagramEndsStoredOrFailedOnce) {
  struct TCase {
    const char* Name;
    TScript Script;
    bool Transactions;
    std::size_t MaxBatch;
    std::size_t Failed;
  };
  const TCase cases[] = {
      {"autocommit", {.Failing = {3, 17}}, false, 1, 2},
      {"one transaction", {.Failing = {3, 17}}, true, 25, 2},
      {"batches of ten", {.Failing = {3, 17}}, true, 10, 2},
      {"a lost connection and a failing commit",
       {.LoseOnExecute = {1}, .FailingCommits = 1},
       true,
       10,
       0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TScriptedDatabase database(c.Script, !c.Transactions);
    TSink sink;
    TDatagramStore store(kPortFirst, "cmd1", database, Options(c.Transactions, c.MaxBatch),
                         sink.Sinks());
    const TDatagrams datagrams(25);
    store.Store(datagrams.List, false);
    EXPECT_EQ(Counts(store).Failed, c.Failed);
    EXPECT_EQ(sink.Messages.size(), c.Failed);
    EXPECT_EQ(Counts(store).Stored + Counts(store).Failed, 25u);
    std::vector<std::size_t> stored = database.Stored;
    EXPECT_TRUE(std::is_sorted(stored.begin(), stored.end()));
    EXPECT_EQ(stored.size(), 25u - c.Failed);
    if (c.Failed > 0) {
      EXPECT_EQ(sink.Messages[0], "CHECK constraint failed: row 3");
    }
  }
}

// A statement refused at start-up fails every datagram with the refusal's
// text, without contacting the database.
TEST(DatagramStore, ARefusedStatementFailsEachDatagramWithoutTheDatabase) {
  struct TCase {
    std::string_view Pattern;
    std::string_view Refusal;  // its start
  };
  const TCase cases[] = {
      {"insert into t values ('x%s')",
       "cmd1: the statement pattern puts the message inside a quoted literal"},
      {"insert into \"%s\" values (1)",
       "cmd1: the statement pattern puts the message inside double quotes"},
      {"insert into t values ($$%s$$)",
       "cmd1: the statement pattern puts the message inside a dollar-quoted string"},
      {"insert into t values (1) -- %s",
       "cmd1: the statement pattern puts the message inside a comment"},
      {"insert into t values (%d)", "Format '%d' invalid or incompatible with argument"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Pattern);
    TScriptedDatabase database({}, true);
    TSink sink;
    TDatagramStore store(c.Pattern, "cmd1", database, Options(false, 1), sink.Sinks());
    ASSERT_TRUE(store.Refusal().has_value());
    EXPECT_EQ(store.Refusal()->substr(0, c.Refusal.size()), c.Refusal);
    const TDatagrams datagrams(3);
    store.Store(datagrams.List, false);
    EXPECT_EQ(sink.Messages, std::vector<std::string>(3, *store.Refusal()));
    EXPECT_EQ(database.Executions(), 0);
    EXPECT_EQ(Counts(store).Failed, 3u);
  }
  TScriptedDatabase database({}, true);
  TSink sink;
  EXPECT_FALSE(TDatagramStore(kPortFirst, "cmd1", database, Options(false, 1), sink.Sinks())
                   .Refusal()
                   .has_value());
}

// A sink that raises (the activity log cannot be written) does not cut the
// batch short: every datagram ends and is counted, then the first failure
// is raised.
TEST(DatagramStore, ASinkThatRaisesLeavesNoDatagramUnaccountedFor) {
  TScriptedDatabase database({.Failing = {1, 3}}, false);
  int calls = 0;
  TDatagramStore store(kPortFirst, "cmd1", database, Options(true, 10),
                       {[&calls](std::string_view) {
                          ++calls;
                          throw std::runtime_error("log failed");
                        },
                        {}});
  const TDatagrams datagrams(5);
  EXPECT_THROW(store.Store(datagrams.List, false), std::runtime_error);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(Counts(store).Stored, 3u);
  EXPECT_EQ(Counts(store).Failed, 2u);
  EXPECT_EQ(database.Stored, (std::vector<std::size_t>{0, 2, 4}));
}

TEST(DatagramStore, TheStopFlagReachesTheDatabase) {
  for (const bool stopping : {false, true}) {
    TScriptedDatabase database({}, false);
    TSink sink;
    TDatagramStore store(kPortFirst, "cmd1", database, Options(true, 10), sink.Sinks());
    const TDatagrams datagrams(2);
    store.Store(datagrams.List, stopping);
    EXPECT_EQ(database.SawStopping, stopping);
  }
}

// With a spool, the database's outage is no failure: what arrives waits in
// the spool, in order, and is stored once the database takes work again.
class DatagramStoreSpool : public testing::Test {
 protected:
  TStoreOptions SpoolOptions(bool transactions) {
    TStoreOptions options = Options(transactions, 10);
    options.Spool = &FSpool;
    options.FirstRetry = options.RetryInterval = std::chrono::milliseconds(0);
    return options;
  }

  test::TTempFolder FFolder{"store"};
  TSpool FSpool{FFolder.File("spool.db"), 1 << 20};
};

TEST_F(DatagramStoreSpool, AnOutageLosesNothingAndKeepsTheOrder) {
  for (const bool transactions : {true, false}) {
    SCOPED_TRACE(transactions ? "transactions" : "autocommit");
    // Executions 1 and 2 find the database locked.
    TScriptedDatabase database({.BusyOnExecute = {1, 2}}, !transactions);
    TSink sink;
    TDatagramStore store(kPortFirst, "cmd1", database, SpoolOptions(transactions), sink.Sinks());
    const TDatagrams first(5, 0), second(3, 5), third(2, 8);
    store.Store(first.List, false);  // execution 1: all five wait
    EXPECT_EQ(Counts(store).Spooled, 5u);
    EXPECT_FALSE(Counts(store).Outage.empty());
    store.Store(second.List, false);  // behind them; execution 2 fails again
    EXPECT_EQ(Counts(store).Spooled, 8u);
    store.Store(third.List, false);  // behind them; now the spool is stored
    EXPECT_EQ(Counts(store).Spooled, 0u);
    store.Idle();

    std::vector<std::size_t> all(10);
    std::iota(all.begin(), all.end(), 0);
    EXPECT_EQ(database.Stored, all);
    const TRelayCounts counts = Counts(store);
    EXPECT_EQ(counts.Stored, 10u);
    EXPECT_EQ(counts.Failed, 0u);
    EXPECT_TRUE(counts.Outage.empty());
    EXPECT_TRUE(sink.Messages.empty());
    EXPECT_EQ(sink.Events,
              (std::vector<TStoreEvent>{TStoreEvent::OutageBegins, TStoreEvent::SpoolDrained}));
    EXPECT_NE(sink.Lines[0].find("database is locked"), std::string::npos) << sink.Lines[0];
  }
}

TEST_F(DatagramStoreSpool, ARefusedDatagramIsAFailureAndADeadLetter) {
  TScriptedDatabase database({.Failing = {2, 6}, .BusyOnExecute = {2}}, false);
  TSink sink;
  TDatagramStore store(kPortFirst, "cmd1", database, SpoolOptions(true), sink.Sinks());
  const TDatagrams first(5, 0), second(5, 5);
  store.Store(first.List, false);   // 2 refused directly
  store.Store(second.List, false);  // the database is locked: spooled, 6 refused from the spool
  store.Idle();
  EXPECT_EQ(sink.Messages, (std::vector<std::string>{"CHECK constraint failed: row 2",
                                                     "CHECK constraint failed: row 6"}));
  EXPECT_EQ(database.Stored, (std::vector<std::size_t>{0, 1, 3, 4, 5, 7, 8, 9}));
  EXPECT_EQ(FSpool.Summary().DeadLetters, 2u);
  EXPECT_EQ(FSpool.Summary().Queued, 0u);
  EXPECT_EQ(Counts(store).Failed, 2u);
}

TEST_F(DatagramStoreSpool, AFullSpoolDropsTheNewestAndSaysSoOnce) {
  TSpool small(FFolder.File("small.db"), 3 * (TSpool::kRowOverhead + 7));
  TStoreOptions options = SpoolOptions(true);
  options.Spool = &small;
  TScriptedDatabase database({.BusyOnExecute = {1, 2}}, false);
  TSink sink;
  TDatagramStore store(kPortFirst, "cmd1", database, options, sink.Sinks());
  const TDatagrams first(5, 0), second(2, 5), third(1, 7);
  store.Store(first.List, false);   // 0..2 wait, 3 and 4 dropped
  store.Store(second.List, false);  // both dropped
  EXPECT_EQ(Counts(store).SpoolDrops, 4u);
  EXPECT_EQ(Counts(store).Spooled, 3u);
  store.Store(third.List, false);  // the spool is stored first, then 7
  EXPECT_EQ(database.Stored, (std::vector<std::size_t>{0, 1, 2, 7}));
  EXPECT_EQ(sink.Events,
            (std::vector<TStoreEvent>{TStoreEvent::OutageBegins, TStoreEvent::SpoolFull,
                                      TStoreEvent::SpoolHasRoom, TStoreEvent::SpoolDrained}));
  EXPECT_NE(sink.Lines[2].find("4 datagrams were dropped"), std::string::npos) << sink.Lines[2];
}

// `datagrams` with arrival numbers 100 + their sender port, as the reader
// would number them in the order they came.
TDatagrams Numbered(TDatagrams datagrams) {
  for (TDatagram& datagram : datagrams.List) {
    datagram.Sequence = 100 + datagram.SenderPort;
  }
  return datagrams;
}

// The receiver's reader put newer datagrams into the spool while the older
// ones waited in its queue: the store puts the older ones behind them in the
// spool, and the arrival numbers store all of them in the order they came.
TEST_F(DatagramStoreSpool, WhatTheReaderOverflowedGoesBackInArrivalOrder) {
  const TDatagrams overflowed = Numbered(TDatagrams(4, 6));
  FSpool.Append(overflowed.List);  // as the reader does, while 0..5 wait in its queue
  TScriptedDatabase database({}, false);
  TSink sink;
  TDatagramStore store(kPortFirst, "cmd1", database, SpoolOptions(true), sink.Sinks());
  const TDatagrams queued = Numbered(TDatagrams(6, 0));
  store.Store(queued.List, false);
  store.Idle();  // the queue is empty: what the reader spooled comes next
  std::vector<std::size_t> all(10);
  std::iota(all.begin(), all.end(), 0);
  EXPECT_EQ(database.Stored, all);
  EXPECT_EQ(Counts(store).Spooled, 0u);
}

// The reader put newer datagrams into the spool while older ones still wait
// in its queue, which hands them over in two calls: the newer ones are not
// stored before the last of the older ones has come.
TEST_F(DatagramStoreSpool, WhatTheReaderOverflowedWaitsForTheRestOfTheQueue) {
  const TDatagrams overflowed = Numbered(TDatagrams(4, 6));
  FSpool.Append(overflowed.List);  // while 0..5 wait in the reader's queue
  TScriptedDatabase database({}, false);
  TSink sink;
  TDatagramStore store(kPortFirst, "cmd1", database, SpoolOptions(true), sink.Sinks());
  const TDatagrams firstCall = Numbered(TDatagrams(3, 0));
  store.Store(firstCall.List, false);
  EXPECT_EQ(database.Stored, (std::vector<std::size_t>{0, 1, 2}));
  const TDatagrams secondCall = Numbered(TDatagrams(3, 3));
  store.Store(secondCall.List, false);
  store.Idle();
  std::vector<std::size_t> all(10);
  std::iota(all.begin(), all.end(), 0);
  EXPECT_EQ(database.Stored, all);
  EXPECT_EQ(Counts(store).Spooled, 0u);
}

// What an earlier run left in the spool is stored before anything newer.
TEST_F(DatagramStoreSpool, WhatAnEarlierRunSpooledGoesFirst) {
  const TDatagrams earlier(3, 0);
  FSpool.Append(earlier.List);
  TScriptedDatabase database({}, false);
  TSink sink;
  TDatagramStore store(kPortFirst, "cmd1", database, SpoolOptions(true), sink.Sinks());
  const TDatagrams newer(2, 3);
  store.Store(newer.List, false);
  EXPECT_EQ(database.Stored, (std::vector<std::size_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(sink.Events, (std::vector<TStoreEvent>{TStoreEvent::SpoolDrained}));
}

}  // namespace
}  // namespace zel
