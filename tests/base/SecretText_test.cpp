// Tests for ScrubText and TSecretText: every byte a secret may have left in a
// string's buffer is zero afterwards.
#include "base/SecretText.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>

namespace zel {
namespace {

// All bytes the buffer of `text` can hold, beyond its length too.
bool BufferIsZero(const std::string& text) {
  return std::all_of(text.data(), text.data() + text.capacity(), [](char c) { return c == 0; });
}

TEST(ScrubText, ZerosTheWholeBufferOfLongAndShortTexts) {
  for (const std::size_t length : {3u, 15u, 16u, 300u}) {
    std::string text(length, 's');
    text.resize(length / 2);  // the cut-off bytes stay in the buffer
    ScrubText(text);
    EXPECT_TRUE(BufferIsZero(text)) << length;
  }
  std::u16string wide(40, u'w');
  ScrubText(wide);
  EXPECT_TRUE(
      std::all_of(wide.data(), wide.data() + wide.capacity(), [](char16_t c) { return c == 0; }));
}

// A short string keeps its bytes in place when moved from; taking it into a
// TSecretText, and moving that on, leaves no copy behind.
TEST(SecretText, MovingLeavesNoCopyBehind) {
  for (const std::size_t length : {7u, 200u}) {
    std::string source(length, 'p');
    TSecretText first(std::move(source));
    EXPECT_TRUE(BufferIsZero(source)) << length;
    EXPECT_EQ(first.View(), std::string(length, 'p'));

    TSecretText second(std::move(first));
    EXPECT_TRUE(first.Empty());
    EXPECT_EQ(second.View(), std::string(length, 'p'));

    TSecretText third;
    third = std::move(second);
    EXPECT_TRUE(second.Empty());
    EXPECT_EQ(third.View(), std::string(length, 'p'));
  }
}

}  // namespace
}  // namespace zel
