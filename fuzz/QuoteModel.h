// An independent model of where the directives of a statement pattern stand,
// for the fuzz targets: which become parameters, which are refused (and for
// what), and the SQL text the statement compiler must make of the pattern
// alone. The compiler follows a lexer state byte by byte while it builds the
// SQL; the model instead scans the whole pattern at once, token by token
// (a quoted text from its opening to its closing character, a comment from its
// opening to its end), so the two share nothing but the pattern parser
// (ParsePattern, checked on its own by the expand_pattern target).
//
// The pattern is seen as the compiler sees it: literal bytes, and each
// directive as one item that is no byte. A directive therefore breaks every
// two-byte token ("-" "-", "/" "*", "*" "/", a doubled quote, "$" and its tag).
// The rules:
// - outside quoted text and comments a directive is a parameter ("?");
// - quoted texts are the rows of kQuotedTexts: a doubled quote inside stands
//   for itself, an escape string's backslash takes the next byte with it, and
//   a plain string literal holding nothing but one directive ('%s') becomes
//   the parameter, quotes and all; any other directive inside is refused;
// - $tag$ ... $tag$ (the tag letters, digits after the first, or nothing),
//   where the "$" does not continue a word; -- to the end of the line; /* */,
//   nested: a directive inside is refused;
// - a refused directive keeps its "?" in the SQL; the first one refused names
//   the place.
// A new kind of quoted text is one more row of kQuotedTexts.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "config/ExpandPattern.h"
#include "relay/StatementPattern.h"

namespace zel::fuzz {

struct TQuotedText {
  char Quote;  // opens and closes it; doubled inside, it is the character itself
  // Only right after an E or e that is a word of its own (E'...').
  bool AfterLoneE;
  // A backslash inside takes the next byte with it (\' is no end).
  bool BackslashEscapes;
  // A text of nothing but one directive is replaced by the parameter.
  bool LoneDirectiveIsParameter;
  TDirectivePlace Place;  // of any other directive inside
};

// Tried in order at an opening character: the first that applies wins.
inline constexpr TQuotedText kQuotedTexts[] = {
    {'\'', true, true, false, TDirectivePlace::InsideLiteral},      // escape string E'...'
    {'\'', false, false, true, TDirectivePlace::InsideLiteral},     // string literal '...'
    {'"', false, false, false, TDirectivePlace::InsideQuotedName},  // quoted name "..."
};

// The pattern as the compiler sees it: each literal byte as its value
// (0..255), each directive as kDirective.
inline constexpr int kDirective = -1;
using TPatternItems = std::vector<int>;

// Raises EConvertError where ParsePattern does.
inline TPatternItems PatternItems(std::string_view pattern) {
  class TSink final : public TPatternSink {
   public:
    void Literal(std::string_view bytes) override {
      for (const char c : bytes) {
        Items.push_back(static_cast<unsigned char>(c));
      }
    }
    void Directive(const TDirective& /*d*/) override { Items.push_back(kDirective); }
    TPatternItems Items;
  } sink;
  ParsePattern(pattern, kStatementArgumentCount, sink);
  return std::move(sink.Items);
}

struct TQuoteModel {
  std::string Sql;                                         // what the compiler must produce
  std::size_t Markers = 0;                                 // every directive gives one "?"
  TDirectivePlace Misplaced = TDirectivePlace::Parameter;  // of the first refused one
};

class TQuoteModeller {
 public:
  explicit TQuoteModeller(const TPatternItems& items) : FItems(items), FSize(items.size()) {}

  TQuoteModel Run() {
    while (FAt < FSize) {
      if (FItems[FAt] == kDirective) {
        Emit(FAt++);
      } else if (Is(FAt, '-') && Is(FAt + 1, '-')) {
        std::size_t end = FAt + 2;
        while (end < FSize && !Is(end, '\n')) {
          ++end;
        }
        EmitInside(end < FSize ? end + 1 : FSize, TDirectivePlace::InsideComment);
      } else if (Is(FAt, '/') && Is(FAt + 1, '*')) {
        EmitInside(BlockCommentEnd(), TDirectivePlace::InsideComment);
      } else if (const TQuotedText* text = QuotedTextAt(); text != nullptr) {
        QuotedText(*text);
      } else if (Is(FAt, '$') && !WordByteAt(FAt - 1)) {
        DollarQuoteOrSign();
      } else {
        Emit(FAt++);
      }
    }
    return FModel;
  }

 private:
  bool Is(std::size_t at, char c) const {
    return at < FSize && FItems[at] == static_cast<unsigned char>(c);
  }
  static bool IsLetter(int item) {
    return (item >= 'a' && item <= 'z') || (item >= 'A' && item <= 'Z') || item == '_' ||
           item >= 0x80;
  }
  static bool IsDigit(int item) { return item >= '0' && item <= '9'; }
  // Whether the item at `at` continues a word (before the start: no).
  bool WordByteAt(std::size_t at) const {
    if (at >= FSize) {
      return false;  // also the position before the first item
    }
    const int item = FItems[at];
    return IsLetter(item) || IsDigit(item) || item == '$';
  }

  void Emit(std::size_t at) {
    if (FItems[at] == kDirective) {
      FModel.Sql += '?';
      ++FModel.Markers;
    } else {
      FModel.Sql += static_cast<char>(FItems[at]);
    }
  }
  // Emits the items up to `end`, refusing each directive among them.
  void EmitInside(std::size_t end, TDirectivePlace place) {
    for (; FAt < end; ++FAt) {
      if (FItems[FAt] == kDirective && FModel.Misplaced == TDirectivePlace::Parameter) {
        FModel.Misplaced = place;
      }
      Emit(FAt);
    }
  }

  // The end of the block comment that opens at FAt: after the "*/" that
  // closes it, nesting counted, or the end of the pattern.
  std::size_t BlockCommentEnd() const {
    std::size_t depth = 1;
    std::size_t at = FAt + 2;
    while (at < FSize) {
      if (Is(at, '/') && Is(at + 1, '*')) {
        ++depth;
        at += 2;
      } else if (Is(at, '*') && Is(at + 1, '/')) {
        at += 2;
        if (--depth == 0) {
          return at;
        }
      } else {
        ++at;
      }
    }
    return FSize;
  }

  const TQuotedText* QuotedTextAt() const {
    for (const TQuotedText& text : kQuotedTexts) {
      if (!Is(FAt, text.Quote)) {
        continue;
      }
      const bool loneE =
          FAt > 0 && (Is(FAt - 1, 'E') || Is(FAt - 1, 'e')) && !(FAt > 1 && WordByteAt(FAt - 2));
      if (text.AfterLoneE && !loneE) {
        continue;
      }
      return &text;
    }
    return nullptr;
  }

  void QuotedText(const TQuotedText& text) {
    const char quote = text.Quote;
    if (text.LoneDirectiveIsParameter && FAt + 1 < FSize && FItems[FAt + 1] == kDirective &&
        Is(FAt + 2, quote) && !Is(FAt + 3, quote)) {
      Emit(FAt + 1);
      FAt += 3;
      return;
    }
    std::size_t end = FAt + 1;
    bool escaped = false;  // the next byte goes with a backslash
    while (end < FSize) {
      const int item = FItems[end];
      if (item == kDirective) {
        ++end;  // a directive is no byte: a pending escape waits for one
      } else if (escaped) {
        escaped = false;
        ++end;
      } else if (text.BackslashEscapes && item == '\\') {
        escaped = true;
        ++end;
      } else if (item == static_cast<unsigned char>(quote)) {
        if (!Is(end + 1, quote)) {
          ++end;
          break;
        }
        end += 2;
      } else {
        ++end;
      }
    }
    EmitInside(end, text.Place);
  }

  // At a "$" that does not continue a word: a dollar quote when a tag follows
  // and is closed by "$", else the sign alone.
  void DollarQuoteOrSign() {
    std::size_t tagEnd = FAt + 1;
    while (tagEnd < FSize &&
           (IsLetter(FItems[tagEnd]) || (IsDigit(FItems[tagEnd]) && tagEnd > FAt + 1))) {
      ++tagEnd;
    }
    if (!Is(tagEnd, '$')) {
      Emit(FAt++);
      return;
    }
    const std::size_t tagLength = tagEnd + 1 - FAt;
    std::size_t end = FSize;
    for (std::size_t at = tagEnd + 1; at + tagLength <= FSize; ++at) {
      bool same = true;
      for (std::size_t k = 0; k < tagLength && same; ++k) {
        same = FItems[at + k] == FItems[FAt + k];
      }
      if (same) {
        end = at + tagLength;
        break;
      }
    }
    EmitInside(end, TDirectivePlace::InsideDollarQuotes);
  }

  const TPatternItems& FItems;
  const std::size_t FSize;
  std::size_t FAt = 0;
  TQuoteModel FModel;
};

inline TQuoteModel ModelOf(const TPatternItems& items) {
  return TQuoteModeller(items).Run();
}

}  // namespace zel::fuzz
