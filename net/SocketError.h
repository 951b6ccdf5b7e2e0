// SocketError: the one place where an errno value from the socket layer is
// turned into the receiver's error message, "Socket Error # <code>\r\n<text>".
//
// The code is Linux's own errno; the text is the classic socket-layer wording
// for the same meaning, or empty for a code without one. Pure functions and an
// immutable exception type: any thread may use them.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace zel {

// The socket-layer wording for `code` (an errno value), "" when there is none.
std::string_view SocketErrorText(int code);

// "Socket Error # " + code in decimal + "\r\n" + SocketErrorText(code).
std::string SocketErrorMessage(int code);

// A failed socket operation other than the bind.
class ESocketError : public std::runtime_error {
 public:
  explicit ESocketError(int code);
  int Code() const { return FCode; }

 private:
  int FCode;
};

}  // namespace zel
