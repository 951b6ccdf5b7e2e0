// ASCII letter case and trimming.
#include "base/AsciiText.h"

#include <gtest/gtest.h>

namespace zel {
namespace {

// "@" and "`", like "[" and "{", lie 0x20 apart just as "A" and "a" do, so a comparison that
// merely ignored that bit would wrongly match them.
TEST(EqualsIgnoringCase, FoldsOnlyTheAsciiLetters) {
  const struct {
    std::string_view A;
    std::string_view B;
    bool Equal;
  } cases[] = {
      {"", "", true},
      {"PWD", "pwd", true},
      {"Password", "pASSWORD", true},
      {"zel", "ZEL ", false},
      {"@[`{", "`{@[", false},  // the neighbours of the letters are not letters
      {"\xC4", "\xE4", false},  // a Latin-1 pair a locale could fold
      {"caf\xC9", "CAF\xC9", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualsIgnoringCase(c.A, c.B), c.Equal) << c.A << " / " << c.B;
  }
}

TEST(Trim, RemovesOnlyWhatThePredicateNamesFromTheChosenEnds) {
  EXPECT_EQ(Trim(" \t a b \t ", IsBlank), "a b");
  EXPECT_EQ(Trim("\r\n a \x7F", IsBlank), "\r\n a \x7F");
  // The explicit length of 6 keeps the leading NUL in the view; built from the bare literal, it
  // would end there and be empty.
  EXPECT_EQ(Trim(std::string_view("\0 a\r\n\x7F", 6), IsBlankOrControl), "a");
  EXPECT_EQ(TrimStart("  a  ", IsBlank), "a  ");
  EXPECT_EQ(TrimEnd("  a  ", IsBlank), "  a");
  EXPECT_EQ(Trim(" \t ", IsBlank), "");
}

// Blanks, controls and full stops go as one mixed run from the end: "Lost.\r\n" loses its line
// break and then the stop before it, while a stop followed by kept text stays.
TEST(TrimMessage, RemovesTrailingBlanksControlsAndFullStopsOnly) {
  const struct {
    std::string_view In;
    std::string_view Out;
  } cases[] = {
      {"", ""},
      {"no trailing", "no trailing"},
      {"Syntax error.", "Syntax error"},
      {"Lost.\r\n", "Lost"},
      {"a. . .\t \x7F", "a"},
      {"...", ""},
      {" \n", ""},
      {"v1.2 inside. kept", "v1.2 inside. kept"},
      {"  leading kept.", "  leading kept"},
      {"caf\xC3\xA9.", "caf\xC3\xA9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimMessage(c.In), c.Out) << c.In;
  }
}

}  // namespace
}  // namespace zel
