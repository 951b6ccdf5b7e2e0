// Fuzz target for the INI reader and the typed lookups. Input: section, 0x01,
// key, 0x01, file content. The content is looked up in memory for the given
// key and for every key the service reads, and written to a file so that
// ConfigFile's ReadText, ReadNumber and ReadFlag run on it for the given key.
//
// Invariants: a value is a piece of the content, at most 2047 bytes, without a
// line feed; the file lookups agree with the in-memory ones; the integer
// conversion agrees with a from_chars based reading of the same rules.
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/ConfigFile.h"
#include "config/IniText.h"
#include "fuzz/FuzzInput.h"

namespace {

using zel::fuzz::Check;

std::string GFilePath;

void RemoveFile() {
  ::unlink(GFilePath.c_str());
}

// The integer rules read with std::from_chars: spaces, one sign, decimal or
// a hexadecimal marker, digits to the end.
std::optional<std::int32_t> ReferenceNumber(std::string_view t) {
  while (!t.empty() && t.front() == ' ') {
    t.remove_prefix(1);
  }
  bool negative = false;
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
    negative = t.front() == '-';
    t.remove_prefix(1);
  }
  int base = 10;
  for (const std::string_view marker : {"0x", "0X", "$", "x", "X"}) {
    if (t.starts_with(marker)) {
      t.remove_prefix(marker.size());
      base = 16;
      break;
    }
  }
  // from_chars takes a sign and "0x" itself; the rules allow neither here.
  if (t.empty() || t.front() == '-' || t.front() == '+') {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(t.data(), t.data() + t.size(), value, base);
  if (error != std::errc() || end != t.data() + t.size()) {
    return std::nullopt;  // also: too many digits for 64 bits, beyond either range
  }
  if (base == 16) {
    if (value > 0xFFFFFFFFu) {
      return std::nullopt;
    }
    const auto bits = static_cast<std::uint32_t>(value);
    return static_cast<std::int32_t>(negative ? 0u - bits : bits);
  }
  if (value > (negative ? 2147483648u : 2147483647u)) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(negative ? -static_cast<std::int64_t>(value)
                                            : static_cast<std::int64_t>(value));
}

bool InsideOf(std::string_view part, std::string_view whole) {
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

void CheckValue(std::string_view content, std::optional<std::string_view> value) {
  if (value) {
    Check(value->empty() || InsideOf(*value, content));
    Check(value->size() <= zel::kMaxIniValue);
    Check(value->find('\n') == std::string_view::npos);
    Check(zel::StrToIntStrict(*value) == ReferenceNumber(*value));
  }
}

// The lookups through a real file agree with the one in memory.
void CheckFileLookup(std::string_view content, std::string_view section, std::string_view key) {
  {
    std::FILE* f = std::fopen(GFilePath.c_str(), "wb");
    Check(f != nullptr);
    Check(std::fwrite(content.data(), 1, content.size(), f) == content.size());
    Check(std::fclose(f) == 0);
  }
  const std::optional<std::string_view> value = zel::FindIniValue(content, section, key);
  const zel::ConfigFile file(GFilePath);
  const std::string text = file.ReadText(section, key, "\x02-default");
  Check(text == (value ? *value : "\x02-default"));
  const std::optional<std::int32_t> number = zel::StrToIntStrict(value.value_or(""));
  Check(file.ReadNumber(section, key, -7) == number.value_or(-7));
  Check(file.ReadFlag(section, key, true) == (number.value_or(1) != 0));
  Check(file.ReadFlag(section, key, false) == (number.value_or(0) != 0));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char path[] = "/tmp/zel_fuzz_ini_XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) {
    std::abort();
  }
  ::close(fd);
  GFilePath = path;
  std::atexit(RemoveFile);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string_view> fields = zel::fuzz::SplitFields(data, size, 3);
  if (fields.size() < 3) {
    return 0;
  }
  const std::string_view content = fields[2];
  CheckValue(content, zel::FindIniValue(content, fields[0], fields[1]));
  static constexpr std::string_view kKeys[][2] = {
      {"zel", "BindingIP"}, {"zel", "BindingPort"}, {"sql", "CSPattern"}, {"sql", "UserID"},
      {"sql", "Password"},  {"sql", "DataSource"},  {"sql", "Pattern"},   {"sys", "HaltOnErrors"},
  };
  for (const auto& k : kKeys) {
    CheckValue(content, zel::FindIniValue(content, k[0], k[1]));
  }
  CheckFileLookup(content, fields[0], fields[1]);
  return 0;
}
