// Tests for ExpandPattern: directive syntax, errors, byte transparency and limits.
#include "config/ExpandPattern.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace zel {
namespace {

std::string Expand(std::string_view pattern, const std::vector<std::string>& args) {
  const std::vector<std::string_view> views(args.begin(), args.end());
  return ExpandPattern(pattern, views);
}

struct TExpandCase {
  std::string Pattern;
  std::vector<std::string> Args;
  std::string Expected;
};

TEST(ExpandPattern, DirectivesTakeTheirArgumentsAsTheFormatRulesSay) {
  const std::vector<std::string> abc = {"abc"};
  const TExpandCase cases[] = {
      {"%s", abc, "abc"},
      {"%S", abc, "abc"},
      {"[%5s]", abc, "[  abc]"},
      {"[%-5s]", abc, "[abc  ]"},
      {"[%2s]", abc, "[abc]"},
      {"[%.2s]", abc, "[ab]"},
      {"[%.s]", abc, "[]"},
      {"[%.9s]", abc, "[abc]"},
      {"[%5.1s]", abc, "[    a]"},
      {"[%-5.1s]", abc, "[a    ]"},
      {"[%-1:5s]", {"a", "b"}, "[    b]"},  // "-" before an index has no effect
      {"[%1:-5s]", {"a", "b"}, "[b    ]"},
      {"[%-0:1:-3s]", {"a", "b"}, "[b  ]"},  // the last index counts
      {"%1:s %0:s %s", {"a", "b", "c"}, "b a b"},
      {"%1:s %s", {"a", "b", "c"}, "b c"},
      {"%*s", {"a", "b"}, "b"},
      {"[%*.*s]", {"a", "b", "c"}, "[]"},
      {"[%-*s]", {"a", "b"}, "[b]"},
      {"%*:s", {"a", "b"}, "a"},  // "*" consumed a, then the index 0 selects it again
      {"100%%", abc, "100%"},
      {"%%s%%%s", abc, "%s%abc"},
      {"100%", abc, "100"},
      {"x%5", abc, "x"},
      {"x%1:", abc, "x"},
      {"x%-", abc, "x"},
      {"x%.", abc, "x"},
      {"x%.5", abc, "x"},
      {"x%*", abc, "x"},
      {"x%-*", abc, "x"},
      {"x%5.*", abc, "x"},
      {"x%s%1:-0", abc, "xabc"},
      {"", abc, ""},
      {"no directives", {}, "no directives"},
      {"%%", {}, "%"},
      {"%", {}, ""},
      // Numbers wrap modulo 2^32: 4294967299 is 3, 4294967296 is 0.
      {"[%4294967299s]", {"a"}, "[  a]"},
      {"%4294967296:s", abc, "abc"},
      {"[%.4294967298s]", abc, "[ab]"},
      // Bytes pass unchanged, NUL and 0x80-0xFF included, in pattern and argument.
      {std::string("\0%s\xFF", 4),
       {std::string("a\0\x80\xE4", 4)},
       std::string("\0a\0\x80\xE4\xFF", 6)},
      {"%.2s", {std::string("\0\0\0", 3)}, std::string("\0\0", 2)},
      // Connection-string use: three arguments by index.
      {"Uid=%1:s;Pwd=%0:s;Db=%2:s;Pwd2=%0:s",
       {"pw", "user", "db"},
       "Uid=user;Pwd=pw;Db=db;Pwd2=pw"},
      {"%s/%s@%s", {"pw", "user", "db"}, "pw/user@db"},
      // A precision cut backs off to the start of a UTF-8 character it would
      // split; the width then fills the bytes that are missing.
      {"[%.2s]", {"a\xC3\xA4"}, "[a]"},
      {"[%.3s]", {"a\xC3\xA4"}, "[a\xC3\xA4]"},
      {"[%4.3s]", {"a\xE2\x82\xAC"}, "[   a]"},
      {"[%-4.3s]", {"a\xE2\x82\xAC"}, "[a   ]"},
      {"[%.1s]", {"\xF0\x9F\x98\x80"}, "[]"},
      {"[%.1s]", {"\xE9\xE9"}, "[\xE9]"},  // Latin-1 bytes stand alone
      {"Uid=%1:s;Pwd=%0:.6s", {"p\xC3\xA4ss\xC3\xA4", "u"}, "Uid=u;Pwd=p\xC3\xA4ss"},
  };
  for (const TExpandCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.Pattern));
    EXPECT_EQ(Expand(c.Pattern, c.Args), c.Expected);
  }
}

struct TErrorCase {
  std::string Pattern;
  std::vector<std::string> Args;
  std::string Message;
};

TEST(ExpandPattern, MalformedDirectivesRaiseConvertError) {
  const std::string noArg = "No argument for format '";
  const std::string invalid = "' invalid or incompatible with argument";
  const TErrorCase cases[] = {
      {"%s %s", {"abc"}, noArg + "%s'"},
      {"%d", {"abc"}, "Format '%d" + invalid},
      {"%*s", {"abc"}, noArg + "%*s'"},
      {"%*5s", {"a", "b"}, "Format '%*5" + invalid},
      {"%s", {}, noArg + "%s'"},
      {"%1:s", {"a"}, noArg + "%1:s'"},
      {"%4294967297:s", {"a"}, noArg + "%4294967297:s'"},  // wraps to 1
      {"%4294967295:s", {"a"}, noArg + "%4294967295:s'"},
      // The argument check comes first, then the conversion byte.
      {"%d", {}, noArg + "%d'"},
      {"%s%x", {"a", "b"}, "Format '%x" + invalid},
      {"% s", {"a"}, "Format '% " + invalid},
      {"%5.2z", {"a"}, "Format '%5.2z" + invalid},
      {"%-%", {"a"}, "Format '%-%" + invalid},
      // The first failing directive stops everything.
      {"%d%s%s%s", {"a"}, "Format '%d" + invalid},
      // Directive text is cut to 31 bytes.
      {"%" + std::string(37, '0') + "5d", {"a"}, "Format '%" + std::string(30, '0') + invalid},
      {"%1234567890123456789012345678901:s", {"a"}, noArg + "%123456789012345678901234567890'"},
      {std::string("%\0", 2), {"a"}, std::string("Format '%\0", 10) + invalid},
      // The quoted directive never ends inside a character: a conversion byte
      // that starts one is left out, one that is a Latin-1 letter is shown.
      {"%\xC3\xA4", {"a"}, "Format '%" + invalid},
      {"%5\xE2\x82\xAC", {"a"}, "Format '%5" + invalid},
      {"%\xE4s", {"a"}, "Format '%\xE4" + invalid},
      {"%" + std::string(29, '0') + "5\xC3\xA4",
       {"a"},
       "Format '%" + std::string(29, '0') + "5" + invalid},
  };
  for (const TErrorCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.Pattern));
    try {
      Expand(c.Pattern, c.Args);
      ADD_FAILURE() << "no error";
    } catch (const EConvertError& e) {
      // what() stops at a NUL; compare the part it can show.
      EXPECT_EQ(std::string(e.what()), std::string(c.Message.c_str()));
    }
  }
}

TEST(ExpandPattern, LongResultsComeOutWhole) {
  for (const std::size_t length : {4094u, 4095u, 4096u, 8191u, 8192u, 20000u}) {
    SCOPED_TRACE(length);
    const std::string arg(length - 2, 'm');
    const std::string result = Expand("[%s]", {arg});
    EXPECT_EQ(result, "[" + arg + "]");
  }
  const std::string longPattern(5000, 'p');
  EXPECT_EQ(Expand(longPattern + "%s" + longPattern, {"a"}), longPattern + "a" + longPattern);
  EXPECT_EQ(Expand("%100000s", {"a"}), std::string(99999, ' ') + "a");
}

TEST(ExpandPattern, ResultBeyondTheLargestTextIsOutOfMemory) {
  const char* const tooLarge[] = {
      "%4294967295s",
      "%-4294967295s",
      "%2147483648s",
      "x%2147483647s",
      "%1073741824s%1073741824s",
      // The limit is reached before the malformed directive is examined.
      "%4294967295s%d",
  };
  for (const char* pattern : tooLarge) {
    SCOPED_TRACE(pattern);
    EXPECT_THROW(Expand(pattern, {"abc", "def"}), EOutOfMemory);
  }
  // A malformed directive before the limit is reached wins.
  EXPECT_THROW(Expand("%d%4294967295s", {"abc"}), EConvertError);
  try {
    Expand("%4294967295s", {"abc"});
  } catch (const EOutOfMemory& e) {
    EXPECT_STREQ(e.what(), "Out of memory");
  }
}

TEST(AppendFormatted, RefusesToGrowPastTheLargestText) {
  TDirective d;
  d.Width = 0x7FFFFFFF;
  std::string out = "x";
  EXPECT_THROW(AppendFormatted(d, "a", out), EOutOfMemory);
  EXPECT_EQ(out, "x");
  EXPECT_EQ(FormattedLength(d, "a"), 0x7FFFFFFFu);
}

// The parser hands every literal piece and directive to its sink in order, so
// the statement writer sees exactly what expansion sees.
TEST(ParsePattern, SinkSeesPiecesInOrder) {
  struct TRecorder final : TPatternSink {
    std::vector<std::string> Events;
    void Literal(std::string_view bytes) override { Events.push_back("L:" + std::string(bytes)); }
    void Directive(const TDirective& d) override {
      Events.push_back("D:" + std::string(d.Text) + " arg=" + std::to_string(d.ArgIndex) +
                       " left=" + std::to_string(d.LeftJustify) + " w=" + std::to_string(d.Width) +
                       " p=" + (d.HasPrecision ? std::to_string(d.Precision) : "none"));
    }
  } recorder;
  ParsePattern("a%%b%1:-7.3sc%s%", 3, recorder);
  const std::vector<std::string> expected = {
      "L:a%", "L:b", "D:%1:-7.3s arg=1 left=1 w=7 p=3", "L:c", "D:%s arg=2 left=0 w=0 p=none",
  };
  EXPECT_EQ(recorder.Events, expected);
}

}  // namespace
}  // namespace zel
