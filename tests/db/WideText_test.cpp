// WideToUtf8: every UTF-8 length, and unpaired surrogates.
#include "db/WideText.h"

#include <gtest/gtest.h>

namespace zel {
namespace {

TEST(WideToUtf8Test, ConvertsEveryLengthAndReplacesUnpairedSurrogates) {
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

}  // namespace
}  // namespace zel
