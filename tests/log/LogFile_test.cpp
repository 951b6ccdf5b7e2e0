// TLogFile: file name rules, line format, appending under the file lock, what
// may stand in the log's place, and the cap on lines waiting for a failing log;
// against real files, a small tmpfs, and second processes (of this user and of
// another) holding the lock.
#include "LogFileUnit.h"
#include "base/UniqueFd.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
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

TEST_F(LogFileTest, AppendsLinesInOrderAndNeverTruncates) {
  WriteFile(FPath, "old line\r\n");
  TLogFile log(FPath);
  log.AddLine("plain");
  log.AddLine("");
  log.AddLine("plain");  // duplicates stay
  log.Flush();
  log.Flush();  // nothing buffered: nothing written again
  log.AddLine("later");
  log.Flush();
  EXPECT_EQ(ReadFile(FPath), "old line\r\nplain\r\n\r\nplain\r\nlater\r\n");
}

// Text from outside cannot forge a line or reach a terminal: both kinds of
// line escape control bytes and stop at 4 KiB.
TEST_F(LogFileTest, LinesEscapeControlBytesAndStopAt4KiB) {
  TLogFile log(FPath, [] { return std::time_t{0}; });
  log.LogLine("x'\r\n[2020/01/01 - 00:00:00] forged\x1b[2J");
  log.AddLine("with\r\nbreak and \0 zero"s);
  log.LogLine(std::string(10000, 'a'));
  log.AddLine(std::string(10000, 'b'));
  log.Flush();
  std::istringstream lines(ReadFile(FPath));
  std::vector<std::string> read;
  for (std::string line; std::getline(lines, line);) {
    read.push_back(line);
  }
  ASSERT_EQ(read.size(), 4u);
  EXPECT_THAT(read[0],
              ::testing::EndsWith("] x'\\x0D\\x0A[2020/01/01 - 00:00:00] forged\\x1B[2J\r"));
  EXPECT_EQ(read[1], "with\\x0D\\x0Abreak and \\x00 zero\r");
  EXPECT_EQ(read[2].size(), 4096u + 1) << "the stamp counts, CR LF does not";
  EXPECT_EQ(read[3], std::string(4096, 'b') + "\r");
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
          EXPECT_THAT(e.what(), ::testing::HasSubstr("Cannot open file \"" + FDir.string() +
                                                     "/\". Is a directory"));
          throw;
        }
      },
      EFileError);
}

// A tmpfs of a few pages mounted on a fresh folder, so that a write runs out of
// room for real. Needs CAP_SYS_ADMIN; Mounted() says whether it worked.
class TSmallDisk {
 public:
  explicit TSmallDisk(fs::path folder) : FFolder(std::move(folder)) {
    fs::create_directory(FFolder);
    FMounted =
        ::mount("tmpfs", FFolder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0755") == 0;
    if (!FMounted) {
      FError = std::strerror(errno);
    }
  }
  ~TSmallDisk() {
    if (FMounted) {
      ::umount2(FFolder.c_str(), MNT_DETACH);
    }
  }
  TSmallDisk(const TSmallDisk&) = delete;
  TSmallDisk& operator=(const TSmallDisk&) = delete;

  bool Mounted() const { return FMounted; }
  const std::string& Error() const { return FError; }
  const fs::path& Folder() const { return FFolder; }

  // Takes every free block with a filler file.
  void Fill() {
    const int fd = ::open((FFolder / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string chunk(4096, 'f');
    while (::write(fd, chunk.data(), chunk.size()) > 0) {
    }
    EXPECT_EQ(errno, ENOSPC);
    ::close(fd);
  }
  void Free() { fs::remove(FFolder / "filler"); }

 private:
  fs::path FFolder;
  bool FMounted = false;
  std::string FError;
};

// The disk fills up: the write fails, the part of the block that made it is
// taken back, and the lines wait for the next Flush, which writes them once.
TEST_F(LogFileTest, AFailedWriteKeepsTheLinesAndLeavesTheFileAsItWas) {
  TSmallDisk disk(FDir / "disk");
  if (!disk.Mounted()) {
    GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.Error();
  }
  const std::string path = (disk.Folder() / "udplstnr.log").string();
  WriteFile(path, "old line\r\n");
  disk.Fill();
  TLogFile log(path);
  // More than the rest of the file's last page, so the first write is short.
  const std::string lines[] = {std::string(2000, 'a'), std::string(2000, 'b'),
                               std::string(2000, 'c')};
  for (const std::string& line : lines) {
    log.AddLine(line);
  }
  try {
    log.Flush();
    ADD_FAILURE() << "no error";
  } catch (const EFileError& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot write file \"" + path + "\". No space left on device");
  }
  EXPECT_EQ(ReadFile(path), "old line\r\n");

  disk.Free();
  log.Flush();
  EXPECT_EQ(ReadFile(path),
            "old line\r\n" + lines[0] + "\r\n" + lines[1] + "\r\n" + lines[2] + "\r\n");
}

// The user that the tests without root rights in the log's folder run as.
constexpr uid_t kOtherUser = 65534;

// In a forked child: gives up root for kOtherUser. False when that fails.
bool BecomeOtherUser() {
  return ::setgroups(0, nullptr) == 0 && ::setresgid(kOtherUser, kOtherUser, kOtherUser) == 0 &&
         ::setresuid(kOtherUser, kOtherUser, kOtherUser) == 0;
}

// Runs `probe` in a child process of kOtherUser; returns its result (or -1).
int AsOtherUser(const std::function<int()>& probe) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::_exit(BecomeOtherUser() ? probe() : 100);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A second process that holds an exclusive flock for `hold`. By default it
// is of this user, takes the log's lock (its lock file) and writes one line
// of its own into the log under it; as kOtherUser it opens `path` for reading
// only, all that such a user may do with a file of the log, and locks that.
// Locked() says whether it got the lock; the constructor returns once it
// knows.
class TLockHolder {
 public:
  TLockHolder(const std::string& path, std::chrono::milliseconds hold, bool otherUser = false) {
    int ready[2];
    if (::pipe(ready) != 0) {
      ADD_FAILURE() << "pipe";
      return;
    }
    FPid = ::fork();
    if (FPid == 0) {
      ::close(ready[0]);
      int fd = -1;
      if (otherUser) {
        fd = BecomeOtherUser() ? ::open(path.c_str(), O_RDONLY) : -1;
      } else {
        fd = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT, 0600);
      }
      const bool locked = fd >= 0 && ::flock(fd, LOCK_EX) == 0;
      if (locked && !otherUser) {
        const int log = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
        if (log < 0 || ::write(log, "other\r\n", 7) != 7) {
          ::_exit(1);
        }
      }
      if (::write(ready[1], locked ? "y" : "n", 1) != 1 || !locked) {
        ::_exit(0);
      }
      const timespec pause{hold.count() / 1000, (hold.count() % 1000) * 1000000};
      ::nanosleep(&pause, nullptr);
      ::_exit(0);  // the lock goes with the process
    }
    ::close(ready[1]);
    char byte = 0;
    EXPECT_EQ(::read(ready[0], &byte, 1), 1) << "the holder did not start";
    FLocked = byte == 'y';
    ::close(ready[0]);
  }
  ~TLockHolder() { Wait(); }
  TLockHolder(const TLockHolder&) = delete;
  TLockHolder& operator=(const TLockHolder&) = delete;

  bool Locked() const { return FLocked; }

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
  bool FLocked = false;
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

// Whatever stands in the log's place that is not a plain file of this user
// with one link fails the Flush at once, with a reason, and is neither
// written nor followed; the lines wait for a log that can be written.
TEST_F(LogFileTest, AnythingButAPlainFileOfItsOwnFailsAtOnceAndIsLeftAlone) {
  std::vector<TUniqueFd> keep;  // readers and sockets the cases hold open
  struct TCase {
    const char* Name;
    // Plants the hazard in `dir`; returns the log's path.
    std::function<std::string(const fs::path& dir)> Plant;
    const char* Reason;
    // What must still be as it was afterwards (empty: nothing to look at).
    std::function<void(const fs::path& dir)> Untouched;
  };
  auto log = [](const fs::path& dir) { return (dir / "udplstnr.log").string(); };
  const TCase cases[] = {
      {"symbolic link to a file",
       [&](const fs::path& dir) {
         WriteFile(dir / "passwd", "root:x:0:0\n");
         fs::create_symlink(dir / "passwd", log(dir));
         return log(dir);
       },
       "Is a symbolic link",
       [](const fs::path& dir) { EXPECT_EQ(ReadFile(dir / "passwd"), "root:x:0:0\n"); }},
      {"symbolic link to nowhere",
       [&](const fs::path& dir) {
         fs::create_symlink(dir / "created-through-the-link", log(dir));
         return log(dir);
       },
       "Is a symbolic link",
       [](const fs::path& dir) { EXPECT_FALSE(fs::exists(dir / "created-through-the-link")); }},
      {"named pipe nobody reads",
       [&](const fs::path& dir) {
         EXPECT_EQ(::mkfifo(log(dir).c_str(), 0600), 0);
         return log(dir);
       },
       "Is a named pipe",
       {}},
      {"named pipe with a reader",
       [&](const fs::path& dir) {
         EXPECT_EQ(::mkfifo(log(dir).c_str(), 0600), 0);
         keep.emplace_back(::open(log(dir).c_str(), O_RDONLY | O_NONBLOCK));
         return log(dir);
       },
       "Is a named pipe",
       [&](const fs::path&) {
         char byte = 0;
         EXPECT_LE(::read(keep.back().Get(), &byte, 1), 0) << "written into the pipe";
       }},
      {"directory",
       [&](const fs::path& dir) {
         fs::create_directory(log(dir));
         return log(dir);
       },
       "Is a directory",
       {}},
      {"socket",
       [&](const fs::path& dir) {
         keep.emplace_back(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         std::strncpy(address.sun_path, log(dir).c_str(), sizeof address.sun_path - 1);
         EXPECT_EQ(
             ::bind(keep.back().Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address),
             0);
         return log(dir);
       },
       "Is a socket",
       {}},
      {"device", [](const fs::path&) { return std::string("/dev/full"); }, "Is a device", {}},
      {"second name of another file",
       [&](const fs::path& dir) {
         WriteFile(dir / "shadow", "secret\n");
         fs::create_hard_link(dir / "shadow", log(dir));
         return log(dir);
       },
       "Has 2 hard links",
       [](const fs::path& dir) { EXPECT_EQ(ReadFile(dir / "shadow"), "secret\n"); }},
      {"file of another user",
       [&](const fs::path& dir) {
         WriteFile(log(dir), "theirs\n");
         EXPECT_EQ(::chown(log(dir).c_str(), kOtherUser, kOtherUser), 0);
         return log(dir);
       },
       ::geteuid() == 0 ? "Is owned by user 65534, not by user 0" : nullptr,
       [&](const fs::path& dir) { EXPECT_EQ(ReadFile(log(dir)), "theirs\n"); }},
  };
  int index = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    if (c.Reason == nullptr) {
      continue;  // needs root
    }
    const fs::path dir = FDir / std::to_string(index++);
    fs::create_directory(dir);
    const std::string path = c.Plant(dir);
    TLogFile file(path);
    file.AddLine("kept");
    const auto start = std::chrono::steady_clock::now();
    try {
      file.Flush();
      ADD_FAILURE() << "no error";
    } catch (const EFileError& e) {
      EXPECT_EQ(std::string(e.what()), "Cannot open file \"" + path + "\". " + c.Reason);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s)
        << "waited as for a lock (the open time-out is 30 s)";
    if (c.Untouched) {
      c.Untouched(dir);
    }
    if (path.rfind(dir.string(), 0) == 0) {
      fs::remove_all(path);
      file.Flush();
      EXPECT_EQ(ReadFile(path), "kept\r\n");
    }
  }
}

// A new log is 0640 whatever the umask allows; an existing one loses group
// write and other read and write, so nobody but its owner and group can open
// (and so lock) it; modes that are narrower already stay as they are.
TEST_F(LogFileTest, TheLogIsCreated0640AndAWiderModeIsNarrowed) {
  const mode_t mask = ::umask(0);
  auto modeOf = [](const std::string& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0);
    return status.st_mode & 07777;
  };
  {
    TLogFile log(FPath);
    log.LogLine("start");
    log.Flush();
    EXPECT_EQ(modeOf(FPath), 0640u);
  }
  const struct {
    mode_t Before;
    mode_t After;
  } cases[] = {{0666, 0640}, {0644, 0640}, {0662, 0640}, {0604, 0600},
               {0640, 0640}, {0600, 0600}, {0400, 0400}, {0755, 0751}};
  for (const auto& c : cases) {
    ::chmod(FPath.c_str(), c.Before);
    TLogFile log(FPath);
    log.Flush();
    EXPECT_EQ(modeOf(FPath), c.After) << std::oct << c.Before;
  }
  ::umask(mask);
}

// The lock is a file of the owner's alone: a reader of the log (its group,
// or anyone while an older version's wide mode still let them) can flock the
// log, which holds up nothing, and cannot open the lock file at all, however
// it was planted beforehand.
TEST_F(LogFileTest, NobodyButTheOwnerCanTakeTheLogsLock) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to act as another user";
  }
  fs::permissions(FDir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  const std::string lockPath = FPath + ".lock";
  auto otherUserOpens = [](const std::string& path) {
    return AsOtherUser([&path] { return ::open(path.c_str(), O_RDONLY) >= 0 ? 0 : errno; });
  };
  auto modeOf = [](const std::string& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0);
    return status.st_mode & 07777;
  };

  WriteFile(FPath, "from an older version\r\n");
  ::chmod(FPath.c_str(), 0644);
  WriteFile(lockPath, "");
  ::chmod(lockPath.c_str(), 0666);
  TLogFile log(FPath);
  log.SetOpenTimeout(5s);
  EXPECT_EQ(log.LockFileName(), lockPath);
  log.LogLine("start");
  {
    TLockHolder reader(FPath, 1200ms, true);
    EXPECT_TRUE(reader.Locked()) << "the wide mode lets the other user lock the log";
    const auto start = std::chrono::steady_clock::now();
    log.Flush();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms) << "waited for a reader's flock";
  }
  EXPECT_THAT(ReadFile(FPath), ::testing::EndsWith("] start\r\n"));
  EXPECT_EQ(modeOf(FPath), 0640u);
  EXPECT_EQ(modeOf(lockPath), 0600u);
  EXPECT_EQ(otherUserOpens(FPath), EACCES);
  EXPECT_EQ(otherUserOpens(lockPath), EACCES);

  // A member of the log's group reads it, and may flock it, but the lock
  // file is not theirs to open.
  ASSERT_EQ(::chown(FPath.c_str(), 0, kOtherUser), 0);
  ASSERT_EQ(::chown(lockPath.c_str(), 0, kOtherUser), 0);
  EXPECT_EQ(otherUserOpens(FPath), 0);
  EXPECT_EQ(otherUserOpens(lockPath), EACCES);
  {
    TLockHolder member(lockPath, 1200ms, true);
    EXPECT_FALSE(member.Locked());
  }

  fs::remove(FPath);
  fs::remove(lockPath);
  log.LogLine("again");
  log.Flush();  // a new log and a new lock file
  EXPECT_EQ(modeOf(FPath), 0640u);
  EXPECT_EQ(modeOf(lockPath), 0600u);
  EXPECT_EQ(otherUserOpens(lockPath), EACCES);
}

// The lock file has the log's rules: a link planted in its place is not
// followed, and nothing is written until it is gone.
TEST_F(LogFileTest, ALinkInTheLockFilesPlaceFailsAtOnceAndIsLeftAlone) {
  WriteFile(FDir / "target", "untouched\n");
  fs::create_symlink(FDir / "target", FPath + ".lock");
  TLogFile log(FPath);
  log.LogLine("kept");
  try {
    log.Flush();
    ADD_FAILURE() << "no error";
  } catch (const EFileError& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot open file \"" + FPath + ".lock\". Is a symbolic link");
  }
  EXPECT_EQ(ReadFile(FDir / "target"), "untouched\n");
  EXPECT_EQ(ReadFile(FPath), "");
  fs::remove(FPath + ".lock");
  log.Flush();
  EXPECT_THAT(ReadFile(FPath), ::testing::EndsWith("] kept\r\n"));
}

// While the log cannot be written, the lines waiting for it stop growing at
// MaxBuffered bytes; every later line is only counted, and the count is
// written after the kept lines by the first Flush that works.
TEST_F(LogFileTest, LinesWaitingForAFailingLogAreCappedAndTheCutIsCounted) {
  fs::create_directory(FPath);  // a folder in the log's place: every Flush fails
  TLogFile log(FPath, [] { return std::time_t{0}; });
  auto numbered = [](std::size_t i) {
    char number[16];
    std::snprintf(number, sizeof number, "%06zu", i);
    return number + std::string(994, 'x');  // 1000 bytes, 1002 with CR LF
  };
  const std::size_t kept = TLogFile::MaxBuffered / 1002;
  const std::size_t added = kept + 500;
  for (std::size_t i = 0; i < added; ++i) {
    log.AddLine(numbered(i));
    if (i % 100 == 0) {
      EXPECT_THROW(log.Flush(), EFileError);
    }
  }
  log.AddLine("short, but after the cut");
  fs::remove(FPath);
  log.Flush();
  log.AddLine("after");
  log.Flush();

  std::istringstream text(ReadFile(FPath));
  std::vector<std::string> lines;
  for (std::string line; std::getline(text, line);) {
    lines.push_back(line);
  }
  ASSERT_EQ(lines.size(), kept + 2);
  for (std::size_t i = 0; i < kept; ++i) {
    ASSERT_EQ(lines[i], numbered(i) + "\r");
  }
  EXPECT_THAT(lines[kept],
              ::testing::EndsWith("] 501 lines dropped while the log could not be written\r"));
  EXPECT_EQ(lines[kept + 1], "after\r");
}

}  // namespace
}  // namespace zel
