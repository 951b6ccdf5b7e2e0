// Entry of db_tests: the tests' own ODBC driver list is installed before any
// test touches ODBC.
#include <gtest/gtest.h>

#include "OdbcTestDrivers.h"

int main(int argc, char** argv) {
  zel::test::TOdbcTestDrivers::Install();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
