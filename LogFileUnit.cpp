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

#include "UniqueFd.h"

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

// Opens the log for appending, creating it when missing, and takes its
// exclusive lock; while another holder keeps it, retries every 500 ms until
// `timeout` has passed.
void OpenLocked(const std::string& path, std::chrono::milliseconds timeout, TUniqueFd& fd) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    fd.Reset(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY));
    int error = errno;
    if (fd.Get() < 0 && (error == ENOENT || error == EISDIR)) {
      // Without O_TRUNC: a file another process created meanwhile is
      // appended to, never emptied.
      fd.Reset(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644));
      if (fd.Get() < 0) {
        throw EFileError("Cannot create file " + Quoted(path) + ". " + ErrorText(errno));
      }
    }
    if (fd.Get() >= 0) {
      if (::flock(fd.Get(), LOCK_EX | LOCK_NB) == 0) {
        return;
      }
      error = errno;
      fd.Reset();
      if (error != EWOULDBLOCK && error != EINTR) {
        throw EFileError("Cannot open file " + Quoted(path) + ". " + ErrorText(error));
      }
    }
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
      throw EFileError("Cannot open file " + Quoted(path) + ". " + ErrorText(error));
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
      pending = !FLines.empty();
    }
    if (pending) {
      Flush();
    }
  } catch (...) {
    // A destructor must not raise; the lines are lost with the object.
  }
}

void TLogFile::LogLine(std::string_view text) {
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
  line += text;
  TMutexLock lock(FLock);
  FLines.push_back(std::move(line));
}

void TLogFile::AddLine(std::string_view text) {
  TMutexLock lock(FLock);
  FLines.emplace_back(text);
}

void TLogFile::Flush() {
  TMutexLock lock(FLock);
  TUniqueFd fd;
  OpenLocked(FFileName, FOpenTimeout, fd);
  std::size_t size = 0;
  for (const std::string& line : FLines) {
    size += line.size() + 2;
  }
  std::string block;
  block.reserve(size);
  for (const std::string& line : FLines) {
    block.append(line).append("\r\n");
  }
  WriteBlock(FFileName, fd.Get(), block);
  FLines.clear();
}

void TLogFile::SetOpenTimeout(std::chrono::milliseconds timeout) {
  TMutexLock lock(FLock);
  FOpenTimeout = timeout;
}

}  // namespace zel
