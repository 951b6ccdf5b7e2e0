// Activity log faults end to end: the log file held under an exclusive lock by
// another process for a while, and a folder of the executable that cannot be
// written at all.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "service/ControlProtocol.h"
#include "tests/e2e/RelayDatabase.h"
#include "tests/e2e/RelayFixture.h"
#include "tests/e2e/Reliability.h"

namespace zel::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* Password = "Log-Fault-Pw-93d7";

// Whether some process holds an exclusive lock on `path` (the log's lock file).
bool Locked(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  const bool locked = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return locked;
}

// While another program holds the log, the failure in hand waits in its
// flush (retrying every 500 ms) and the datagrams behind it wait in the
// socket; when the lock goes, every line is written once and in order, and
// the datagrams that can be stored are.
TEST(FaultActivityLog, LockedByAnotherProcessTheLinesWaitAndAppearOnceInOrder) {
  const TSqliteDatabase database(
      "message TEXT CONSTRAINT first CHECK (message <> 'bad 1') "
      "CONSTRAINT second CHECK (message <> 'bad 2') CONSTRAINT third CHECK (message <> 'bad 3')");
  const int port = FreeUdpPort();
  TRelay relay(RelayIni(port, WithPassword(database.IniKeys(), Password), InsertPattern, "0"));
  ASSERT_TRUE(relay.StartListening(port));
  ASSERT_EQ(relay.WaitForLog(1), TTexts{"start"});

  // Another writer of the log takes its lock, the lock file beside it.
  const std::string log = relay.Folder() + "/udplstnr.log.lock";
  TChildProcess holder({"/usr/bin/flock", "--exclusive", log, "/usr/bin/sleep", "2"},
                       CleanEnvironment({}), relay.Folder(), "flock");
  ASSERT_TRUE(WaitUntil([&] { return Locked(log); }));
  const TUdpSender sender(port);
  for (const char* message : {"bad 1", "good 1", "bad 2", "good 2", "bad 3"}) {
    sender.Send(message);
  }
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(Locked(log)) << "the lock was held for less time than the test needs";
  EXPECT_EQ(relay.LogLines().size(), 1u);
  EXPECT_EQ(database.RowCount(), 0u);  // the listener thread waits in the first flush
  EXPECT_EQ(holder.Wait(), std::optional<int>(0));

  ASSERT_TRUE(database.WaitForRows(2));
  EXPECT_EQ(relay.WaitForLog(7).size(), 7u);
  EXPECT_TRUE(relay.StillRunning(600ms));  // a further flush retry has had its turn
  EXPECT_TRUE(relay.Stop());

  const std::vector<TLogLine> lines = relay.LogLines();
  EXPECT_EQ(Texts(lines),
            (TTexts{"start", StatementFailed, "[SQLite]CHECK constraint failed: first (19)",
                    StatementFailed, "[SQLite]CHECK constraint failed: second (19)",
                    StatementFailed, "[SQLite]CHECK constraint failed: third (19)"}));
  for (const TLogLine& line : lines) {
    EXPECT_FALSE(line.Stamp.empty()) << line.Text;
  }
  EXPECT_EQ(database.Messages(), (TTexts{"good 1", "good 2"}));
  EXPECT_TRUE(SecretNowhere(relay, Password));
}

// The executable's folder mounted read-only (as a sandboxed unit or a
// read-only /opt gives it): root cannot write the activity log either. The
// start-up ends at its first step with the event-log entry; no port is bound
// and the database is never opened. A log file that is there already fails at
// once too (only a lock held by another program is waited for); after stopped
// has been reported the process ends at once (its last flush of the unwritten
// start line does not retry again).
TEST(FaultActivityLog, ReadOnlyFolderEndsTheStartUpWithTheEventLogEntry) {
  const struct {
    const char* Name;
    bool LogExists;
    const char* Failure;
  } cases[] = {
      {"no log yet", false, "Cannot create file"},
      {"log from an earlier run", true, "Cannot open file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const TTempFolder data;
    const std::string databaseFile = data.Path() + "/never.db";
    const int port = FreeUdpPort();
    TRelay relay(RelayIni(
        port, WithPassword("CSPattern=Driver=SQLite3;Database=" + databaseFile + "\n", Password),
        InsertPattern));
    const std::string log = relay.Folder() + "/udplstnr.log";
    const std::string earlier = "[2020/01/01 - 00:00:00] start\r\n";
    if (c.LogExists) {
      std::ofstream(log, std::ios::binary) << earlier;
    }
    const TReadOnlyFolder readOnly(relay.Folder());
    if (!readOnly.Mounted()) {
      GTEST_SKIP() << "cannot mount the folder read-only here: " << readOnly.Error();
    }
    ASSERT_TRUE(relay.Start());
    std::vector<std::uint32_t> states = relay.StatesUntilStopped();
    const Clock::time_point stopped = Clock::now();
    EXPECT_EQ(relay.WaitForExit(states), std::optional<int>(FailureStopExitCode));
    EXPECT_LT(Clock::now() - stopped, 5s);
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back(), StateStopped);

    const TTexts entries = relay.Service().Entries(200ms);
    ASSERT_EQ(entries.size(), 1u);
    const std::string failure = std::string("Service failed on execute: ") + c.Failure + " \"" +
                                log + "\". Read-only file system";
    EXPECT_EQ(entries[0], "zel_logger: " + failure);
    EXPECT_TRUE(StoppedAfter(relay, failure));
    EXPECT_EQ(relay.LogFileText(), c.LogExists ? earlier : "");
    EXPECT_FALSE(std::filesystem::exists(databaseFile));
    EXPECT_FALSE(UdpPortBound(port));
    EXPECT_EQ(relay.Service().Child().Stdout() + relay.Service().Child().Stderr(), "");
    EXPECT_TRUE(SecretNowhere(relay, Password, entries));
  }
}

}  // namespace
}  // namespace zel::test
