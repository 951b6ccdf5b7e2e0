// TStatementPattern: the statement pattern compiled to SQL with "?" markers
// (see StatementPattern.h).
#include "relay/StatementPattern.h"

namespace zel {

namespace {

bool IsLetter(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
}

bool IsDigit(unsigned char c) {
  return c >= '0' && c <= '9';
}

// A byte that continues a word (a name, a keyword or a number): after one,
// "$" and "E'" belong to that word and start nothing.
bool IsWordByte(unsigned char c) {
  return IsLetter(c) || IsDigit(c) || c == '$';
}

}  // namespace

// Builds FSql from the literal pieces of the pattern and a "?" for every
// directive, following the SQL built so far with a small lexer, so that each
// directive is known to stand where a parameter marker can stand, or not:
// - '...' literals ('' inside is an escaped quote); a directive alone between
//   its quotes ('%s') takes them with it: the marker replaces the literal;
// - E'...' escape strings (backslash escapes too), "..." quoted names ("" an
//   escaped quote), $$...$$ and $tag$...$tag$ dollar-quoted strings;
// - -- comments to the end of the line and /* */ comments, nested.
// Anywhere but outside all of these, a "?" is not a parameter marker: the
// driver would take it as text, so such a directive is recorded as misplaced.
// Where SQL dialects differ, the reading that calls more text quoted or
// commented wins: a pattern is refused rather than let a "?" through.
class TStatementPattern::TCompiler final : public TPatternSink {
 public:
  TCompiler(std::string_view pattern, TStatementPattern& target)
      : FPattern(pattern), FTarget(target) {}

  void Literal(std::string_view bytes) override {
    FLiteralBytes += bytes.size();
    if (FSkipClosingQuote) {
      // The closing quote of a quoted directive went with its marker.
      bytes.remove_prefix(1);
      FSkipClosingQuote = false;
    }
    for (const char c : bytes) {
      FTarget.FSql.push_back(c);
      Track(static_cast<unsigned char>(c));
    }
  }

  void Directive(const TDirective& d) override {
    // A directive ends whatever a lone byte before it had begun to open, and
    // a quote right before it closed its literal.
    switch (FState) {
      case TState::SingleAfterQuote:
      case TState::EscapeAfterQuote:
      case TState::DoubleAfterQuote:
      case TState::DollarTag:
        FState = TState::Outside;
        break;
      default:
        break;
    }
    FPending = 0;
    bool quoted = false;
    switch (FState) {
      case TState::Outside:
        break;
      case TState::Single:
        quoted = FOpenedAt + 1 == FTarget.FSql.size() && ClosesRightAfter(d);
        if (!quoted) {
          Misplaced(TDirectivePlace::InsideLiteral);
        }
        break;
      case TState::Escape:
      case TState::EscapeBackslash:
        Misplaced(TDirectivePlace::InsideLiteral);
        break;
      case TState::Double:
        Misplaced(TDirectivePlace::InsideQuotedName);
        break;
      case TState::Dollar:
        Misplaced(TDirectivePlace::InsideDollarQuotes);
        break;
      case TState::LineComment:
      case TState::BlockComment:
        Misplaced(TDirectivePlace::InsideComment);
        break;
      default:
        break;
    }
    if (quoted) {
      FTarget.FSql.pop_back();
      FState = TState::Outside;
      FSkipClosingQuote = true;
    }
    TDirective format = d;
    format.Text = {};
    FTarget.FUsed |= TArgumentSet{1} << d.ArgIndex;
    FTarget.FMarkers.push_back(TMarker{format, FLiteralBytes, FTarget.FSql.size(), quoted});
    FLiteralBytes = 0;
    FTarget.FSql.push_back('?');
  }

  std::uint64_t LiteralBytes() const { return FLiteralBytes; }

 private:
  enum class TState {
    Outside,
    Single,            // in '...'
    SingleAfterQuote,  // a quote in '...': its end, or the first of ''
    Escape,            // in E'...'
    EscapeBackslash,   // after a backslash in E'...'
    EscapeAfterQuote,
    Double,  // in "..."
    DoubleAfterQuote,
    DollarTag,  // after a "$" that may open a dollar quote
    Dollar,     // in $tag$...$tag$
    LineComment,
    BlockComment,
  };

  // The byte before `at` in the SQL, or 0 at its start.
  unsigned char Before(std::size_t at) const {
    return at == 0 ? 0 : static_cast<unsigned char>(FTarget.FSql[at - 1]);
  }

  // `c` has just been appended to FSql.
  void Track(unsigned char c) {
    const std::size_t at = FTarget.FSql.size() - 1;
    switch (FState) {
      case TState::Outside:
        TrackOutside(c, at);
        break;
      case TState::Single:
        if (c == '\'') {
          FState = TState::SingleAfterQuote;
        }
        break;
      case TState::SingleAfterQuote:
        AfterQuote(c, at, '\'', TState::Single);
        break;
      case TState::Escape:
        if (c == '\\') {
          FState = TState::EscapeBackslash;
        } else if (c == '\'') {
          FState = TState::EscapeAfterQuote;
        }
        break;
      case TState::EscapeBackslash:
        FState = TState::Escape;
        break;
      case TState::EscapeAfterQuote:
        AfterQuote(c, at, '\'', TState::Escape);
        break;
      case TState::Double:
        if (c == '"') {
          FState = TState::DoubleAfterQuote;
        }
        break;
      case TState::DoubleAfterQuote:
        AfterQuote(c, at, '"', TState::Double);
        break;
      case TState::DollarTag:
        if (c == '$') {
          FTag.assign(FTarget.FSql, FTagStart, at + 1 - FTagStart);
          FBodyStart = at + 1;
          FState = TState::Dollar;
        } else if (!(IsLetter(c) || (IsDigit(c) && at > FTagStart + 1))) {
          // Not a tag ("$1" is a positional parameter): an ordinary "$".
          FState = TState::Outside;
          TrackOutside(c, at);
        }
        break;
      case TState::Dollar:
        if (c == '$' && at + 1 >= FBodyStart + FTag.size() &&
            FTarget.FSql.compare(at + 1 - FTag.size(), FTag.size(), FTag) == 0) {
          FState = TState::Outside;
        }
        break;
      case TState::LineComment:
        if (c == '\n') {
          FState = TState::Outside;
        }
        break;
      case TState::BlockComment:
        if (FPending == '/' && c == '*') {
          ++FDepth;
          FPending = 0;
        } else if (FPending == '*' && c == '/') {
          FPending = 0;
          if (--FDepth == 0) {
            FState = TState::Outside;
          }
        } else {
          FPending = c;
        }
        break;
    }
  }

  // The byte after a quote met inside quotes: a second quote makes the pair
  // an escaped one and the quoted text goes on (`inside`); anything else
  // follows the closed text.
  void AfterQuote(unsigned char c, std::size_t at, unsigned char quote, TState inside) {
    if (c == quote) {
      FState = inside;
    } else {
      FState = TState::Outside;
      TrackOutside(c, at);
    }
  }

  void TrackOutside(unsigned char c, std::size_t at) {
    const unsigned char pending = FPending;
    FPending = 0;
    if (pending == '-' && c == '-') {
      FState = TState::LineComment;
    } else if (pending == '/' && c == '*') {
      FState = TState::BlockComment;
      FDepth = 1;
    } else if (c == '\'') {
      // E'...' when the E is a word of its own.
      const unsigned char before = Before(at);
      if ((before == 'E' || before == 'e') && !IsWordByte(Before(at - 1))) {
        FState = TState::Escape;
      } else {
        FState = TState::Single;
        FOpenedAt = at;
      }
    } else if (c == '"') {
      FState = TState::Double;
    } else if (c == '$' && !IsWordByte(Before(at))) {
      FState = TState::DollarTag;
      FTagStart = at;
    } else if (c == '-' || c == '/') {
      FPending = c;
    }
  }

  void Misplaced(TDirectivePlace place) {
    if (FTarget.FMisplaced == TDirectivePlace::Parameter) {
      FTarget.FMisplaced = place;
    }
  }

  // The pattern byte right after the directive is a quote that ends the
  // literal (not the first of an escaped pair).
  bool ClosesRightAfter(const TDirective& d) const {
    const auto after = static_cast<std::size_t>(d.Text.data() - FPattern.data()) + d.Text.size();
    return after < FPattern.size() && FPattern[after] == '\'' &&
           (after + 1 == FPattern.size() || FPattern[after + 1] != '\'');
  }

  std::string_view FPattern;
  TStatementPattern& FTarget;
  TState FState = TState::Outside;
  // Outside: a "-" or "/" that may open a comment; in a block comment: the
  // previous byte, for "/*" and "*/".
  unsigned char FPending = 0;
  std::size_t FOpenedAt = 0;  // the opening quote of the current '...'
  std::size_t FTagStart = 0;  // the "$" that may open a dollar quote
  std::string FTag;           // "$tag$" of the current dollar quote
  std::size_t FBodyStart = 0;
  std::size_t FDepth = 0;  // of nested block comments
  bool FSkipClosingQuote = false;
  std::uint64_t FLiteralBytes = 0;
};

TStatementPattern::TStatementPattern(std::string_view pattern) {
  TCompiler compiler(pattern, *this);
  try {
    ParsePattern(pattern, kStatementArgumentCount, compiler);
  } catch (const EConvertError& e) {
    FError = e.what();
    FSql.clear();
    FMisplaced = TDirectivePlace::Parameter;
  }
  FLiteralAfter = compiler.LiteralBytes();
}

void TStatementPattern::BuildValues(std::span<const std::string_view> arguments,
                                    TStatementValues& out) const {
  out.Count = 0;
  const auto argument = [arguments](const TMarker& m) {
    return m.Format.ArgIndex < arguments.size() ? arguments[m.Format.ArgIndex] : std::string_view();
  };
  // The same limit, checked in the same order, as ExpandPattern's.
  std::uint64_t total = 0;
  for (const TMarker& m : FMarkers) {
    total += m.LiteralBefore;
    if (total > kMaxTextLength) {
      throw EOutOfMemory();
    }
    total += FormattedLength(m.Format, argument(m));
    if (total > kMaxTextLength) {
      throw EOutOfMemory();
    }
  }
  if (total + FLiteralAfter > kMaxTextLength) {
    throw EOutOfMemory();
  }
  if (!FError.empty()) {
    throw EConvertError(FError);
  }
  if (out.Values.size() < FMarkers.size()) {
    out.Values.resize(FMarkers.size());
  }
  for (std::size_t i = 0; i < FMarkers.size(); ++i) {
    out.Values[i].clear();
    AppendFormatted(FMarkers[i].Format, argument(FMarkers[i]), out.Values[i]);
  }
  out.Count = FMarkers.size();
}

std::string TStatementPattern::Render(const TStatementValues& values) const {
  std::string text;
  if (!Valid()) {
    return text;
  }
  std::size_t from = 0;
  for (std::size_t i = 0; i < FMarkers.size() && i < values.Count; ++i) {
    const TMarker& m = FMarkers[i];
    text.append(FSql, from, m.SqlOffset - from);
    if (m.Quoted) {
      text.push_back('\'');
    }
    text.append(values.Values[i]);
    if (m.Quoted) {
      text.push_back('\'');
    }
    from = m.SqlOffset + 1;
  }
  text.append(FSql, from);
  return text;
}

// The refusal for `statement`, or nothing. Each cause a statement can be
// refused for before it runs is checked here; the first one found wins.
std::optional<std::string> StatementRefusal(const TStatementPattern& statement,
                                            std::string_view commandName) {
  // A pattern that cannot be expanded would fail for every datagram alike:
  // its expansion error is the reason.
  if (!statement.Valid()) {
    return statement.Error();
  }
  // The marker of a directive that stands inside quotes or a comment would
  // not be a parameter: the SQL would carry a literal "?" and the message
  // would be lost, or, spliced in as text, could change what the statement
  // does. Neither is acceptable, so such a statement is refused like an
  // empty one.
  const auto refusal = [&](std::string_view why) { return std::string(commandName) += why; };
  switch (statement.MisplacedDirective()) {
    case TDirectivePlace::Parameter:
      break;
    case TDirectivePlace::InsideLiteral:
      return refusal(
          ": the statement pattern puts the message inside a quoted literal; "
          "write the directive alone between the quotes ('%s') or unquoted");
    case TDirectivePlace::InsideQuotedName:
      return refusal(
          ": the statement pattern puts the message inside double quotes, which quote a "
          "name; write the directive alone between single quotes ('%s') or unquoted");
    case TDirectivePlace::InsideDollarQuotes:
      return refusal(
          ": the statement pattern puts the message inside a dollar-quoted string; "
          "write the directive alone between single quotes ('%s') or unquoted");
    case TDirectivePlace::InsideComment:
      return refusal(
          ": the statement pattern puts the message inside a comment; "
          "write the directive outside it");
  }
  return std::nullopt;
}

}  // namespace zel
