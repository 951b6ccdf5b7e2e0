// TStatementPattern: the statement pattern ([sql] Pattern) compiled once into
// an SQL text with "?" parameter markers, so that the message text of a
// datagram never becomes part of the SQL.
//
// Every directive takes argument 0 (the message text) and becomes a marker
// whose value is the text the directive would have produced (width, precision
// and justification applied). A directive written directly between two single
// quotes ('%s') takes the quotes with it: the marker replaces the whole literal.
// A directive inside a longer quoted literal ('x%sy') has no parameter form;
// MarkerInsideLiteral() tells the statement writer to refuse such a pattern
// without contacting the database.
//
// Thread rules: immutable after construction; BuildValues may run on any
// thread, but each caller brings its own TStatementValues.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/ExpandPattern.h"

namespace zel {

// Values of the markers of one statement, in marker order. The strings keep
// their capacity between datagrams, so the steady state allocates nothing.
struct TStatementValues {
  std::vector<std::string> Values;
  std::size_t Count = 0;  // Values[0..Count) are valid
};

class TStatementPattern {
 public:
  // Parses the pattern once. Never throws: a pattern error is kept and
  // raised again by every BuildValues call.
  explicit TStatementPattern(std::string_view pattern);

  // The SQL text with "?" markers; empty for an empty pattern.
  const std::string& Sql() const { return FSql; }
  std::size_t MarkerCount() const { return FDirectives.size(); }
  // True when a directive stands inside a longer quoted literal.
  bool MarkerInsideLiteral() const { return FMarkerInsideLiteral; }

  // Fills `out` with the marker values for `message`. Raises the pattern's
  // EConvertError (as ExpandPattern would with one argument) or EOutOfMemory.
  void BuildValues(std::string_view message, TStatementValues& out) const;

 private:
  struct TMarker {
    bool LeftJustify;
    std::uint32_t Width;
    bool HasPrecision;
    std::uint32_t Precision;
  };
  std::string FSql;
  std::vector<TMarker> FDirectives;
  bool FMarkerInsideLiteral = false;
  std::string FError;  // non-empty: EConvertError message to raise
};

}  // namespace zel
