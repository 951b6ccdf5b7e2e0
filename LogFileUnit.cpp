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

void AppendSeparator(std::string& out, char separator) {
  if (separator != '\0') {
    out += separator;
  }
}

std::string Quoted(const std::string& path) {
  return "\"" + path + "\"";
}

constexpr int kOpenFlags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK;
// A new log: read and write for its owner, read for its group (root's own,
// or the group an administrator gave the folder), nothing for others.
constexpr mode_t kCreateMode = 0640;
// Taken off an existing log: anyone who can open the file can lock it.
constexpr mode_t kTooOpen = S_IWGRP | S_IROTH | S_IWOTH;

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

// Checks that the open `fd` is fit to be the log, narrows its mode and takes
// its exclusive lock. Returns 0 when locked, or the error to wait on and try
// again with: the lock is held elsewhere, or the file was removed since the open.
int CheckAndLock(const std::string& path, int fd) {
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
  if ((status.st_mode & kTooOpen) != 0 && ::fchmod(fd, status.st_mode & 07777 & ~kTooOpen) != 0) {
    throw CannotOpen(path, ErrorText(errno));
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    return 0;
  }
  const int error = errno;
  if (error != EWOULDBLOCK && error != EINTR) {
    throw CannotOpen(path, ErrorText(error));
  }
  return error;
}

// Opens the log for appending, creating it when missing, and takes its
// exclusive lock. Only a lock held by another process is waited for (and the
// rare file that comes or goes between two steps): retried every 500 ms
// until `timeout` has passed. Everything else fails at once.
void OpenLocked(const std::string& path, std::chrono::milliseconds timeout, TUniqueFd& fd) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int error = 0;
    fd.Reset(::open(path.c_str(), kOpenFlags));
    if (fd.Get() < 0) {
      if (errno != ENOENT) {
        throw CannotOpen(path, OpenFailure(path, errno));
      }
      // O_EXCL: whatever appeared meanwhile, a link included, is never taken
      // over; the next round opens, and checks, what is there.
      fd.Reset(::open(path.c_str(), kOpenFlags | O_CREAT | O_EXCL, kCreateMode));
      if (fd.Get() < 0) {
        if (errno != EEXIST) {
          throw EFileError("Cannot create file " + Quoted(path) + ". " + ErrorText(errno));
        }
        error = EEXIST;
      }
    }
    if (fd.Get() >= 0) {
      error = CheckAndLock(path, fd.Get());
      if (error == 0) {
        return;
      }
      fd.Reset();
    }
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

std::string TLogFile::Stamped(std::string_view text) const {
  const std::time_t now = FClock();
  std::tm local{};
  ::localtime_r(&now, &local);
  std::string line;
  line.reserve(24 + text.size());
  line += '[';
  AppendNumber(line, local.tm_year + 1900, 4);
  AppendSeparator(line, FDateSeparator);
  AppendNumber(line, local.tm_mon + 1, 2);
  AppendSeparator(line, FDateSeparator);
  AppendNumber(line, local.tm_mday, 2);
  line += " - ";
  AppendNumber(line, local.tm_hour, 2);
  AppendSeparator(line, FTimeSeparator);
  AppendNumber(line, local.tm_min, 2);
  AppendSeparator(line, FTimeSeparator);
  AppendNumber(line, local.tm_sec, 2);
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

void TLogFile::LogLine(std::string_view text) {
  std::string line = Stamped(text);
  TMutexLock lock(FLock);
  Buffer(std::move(line));
}

void TLogFile::AddLine(std::string_view text) {
  std::string line;
  AppendLogText(line, text);
  TMutexLock lock(FLock);
  Buffer(std::move(line));
}

void TLogFile::Flush() {
  TMutexLock lock(FLock);
  TUniqueFd fd;
  OpenLocked(FFileName, FOpenTimeout, fd);
  std::string block;
  block.reserve(FBufferedBytes);
  for (const std::string& line : FLines) {
    block.append(line).append("\r\n");
  }
  if (FDropped > 0) {
    const std::string count = std::to_string(FDropped);
    block
        .append(Stamped(count + (FDropped == 1 ? " line" : " lines") +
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
