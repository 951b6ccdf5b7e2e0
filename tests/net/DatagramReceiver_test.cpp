// Tests for TDatagramReceiver on real loopback sockets, one datagram at a
// time: exact delivery, order and sender, oversized datagrams, failing
// handlers, binding rules, activation and deactivation, and the socket's
// receive buffer. Batch delivery: DatagramReceiverBatch_test.cpp; what both
// modes share: DatagramReceiverBothModes_test.cpp.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ReceiverFixture.h"
#include "net/DatagramReceiver.h"

namespace zel::test {
namespace {

// BufferSize is left at its default, which the steps show to be 8192: that many bytes come whole,
// one more turns the datagram into a failure event with none of its data. Each step waits for its
// events before the next one sends, so a wrong result points to the sizes that caused it.
TEST(DatagramReceiver, DeliversUpToBufferSizeWholeAndDropsLongerOnesWhole) {
  TRecorder recorder;
  TDatagramReceiver receiver;
  const TDatagramBinding& binding = StartOnLoopback(receiver, recorder);
  const TClient client;
  // Each step: what is sent back to back, then the events it must cause.
  struct TStep {
    std::vector<std::size_t> Sizes;
    // One entry for each datagram of the step, since a too long one leaves exactly one event as
    // well: {8193, 5} must give a failure, then the delivery of the 5 bytes.
    std::vector<bool> Failures;  // per expected event, in order
  };
  // 65507 is the most a UDP datagram can carry over IPv4: 65535 less 20 bytes of IP header and 8
  // of UDP header. The short datagram after each too long one shows that no rest of the long one
  // is taken for the next.
  const TStep steps[] = {
      {{0}, {false}},
      {{1}, {false}},
      {{8192}, {false}},
      {{8193, 5}, {true, false}},
      {{65507, 6}, {true, false}},
      {{0}, {false}},
  };
  // Running total over the steps, because the recorder keeps the events of earlier ones: it goes
  // 1, 2, 3, 5, 7, 8, and a step's own events start at the total before it.
  std::size_t expected = 0;
  for (const TStep& step : steps) {
    std::vector<std::string> delivered;
    for (const std::size_t size : step.Sizes) {
      client.Send(Payload(size), binding.Port);
      // Must agree with the false entries in Failures: the iterator below moves on once for each
      // delivery, so a size missing here would take it past the end.
      if (size <= 8192) {
        delivered.push_back(Payload(size));
      }
    }
    const std::size_t first = expected;
    expected += step.Failures.size();
    const std::vector<TEvent> events = recorder.WaitFor(expected);
    ASSERT_EQ(events.size(), expected) << "after sending " << step.Sizes.front() << " bytes";
    auto next = delivered.begin();
    for (std::size_t i = 0; i < step.Failures.size(); ++i) {
      const TEvent& event = events[first + i];
      ASSERT_EQ(event.Failure, step.Failures[i]) << "step with " << step.Sizes.front() << " bytes";
      if (event.Failure) {
        // In a failure event Data holds the message and Kind the name of the type thrown; no
        // sender is checked for it.
        EXPECT_EQ(event.Data, kTooLong);
        EXPECT_EQ(event.Kind, "zel::ESocketError");
      } else {
        // Compared inside EXPECT_TRUE, so that a mismatch prints the length and not thousands of
        // payload bytes.
        EXPECT_TRUE(event.Data == *next++) << event.Data.size() << " bytes delivered";
        EXPECT_EQ(event.SenderIP, "127.0.0.1");
        EXPECT_EQ(event.SenderPort, client.Port());
      }
    }
  }
}

TEST(DatagramReceiver, LargerBufferDeliversTheLargestDatagramWhole) {
  TRecorder recorder;
  TDatagramReceiver receiver;
  // Has to come before StartOnLoopback, which activates the receiver. The same 65507 bytes are a
  // failure with the default size in the test above.
  receiver.BufferSize = 65507;
  const TDatagramBinding& binding = StartOnLoopback(receiver, recorder);
  const TClient client;
  client.Send(Payload(65507), binding.Port);
  const std::vector<TEvent> events = recorder.WaitFor(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_FALSE(events[0].Failure);
  EXPECT_TRUE(events[0].Data == Payload(65507));
}

TEST(DatagramReceiver, SeveralSendersAreDeliveredInOrderEachWithItsOwnSender) {
  // Declared before the receiver, as the listener thread writes it: should an ASSERT leave the
  // test early, the receiver is destroyed first and the variable outlives its last writer.
  std::thread::id handlerThread;
  TRecorder recorder;
  TDatagramReceiver receiver;
  const TDatagramBinding& binding = StartOnLoopback(
      receiver, recorder,
      [&handlerThread](std::string_view) { handlerThread = std::this_thread::get_id(); });
  const TClient clients[3];
  // 75 datagrams in all, sent without waiting for the handler, so the socket's buffer may have to
  // hold nearly all of them.
  constexpr int kRounds = 25;  // well within the socket's default receive buffer
  std::vector<std::pair<std::string, std::uint16_t>> sent;
  // One thread sends in turn, which makes the order of sending the order expected: event 4 is
  // round 1 of client 1, "client 1 datagram 1", with that client's port.
  for (int round = 0; round < kRounds; ++round) {
    for (int c = 0; c < 3; ++c) {
      std::string data = "client " + std::to_string(c) + " datagram " + std::to_string(round);
      clients[c].Send(data, binding.Port);
      sent.emplace_back(std::move(data), clients[c].Port());
    }
  }
  const std::vector<TEvent> events = recorder.WaitFor(sent.size());
  ASSERT_EQ(events.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_FALSE(events[i].Failure);
    EXPECT_EQ(events[i].Data, sent[i].first);
    EXPECT_EQ(events[i].SenderIP, "127.0.0.1") << sent[i].first;
    EXPECT_EQ(events[i].SenderPort, sent[i].second) << sent[i].first;
  }
  receiver.SetActive(false);  // joins the listener, so handlerThread is settled
  EXPECT_NE(handlerThread, std::this_thread::get_id());
}

// The recorder notes a datagram before it runs the handler given here, so each of the four leaves
// two events, the delivery and then the failure, eight in all.
TEST(DatagramReceiver, FailuresEscapingTheHandlerArePassedOnAndReceptionGoesOn) {
  TRecorder recorder;
  TDatagramReceiver receiver;
  const TDatagramBinding& binding = StartOnLoopback(receiver, recorder, [](std::string_view data) {
    if (data == "runtime") {
      throw std::runtime_error("handler failed");
    }
    if (data == "bind") {
      throw EBindError();
    }
    throw 42;  // not even an exception class
  });
  const TClient client;
  for (const char* data : {"runtime", "bind", "int", "runtime"}) {
    client.Send(data, binding.Port);
  }
  const std::vector<TEvent> events = recorder.WaitFor(8);
  ASSERT_EQ(events.size(), 8u);
  // The message and type name expected for each datagram sent. An int has no message, so only its
  // type is told. "runtime" comes again at the end to show that even a throw of something that is
  // no exception class leaves the listener running.
  const std::pair<const char*, const char*> failures[] = {
      {"handler failed", "std::runtime_error"},
      {kBindFailure, "zel::EBindError"},
      {"", "int"},
      {"handler failed", "std::runtime_error"},
  };
  // Datagram i has its delivery at 2i and its failure at 2i + 1: "bind", the second, is found at 2
  // and 3.
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_FALSE(events[2 * i].Failure);
    EXPECT_TRUE(events[2 * i + 1].Failure);
    EXPECT_EQ(events[2 * i + 1].Data, failures[i].first);
    EXPECT_EQ(events[2 * i + 1].Kind, failures[i].second);
  }
}

TEST(DatagramReceiver, HandlerThatAlwaysFailsWithoutExceptionHandlerStillGetsEveryDatagram) {
  TRecorder recorder;
  TDatagramReceiver receiver;
  TDatagramBinding& binding = AddLoopbackBinding(receiver);
  recorder.Attach(receiver, [](std::string_view) { throw std::runtime_error("always"); });
  // Must follow Attach, which installs the recorder's own exception handler. Without that one the
  // failures leave no events, so five datagrams give five events and not ten.
  receiver.OnUDPException = nullptr;  // as the service runs it
  receiver.SetActive(true);
  const TClient client;
  for (int i = 0; i < 5; ++i) {
    client.Send(std::to_string(i), binding.Port);
  }
  const std::vector<TEvent> events = recorder.WaitFor(5);
  ASSERT_EQ(events.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(events[static_cast<std::size_t>(i)].Data, std::to_string(i));
  }
}

TEST(DatagramReceiver, EmptyIPBindsEveryAddressAndPortZeroReadsTheChosenPort) {
  TRecorder recorder;
  TDatagramReceiver receiver;
  TDatagramBinding& binding = receiver.AddBinding();
  recorder.Attach(receiver);
  receiver.SetActive(true);
  EXPECT_EQ(binding.IP, "0.0.0.0");
  ASSERT_GT(binding.Port, 0);
  TClient().Send("to any address", binding.Port);
  const std::vector<TEvent> events = recorder.WaitFor(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Data, "to any address");
}

TEST(DatagramReceiver, FifthAddressPartIsIgnored) {
  TDatagramReceiver receiver;
  TDatagramBinding& binding = receiver.AddBinding();
  // The leading space is dropped along with the fifth part. Leniency ends there: the next test has
  // three parts, or a port after a colon, refused.
  binding.IP = " 127.0.0.1.42";
  receiver.SetActive(true);
  EXPECT_EQ(binding.IP, "127.0.0.1");
}

// The fixed text, then the address, the port and the real reason.
TEST(DatagramReceiver, EveryBindFailureIsTheOneBindErrorWithItsReasonAndKeepsTheSettings) {
  const TClient taken;  // holds 127.0.0.1 on its port
  const std::string takenPort = std::to_string(taken.Port());
  struct TCase {
    const char* IP;
    std::int32_t Port;
    std::string Reason;
  };
  const TCase cases[] = {
      {"localhost", 0, "localhost port 0: not an IPv4 or IPv6 address"},
      {"127.0.0", 0, "127.0.0 port 0: not an IPv4 or IPv6 address"},
      {"127.0.0.256", 0, "127.0.0.256 port 0: not an IPv4 or IPv6 address"},
      {"::1::2", 0, "::1::2 port 0: not an IPv4 or IPv6 address"},
      {"127.0.0.1:514", 0, "127.0.0.1:514 port 0: not an IPv4 or IPv6 address"},
      {"127.0.0.1", -1, "127.0.0.1 port -1: port out of range"},
      {"127.0.0.1", 65536, "127.0.0.1 port 65536: port out of range"},
      {"", 65536, "0.0.0.0 port 65536: port out of range"},
      // Not a local address.
      {"192.0.2.1", 0, "192.0.2.1 port 0: Cannot assign requested address"},
      {"2001:db8::1", 0, "2001:db8::1 port 0: Cannot assign requested address"},
      {"127.0.0.1", taken.Port(), "127.0.0.1 port " + takenPort + ": Address already in use"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.IP) + " port " + std::to_string(c.Port));
    TDatagramReceiver receiver;
    TDatagramBinding& binding = receiver.AddBinding();
    binding.IP = c.IP;
    binding.Port = c.Port;
    const std::string expected = std::string(kBindFailure) + " " + c.Reason;
    try {
      receiver.SetActive(true);
      ADD_FAILURE() << c.IP << ":" << c.Port << " was bound";
    } catch (const EBindError& e) {
      EXPECT_EQ(e.what(), expected);
    }
    EXPECT_EQ(binding.BindError, expected);
    EXPECT_EQ(binding.BindReason, c.Reason.substr(c.Reason.find(": ") + 2));
    // With its only binding failed, the receiver stays inactive; when another binding succeeds it
    // becomes active although SetActive throws, as ABindingThatFailsLeavesTheOthersListening
    // shows.
    EXPECT_FALSE(receiver.Active());
    EXPECT_EQ(binding.Socket(), -1) << "no socket is left open";
    // A failed bind writes nothing back: the empty IP stays empty here, though the message calls
    // it 0.0.0.0.
    EXPECT_EQ(binding.IP, c.IP);
    EXPECT_EQ(binding.Port, c.Port);
  }
}

// An IPv6 binding receives from an IPv6 sender, who shows in RFC 5952 text;
// "::" takes IPv4 senders too (dual stack), who show as plain IPv4.
TEST(DatagramReceiver, IPv6BindingsShowTheirSendersAndTheWildcardTakesIPv4Too) {
  if (!TClient::IPv6Loopback()) {
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  for (const char* ip : {"::1", "::"}) {
    SCOPED_TRACE(ip);
    TRecorder recorder;
    TDatagramReceiver receiver;
    const TDatagramBinding& binding = StartOnLoopback(receiver, recorder, {}, ip);
    EXPECT_EQ(binding.IP, ip);
    const TClient ipv6(true);
    ipv6.Send("over IPv6", binding.Port);
    std::vector<TEvent> events = recorder.WaitFor(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].Data, "over IPv6");
    EXPECT_EQ(events[0].SenderIP, "::1");
    EXPECT_EQ(events[0].SenderPort, ipv6.Port());
    if (std::string_view(ip) == "::") {
      const TClient ipv4;
      ipv4.Send("over IPv4", binding.Port);
      events = recorder.WaitFor(2);
      ASSERT_EQ(events.size(), 2u);
      EXPECT_EQ(events[1].SenderIP, "127.0.0.1");
      EXPECT_EQ(events[1].SenderPort, ipv4.Port());
    }
  }
}

// Of two bindings, one that cannot be bound is reported (its reason kept,
// EBindError raised) while the other listens.
TEST(DatagramReceiver, ABindingThatFailsLeavesTheOthersListening) {
  TRecorder recorder;
  TDatagramReceiver receiver;
  // This reference is used after the second AddBinding, so adding a binding must not move the
  // earlier ones.
  TDatagramBinding& good = receiver.AddBinding();
  TDatagramBinding& bad = receiver.AddBinding();
  good.IP = "127.0.0.1";
  bad.IP = "192.0.2.1";
  recorder.Attach(receiver);
  const std::string expected =
      std::string(kBindFailure) + " 192.0.2.1 port 0: Cannot assign requested address";
  // An EBindError does not mean that nothing listens: a caller has to ask Active(), and each
  // binding's BindError tells which one failed.
  try {
    receiver.SetActive(true);
    ADD_FAILURE() << "192.0.2.1 was bound";
  } catch (const EBindError& e) {
    EXPECT_EQ(e.what(), expected);
  }
  EXPECT_TRUE(receiver.Active());
  EXPECT_EQ(good.BindError, "");
  EXPECT_EQ(bad.BindError, expected);
  EXPECT_EQ(bad.Socket(), -1);
  TClient().Send("still heard", good.Port);
  const std::vector<TEvent> events = recorder.WaitFor(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Data, "still heard");
}

TEST(DatagramReceiver, BroadcastPermissionFollowsTheSetting) {
  TDatagramReceiver receiver;
  TDatagramBinding& binding = AddLoopbackBinding(receiver);
  // Asks the system for the option on the open socket, so the checks see what is in force and not
  // merely what the receiver remembers.
  const auto broadcast = [&binding] {
    int value = -1;
    socklen_t length = sizeof value;
    EXPECT_EQ(::getsockopt(binding.Socket(), SOL_SOCKET, SO_BROADCAST, &value, &length), 0);
    return value;
  };
  receiver.SetBroadcastEnabled(true);
  receiver.SetActive(true);
  EXPECT_EQ(broadcast(), 1);
  // Changed while active: the setting must reach the socket already open, not just those of the
  // next activation.
  receiver.SetBroadcastEnabled(false);
  EXPECT_EQ(broadcast(), 0);
  EXPECT_FALSE(receiver.BroadcastEnabled());
}

TEST(DatagramReceiver, IdleDeactivationReturnsPromptlyAndDeliversNothing) {
  TRecorder recorder;
  TDatagramReceiver receiver;
  TDatagramBinding& binding = StartOnLoopback(receiver, recorder);
  // Once right after activation, once just after a delivery: either way the
  // listener has (or is about to have) a full readiness wait ahead of it.
  for (int round = 0; round < 2; ++round) {
    if (round == 1) {
      receiver.SetActive(true);
      TClient().Send("one", binding.Port);
      ASSERT_EQ(recorder.WaitFor(1).size(), 1u);
    }
    const auto started = std::chrono::steady_clock::now();
    // In round 0 the listener may not have begun its wait yet, so a wake-up given too early must
    // still end the wait that follows.
    receiver.SetActive(false);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    // Half the readiness wait: a listener left to its time-out shows, while
    // scheduling delays on a loaded machine stay far below it.
    EXPECT_LT(elapsed, 500ms) << "deactivation waited for the readiness wait's time-out";
    EXPECT_FALSE(receiver.Active());
    EXPECT_EQ(binding.Socket(), -1);
  }
  // The wake-up is never mistaken for an empty datagram.
  EXPECT_EQ(recorder.Events().size(), 1u);
}

TEST(DatagramReceiver, DeactivationDuringASlowHandlerReturnsAfterItFinished) {
  TLatch entered;
  std::atomic<bool> finished{false};
  TRecorder recorder;
  TDatagramReceiver receiver;
  const TDatagramBinding& binding =
      StartOnLoopback(receiver, recorder, [&entered, &finished](std::string_view) {
        entered.Set();
        std::this_thread::sleep_for(300ms);
        finished = true;
      });
  TClient().Send("slow", binding.Port);
  // Makes sure the handler is already inside its 300 ms sleep. Deactivating sooner could stop the
  // receiver before the datagram was delivered, and the test would show nothing.
  ASSERT_TRUE(entered.Wait());
  receiver.SetActive(false);
  EXPECT_TRUE(finished) << "deactivation returned while the handler was still running";
  EXPECT_FALSE(receiver.Active());
  EXPECT_EQ(recorder.Events().size(), 1u);
}

TEST(DatagramReceiver, ReactivationReceivesOnANewSocket) {
  TRecorder recorder;
  TDatagramReceiver receiver;
  TDatagramBinding& binding = StartOnLoopback(receiver, recorder);
  const TClient client;
  client.Send("first", binding.Port);
  // Waits for the delivery before the socket is closed, so "first" is settled as event 0. With
  // "second" as event 1 and two events in all, the datagram sent in between cannot have come
  // through.
  ASSERT_EQ(recorder.WaitFor(1).size(), 1u);

  receiver.SetActive(false);
  EXPECT_FALSE(receiver.Active());
  EXPECT_EQ(binding.Socket(), -1);
  client.Send("lost while inactive", binding.Port);  // nobody listens: dropped by the system

  receiver.SetActive(true);  // the same port, read back at the first activation
  EXPECT_TRUE(receiver.Active());
  EXPECT_GE(binding.Socket(), 0);
  client.Send("second", binding.Port);
  const std::vector<TEvent> events = recorder.WaitFor(2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].Data, "second");
}

TEST(DatagramReceiver, ActivatingTwiceOrDeactivatingTwiceDoesNothing) {
  TRecorder recorder;
  TDatagramReceiver receiver;
  TDatagramBinding& binding = StartOnLoopback(receiver, recorder);
  // Kept to show that the second activation neither reopens the socket nor picks another port.
  const int socket = binding.Socket();
  const std::int32_t port = binding.Port;
  receiver.SetActive(true);
  EXPECT_TRUE(receiver.Active());
  EXPECT_EQ(binding.Socket(), socket);
  EXPECT_EQ(binding.Port, port);

  // Still exactly one listener: one datagram, one call.
  TClient().Send("once", binding.Port);
  ASSERT_EQ(recorder.WaitFor(1).size(), 1u);

  receiver.SetActive(false);
  receiver.SetActive(false);
  EXPECT_FALSE(receiver.Active());
  // Counted again after the listener has stopped: WaitFor(1) returns at the first event and would
  // not show a second delivery arriving later.
  EXPECT_EQ(recorder.Events().size(), 1u);
}

TEST(DatagramReceiver, DestructionStopsListeningAndFreesThePort) {
  // Lives outside the block, whose end destroys a receiver that is still active. Binding the same
  // port again would raise EBindError if the destructor had left the socket open.
  std::int32_t port = 0;
  {
    TRecorder recorder;
    TDatagramReceiver receiver;
    TDatagramBinding& binding = AddLoopbackBinding(receiver);
    recorder.Attach(receiver);
    receiver.SetActive(true);
    port = binding.Port;
    TClient().Send("last", port);
    ASSERT_EQ(recorder.WaitFor(1).size(), 1u);
  }
  TDatagramReceiver again;
  TDatagramBinding& binding = AddLoopbackBinding(again);
  binding.Port = port;
  EXPECT_NO_THROW(again.SetActive(true));
}

TEST(DatagramReceiver, ReceiveBufferIsSetOnEverySocketAndZeroKeepsTheDefault) {
  // A socket nobody has configured tells the system's default, which differs between machines and
  // so cannot be a constant here.
  const TUniqueFd plain(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const int systemDefault = ReceiveBufferOf(plain.Get());
  struct TCase {
    const char* Name;
    std::int32_t Bytes;
    int Expected;
  };
  // Linux reads back twice the size asked for, once it has been limited to rmem_max: one MiB,
  // 1048576, shows as 2097152 where the limit allows it. That is why the last two expected values
  // are computed and not simply the bytes set.
  const TCase cases[] = {
      {"zero", 0, systemDefault},
      {"negative", -5, systemDefault},
      {"one MiB", 1 << 20, ExpectedReceiveBuffer(1 << 20)},
      {"beyond rmem_max", 64 << 20, ExpectedReceiveBuffer(64 << 20)},
  };
  for (const TCase& c : cases) {
    TDatagramReceiver receiver;
    receiver.ReceiveBuffer = c.Bytes;
    TDatagramBinding& binding = AddLoopbackBinding(receiver);
    receiver.SetActive(true);
    EXPECT_EQ(ReceiveBufferOf(binding.Socket()), c.Expected) << c.Name;
    // Taken at every activation.
    receiver.SetActive(false);
    receiver.SetActive(true);
    EXPECT_EQ(ReceiveBufferOf(binding.Socket()), c.Expected) << c.Name << ", activated again";
  }
}
}  // namespace
}  // namespace zel::test
