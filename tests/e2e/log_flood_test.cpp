// A flood of failures against a database that cannot be reached (nothing
// listens on its port), end to end: without [sys] FoldRepeats and LogLimit
// every datagram is its pair of lines, as ever; with them the log stays
// small, and its pairs and summary counts add up to the status's failed
// count, which stays exact.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "ProcNetUdp.h"
#include "relay/RelayCounts.h"
#include "tests/e2e/RelayDatabase.h"
#include "tests/e2e/RelayFixture.h"
#include "tests/e2e/Reliability.h"

namespace zel::test {
namespace {

// 1,000 datagrams a second for 2 s.
constexpr std::chrono::microseconds kInterval{1000};
constexpr std::chrono::milliseconds kFlood{2000};

struct TFloodCase {
  const char* Name;
  const char* SysKeys;  // [sys] keys besides HaltOnErrors=0
  bool Folded;          // the failures' pairs are not one per datagram
  std::uintmax_t MaxLogBytes;
};

// What the activity log says of the flood's failures.
struct TLogTally {
  std::uint64_t Pairs = 0;       // "sql comman execute failed" and its reason
  std::uint64_t Summaries = 0;   // lines that count failures
  std::uint64_t Summarised = 0;  // the failures they count
  std::uint64_t Others = 0;      // the daily limit's own lines
};

TLogTally Tally(const TTexts& log) {
  TLogTally tally;
  // "start", then the start-up's failure to connect: a pair of its own.
  EXPECT_GE(log.size(), 3u);
  EXPECT_EQ(log.at(0), "start");
  EXPECT_EQ(log.at(1), "sql connection failed");
  for (std::size_t i = 3; i < log.size(); ++i) {
    if (const std::optional<std::uint64_t> count = SummaryCount(log[i])) {
      EXPECT_NE(log[i].find(std::string(": ") + StatementFailed + ": "), std::string::npos)
          << log[i];
      EXPECT_NE(log[i].find("Connection refused"), std::string::npos) << log[i];
      ++tally.Summaries;
      tally.Summarised += *count;
    } else if (log[i] == StatementFailed && i + 1 < log.size()) {
      EXPECT_NE(log[i + 1].find("Connection refused"), std::string::npos) << log[i + 1];
      ++tally.Pairs;
      ++i;
    } else {
      EXPECT_EQ(log[i].rfind("the log has reached its daily limit of ", 0), 0u) << log[i];
      ++tally.Others;
    }
  }
  return tally;
}

class LogFlood : public testing::TestWithParam<TFloodCase> {};

INSTANTIATE_TEST_SUITE_P(
    Cases, LogFlood,
    testing::Values(TFloodCase{"WithoutTheKeysAPairPerDatagram", "", false, 1u << 20},
                    TFloodCase{"FoldRepeats", "FoldRepeats=1\n", true, 2048},
                    TFloodCase{"LogLimitAlone", "LogLimit=8K\n", true, 8192 + 2048},
                    TFloodCase{"ThePackagesKeys", "FoldRepeats=1\nLogLimit=100M\n", true, 2048}),
    [](const auto& instance) { return std::string(instance.param.Name); });

TEST_P(LogFlood, TheLogAccountsForEveryFailureAndStaysSmallWithTheKeys) {
  const TFloodCase& c = GetParam();
  const int port = FreeUdpPort();
  const std::string keys = "CSPattern=Driver={PostgreSQL Unicode};Server=127.0.0.1;Port=" +
                           std::to_string(FreeLoopbackPort()) + ";Database=logs;Uid=writer\n";
  TRelay relay(RelayIni(port, keys, InsertPattern, "0") + c.SysKeys);
  ASSERT_TRUE(relay.StartListening(port));
  {
    TDatagramFlow flow(port, "flood", kInterval);
    std::this_thread::sleep_for(kFlood);
  }
  EXPECT_TRUE(WaitUntil([&] { return ReadUdpSocket("127.0.0.1", port).RxQueueBytes == 0; }, 30s));
  ASSERT_TRUE(relay.Stop());

  const std::optional<TRelayCounts> counts = FindRelayCounts(StatusWords(relay.Messages().back()));
  ASSERT_TRUE(counts) << relay.Messages().back();
  // Most of the flood: a slow build may leave some to the kernel's drops.
  EXPECT_GT(counts->Failed, 500u) << relay.Messages().back();
  EXPECT_EQ(counts->Failed, counts->Received);
  EXPECT_EQ(counts->Stored, 0u);

  const TLogTally tally = Tally(Texts(relay.LogLines()));
  const std::uintmax_t bytes = std::filesystem::file_size(relay.Folder() + "/udplstnr.log");
  RecordProperty("failed", static_cast<int>(counts->Failed));
  RecordProperty("log_bytes", static_cast<int>(bytes));
  EXPECT_EQ(tally.Pairs + tally.Summarised, counts->Failed)
      << tally.Pairs << " pairs, " << tally.Summarised << " in " << tally.Summaries << " summaries";
  EXPECT_LE(bytes, c.MaxLogBytes);
  if (c.Folded) {
    EXPECT_GE(tally.Summaries, 1u);
    EXPECT_LT(tally.Pairs, 100u);
  } else {
    EXPECT_EQ(tally.Summaries, 0u);
    EXPECT_EQ(tally.Others, 0u);
    EXPECT_EQ(tally.Pairs, counts->Failed);
  }
}

}  // namespace
}  // namespace zel::test
