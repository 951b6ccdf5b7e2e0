// Tests for TRefusedSenders: a line per refused sender per interval with the
// count of what it held back, and the shared line of the senders beyond its
// table.
#include "relay/RefusedSenders.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zel {
namespace {

using namespace std::chrono_literals;
using TClock = TRefusedSenders::TClock;

TSenderAddress Address(const char* text) {
  return ParseAddressLiteral(text).value_or(TSenderAddress{});
}

// A refused datagram at a time after the start, and the line expected, if any.
struct TStep {
  TClock::duration At;
  const char* Sender;
  std::optional<std::string> Line;
};

void Expect(TRefusedSenders& refused, const std::vector<TStep>& steps) {
  const TClock::time_point start = TClock::now();
  for (const TStep& step : steps) {
    SCOPED_TRACE(std::string(step.Sender) + " after " +
                 std::to_string(std::chrono::duration_cast<std::chrono::seconds>(step.At).count()) +
                 " s");
    EXPECT_EQ(refused.Refused(Address(step.Sender), start + step.At), step.Line);
  }
}

TEST(RefusedSenders, OneLinePerSenderPerIntervalWithTheCountHeldBack) {
  TRefusedSenders refused(60s);
  const std::string a = "udp sender 192.0.2.7 refused: not in AllowedSenders";
  const std::string b = "udp sender 2001:db8::7 refused: not in AllowedSenders";
  Expect(refused, {
                      {0s, "192.0.2.7", a},
                      {1s, "192.0.2.7", std::nullopt},
                      {2s, "2001:db8::7", b},  // each sender its own line
                      {59s, "192.0.2.7", std::nullopt},
                      {60s, "192.0.2.7", a + " (2 more datagrams since its last line)"},
                      {61s, "2001:db8::7", std::nullopt},
                      {70s, "2001:db8::7", b + " (1 more datagram since its last line)"},
                      {200s, "2001:db8::7", b},  // nothing held back
                      {201s, "192.0.2.7", a},
                  });
}

// Two places: a third sender shares the line of the others while both are
// fresh, and takes the place of one quiet for an interval.
TEST(RefusedSenders, SendersBeyondTheTableShareALine) {
  TRefusedSenders refused(60s, 2);
  const std::string others = "udp senders beyond the 2 shown refused: not in AllowedSenders";
  Expect(refused, {
                      {0s, "10.0.0.1", "udp sender 10.0.0.1 refused: not in AllowedSenders"},
                      {0s, "10.0.0.2", "udp sender 10.0.0.2 refused: not in AllowedSenders"},
                      {1s, "10.0.0.3", others + " (1 datagram since the last line)"},
                      {2s, "10.0.0.4", std::nullopt},
                      {3s, "10.0.0.3", std::nullopt},
                      {61s, "10.0.0.5", "udp sender 10.0.0.5 refused: not in AllowedSenders"},
                      {62s, "10.0.0.6", "udp sender 10.0.0.6 refused: not in AllowedSenders"},
                      {63s, "10.0.0.7", others + " (3 datagrams since the last line)"},
                  });
}

}  // namespace
}  // namespace zel
