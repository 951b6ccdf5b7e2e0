// Tests for TStatementPattern: markers instead of message text, quote handling,
// marker values, stored pattern errors, and agreement with ExpandPattern.
#include "config/StatementPattern.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace zel {
namespace {

// Checks how a pattern with %s directives becomes a fixed SQL text with "?" markers, and the
// message a list of values for them. The constructor does not raise on a malformed pattern: Valid
// tells it, Sql stays empty, and BuildValues raises the error. BuildValues fills a
// TStatementValues that the caller owns and may pass again, and Render joins SQL and values back
// into the expanded text. ExpandPattern serves as the reference for both that text and the error
// messages.
struct TSqlCase {
  std::string Pattern;
  std::string Sql;
  std::size_t Markers;
  bool InsideLiteral;
};

// A marker replaces the quotes along with the directive when the directive is the entire literal:
// '%s' becomes ?. With other text inside the quotes, as in 'x%sy', they stay, giving 'x?y', and
// the pattern is flagged as having a marker inside a literal.
TEST(StatementPattern, SqlTable) {
  const TSqlCase cases[] = {
      {"INSERT INTO log(msg) VALUES('%s')", "INSERT INTO log(msg) VALUES(?)", 1, false},
      {"INSERT INTO log(msg) VALUES(%s)", "INSERT INTO log(msg) VALUES(?)", 1, false},
      {"INSERT INTO t(a,b) VALUES('%0:s', '%0:s')", "INSERT INTO t(a,b) VALUES(?, ?)", 2, false},
      {"VALUES('%-10.3s')", "VALUES(?)", 1, false},
      {"'%s'", "?", 1, false},
      {"%s'", "?'", 1, false},
      {"x'%s'%0:s'", "x?\?'", 2, false},
      {"SELECT 'a', '%s'", "SELECT 'a', ?", 1, false},
      {"SELECT 'it''s', '%s'", "SELECT 'it''s', ?", 1, false},
      {"SELECT '', '%s'", "SELECT '', ?", 1, false},
      {"SELECT ''%s''", "SELECT ''?''", 1, false},  // after an empty literal, not in one
      {"100%% '%s' %%", "100% ? %", 1, false},
      {"'%%s'", "'%s'", 0, false},
      {"no directive", "no directive", 0, false},
      {"", "", 0, false},
      // A directive inside a longer literal has no parameter form.
      {"VALUES('x%sy')", "VALUES('x?y')", 1, true},
      {"VALUES('%sy')", "VALUES('?y')", 1, true},
      {"VALUES('x%s')", "VALUES('x?')", 1, true},
      {"VALUES('it''%s')", "VALUES('it''?')", 1, true},
      {"VALUES('%s''')", "VALUES('?''')", 1, true},
      {"VALUES('%%%s')", "VALUES('%?')", 1, true},
      {"VALUES('%s", "VALUES('?", 1, true},
      {"VALUES('%s'', '%0:s')", "VALUES('?'', '?')", 2,
       true},  // the second follows a closing quote
      // Invalid patterns have no SQL.
      {"VALUES('%d')", "", 0, false},
      {"VALUES('%s', '%s', '%s%d')", "", 0, false},
  };
  for (const TSqlCase& c : cases) {
    SCOPED_TRACE(c.Pattern);
    const TStatementPattern p(c.Pattern);
    EXPECT_EQ(p.Sql(), c.Sql);
    EXPECT_EQ(p.MarkerCount(), c.Markers);
    // An invalid pattern gives false here as well, so this flag alone does not show that a pattern
    // can be used.
    EXPECT_EQ(p.MarkerInsideLiteral(), c.InsideLiteral);
  }
}

TEST(StatementPattern, ValuesCarryWidthPrecisionAndJustification) {
  // The 0: makes every later directive take the message again; a plain second %s would ask for a
  // second argument, which is an error.
  const TStatementPattern p("INSERT INTO t VALUES('%s', '%0:5s', '%0:-5.2s', %0:.1s, %0:s)");
  ASSERT_TRUE(p.Valid());
  EXPECT_EQ(p.Sql(), "INSERT INTO t VALUES(?, ?, ?, ?, ?)");
  TStatementValues values;
  p.BuildValues("abc", values);
  ASSERT_EQ(values.Count, 5u);
  // Precision cuts before width pads: for -5.2, "abc" becomes "ab", then three spaces follow on
  // the right to make 5.
  const std::vector<std::string> expected = {"abc", "  abc", "ab   ", "a", "abc"};
  // Only the first Count entries belong to this message, and the assertion on Count above keeps
  // the end of this range within reach.
  EXPECT_EQ(std::vector<std::string>(values.Values.begin(), values.Values.begin() + 5), expected);
}

TEST(StatementPattern, APrecisionNeverSplitsACharacterOfTheMessage) {
  const TStatementPattern p("INSERT INTO t VALUES(%.4s, '%0:6.4s')");
  TStatementValues values;
  // The three bytes after "ab" are one UTF-8 character. A precision of 4 would end inside it, so
  // the cut moves back to 2 bytes; the width of 6 then adds four spaces in front.
  p.BuildValues("ab\xE2\x82\xAC and more", values);
  ASSERT_EQ(values.Count, 2u);
  EXPECT_EQ(values.Values[0], "ab");
  EXPECT_EQ(values.Values[1], "    ab");
}

TEST(StatementPattern, MessageIsOnlyEverAValue) {
  const TStatementPattern p("INSERT INTO log(msg) VALUES('%s')");
  // Quotes, a semicolon, a line break, marker signs and a directive are all plain text in a value:
  // it must come back byte for byte, with the SQL unchanged.
  const std::string hostile = "x'); DROP TABLE log; --\n:name ? %s";
  TStatementValues values;
  p.BuildValues(hostile, values);
  EXPECT_EQ(p.Sql(), "INSERT INTO log(msg) VALUES(?)");
  ASSERT_EQ(values.Count, 1u);
  EXPECT_EQ(values.Values[0], hostile);
  // The length is given because a string built from the literal alone would end at the zero byte.
  const std::string withNul("a\0b\xFF", 4);
  p.BuildValues(withNul, values);
  EXPECT_EQ(values.Values[0], withNul);
}

TEST(StatementPattern, SteadyStateReusesValueStorage) {
  const TStatementPattern p("VALUES('%s', '%0:10s')");
  TStatementValues values;
  // The longest message comes first so that both strings have grown to their full size; the later
  // lengths, up to 300 again, must then fit without a new allocation, which would change the data
  // pointers.
  p.BuildValues(std::string(300, 'a'), values);
  const char* first = values.Values[0].data();
  const char* second = values.Values[1].data();
  for (const std::size_t length : {1u, 300u, 17u, 0u}) {
    p.BuildValues(std::string(length, 'b'), values);
    EXPECT_EQ(values.Values[0].data(), first);
    EXPECT_EQ(values.Values[1].data(), second);
    EXPECT_EQ(values.Values[0], std::string(length, 'b'));
  }
}

TEST(StatementPattern, PatternErrorIsRaisedByEveryBuild) {
  const char* const patterns[] = {"%s %s", "VALUES('%d')", "%*s", "'%1:s'"};
  for (const char* pattern : patterns) {
    SCOPED_TRACE(pattern);
    const TStatementPattern p(pattern);
    EXPECT_FALSE(p.Valid());
    std::string expected;
    try {
      const std::string_view arg = "m";
      // With one argument given, each of these patterns has to fail here; the message caught is
      // what BuildValues must repeat.
      ExpandPattern(pattern, std::span(&arg, 1));
    } catch (const EConvertError& e) {
      expected = e.what();
    }
    // An empty text would mean that ExpandPattern raised nothing and there is no error to compare
    // with.
    ASSERT_FALSE(expected.empty());
    TStatementValues values;
    // A leftover count, as from an earlier message, shows that a failed build sets it to 0 and
    // leaves no old values to be used.
    values.Count = 3;
    // The second round shows that the error is kept with the pattern and not used up by the first
    // call.
    for (int i = 0; i < 2; ++i) {
      try {
        p.BuildValues("m", values);
        ADD_FAILURE() << "no error";
      } catch (const EConvertError& e) {
        EXPECT_EQ(std::string(e.what()), expected);
      }
      EXPECT_EQ(values.Count, 0u);
    }
  }
}

TEST(StatementPattern, OutOfMemoryAsExpansionWouldRaiseIt) {
  TStatementValues values;
  EXPECT_THROW(TStatementPattern("%4294967295s").BuildValues("m", values), EOutOfMemory);
  // The limit is reached before the malformed directive, and the reverse.
  EXPECT_THROW(TStatementPattern("%4294967295s%d").BuildValues("m", values), EOutOfMemory);
  EXPECT_THROW(TStatementPattern("%d%4294967295s").BuildValues("m", values), EConvertError);
  // The quotes taken by the marker still count toward the expanded length.
  EXPECT_THROW(TStatementPattern("'%2147483646s'").BuildValues("m", values), EOutOfMemory);
  // One quote and a width of 2147483647 make 2147483648, the same total as two quotes and
  // 2147483646 above.
  EXPECT_THROW(TStatementPattern("'%2147483647s").BuildValues("m", values), EOutOfMemory);
}

// Random patterns over the syntax's own bytes: the statement (markers filled
// in) is exactly what ExpandPattern gives, errors included; and without quotes
// the markers are plain "?" in place of the expansion's pieces.
TEST(StatementPattern, AgreesWithExpandPattern) {
  // Percent signs and quotes are listed more than once so that they are drawn more often. At most
  // nine tokens are joined, so a width has at most seven digits (2222222), far below the sizes in
  // the test before.
  const std::vector<std::string> tokens = {"%", "%", "%", "s", "S", "d", "-", ":",  ".", "*",
                                           "0", "1", "2", "'", "'", "x", " ", "%%", "?"};
  const std::vector<std::string> messages = {"", "a", "abc", "it's", std::string("\0\xFF", 2)};
  // The fixed seed makes a failing round come back on the next run with the same standard library.
  std::mt19937 random(20240514);
  int compared = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string pattern;
    const auto length = std::uniform_int_distribution<std::size_t>(0, 9)(random);
    for (std::size_t i = 0; i < length; ++i) {
      pattern += tokens[std::uniform_int_distribution<std::size_t>(0, tokens.size() - 1)(random)];
    }
    const std::string& message =
        messages[std::uniform_int_distribution<std::size_t>(0, messages.size() - 1)(random)];
    SCOPED_TRACE(testing::PrintToString(pattern) + " with " + testing::PrintToString(message));

    const TStatementPattern compiled(pattern);
    TStatementValues values;
    std::string expected;
    std::string expectedError;
    try {
      const std::string_view arg = message;
      expected = ExpandPattern(pattern, std::span(&arg, 1));
    } catch (const EConvertError& e) {
      expectedError = e.what();
    }
    if (!expectedError.empty()) {
      try {
        compiled.BuildValues(message, values);
        ADD_FAILURE() << "no error";
      } catch (const EConvertError& e) {
        EXPECT_EQ(std::string(e.what()), expectedError);
      }
      // A pattern that raised has no values to render, so the round ends here.
      continue;
    }
    compiled.BuildValues(message, values);
    ASSERT_EQ(values.Count, compiled.MarkerCount());
    EXPECT_EQ(compiled.Render(values), expected);
    // Without these two characters in the pattern, every ? in the SQL is a marker and no quotes
    // were taken away, so filling in the values by hand must give the expansion without help from
    // Render.
    if (pattern.find_first_of("'?") == std::string::npos) {
      std::string substituted;
      std::size_t next = 0;
      for (const char c : compiled.Sql()) {
        if (c == '?') {
          // This must stop the test before the index below runs past the values.
          ASSERT_LT(next, values.Count);
          substituted += values.Values[next++];
        } else {
          substituted += c;
        }
      }
      EXPECT_EQ(next, values.Count);
      EXPECT_EQ(substituted, expected);
      ++compared;
    }
  }
  // Guards against a test that passes because nearly every random pattern was invalid or held a
  // quote or question mark.
  EXPECT_GT(compared, 1000);
}

}  // namespace
}  // namespace zel
