// TEventLogger against a system log socket bound by the test.
#include "service/EventLogger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "UnixDatagramSink.h"

namespace zel {
namespace {

using namespace std::chrono_literals;
// A datagram socket standing in for /dev/log.
using test::TUnixDatagramSink;

// Gives each test a new folder and points ZEL_SYSLOG_SOCKET at a path in it. No socket exists
// there until the test constructs a sink, so a test chooses when a system log is running. The
// variable belongs to the whole process, so these tests cannot share one process in parallel.
class EventLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array is needed because mkdtemp replaces the X's in place.
    char pattern[] = "/tmp/zel_syslog_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    FDir = pattern;
    FSocketPath = FDir + "/log";
    ::setenv("ZEL_SYSLOG_SOCKET", FSocketPath.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("ZEL_SYSLOG_SOCKET");
    std::filesystem::remove_all(FDir);
  }

  std::string FDir;
  std::string FSocketPath;
};

// "Mmm dd hh:mm:ss" for the local time `t`, as RFC 3164 writes it.
std::string Rfc3164Stamp(std::time_t t) {
  std::tm local{};
  ::localtime_r(&t, &local);
  // Fixed English names, since strftime's %b would follow the locale.
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char stamp[32];
  // %2d pads the day with a space, not a zero: 5 March at 07:08:09 gives "Mar  5 07:08:09", always
  // 15 characters.
  std::snprintf(stamp, sizeof stamp, "%s %2d %02d:%02d:%02d", kMonths[local.tm_mon], local.tm_mday,
                local.tm_hour, local.tm_min, local.tm_sec);
  return stamp;
}

TEST_F(EventLoggerTest, WritesOneErrorEntryPerMessageUnderItsSource) {
  TUnixDatagramSink syslog(FSocketPath);
  TEventLogger service("zel_logger");
  TEventLogger application("service_tests");

  // Taken on both sides of the writes because the second may turn over between them; a stamp equal
  // to either end is accepted.
  const std::time_t before = std::time(nullptr);
  service.LogMessage("Service failed on execute: Cannot create file \"/x\". Permission denied");
  application.LogMessage("The service process could not connect to the service controller");
  service.LogMessage("line one\r\nline two\x1b[2J");
  const std::time_t after = std::time(nullptr);

  const std::string pid = std::to_string(::getpid());
  // 27 is daemon (3) * 8 + error (3). The rest is matched with [\s\S] because a dot stops at a
  // line break; a raw break would then fail the form instead of showing up in the text comparison
  // below.
  const std::regex form(
      "^<27>([A-Z][a-z]{2} [ 123][0-9] [0-2][0-9]:[0-5][0-9]:[0-5][0-9]) ([\\s\\S]*)$");
  const std::string expected[] = {
      "zel_logger[" + pid +
          "]: Service failed on execute: Cannot create file \"/x\". Permission denied",
      "service_tests[" + pid + "]: The service process could not connect to the service controller",
      "zel_logger[" + pid + "]: line one\\x0D\\x0Aline two\\x1B[2J",  // always one line
  };
  for (const std::string& rest : expected) {
    const std::optional<std::string> entry = syslog.Receive(2s);
    ASSERT_TRUE(entry.has_value());
    std::smatch match;
    ASSERT_TRUE(std::regex_match(*entry, match, form)) << *entry;
    EXPECT_THAT(match[1].str(), ::testing::AnyOf(Rfc3164Stamp(before), Rfc3164Stamp(after)));
    EXPECT_EQ(match[2].str(), rest);
  }
  // All three expected entries have been read by now, so anything still queued would mean that one
  // message was split or sent twice.
  EXPECT_FALSE(syslog.Receive(50ms).has_value()) << "one datagram per entry";
}

TEST_F(EventLoggerTest, AWarningHasTheWarningSeverity) {
  TUnixDatagramSink syslog(FSocketPath);
  TEventLogger service("zel_logger");
  service.LogMessage("zellog.ini can be read by others", TEventType::Warning);
  // The severity belongs to the single call: without an argument the entry is an error again, even
  // right after a warning.
  service.LogMessage("an error again");
  const std::string pid = std::to_string(::getpid());
  const std::optional<std::string> warning = syslog.Receive(2s);
  ASSERT_TRUE(warning.has_value());
  EXPECT_EQ(warning->substr(0, 4), "<28>");  // daemon (3) * 8 + warning (4)
  EXPECT_THAT(*warning,
              ::testing::EndsWith(" zel_logger[" + pid + "]: zellog.ini can be read by others"));
  const std::optional<std::string> error = syslog.Receive(2s);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->substr(0, 4), "<27>");
}

// The 4096 bytes include the priority, stamp and source, so a longer source name leaves less room
// for the text. The text is cut at its end and no mark is added, hence the plain "yyyy" at the
// close.
TEST_F(EventLoggerTest, AnEntryIsCutAt4KiBWithItsHeader) {
  TUnixDatagramSink syslog(FSocketPath);
  TEventLogger service("zel_logger");
  service.LogMessage("Service failed on log: " + std::string(10000, 'y'));
  const std::optional<std::string> entry = syslog.Receive(2s);
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->size(), 4096u);
  EXPECT_THAT(*entry, ::testing::EndsWith("yyyy"));
}

TEST_F(EventLoggerTest, ManyEntriesFromSeveralThreadsAreAllDeliveredInOrder) {
  TUnixDatagramSink syslog(FSocketPath);
  TEventLogger logger("zel_logger");
  constexpr int kThreads = 4;
  constexpr int kEntries = 300;

  // The reader starts late, so the senders meet a full queue and must wait.
  std::vector<std::string> received;
  // Only this thread touches the received list until it is joined, so the list needs no lock.
  std::thread reader([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    while (received.size() < kThreads * kEntries) {
      std::optional<std::string> entry = syslog.Receive(3s);
      if (!entry) {
        // Three seconds of silence end the loop, so a lost entry fails the size check below
        // instead of hanging the test.
        break;
      }
      received.push_back(std::move(*entry));
    }
  });
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is copied because the loop changes it while the senders run; the logger is
    // shared by reference on purpose.
    senders.emplace_back([&logger, t] {
      for (int i = 0; i < kEntries; ++i) {
        logger.LogMessage("thread " + std::to_string(t) + " entry " + std::to_string(i));
      }
    });
  }
  for (std::thread& sender : senders) {
    sender.join();
  }
  reader.join();

  ASSERT_EQ(received.size(), static_cast<std::size_t>(kThreads * kEntries));
  // The next entry number expected from each thread. Order is checked only within a thread: 0/0,
  // 1/0, 0/1 passes, while 0/1 before 0/0 fails because next[0] is still 0.
  std::vector<int> next(kThreads, 0);
  const std::regex form(".*\\]: thread ([0-9]+) entry ([0-9]+)$");
  for (const std::string& entry : received) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(entry, match, form)) << entry;
    const int thread = std::stoi(match[1].str());
    EXPECT_EQ(std::stoi(match[2].str()), next[static_cast<std::size_t>(thread)]++);
  }
}

TEST_F(EventLoggerTest, ReconnectsWhenTheSystemLogIsRestarted) {
  // The logger outlives both sinks, so it has to notice by itself that its first connection is
  // dead.
  TEventLogger logger("zel_logger");
  {
    TUnixDatagramSink first(FSocketPath);
    logger.LogMessage("before");
    ASSERT_TRUE(first.Receive(2s).has_value());
  }
  // While no system log runs, entries go nowhere and the caller goes on.
  logger.LogMessage("while down");

  TUnixDatagramSink second(FSocketPath);
  logger.LogMessage("after");
  const std::optional<std::string> entry = second.Receive(2s);
  ASSERT_TRUE(entry.has_value());
  EXPECT_THAT(*entry, ::testing::EndsWith("]: after"));
  // The entry written while no log was running is not kept and sent later.
  EXPECT_FALSE(second.Receive(50ms).has_value());
}

TEST_F(EventLoggerTest, ReconnectsWhenTheSocketIsReplacedWhileConnected) {
  TEventLogger logger("zel_logger");
  // Held by pointer so that it can be closed in mid-test. Unlike the test above, nothing is logged
  // in between, so "two" is itself the entry that meets the dead connection and must still arrive.
  auto first = std::make_unique<TUnixDatagramSink>(FSocketPath);
  logger.LogMessage("one");
  ASSERT_TRUE(first->Receive(2s).has_value());
  // journald restarting: the old socket closes and a new one takes its path
  // before the next entry is written.
  first.reset();
  TUnixDatagramSink second(FSocketPath);
  logger.LogMessage("two");
  const std::optional<std::string> entry = second.Receive(2s);
  ASSERT_TRUE(entry.has_value()) << "the entry after the restart was lost";
  EXPECT_THAT(*entry, ::testing::EndsWith("]: two"));
}

TEST_F(EventLoggerTest, WithoutASystemLogEntriesAreDroppedQuietly) {
  ::testing::internal::CaptureStderr();
  {
    TEventLogger logger("zel_logger");
    logger.LogMessage("nobody listens");  // no socket file at all
    ::setenv("ZEL_SYSLOG_SOCKET", (FDir + "/" + std::string(200, 'x')).c_str(), 1);
    // The path is 223 characters long, while sun_path holds 108 bytes on Linux, so it cannot be
    // put into an address at all.
    logger.LogMessage("path too long for a socket address");
  }
  // A socket file whose owner has gone.
  { TUnixDatagramSink stale(FSocketPath); }
  ::setenv("ZEL_SYSLOG_SOCKET", FSocketPath.c_str(), 1);
  TEventLogger logger("zel_logger");
  logger.LogMessage("stale socket");
  // Read after the first logger is destroyed, so its destructor must be silent too.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace zel
