// Tables from a number (an error or return code) to its text: each text
// table of the system is data, read by the one lookup below.
//
// Thread rules: reentrant, no shared state.
#pragma once

#include <span>
#include <string_view>

namespace zel {

struct TCodeText {
  int Code;
  std::string_view Text;
};

// The text of `code` in `table` (the first entry of that code), or "" when
// the table has none.
constexpr std::string_view CodeText(std::span<const TCodeText> table, int code) {
  for (const TCodeText& entry : table) {
    if (entry.Code == code) {
      return entry.Text;
    }
  }
  return {};
}

}  // namespace zel
