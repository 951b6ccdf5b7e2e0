// TLogFile: see LogFileUnit.h.
//
// "Opened without sharing" is an exclusive flock held while the file is open,
// so two processes appending to the same log take turns instead of mixing
// their lines. Every failure of a system call is turned into EFileError here.
#include "LogFileUnit.h"

#include <fcntl.h>
#include <langinfo.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/LogText.h"
#include "base/UniqueFd.h"

namespace zel {

namespace {

constexpr std::chrono::milliseconds kRetryInterval{500};

std::string ErrorText(int code) {
  char buffer[256];
  return strerror_r(code, buffer, sizeof buffer);  // GNU form: may return a static text
}

std::string ResolveFileName(std::string_view fileName) {
  if (fileName.empty()) {
    return "logfile.log";
  }
  if (fileName.find('/') != std::string_view::npos) {
    return std::string(fileName);
  }
  const char* temp = std::getenv("TMPDIR");
  std::string result = temp != nullptr && *temp != '\0' ? temp : "/tmp";
  if (result.back() != '/') {
    result += '/';
  }
  result += fileName;
  return result;
}

// The whole-conversion shorthands a locale's format may use.
std::string_view Expansion(char conversion) {
  switch (conversion) {
    case 'D':
      return "%m/%d/%y";
    case 'F':
      return "%Y-%m-%d";
    case 'T':
      return "%H:%M:%S";
    case 'R':
      return "%H:%M";
    case 'r':
      return "%I:%M:%S %p";
    default:
      return {};
  }
}

// Splits a strftime pattern into fields and literal bytes.
class TFormatScanner {
 public:
  // Calls onField() for each field and onLiteral(c) for each literal byte,
  // until one of them returns false.
  template <class TOnField, class TOnLiteral>
  static bool Scan(std::string_view format, TOnField&& onField, TOnLiteral&& onLiteral) {
    std::size_t i = 0;
    while (i < format.size()) {
      if (format[i] != '%') {
        if (!onLiteral(format[i++])) {
          return false;
        }
        continue;
      }
      ++i;
      while (i < format.size() && std::strchr("-_0^#123456789EO", format[i]) != nullptr) {
        ++i;
      }
      if (i >= format.size()) {
        return true;
      }
      const char conversion = format[i++];
      bool go = true;
      if (conversion == '%' || conversion == 'n' || conversion == 't') {
        go = onLiteral(conversion == '%' ? '%' : conversion == 'n' ? '\n' : '\t');
      } else if (const std::string_view inner = Expansion(conversion); !inner.empty()) {
        go = Scan(inner, onField, onLiteral);
      } else {
        go = onField();
      }
      if (!go) {
        return false;
      }
    }
    return true;
  }
};

// Appends `value` as `width` zero-padded digits.
void AppendNumber(std::string& out, int value, int width) {
  char digits[16];
  const int length = std::snprintf(digits, sizeof digits, "%0*d", width, value);
  out.append(digits, static_cast<std::size_t>(length));
}

// The local day of `local` as one number, yyyymmdd.
int DayNumber(const std::tm& local) {
  return (local.tm_year + 1900) * 10000 + (local.tm_mon + 1) * 100 + local.tm_mday;
}

void AppendSeparator(std::string& out, char separator) {
  if (separator != '\0') {
    out += separator;
  }
}

std::string Quoted(const std::string& path) {
  return "\"" + path + "\"";
}

constexpr int kOpenFlags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK;

// What a file of the log may be created with, and what is taken off an
// existing one.
struct TFileModes {
  mode_t Create;
  mode_t TooOpen;
};
// The log: read and write for its owner, read for its group (root's own, or
// the group an administrator gave the folder), nothing for others; nobody
// but its owner may write it.
constexpr TFileModes kLogModes{0640, S_IWGRP | S_IROTH | S_IWOTH};
// The lock file beside it: its owner's alone, so that nobody else can open,
// and so lock, it (a reader of the log could lock the log itself).
constexpr TFileModes kLockModes{0600, S_IRWXG | S_IRWXO};

EFileError CannotOpen(const std::string& path, const std::string& reason) {
  return EFileError("Cannot open file " + Quoted(path) + ". " + reason);
}

// What makes the file described by `status` unfit to be the log, or "" when
// it is fit: anything but a regular file, another owner, more than one link.
std::string Unfit(const struct stat& status) {
  if (S_ISLNK(status.st_mode)) {
    return "Is a symbolic link";
  }
  if (S_ISDIR(status.st_mode)) {
    return "Is a directory";
  }
  if (S_ISFIFO(status.st_mode)) {
    return "Is a named pipe";
  }
  if (S_ISSOCK(status.st_mode)) {
    return "Is a socket";
  }
  if (S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode)) {
    return "Is a device";
  }
  if (!S_ISREG(status.st_mode)) {
    return "Is not a regular file";
  }
  if (status.st_uid != ::geteuid()) {
    return "Is owned by user " + std::to_string(status.st_uid) + ", not by user " +
           std::to_string(::geteuid());
  }
  if (status.st_nlink > 1) {
    return "Has " + std::to_string(status.st_nlink) + " hard links";
  }
  return {};
}

// The reason an open of an existing path failed with `error`: what is there
// instead of a log file when that explains it (O_NOFOLLOW reports a link as
// ELOOP, a FIFO without a reader gives ENXIO), else the system's error text.
std::string OpenFailure(const std::string& path, int error) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
    return Unfit(status);
  }
  return ErrorText(error);
}

// 0 when the open `fd` still has a name, ENOENT when it was removed since it
// was opened (try again).
int StillNamed(const std::string& path, int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    throw CannotOpen(path, ErrorText(errno));
  }
  return status.st_nlink == 0 ? ENOENT : 0;
}

// Checks that the open `fd` is fit to be a file of the log and narrows its
// mode. Returns 0, or ENOENT when it was removed since the open.
int CheckFit(const std::string& path, int fd, const TFileModes& modes) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    throw CannotOpen(path, ErrorText(errno));
  }
  if (const std::string unfit = Unfit(status); !unfit.empty()) {
    throw CannotOpen(path, unfit);
  }
  if (status.st_nlink == 0) {
    return ENOENT;
  }
  if ((status.st_mode & modes.TooOpen) != 0 &&
      ::fchmod(fd, status.st_mode & 07777 & ~modes.TooOpen) != 0) {
    throw CannotOpen(path, ErrorText(errno));
  }
  return 0;
}

// Opens `path` for appending, creating it when missing, and checks it.
// Returns 0, or the error to wait on and try again with: the file came or
// went between two steps.
int OpenChecked(const std::string& path, const TFileModes& modes, TUniqueFd& fd) {
  fd.Reset(::open(path.c_str(), kOpenFlags));
  if (fd.Get() < 0) {
    if (errno != ENOENT) {
      throw CannotOpen(path, OpenFailure(path, errno));
    }
    // O_EXCL: whatever appeared meanwhile, a link included, is never taken
    // over; the next round opens, and checks, what is there.
    fd.Reset(::open(path.c_str(), kOpenFlags | O_CREAT | O_EXCL, modes.Create));
    if (fd.Get() < 0) {
      if (errno != EEXIST) {
        throw EFileError("Cannot create file " + Quoted(path) + ". " + ErrorText(errno));
      }
      return EEXIST;
    }
  }
  return CheckFit(path, fd.Get(), modes);
}

// Takes the exclusive lock of the open lock file `fd`: 0, or the error to
// wait on (another process holds it).
int TryLock(const std::string& path, int fd) {
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    return 0;
  }
  const int error = errno;
  if (error != EWOULDBLOCK && error != EINTR) {
    throw CannotOpen(path, ErrorText(error));
  }
  return error;
}

// Opens the log `path` for appending and takes the exclusive lock of its
// lock file `lockPath`, creating either when missing. The log is opened and
// checked first, so that nothing is created beside what is no log. Only a
// lock held by another process is waited for (and the rare file that comes
// or goes between two steps): retried every 500 ms until `timeout` has
// passed. Everything else fails at once.
void OpenLocked(const std::string& path, const std::string& lockPath,
                std::chrono::milliseconds timeout, TUniqueFd& fd, TUniqueFd& lock) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int error = OpenChecked(path, kLogModes, fd);
    if (error == 0) {
      error = OpenChecked(lockPath, kLockModes, lock);
    }
    if (error == 0) {
      error = TryLock(lockPath, lock.Get());
    }
    // Whoever removed the log or its lock file while this waited: both again.
    if (error == 0) {
      error = StillNamed(lockPath, lock.Get());
    }
    if (error == 0) {
      error = StillNamed(path, fd.Get());
    }
    if (error == 0) {
      return;
    }
    fd.Reset();
    lock.Reset();
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
      throw CannotOpen(path, ErrorText(error));
    }
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(left, kRetryInterval));
  }
}

// Writes the whole block. On failure, what was written of it is cut off
// again, so that the lines kept for the next Flush do not appear twice.
void WriteBlock(const std::string& path, int fd, std::string_view block) {
  struct stat status {};
  const bool sized = ::fstat(fd, &status) == 0;
  std::string_view rest = block;
  while (!rest.empty()) {
    const ssize_t written = ::write(fd, rest.data(), rest.size());
    if (written >= 0) {
      rest.remove_prefix(static_cast<std::size_t>(written));
      continue;
    }
    const int error = errno;
    if (error == EINTR) {
      continue;
    }
    if (sized && rest.size() != block.size()) {
      // Safe under the exclusive lock: no cooperating writer appended since.
      [[maybe_unused]] const int ignored = ::ftruncate(fd, status.st_size);
    }
    throw EFileError("Cannot write file " + Quoted(path) + ". " + ErrorText(error));
  }
}

}  // namespace

char SeparatorFromFormat(std::string_view format, char fallback) {
  int fields = 0;
  std::string between;
  const bool complete = !TFormatScanner::Scan(
      format, [&] { return ++fields < 2; },
      [&](char c) {
        if (fields == 1) {
          between += c;
        }
        return true;
      });
  if (!complete || between.size() > 1) {
    return fallback;
  }
  return between.empty() ? '\0' : between.front();
}

TLogFile::TLogFile(std::string_view fileName, TClock clock)
    : FFileName(ResolveFileName(fileName)),
      FClock(clock ? std::move(clock) : TClock([] { return std::time(nullptr); })),
      FDateSeparator(SeparatorFromFormat(::nl_langinfo(D_FMT), '/')),
      FTimeSeparator(SeparatorFromFormat(::nl_langinfo(T_FMT), ':')) {}

TLogFile::~TLogFile() {
  try {
    bool pending = false;
    {
      TMutexLock lock(FLock);
      pending = !FLines.empty() || FDropped > 0;
    }
    if (pending) {
      Flush();
    }
  } catch (...) {
    // A destructor must not raise; the lines are lost with the object.
  }
}

std::time_t TLogFile::Now() const {
  return FClock();
}

std::tm TLogFile::Local(std::time_t time) {
  std::tm local{};
  ::localtime_r(&time, &local);
  return local;
}

void TLogFile::AppendDate(std::string& out, const std::tm& local) const {
  AppendNumber(out, local.tm_year + 1900, 4);
  AppendSeparator(out, FDateSeparator);
  AppendNumber(out, local.tm_mon + 1, 2);
  AppendSeparator(out, FDateSeparator);
  AppendNumber(out, local.tm_mday, 2);
}

void TLogFile::AppendTime(std::string& out, const std::tm& local) const {
  AppendNumber(out, local.tm_hour, 2);
  AppendSeparator(out, FTimeSeparator);
  AppendNumber(out, local.tm_min, 2);
  AppendSeparator(out, FTimeSeparator);
  AppendNumber(out, local.tm_sec, 2);
}

std::string TLogFile::TimeText(std::time_t time) const {
  const std::tm local = Local(time);
  std::string text;
  AppendDate(text, local);
  text += ' ';
  AppendTime(text, local);
  return text;
}

std::string TLogFile::Stamped(const std::tm& local, std::string_view text) const {
  std::string line;
  line.reserve(24 + text.size());
  line += '[';
  AppendDate(line, local);
  line += " - ";
  AppendTime(line, local);
  line += "] ";
  AppendLogText(line, text);
  return line;
}

void TLogFile::Buffer(std::string line) {
  const std::size_t size = line.size() + 2;
  if (FDropped > 0 || FBufferedBytes + size > MaxBuffered) {
    ++FDropped;
    return;
  }
  FBufferedBytes += size;
  FLines.push_back(std::move(line));
}

bool TLogFile::Put(const std::tm& local, std::span<std::string> lines, TLineKind kind) {
  if (FDailyLimit == 0) {
    for (std::string& line : lines) {
      Buffer(std::move(line));
    }
    return true;
  }
  if (const int day = DayNumber(local); day != FDay) {
    // A new day: the last one's count of what was left out (not counted
    // against the new day), then a fresh count.
    if (FDayHeld > 0) {
      Buffer(Stamped(local, std::to_string(FDayHeld) + (FDayHeld == 1 ? " line" : " lines") +
                                " not written on " + FDayText +
                                ": the log had reached its daily limit"));
    }
    FDay = day;
    FDayText.clear();
    AppendDate(FDayText, local);
    FDayBytes = 0;
    FDayHeld = 0;
  }
  if (kind == TLineKind::Ordinary && FDayBytes >= FDailyLimit) {
    ++FDayHeld;
    return false;
  }
  const bool below = FDayBytes < FDailyLimit;
  for (std::string& line : lines) {
    FDayBytes += line.size() + 2;
    Buffer(std::move(line));
  }
  if (below && FDayBytes >= FDailyLimit) {
    Buffer(Stamped(local, "the log has reached its daily limit of " + std::to_string(FDailyLimit) +
                              " bytes: until the day ends only summaries are written"));
  }
  return true;
}

void TLogFile::LogLine(std::string_view text, TLineKind kind) {
  const std::tm local = Local(FClock());
  std::string line = Stamped(local, text);
  TMutexLock lock(FLock);
  Put(local, std::span(&line, 1), kind);
}

bool TLogFile::LogPair(std::string_view first, std::string_view second) {
  const std::tm local = Local(FClock());
  std::array<std::string, 2> lines{Stamped(local, first), Stamped(local, second)};
  TMutexLock lock(FLock);
  return Put(local, lines, TLineKind::Ordinary);
}

void TLogFile::AddLine(std::string_view text) {
  const std::tm local = Local(FClock());
  std::string line;
  AppendLogText(line, text);
  TMutexLock lock(FLock);
  Put(local, std::span(&line, 1), TLineKind::Ordinary);
}

void TLogFile::SetDailyLimit(std::uint64_t bytes) {
  TMutexLock lock(FLock);
  FDailyLimit = bytes;
}

bool TLogFile::LimitReached() const {
  TMutexLock lock(FLock);
  return FDailyLimit > 0 && FDayBytes >= FDailyLimit && DayNumber(Local(FClock())) == FDay;
}

void TLogFile::Flush() {
  TMutexLock lock(FLock);
  TUniqueFd fd;
  TUniqueFd lockFile;
  OpenLocked(FFileName, LockFileName(), FOpenTimeout, fd, lockFile);
  std::string block;
  block.reserve(FBufferedBytes);
  for (const std::string& line : FLines) {
    block.append(line).append("\r\n");
  }
  if (FDropped > 0) {
    const std::string count = std::to_string(FDropped);
    block
        .append(Stamped(Local(FClock()), count + (FDropped == 1 ? " line" : " lines") +
                                             " dropped while the log could not be written"))
        .append("\r\n");
  }
  WriteBlock(FFileName, fd.Get(), block);
  FLines.clear();
  FBufferedBytes = 0;
  FDropped = 0;
}

void TLogFile::SetOpenTimeout(std::chrono::milliseconds timeout) {
  TMutexLock lock(FLock);
  FOpenTimeout = timeout;
}

}  // namespace zel
