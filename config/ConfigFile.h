// ConfigFile: typed lookups in an INI file (zellog.ini).
//
// The file is read once, when the ConfigFile is made, into one buffer that
// every lookup parses by our own reader, with the rules of the classic
// private-profile interface: section and key names compare without regard to
// ASCII case and with surrounding blanks ignored, the value is what follows
// the first "=", trimmed and stripped of one pair of enclosing quotes, and cut
// to 2047 bytes. Nothing here ever fails or reports: a missing file, section
// or key, or a value that does not convert, yields the default. The file holds
// the database password, so the buffer is scrubbed when the ConfigFile goes;
// ReadText's copies are the caller's to scrub.
//
// Thread rules: a ConfigFile is immutable; any thread may call it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zel {

class ConfigFile {
 public:
  // Reads the file at `path`, if it is a regular file that can be read.
  explicit ConfigFile(std::string path);
  ~ConfigFile();
  ConfigFile(const ConfigFile&) = delete;
  ConfigFile& operator=(const ConfigFile&) = delete;

  const std::string& FileName() const { return FFileName; }
  // The file's bytes as read, or nothing when it could not be read.
  std::optional<std::string_view> Text() const {
    return FContent ? std::optional<std::string_view>(*FContent) : std::nullopt;
  }
  // True when the file was read and its mode lets its group or others read
  // it (the group bits also carry an access control list's mask).
  bool ReadableByOthers() const;

  // The key's value as bytes, or `deflt` when the file, section or key is missing.
  std::string ReadText(std::string_view section, std::string_view key,
                       std::string_view deflt) const;
  // The value converted by StrToIntStrict, or `deflt` when it does not convert.
  std::int32_t ReadNumber(std::string_view section, std::string_view key, std::int32_t deflt) const;
  // ReadNumber(section, key, deflt ? 1 : 0) != 0.
  bool ReadFlag(std::string_view section, std::string_view key, bool deflt) const;

 private:
  std::string FFileName;
  unsigned FMode = 0;                   // the file's permission bits, set by reading it
  std::optional<std::string> FContent;  // nothing when the file could not be read
};

// Integer conversion of configuration values: leading spaces (code 32 only), an
// optional sign, then decimal digits or a hexadecimal number after "$", "x",
// "X", "0x" or "0X"; nothing may follow. Decimal must fit in int32 after the
// sign; hexadecimal must fit in 32 bits and is read as two's complement, then
// negated by a "-" sign (so "-FFFFFFFF" with a marker gives 1).
std::optional<std::int32_t> StrToIntStrict(std::string_view text);

}  // namespace zel
