// Fuzz target for ExpandPattern. Input: pattern, then up to four arguments,
// separated by 0x01. The result is compared with a second, deliberately
// differently built expansion (a per-byte state machine) that also predicts
// the error and the out-of-memory cases without allocating large results.
#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/ExpandPattern.h"
#include "fuzz/FuzzInput.h"
#include "fuzz/ReferenceUtf8.h"

namespace {

using zel::fuzz::Check;

// Larger results are only measured, never built, so a width such as
// %900000000s does not trip the fuzzer's memory limit.
constexpr std::uint64_t kBuildLimit = 1u << 16;

enum class TOutcome { Text, ConvertError, OutOfMemory };

struct TExpected {
  TOutcome Outcome = TOutcome::Text;
  std::uint64_t Length = 0;
  std::string Text;  // built only while Length <= kBuildLimit
  std::string Message;
};

class TReference {
 public:
  TReference(std::string_view pattern, std::span<const std::string_view> args)
      : FPattern(pattern), FArgs(args) {}

  TExpected Run() {
    std::size_t i = 0;
    while (i < FPattern.size() && FResult.Outcome == TOutcome::Text) {
      const char c = FPattern[i];
      if (c != '%') {
        Put(std::string_view(&FPattern[i], 1), 1, false);
        ++i;
      } else if (i + 1 == FPattern.size()) {
        break;
      } else if (FPattern[i + 1] == '%') {
        Put("%", 1, false);
        i += 2;
      } else if (!Directive(i)) {
        break;
      }
    }
    return FResult;
  }

 private:
  enum class TState { Mark, NumberStart, Digits, AfterNumber };

  // Reads and produces the directive at `i`; false when the pattern ends
  // inside it.
  bool Directive(std::size_t& i) {
    const std::size_t start = i++;
    TState state = TState::Mark;
    bool left = false;
    bool inPrecision = false;
    bool hasPrecision = false;
    std::uint32_t number = 0;
    std::uint32_t width = 0;
    std::uint32_t precision = 0;
    char conversion = 0;
    for (bool done = false; !done;) {
      if (i >= FPattern.size()) {
        return false;
      }
      const char c = FPattern[i];
      switch (state) {
        case TState::Mark:
          left = c == '-';
          i += left ? 1 : 0;
          state = TState::NumberStart;
          break;
        case TState::NumberStart:
          number = 0;
          if (c == '*') {
            if (FNext < FArgs.size()) {
              ++FNext;
            }
            ++i;
            state = TState::AfterNumber;
          } else {
            state = TState::Digits;
          }
          break;
        case TState::Digits:
          if (c >= '0' && c <= '9') {
            number = number * 10u + static_cast<std::uint32_t>(c - '0');
            ++i;
          } else {
            state = TState::AfterNumber;
          }
          break;
        case TState::AfterNumber:
          if (!inPrecision && c == ':') {
            FNext = number;
            ++i;
            state = TState::Mark;
          } else if (!inPrecision && c == '.') {
            width = number;
            inPrecision = hasPrecision = true;
            ++i;
            state = TState::NumberStart;
          } else {
            (inPrecision ? precision : width) = number;
            conversion = c;
            ++i;
            done = true;
          }
          break;
      }
    }
    // The quoted directive: at most 31 bytes, whole characters of the pattern.
    const std::string_view text =
        zel::fuzz::WholeCharacterHead(FPattern.substr(start), std::min<std::size_t>(i - start, 31));
    if (FNext >= FArgs.size()) {
      Fail("No argument for format '" + std::string(text) + "'");
      return true;
    }
    std::string_view arg = FArgs[FNext++];
    if (conversion != 's' && conversion != 'S') {
      Fail("Format '" + std::string(text) + "' invalid or incompatible with argument");
      return true;
    }
    if (hasPrecision) {
      arg = zel::fuzz::WholeCharacterHead(arg, precision);
    }
    const std::uint64_t fill = width > arg.size() ? width - arg.size() : 0;
    if (!left) {
      Put(" ", fill, true);
    }
    Put(arg, arg.size(), false);
    if (left) {
      Put(" ", fill, true);
    }
    return true;
  }

  void Put(std::string_view bytes, std::uint64_t length, bool repeatSpace) {
    if (FResult.Outcome != TOutcome::Text) {
      return;
    }
    FResult.Length += length;
    if (FResult.Length > 0x7FFFFFFF) {
      FResult.Outcome = TOutcome::OutOfMemory;
    } else if (FResult.Length <= kBuildLimit) {
      if (repeatSpace) {
        FResult.Text.append(static_cast<std::size_t>(length), ' ');
      } else {
        FResult.Text.append(bytes);
      }
    }
  }

  void Fail(std::string message) {
    FResult.Outcome = TOutcome::ConvertError;
    FResult.Message = std::move(message);
  }

  std::string_view FPattern;
  std::span<const std::string_view> FArgs;
  std::uint64_t FNext = 0;  // a 32-bit counter, wider here only to compare with the count
  TExpected FResult;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string_view> fields = zel::fuzz::SplitFields(data, size, 5);
  const std::string_view pattern = fields[0];
  const std::span<const std::string_view> args(fields.data() + 1, fields.size() - 1);

  const TExpected expected = TReference(pattern, args).Run();
  if (expected.Outcome == TOutcome::Text && expected.Length > kBuildLimit) {
    return 0;  // valid but too large to build here
  }
  try {
    const std::string result = zel::ExpandPattern(pattern, args);
    Check(expected.Outcome == TOutcome::Text);
    Check(result == expected.Text);
  } catch (const zel::EConvertError& e) {
    Check(expected.Outcome == TOutcome::ConvertError);
    Check(std::string_view(e.what()) == std::string_view(expected.Message.c_str()));
  } catch (const zel::EOutOfMemory&) {
    Check(expected.Outcome == TOutcome::OutOfMemory);
  }
  return 0;
}
