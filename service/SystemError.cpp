// SystemError: see SystemError.h.
#include "service/SystemError.h"

#include <cstring>
#include <string_view>

#include "base/AsciiText.h"
#include "base/CodeText.h"

namespace zel {

namespace {

constexpr std::size_t kMaxTextLength = 255;

// The service manager codes are not errno values, so they carry texts of our own.
constexpr TCodeText kServiceManagerTexts[] = {
    {ERROR_SERVICE_DOES_NOT_EXIST, "The specified service does not exist as an installed service."},
    {ERROR_FAILED_SERVICE_CONTROLLER_CONNECT,
     "The service process could not connect to the service controller."},
    {ERROR_SERVICE_EXISTS, "The specified service already exists."},
};

}  // namespace

std::string SystemErrorText(int code) {
  std::string text(CodeText(kServiceManagerTexts, code));
  // strerror invents "Unknown error N" for codes it does not know; those get
  // no text. strerrorname_np names exactly the codes the C library knows.
  if (text.empty() && strerrorname_np(code) != nullptr) {
    char buffer[256];
    text = strerror_r(code, buffer, sizeof buffer);  // GNU form: may return a static text
  }
  if (text.size() > kMaxTextLength) {
    text.resize(kMaxTextLength);
  }
  text.resize(TrimMessage(text).size());
  return text;
}

namespace {

std::string OSErrorMessage(int code) {
  if (code == 0) {
    return "A call to an OS function failed";
  }
  return "System Error.  Code: " + std::to_string(code) + ".\r\n" + SystemErrorText(code);
}

}  // namespace

EOSError::EOSError(int code) : std::runtime_error(OSErrorMessage(code)), FCode(code) {}

}  // namespace zel
