// Tests for TDatagramStore in process: the rows it builds from datagrams, the
// order and the accounting of what it stores and fails, the refusal, against
// the scripted database (TScriptedDatabase). The end-to-end tests show the
// same rules through the service and real drivers.
#include "relay/DatagramStore.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "ScriptedDatabase.h"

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
  explicit TDatagrams(std::size_t count, std::string_view text = "line ") {
    for (std::size_t i = 0; i < count; ++i) {
      Texts.push_back(std::string(text) + std::to_string(i));
    }
    for (std::size_t i = 0; i < count; ++i) {
      List.push_back({Texts[i], TSenderAddress::FromIPv4(0xC0000207u),
                      static_cast<std::uint16_t>(i), Utc(9, 41, 7, 123)});
    }
  }
  std::vector<std::string> Texts;
  std::vector<TDatagram> List;
};

// What the sink was handed.
struct TSink {
  TDatagramStore::TFailureSink Function() {
    return [this](std::string_view message) { Messages.emplace_back(message); };
  }
  std::vector<std::string> Messages;
};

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
    TDatagramStore store("insert into t values (%2:s, %0:s, %4:s, %5:s, %1:s, %3:s)", "cmd1",
                         database, false, 1);
    const TDatagram datagram{c.Data, TSenderAddress::FromIPv4(0xC0000207u), 7, Utc(9, 41, 7, 123)};
    TSink sink;
    store.Store(std::span(&datagram, 1), false, sink.Function());
    EXPECT_TRUE(sink.Messages.empty());
    const std::vector<std::string> expected = {
        "7",         std::string(c.Message),    std::string(c.Facility), std::string(c.Severity),
        "192.0.2.7", "2026-12-14T09:41:07.123Z"};
    EXPECT_EQ(database.Values[7], expected);
    EXPECT_EQ(store.Stored(), 1u);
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
    TDatagramStore store(kPortFirst, "cmd1", database, c.Transactions, c.MaxBatch);
    const TDatagrams datagrams(25);
    TSink sink;
    store.Store(datagrams.List, false, sink.Function());
    EXPECT_EQ(store.Failed(), c.Failed);
    EXPECT_EQ(sink.Messages.size(), c.Failed);
    EXPECT_EQ(store.Stored() + store.Failed(), 25u);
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
    TDatagramStore store(c.Pattern, "cmd1", database, false, 1);
    ASSERT_TRUE(store.Refusal().has_value());
    EXPECT_EQ(store.Refusal()->substr(0, c.Refusal.size()), c.Refusal);
    const TDatagrams datagrams(3);
    TSink sink;
    store.Store(datagrams.List, false, sink.Function());
    EXPECT_EQ(sink.Messages, std::vector<std::string>(3, *store.Refusal()));
    EXPECT_EQ(database.Executions(), 0);
    EXPECT_EQ(store.Failed(), 3u);
  }
  TScriptedDatabase database({}, true);
  EXPECT_FALSE(TDatagramStore(kPortFirst, "cmd1", database, false, 1).Refusal().has_value());
}

// A sink that raises (the activity log cannot be written) does not cut the
// batch short: every datagram ends and is counted, then the first failure
// is raised.
TEST(DatagramStore, ASinkThatRaisesLeavesNoDatagramUnaccountedFor) {
  TScriptedDatabase database({.Failing = {1, 3}}, false);
  TDatagramStore store(kPortFirst, "cmd1", database, true, 10);
  const TDatagrams datagrams(5);
  int calls = 0;
  EXPECT_THROW(store.Store(datagrams.List, false,
                           [&calls](std::string_view) {
                             ++calls;
                             throw std::runtime_error("log failed");
                           }),
               std::runtime_error);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(store.Stored(), 3u);
  EXPECT_EQ(store.Failed(), 2u);
  EXPECT_EQ(database.Stored, (std::vector<std::size_t>{0, 2, 4}));
}

TEST(DatagramStore, TheStopFlagReachesTheDatabase) {
  for (const bool stopping : {false, true}) {
    TScriptedDatabase database({}, false);
    TDatagramStore store(kPortFirst, "cmd1", database, true, 10);
    const TDatagrams datagrams(2);
    TSink sink;
    store.Store(datagrams.List, stopping, sink.Function());
    EXPECT_EQ(database.SawStopping, stopping);
  }
}

}  // namespace
}  // namespace zel
