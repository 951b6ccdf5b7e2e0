// The code page rule: AnsiToWide (UTF-8 with a Windows-1252 fallback per
// byte), WideToUtf8 and IsValidUtf8.
#include "base/Utf8.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace zel {
namespace {

struct TWideCase {
  std::string Bytes;
  std::u16string Expected;
};

TEST(AnsiToWide, ValidSequencesGiveTheirCharacterAndEveryOtherByteItsWindows1252One) {
  const TWideCase cases[] = {
      {"", u""},
      {"plain ASCII", u"plain ASCII"},
      {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},  // NUL does not end the text
      // Valid sequences of 1 to 4 bytes, at the edges of each length.
      {"\x7F", u"\u007F"},
      {"\xC2\x80", u"\u0080"},
      {"\xC3\xA4", u"\u00E4"},
      {"\xDF\xBF", u"\u07FF"},
      {"\xE0\xA0\x80", u"\u0800"},
      {"\xE2\x82\xAC", u"\u20AC"},
      {"\xED\x9F\xBF", u"\uD7FF"},
      {"\xEE\x80\x80", u"\uE000"},
      {"\xEF\xBF\xBD", u"\uFFFD"},
      {"\xEF\xBF\xBF", u"\uFFFF"},
      {"\xF0\x90\x80\x80", u"\U00010000"},
      {"\xF0\x9F\x98\x80", u"\U0001F600"},
      {"\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
      // Overlong forms: every byte on its own, by Windows-1252.
      {"\xC0\x80", u"\u00C0\u20AC"},
      {"\xC1\xBF", u"\u00C1\u00BF"},
      {"\xE0\x80\x80", u"\u00E0\u20AC\u20AC"},
      {"\xE0\x9F\xBF", u"\u00E0\u0178\u00BF"},
      {"\xF0\x8F\xBF\xBF", u"\u00F0\u008F\u00BF\u00BF"},
      // Encoded surrogates and code points above U+10FFFF.
      {"\xED\xA0\x80", u"\u00ED\u00A0\u20AC"},
      {"\xED\xBF\xBF", u"\u00ED\u00BF\u00BF"},
      {"\xF4\x90\x80\x80", u"\u00F4\u0090\u20AC\u20AC"},
      {"\xF5\x80\x80\x80", u"\u00F5\u20AC\u20AC\u20AC"},
      {"\xFF\xFE", u"\u00FF\u00FE"},
      // Truncated sequences: the lead byte alone, the rest examined afresh.
      {"\xC3", u"\u00C3"},
      {"\xC3"
       "a",
       u"\u00C3a"},
      {"\xE2\x82", u"\u00E2\u201A"},
      {"\xE2\x82"
       "a",
       u"\u00E2\u201Aa"},
      {"\xF0\x9F\x98", u"\u00F0\u0178\u02DC"},
      {"\xE2\xC3\xA4", u"\u00E2\u00E4"},  // the second byte starts a valid sequence
      {"\xF0\x9F\xF0\x9F\x98\x80", u"\u00F0\u0178\U0001F600"},
      // Latin-1 / Windows-1252 senders.
      {"Gr\xFC\xDF"
       "e \x80",
       u"Gr\u00FC\u00DFe \u20AC"},
      {"\x93quoted\x94", u"\u201Cquoted\u201D"},
  };
  for (const TWideCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.Bytes));
    EXPECT_EQ(AnsiToWide(c.Bytes), c.Expected);
  }
}

TEST(AnsiToWide, EveryByteAloneIsItsWindows1252Character) {
  const char16_t high[32] = {
      0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
  };
  for (unsigned b = 0; b < 256; ++b) {
    SCOPED_TRACE(b);
    const char16_t expected = (b >= 0x80 && b <= 0x9F) ? high[b - 0x80] : static_cast<char16_t>(b);
    // Alone, and followed by a byte that continues no sequence.
    EXPECT_EQ(AnsiToWide(std::string(1, static_cast<char>(b))), std::u16string(1, expected));
    EXPECT_EQ(AnsiToWide(std::string(1, static_cast<char>(b)) + "z"),
              std::u16string(1, expected) + u"z");
  }
}

// UTF-8 of `cp` by the general rule, written apart from the library's: each
// continuation byte carries the next six bits from the end, and the lead byte
// holds as many high one bits as the sequence has bytes.
std::string EncodeUtf8(std::uint32_t cp) {
  if (cp < 0x80) {
    return std::string(1, static_cast<char>(cp));
  }
  const std::size_t length = cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
  std::string s(length, '\0');
  for (std::size_t i = length - 1; i > 0; --i) {
    s[i] = static_cast<char>(0x80 | (cp & 0x3F));
    cp >>= 6;
  }
  s[0] = static_cast<char>(((0xFF00u >> length) & 0xFF) | cp);
  return s;
}

// Both ways and the validity test, for every character there is.
TEST(AnsiToWide, EveryScalarValueRoundTrips) {
  std::u16string out;
  for (std::uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) {
      continue;
    }
    const std::string bytes = EncodeUtf8(cp);
    AnsiToWide(bytes, out);
    std::u16string expected;
    if (cp < 0x10000) {
      expected += static_cast<char16_t>(cp);
    } else {
      expected += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
      expected += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    }
    if (out != expected || !IsValidUtf8(bytes) || WideToUtf8(expected) != bytes) {
      FAIL() << "code point " << std::hex << cp;
    }
  }
}

TEST(AnsiToWide, ReusesTheOutputStorage) {
  std::u16string out;
  AnsiToWide(std::string(500, 'a'), out);
  const char16_t* storage = out.data();
  AnsiToWide("\xE2\x82\xAC short", out);
  EXPECT_EQ(out, u"\u20AC short");
  EXPECT_EQ(out.data(), storage);
}

TEST(WideToUtf8, EncodesEveryLengthAndReplacesUnpairedSurrogates) {
  const struct {
    std::u16string In;
    std::string Out;
  } cases[] = {
      {u"", ""},
      {u"plain ASCII", "plain ASCII"},
      {std::u16string(u"a\0b", 3), std::string("a\0b", 3)},
      {u"\u00E9\u0081", "\xC3\xA9\xC2\x81"},
      {u"\u20AC\uFFFD", "\xE2\x82\xAC\xEF\xBF\xBD"},
      {u"\U0001F600", "\xF0\x9F\x98\x80"},
      {u"x\xD83Dy", "x\xEF\xBF\xBDy"},  // high surrogate without its pair
      {u"\xDE00z", "\xEF\xBF\xBDz"},    // low surrogate alone
      {u"\xD83D", "\xEF\xBF\xBD"},      // high surrogate at the end
  };
  std::string out = "stale contents";
  for (const auto& c : cases) {
    WideToUtf8(c.In, out);
    EXPECT_EQ(out, c.Out);
  }
}

// A text is UTF-8 exactly when AnsiToWide would need no Windows-1252 fallback.
TEST(IsValidUtf8, RefusesEveryByteThatStartsNoWellFormedSequence) {
  const struct {
    std::string_view Name;
    std::string Bytes;
    bool Valid;
  } cases[] = {
      {"empty", "", true},
      {"ASCII with NUL and DEL", std::string("a\0\x7F", 3), true},
      {"each length", "\xC3\xA4 \xE2\x82\xAC \xF0\x9F\x98\x80", true},
      {"highest character", "\xF4\x8F\xBF\xBF", true},
      {"lone continuation byte", "a\x80", false},
      {"overlong two bytes", "\xC0\xAF", false},
      {"overlong three bytes", "\xE0\x9F\xBF", false},
      {"overlong four bytes", "\xF0\x8F\xBF\xBF", false},
      {"encoded surrogate", "\xED\xA0\x80", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"never a lead byte", "\xF5\x80\x80\x80", false},
      {"truncated at the end", "ok\xE2\x82", false},
      {"truncated before ASCII", "\xE2\x82z", false},
      {"Latin-1", "caf\xE9", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsValidUtf8(c.Bytes), c.Valid) << c.Name;
  }
}

// A cut at `limit` keeps whole characters when reading the two halves on
// their own gives the same characters as reading the whole text.
bool CutKeepsCharacters(std::string_view bytes, std::size_t limit) {
  return AnsiToWide(bytes.substr(0, limit)) + AnsiToWide(bytes.substr(limit)) == AnsiToWide(bytes);
}

TEST(CharacterCut, BacksOffToTheStartOfASplitSequence) {
  struct TCase {
    const char* Name;
    std::string Bytes;
    std::size_t Limit;
    std::size_t Expected;
  };
  const TCase cases[] = {
      {"ASCII", "abc", 2, 2},
      {"limit past the end", "ab", 9, 2},
      {"nothing kept", "\xC3\xA4", 0, 0},
      {"inside a 2-byte character", "a\xC3\xA4", 2, 1},
      {"after a 2-byte character", "\xC3\xA4\xC3\xA4", 2, 2},
      {"after the first of 3 bytes", "a\xE2\x82\xAC", 2, 1},
      {"after the second of 3 bytes", "a\xE2\x82\xAC", 3, 1},
      {"after the third of 4 bytes",
       "a\xF0\x9F\x98\x80"
       "b",
       4, 1},
      {"after a 4-byte character",
       "\xF0\x9F\x98\x80"
       "b",
       4, 4},
      // Bytes that are read one by one are never split.
      {"Latin-1", "\xE9\xE9\xE9", 1, 1},
      {"lead byte before ASCII",
       "\xC3"
       "a",
       1, 1},
      {"truncated at the end of the text", "\xE2\x82", 1, 1},
      {"overlong form", "\xC0\xAF", 1, 1},
      {"encoded surrogate", "\xED\xA0\x80", 2, 2},
      {"above U+10FFFF", "\xF4\x90\x80\x80", 3, 3},
      {"stray continuation bytes", "\x80\x80\x80\x80\x80", 3, 3},
      {"continuation byte after a character", "\xC3\xA4\xA4", 2, 2},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(CharacterCut(c.Bytes, c.Limit), c.Expected) << c.Name;
  }
}

// Every cut of mixed text, checked against the reading of the halves: the cut
// keeps whole characters and is the longest such head within the limit.
TEST(CharacterCut, IsTheLongestHeadThatKeepsWholeCharacters) {
  const std::string texts[] = {
      "a\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80z",
      "\xE9t\xE9 \xC3\x83\xE2\x82\xF0\x9F\x98\xC3",
      "\xF0\xF0\x9F\x98\x80\x80\xED\xA0\x80\xC2\x80",
  };
  for (const std::string& text : texts) {
    for (std::size_t limit = 0; limit <= text.size(); ++limit) {
      const std::size_t cut = CharacterCut(text, limit);
      std::size_t longest = limit;
      while (!CutKeepsCharacters(text, longest)) {
        --longest;
      }
      EXPECT_EQ(cut, longest) << testing::PrintToString(text) << " at " << limit;
    }
  }
}

}  // namespace
}  // namespace zel
