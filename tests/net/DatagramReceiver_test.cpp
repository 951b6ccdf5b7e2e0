// Tests for TDatagramReceiver on real loopback sockets: exact delivery, order
// and sender, oversized datagrams, failing handlers, binding rules,
// deactivation, batch delivery and its queue, and the socket's receive
// buffer.
#include "net/DatagramReceiver.h"

#include <arpa/inet.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Mutex.h"
#include "ProcNetUdp.h"

namespace zel {
namespace {

using namespace std::chrono_literals;

// Generous: the tests share two cores with sanitizer builds of everything else.
constexpr auto kDeliveryTimeout = 20s;

const char* const kBindFailure = "Could not bind socket. Address and port are already in use.";
const char* const kTooLong = "Socket Error # 90\r\nMessage too long.";

// One handler call or one OnUDPException call, as the listener saw it.
struct TEvent {
  bool Failure = false;
  std::string Data;  // datagram bytes, or the failure's message
  std::string Kind;
  std::string SenderIP;
  std::uint16_t SenderPort = 0;
  TReceiptTime ReceivedAt;
};

// Records what a receiver delivers and lets the test wait for it.
class TRecorder {
 public:
  // `onData` runs inside the handler after the datagram has been recorded.
  void Attach(TDatagramReceiver& receiver, std::function<void(std::string_view)> onData = {}) {
    receiver.OnUDPRead = [this, onData](TDatagramReceiver&, std::string_view data,
                                        TDatagramBinding& binding) {
      EXPECT_EQ(FInHandler.fetch_add(1), 0) << "handler calls overlap";
      Add({false, std::string(data), {}, binding.SenderIP, binding.SenderPort, binding.ReceivedAt});
      FInHandler.fetch_sub(1);
      if (onData) {
        onData(data);
      }
    };
    receiver.OnUDPException = [this](TDatagramBinding& binding, std::string_view message,
                                     std::string_view kind) {
      Add({true, std::string(message), std::string(kind), binding.SenderIP, binding.SenderPort,
           binding.ReceivedAt});
    };
  }

  // Waits until at least `count` events were recorded; returns them all.
  std::vector<TEvent> WaitFor(std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + kDeliveryTimeout;
    TMutexLock lock(FLock);
    while (FEvents.size() < count &&
           FLock.WaitUntil(FChanged, deadline) == std::cv_status::no_timeout) {
    }
    EXPECT_GE(FEvents.size(), count) << "timed out waiting for delivery";
    return FEvents;
  }

  std::vector<TEvent> Events() {
    TMutexLock lock(FLock);
    return FEvents;
  }

 private:
  void Add(TEvent event) {
    {
      TMutexLock lock(FLock);
      FEvents.push_back(std::move(event));
    }
    FChanged.notify_all();
  }

  TMutex FLock;
  std::condition_variable FChanged;
  std::vector<TEvent> FEvents ZEL_GUARDED_BY(FLock);
  std::atomic<int> FInHandler{0};
};

// A sending socket bound to 127.0.0.1 on a port of its own.
class TClient {
 public:
  TClient() : FSocket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    EXPECT_TRUE(FSocket.Valid());
    sockaddr_in local = Loopback(0);
    EXPECT_EQ(::bind(FSocket.Get(), reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    socklen_t length = sizeof local;
    EXPECT_EQ(::getsockname(FSocket.Get(), reinterpret_cast<sockaddr*>(&local), &length), 0);
    FPort = ntohs(local.sin_port);
  }

  void Send(std::string_view data, std::int32_t port) const {
    const sockaddr_in target = Loopback(static_cast<std::uint16_t>(port));
    ASSERT_EQ(::sendto(FSocket.Get(), data.data(), data.size(), 0,
                       reinterpret_cast<const sockaddr*>(&target), sizeof target),
              static_cast<ssize_t>(data.size()))
        << "sending " << data.size() << " bytes: errno " << errno;
  }

  std::uint16_t Port() const { return FPort; }
  int Fd() const { return FSocket.Get(); }

  static sockaddr_in Loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
  }

 private:
  TUniqueFd FSocket;
  std::uint16_t FPort = 0;
};

// Bytes of every value, NUL and 0xFF included, so nothing may be cut or changed.
std::string Payload(std::size_t size) {
  std::string data(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    data[i] = static_cast<char>((i * 7 + 3) % 256);
  }
  return data;
}

// Set once, waited for with a time-out: lets a test follow the handler.
class TLatch {
 public:
  void Set() {
    {
      TMutexLock lock(FLock);
      FSet = true;
    }
    FChanged.notify_all();
  }
  bool Wait() {
    const auto deadline = std::chrono::steady_clock::now() + kDeliveryTimeout;
    TMutexLock lock(FLock);
    while (!FSet && FLock.WaitUntil(FChanged, deadline) == std::cv_status::no_timeout) {
    }
    return FSet;
  }

 private:
  TMutex FLock;
  std::condition_variable FChanged;
  bool FSet ZEL_GUARDED_BY(FLock) = false;
};

// A handler held on one call: the call says it has entered and blocks until
// the test releases it (or the delivery time-out passes), so that datagrams
// pile up behind it meanwhile.
class THeldHandler {
 public:
  // Called by the handler on the call to hold.
  void Hold() {
    FEntered.Set();
    EXPECT_TRUE(FRelease.Wait());
  }
  // Waits until the handler is held; false on time-out.
  bool WaitUntilHeld() { return FEntered.Wait(); }
  void Release() { FRelease.Set(); }

 private:
  TLatch FEntered;
  TLatch FRelease;
};

// Binds 127.0.0.1 on a port the system chooses and starts listening. Each test
// declares whatever its handler captures before the receiver, so the receiver
// (and its listener) is gone before those are, even when an assertion returns
// early.
TDatagramBinding& StartOnLoopback(TDatagramReceiver& receiver, TRecorder& recorder,
                                  std::function<void(std::string_view)> onData = {}) {
  TDatagramBinding& binding = receiver.AddBinding();
  binding.IP = "127.0.0.1";
  recorder.Attach(receiver, std::move(onData));
  receiver.SetBroadcastEnabled(true);
  receiver.SetActive(true);
  EXPECT_TRUE(receiver.Active());
  EXPECT_NE(binding.Port, 0);
  return binding;
}

TEST(DatagramReceiver, DeliversUpToBufferSizeWholeAndDropsLongerOnesWhole) {
  TRecorder recorder;
  TDatagramReceiver receiver;
  const TDatagramBinding& binding = StartOnLoopback(receiver, recorder);
  const TClient client;
  // Each step: what is sent back to back, then the events it must cause.
  struct TStep {
    std::vector<std::size_t> Sizes;
    std::vector<bool> Failures;  // per expected event, in order
  };
  const TStep steps[] = {
      {{0}, {false}},
      {{1}, {false}},
      {{8192}, {false}},
      {{8193, 5}, {true, false}},
      {{65507, 6}, {true, false}},
      {{0}, {false}},
  };
  std::size_t expected = 0;
  for (const TStep& step : steps) {
    std::vector<std::string> delivered;
    for (const std::size_t size : step.Sizes) {
      client.Send(Payload(size), binding.Port);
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
        EXPECT_EQ(event.Data, kTooLong);
        EXPECT_EQ(event.Kind, "zel::ESocketError");
      } else {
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
  std::thread::id handlerThread;
  TRecorder recorder;
  TDatagramReceiver receiver;
  const TDatagramBinding& binding = StartOnLoopback(
      receiver, recorder,
      [&handlerThread](std::string_view) { handlerThread = std::this_thread::get_id(); });
  const TClient clients[3];
  constexpr int kRounds = 25;  // well within the socket's default receive buffer
  std::vector<std::pair<std::string, std::uint16_t>> sent;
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
  const std::pair<const char*, const char*> failures[] = {
      {"handler failed", "std::runtime_error"},
      {kBindFailure, "zel::EBindError"},
      {"", "int"},
      {"handler failed", "std::runtime_error"},
  };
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
  TDatagramBinding& binding = receiver.AddBinding();
  binding.IP = "127.0.0.1";
  recorder.Attach(receiver, [](std::string_view) { throw std::runtime_error("always"); });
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
  binding.IP = " 127.0.0.1.42";
  receiver.SetActive(true);
  EXPECT_EQ(binding.IP, "127.0.0.1");
}

TEST(DatagramReceiver, EveryBindFailureIsTheOneBindErrorAndKeepsTheSettings) {
  const TClient taken;  // holds 127.0.0.1 on its port
  struct TCase {
    const char* IP;
    std::int32_t Port;
  };
  const TCase cases[] = {
      {"localhost", 0},
      {"127.0.0", 0},
      {"127.0.0.256", 0},
      {"127.0.0.1", -1},
      {"127.0.0.1", 65536},
      {"192.0.2.1", 0},  // not a local address
      {"127.0.0.1", taken.Port()},
  };
  for (const TCase& c : cases) {
    TDatagramReceiver receiver;
    TDatagramBinding& binding = receiver.AddBinding();
    binding.IP = c.IP;
    binding.Port = c.Port;
    try {
      receiver.SetActive(true);
      ADD_FAILURE() << c.IP << ":" << c.Port << " was bound";
    } catch (const EBindError& e) {
      EXPECT_STREQ(e.what(), kBindFailure);
    }
    EXPECT_FALSE(receiver.Active());
    EXPECT_EQ(binding.Socket(), -1) << "no socket is left open";
    EXPECT_EQ(binding.IP, c.IP);
    EXPECT_EQ(binding.Port, c.Port);
  }
}

TEST(DatagramReceiver, BroadcastPermissionFollowsTheSetting) {
  TDatagramReceiver receiver;
  TDatagramBinding& binding = receiver.AddBinding();
  binding.IP = "127.0.0.1";
  const auto broadcast = [&binding] {
    int value = -1;
    socklen_t length = sizeof value;
    EXPECT_EQ(::getsockopt(binding.Socket(), SOL_SOCKET, SO_BROADCAST, &value, &length), 0);
    return value;
  };
  receiver.SetBroadcastEnabled(true);
  receiver.SetActive(true);
  EXPECT_EQ(broadcast(), 1);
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
  EXPECT_EQ(recorder.Events().size(), 1u);
}

TEST(DatagramReceiver, DestructionStopsListeningAndFreesThePort) {
  std::int32_t port = 0;
  {
    TRecorder recorder;
    TDatagramReceiver receiver;
    TDatagramBinding& binding = receiver.AddBinding();
    binding.IP = "127.0.0.1";
    recorder.Attach(receiver);
    receiver.SetActive(true);
    port = binding.Port;
    TClient().Send("last", port);
    ASSERT_EQ(recorder.WaitFor(1).size(), 1u);
  }
  TDatagramReceiver again;
  TDatagramBinding& binding = again.AddBinding();
  binding.IP = "127.0.0.1";
  binding.Port = port;
  EXPECT_NO_THROW(again.SetActive(true));
}

// ------------------------------------------------------- batch delivery --

// One batch handler call, or one OnUDPException call, as the listener made it.
struct TBatchEvent {
  bool Failure = false;
  std::vector<TEvent> Datagrams;  // each with its own sender
  std::string Message;            // of a failure
  std::string BindingSender;      // binding.SenderIP:SenderPort during the call
  TReceiptTime BindingReceivedAt;
};

std::string AddressText(std::uint32_t address) {
  const in_addr value{htonl(address)};
  char text[INET_ADDRSTRLEN];
  return ::inet_ntop(AF_INET, &value, text, sizeof text) != nullptr ? text : "?";
}

class TBatchRecorder {
 public:
  // `onBatch` runs inside the handler after the batch has been recorded.
  void Attach(TDatagramReceiver& receiver, std::function<void(std::size_t)> onBatch = {}) {
    receiver.OnUDPRead = [](TDatagramReceiver&, std::string_view, TDatagramBinding&) {
      ADD_FAILURE() << "a single datagram was delivered in batch mode";
    };
    receiver.OnUDPReadBatch = [this, onBatch](TDatagramReceiver&, std::span<const TDatagram> batch,
                                              TDatagramBinding& binding) {
      TBatchEvent event;
      for (const TDatagram& d : batch) {
        event.Datagrams.push_back({false,
                                   std::string(d.Data),
                                   {},
                                   AddressText(d.SenderAddress),
                                   d.SenderPort,
                                   d.ReceivedAt});
      }
      event.BindingSender = binding.SenderIP + ":" + std::to_string(binding.SenderPort);
      event.BindingReceivedAt = binding.ReceivedAt;
      const std::size_t calls = Add(std::move(event));
      if (onBatch) {
        onBatch(calls);
      }
    };
    receiver.OnUDPException = [this](TDatagramBinding&, std::string_view message,
                                     std::string_view) {
      TBatchEvent event;
      event.Failure = true;
      event.Message = message;
      Add(std::move(event));
    };
  }

  // Waits until the batches recorded hold `count` datagrams and there are
  // at least `events` events; returns every event.
  std::vector<TBatchEvent> WaitForDatagrams(std::size_t count, std::size_t events = 0) {
    const auto deadline = std::chrono::steady_clock::now() + kDeliveryTimeout;
    TMutexLock lock(FLock);
    while ((FDatagrams < count || FEvents.size() < events) &&
           FLock.WaitUntil(FChanged, deadline) == std::cv_status::no_timeout) {
    }
    EXPECT_EQ(FDatagrams, count) << "timed out waiting for delivery";
    EXPECT_GE(FEvents.size(), events) << "timed out waiting for a report";
    return FEvents;
  }

 private:
  // Returns the number of batch calls so far.
  std::size_t Add(TBatchEvent event) {
    std::size_t calls = 0;
    {
      TMutexLock lock(FLock);
      FDatagrams += event.Datagrams.size();
      FEvents.push_back(std::move(event));
      for (const TBatchEvent& e : FEvents) {
        calls += e.Failure ? 0 : 1;
      }
    }
    FChanged.notify_all();
    return calls;
  }

  TMutex FLock;
  std::condition_variable FChanged;
  std::vector<TBatchEvent> FEvents ZEL_GUARDED_BY(FLock);
  std::size_t FDatagrams ZEL_GUARDED_BY(FLock) = 0;
};

// While the first batch is being handled, ten datagrams from two senders
// queue up, among them an empty one, one too long and some longer than the
// part of a slot that short datagrams use. They come in order, each with its
// own sender, byte for byte, in batches of at most four; the too long one is
// reported in its place: after the batch that holds the datagram before it,
// before the one that holds the datagram after it.
TEST(DatagramReceiverBatch, QueuedDatagramsComeInOrderedBatchesWithTheirSenders) {
  THeldHandler held;
  TBatchRecorder recorder;
  TDatagramReceiver receiver;
  TDatagramBinding& binding = receiver.AddBinding();
  binding.IP = "127.0.0.1";
  receiver.BatchSize = 4;
  recorder.Attach(receiver, [&](std::size_t calls) {
    if (calls == 1) {
      held.Hold();
    }
  });
  receiver.SetActive(true);
  const TClient clients[2];
  clients[0].Send("first", binding.Port);
  ASSERT_TRUE(held.WaitUntilHeld());

  std::vector<std::pair<std::string, std::uint16_t>> queued;
  for (int i = 0; i < 10; ++i) {
    const TClient& client = clients[i % 2];
    std::string data = i == 3 ? std::string() : "queued " + std::to_string(i);
    const std::size_t sizes[] = {0, 0, 512, 0, 0, 8193, 513, 8192, 0, 4000};
    if (sizes[i] > 0) {
      data = Payload(sizes[i]);
    }
    client.Send(data, binding.Port);
    queued.emplace_back(std::move(data), client.Port());
  }
  held.Release();
  const std::vector<TBatchEvent> events = recorder.WaitForDatagrams(10, 3);
  receiver.SetActive(false);

  ASSERT_FALSE(events.empty());
  ASSERT_EQ(events[0].Datagrams.size(), 1u);
  EXPECT_EQ(events[0].Datagrams[0].Data, "first");
  // The datagrams that are delivered, in order, and the failure of the too
  // long one (5) between 4 and 6.
  const std::vector<std::size_t> delivered = {0, 1, 2, 3, 4, 6, 7, 8, 9};
  std::size_t next = 0;
  bool reported = false;
  bool full = false;
  for (std::size_t e = 1; e < events.size(); ++e) {
    const TBatchEvent& event = events[e];
    if (event.Failure) {
      EXPECT_EQ(event.Message, kTooLong);
      EXPECT_EQ(next, 5u) << "the failure is reported in its place";
      reported = true;
      continue;
    }
    EXPECT_LE(event.Datagrams.size(), 4u) << "event " << e;
    full = full || event.Datagrams.size() == 4;
    for (const TEvent& datagram : event.Datagrams) {
      ASSERT_LT(next, delivered.size());
      const auto& [data, port] = queued[delivered[next]];
      EXPECT_TRUE(datagram.Data == data) << "datagram " << delivered[next];
      EXPECT_EQ(datagram.SenderIP, "127.0.0.1");
      EXPECT_EQ(datagram.SenderPort, port) << "datagram " << delivered[next];
      ++next;
    }
    EXPECT_EQ(event.BindingSender,
              "127.0.0.1:" + std::to_string(queued[delivered[next - 1]].second))
        << "the binding shows the latest sender";
  }
  EXPECT_EQ(next, delivered.size());
  EXPECT_TRUE(reported);
  EXPECT_TRUE(full) << "queued datagrams should have shared a batch";
}

// A failure escaping the batch handler is reported once for its batch, and
// reception goes on with the next one.
TEST(DatagramReceiverBatch, FailingBatchHandlerIsReportedAndReceptionGoesOn) {
  TBatchRecorder recorder;
  TDatagramReceiver receiver;
  TDatagramBinding& binding = receiver.AddBinding();
  binding.IP = "127.0.0.1";
  receiver.BatchSize = 8;
  recorder.Attach(receiver, [](std::size_t calls) {
    if (calls == 1) {
      throw std::runtime_error("batch failed");
    }
  });
  receiver.SetActive(true);
  const TClient client;
  client.Send("one", binding.Port);
  ASSERT_EQ(recorder.WaitForDatagrams(1, 2).size(), 2u);
  client.Send("two", binding.Port);
  const std::vector<TBatchEvent> events = recorder.WaitForDatagrams(2, 3);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_TRUE(events[1].Failure);
  EXPECT_EQ(events[1].Message, "batch failed");
  EXPECT_EQ(events[2].Datagrams.at(0).Data, "two");
}

// Batch size 1, or no batch handler: each datagram goes to OnUDPRead.
TEST(DatagramReceiverBatch, WithoutABatchOfTwoOrMoreEachDatagramGoesToTheSingleHandler) {
  for (const bool batchHandler : {false, true}) {
    TRecorder recorder;
    TDatagramReceiver receiver;
    receiver.BatchSize = batchHandler ? 1 : 16;
    if (batchHandler) {
      receiver.OnUDPReadBatch = [](TDatagramReceiver&, std::span<const TDatagram>,
                                   TDatagramBinding&) { ADD_FAILURE() << "batch delivered"; };
    }
    const TDatagramBinding& binding = StartOnLoopback(receiver, recorder);
    const TClient client;
    client.Send("a", binding.Port);
    client.Send("b", binding.Port);
    const std::vector<TEvent> events = recorder.WaitFor(2);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].Data, "b");
  }
}

// ----------------------------------------------------------- arrival time --

// A socket that asks for arrival stamps for as long as it lives, made once
// the kernel stamps datagrams as they arrive. The kernel turns stamping on
// for the whole system only a moment after the first socket asks (and off
// again after the last has gone); until then a datagram is stamped when it
// is received, which a test of the arrival time must not meet.
class TStampingOn {
 public:
  TStampingOn() : FSocket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    const int on = 1;
    sockaddr_in local = TClient::Loopback(0);
    socklen_t length = sizeof local;
    EXPECT_EQ(::setsockopt(FSocket.Get(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on), 0);
    EXPECT_EQ(::bind(FSocket.Get(), reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    EXPECT_EQ(::getsockname(FSocket.Get(), reinterpret_cast<sockaddr*>(&local), &length), 0);
    const TClient client;
    // A probe received 20 ms after it was sent: a stamp that old was made
    // when it arrived.
    const auto deadline = std::chrono::steady_clock::now() + kDeliveryTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
      client.Send("probe", ntohs(local.sin_port));
      std::this_thread::sleep_for(20ms);
      if (TReceiptTime::clock::now() - StampOfNext() >= 10ms) {
        return;
      }
    }
    ADD_FAILURE() << "the kernel does not stamp datagrams as they arrive";
  }

 private:
  TReceiptTime StampOfNext() {
    char byte = 0;
    iovec part{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    msghdr header{};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    if (::recvmsg(FSocket.Get(), &header, 0) < 0) {
      return {};
    }
    for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
        timespec stamp;
        std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
        return TReceiptTime(std::chrono::duration_cast<TReceiptTime::duration>(
            std::chrono::seconds(stamp.tv_sec) + std::chrono::nanoseconds(stamp.tv_nsec)));
      }
    }
    return {};
  }

  TUniqueFd FSocket;
};

// The time a datagram comes with is when it reached the socket, not when the
// listener got to it: one that waits in the socket's buffer (or, in batch
// delivery, in the queue) while the handler is busy keeps the time it
// arrived. Single and batch delivery alike.
TEST(DatagramReceiver, ArrivalTimeIsWhenTheDatagramArrivedNotWhenItWasHandled) {
  using TClock = std::chrono::system_clock;
  const TStampingOn stamping;
  for (const bool batch : {false, true}) {
    SCOPED_TRACE(batch ? "batch delivery" : "single delivery");
    THeldHandler held;
    const auto holdTheFirst = [&](bool first) {
      if (first) {
        held.Hold();
      }
    };
    TRecorder recorder;
    TBatchRecorder batchRecorder;
    TDatagramReceiver receiver;
    TDatagramBinding& binding = receiver.AddBinding();
    binding.IP = "127.0.0.1";
    if (batch) {
      receiver.BatchSize = 4;
      batchRecorder.Attach(receiver, [&](std::size_t calls) { holdTheFirst(calls == 1); });
    } else {
      recorder.Attach(receiver, [&](std::string_view data) { holdTheFirst(data == "first"); });
    }
    receiver.SetActive(true);
    const TClient client;
    const TClock::time_point beforeFirst = TClock::now();
    client.Send("first", binding.Port);
    ASSERT_TRUE(held.WaitUntilHeld());
    const TClock::time_point beforeSecond = TClock::now();
    client.Send("waited", binding.Port);
    // Over loopback the kernel may finish delivering a datagram a little
    // after its send returned: it has a while to arrive before the handler
    // is let go, and it is handled only after that.
    std::this_thread::sleep_for(50ms);
    const TClock::time_point released = TClock::now();
    held.Release();

    std::vector<TEvent> events;
    if (batch) {
      for (const TBatchEvent& e : batchRecorder.WaitForDatagrams(2)) {
        ASSERT_FALSE(e.Failure);
        EXPECT_EQ(e.BindingReceivedAt, e.Datagrams.back().ReceivedAt);
        events.insert(events.end(), e.Datagrams.begin(), e.Datagrams.end());
      }
    } else {
      events = recorder.WaitFor(2);
    }
    receiver.SetActive(false);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].Data, "waited");
    EXPECT_GE(events[0].ReceivedAt, beforeFirst);
    EXPECT_LE(events[0].ReceivedAt, beforeSecond);
    EXPECT_GE(events[1].ReceivedAt, beforeSecond);
    EXPECT_LE(events[1].ReceivedAt, released);
  }
}

// ------------------------------------------------------ the batch queue --

// The kernel's account of a socket (SO_MEMINFO): the memory of the
// datagrams it holds, and the datagrams it dropped for want of room.
struct TSocketMemory {
  std::uint32_t Queued = 0;
  std::uint32_t Drops = 0;
};

TSocketMemory SocketMemory(int socket) {
  std::array<std::uint32_t, SK_MEMINFO_VARS> info{};
  socklen_t length = sizeof info;
  EXPECT_EQ(::getsockopt(socket, SOL_SOCKET, SO_MEMINFO, info.data(), &length), 0);
  return {info[SK_MEMINFO_RMEM_ALLOC], info[SK_MEMINFO_DROPS]};
}

template <class TCondition>
bool WaitUntil(TCondition condition) {
  const auto deadline = std::chrono::steady_clock::now() + kDeliveryTimeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

std::string Numbered(std::size_t n, std::size_t padding = 0) {
  std::string text = std::to_string(n);
  return "datagram " + std::string(6 - std::min<std::size_t>(6, text.size()), '0') + text +
         std::string(padding, '.');
}

// The datagrams of every batch event, in the order delivered.
std::vector<std::string> Delivered(const std::vector<TBatchEvent>& events) {
  std::vector<std::string> delivered;
  for (const TBatchEvent& event : events) {
    for (const TEvent& datagram : event.Datagrams) {
      delivered.push_back(datagram.Data);
    }
  }
  return delivered;
}

// The first batch's handler blocks while 2000 datagrams arrive, far more than
// the socket's default receive buffer holds: the reader keeps taking them
// from the socket (each burst of 100 is gone from it before the next is
// sent), and once the handler returns, all come, in order, in batches of at
// most BatchSize. Deactivated while the handler blocks, the receiver still
// hands over every datagram it has taken, the handler knowing that a stop is
// under way.
TEST(DatagramReceiverQueue, DatagramsArrivingWhileTheHandlerBlocksWaitInTheQueue) {
  constexpr std::size_t kCount = 2000;
  constexpr std::size_t kBurst = 100;
  for (const bool deactivate : {false, true}) {
    SCOPED_TRACE(deactivate ? "deactivated while the handler blocks" : "the handler returns");
    THeldHandler held;
    std::atomic<std::size_t> seenStopping{0};
    TBatchRecorder recorder;
    TDatagramReceiver receiver;
    TDatagramBinding& binding = receiver.AddBinding();
    binding.IP = "127.0.0.1";
    receiver.BatchSize = 1000;
    recorder.Attach(receiver, [&](std::size_t calls) {
      if (calls == 1) {
        held.Hold();
        return;
      }
      seenStopping += receiver.StopRequested() ? 1 : 0;
    });
    receiver.SetActive(true);
    const TClient client;
    client.Send(Numbered(0), binding.Port);
    ASSERT_TRUE(held.WaitUntilHeld());
    for (std::size_t n = 1; n <= kCount; ++n) {
      client.Send(Numbered(n), binding.Port);
      if (n % kBurst == 0) {
        ASSERT_TRUE(WaitUntil([&] { return SocketMemory(binding.Socket()).Queued == 0; }))
            << "the socket is not drained while the handler blocks, after " << n;
      }
    }
    EXPECT_EQ(SocketMemory(binding.Socket()).Drops, 0u);

    std::jthread stopper;
    if (deactivate) {
      stopper = std::jthread([&receiver] { receiver.SetActive(false); });
      ASSERT_TRUE(WaitUntil([&] { return receiver.StopRequested(); }));
    }
    held.Release();
    const std::vector<TBatchEvent> events = recorder.WaitForDatagrams(kCount + 1);
    if (deactivate) {
      stopper.join();
      EXPECT_FALSE(receiver.Active());
    }
    const std::vector<std::string> delivered = Delivered(events);
    ASSERT_EQ(delivered.size(), kCount + 1);
    for (std::size_t n = 0; n <= kCount; ++n) {
      ASSERT_EQ(delivered[n], Numbered(n)) << "out of order";
    }
    for (const TBatchEvent& event : events) {
      EXPECT_FALSE(event.Failure) << event.Message;
      EXPECT_LE(event.Datagrams.size(), 1000u);
    }
    EXPECT_EQ(seenStopping == events.size() - 1, deactivate)
        << seenStopping << " of " << events.size() - 1 << " batches saw the stop";
  }
}

// A queue far too small for what arrives while the handler blocks: the
// reader waits for room, the rest waits in the socket, and once the handler
// returns everything comes, in order; nothing is dropped on the way.
TEST(DatagramReceiverQueue, AFullQueueLeavesTheRestInTheSocketAndLosesNothing) {
  constexpr std::size_t kCount = 200;
  THeldHandler held;
  TBatchRecorder recorder;
  TDatagramReceiver receiver;
  TDatagramBinding& binding = receiver.AddBinding();
  binding.IP = "127.0.0.1";
  receiver.BatchSize = 8;
  receiver.BufferSize = 100;
  receiver.ReceiveQueue = 1024;  // some fifteen of these datagrams
  recorder.Attach(receiver, [&](std::size_t calls) {
    if (calls == 1) {
      held.Hold();
    }
  });
  receiver.SetActive(true);
  const TClient client;
  client.Send(Numbered(0, 30), binding.Port);
  ASSERT_TRUE(held.WaitUntilHeld());
  for (std::size_t n = 1; n <= kCount; ++n) {
    client.Send(Numbered(n, 30), binding.Port);
  }
  EXPECT_GT(SocketMemory(binding.Socket()).Queued, 0u) << "the queue cannot hold them all";
  held.Release();
  const std::vector<std::string> delivered = Delivered(recorder.WaitForDatagrams(kCount + 1));
  ASSERT_EQ(delivered.size(), kCount + 1);
  for (std::size_t n = 0; n <= kCount; ++n) {
    ASSERT_EQ(delivered[n], Numbered(n, 30)) << "out of order";
  }
  EXPECT_EQ(SocketMemory(binding.Socket()).Drops, 0u);
}

// --------------------------------------------------------- receive buffer --

int ReceiveBufferOf(int socket) {
  int value = -1;
  socklen_t length = sizeof value;
  EXPECT_EQ(::getsockopt(socket, SOL_SOCKET, SO_RCVBUF, &value, &length), 0);
  return value;
}

// The size a socket gets when the receive buffer is asked for `bytes`: the
// kernel doubles it, and caps what SO_RCVBUF asks at net.core.rmem_max unless
// the process may force it.
int ExpectedReceiveBuffer(int bytes) {
  const TUniqueFd probe(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (::setsockopt(probe.Get(), SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) == 0) {
    return 2 * bytes;
  }
  int limit = 0;
  std::ifstream("/proc/sys/net/core/rmem_max") >> limit;
  return 2 * std::min(bytes, limit);
}

TEST(DatagramReceiver, ReceiveBufferIsSetOnEverySocketAndZeroKeepsTheDefault) {
  const TUniqueFd plain(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const int systemDefault = ReceiveBufferOf(plain.Get());
  struct TCase {
    const char* Name;
    std::int32_t Bytes;
    int Expected;
  };
  const TCase cases[] = {
      {"zero", 0, systemDefault},
      {"negative", -5, systemDefault},
      {"one MiB", 1 << 20, ExpectedReceiveBuffer(1 << 20)},
      {"beyond rmem_max", 64 << 20, ExpectedReceiveBuffer(64 << 20)},
  };
  for (const TCase& c : cases) {
    TDatagramReceiver receiver;
    receiver.ReceiveBuffer = c.Bytes;
    TDatagramBinding& binding = receiver.AddBinding();
    binding.IP = "127.0.0.1";
    receiver.SetActive(true);
    EXPECT_EQ(ReceiveBufferOf(binding.Socket()), c.Expected) << c.Name;
    // Taken at every activation.
    receiver.SetActive(false);
    receiver.SetActive(true);
    EXPECT_EQ(ReceiveBufferOf(binding.Socket()), c.Expected) << c.Name << ", activated again";
  }
}

// ----------------------------------------------------------------- counts --

// The drops column of /proc/net/udp for the socket bound to 127.0.0.1:port.
std::uint64_t ProcDrops(std::int32_t port) {
  const test::TUdpSocketState socket = test::ReadUdpSocket("127.0.0.1", port);
  EXPECT_TRUE(socket.Found) << "no socket on port " << port << " in /proc/net/udp";
  return socket.Drops;
}

// Every datagram handed over is counted, those too long as oversize too, and
// what the kernel drops while the handler is stuck (two bindings with the
// smallest receive buffer, and in batch mode the smallest queue) is read
// while it is still stuck, equal to /proc/net/udp's count, and kept once the
// sockets are closed; so that, once quiet, received and dropped by the kernel
// add up to what was sent. Single and batch delivery.
TEST(DatagramReceiverCounts, ReceivedOversizeAndTheKernelsDropsAddUpToWhatWasSent) {
  for (const std::int32_t batchSize : {1, 8}) {
    SCOPED_TRACE("batch size " + std::to_string(batchSize));
    THeldHandler held;
    std::atomic<int> calls{0};
    const auto handle = [&] {
      if (calls.fetch_add(1) == 0) {
        held.Hold();
      }
    };
    TDatagramReceiver receiver;
    receiver.ReceiveBuffer = 1;  // the kernel's least
    receiver.BatchSize = batchSize;
    receiver.ReceiveQueue = 1;  // batch mode: the least queue, two datagrams of 8192 bytes
    receiver.OnUDPRead = [&](TDatagramReceiver&, std::string_view, TDatagramBinding&) { handle(); };
    receiver.OnUDPReadBatch = [&](TDatagramReceiver&, std::span<const TDatagram>,
                                  TDatagramBinding&) { handle(); };
    std::atomic<int> tooLong{0};
    receiver.OnUDPException = [&](TDatagramBinding&, std::string_view, std::string_view) {
      tooLong.fetch_add(1);
    };
    TDatagramBinding& first = receiver.AddBinding();
    TDatagramBinding& second = receiver.AddBinding();
    first.IP = second.IP = "127.0.0.1";
    receiver.SetActive(true);
    const TClient client;

    // Too long, one at a time so that the small buffer keeps each.
    for (int i = 0; i < 3; ++i) {
      client.Send(Payload(8193), first.Port);
      ASSERT_TRUE(WaitUntil([&] { return tooLong.load() > i; }));
    }
    ASSERT_EQ(tooLong.load(), 3);
    EXPECT_EQ(receiver.Oversize(), 3u);
    EXPECT_EQ(receiver.Received(), 3u);
    EXPECT_EQ(receiver.KernelDrops(), 0u);

    client.Send("stuck", first.Port);
    ASSERT_TRUE(held.WaitUntilHeld());
    std::uint64_t sent = 4;
    for (int i = 0; i < 300; ++i) {
      client.Send(Payload(200), first.Port);
      client.Send(Payload(200), second.Port);
      sent += 2;
    }
    // Read while the listener is still stuck.
    const std::uint64_t drops = receiver.KernelDrops();
    EXPECT_GT(first.KernelDrops(), 0u);
    EXPECT_GT(second.KernelDrops(), 0u);
    EXPECT_EQ(drops, first.KernelDrops() + second.KernelDrops());
    EXPECT_EQ(drops, ProcDrops(first.Port) + ProcDrops(second.Port));

    held.Release();
    EXPECT_TRUE(WaitUntil([&] { return receiver.Received() + drops >= sent; }));
    EXPECT_EQ(receiver.Received() + drops, sent);
    EXPECT_EQ(receiver.Oversize(), 3u);
    // Closed sockets keep their count; new ones add theirs to it.
    receiver.SetActive(false);
    EXPECT_EQ(receiver.KernelDrops(), drops);
    receiver.SetActive(true);
    EXPECT_EQ(receiver.KernelDrops(), drops);
    receiver.SetActive(false);
  }
}

}  // namespace
}  // namespace zel
