// Secrets in memory: the password and the texts that hold it (the
// configuration file's bytes, the connection string) are overwritten with
// zeros when they are no longer needed, by explicit_bzero, which the compiler
// may not drop as it may drop a fill before a free. So neither a freed buffer
// that memory is later handed out from nor a dump of the process carries them.
//
// ScrubText clears a string's whole buffer (its capacity, so also bytes left
// there by earlier, longer contents, and the inline buffer of a short string);
// TSecretText owns a string that is scrubbed when it goes.
//
// Thread rules: no shared state; a TSecretText belongs to one thread at a time.
#pragma once

#include <string.h>  // explicit_bzero

#include <string>
#include <string_view>
#include <utility>

namespace zel {

// Zeros every byte `text` can hold; its length stays as it was.
inline void ScrubText(std::string& text) noexcept {
  explicit_bzero(text.data(), text.capacity());
}

inline void ScrubText(std::u16string& text) noexcept {
  explicit_bzero(text.data(), text.capacity() * sizeof(char16_t));
}

class TSecretText {
 public:
  TSecretText() = default;
  // Takes the bytes of `text` and scrubs what a move leaves behind in it.
  explicit TSecretText(std::string&& text) noexcept : FText(std::move(text)) { ScrubText(text); }
  ~TSecretText() { ScrubText(FText); }
  TSecretText(const TSecretText&) = delete;
  TSecretText& operator=(const TSecretText&) = delete;
  TSecretText(TSecretText&& other) noexcept : FText(std::move(other.FText)) {
    ScrubText(other.FText);
  }
  TSecretText& operator=(TSecretText&& other) noexcept {
    ScrubText(FText);
    FText = std::move(other.FText);
    ScrubText(other.FText);
    return *this;
  }

  std::string_view View() const { return FText; }
  bool Empty() const { return FText.empty(); }

 private:
  std::string FText;
};

}  // namespace zel
