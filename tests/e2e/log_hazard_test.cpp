// Activity-log hazards end to end: what can stand in the log's place or keep
// it from being written (a symbolic link, a named pipe, a folder, a read-only
// file system, a full disk, another user after its lock), before the start and
// while datagrams are handled, with and without halt-on-errors; the cap on the
// lines waiting for a log that cannot be written; and text from a datagram
// that reaches the log through a driver's message.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "service/ControlProtocol.h"
#include "tests/e2e/RelayDatabase.h"
#include "tests/e2e/RelayFixture.h"
#include "tests/e2e/Reliability.h"

namespace zel::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The statement of the hazard tests: a datagram that is not a JSON path
// fails, and SQLite repeats it in the failure's message (cut by the driver at
// about 500 bytes), so each failure adds about 600 bytes to the log.
constexpr const char* JsonPattern = "insert into syslog(message) values (json_extract('{}', %s))";
// The most the activity log keeps waiting for a log that cannot be written.
constexpr std::size_t MaxWaitingBytes = 1 << 20;
// The length of the start line, "[yyyy/mm/dd - hh:nn:ss] start" and CR LF.
constexpr std::size_t StartLineBytes = 31;

std::string Bad(int n) {
  return "bad-" + std::to_string(n) + "-" + std::string(500, 'x');
}
// A datagram that stores a row (a valid path, whose value is NULL).
std::string Good(int n) {
  return "$.good" + std::to_string(n);
}
// The part of a failure's message line that names datagram Bad(n).
std::string Names(int n) {
  return "'bad-" + std::to_string(n) + "-xxxx";
}

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The reports of a service that a failing statement stops: stop pending
// first, stopped last (a stop handed over twice reports both again), saying
// which failure, the failure stop's exit code, nothing printed.
void ExpectStopsByItself(TRelay& relay) {
  std::vector<std::uint32_t> states = relay.StatesUntilStopped();
  EXPECT_EQ(relay.WaitForExit(states), std::optional<int>(FailureStopExitCode));
  EXPECT_TRUE(StoppedAfter(relay, StatementFailed));
  ASSERT_GE(states.size(), 2u);
  EXPECT_EQ(states.front(), StateStopPending);
  EXPECT_EQ(states.back(), StateStopped);
  EXPECT_TRUE(std::all_of(states.begin(), states.end(), [](std::uint32_t state) {
    return state == StateStopPending || state == StateStopped;
  }));
  EXPECT_EQ(relay.Service().Child().Stdout() + relay.Service().Child().Stderr(), "");
}

// One way the log can be kept from being written. Prepare runs before the
// service starts, Plant puts the fault in place, Remove takes it away so that
// the log can be written again; Prepare and Plant return why the fault cannot
// be made here (the test is then skipped), or "". `written` tells Prepare how
// many bytes the service writes to the log before Plant.
class THazard {
 public:
  explicit THazard(std::string folder)
      : FFolder(std::move(folder)), FLog(FFolder + "/udplstnr.log") {}
  virtual ~THazard() = default;
  THazard(const THazard&) = delete;
  THazard& operator=(const THazard&) = delete;

  virtual std::string Prepare(std::size_t /*written*/) { return {}; }
  virtual std::string Plant() = 0;
  virtual void Remove() = 0;
  // What lies next to the log is as it was.
  virtual void ExpectUntouched() const {}
  // A log of an earlier run that Prepare left in place, or "".
  virtual std::string EarlierLog() const { return {}; }

 protected:
  const std::string FFolder;
  const std::string FLog;
};

// Something else in the log's place, the log itself (if any) set aside.
class TReplacedLog final : public THazard {
 public:
  enum class TKind { SymbolicLink, NamedPipe, Folder };
  TReplacedLog(std::string folder, TKind kind) : THazard(std::move(folder)), FKind(kind) {}

  std::string Plant() override {
    std::error_code absent;
    fs::rename(FLog, FLog + ".kept", absent);
    switch (FKind) {
      case TKind::SymbolicLink:
        std::ofstream(FFolder + "/passwd", std::ios::binary) << kPrecious;
        fs::create_symlink(FFolder + "/passwd", FLog);
        break;
      case TKind::NamedPipe:
        if (::mkfifo(FLog.c_str(), 0600) != 0) {
          return std::string("mkfifo: ") + std::strerror(errno);
        }
        break;
      case TKind::Folder:
        fs::create_directory(FLog);
        break;
    }
    return {};
  }
  void Remove() override {
    fs::remove_all(FLog);  // a link itself, never what it points to
    std::error_code absent;
    fs::rename(FLog + ".kept", FLog, absent);
  }
  void ExpectUntouched() const override {
    if (FKind == TKind::SymbolicLink) {
      EXPECT_EQ(ReadWhole(FFolder + "/passwd"), kPrecious) << "written through the link";
    }
  }

 private:
  static constexpr const char* kPrecious = "root:x:0:0:root:/root:/bin/bash\n";
  const TKind FKind;
};

// The folder of the executable and the log remounted read-only.
class TReadOnly final : public THazard {
 public:
  using THazard::THazard;
  std::string Plant() override {
    FMount.emplace(FFolder);
    return FMount->Mounted() ? "" : "cannot mount read-only here: " + FMount->Error();
  }
  void Remove() override { FMount.reset(); }

 private:
  std::optional<TReadOnlyFolder> FMount;
};

// The folder of the executable moved onto a tmpfs just large enough for what
// is in it; Plant takes the rest with a filler file. A tmpfs hands out whole
// pages, and a write that fits in what is left of the log's last page still
// succeeds on a full disk: so Prepare leaves a log of an earlier run whose
// size, with what the service writes before Plant, ends on a page boundary.
class TFullDisk final : public THazard {
 public:
  using THazard::THazard;
  ~TFullDisk() override {
    if (FMounted) {
      ::umount2(FFolder.c_str(), MNT_DETACH);
    }
  }

  std::string Prepare(std::size_t written) override {
    std::vector<std::tuple<fs::path, std::string, fs::perms>> files;
    std::uintmax_t size = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(FFolder)) {
      files.emplace_back(entry.path(), ReadWhole(entry.path()), entry.status().permissions());
      size += entry.file_size();
    }
    const std::string options = "size=" + std::to_string(size + 256 * 1024) + ",mode=0755";
    if (::mount("tmpfs", FFolder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      return std::string("cannot mount a tmpfs here: ") + std::strerror(errno);
    }
    FMounted = true;
    for (const auto& [path, content, perms] : files) {
      std::ofstream(path, std::ios::binary) << content;
      fs::permissions(path, perms);
    }
    const std::string stamp = "[2020/01/01 - 00:00:00] earlier run ";
    FEarlier = stamp + std::string(kPage - written % kPage - stamp.size() - 2, 'e') + "\r\n";
    std::ofstream(FLog, std::ios::binary) << FEarlier;
    return {};
  }
  std::string Plant() override {
    const int fd = ::open((FFolder + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const std::string chunk(65536, 'f');
    while (fd >= 0 && ::write(fd, chunk.data(), chunk.size()) > 0) {
    }
    const int error = errno;
    ::close(fd);
    return error == ENOSPC ? "" : std::string("filling the disk: ") + std::strerror(error);
  }
  void Remove() override { fs::remove(FFolder + "/filler"); }
  std::string EarlierLog() const override { return FEarlier; }

 private:
  static constexpr std::size_t kPage = 4096;
  bool FMounted = false;
  std::string FEarlier;
};

// Another user tries to take the log's lock (its lock file), as any local
// user once could and so hold up every flush; the folder is open to
// everyone, as /opt is.
class TOtherUsersLock final : public THazard {
 public:
  using THazard::THazard;
  std::string Plant() override {
    fs::permissions(FFolder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
    TChildProcess locker({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                          "/usr/bin/flock", "--nonblock", FLog + ".lock", "/usr/bin/sleep", "30"},
                         CleanEnvironment({}), FFolder, "locker");
    const std::optional<int> code = locker.Wait(10s);
    EXPECT_NE(code, std::optional<int>(0)) << "another user holds the log's lock";
    EXPECT_NE(locker.Stderr().find("Permission denied"), std::string::npos) << locker.Stderr();
    return {};
  }
  void Remove() override {}
};

struct THazardCase {
  const char* Name;
  std::function<std::unique_ptr<THazard>(const std::string& folder)> Make;
  // The log's failure, "%s" standing for the log's path; "" when the log is
  // not kept from being written.
  const char* Failure;
};

const std::vector<THazardCase>& Hazards() {
  using TKind = TReplacedLog::TKind;
  auto replaced = [](TKind kind) {
    return
        [kind](const std::string& folder) { return std::make_unique<TReplacedLog>(folder, kind); };
  };
  static const std::vector<THazardCase> cases = {
      {"SymbolicLink", replaced(TKind::SymbolicLink),
       "Cannot open file \"%s\". Is a symbolic link"},
      {"NamedPipe", replaced(TKind::NamedPipe), "Cannot open file \"%s\". Is a named pipe"},
      {"Folder", replaced(TKind::Folder), "Cannot open file \"%s\". Is a directory"},
      {"ReadOnly", [](const std::string& folder) { return std::make_unique<TReadOnly>(folder); },
       "Cannot open file \"%s\". Read-only file system"},
      {"DiskFull", [](const std::string& folder) { return std::make_unique<TFullDisk>(folder); },
       "Cannot write file \"%s\". No space left on device"},
      {"OtherUsersLock",
       [](const std::string& folder) { return std::make_unique<TOtherUsersLock>(folder); }, ""},
  };
  return cases;
}

std::string FailureFor(const THazardCase& c, const std::string& log) {
  std::string text = c.Failure;
  if (const std::size_t at = text.find("%s"); at != std::string::npos) {
    text.replace(at, 2, log);
  }
  return text;
}

std::string LogPathOf(const TRelay& relay) {
  return relay.Folder() + "/udplstnr.log";
}

class LogHazardWhileRunning : public testing::TestWithParam<std::tuple<std::size_t, bool>> {};

INSTANTIATE_TEST_SUITE_P(HazardsAndHaltOnErrors, LogHazardWhileRunning,
                         testing::Combine(testing::Range<std::size_t>(0, Hazards().size()),
                                          testing::Bool()),
                         [](const auto& instance) {
                           return std::string(Hazards()[std::get<0>(instance.param)].Name) +
                                  "HaltOnErrors" + (std::get<1>(instance.param) ? "1" : "0");
                         });

// A fault that keeps the log from being written while a datagram's failure
// is handled goes to the event log, once for many failures; halt-on-errors
// then stops the service as for any failure, or the service goes on, keeps
// the lines and writes them in order once the log can be written again.
TEST_P(LogHazardWhileRunning, IsReportedOnceAndHaltOnErrorsDecidesTheStop) {
  const THazardCase& c = Hazards()[std::get<0>(GetParam())];
  const bool halt = std::get<1>(GetParam());
  const TSqliteDatabase database;
  const int port = FreeUdpPort();
  TRelay relay(RelayIni(port, database.IniKeys(), JsonPattern, halt ? "1" : "0"));
  const std::unique_ptr<THazard> hazard = c.Make(relay.Folder());
  if (const std::string why = hazard->Prepare(StartLineBytes); !why.empty()) {
    GTEST_SKIP() << why;
  }
  const std::size_t earlier = hazard->EarlierLog().empty() ? 0 : 1;
  ASSERT_TRUE(relay.StartListening(port));
  ASSERT_EQ(relay.WaitForLog(earlier + 1).back(), "start");
  if (const std::string why = hazard->Plant(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  const std::string failure = FailureFor(c, LogPathOf(relay));
  const TTexts entry =
      failure.empty() ? TTexts{} : TTexts{"zel_logger: Service failed on log: " + failure};

  const TUdpSender sender(port);
  const Clock::time_point sent = Clock::now();
  sender.Send(Bad(1));
  std::size_t failures = 1;
  if (halt) {
    ExpectStopsByItself(relay);
    EXPECT_LT(Clock::now() - sent, 10s) << "the stop waited for something";
    EXPECT_EQ(relay.Service().Entries(200ms), entry);
    hazard->Remove();
  } else {
    sender.Send(Bad(2));
    sender.Send(Bad(3));
    sender.Send(Good(1));
    ASSERT_TRUE(database.WaitForRows(1));  // the three failures before it are handled
    failures = 3;
    EXPECT_TRUE(relay.StillRunning());
    EXPECT_EQ(relay.Service().Entries(200ms), entry) << "one entry for three failures";
    hazard->Remove();
    sender.Send(Bad(4));
    failures = 4;
    relay.WaitForLog(earlier + 1 + 2 * failures);
    EXPECT_TRUE(relay.Stop());
    EXPECT_EQ(relay.Service().Entries(200ms), TTexts{}) << "the log works again";
  }

  // Lines that could not be written are lost only with a process that stops
  // before the log works again.
  const std::size_t written = halt && !failure.empty() ? 0 : failures;
  TTexts log = Texts(relay.LogLines());
  ASSERT_EQ(log.size(), earlier + 1 + 2 * written);
  log.erase(log.begin(), log.begin() + static_cast<long>(earlier));
  EXPECT_EQ(log[0], "start");
  for (std::size_t i = 0; i < written; ++i) {
    EXPECT_EQ(log[1 + 2 * i], StatementFailed);
    EXPECT_NE(log[2 + 2 * i].find(Names(static_cast<int>(i) + 1)), std::string::npos)
        << log[2 + 2 * i].substr(0, 100);
  }
  hazard->ExpectUntouched();
}

class LogHazardAtStart : public testing::TestWithParam<std::size_t> {};

INSTANTIATE_TEST_SUITE_P(Hazards, LogHazardAtStart, testing::Values(0, 1, 2, 4),
                         [](const auto& instance) {
                           return std::string(Hazards()[instance.param].Name);
                         });

// A fault in place before the start fails the start line's flush at once (a
// named pipe used to hold the start-up for good): the start-up ends with the
// event-log entry, before the configuration is read, and no port is bound.
TEST_P(LogHazardAtStart, EndsTheStartUpAtOnceWithTheEventLogEntry) {
  const THazardCase& c = Hazards()[GetParam()];
  const TSqliteDatabase database;
  const int port = FreeUdpPort();
  TRelay relay(RelayIni(port, database.IniKeys(), JsonPattern, "0"));
  const std::unique_ptr<THazard> hazard = c.Make(relay.Folder());
  for (const std::string& why : {hazard->Prepare(0), hazard->Plant()}) {
    if (!why.empty()) {
      GTEST_SKIP() << why;
    }
  }
  const Clock::time_point started = Clock::now();
  ASSERT_TRUE(relay.Start());
  std::vector<std::uint32_t> states = relay.StatesUntilStopped();
  EXPECT_EQ(relay.WaitForExit(states), std::optional<int>(FailureStopExitCode));
  EXPECT_LT(Clock::now() - started, 10s) << "the start-up waited for something";
  const std::string failure = "Service failed on execute: " + FailureFor(c, LogPathOf(relay));
  EXPECT_EQ(relay.Service().Entries(200ms), TTexts{"zel_logger: " + failure});
  EXPECT_TRUE(StoppedAfter(relay, failure));
  EXPECT_FALSE(UdpPortBound(port));
  hazard->ExpectUntouched();
  hazard->Remove();
  EXPECT_EQ(relay.LogFileText(), hazard->EarlierLog());
}

// While the log cannot be written, the lines waiting for it stop at 1 MiB:
// what comes after is counted, and the count is written after the kept lines
// as soon as the log works again. Every failure is either kept or counted.
// The event log gets one entry per 10 s at most, each later one with the
// number held back since the last.
TEST(LogHazards, LinesWaitingForALogThatCannotBeWrittenStopAt1MiBAndTheCutIsCounted) {
  const TSqliteDatabase database;
  const int port = FreeUdpPort();
  TRelay relay(RelayIni(port, database.IniKeys(), JsonPattern, "0"));
  ASSERT_TRUE(relay.StartListening(port));
  ASSERT_EQ(relay.WaitForLog(1), TTexts{"start"});
  TReplacedLog hazard(relay.Folder(), TReplacedLog::TKind::SymbolicLink);
  ASSERT_EQ(hazard.Plant(), "");

  // In batches that the socket's buffer holds, each followed by a datagram
  // that is stored, so that every failure is handled before the next batch.
  constexpr int kBatches = 20;
  constexpr int kBatch = 100;
  const TUdpSender sender(port);
  int sent = 0;
  for (int batch = 1; batch <= kBatches; ++batch) {
    for (int i = 0; i < kBatch; ++i) {
      sender.Send(Bad(++sent));
    }
    sender.Send(Good(batch));
    ASSERT_TRUE(database.WaitForRows(static_cast<std::size_t>(batch)));
  }
  hazard.Remove();
  sender.Send(Bad(++sent));  // its lines are counted too: the cut ends with a flush that works
  sender.Send(Bad(++sent));
  ASSERT_TRUE(WaitUntil([&] {
    const std::vector<TLogLine> lines = relay.LogLines();
    return !lines.empty() && lines.back().Text.find(Names(sent)) != std::string::npos;
  }));
  EXPECT_TRUE(relay.Stop());

  const std::vector<TLogLine> lines = relay.LogLines();
  const std::regex countLine(R"((\d+) lines dropped while the log could not be written)");
  std::size_t cut = 0;
  std::smatch match;
  while (cut < lines.size() && !std::regex_match(lines[cut].Text, match, countLine)) {
    ++cut;
  }
  ASSERT_LT(cut, lines.size()) << "no count line";
  ASSERT_EQ(lines.size(), cut + 3);
  const std::size_t kept = cut - 1;  // after the start line
  const std::size_t dropped = std::stoul(match[1].str());
  EXPECT_EQ(kept + dropped, 2u * static_cast<std::size_t>(sent - 1));
  std::size_t keptBytes = 0;
  for (std::size_t i = 1; i < cut; ++i) {
    keptBytes += lines[i].Stamp.size() + lines[i].Text.size() + 2;
    if (i % 2 == 1) {
      EXPECT_EQ(lines[i].Text, StatementFailed) << i;
    } else {
      EXPECT_NE(lines[i].Text.find(Names(static_cast<int>(i / 2))), std::string::npos) << i;
    }
  }
  EXPECT_LE(keptBytes, MaxWaitingBytes);
  EXPECT_GT(keptBytes, MaxWaitingBytes - 8192);
  EXPECT_EQ(lines[cut + 1].Text, StatementFailed);
  EXPECT_NE(lines[cut + 2].Text.find(Names(sent)), std::string::npos);
  RecordProperty("kept", static_cast<int>(kept));
  RecordProperty("dropped", static_cast<int>(dropped));

  const TTexts entries = relay.Service().Entries(200ms);
  const std::string failure = "zel_logger: Service failed on log: Cannot open file \"" +
                              LogPathOf(relay) + "\". Is a symbolic link";
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries[0], failure);
  const std::regex later(
      std::regex_replace(failure, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
      R"( \(\d+ more failures since the last entry\))");
  for (std::size_t i = 1; i < entries.size(); ++i) {
    EXPECT_TRUE(std::regex_match(entries[i], later)) << entries[i];
  }
  hazard.ExpectUntouched();
}

// PostgreSQL repeats the failing row in its message, so a datagram can put
// line breaks and terminal escapes into the activity log through a constraint
// error. Each arrives escaped in the one line of its failure: no forged
// time-stamped line, no control byte in the file but the CR LF line ends.
TEST(LogHazards, ForgedLinesThroughAConstraintErrorAreEscaped) {
  const TPgDatabase database("message TEXT CONSTRAINT no_forgery CHECK (message NOT LIKE 'x%')");
  const int port = FreeUdpPort();
  TRelay relay(RelayIni(port, database.IniKeys(), InsertPattern, "0"));
  ASSERT_TRUE(relay.StartListening(port));
  const TUdpSender sender(port);
  const struct {
    std::string Datagram;
    std::string Logged;  // as the failure's message line must show it
  } forged[] = {
      {"x\r\n[2020/01/01 - 00:00:00] start", "x\\x0D\\x0A[2020/01/01 - 00:00:00] start)."},
      {"x\n[2020/01/01 - 00:00:00] sql connection failed\r",
       "x\\x0A[2020/01/01 - 00:00:00] sql connection failed\\x0D)."},
      {"x\x1b]0;owned\x07\x1b[2J\x1b[31mred\x7f", "x\\x1B]0;owned\\x07\\x1B[2J\\x1B[31mred\\x7F)."},
  };
  for (const auto& f : forged) {
    sender.Send(f.Datagram);
  }
  const TTexts log = relay.WaitForLog(7);
  EXPECT_TRUE(relay.Stop());

  ASSERT_EQ(log.size(), 7u);
  EXPECT_EQ(log[0], "start");
  for (std::size_t i = 0; i < std::size(forged); ++i) {
    EXPECT_EQ(log[1 + 2 * i], StatementFailed);
    EXPECT_NE(log[2 + 2 * i].find("violates check constraint \"no_forgery\"\\x0ADETAIL"),
              std::string::npos)
        << log[2 + 2 * i];
    EXPECT_NE(log[2 + 2 * i].find(forged[i].Logged), std::string::npos) << log[2 + 2 * i];
  }
  const std::string file = relay.LogFileText();
  std::size_t controls = 0;
  for (std::size_t i = 0; i < file.size(); ++i) {
    const auto byte = static_cast<unsigned char>(file[i]);
    const bool lineEnd = (byte == '\r' && file.substr(i, 2) == "\r\n") ||
                         (byte == '\n' && i > 0 && file[i - 1] == '\r');
    controls += (byte < 0x20 || byte == 0x7F) && !lineEnd ? 1 : 0;
  }
  EXPECT_EQ(controls, 0u) << "control bytes in the log besides its CR LF line ends";
  EXPECT_EQ(relay.Service().Entries(200ms), TTexts{});
}

}  // namespace
}  // namespace zel::test
