// Tests for what TDatagramReceiver keeps alike in single and batch delivery,
// each run in both modes on real loopback sockets: the arrival time of a
// datagram, and the counts of what was received, dropped for its length,
// refused for its sender and dropped by the kernel; a binding bound later.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ReceiverFixture.h"
#include "net/DatagramReceiver.h"

namespace zel::test {
namespace {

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
    TDatagramBinding& binding = AddLoopbackBinding(receiver);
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
    EXPECT_EQ(receiver.Queued(), 0u) << "the oversize ones left the queue too";
    // Closed sockets keep their count; new ones add theirs to it.
    receiver.SetActive(false);
    EXPECT_EQ(receiver.KernelDrops(), drops);
    receiver.SetActive(true);
    EXPECT_EQ(receiver.KernelDrops(), drops);
    receiver.SetActive(false);
  }
}

// A sender that AllowedSenders does not take: its datagrams are never handed
// over, each is counted as received and refused and reported, in its place,
// to OnUDPRefused with its sender and no bytes; an allowed sender's come as
// ever. Single and batch delivery, each with a too long datagram of the
// refused sender, which counts as refused, not oversize.
TEST(DatagramReceiverCounts, RefusedSendersAreCountedAndNeverHandedOver) {
  for (const std::int32_t batchSize : {1, 8}) {
    SCOPED_TRACE("batch size " + std::to_string(batchSize));
    std::vector<std::string> refused;  // "sender port, bytes", as reported
    TRecorder recorder;
    TBatchRecorder batchRecorder;
    TDatagramReceiver receiver;
    TDatagramBinding& binding = AddLoopbackBinding(receiver);
    receiver.BatchSize = batchSize;
    receiver.AllowedSenders = TSenderFilter::Parse("192.0.2.0/24, ::1");
    if (batchSize > 1) {
      batchRecorder.Attach(receiver);
    } else {
      recorder.Attach(receiver);
    }
    receiver.OnUDPRefused = [&refused](TDatagramBinding&, const TDatagram& datagram) {
      std::array<char, kSenderAddressTextSize> text;
      refused.push_back(std::string(FormatSenderAddress(datagram.SenderAddress, text)) + " " +
                        std::to_string(datagram.SenderPort) + ", " + std::string(datagram.Data));
    };
    receiver.SetActive(true);
    const TClient client;
    client.Send("one", binding.Port);
    client.Send(Payload(8193), binding.Port);
    client.Send("three", binding.Port);
    ASSERT_TRUE(WaitUntil([&] { return receiver.Received() == 3; }));
    receiver.SetActive(false);  // joins the listener: what it did is settled
    const std::string from = "127.0.0.1 " + std::to_string(client.Port()) + ", ";
    EXPECT_EQ(refused, (std::vector<std::string>{from, from, from}));
    EXPECT_EQ(receiver.Refused(), 3u);
    EXPECT_EQ(receiver.Oversize(), 0u);
    EXPECT_TRUE(recorder.Events().empty());

    // Allowed: delivered, not counted as refused.
    receiver.AllowedSenders = TSenderFilter::Parse("127.0.0.1");
    receiver.SetActive(true);
    client.Send("allowed", binding.Port);
    if (batchSize > 1) {
      EXPECT_EQ(Delivered(batchRecorder.WaitForDatagrams(1)), std::vector<std::string>{"allowed"});
    } else {
      const std::vector<TEvent> events = recorder.WaitFor(1);
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].Data, "allowed");
    }
    EXPECT_EQ(receiver.Received(), 4u);
    EXPECT_EQ(receiver.Refused(), 3u);
    EXPECT_EQ(receiver.Queued(), 0u) << "the refused ones left the queue too";
    receiver.SetActive(false);
  }
}

// A binding whose port is taken at activation is left out, the other
// listens; BindMissing fails the same while the port is taken and binds it
// once it is free, and from then on both are heard, while the queue of batch
// mode (Queued: what waits there) goes on. Single and batch delivery.
TEST(DatagramReceiver, BindMissingBindsATakenPortOnceItIsFree) {
  for (const std::int32_t batchSize : {1, 8}) {
    SCOPED_TRACE("batch size " + std::to_string(batchSize));
    TMutex lock;
    std::multiset<std::string> heard;
    THeldHandler held;
    const auto handle = [&](std::string_view data) {
      if (data == "hold") {
        held.Hold();
      }
      TMutexLock guard(lock);
      heard.emplace(data);
    };
    const auto count = [&](const std::string& data) {
      TMutexLock guard(lock);
      return heard.count(data);
    };
    std::optional<TClient> holder(std::in_place);  // holds 127.0.0.1 on its port
    const std::int32_t takenPort = holder->Port();
    TDatagramReceiver receiver;
    receiver.BatchSize = batchSize;
    receiver.OnUDPRead = [&](TDatagramReceiver&, std::string_view data, TDatagramBinding&) {
      handle(data);
    };
    receiver.OnUDPReadBatch = [&](TDatagramReceiver&, std::span<const TDatagram> data,
                                  TDatagramBinding&) {
      for (const TDatagram& datagram : data) {
        handle(datagram.Data);
      }
    };
    TDatagramBinding& good = receiver.AddBinding();
    TDatagramBinding& taken = receiver.AddBinding();
    good.IP = taken.IP = "127.0.0.1";
    taken.Port = takenPort;
    EXPECT_THROW(receiver.SetActive(true), EBindError);
    ASSERT_TRUE(receiver.Active());
    EXPECT_EQ(taken.BindReason, "Address already in use");
    EXPECT_EQ(receiver.Queueing(), batchSize > 1);
    const TClient client;

    // Datagrams wait in the queue while the handler is held.
    client.Send("hold", good.Port);
    ASSERT_TRUE(held.WaitUntilHeld());
    for (int i = 0; i < 5; ++i) {
      client.Send("early", good.Port);
    }
    if (batchSize > 1) {
      EXPECT_TRUE(WaitUntil([&] { return receiver.Queued() == 5; })) << receiver.Queued();
    }
    EXPECT_THROW(receiver.BindMissing(), EBindError);
    EXPECT_EQ(taken.Socket(), -1);
    EXPECT_EQ(taken.BindReason, "Address already in use");

    holder.reset();
    std::thread release([&] {
      std::this_thread::sleep_for(100ms);
      held.Release();
    });
    // Single delivery: the listener's restart waits for the handler held.
    EXPECT_NO_THROW(receiver.BindMissing());
    release.join();
    EXPECT_GE(taken.Socket(), 0);
    EXPECT_EQ(taken.BindError, "");
    EXPECT_EQ(taken.Port, takenPort);
    client.Send("to the other", taken.Port);
    client.Send("late", good.Port);
    EXPECT_TRUE(WaitUntil([&] { return count("to the other") == 1 && count("late") == 1; }));
    EXPECT_EQ(count("early"), 5u);
    EXPECT_EQ(receiver.Received(), 8u);
    EXPECT_EQ(receiver.Queued(), 0u);
    receiver.SetActive(false);
  }
}

}  // namespace
}  // namespace zel::test
