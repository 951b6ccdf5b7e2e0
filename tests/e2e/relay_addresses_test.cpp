// The relay end to end, its addresses: BindingIP as a list of IPv4 and IPv6
// addresses, each bound on BindingPort, each sender stored as its own text
// (argument 1), and each address that cannot be bound logged as a failure of
// its own while the others listen.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/RelayDatabase.h"
#include "tests/e2e/RelayFixture.h"

namespace zel::test {
namespace {

constexpr const char* BindFailed = "Could not bind socket. Address and port are already in use.";
constexpr const char* HostPattern = "insert into syslog(message) values (%1:s || ' ' || %0:s)";

// Whether ::1 answers here; the IPv6 tests skip where it does not.
bool IPv6Loopback() {
  try {
    const TUdpSender probe(FreeUdpPort(), "::1");
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

std::string Ini(int port, const std::string& addresses, const TRelayDatabase& database,
                const std::string& halt) {
  return "[zel]\nBindingIP=" + addresses + "\nBindingPort=" + std::to_string(port) + "\n\n[sql]\n" +
         database.IniKeys() + "Pattern=" + HostPattern + "\n\n[sys]\nHaltOnErrors=" + halt + "\n";
}

// An IPv4 and an IPv6 loopback address on one port: each listens, and each
// sender's address is stored as its text.
TEST(RelayAddresses, AListOfAnIPv4AndAnIPv6AddressListensOnBoth) {
  if (!IPv6Loopback()) {
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  const TSqliteDatabase database;
  const int port = FreeUdpPort();
  TRelay relay(Ini(port, " 127.0.0.1 , ::1", database, "1"));
  ASSERT_TRUE(relay.StartListening(port));
  ASSERT_TRUE(WaitUntil([port] { return UdpPortBound(port, "::1"); }));
  TUdpSender(port, "::1").Send("over IPv6");
  ASSERT_TRUE(database.WaitForRows(1));
  TUdpSender(port).Send("over IPv4");
  ASSERT_TRUE(database.WaitForRows(2));
  EXPECT_TRUE(relay.Stop());
  EXPECT_EQ(database.Messages(), (TTexts{"::1 over IPv6", "127.0.0.1 over IPv4"}));
  EXPECT_EQ(Texts(relay.LogLines()), TTexts{"start"});
}

// Two addresses of the list cannot be bound: each is logged as the binding
// failure with its own reason; the address that can be bound listens
// (HaltOnErrors=0) and its datagrams are stored.
TEST(RelayAddresses, EachAddressThatCannotBeBoundIsLoggedAndTheOthersListen) {
  const TSqliteDatabase database;
  const int port = FreeUdpPort();
  const std::string portText = std::to_string(port);
  TRelay relay(Ini(port, "192.0.2.1, 127.0.0.1, localhost", database, "0"));
  ASSERT_TRUE(relay.StartListening(port));
  const std::string failed = "udp binding port " + portText + " failed";
  EXPECT_EQ(relay.WaitForLog(5), (TTexts{"start", failed,
                                         std::string(BindFailed) + " 192.0.2.1 port " + portText +
                                             ": Cannot assign requested address",
                                         failed,
                                         std::string(BindFailed) + " localhost port " + portText +
                                             ": not an IPv4 or IPv6 address"}));
  TUdpSender(port).Send("heard");
  ASSERT_TRUE(database.WaitForRows(1));
  EXPECT_TRUE(relay.Stop());
  EXPECT_EQ(database.Messages(), TTexts{"127.0.0.1 heard"});
  EXPECT_EQ(relay.LogLines().size(), 5u);
}

}  // namespace
}  // namespace zel::test
