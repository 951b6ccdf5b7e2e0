// CheckSettings: what in a zellog.ini does not say what it seems to, read by
// the same rules and rows as the service reads it (kRelaySettingRows): a
// section or key the service does not know (with the nearest name it does),
// a key in the wrong section, a section or key that is never read because
// one of the same name came first, a value that does not convert (and the
// default taken instead), a flag written as a word, a number above the most
// taken. zelctl check prints the findings; the service writes them to the
// system log as warnings when it starts.
//
// Thread rules: pure; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zel {

struct TSettingsFinding {
  std::size_t Line = 0;  // of the file, counted from 1
  std::string Text;      // "line 7: ..."
};

std::vector<TSettingsFinding> CheckSettings(std::string_view content);

// The edit distance of `a` and `b` without regard to ASCII letter case.
std::size_t NameDistance(std::string_view a, std::string_view b);

}  // namespace zel
