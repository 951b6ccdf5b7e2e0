// Activity-log hazards end to end: text from a datagram that reaches the log
// through a driver's message.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/RelayDatabase.h"
#include "tests/e2e/RelayFixture.h"
#include "tests/e2e/Reliability.h"

namespace zel::test {
namespace {

// PostgreSQL repeats the failing row in its message, so a datagram can put
// line breaks and terminal escapes into the activity log through a constraint
// error. Each arrives escaped in the one line of its failure: no forged
// time-stamped line, no control byte in the file but the CR LF line ends.
TEST(LogHazards, ForgedLinesThroughAConstraintErrorAreEscaped) {
  const TPgDatabase database("message TEXT CONSTRAINT no_forgery CHECK (message NOT LIKE 'x%')");
  const int port = FreeUdpPort();
  TRelay relay(RelayIni(port, database.IniKeys(), InsertPattern, "0"));
  ASSERT_TRUE(relay.StartListening(port));
  const TUdpSender sender(port);
  const struct {
    std::string Datagram;
    std::string Logged;  // as the failure's message line must show it
  } forged[] = {
      {"x\r\n[2020/01/01 - 00:00:00] start", "x\\x0D\\x0A[2020/01/01 - 00:00:00] start)."},
      {"x\n[2020/01/01 - 00:00:00] sql connection failed\r",
       "x\\x0A[2020/01/01 - 00:00:00] sql connection failed\\x0D)."},
      {"x\x1b]0;owned\x07\x1b[2J\x1b[31mred\x7f", "x\\x1B]0;owned\\x07\\x1B[2J\\x1B[31mred\\x7F)."},
  };
  for (const auto& f : forged) {
    sender.Send(f.Datagram);
  }
  const TTexts log = relay.WaitForLog(7);
  EXPECT_TRUE(relay.Stop());

  ASSERT_EQ(log.size(), 7u);
  EXPECT_EQ(log[0], "start");
  for (std::size_t i = 0; i < std::size(forged); ++i) {
    EXPECT_EQ(log[1 + 2 * i], StatementFailed);
    EXPECT_NE(log[2 + 2 * i].find("violates check constraint \"no_forgery\"\\x0ADETAIL"),
              std::string::npos)
        << log[2 + 2 * i];
    EXPECT_NE(log[2 + 2 * i].find(forged[i].Logged), std::string::npos) << log[2 + 2 * i];
  }
  const std::string file = relay.LogFileText();
  std::size_t controls = 0;
  for (std::size_t i = 0; i < file.size(); ++i) {
    const auto byte = static_cast<unsigned char>(file[i]);
    const bool lineEnd = (byte == '\r' && file.substr(i, 2) == "\r\n") ||
                         (byte == '\n' && i > 0 && file[i - 1] == '\r');
    controls += (byte < 0x20 || byte == 0x7F) && !lineEnd ? 1 : 0;
  }
  EXPECT_EQ(controls, 0u) << "control bytes in the log besides its CR LF line ends";
  EXPECT_EQ(relay.Service().Entries(200ms), TTexts{});
}

}  // namespace
}  // namespace zel::test
