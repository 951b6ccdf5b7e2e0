// SystemError: the system's error texts and the exception that carries an
// OS error code.
//
// SystemErrorText maps a code to one line of text (our own texts for the
// service manager codes, strerror for errno values). EOSError is raised where
// an OS call failed and nothing more specific applies.
//
// Threads: every function may be called from any thread.
#pragma once

#include <stdexcept>
#include <string>

namespace zel {

// Service manager codes, kept with the values callers and tests expect.
constexpr int ERROR_SERVICE_DOES_NOT_EXIST = 1060;
constexpr int ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063;
constexpr int ERROR_SERVICE_EXISTS = 1073;

// The text for `code`: at most 255 characters, without trailing blanks,
// control characters or full stops; empty when the code is unknown.
std::string SystemErrorText(int code);

// "System Error.  Code: <code>.\r\n<text>", or "A call to an OS function
// failed" when the code is 0.
class EOSError : public std::runtime_error {
 public:
  explicit EOSError(int code);
  int Code() const { return FCode; }

 private:
  int FCode;
};

}  // namespace zel
