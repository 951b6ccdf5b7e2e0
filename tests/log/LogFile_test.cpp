// TLogFile: file name rules, line format, and appending under the file lock,
// against real files and a second process holding the lock.
#include "LogFileUnit.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace zel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace std::string_literals;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteFile(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Sets an environment variable for one scope and restores it afterwards.
class TScopedEnv {
 public:
  TScopedEnv(const char* name, const char* value) : FName(name) {
    if (const char* old = std::getenv(name)) {
      FOld = old;
    }
    value != nullptr ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~TScopedEnv() { FOld ? ::setenv(FName, FOld->c_str(), 1) : ::unsetenv(FName); }
  TScopedEnv(const TScopedEnv&) = delete;
  TScopedEnv& operator=(const TScopedEnv&) = delete;

 private:
  const char* FName;
  std::optional<std::string> FOld;
};

class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zel_log_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    FDir = pattern;
    FPath = (FDir / "udplstnr.log").string();
  }
  void TearDown() override { fs::remove_all(FDir); }

  fs::path FDir;
  std::string FPath;
};

TEST(LogFileName, FollowsTheThreeRules) {
  struct TCase {
    const char* Name;
    const char* TmpDir;  // nullptr: not set
    const char* Expected;
  };
  const TCase cases[] = {
      {"", "/var/tmp", "logfile.log"},
      {"/var/log/udplstnr.log", "/var/tmp", "/var/log/udplstnr.log"},
      {"logs/udplstnr.log", "/var/tmp", "logs/udplstnr.log"},
      {"./x.log", nullptr, "./x.log"},
      {"x.log", "/var/tmp", "/var/tmp/x.log"},
      {"x.log", "/var/tmp/", "/var/tmp/x.log"},  // one slash, not two
      {"x.log", nullptr, "/tmp/x.log"},
      {"x.log", "", "/tmp/x.log"},
      {"c:x.log", "/var/tmp", "/var/tmp/c:x.log"},  // no drive letters here
  };
  for (const TCase& c : cases) {
    TScopedEnv tmpdir("TMPDIR", c.TmpDir);
    const TLogFile log(c.Name);
    EXPECT_EQ(log.FileName(), c.Expected)
        << c.Name << " with TMPDIR " << (c.TmpDir ? c.TmpDir : "unset");
  }
}

TEST(LogFileSeparators, AreTakenFromTheLocaleFormats) {
  struct TCase {
    const char* Format;
    char Expected;
  };
  const TCase cases[] = {
      {"%m/%d/%y", '/'},
      {"%d.%m.%Y", '.'},
      {"%Y-%m-%d", '-'},
      {"%H:%M:%S", ':'},
      {"%H.%M.%S", '.'},
      {"%-d.%-m.%Y", '.'},
      {"%D", '/'},
      {"%F", '-'},
      {"%T", ':'},
      {"%r", ':'},
      {"%Ey|%Om", '|'},
      {"%a %d/%m", ' '},
      {"%%%d_%m", '_'},
      {"%Y%m%d", '\0'},                         // adjacent fields: no separator
      {"%d. %m. %Y", '?'},                      // longer than one byte
      {"%Y\xe5\xb9\xb4%m\xe6\x9c\x88%d", '?'},  // one character, but three bytes
      {"%Y", '?'},
      {"", '?'},
      {"%", '?'},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(SeparatorFromFormat(c.Format, '?'), c.Expected) << c.Format;
  }
  // The C locale's formats give the usual separators.
  const TLogFile log("x.log");
  EXPECT_EQ(log.DateSeparator(), '/');
  EXPECT_EQ(log.TimeSeparator(), ':');
}

TEST_F(LogFileTest, StampsLocalTimeOfTheLogLineCall) {
  std::time_t now = 1700000000;  // 2023-11-14 22:13:20 UTC
  TLogFile log(FPath, [&now] { return now; });
  {
    TScopedEnv tz("TZ", "UTC0");
    ::tzset();
    log.LogLine("start");
  }
  {
    TScopedEnv tz("TZ", "<+03>-3");
    ::tzset();
    now += 5;  // the stamp is the LogLine's time, not the Flush's
    log.LogLine("Error: x");
    now += 3600;
  }
  ::tzset();
  log.Flush();
  EXPECT_EQ(ReadFile(FPath),
            "[2023/11/14 - 22:13:20] start\r\n"
            "[2023/11/15 - 01:13:25] Error: x\r\n");
}

TEST_F(LogFileTest, AppendsLinesUnchangedAndNeverTruncates) {
  WriteFile(FPath, "old line\r\n");
  TLogFile log(FPath);
  log.AddLine("plain");
  log.AddLine("with\r\nbreak and \0 zero"s);
  log.AddLine("");
  log.AddLine("plain");  // duplicates stay
  log.Flush();
  log.Flush();  // nothing buffered: nothing written again
  log.AddLine("later");
  log.Flush();
  EXPECT_EQ(ReadFile(FPath),
            "old line\r\nplain\r\nwith\r\nbreak and \0 zero\r\n\r\nplain\r\nlater\r\n"s);
}

TEST_F(LogFileTest, EmptyFlushCreatesAMissingFileAndLeavesAnExistingOne) {
  TLogFile log(FPath);
  EXPECT_FALSE(fs::exists(FPath)) << "the constructor does not touch the disk";
  log.Flush();
  ASSERT_TRUE(fs::exists(FPath));
  EXPECT_EQ(fs::file_size(FPath), 0u);

  WriteFile(FPath, "kept");
  log.Flush();
  EXPECT_EQ(ReadFile(FPath), "kept");
}

TEST_F(LogFileTest, DestructorFlushesOnlyWhatIsBuffered) {
  { TLogFile log(FPath); }
  EXPECT_FALSE(fs::exists(FPath));
  {
    TLogFile log(FPath);
    log.AddLine("last words");
  }
  EXPECT_EQ(ReadFile(FPath), "last words\r\n");
}

TEST_F(LogFileTest, FailuresRaiseAndKeepTheLines) {
  const std::string missing = (FDir / "no-such-dir" / "x.log").string();
  TLogFile log(missing);
  log.AddLine("kept");
  try {
    log.Flush();
    ADD_FAILURE() << "no error";
  } catch (const EFileError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Cannot create file \"" + missing + "\". No such file or directory");
  }
  fs::create_directory(FDir / "no-such-dir");
  log.Flush();
  EXPECT_EQ(ReadFile(missing), "kept\r\n");

  TLogFile folder(FDir.string() + "/");
  folder.AddLine("x");
  EXPECT_THROW(
      {
        try {
          folder.Flush();
        } catch (const EFileError& e) {
          EXPECT_THAT(e.what(), ::testing::HasSubstr("Cannot create file \"" + FDir.string() +
                                                     "/\". Is a directory"));
          throw;
        }
      },
      EFileError);
}

TEST_F(LogFileTest, AFailedWriteKeepsTheLines) {
  TLogFile full("/dev/full");
  full.AddLine("no room");
  try {
    full.Flush();
    ADD_FAILURE() << "no error";
  } catch (const EFileError& e) {
    EXPECT_STREQ(e.what(), "Cannot write file \"/dev/full\". No space left on device");
  }
  // Still buffered: the destructor tries again and swallows the failure.
}

// A second process that holds the log's lock for `hold` and writes one line
// of its own under it. Returns once the lock is taken.
class TLockHolder {
 public:
  TLockHolder(const std::string& path, std::chrono::milliseconds hold) {
    int ready[2];
    if (::pipe(ready) != 0) {
      ADD_FAILURE() << "pipe";
      return;
    }
    FPid = ::fork();
    if (FPid == 0) {
      ::close(ready[0]);
      const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0 || ::write(fd, "other\r\n", 7) != 7 ||
          ::write(ready[1], "x", 1) != 1) {
        ::_exit(1);
      }
      const timespec pause{hold.count() / 1000, (hold.count() % 1000) * 1000000};
      ::nanosleep(&pause, nullptr);
      ::_exit(0);  // the lock goes with the process
    }
    ::close(ready[1]);
    char byte = 0;
    EXPECT_EQ(::read(ready[0], &byte, 1), 1) << "the holder did not get the lock";
    ::close(ready[0]);
  }
  ~TLockHolder() { Wait(); }
  TLockHolder(const TLockHolder&) = delete;
  TLockHolder& operator=(const TLockHolder&) = delete;

  void Wait() {
    if (FPid > 0) {
      int status = 0;
      ::waitpid(FPid, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      FPid = -1;
    }
  }

 private:
  pid_t FPid = -1;
};

TEST_F(LogFileTest, FlushWaitsForAnotherProcessHoldingTheFile) {
  TLogFile log(FPath);
  log.SetOpenTimeout(5s);
  log.AddLine("one");
  log.AddLine("two");
  TLockHolder holder(FPath, 1200ms);
  const auto start = std::chrono::steady_clock::now();
  log.Flush();
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 1000ms);
  EXPECT_LE(waited, 3000ms) << "retries every 500 ms";
  EXPECT_EQ(ReadFile(FPath), "other\r\none\r\ntwo\r\n");
}

TEST_F(LogFileTest, FlushGivesUpAfterTheOpenTimeoutAndKeepsTheLines) {
  TLogFile log(FPath);
  log.SetOpenTimeout(300ms);
  log.AddLine("one");
  TLockHolder holder(FPath, 1200ms);
  try {
    log.Flush();
    ADD_FAILURE() << "no error";
  } catch (const EFileError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Cannot open file \"" + FPath + "\". Resource temporarily unavailable");
  }
  holder.Wait();
  log.Flush();
  EXPECT_EQ(ReadFile(FPath), "other\r\none\r\n");
}

TEST_F(LogFileTest, WritersTakeTurnsLineByLine) {
  // Two logs on one file, as the service and a second instance would have:
  // every block lands whole.
  TLogFile first(FPath);
  TLogFile second(FPath);
  constexpr int kRounds = 200;
  auto writer = [](TLogFile& log, const std::string& name) {
    for (int i = 0; i < kRounds; ++i) {
      log.LogLine(name + " " + std::to_string(i));
      log.AddLine(name + " detail");
      log.Flush();
    }
  };
  std::thread a(writer, std::ref(first), "a");
  std::thread b(writer, std::ref(second), "b");
  a.join();
  b.join();

  std::istringstream lines(ReadFile(FPath));
  int count = 0;
  for (std::string line, detail; std::getline(lines, line) && std::getline(lines, detail);) {
    ++count;
    ASSERT_THAT(line, ::testing::MatchesRegex("\\[.*\\] [ab] [0-9]+\r"));
    EXPECT_EQ(detail, line.substr(24, 1) + " detail\r");
  }
  EXPECT_EQ(count, 2 * kRounds);
}

TEST_F(LogFileTest, OneInstanceIsSharedByTwoThreads) {
  TLogFile log(FPath);
  constexpr int kRounds = 200;
  auto writer = [&log](char name) {
    for (int i = 0; i < kRounds; ++i) {
      log.LogLine(std::string(1, name));
      log.Flush();
    }
  };
  std::thread a(writer, 'a');
  std::thread b(writer, 'b');
  a.join();
  b.join();
  const std::string text = ReadFile(FPath);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2 * kRounds);
}

}  // namespace
}  // namespace zel
