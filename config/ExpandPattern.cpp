// ExpandPattern: "%" directive expansion over byte texts (see ExpandPattern.h).
#include "config/ExpandPattern.h"

#include "base/Utf8.h"

#include <algorithm>
#include <limits>
#include <new>

namespace zel {
namespace {

// Error messages show at most this many bytes of the failing directive.
constexpr std::size_t kMaxDirectiveInMessage = 31;

// `directive` is the failing directive's text within `pattern`.
[[noreturn]] void RaiseDirectiveError(std::string_view before, std::string_view pattern,
                                      std::string_view directive, std::string_view after) {
  // The cut keeps whole characters. Every byte before the conversion byte is
  // ASCII, so what can be split is a conversion byte that starts a character
  // of the pattern: the quoted text then ends before it.
  const std::string_view rest =
      pattern.substr(static_cast<std::size_t>(directive.data() - pattern.data()));
  directive =
      directive.substr(0, CharacterCut(rest, std::min(directive.size(), kMaxDirectiveInMessage)));
  std::string message;
  message.reserve(before.size() + directive.size() + after.size());
  message.append(before).append(directive).append(after);
  throw EConvertError(message);
}

// The argument as the precision cuts it: never inside a character.
std::string_view Cut(const TDirective& d, std::string_view argument) {
  if (d.HasPrecision && d.Precision < argument.size()) {
    return argument.substr(0, CharacterCut(argument, d.Precision));
  }
  return argument;
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Reads one directive after its "%". Each step that needs a further byte
// returns false when the pattern has ended there: the incomplete directive is
// then dropped with everything after it.
class TDirectiveReader {
 public:
  TDirectiveReader(std::string_view pattern, std::uint32_t argumentCount, std::uint32_t& nextArg)
      : FPattern(pattern), FArgumentCount(argumentCount), FNextArg(nextArg) {}

  // `pos` is the byte after the "%" (which exists); on success it is left
  // after the conversion byte.
  bool Read(std::size_t& pos, TDirective& d, char& conversion) {
    FPos = pos;
    std::uint32_t number = 0;
    for (;;) {
      // The justification is taken afresh after every index.
      d.LeftJustify = FPattern[FPos] == '-';
      if (d.LeftJustify && !Advance()) {
        return false;
      }
      if (!ReadNumber(number)) {
        return false;
      }
      if (FPattern[FPos] != ':') {
        break;
      }
      FNextArg = number;
      if (!Advance()) {
        return false;
      }
    }
    d.Width = number;
    if (FPattern[FPos] == '.') {
      if (!Advance()) {
        return false;
      }
      d.HasPrecision = true;
      if (!ReadNumber(d.Precision)) {
        return false;
      }
    }
    conversion = FPattern[FPos];
    pos = FPos + 1;
    return true;
  }

 private:
  bool Advance() { return ++FPos < FPattern.size(); }

  // A "*" consumes an argument, if one remains, and counts as 0; otherwise a
  // run of digits, possibly empty, accumulated modulo 2^32.
  bool ReadNumber(std::uint32_t& value) {
    value = 0;
    if (FPattern[FPos] == '*') {
      if (FNextArg < FArgumentCount) {
        ++FNextArg;
      }
      return Advance();
    }
    while (IsDigit(FPattern[FPos])) {
      value = value * 10u + static_cast<std::uint32_t>(FPattern[FPos] - '0');
      if (!Advance()) {
        return false;
      }
    }
    return true;
  }

  std::string_view FPattern;
  std::uint32_t FArgumentCount;
  std::uint32_t& FNextArg;
  std::size_t FPos = 0;
};

[[noreturn]] void RaiseOutOfMemory() {
  throw EOutOfMemory();
}

// First pass of ExpandPattern: the exact result length, so the result is
// allocated once. Stops at the point where the length passes the limit, as a
// bounded expansion would, before any later directive is examined.
class TMeasureSink final : public TPatternSink {
 public:
  explicit TMeasureSink(std::span<const std::string_view> arguments) : FArguments(arguments) {}
  void Literal(std::string_view bytes) override { Add(bytes.size()); }
  void Directive(const TDirective& d) override { Add(FormattedLength(d, FArguments[d.ArgIndex])); }
  std::size_t Total() const { return static_cast<std::size_t>(FTotal); }

 private:
  void Add(std::uint64_t n) {
    FTotal += n;
    if (FTotal > kMaxTextLength) {
      RaiseOutOfMemory();
    }
  }
  std::span<const std::string_view> FArguments;
  std::uint64_t FTotal = 0;
};

class TAppendSink final : public TPatternSink {
 public:
  TAppendSink(std::span<const std::string_view> arguments, std::string& out)
      : FArguments(arguments), FOut(out) {}
  void Literal(std::string_view bytes) override { FOut.append(bytes); }
  void Directive(const TDirective& d) override { AppendFormatted(d, FArguments[d.ArgIndex], FOut); }

 private:
  std::span<const std::string_view> FArguments;
  std::string& FOut;
};

}  // namespace

void ParsePattern(std::string_view pattern, std::uint32_t argumentCount, TPatternSink& sink) {
  const std::size_t n = pattern.size();
  std::uint32_t nextArg = 0;
  std::size_t literalStart = 0;
  std::size_t pos = 0;
  while (pos < n) {
    if (pattern[pos] != '%') {
      ++pos;
      continue;
    }
    if (pos + 1 == n) {
      break;  // a lone "%" at the end produces nothing
    }
    if (pattern[pos + 1] == '%') {
      // "%%": the literal run takes the first "%", the second is skipped.
      sink.Literal(pattern.substr(literalStart, pos + 1 - literalStart));
      pos += 2;
      literalStart = pos;
      continue;
    }
    if (pos > literalStart) {
      sink.Literal(pattern.substr(literalStart, pos - literalStart));
    }
    const std::size_t start = pos;
    ++pos;
    TDirective d;
    char conversion = 0;
    if (!TDirectiveReader(pattern, argumentCount, nextArg).Read(pos, d, conversion)) {
      return;  // incomplete directive at the end: dropped, no error
    }
    d.Text = pattern.substr(start, pos - start);
    if (nextArg >= argumentCount) {
      RaiseDirectiveError("No argument for format '", pattern, d.Text, "'");
    }
    d.ArgIndex = nextArg++;
    if (conversion != 's' && conversion != 'S') {
      RaiseDirectiveError("Format '", pattern, d.Text, "' invalid or incompatible with argument");
    }
    sink.Directive(d);
    literalStart = pos;
  }
  if (pos > literalStart) {
    sink.Literal(pattern.substr(literalStart, pos - literalStart));
  }
}

std::uint64_t FormattedLength(const TDirective& d, std::string_view argument) {
  return std::max<std::uint64_t>(Cut(d, argument).size(), d.Width);
}

void AppendFormatted(const TDirective& d, std::string_view argument, std::string& out) {
  argument = Cut(d, argument);
  const std::size_t fill = d.Width > argument.size() ? d.Width - argument.size() : 0;
  if (out.size() + argument.size() + fill > kMaxTextLength) {
    RaiseOutOfMemory();
  }
  try {
    out.reserve(out.size() + argument.size() + fill);
  } catch (const std::bad_alloc&) {
    RaiseOutOfMemory();
  }
  if (!d.LeftJustify) {
    out.append(fill, ' ');
  }
  out.append(argument);
  if (d.LeftJustify) {
    out.append(fill, ' ');
  }
}

std::string ExpandPattern(std::string_view pattern, std::span<const std::string_view> arguments) {
  const auto count = static_cast<std::uint32_t>(
      std::min<std::size_t>(arguments.size(), std::numeric_limits<std::uint32_t>::max()));
  TMeasureSink measure(arguments);
  ParsePattern(pattern, count, measure);
  std::string result;
  try {
    result.reserve(measure.Total());
  } catch (const std::bad_alloc&) {
    RaiseOutOfMemory();
  }
  TAppendSink append(arguments, result);
  ParsePattern(pattern, count, append);
  return result;
}

}  // namespace zel
