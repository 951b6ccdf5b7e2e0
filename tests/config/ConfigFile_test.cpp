// Tests for the INI reader and the typed lookups of ConfigFile.
#include "config/ConfigFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "config/IniText.h"

namespace zel {
namespace {

struct TLookupCase {
  std::string Content;
  std::string Section;
  std::string Key;
  std::optional<std::string> Expected;  // nullopt: missing, the default applies
};

TEST(FindIniValue, NamesIgnoreCaseAndBlanksAndAMissingKeyTakesTheDefault) {
  const TLookupCase cases[] = {
      {"[sql]\nPattern=x\n", "sql", "Pattern", "x"},
      // Names: ASCII case and blanks around them do not matter, in file and lookup.
      {"[SQL]\npattern=x\n", "sql", "PATTERN", "x"},
      {"  [ sql\t]  \n\t Pattern \t= x\n", " sql ", "\tPattern", "x"},
      {"[sql]\nPat tern=x\n", "sql", "Pattern", std::nullopt},
      {"[s\xC4ql]\nk=x\n", "s\xE4ql", "k", std::nullopt},  // only ASCII folds
      // The value: after the first "=", trimmed, then one pair of quotes removed.
      {"[sql]\nCS=a=b;c=d\n", "sql", "CS", "a=b;c=d"},
      {"[s]\nk= \t a b \t \n", "s", "k", "a b"},
      {"[s]\nk=\"a b\"\n", "s", "k", "a b"},
      {"[s]\nk= \"  x \" \n", "s", "k", "  x "},
      {"[s]\nk='a'\n", "s", "k", "a"},
      {"[s]\nk=\"a'\n", "s", "k", "\"a'"},
      {"[s]\nk=\"\n", "s", "k", "\""},
      {"[s]\nk=\"\"\n", "s", "k", ""},
      {"[s]\nk=\"\"a\"\"\n", "s", "k", "\"a\""},  // only one pair
      {"[s]\nk=a\"\n", "s", "k", "a\""},
      // Present but empty is the empty text, not missing.
      {"[s]\nk=\n", "s", "k", ""},
      {"[s]\nk=   \n", "s", "k", ""},
      // First section of a name, first key in it.
      {"[s]\nk=1\nk=2\n", "s", "k", "1"},
      {"[s]\na=1\n[s]\nk=2\n", "s", "k", std::nullopt},
      {"[t]\nk=1\n[s]\nk=2\n", "s", "k", "2"},
      {"[s]\n[t]\nk=1\n", "s", "k", std::nullopt},
      // Header and line forms.
      {"k=0\n[s]\nk=1\n", "s", "k", "1"},  // keys before any section belong to none
      {"k=0\n", "", "k", std::nullopt},
      {"[s\nk=1\n", "s", "k", std::nullopt},  // no "]": not a header
      {"[s]\n[t\nk=1\n", "s", "k", "1"},      // ... and does not end the section
      {"[s] trailing; words\nk=1\n", "s", "k", "1"},
      {"[s]\n;k=1\nk=2\n", "s", "k", "2"},
      {"[s]\n  ; k=1\nk=2\n", "s", "k", "2"},
      {"[s]\nno equals here\nk=2\n", "s", "k", "2"},
      {"[s]\nk\n", "s", "k", std::nullopt},
      // Line ends and byte-order mark.
      {"[s]\r\nk=1\r\nj=2\r\n", "s", "k", "1"},
      {"[s]\r\nk=1\r\nj=2", "s", "j", "2"},
      {"\xEF\xBB\xBF[s]\nk=1\n", "s", "k", "1"},
      {"[s]\nk=a\rb\n", "s", "k", "a\rb"},
      // Bytes are not converted.
      {"[s]\nk=\xE4\xFF\x80\n", "s", "k", "\xE4\xFF\x80"},
      {std::string("[s]\nk=a\0b\n", 10), "s", "k", std::string("a\0b", 3)},
      {"", "s", "k", std::nullopt},
  };
  for (const TLookupCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "content: " << testing::PrintToString(c.Content) << " ["
                                    << c.Section << "] " << c.Key);
    const std::optional<std::string_view> value = FindIniValue(c.Content, c.Section, c.Key);
    ASSERT_EQ(value.has_value(), c.Expected.has_value());
    if (value) {
      EXPECT_EQ(std::string(*value), *c.Expected);
    }
  }
}

TEST(FindIniValue, CutsValuesTo2047Bytes) {
  const std::string longValue(3000, 'v');
  const std::string content = "[sql]\nPattern=" + longValue + "\n";
  EXPECT_EQ(FindIniValue(content, "sql", "Pattern")->size(), 2047u);
  // The cut is taken after the quotes are removed.
  const std::string quoted = "[sql]\nPattern=\"" + std::string(2047, 'q') + "\"\n";
  EXPECT_EQ(*FindIniValue(quoted, "sql", "Pattern"), std::string(2047, 'q'));
}

struct TNumberCase {
  std::string Text;
  std::optional<std::int32_t> Expected;
};

TEST(StrToIntStrict, OnlyAWholeNumberInRangeConverts) {
  const TNumberCase cases[] = {
      {"514", 514},
      {"+514", 514},
      {"0000514", 514},
      {"0x202", 514},
      {"0X202", 514},
      {"$202", 514},
      {"x202", 514},
      {"X202", 514},
      {"   514", 514},  // leading spaces only
      {"-1", -1},
      {"70000", 70000},
      {"012", 12},  // never octal
      {"0", 0},
      {"-0", 0},
      {"2147483647", 2147483647},
      {"-2147483648", INT32_MIN},
      {"00000000002147483647", 2147483647},
      {"$FFFFFFFF", -1},
      {"0xffffffff", -1},
      {"-$FFFFFFFF", 1},
      {"$80000000", INT32_MIN},
      {"-$80000000", INT32_MIN},
      {"$000000000000FFFFFFFF", -1},
      {"$7fffffff", 2147483647},
      // Not valid.
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"514a", std::nullopt},
      {"5 14", std::nullopt},
      {"514 ", std::nullopt},
      {"\t514", std::nullopt},
      {"2147483648", std::nullopt},
      {"-2147483649", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"$100000000", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"$", std::nullopt},
      {"0x", std::nullopt},
      {"x", std::nullopt},
      {"+-5", std::nullopt},
      {"--5", std::nullopt},
      {"- 5", std::nullopt},
      {"$-5", std::nullopt},
      {"0x0x5", std::nullopt},
      {"$G", std::nullopt},
      {"1e3", std::nullopt},
      {"true", std::nullopt},
      {std::string("5\0", 2), std::nullopt},
  };
  for (const TNumberCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.Text));
    EXPECT_EQ(StrToIntStrict(c.Text), c.Expected);
  }
}

// A zellog.ini in a fresh folder of its own.
class ConfigFileTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string folder = testing::TempDir() + "zel_config_XXXXXX";
    ASSERT_NE(::mkdtemp(folder.data()), nullptr);
    FFolder = folder;
    FPath = FFolder + "/zellog.ini";
  }
  void TearDown() override {
    ::unlink(FPath.c_str());
    ::rmdir(FFolder.c_str());
  }
  void Write(const std::string& content) {
    std::ofstream file(FPath, std::ios::binary | std::ios::trunc);
    file << content;
  }

  std::string FFolder;
  std::string FPath;
};

TEST_F(ConfigFileTest, MissingFileGivesEveryDefault) {
  const ConfigFile ini(FPath);
  EXPECT_EQ(ini.FileName(), FPath);
  EXPECT_EQ(ini.ReadText("zel", "BindingIP", "127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(ini.ReadNumber("zel", "BindingPort", 514), 514);
  EXPECT_EQ(ini.ReadText("sql", "Pattern", ""), "");
  EXPECT_TRUE(ini.ReadFlag("sys", "HaltOnErrors", true));
  EXPECT_FALSE(ini.ReadFlag("sys", "HaltOnErrors", false));
}

TEST_F(ConfigFileTest, FolderOrFifoInsteadOfFileGivesDefaults) {
  ASSERT_EQ(::mkdir(FPath.c_str(), 0700), 0);
  EXPECT_EQ(ConfigFile(FPath).ReadText("zel", "BindingIP", "d"), "d");
  ASSERT_EQ(::rmdir(FPath.c_str()), 0);
  ASSERT_EQ(::mkfifo(FPath.c_str(), 0600), 0);
  // A FIFO with no writer would block a reader; the lookup must not.
  EXPECT_EQ(ConfigFile(FPath).ReadText("zel", "BindingIP", "d"), "d");
}

TEST_F(ConfigFileTest, ReadsTheSampleKeys) {
  Write(
      "; zel_logger settings\r\n"
      "[zel]\r\n"
      "BindingIP=\r\n"
      "BindingPort=0x202\r\n"
      "[sql]\r\n"
      "CSPattern=Driver={PostgreSQL Unicode};Server=127.0.0.1;Uid=%1:s;Pwd=%0:s\r\n"
      "Pattern=INSERT INTO log(msg) VALUES('%s')\r\n"
      "[sys]\r\n"
      "HaltOnErrors=0\r\n");
  const ConfigFile ini(FPath);
  EXPECT_EQ(ini.ReadText("zel", "BindingIP", "127.0.0.1"), "");  // empty: every address
  EXPECT_EQ(ini.ReadNumber("zel", "BindingPort", 1), 514);
  EXPECT_EQ(ini.ReadText("sql", "CSPattern", ""),
            "Driver={PostgreSQL Unicode};Server=127.0.0.1;Uid=%1:s;Pwd=%0:s");
  EXPECT_EQ(ini.ReadText("sql", "Pattern", ""), "INSERT INTO log(msg) VALUES('%s')");
  EXPECT_EQ(ini.ReadText("sql", "UserID", "none"), "none");
  EXPECT_FALSE(ini.ReadFlag("sys", "HaltOnErrors", true));
}

// The file is read when the reader is made: what happens to it afterwards
// changes no lookup, so a start-up sees one consistent configuration and the
// password sits in one buffer only.
TEST_F(ConfigFileTest, ReadsTheFileOnceWhenMade) {
  // Larger than any first guess at its size would be, had it grown.
  const std::string pattern = "insert into t(m) values (%s) -- " + std::string(20000, 'x');
  Write("[sql]\nPassword=first\nPattern=" + pattern + "\n");
  const ConfigFile ini(FPath);
  Write("[sql]\nPassword=second\n");
  EXPECT_EQ(ini.ReadText("sql", "Password", ""), "first");
  ASSERT_EQ(::unlink(FPath.c_str()), 0);
  EXPECT_EQ(ini.ReadText("sql", "Password", ""), "first");
  EXPECT_EQ(ini.ReadText("sql", "Pattern", ""), pattern.substr(0, 2047));
}

TEST_F(ConfigFileTest, TellsWhetherGroupOrOthersMayReadTheFile) {
  Write("[sql]\nPassword=secret\n");
  const struct {
    mode_t Mode;
    bool Readable;
  } cases[] = {{0600, false}, {0400, false}, {0700, false}, {0640, true},
               {0604, true},  {0644, true},  {0620, false}, {0602, false}};
  for (const auto& c : cases) {
    ASSERT_EQ(::chmod(FPath.c_str(), c.Mode), 0);
    EXPECT_EQ(ConfigFile(FPath).ReadableByOthers(), c.Readable) << std::oct << c.Mode;
  }
  ASSERT_EQ(::unlink(FPath.c_str()), 0);
  EXPECT_FALSE(ConfigFile(FPath).ReadableByOthers()) << "no file";
}

struct TTypedCase {
  std::string Written;
  std::int32_t Number;  // ReadNumber with default 514
  bool Flag;            // ReadFlag with default true
};

TEST_F(ConfigFileTest, NumbersAndFlagsFromTheFile) {
  const TTypedCase cases[] = {
      {"514", 514, true},        {"+514", 514, true},     {"0x202", 514, true},
      {"0X202", 514, true},      {"$202", 514, true},     {"x202", 514, true},
      {"0000514", 514, true},    {"514a", 514, true},     {"5 14", 514, true},
      {"2147483648", 514, true}, {"-1", -1, true},        {"70000", 70000, true},
      {"$FFFFFFFF", -1, true},   {"-$FFFFFFFF", 1, true}, {"0", 0, false},
      {"-0", 0, false},          {"000", 0, false},       {"0x0", 0, false},
      {"$0", 0, false},          {"1", 1, true},          {"2", 2, true},
      {"$FF", 255, true},        {"false", 514, true},    {"no", 514, true},
      {"off", 514, true},        {"", 514, true},         {"\" 0\"", 0, false},
      {"' 7'", 7, true},
  };
  for (const TTypedCase& c : cases) {
    SCOPED_TRACE(c.Written);
    Write("[zel]\nBindingPort=" + c.Written + "\n[sys]\nHaltOnErrors=" + c.Written + "\n");
    const ConfigFile ini(FPath);
    EXPECT_EQ(ini.ReadNumber("zel", "BindingPort", 514), c.Number);
    EXPECT_EQ(ini.ReadFlag("sys", "HaltOnErrors", true), c.Flag);
  }
  // An unconvertible flag keeps a false default false.
  Write("[sys]\nHaltOnErrors=yes\n");
  EXPECT_FALSE(ConfigFile(FPath).ReadFlag("sys", "HaltOnErrors", false));
}

TEST_F(ConfigFileTest, LongValueIsCut) {
  Write("[sql]\nPattern=" + std::string(3000, 'p') + "\n");
  EXPECT_EQ(ConfigFile(FPath).ReadText("sql", "Pattern", ""), std::string(2047, 'p'));
}

}  // namespace
}  // namespace zel
