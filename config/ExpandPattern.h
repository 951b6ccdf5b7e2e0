// ExpandPattern: builds a text from a pattern with "%" directives and an
// ordered list of byte-text arguments.
//
// Directive syntax: "%" [index ":"]... ["-"] [width] ["." precision] conversion,
// where index, width and precision are decimal digits (wrapping modulo 2^32)
// or "*" (which consumes an argument and counts as 0). Only "s"/"S" convert;
// "%%" is a literal percent; an incomplete directive at the end of the pattern
// is dropped without an error. Bytes pass through unchanged, NUL and
// 0x80-0xFF included; the only place characters matter is a cut: the
// precision and the directive quoted in an error message never split a UTF-8
// sequence (see CharacterCut), so a cut value reads as whole characters.
//
// The parser is exposed through TPatternSink so that the statement writer can
// turn directives into parameter markers while sharing every syntax rule.
//
// Thread rules: reentrant, no shared state.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zel {

// A malformed directive: "No argument for format '%s'" or
// "Format '%s' invalid or incompatible with argument", with the directive's
// text cut to 31 bytes (less where that would split a character).
class EConvertError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The result does not fit in memory or exceeds the largest text (2^31 - 1 bytes).
class EOutOfMemory : public std::runtime_error {
 public:
  EOutOfMemory() : std::runtime_error("Out of memory") {}
};

// One complete directive as read from the pattern.
struct TDirective {
  std::uint32_t ArgIndex = 0;   // the argument it takes
  bool LeftJustify = false;     // "-" given after the introducer or an index
  std::uint32_t Width = 0;      // 0 when none is written
  bool HasPrecision = false;    // "." given
  std::uint32_t Precision = 0;  // valid when HasPrecision
  std::string_view Text;        // the directive's bytes, "%" through conversion
};

// Receives the pieces of an expansion in pattern order.
class TPatternSink {
 public:
  virtual ~TPatternSink() = default;
  // Literal bytes of the pattern ("%%" arrives as "%").
  virtual void Literal(std::string_view bytes) = 0;
  // A valid directive that takes argument `d.ArgIndex` (already checked to exist).
  virtual void Directive(const TDirective& d) = 0;
};

// Walks `pattern` with `argumentCount` arguments, calling the sink for every
// literal run and every valid directive. Raises EConvertError at the first
// malformed directive. "*" consumes arguments without looking at them.
void ParsePattern(std::string_view pattern, std::uint32_t argumentCount, TPatternSink& sink);

// The largest text: results longer than this raise EOutOfMemory.
inline constexpr std::uint64_t kMaxTextLength = 0x7FFFFFFF;

// The number of bytes AppendFormatted would append, computed without building them.
std::uint64_t FormattedLength(const TDirective& d, std::string_view argument);

// Appends the directive's formatted argument (precision cut, backed off to the
// start of a UTF-8 sequence it would split; width fill in bytes;
// justification) to `out`. Raises EOutOfMemory when `out` would exceed
// kMaxTextLength or memory cannot be had.
void AppendFormatted(const TDirective& d, std::string_view argument, std::string& out);

// The expansion of `pattern` with `arguments`. Raises EConvertError at the
// first malformed directive, EOutOfMemory when the result would exceed
// kMaxTextLength or memory cannot be had. Allocates nothing but the result.
std::string ExpandPattern(std::string_view pattern, std::span<const std::string_view> arguments);

}  // namespace zel
