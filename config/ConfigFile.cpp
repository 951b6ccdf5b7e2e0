// ConfigFile: typed lookups in zellog.ini (see ConfigFile.h).
#include "config/ConfigFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <utility>

#include "UniqueFd.h"
#include "config/IniText.h"

namespace zel {
namespace {

// The whole file, or nothing when it is missing, not a regular file (a FIFO
// or device would never end) or cannot be read.
std::optional<std::string> ReadWholeFile(const std::string& path) {
  // O_NONBLOCK: opening a FIFO without a writer must not hang the start-up;
  // it has no effect on reading a regular file.
  TUniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.Get() < 0) {
    return std::nullopt;
  }
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::nullopt;
  }
  std::string content;
  content.reserve(static_cast<std::size_t>(st.st_size));
  char chunk[8192];
  for (;;) {
    const ssize_t n = ::read(fd.Get(), chunk, sizeof chunk);
    if (n == 0) {
      return content;
    }
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::nullopt;
    }
    content.append(chunk, static_cast<std::size_t>(n));
  }
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

}  // namespace

ConfigFile::ConfigFile(std::string path) : FFileName(std::move(path)) {}

std::string ConfigFile::ReadText(std::string_view section, std::string_view key,
                                 std::string_view deflt) const {
  const std::optional<std::string> content = ReadWholeFile(FFileName);
  if (!content) {
    return std::string(deflt);
  }
  const std::optional<std::string_view> value = FindIniValue(*content, section, key);
  return std::string(value ? *value : deflt);
}

std::int32_t ConfigFile::ReadNumber(std::string_view section, std::string_view key,
                                    std::int32_t deflt) const {
  return StrToIntStrict(ReadText(section, key, "")).value_or(deflt);
}

bool ConfigFile::ReadFlag(std::string_view section, std::string_view key, bool deflt) const {
  return ReadNumber(section, key, deflt ? 1 : 0) != 0;
}

std::optional<std::int32_t> StrToIntStrict(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && text[i] == ' ') {
    ++i;
  }
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  std::string_view number = text.substr(i);
  if (number.empty()) {
    return std::nullopt;
  }

  std::size_t marker = 0;
  if (number[0] == '$' || number[0] == 'x' || number[0] == 'X') {
    marker = 1;
  } else if (number.size() >= 2 && number[0] == '0' && (number[1] == 'x' || number[1] == 'X')) {
    marker = 2;
  }
  if (marker != 0) {
    number.remove_prefix(marker);
    if (number.empty()) {
      return std::nullopt;
    }
    std::uint64_t value = 0;
    for (const char c : number) {
      const int digit = HexDigit(c);
      if (digit < 0) {
        return std::nullopt;
      }
      value = value * 16 + static_cast<std::uint64_t>(digit);
      if (value > std::numeric_limits<std::uint32_t>::max()) {
        return std::nullopt;
      }
    }
    // The 32 bits are two's complement, and a "-" negates them modulo 2^32.
    std::uint32_t bits = static_cast<std::uint32_t>(value);
    if (negative) {
      bits = 0u - bits;
    }
    return static_cast<std::int32_t>(bits);
  }

  constexpr std::int64_t kLimit = std::int64_t{1} << 31;  // |INT32_MIN|
  std::int64_t value = 0;
  for (const char c : number) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    value = value * 10 + (c - '0');
    if (value > kLimit) {
      return std::nullopt;
    }
  }
  if (negative) {
    value = -value;
  }
  if (value < std::numeric_limits<std::int32_t>::min() ||
      value > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(value);
}

}  // namespace zel
