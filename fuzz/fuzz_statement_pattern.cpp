// Fuzz target for TStatementPattern. Input: pattern, 0x01, message. The
// statement arguments are the message's (its leading priority giving facility
// and severity) with a fixed sender and time of receipt.
//
// Invariants: the SQL text, the number of markers and where the first
// directive that is no parameter stands all equal what an independent model
// of quotes and comments (QuoteModel.h) makes of the pattern alone, and the
// SQL is never longer than the pattern; the statement with its values filled
// in is exactly what ExpandPattern gives, errors included; and a pattern of
// single-quoted literals whose markers all stand outside them has exactly its
// markers as "?" outside quotes.
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/ExpandPattern.h"
#include "fuzz/FuzzInput.h"
#include "fuzz/QuoteModel.h"
#include "relay/StatementArguments.h"
#include "relay/StatementPattern.h"

namespace {

using zel::fuzz::Check;

constexpr std::uint64_t kBuildLimit = 1u << 16;

// Counts "?" outside and inside single-quoted literals of SQL text. A '' in a
// literal flips the state twice with nothing between, so a plain toggle is exact.
void CountMarks(std::string_view sql, std::size_t& outside, std::size_t& inside) {
  bool quoted = false;
  outside = inside = 0;
  for (const char c : sql) {
    if (c == '\'') {
      quoted = !quoted;
    } else if (c == '?') {
      ++(quoted ? inside : outside);
    }
  }
}

// The expanded length, to keep huge but valid results out of the fuzzer's way.
class TMeasure final : public zel::TPatternSink {
 public:
  explicit TMeasure(std::span<const std::string_view> arguments) : FArguments(arguments) {}
  void Literal(std::string_view bytes) override { Total += bytes.size(); }
  void Directive(const zel::TDirective& d) override {
    Total += zel::FormattedLength(d, FArguments[d.ArgIndex]);
  }
  std::uint64_t Total = 0;

 private:
  std::span<const std::string_view> FArguments;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string_view> fields = zel::fuzz::SplitFields(data, size, 2);
  const std::string_view pattern = fields[0];
  const std::string message(fields.size() > 1 ? fields[1] : std::string_view());

  const zel::TStatementPattern compiled(pattern);
  Check(compiled.Sql().size() <= pattern.size());
  Check(compiled.Valid() || (compiled.Sql().empty() && compiled.MarkerCount() == 0));
  if (compiled.Valid()) {
    const zel::fuzz::TQuoteModel model = zel::fuzz::ModelOf(zel::fuzz::PatternItems(pattern));
    Check(compiled.Sql() == model.Sql);
    Check(compiled.MarkerCount() == model.Markers);
    Check(compiled.MisplacedDirective() == model.Misplaced);
  }

  zel::TStatementArguments builder;
  const std::span<const std::string_view> arguments =
      builder.Set(message, zel::TSenderAddress::FromIPv4(0xC0000207u), 514,
                  std::chrono::system_clock::time_point());
  TMeasure measure(arguments);
  try {
    zel::ParsePattern(pattern, zel::kStatementArgumentCount, measure);
  } catch (const zel::EConvertError&) {
    // ExpandPattern and BuildValues must both raise it; compared below.
  }
  if (measure.Total > kBuildLimit && measure.Total <= zel::kMaxTextLength) {
    return 0;
  }

  std::string expected;
  std::string expectedError;
  bool expectedOutOfMemory = false;
  try {
    expected = zel::ExpandPattern(pattern, arguments);
  } catch (const zel::EConvertError& e) {
    expectedError = e.what();
  } catch (const zel::EOutOfMemory&) {
    expectedOutOfMemory = true;
  }

  zel::TStatementValues values;
  try {
    compiled.BuildValues(arguments, values);
    Check(expectedError.empty() && !expectedOutOfMemory);
  } catch (const zel::EConvertError& e) {
    Check(!compiled.Valid() && expectedError == e.what());
    Check(values.Count == 0);
    return 0;
  } catch (const zel::EOutOfMemory&) {
    Check(expectedOutOfMemory && values.Count == 0);
    return 0;
  }
  Check(compiled.Valid());
  Check(values.Count == compiled.MarkerCount());
  Check(compiled.Render(values) == expected);
  // Building again reuses the storage and gives the same values.
  const std::vector<std::string> first(values.Values.begin(),
                                       values.Values.begin() + static_cast<long>(values.Count));
  compiled.BuildValues(arguments, values);
  Check(std::equal(first.begin(), first.end(), values.Values.begin()));

  // Single quotes alone: no quoted names, dollar quotes, escape strings or
  // comments, which CountMarks does not know.
  const bool singleQuotesOnly = pattern.find_first_of("\"$\\") == std::string_view::npos &&
                                pattern.find("--") == std::string_view::npos &&
                                pattern.find("/*") == std::string_view::npos;
  if (compiled.MisplacedDirective() == zel::TDirectivePlace::Parameter && singleQuotesOnly &&
      pattern.find('?') == std::string_view::npos) {
    std::size_t outside = 0;
    std::size_t inside = 0;
    CountMarks(compiled.Sql(), outside, inside);
    Check(outside == compiled.MarkerCount() && inside == 0);
  }
  return 0;
}
