// TListening on real loopback sockets: a port that another socket holds is
// a failure of its own while the other binding listens, shows in the status
// words until a retry binds it once it is free, and is then reported bound.
#include "net/Listening.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ReceiverFixture.h"

namespace zel {
namespace {

using test::kBindFailure;
using test::TClient;

TEST(Listening, APortTakenIsInTheWordsUntilARetryBindsIt) {
  auto taken = std::make_unique<TClient>();  // holds 127.0.0.1 on its port
  const std::int32_t port = taken->Port();
  const std::string endpoint = "127.0.0.1:" + std::to_string(port);
  TDatagramReceiver receiver;
  receiver.AddBinding().IP = "127.0.0.1";
  TDatagramBinding& busy = receiver.AddBinding();
  busy.IP = "127.0.0.1";
  busy.Port = port;
  receiver.OnUDPRead = [](TDatagramReceiver&, std::string_view, TDatagramBinding&) {};

  TListening listening;
  EXPECT_EQ(listening.Activate(receiver),
            std::vector<std::string>{std::string(kBindFailure) + " 127.0.0.1 port " +
                                     std::to_string(port) + ": Address already in use"});
  EXPECT_TRUE(receiver.Active());
  EXPECT_EQ(listening.Words(), "") << "nothing is watched yet";
  EXPECT_TRUE(listening.Watch(receiver));
  EXPECT_EQ(listening.Words(), "not listening on " + endpoint + ": Address already in use; ");

  EXPECT_EQ(listening.Retry(receiver), std::vector<std::string>{});
  EXPECT_TRUE(listening.Missing());

  taken.reset();
  EXPECT_EQ(listening.Retry(receiver), std::vector<std::string>{endpoint});
  EXPECT_FALSE(listening.Missing());
  EXPECT_EQ(listening.Words(), "");
  EXPECT_GE(busy.Socket(), 0);
}

}  // namespace
}  // namespace zel
