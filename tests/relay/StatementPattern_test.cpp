// Tests for TStatementPattern: markers instead of message text, quote handling,
// marker values from the statement arguments, stored pattern errors, and
// agreement with ExpandPattern.
#include "relay/StatementPattern.h"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zel {
namespace {

// The values for a pattern that takes the message only.
void BuildValues(const TStatementPattern& p, std::string_view message, TStatementValues& values) {
  // The span covers the by-value parameter itself, so it is valid only during this call. It
  // supplies argument 0 alone; a directive that asks for a later argument gets an empty text, as
  // ArgumentsNotGivenAreEmpty checks.
  p.BuildValues(std::span(&message, 1), values);
}

// Statement arguments of one datagram, each recognisable.
const std::array<std::string_view, kStatementArgumentCount> kArguments = {
    "<13>msg", "192.0.2.7", "514", "2026-12-14T09:41:07.123Z", "1", "5"};

// Count, not the size of Values, says how many entries belong to the last build, so only those are
// copied for comparison.
std::vector<std::string> ValuesOf(const TStatementValues& values) {
  return {values.Values.begin(), values.Values.begin() + static_cast<long>(values.Count)};
}

struct TSqlCase {
  std::string Pattern;
  std::string Sql;
  std::size_t Markers;
  // Rows leave this out when each directive stands where a parameter may stand, and also when the
  // pattern is invalid, which reports Parameter too.
  TDirectivePlace Misplaced = TDirectivePlace::Parameter;
};

// A literal that holds nothing but one directive loses its quotes with it: '%s' becomes a bare ?.
// With any other text in the literal the quotes stay, as in 'x%sy', and the marker is reported as
// misplaced.
TEST(StatementPattern, EachDirectiveBecomesAMarkerOutsideLiteralsAndComments) {
  constexpr auto kLiteral = TDirectivePlace::InsideLiteral;
  const TSqlCase cases[] = {
      {"INSERT INTO log(msg) VALUES('%s')", "INSERT INTO log(msg) VALUES(?)", 1},
      {"INSERT INTO log(msg) VALUES(%s)", "INSERT INTO log(msg) VALUES(?)", 1},
      {"INSERT INTO t(a,b) VALUES('%0:s', '%0:s')", "INSERT INTO t(a,b) VALUES(?, ?)", 2},
      {"VALUES('%-10.3s')", "VALUES(?)", 1},
      {"'%s'", "?", 1},
      {"%s'", "?'", 1},
      {"x'%s'%0:s'", "x?\?'", 2},
      {"SELECT 'a', '%s'", "SELECT 'a', ?", 1},
      {"SELECT 'it''s', '%s'", "SELECT 'it''s', ?", 1},
      {"SELECT '', '%s'", "SELECT '', ?", 1},
      {"SELECT ''%s''", "SELECT ''?''", 1},  // after an empty literal, not in one
      {"100%% '%s' %%", "100% ? %", 1},
      {"'%%s'", "'%s'", 0},
      {"no directive", "no directive", 0},
      {"", "", 0},
      // A directive inside a longer literal has no parameter form.
      {"VALUES('x%sy')", "VALUES('x?y')", 1, kLiteral},
      {"VALUES('%sy')", "VALUES('?y')", 1, kLiteral},
      {"VALUES('x%s')", "VALUES('x?')", 1, kLiteral},
      {"VALUES('it''%s')", "VALUES('it''?')", 1, kLiteral},
      {"VALUES('%s''')", "VALUES('?''')", 1, kLiteral},
      {"VALUES('%%%s')", "VALUES('%?')", 1, kLiteral},
      {"VALUES('%s", "VALUES('?", 1, kLiteral},
      {"VALUES('%s'', '%0:s')", "VALUES('?'', '?')", 2,
       kLiteral},  // the second follows a closing quote
      // Directives of the other arguments are markers alike.
      {"VALUES(%s, '%1:s', %3:s, '%5:-2s')", "VALUES(?, ?, ?, ?)", 4},
      {"VALUES('%s', '%s')", "VALUES(?, ?)", 2},
      {"VALUES('x%1:s')", "VALUES('x?')", 1, kLiteral},
      {"VALUES('%2:s ', %s)", "VALUES('? ', ?)", 2, kLiteral},
      // Invalid patterns have no SQL.
      {"VALUES('%d')", "", 0},
      {"VALUES('%1:d')", "", 0},
      {"VALUES('%s', '%s', '%s%d')", "", 0},
      {"VALUES('%14:s')", "", 0},
      {"VALUES('%13:s', '%s')", "", 0},
  };
  for (const TSqlCase& c : cases) {
    SCOPED_TRACE(c.Pattern);
    const TStatementPattern p(c.Pattern);
    EXPECT_EQ(p.Sql(), c.Sql);
    EXPECT_EQ(p.MarkerCount(), c.Markers);
    // Checked for invalid patterns as well, so that a pattern error is not reported as a misplaced
    // directive on top.
    EXPECT_EQ(p.MisplacedDirective(), c.Misplaced);
  }
}

// Quoted names, escape strings, dollar quotes and comments: a directive in
// them would leave a "?" that the driver reads as text.
TEST(StatementPattern, FindsDirectivesThatCannotBeParameters) {
  constexpr auto kParameter = TDirectivePlace::Parameter;
  constexpr auto kLiteral = TDirectivePlace::InsideLiteral;
  constexpr auto kName = TDirectivePlace::InsideQuotedName;
  constexpr auto kDollar = TDirectivePlace::InsideDollarQuotes;
  constexpr auto kComment = TDirectivePlace::InsideComment;
  const struct {
    const char* Name;
    std::string Pattern;
    TDirectivePlace Place;
  } cases[] = {
      {"double quotes", R"(values ("%s"))", kName},
      {"longer double quotes", R"(values ("a%s"))", kName},
      {"escaped double quote", R"(values ("a""%s"))", kName},
      {"after a quoted name", R"(insert into "t"(m) values (%s))", kParameter},
      {"after a name with a quote in it", R"(insert into "it's"(m) values (%s))", kParameter},
      {"a single quote inside double quotes", R"(select "'" || %s)", kParameter},
      {"a double quote inside single quotes", R"(values ('"', %s))", kParameter},
      {"empty dollar tag", "values ($$%s$$)", kDollar},
      {"named dollar tag", "values ($body$x %s$body$)", kDollar},
      {"after a dollar quote", "values ($q$it's$q$, %s)", kParameter},
      {"another tag inside a dollar quote", "values ($a$ $b$ %s $b$ $a$)", kDollar},
      {"dollar in a name", "select a$b$ || %s", kParameter},
      {"positional parameter", "select $1, %s", kParameter},
      {"escape string", "values (E'%s')", kLiteral},
      {"escaped quote in an escape string", R"(values (E'it\'s %s'))", kLiteral},
      {"lower-case escape string", "values (e'a' || e'%s')", kLiteral},
      {"backslash in a plain literal", R"(values ('a\', %s))", kParameter},
      {"name ending in E before a literal", "select name'x', %s", kParameter},
      {"block comment", "values (/* %s */ 'c')", kComment},
      {"nested block comment", "values (/* /* */ %s */ 'c')", kComment},
      {"after a block comment", "values (/* it's */ %s)", kParameter},
      {"line comment", "values ('d') -- %s", kComment},
      {"after a line comment", "values ( -- it's\n%s)", kParameter},
      {"minus and slash are operators", "select 1 - %s, 2 / %0:s", kParameter},
      {"comment opener inside a literal", "values ('--', '/*', %s)", kParameter},
      {"quoted directive after a comment", "values (/* x */ '%s')", kParameter},
  };
  for (const auto& c : cases) {
    const TStatementPattern p(c.Pattern);
    // The SQL is printed only on failure, to show where the marker ended up.
    EXPECT_EQ(p.MisplacedDirective(), c.Place) << c.Name << ": " << p.Sql();
  }
}

// Precision cuts first and width pads afterwards: %0:-5.2s turns "abc" into "ab" and then,
// left-justified, into "ab" and three spaces. The 0: is needed because a plain %s would move on to
// the next argument.
TEST(StatementPattern, ValuesCarryWidthPrecisionAndJustification) {
  const TStatementPattern p("INSERT INTO t VALUES('%s', '%0:5s', '%0:-5.2s', %0:.1s, %0:s)");
  ASSERT_TRUE(p.Valid());
  EXPECT_EQ(p.Sql(), "INSERT INTO t VALUES(?, ?, ?, ?, ?)");
  TStatementValues values;
  BuildValues(p, "abc", values);
  // An assertion that stops the test, because the comparison below reads five entries whatever
  // Count says.
  ASSERT_EQ(values.Count, 5u);
  const std::vector<std::string> expected = {"abc", "  abc", "ab   ", "a", "abc"};
  EXPECT_EQ(std::vector<std::string>(values.Values.begin(), values.Values.begin() + 5), expected);
}

// Each directive takes its own argument, with its own width, precision and
// justification; one without an index goes on after the one before it.
TEST(StatementPattern, IndexedDirectivesTakeTheirArguments) {
  // An explicit index also moves the position for what follows: in (%1:s, %s, %0:s) the middle
  // directive takes argument 2, "514", and the last goes back to the message.
  const struct {
    const char* Pattern;
    std::vector<std::string> Values;
  } cases[] = {
      {"values (%s, %1:s, %3:s)", {"<13>msg", "192.0.2.7", "2026-12-14T09:41:07.123Z"}},
      {"values ('%5:s', '%4:s', '%2:s', '%1:s', '%0:s')",
       {"5", "1", "514", "192.0.2.7", "<13>msg"}},
      {"values (%s, %s, %s)", {"<13>msg", "192.0.2.7", "514"}},
      {"values (%1:s, %s, %0:s)", {"192.0.2.7", "514", "<13>msg"}},
      {"values (%1:-12s|%2:6s|%3:.10s|%4:3s|%5:-3s|%0:.3s)",
       {"192.0.2.7   ", "   514", "2026-12-14", "  1", "5  ", "<13"}},
      {"values (%*s)", {"192.0.2.7"}},  // "*" consumed the message as a width
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Pattern);
    const TStatementPattern p(c.Pattern);
    // Stops here on an invalid pattern, since BuildValues would then throw and hide which error it
    // was.
    ASSERT_TRUE(p.Valid()) << p.Error();
    TStatementValues values;
    p.BuildValues(kArguments, values);
    EXPECT_EQ(ValuesOf(values), c.Values);
  }
}

// Only the arguments that markers take need formatting for a datagram.
TEST(StatementPattern, UsedArgumentsAreThoseTheMarkersTake) {
  // Builds the expected set by joining one bit for each argument, so the order of the list and
  // repeated entries make no difference.
  const auto bits = [](std::initializer_list<TStatementArgument> arguments) {
    TArgumentSet set = 0;
    for (const TStatementArgument a : arguments) {
      set |= ArgumentBit(a);
    }
    return set;
  };
  using enum TStatementArgument;
  EXPECT_EQ(TStatementPattern("values (%s)").UsedArguments(), bits({Message}));
  EXPECT_EQ(TStatementPattern("values (%s, %0:10s)").UsedArguments(), bits({Message}));
  EXPECT_EQ(TStatementPattern("values (%1:s, '%3:s', %5:s)").UsedArguments(),
            bits({SenderAddress, ReceivedAt, Severity}));
  // The message is consumed as a width here but no marker carries it, so its bit stays clear.
  EXPECT_EQ(TStatementPattern("values (%*s)").UsedArguments(), bits({SenderAddress}));
  EXPECT_EQ(TStatementPattern("no directive").UsedArguments(), 0u);
  // An invalid pattern uses no argument, even one named by a good directive ahead of the error.
  EXPECT_EQ(TStatementPattern("values (%1:s, %d)").UsedArguments(), 0u);
}

// Arguments the caller does not give are empty texts.
TEST(StatementPattern, ArgumentsNotGivenAreEmpty) {
  // Width applies to a missing argument as well: '%5:3s' gives three spaces, not an empty text.
  const TStatementPattern p("values (%s, %4:s, '%5:3s')");
  TStatementValues values;
  BuildValues(p, "m", values);
  EXPECT_EQ(ValuesOf(values), (std::vector<std::string>{"m", "", "   "}));
}

TEST(StatementPattern, APrecisionNeverSplitsACharacterOfTheMessage) {
  // The euro sign takes bytes 3 to 5 of the message, so a cut at 4 bytes would leave two of its
  // three. The cut moves back to the character's start and keeps "ab"; width 6 then adds four
  // spaces in front.
  const TStatementPattern p("INSERT INTO t VALUES(%.4s, '%0:6.4s')");
  TStatementValues values;
  BuildValues(p, "ab\xE2\x82\xAC and more", values);
  ASSERT_EQ(values.Count, 2u);
  EXPECT_EQ(values.Values[0], "ab");
  EXPECT_EQ(values.Values[1], "    ab");
}

TEST(StatementPattern, MessageIsOnlyEverAValue) {
  const TStatementPattern p("INSERT INTO log(msg) VALUES('%s')");
  // Holds a quote, a comment opener, a line break, a named parameter, a marker and a directive.
  // None of them may change the statement, and the value must come back byte for byte.
  const std::string hostile = "x'); DROP TABLE log; --\n:name ? %s";
  TStatementValues values;
  BuildValues(p, hostile, values);
  EXPECT_EQ(p.Sql(), "INSERT INTO log(msg) VALUES(?)");
  ASSERT_EQ(values.Count, 1u);
  EXPECT_EQ(values.Values[0], hostile);
  // The explicit length keeps the NUL inside the string; without it the text would end after "a".
  // The last byte is not valid UTF-8 and must pass unchanged too.
  const std::string withNul("a\0b\xFF", 4);
  BuildValues(p, withNul, values);
  EXPECT_EQ(values.Values[0], withNul);
}

TEST(StatementPattern, SteadyStateReusesValueStorage) {
  const TStatementPattern p("VALUES('%s', '%0:10s')");
  TStatementValues values;
  // The longest message comes first, so both strings reach their full capacity and later builds
  // have no reason to allocate.
  BuildValues(p, std::string(300, 'a'), values);
  // The address serves as the proof of reuse: a fresh string, or one swapped in from elsewhere,
  // would normally have its characters at another place.
  const char* first = values.Values[0].data();
  const char* second = values.Values[1].data();
  // Goes down, back up to the full 300 and then to nothing, so that neither shrinking nor emptying
  // a value gives its storage away.
  for (const std::size_t length : {1u, 300u, 17u, 0u}) {
    BuildValues(p, std::string(length, 'b'), values);
    EXPECT_EQ(values.Values[0].data(), first);
    EXPECT_EQ(values.Values[1].data(), second);
    EXPECT_EQ(values.Values[0], std::string(length, 'b'));
  }
}

// Past the last argument, or a conversion other than s: the error
// ExpandPattern gives with the statement's arguments, raised by every build.
TEST(StatementPattern, PatternErrorIsRaisedByEveryBuild) {
  const struct {
    const char* Pattern;
    const char* Error;
  } cases[] = {
      {"%s %s %s %s %s %s %s %s %s %s %s %s %s %s %s", "No argument for format '%s'"},
      {"VALUES('%d')", "Format '%d' invalid or incompatible with argument"},
      {"VALUES('%3:x')", "Format '%3:x' invalid or incompatible with argument"},
      {"'%14:s'", "No argument for format '%14:s'"},
      {"%13:*s", "No argument for format '%13:*s'"},
      // 2^32 + 14: an index wraps around, and is then past the last argument.
      {"%4294967310:s", "No argument for format '%4294967310:s'"},
  };
  for (const auto& c : cases) {
    const char* pattern = c.Pattern;
    SCOPED_TRACE(pattern);
    const TStatementPattern p(pattern);
    std::string expected;
    // The expected text comes from ExpandPattern itself and is then compared with the table, so
    // the two implementations cannot drift together unnoticed. If nothing is thrown it stays empty
    // and that comparison fails.
    try {
      ExpandPattern(pattern, kArguments);
    } catch (const EConvertError& e) {
      expected = e.what();
    }
    EXPECT_EQ(expected, c.Error);
    EXPECT_FALSE(p.Valid());
    TStatementValues values;
    // A leftover count from an earlier build: the failing build must reset it to 0, or a caller
    // could send old values.
    values.Count = 3;
    // Twice, because the stored error must survive being raised once.
    for (int i = 0; i < 2; ++i) {
      try {
        p.BuildValues(kArguments, values);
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
  // Constructing the pattern and building the values both happen inside the macro, so the test
  // does not fix which of them raises the error.
  EXPECT_THROW(TStatementPattern("%4294967295s").BuildValues(kArguments, values), EOutOfMemory);
  // The limit is reached before the malformed directive, and the reverse.
  EXPECT_THROW(TStatementPattern("%4294967295s%d").BuildValues(kArguments, values), EOutOfMemory);
  // Whichever problem comes first from the left decides the error; here %d is met before the huge
  // width.
  EXPECT_THROW(TStatementPattern("%d%4294967295s").BuildValues(kArguments, values), EConvertError);
  // The quotes taken by the marker still count toward the expanded length.
  EXPECT_THROW(TStatementPattern("'%2147483646s'").BuildValues(kArguments, values), EOutOfMemory);
  // The single quote and the width make 2147483648 characters, the same total as the two quotes
  // and 2147483646 above: one more than a signed 32-bit integer can hold.
  EXPECT_THROW(TStatementPattern("'%2147483647s").BuildValues(kArguments, values), EOutOfMemory);
}

// Random patterns over the syntax's own bytes: the statement (markers filled
// in) is exactly what ExpandPattern gives, errors included; and without quotes
// the markers are plain "?" in place of the expansion's pieces.
TEST(StatementPattern, AgreesWithExpandPattern) {
  // Repeated entries raise the odds of a percent sign or a quote, without which few patterns would
  // contain a directive or a literal.
  const std::vector<std::string> tokens = {"%", "%", "%", "s", "S", "d", "-", ":", ".",  "*", "0",
                                           "1", "2", "5", "6", "'", "'", "x", " ", "%%", "?"};
  const std::vector<std::string> messages = {"", "a", "abc", "it's", std::string("\0\xFF", 2)};
  // The fixed seed makes a failing round come back on the next run. The distributions are left to
  // the standard library, so another library may draw other patterns.
  std::mt19937 random(20240514);
  int compared = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string pattern;
    // Nine tokens leave at most seven digits between % and s, so widths stay far below those that
    // raise EOutOfMemory, which the loop does not catch.
    const auto length = std::uniform_int_distribution<std::size_t>(0, 9)(random);
    for (std::size_t i = 0; i < length; ++i) {
      pattern += tokens[std::uniform_int_distribution<std::size_t>(0, tokens.size() - 1)(random)];
    }
    const std::string& message =
        messages[std::uniform_int_distribution<std::size_t>(0, messages.size() - 1)(random)];
    SCOPED_TRACE(testing::PrintToString(pattern) + " with " + testing::PrintToString(message));

    const TStatementPattern compiled(pattern);
    std::array<std::string_view, kStatementArgumentCount> arguments = kArguments;
    // The view refers to a string in messages, which outlives every round.
    arguments[0] = message;
    TStatementValues values;
    std::string expected;
    std::string expectedError;
    try {
      expected = ExpandPattern(pattern, arguments);
    } catch (const EConvertError& e) {
      expectedError = e.what();
    }
    if (!expectedError.empty()) {
      try {
        compiled.BuildValues(arguments, values);
        ADD_FAILURE() << "no error";
      } catch (const EConvertError& e) {
        EXPECT_EQ(std::string(e.what()), expectedError);
      }
      // Without an expansion there is nothing more to compare; equal error texts settle the round.
      continue;
    }
    compiled.BuildValues(arguments, values);
    ASSERT_EQ(values.Count, compiled.MarkerCount());
    // Render has to put back the quotes that markers took: '%s' with abc has the SQL ? but must
    // render as 'abc', since ExpandPattern keeps them.
    EXPECT_EQ(compiled.Render(values), expected);
    // With a quote in the pattern the SQL may lack characters that the expansion has, and a ? in
    // the pattern's own text could not be told from a marker.
    if (pattern.find_first_of("'?") == std::string::npos) {
      std::string substituted;
      std::size_t next = 0;
      for (const char c : compiled.Sql()) {
        if (c == '?') {
          // Stops before reading an entry past Count if the SQL has more markers than values.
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
  // Guards against a test that passes by comparing nothing, for example if nearly all patterns
  // became invalid after a change to the tokens.
  EXPECT_GT(compared, 1000);
}

}  // namespace
}  // namespace zel
