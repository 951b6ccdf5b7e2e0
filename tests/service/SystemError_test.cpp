// SystemErrorText, EOSError and the dialogs' texts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>

#include "service/Dialogs.h"
#include "service/SystemError.h"

namespace zel {
namespace {

// Pins down how error codes become text: the bare system message per code, the message EOSError
// builds from it, and how such texts reach the user through ShowMessage and FatalErrorBox. Most
// expected strings are compared whole, so a changed line break or full stop fails a test.
// FatalErrorBox ends its process, so its cases run in a child whose exit code and stderr are
// checked.
TEST(SystemErrorText, GivesOneTrimmedLinePerCode) {
  struct TCase {
    int Code;
    const char* Text;
  };
  const TCase cases[] = {
      {ERROR_SERVICE_DOES_NOT_EXIST,
       "The specified service does not exist as an installed service"},
      {ERROR_FAILED_SERVICE_CONTROLLER_CONNECT,
       "The service process could not connect to the service controller"},
      {ERROR_SERVICE_EXISTS, "The specified service already exists"},
      {EACCES, "Permission denied"},
      {ENOENT, "No such file or directory"},
      {0, "Success"},
      // Codes the system has no text for give the empty text.
      {-1, ""},
      {4000, ""},
      {1061, ""},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(SystemErrorText(c.Code), c.Text) << "code " << c.Code;
  }
}

TEST(SystemErrorText, NeverEndsInBlankControlOrFullStopAndFitsTheBuffer) {
  // The range takes in 0, errno values and numbers without a text, whose empty result has no last
  // character to check.
  for (int code = 0; code < 200; ++code) {
    const std::string text = SystemErrorText(code);
    EXPECT_LE(text.size(), 255u);
    if (!text.empty()) {
      // MatchesRegex has to match the whole string, so it is given the last character alone.
      EXPECT_THAT(std::string(1, text.back()),
                  ::testing::Not(::testing::MatchesRegex("[ .\r\n\t]")))
          << "code " << code;
    }
  }
}

TEST(EOSError, CarriesCodeAndSystemMessage) {
  const EOSError exists(ERROR_SERVICE_EXISTS);
  EXPECT_EQ(exists.Code(), 1073);
  EXPECT_STREQ(exists.what(), "System Error.  Code: 1073.\r\nThe specified service already exists");

  EXPECT_STREQ(EOSError(EACCES).what(), "System Error.  Code: 13.\r\nPermission denied");
  // Code 0 has a fixed sentence of its own, although SystemErrorText(0) gives "Success".
  EXPECT_STREQ(EOSError(0).what(), "A call to an OS function failed");
  // An unknown code still names itself, with an empty text.
  EXPECT_STREQ(EOSError(4000).what(), "System Error.  Code: 4000.\r\n");

  const std::runtime_error& base = exists;  // caught as a runtime_error at the boundaries
  EXPECT_THAT(base.what(), ::testing::HasSubstr("1073"));
}

TEST(ShowMessage, InformationToStdoutErrorToStderr) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  ShowMessage("Information", "Service installed successfully", false);
  // The last argument picks the stream; the quotes and the inner line break pass unchanged, and
  // one newline is added.
  ShowMessage("Error", "it \"failed\"\r\nhere", true);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Information: Service installed successfully\n");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Error: it \"failed\"\r\nhere\n");
}

namespace inner {
// Sits in a nested namespace so that the expected "ECustomError" proves the qualifiers are
// dropped.
struct ECustomError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
}  // namespace inner

TEST(FatalErrorBoxDeathTest, PrintsTitleClassModuleAddressAndMessageThenExitsWithOne) {
  // The threadsafe style runs the test binary anew for the child instead of going on from a bare
  // fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The message gets a full stop unless it ends in one already.
  EXPECT_EXIT(FatalErrorBox(EOSError(EACCES)), ::testing::ExitedWithCode(1),
              "^Application Error: Exception EOSError in module service_tests at 0x[0-9a-f]+\\.\r\n"
              "System Error\\.  Code: 13\\.\r\nPermission denied\\.\r\n$");
  EXPECT_EXIT(FatalErrorBox(inner::ECustomError("Done.")), ::testing::ExitedWithCode(1),
              "^Application Error: Exception ECustomError in module service_tests at "
              "[^\r\n]+\\.\r\nDone\\.\r\n$");
  // The class name loses its std:: here, while the message, taken from what(), keeps it.
  EXPECT_EXIT(FatalErrorBox(std::bad_alloc()), ::testing::ExitedWithCode(1),
              "^Application Error: Exception bad_alloc in module service_tests at "
              "[^\r\n]+\\.\r\nstd::bad_alloc\\.\r\n$");
}

}  // namespace
}  // namespace zel
