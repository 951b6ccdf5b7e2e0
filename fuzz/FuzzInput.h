// Shared helpers of the fuzz targets: splitting one input into fields.
//
// Fields are separated by the byte 0x01, so seeds stay readable
// ("%s\x01" "abc"); every other byte, NUL included, reaches the code under test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace zel::fuzz {

// The input cut at the first `maxFields - 1` separators.
inline std::vector<std::string_view> SplitFields(const std::uint8_t* data, std::size_t size,
                                                 std::size_t maxFields) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> fields;
  while (fields.size() + 1 < maxFields) {
    const std::size_t cut = rest.find('\x01');
    if (cut == std::string_view::npos) {
      break;
    }
    fields.push_back(rest.substr(0, cut));
    rest.remove_prefix(cut + 1);
  }
  fields.push_back(rest);
  return fields;
}

// A broken invariant: abort so libFuzzer records the input.
inline void Check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

}  // namespace zel::fuzz
