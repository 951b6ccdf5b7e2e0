// Tests for the settings table: every key read by its row, the bounds, the
// group-commit fact, the connection string; and the documentation and the
// package's zellog.ini held against the rows, so that neither can drift.
#include "config/RelaySettings.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "TempFolder.h"
#include "config/IniText.h"

namespace zel {
namespace {

// ConfigFile reads the file while it is being constructed and the settings come back by value, so
// the result does not depend on the folder once this returns.
TRelaySettings ReadFrom(std::string_view content) {
  const test::TTempFolder folder("config");
  return ReadRelaySettings(ConfigFile(folder.Write("zellog.ini", content)));
}

// Reads in binary mode so the bytes arrive unchanged. A file that cannot be opened gives the empty
// text rather than an error, so callers have to notice that themselves.
std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(RelaySettings, AMissingFileGivesEveryDefault) {
  const TRelaySettings settings = ReadRelaySettings(ConfigFile("/nonexistent/zellog.ini"));
  EXPECT_EQ(settings.BindingIP, "127.0.0.1");
  EXPECT_EQ(settings.BindingPort, 514);
  EXPECT_EQ(settings.ReceiveBuffer, 0);
  EXPECT_EQ(settings.ReceiveQueue, 0);
  EXPECT_EQ(settings.SenderTimeZone, "");
  EXPECT_EQ(settings.AllowedSenders, "");
  EXPECT_TRUE(settings.CSPattern.Empty());
  EXPECT_EQ(settings.UserID, "");
  EXPECT_TRUE(settings.Password.Empty());
  EXPECT_EQ(settings.DataSource, "");
  EXPECT_EQ(settings.Pattern, "");
  EXPECT_EQ(settings.GroupCommit, 0);
  EXPECT_TRUE(settings.HaltOnErrors);
}

TEST(RelaySettings, ValuesByTheirRows) {
  // Each value here differs from its row's default or probes a bound, so a key wired to the wrong
  // field shows up.
  const TRelaySettings settings = ReadFrom(
      "[zel]\nBindingIP=\nBindingPort=70000\nReceiveBuffer=$100000\nReceiveQueue=999999999\n"
      "SenderTimeZone=Europe/Berlin\nAllowedSenders=10.0.0.0/8, ::1\n"
      "[sql]\nCSPattern=Driver=X;Pwd=%0:s\nUserID=u\nPassword=p w\nDataSource=d\n"
      "Pattern=insert into t values (%s)\nGroupCommit=20000\n"
      "[sys]\nHaltOnErrors=false\n");
  EXPECT_EQ(settings.BindingIP, "");            // empty: every address
  EXPECT_EQ(settings.BindingPort, 70000);       // the binding refuses it, with the port named
  EXPECT_EQ(settings.ReceiveBuffer, 0x100000);  // hexadecimal
  // 256 << 20 is 268435456, below the 999999999 written above, so the value is lowered to the
  // bound instead of falling back to the default 0.
  EXPECT_EQ(settings.ReceiveQueue, 256 << 20);  // counts as the most taken
  EXPECT_EQ(settings.SenderTimeZone, "Europe/Berlin");
  EXPECT_EQ(settings.AllowedSenders, "10.0.0.0/8, ::1");
  EXPECT_EQ(settings.CSPattern.View(), "Driver=X;Pwd=%0:s");
  EXPECT_EQ(settings.Password.View(), "p w");
  EXPECT_EQ(settings.Pattern, "insert into t values (%s)");
  EXPECT_EQ(settings.GroupCommit, 10000);  // counts as the most taken
  EXPECT_TRUE(settings.HaltOnErrors);      // a word gives the default
}

TEST(RelaySettings, GroupCommitSetsTransactionsAndTheBatch) {
  const struct {
    const char* Value;
    bool Transactions;
    std::size_t BatchSize;
  } cases[] = {{"-5", false, 1}, {"0", false, 1},      {"1", false, 1},
               {"2", true, 2},   {"1000", true, 1000}, {"x", false, 1}};
  // Transactions begin at a group of two: 1, 0 and negative numbers all mean one message per
  // batch. "x" does not convert, so the default 0 applies and gives the same result.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Value);
    const TRelaySettings settings = ReadFrom(std::string("[sql]\nGroupCommit=") + c.Value + "\n");
    EXPECT_EQ(settings.Transactions(), c.Transactions);
    EXPECT_EQ(settings.BatchSize(), c.BatchSize);
  }
}

TEST(RelaySettings, TheConnectionStringTakesPasswordUserAndDataSource) {
  const TRelaySettings settings = ReadFrom(
      "[sql]\nCSPattern=Driver=X;Uid=%1:s;Pwd=%0:s;Database=%2:s;Again=%1:s\n"
      "UserID=zel\nPassword=secret\nDataSource=logs\n");
  // The argument order is fixed: index 0 is the password, 1 the user, 2 the data source. An index
  // may be used more than once, as %1 is here.
  EXPECT_EQ(ConnectionString(settings).View(),
            "Driver=X;Uid=zel;Pwd=secret;Database=logs;Again=zel");
  EXPECT_THROW(ConnectionString(ReadFrom("[sql]\nCSPattern=%d\n")), std::exception);
}

// The key table of the configuration page: rows "| `[section]` | `Key` |
// `default` or empty | meaning |".
std::set<std::tuple<std::string, std::string, std::string>> DocumentedKeys() {
  std::istringstream lines(ReadWhole(ZEL_SETTINGS_DOC_PATH));
  std::set<std::tuple<std::string, std::string, std::string>> keys;
  // Strips blanks and backticks from both ends only: " `zel` " becomes "zel". A cell made of
  // nothing else becomes the empty text.
  const auto cell = [](std::string text) {
    const std::size_t first = text.find_first_not_of(" `");
    const std::size_t last = text.find_last_not_of(" `");
    return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
  };
  for (std::string line; std::getline(lines, line);) {
    // Only rows whose first cell opens with a bracketed section count, which passes over prose,
    // the table's heading and its separator.
    if (line.rfind("| `[", 0) != 0) {
      continue;
    }
    std::vector<std::string> cells;
    // The leading "|" is dropped first; otherwise the split would yield an empty cell 0 and shift
    // section, key and default by one.
    std::istringstream row(line.substr(1));
    for (std::string c; std::getline(row, c, '|');) {
      cells.push_back(cell(c));
    }
    if (cells.size() < 3) {
      continue;
    }
    const std::string section = cells[0].substr(1, cells[0].size() - 2);  // without [ ]
    // The word "empty" in the default column stands for an empty default, which is how the rows
    // hold it.
    keys.emplace(section, cells[1], cells[2] == "empty" ? "" : cells[2]);
  }
  return keys;
}

// Comparing sets ignores row order but fails in both directions: on a row the page lacks, on one
// it invents, and on a differing default.
TEST(RelaySettings, TheDocumentedKeyTableIsTheTable) {
  std::set<std::tuple<std::string, std::string, std::string>> rows;
  for (const TSettingRow& row : kRelaySettingRows) {
    rows.emplace(row.Section, row.Key, row.Default);
  }
  EXPECT_EQ(DocumentedKeys(), rows);
}

// Every key the package's zellog.ini sets is one of the rows, and a number,
// flag or size is written so that it converts.
TEST(RelaySettings, ThePackagesFileSetsKnownKeysOnly) {
  const std::string content = ReadWhole(std::string(ZEL_PACKAGE_DIR) + "/zellog.ini");
  std::istringstream lines(content);
  std::string section;
  int keys = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == ';') {
      continue;
    }
    if (line[0] == '[') {
      section = line.substr(1, line.find(']') - 1);
      continue;
    }
    // The key is taken untrimmed and compared with exact case, so the file's spelling must match
    // the row even though lookups ignore case and blanks. A line without "=" is taken whole as a
    // key and fails below.
    const std::string key = line.substr(0, line.find('='));
    SCOPED_TRACE("[" + section + "] " + key);
    const TSettingRow* found = nullptr;
    for (const TSettingRow& row : kRelaySettingRows) {
      if (row.Section == section && row.Key == key) {
        found = &row;
      }
    }
    // Has to be an ASSERT: the lines below dereference found.
    ASSERT_NE(found, nullptr) << "not a key of the table";
    // Text and secret fields accept any value. The remaining kinds silently fall back to their
    // default when a value does not convert, so a typo would otherwise go unnoticed.
    if (!std::holds_alternative<std::string TRelaySettings::*>(found->Field) &&
        !std::holds_alternative<TSecretText TRelaySettings::*>(found->Field)) {
      // Looked up as the program does it, so trimming and quote removal apply before the
      // conversion is checked.
      const std::optional<std::string_view> value = FindIniValue(content, section, key);
      ASSERT_TRUE(value.has_value());
      if (std::holds_alternative<std::uint64_t TRelaySettings::*>(found->Field)) {
        EXPECT_TRUE(ParseByteSize(*value).has_value()) << *value;
      } else {
        // Flags are checked as numbers too, because a word such as "false" does not convert and
        // would give the default.
        EXPECT_TRUE(StrToIntStrict(*value).has_value()) << *value;
      }
    }
    ++keys;
  }
  // Without this, an empty or unreadable file would pass with no key checked.
  EXPECT_GT(keys, 0);
}

}  // namespace
}  // namespace zel
