// Entry of e2e_relay_tests: the tests' own ODBC driver list, which the
// service processes inherit, and the C locale, so that the activity log's
// time stamps use "/" and ":" whatever the machine's settings.
#include <gtest/gtest.h>

#include <cstdlib>

#include "OdbcTestDrivers.h"

int main(int argc, char** argv) {
  setenv("LC_ALL", "C", 1);
  zel::test::TOdbcTestDrivers::Install();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
