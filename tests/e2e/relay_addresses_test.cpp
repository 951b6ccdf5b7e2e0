// The relay end to end, its addresses: BindingIP as a list of IPv4 and IPv6
// addresses, each bound on BindingPort, each sender stored as its own text
// (argument 1), and each address that cannot be bound logged as a failure of
// its own while the others listen; AllowedSenders, whose refused senders are
// counted in the status, never stored, and logged once, and whose invalid
// entries end the start-up.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "base/UniqueFd.h"
#include "relay/RelayCounts.h"
#include "service/ControlProtocol.h"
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

// A UDP socket bound to 127.0.0.2, another loopback address, that sends to
// 127.0.0.1:port.
class TOtherSender {
 public:
  explicit TOtherSender(int port) : FSocket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(0x7F000002u);
    sockaddr_in target = address;
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    target.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(FSocket.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::connect(FSocket.Get(), reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
      throw std::runtime_error("a sender on 127.0.0.2");
    }
  }
  void Send(std::string_view bytes) const {
    if (::send(FSocket.Get(), bytes.data(), bytes.size(), 0) !=
        static_cast<ssize_t>(bytes.size())) {
      throw std::runtime_error("send");
    }
  }

 private:
  TUniqueFd FSocket;
};

// A sender that AllowedSenders does not take: none of its datagrams is
// stored, each is counted as refused in the live status, and the activity
// log has one line for it; the allowed sender's datagram is stored. One
// datagram at a time and with group commit.
TEST(RelayAllowedSenders, ARefusedSenderIsCountedNotStoredAndLoggedOnce) {
  for (const char* groupCommit : {"0", "8"}) {
    SCOPED_TRACE(std::string("GroupCommit=") + groupCommit);
    const TSqliteDatabase database;
    const int port = FreeUdpPort();
    std::string ini = Ini(port, "127.0.0.1", database, "1");
    ini.insert(ini.find("[sql]\n") + 6, std::string("GroupCommit=") + groupCommit + "\n");
    ini.insert(ini.find("[zel]\n") + 6, "AllowedSenders=192.0.2.0/24, 127.0.0.1/32\n");
    TRelay relay(ini);
    ASSERT_TRUE(relay.StartListening(port));
    const TOtherSender other(port);
    for (int i = 0; i < 3; ++i) {
      other.Send("refused " + std::to_string(i));
    }
    TUdpSender(port).Send("allowed");
    ASSERT_TRUE(database.WaitForRows(1));
    const std::string counts = RelayCountsText({.Received = 4,
                                                .Stored = 1,
                                                .Queueing = std::string_view(groupCommit) != "0",
                                                .Filtering = true,
                                                .Refused = 3});
    EXPECT_TRUE(relay.Service().WaitForRefresh([&](const std::string& words) {
      return words == StatusText(TServiceState::Running, "", counts);
    })) << "the last refresh: "
        << (relay.Service().Refreshes().empty() ? "none" : relay.Service().Refreshes().back());
    EXPECT_TRUE(relay.Stop());
    EXPECT_EQ(database.Messages(), TTexts{"127.0.0.1 allowed"});
    EXPECT_EQ(Texts(relay.LogLines()),
              (TTexts{"start", "udp sender 127.0.0.2 refused: not in AllowedSenders"}));
    EXPECT_EQ(StatusWords(relay.Messages().back()), StatusText(TServiceState::Stopped, "", counts));
  }
}

// An entry that is no address or prefix ends the start-up as a failed binding
// does: two lines, a stop unless HaltOnErrors=0, and no port open to every
// sender either way.
TEST(RelayAllowedSenders, AnInvalidEntryIsLoggedAndNothingListens) {
  for (const char* halt : {"1", "0"}) {
    SCOPED_TRACE(std::string("HaltOnErrors=") + halt);
    const TSqliteDatabase database;
    const int port = FreeUdpPort();
    std::string ini = Ini(port, "127.0.0.1", database, halt);
    ini.insert(ini.find("[zel]\n") + 6, "AllowedSenders=10.0.0.0/8, 192.0.2.1/24\n");
    TRelay relay(ini);
    ASSERT_TRUE(relay.Start());
    EXPECT_EQ(relay.WaitForLog(3),
              (TTexts{"start", "udp allowed senders failed",
                      "Invalid entry \"192.0.2.1/24\" in AllowedSenders: bits are set past the "
                      "prefix length"}));
    if (std::string_view(halt) == "1") {
      std::vector<std::uint32_t> states = relay.StatesUntilStopped();
      EXPECT_EQ(relay.WaitForExit(states), std::optional<int>(FailureStopExitCode));
      EXPECT_TRUE(StoppedAfter(relay, "udp allowed senders failed"));
    } else {
      EXPECT_TRUE(relay.StillRunning());
      EXPECT_FALSE(UdpPortBound(port));
      EXPECT_TRUE(relay.Stop());
    }
    EXPECT_EQ(relay.LogLines().size(), 3u);
  }
}

}  // namespace
}  // namespace zel::test
