// Tests for TDatagramReceiver's batch delivery on real loopback sockets: the
// batches, their order and senders, a failing batch handler, the fall-back to
// single delivery, and the queue between the reader and the listener.
#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ReceiverFixture.h"
#include "net/DatagramReceiver.h"

namespace zel::test {
namespace {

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
  TDatagramBinding& binding = AddLoopbackBinding(receiver);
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
  TDatagramBinding& binding = AddLoopbackBinding(receiver);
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

// ------------------------------------------------------ the batch queue --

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
    TDatagramBinding& binding = AddLoopbackBinding(receiver);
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
  TDatagramBinding& binding = AddLoopbackBinding(receiver);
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
// With an owner that takes what the full queue has no room for (a spool),
// nothing waits in the socket: each datagram goes to the queue or to the
// owner, numbered in the order of arrival, and the numbers put the two back
// together in that order.
TEST(DatagramReceiverQueue, AFullQueueOverflowsToTheOwnerInArrivalOrder) {
  constexpr std::size_t kCount = 200;
  struct TNumbered {
    std::uint64_t Sequence;
    std::string Data;
  };
  TMutex lock;
  std::vector<TNumbered> overflowed;  // written by the reader thread
  THeldHandler held;
  TBatchRecorder recorder;
  std::vector<TNumbered> handled;  // written by the listener thread
  TDatagramReceiver receiver;
  TDatagramBinding& binding = AddLoopbackBinding(receiver);
  receiver.BatchSize = 8;
  receiver.BufferSize = 100;
  receiver.ReceiveQueue = 1024;  // some fifteen of these datagrams
  receiver.FirstSequence = 1000;
  receiver.OnQueueFull = [&](std::span<const TDatagram> AData) {
    TMutexLock locked(lock);
    for (const TDatagram& datagram : AData) {
      overflowed.push_back({datagram.Sequence, std::string(datagram.Data)});
    }
    return AData.size();
  };
  recorder.Attach(receiver, [&](std::size_t calls) {
    if (calls == 1) {
      held.Hold();
    }
  });
  const TUDPReadBatchEvent record = receiver.OnUDPReadBatch;
  receiver.OnUDPReadBatch = [&](TDatagramReceiver& Sender, std::span<const TDatagram> AData,
                                TDatagramBinding& ABinding) {
    {
      TMutexLock locked(lock);
      for (const TDatagram& datagram : AData) {
        handled.push_back({datagram.Sequence, std::string(datagram.Data)});
      }
    }
    record(Sender, AData, ABinding);
  };
  receiver.SetActive(true);
  const TClient client;
  client.Send(Numbered(0, 30), binding.Port);
  ASSERT_TRUE(held.WaitUntilHeld());
  for (std::size_t n = 1; n <= kCount; ++n) {
    client.Send(Numbered(n, 30), binding.Port);
  }
  ASSERT_TRUE(WaitUntil([&] {
    TMutexLock locked(lock);
    return !overflowed.empty() && SocketMemory(binding.Socket()).Queued == 0;
  })) << "the reader does not wait for room";
  held.Release();
  ASSERT_TRUE(WaitUntil([&] {
    TMutexLock locked(lock);
    return handled.size() + overflowed.size() == kCount + 1;
  }));
  EXPECT_EQ(SocketMemory(binding.Socket()).Drops, 0u);
  receiver.SetActive(false);
  std::vector<TNumbered> all = handled;
  all.insert(all.end(), overflowed.begin(), overflowed.end());
  std::sort(all.begin(), all.end(),
            [](const TNumbered& a, const TNumbered& b) { return a.Sequence < b.Sequence; });
  for (std::size_t n = 0; n <= kCount; ++n) {
    ASSERT_EQ(all[n].Sequence, 1000 + n);
    ASSERT_EQ(all[n].Data, Numbered(n, 30)) << "the numbers follow the arrival";
  }
  EXPECT_EQ(receiver.Overflowed(), overflowed.size());
  EXPECT_EQ(receiver.Received(), kCount + 1);
}

}  // namespace
}  // namespace zel::test
