// ConfigFile: typed lookups in zellog.ini (see ConfigFile.h).
#include "config/ConfigFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include "base/SecretText.h"
#include "base/UniqueFd.h"
#include "config/IniText.h"

namespace zel {
namespace {

// The whole file and its permission bits, or nothing when it is missing, not
// a regular file (a FIFO or device would never end) or cannot be read. The
// bytes are read straight into the one buffer returned; a file that grows
// while it is read moves to a larger buffer, and the smaller one is scrubbed.
std::optional<std::string> ReadWholeFile(const std::string& path, unsigned& mode) {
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
  mode = st.st_mode & 07777u;
  // One byte more than the file's size, so that its end is seen at once.
  std::string content(static_cast<std::size_t>(st.st_size) + 1, '\0');
  std::size_t used = 0;
  for (;;) {
    if (used == content.size()) {
      std::string larger(content.size() * 2, '\0');
      std::memcpy(larger.data(), content.data(), used);
      ScrubText(content);
      content.swap(larger);
    }
    const ssize_t n = ::read(fd.Get(), content.data() + used, content.size() - used);
    if (n == 0) {
      content.resize(used);  // never moves the bytes
      return content;
    }
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      ScrubText(content);
      return std::nullopt;
    }
    used += static_cast<std::size_t>(n);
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

ConfigFile::ConfigFile(std::string path)
    : FFileName(std::move(path)), FContent(ReadWholeFile(FFileName, FMode)) {}

ConfigFile::~ConfigFile() {
  if (FContent) {
    ScrubText(*FContent);
  }
}

bool ConfigFile::ReadableByOthers() const {
  return FContent && (FMode & (S_IRGRP | S_IROTH)) != 0;
}

std::string ConfigFile::ReadText(std::string_view section, std::string_view key,
                                 std::string_view deflt) const {
  if (!FContent) {
    return std::string(deflt);
  }
  const std::optional<std::string_view> value = FindIniValue(*FContent, section, key);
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
