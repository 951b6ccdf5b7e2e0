// CheckSettings: the findings in a zellog.ini (see SettingsCheck.h).
#include "config/SettingsCheck.h"

#include <algorithm>
#include <map>
#include <numeric>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include "base/AsciiText.h"
#include "config/IniText.h"
#include "config/RelaySettings.h"

namespace zel {
namespace {

// The words an administrator may write for a flag; none of them converts.
constexpr std::string_view kFlagWords[] = {"true", "false", "yes", "no", "on", "off"};

// Gives names one spelling, so that the set and the map in CheckSettings, which compare exactly,
// take "Sql" and "SQL" as the same name, as EqualsIgnoringCase does.
std::string Lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    c = AsciiLower(c);
  }
  return lower;
}

// The nearest of `names` to `name`, when it is near enough to be a slip.
std::optional<std::string_view> Nearest(std::string_view name,
                                        const std::vector<std::string_view>& names) {
  std::optional<std::string_view> best;
  // Starts one above the largest distance accepted, since the loop takes only smaller ones: a name
  // of 5 bytes gives 3, so 2 edits pass; one of 12 gives 12 / 3 + 1 = 5, so 4 pass. Two swapped
  // letters ("Prot" for "Port") cost 2 and still pass for a short name.
  std::size_t bestDistance = std::max<std::size_t>(2, name.size() / 3) + 1;
  for (const std::string_view candidate : names) {
    const std::size_t distance = NameDistance(name, candidate);
    // Strictly smaller: of two names equally near, the earlier in the list stays.
    if (distance < bestDistance) {
      best = candidate;
      bestDistance = distance;
    }
  }
  return best;
}

std::vector<std::string_view> SectionNames() {
  std::vector<std::string_view> names;
  for (const TSettingRow& row : kRelaySettingRows) {
    // Several rows may share a section; its name is taken at the first of them, so the list keeps
    // the table's order, which decides ties in Nearest.
    if (std::find(names.begin(), names.end(), row.Section) == names.end()) {
      names.push_back(row.Section);
    }
  }
  return names;
}

// Returns a pointer into the table, or null when no single row has both names. A key known only
// under another section gives null too; CheckSettings then looks for that section itself.
const TSettingRow* FindRow(std::string_view section, std::string_view key) {
  for (const TSettingRow& row : kRelaySettingRows) {
    if (EqualsIgnoringCase(row.Section, section) && EqualsIgnoringCase(row.Key, key)) {
      return &row;
    }
  }
  return nullptr;
}

// What is wrong with `value` for `row`, or nothing.
std::optional<std::string> ValueFinding(const TSettingRow& row, std::string_view value) {
  if (value.empty()) {
    return std::nullopt;  // the way to ask for the default
  }
  const std::string name =
      "[" + std::string(row.Section) + "] " + std::string(row.Key) + "=" + std::string(value);
  const std::string deflt = std::string(row.Default);
  // Field is a variant of pointers to members, and the one it holds picks the check by the
  // member's type. declval stands only inside decltype, so no settings object is needed.
  return std::visit(
      [&](auto TRelaySettings::*field) -> std::optional<std::string> {
        using TField = std::remove_reference_t<decltype(std::declval<TRelaySettings>().*field)>;
        if constexpr (std::is_same_v<TField, bool>) {
          if (StrToIntStrict(value)) {
            return std::nullopt;
          }
          // Only the wording of the finding depends on this; a known word and any other text both
          // end in the default. Lowering the value lets "Yes" match "yes".
          const bool word = std::find(std::begin(kFlagWords), std::end(kFlagWords), Lower(value)) !=
                            std::end(kFlagWords);
          return name +
                 (word ? ": a flag is a number, 0 for off, any other for on; the word"
                       : " is not a number; it") +
                 " gives the default " + deflt;
        } else if constexpr (std::is_same_v<TField, std::int32_t>) {
          const std::optional<std::int32_t> number = StrToIntStrict(value);
          if (!number) {
            return name + " is not a number; the default " + deflt + " applies";
          }
          // The number did convert, so the finding names the limit and not the default: with a Max
          // of 100, 250 counts as 100.
          if (*number > row.Max) {
            return name + " counts as " + std::to_string(row.Max) + ", the most taken";
          }
          return std::nullopt;
        } else if constexpr (std::is_same_v<TField, std::uint64_t>) {
          if (ParseByteSize(value)) {
            return std::nullopt;
          }
          return name + " is not a size (bytes, or with K, M, G or T); the default " + deflt +
                 " applies";
        } else {
          return std::nullopt;  // any text is a text
        }
      },
      row.Field);
}

}  // namespace

// Keeps two rows of the edit-distance table: while byte i of `a` is handled, previous[j] is the
// distance from its first i - 1 bytes to the first j bytes of `b`, and current[j] the same for i
// bytes.
std::size_t NameDistance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> previous(b.size() + 1);
  std::vector<std::size_t> current(b.size() + 1);
  std::iota(previous.begin(), previous.end(), 0);
  for (std::size_t i = 1; i <= a.size(); ++i) {
    current[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const bool same = AsciiLower(a[i - 1]) == AsciiLower(b[j - 1]);
      // The cheapest of dropping a byte of `a`, adding one of `b`, or putting one in place of the
      // other, which is free when they differ only in case.
      current[j] =
          std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + (same ? 0 : 1)});
    }
    // The finished row moves to previous, where the return reads it. With an empty `a` the loop
    // does not run, and the first row gives b.size().
    std::swap(previous, current);
  }
  return previous[b.size()];
}

std::vector<TSettingsFinding> CheckSettings(std::string_view content) {
  std::vector<TSettingsFinding> findings;
  const auto find = [&](std::size_t line, const std::string& text) {
    findings.push_back({line, "line " + std::to_string(line) + ": " + text});
  };
  const std::vector<std::string_view> sections = SectionNames();
  std::set<std::string> seenSections;
  std::map<std::string, std::size_t> seenKeys;  // "section key" -> line
  bool readable = false;  // the section is one the service reads, for the first time
  ForEachIniLine(content, [&](const TIniLine& line) {
    if (!line.Key) {
      const std::string section = Lower(line.Section);
      const bool known = std::any_of(sections.begin(), sections.end(), [&](std::string_view s) {
        return EqualsIgnoringCase(s, line.Section);
      });
      // Set anew at each header and valid for the keys up to the next one. Only a known section is
      // entered in the set: after [sql], a later [SQL] finds "sql" there and turns readable off,
      // while an unknown section is reported at each of its headers.
      readable = known && seenSections.insert(section).second;
      if (!known) {
        const std::optional<std::string_view> near = Nearest(line.Section, sections);
        find(line.Number, "[" + std::string(line.Section) + "] is no section of zellog.ini" +
                              (near ? " (did you mean [" + std::string(*near) + "]?)" : "") +
                              "; its keys are ignored");
      } else if (!readable) {
        find(line.Number, "a second [" + std::string(line.Section) +
                              "] section is never read; only the first counts");
      }
      return true;
    }
    if (!readable) {
      return true;  // said once, at its header
    }
    const TSettingRow* row = FindRow(line.Section, *line.Key);
    if (row == nullptr) {
      std::vector<std::string_view> keys;
      std::string elsewhere;
      // One pass collects both hints: the keys of this section, for a guess at a slip, and another
      // section that has this very key.
      for (const TSettingRow& r : kRelaySettingRows) {
        if (EqualsIgnoringCase(r.Section, line.Section)) {
          keys.push_back(r.Key);
        } else if (EqualsIgnoringCase(r.Key, *line.Key)) {
          elsewhere = std::string(r.Section);
        }
      }
      const std::optional<std::string_view> near = Nearest(*line.Key, keys);
      // An exact match in another section goes before a guess at a similar name, so the finding
      // gives one hint at most.
      find(line.Number, std::string(*line.Key) + " is no key of [" + std::string(line.Section) +
                            "]" +
                            (!elsewhere.empty() ? "; it belongs in [" + elsewhere + "]"
                             : near             ? " (did you mean " + std::string(*near) + "?)"
                                                : "") +
                            "; it is ignored");
      return true;
    }
    // Entered before the value is looked at, so a first setting that is empty or does not convert
    // still makes a later one a repeat.
    const std::string id = Lower(line.Section) + " " + Lower(*line.Key);
    if (const auto [at, first] = seenKeys.emplace(id, line.Number); !first) {
      find(line.Number, "[" + std::string(row->Section) + "] " + std::string(row->Key) +
                            " is set again; only the first, on line " + std::to_string(at->second) +
                            ", counts");
      return true;
    }
    if (const std::optional<std::string> wrong = ValueFinding(*row, line.Value)) {
      find(line.Number, *wrong);
    }
    return true;
  });
  return findings;
}

}  // namespace zel
