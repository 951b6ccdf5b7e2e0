// Values that every driver must store byte for byte, with the UTF-8 bytes a
// database must hold for each by the layer's code page rule (UTF-8 kept, other
// bytes read as Windows-1252, NUL stored as U+FFFD).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zel::test {

struct TStoredValue {
  std::string Name;
  std::string Bytes;   // what the layer is given
  std::string Stored;  // UTF-8 the database must hold
};

const std::vector<TStoredValue>& StoredValues();

// Upper-case hexadecimal of `bytes`, as SQLite's hex() writes it.
std::string Hex(std::string_view bytes);

}  // namespace zel::test
