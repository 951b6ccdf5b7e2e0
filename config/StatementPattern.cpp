// TStatementPattern: the statement pattern compiled to SQL with "?" markers
// (see StatementPattern.h).
#include "config/StatementPattern.h"

namespace zel {

// Builds FSql from the literal pieces of the pattern and a "?" for every
// directive, following the single-quote state of the SQL built so far to tell
// a directive standing alone between quotes ('%s') from one inside a longer
// literal. Inside a literal, '' is an escaped quote, not its end.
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
      Track(c, FTarget.FSql.size());
      FTarget.FSql.push_back(c);
    }
  }

  void Directive(const TDirective& d) override {
    if (FQuote == EQuote::AfterQuote) {
      FQuote = EQuote::Outside;  // that quote closed the literal
    }
    bool quoted = false;
    if (FQuote == EQuote::Inside) {
      quoted = FOpenedAt + 1 == FTarget.FSql.size() && ClosesRightAfter(d);
      if (!quoted) {
        FTarget.FMarkerInsideLiteral = true;
      }
    }
    if (quoted) {
      FTarget.FSql.pop_back();
      FQuote = EQuote::Outside;
      FSkipClosingQuote = true;
    }
    TDirective format = d;
    format.Text = {};
    FTarget.FMarkers.push_back(TMarker{format, FLiteralBytes, FTarget.FSql.size(), quoted});
    FLiteralBytes = 0;
    FTarget.FSql.push_back('?');
  }

  std::uint64_t LiteralBytes() const { return FLiteralBytes; }

 private:
  enum class EQuote { Outside, Inside, AfterQuote };

  void Track(char c, std::size_t at) {
    switch (FQuote) {
      case EQuote::Outside:
        if (c == '\'') {
          FQuote = EQuote::Inside;
          FOpenedAt = at;
        }
        break;
      case EQuote::Inside:
        if (c == '\'') {
          FQuote = EQuote::AfterQuote;
        }
        break;
      case EQuote::AfterQuote:
        // A second quote is an escaped one; anything else follows the literal.
        FQuote = c == '\'' ? EQuote::Inside : EQuote::Outside;
        break;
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
  EQuote FQuote = EQuote::Outside;
  std::size_t FOpenedAt = 0;
  bool FSkipClosingQuote = false;
  std::uint64_t FLiteralBytes = 0;
};

TStatementPattern::TStatementPattern(std::string_view pattern) {
  TCompiler compiler(pattern, *this);
  try {
    ParsePattern(pattern, 1, compiler);
  } catch (const EConvertError& e) {
    FError = e.what();
    FSql.clear();
    FMarkerInsideLiteral = false;
  }
  FLiteralAfter = compiler.LiteralBytes();
}

void TStatementPattern::BuildValues(std::string_view message, TStatementValues& out) const {
  out.Count = 0;
  // The same limit, checked in the same order, as ExpandPattern's.
  std::uint64_t total = 0;
  for (const TMarker& m : FMarkers) {
    total += m.LiteralBefore;
    if (total > kMaxTextLength) {
      throw EOutOfMemory();
    }
    total += FormattedLength(m.Format, message);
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
    AppendFormatted(FMarkers[i].Format, message, out.Values[i]);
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

}  // namespace zel
