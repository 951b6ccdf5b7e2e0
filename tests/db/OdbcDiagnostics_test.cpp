// The failure message and the SQLSTATE classes the layer acts on.
#include "db/OdbcDiagnostics.h"

#include <gtest/gtest.h>

namespace zel {
namespace {

TEST(FailureMessageTest, UsesTheFirstRecordElseNamesTheReturnCode) {
  const std::vector<TOdbcDiagnostic> two = {{"23505", 7, "duplicate key.\n"},
                                            {"01000", 0, "second"}};
  // Only the first record gives the text, and its trailing full stop and line break are cut:
  // "duplicate key.\n" becomes "duplicate key".
  EXPECT_EQ(FailureMessage(two, SQL_ERROR), "duplicate key");

  EXPECT_EQ(FailureMessage({}, SQL_ERROR), "ODBC error -1 (SQL_ERROR)");
  EXPECT_EQ(FailureMessage({}, SQL_INVALID_HANDLE), "ODBC error -2 (SQL_INVALID_HANDLE)");
  // A message of nothing but blanks, dots and line breaks counts as no message, so the return code
  // is named instead, with the record's SQLSTATE added.
  EXPECT_EQ(FailureMessage({{"HY000", 1, " ..\r\n"}}, SQL_ERROR),
            "ODBC error -1 (SQL_ERROR), SQLSTATE HY000");
}

TEST(FailureMessageTest, ClassifiesConnectionExceptions) {
  // The 08 class is looked for in all records, not just the first: here HY000 comes before 08S01.
  EXPECT_TRUE(HasConnectionException({{"HY000", 0, "x"}, {"08S01", 0, "lost"}}));
  EXPECT_TRUE(HasConnectionException({{"08003", 0, "not open"}}));
  EXPECT_FALSE(HasConnectionException({{"HY000", 0, "x"}, {"42601", 0, "syntax"}}));
  EXPECT_FALSE(HasConnectionException({}));
  EXPECT_TRUE(HasSqlState({{"01000", 0, ""}, {"HYC00", 0, ""}}, "HYC00"));
}

TEST(EDatabaseErrorTest, KeepsMessageAndRecords) {
  const EDatabaseError error("msg", {{"42000", 5, "first"}, {"01000", 0, "second"}});
  EXPECT_STREQ(error.what(), "msg");
  EXPECT_EQ(error.SqlState(), "42000");
  // An assertion that ends the test, because the next line indexes the records.
  ASSERT_EQ(error.Diagnostics().size(), 2u);
  EXPECT_EQ(error.Diagnostics()[0].NativeError, 5);
  EXPECT_EQ(EDatabaseError("no records").SqlState(), "");
}

}  // namespace
}  // namespace zel
