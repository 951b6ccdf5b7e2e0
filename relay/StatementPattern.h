// TStatementPattern: the statement pattern ([sql] Pattern) compiled once into
// an SQL text with "?" parameter markers, so that no text of a datagram ever
// becomes part of the SQL.
//
// The pattern takes the statement arguments of StatementArguments.h (0 the
// message text, 1 to 5 the sender, the time of receipt, facility and
// severity). Every directive becomes a marker whose value is the text the
// directive would have produced from its argument (width, precision and
// justification applied). A directive written directly between two single
// quotes ('%s', '%1:s') takes the quotes with it: the marker replaces the
// whole literal. A directive inside a longer quoted literal ('x%sy'), an
// escape string (E'...'), a quoted name ("..."), a dollar-quoted string
// ($$...$$) or a comment has no parameter form: its "?" would be taken as
// text. MisplacedDirective() tells the statement writer to refuse such a
// pattern without contacting the database.
//
// Thread rules: immutable after construction; BuildValues may run on any
// thread, but each caller brings its own TStatementValues.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/ExpandPattern.h"
#include "relay/StatementArguments.h"

namespace zel {

// Where a directive stands in the SQL text: only outside quotes and comments
// is its "?" a parameter marker.
enum class TDirectivePlace {
  Parameter,           // every directive is a parameter
  InsideLiteral,       // '...' (other than the whole literal) or E'...'
  InsideQuotedName,    // "..."
  InsideDollarQuotes,  // $$...$$ or $tag$...$tag$
  InsideComment,       // -- ... or /* ... */
};

// Values of the markers of one statement, in marker order. The strings keep
// their capacity between datagrams, so the steady state allocates nothing.
struct TStatementValues {
  std::vector<std::string> Values;
  std::size_t Count = 0;  // Values[0..Count) are valid
};

class TStatementPattern {
 public:
  // Parses the pattern once, with the kStatementArgumentCount arguments.
  // Never throws: a pattern error is kept and raised again by every
  // BuildValues call.
  explicit TStatementPattern(std::string_view pattern);

  // False when the pattern cannot be expanded; Sql() is then empty, there are
  // no markers, and BuildValues raises the error.
  bool Valid() const { return FError.empty(); }
  // The expansion error of an invalid pattern ("Format '%d' invalid or
  // incompatible with argument", ...); empty for a valid one.
  const std::string& Error() const { return FError; }
  // The SQL text with "?" markers; empty for an empty or invalid pattern.
  const std::string& Sql() const { return FSql; }
  std::size_t MarkerCount() const { return Valid() ? FMarkers.size() : 0; }
  // Where the first directive that is no parameter stands, or Parameter when
  // every one is. The "?" put for such a directive would not be a parameter
  // marker, so such a pattern must not run.
  TDirectivePlace MisplacedDirective() const { return FMisplaced; }
  // The arguments that the markers take (none for an invalid pattern): only
  // these need to be prepared for BuildValues.
  TArgumentSet UsedArguments() const { return Valid() ? FUsed : 0; }

  // Fills `out` with the marker values for the statement arguments
  // `arguments` (those beyond its end are empty texts). Raises the pattern's
  // EConvertError (as ExpandPattern would with kStatementArgumentCount
  // arguments) or EOutOfMemory when ExpandPattern would; `out.Count` is then 0.
  void BuildValues(std::span<const std::string_view> arguments, TStatementValues& out) const;

  // The statement with each marker replaced by its value and the quotes of a
  // quoted directive put back: what ExpandPattern gives for the same message.
  // For tests and checks only; never executed.
  std::string Render(const TStatementValues& values) const;

 private:
  class TCompiler;  // the parse sink that fills the fields below
  struct TMarker {
    TDirective Format;            // argument, width, precision, justification (Text unused)
    std::uint64_t LiteralBefore;  // expansion bytes of literal text since the previous marker
    std::size_t SqlOffset;        // position of its "?" in FSql
    bool Quoted;                  // took the quotes around it
  };
  std::string FSql;
  // Every directive before the first error: an over-long expansion reaching
  // its limit before the failing directive raises EOutOfMemory instead.
  std::vector<TMarker> FMarkers;
  std::uint64_t FLiteralAfter = 0;  // literal bytes after the last marker (up to an error)
  TDirectivePlace FMisplaced = TDirectivePlace::Parameter;
  TArgumentSet FUsed = 0;
  std::string FError;  // non-empty: EConvertError message to raise
};

// Why every statement of `statement` would fail before it reaches the
// database, or nothing while statements can run: the pattern cannot be
// expanded, or a directive stands where its marker is no parameter.
// `commandName` names the command in the text ("cmd1: ...").
std::optional<std::string> StatementRefusal(const TStatementPattern& statement,
                                            std::string_view commandName);

}  // namespace zel
