// Fixtures of the receiver's tests, on real loopback sockets: recorders of
// what the handlers are given (one datagram at a time, or batches), a
// sending client, a handler held on one call while datagrams pile up behind
// it, the kernel's arrival stamping made sure of, and the kernel's own
// account of a socket (its queued bytes, its drops, its receive buffer).
//
// Threads: the recorders are written by the listener thread and read by the
// test thread; everything else belongs to the test thread.
#pragma once

#include <netinet/in.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/Mutex.h"
#include "base/UniqueFd.h"
#include "net/DatagramReceiver.h"

namespace zel::test {

using namespace std::chrono_literals;

// Generous: the tests share two cores with sanitizer builds of everything else.
constexpr auto kDeliveryTimeout = 20s;

inline constexpr const char* kBindFailure =
    "Could not bind socket. Address and port are already in use.";
inline constexpr const char* kTooLong = "Socket Error # 90\r\nMessage too long.";

// A new binding of `receiver` on 127.0.0.1 (its port left to the system).
inline TDatagramBinding& AddLoopbackBinding(TDatagramReceiver& receiver) {
  TDatagramBinding& binding = receiver.AddBinding();
  binding.IP = "127.0.0.1";
  return binding;
}

// One handler call or one OnUDPException call, as the listener saw it.
struct TEvent {
  bool Failure = false;
  std::string Data;  // datagram bytes, or the failure's message
  std::string Kind;
  std::string SenderIP;
  std::uint16_t SenderPort = 0;
  TReceiptTime ReceivedAt;
};

// Records what a receiver delivers one datagram at a time and lets the test
// wait for it.
class TRecorder {
 public:
  // `onData` runs inside the handler after the datagram has been recorded.
  void Attach(TDatagramReceiver& receiver, std::function<void(std::string_view)> onData = {});
  // Waits until at least `count` events were recorded; returns them all.
  std::vector<TEvent> WaitFor(std::size_t count);
  std::vector<TEvent> Events();

 private:
  void Add(TEvent event);

  TMutex FLock;
  std::condition_variable FChanged;
  std::vector<TEvent> FEvents ZEL_GUARDED_BY(FLock);
  std::atomic<int> FInHandler{0};
};

// One batch handler call, or one OnUDPException call, as the listener made it.
struct TBatchEvent {
  bool Failure = false;
  std::vector<TEvent> Datagrams;  // each with its own sender
  std::string Message;            // of a failure
  std::string BindingSender;      // binding.SenderIP:SenderPort during the call
  TReceiptTime BindingReceivedAt;
};

// Records the batches a receiver delivers; a single delivery is a failure.
class TBatchRecorder {
 public:
  // `onBatch` runs inside the handler after the batch has been recorded,
  // with the number of batch calls so far.
  void Attach(TDatagramReceiver& receiver, std::function<void(std::size_t)> onBatch = {});
  // Waits until the batches recorded hold `count` datagrams and there are
  // at least `events` events; returns every event.
  std::vector<TBatchEvent> WaitForDatagrams(std::size_t count, std::size_t events = 0);

 private:
  // Returns the number of batch calls so far.
  std::size_t Add(TBatchEvent event);

  TMutex FLock;
  std::condition_variable FChanged;
  std::vector<TBatchEvent> FEvents ZEL_GUARDED_BY(FLock);
  std::size_t FDatagrams ZEL_GUARDED_BY(FLock) = 0;
};

// The datagrams of every batch event, in the order delivered.
std::vector<std::string> Delivered(const std::vector<TBatchEvent>& events);

// A sending socket bound to 127.0.0.1 (or ::1) on a port of its own, which
// sends to the same loopback address.
class TClient {
 public:
  explicit TClient(bool ipv6 = false);
  void Send(std::string_view data, std::int32_t port) const;
  std::uint16_t Port() const { return FPort; }
  int Fd() const { return FSocket.Get(); }

  static sockaddr_in Loopback(std::uint16_t port);
  // Whether ::1 can be bound here.
  static bool IPv6Loopback();

 private:
  bool FIPv6;
  TUniqueFd FSocket;
  std::uint16_t FPort = 0;
};

// Bytes of every value, NUL and 0xFF included, so nothing may be cut or changed.
std::string Payload(std::size_t size);
// "datagram 000042" and `padding` dots.
std::string Numbered(std::size_t n, std::size_t padding = 0);

// Set once, waited for with a time-out: lets a test follow the handler.
class TLatch {
 public:
  void Set();
  bool Wait();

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

// Binds `ip` on a port the system chooses and starts listening. Each test
// declares whatever its handler captures before the receiver, so the receiver
// (and its listener) is gone before those are, even when an assertion returns
// early.
TDatagramBinding& StartOnLoopback(TDatagramReceiver& receiver, TRecorder& recorder,
                                  std::function<void(std::string_view)> onData = {},
                                  const char* ip = "127.0.0.1");

// A socket that asks for arrival stamps for as long as it lives, made once
// the kernel stamps datagrams as they arrive. The kernel turns stamping on
// for the whole system only a moment after the first socket asks (and off
// again after the last has gone); until then a datagram is stamped when it
// is received, which a test of the arrival time must not meet.
class TStampingOn {
 public:
  TStampingOn();

 private:
  TReceiptTime StampOfNext();

  TUniqueFd FSocket;
};

// The kernel's account of a socket (SO_MEMINFO): the memory of the
// datagrams it holds, and the datagrams it dropped for want of room.
struct TSocketMemory {
  std::uint32_t Queued = 0;
  std::uint32_t Drops = 0;
};
TSocketMemory SocketMemory(int socket);

// The socket's receive buffer (SO_RCVBUF).
int ReceiveBufferOf(int socket);
// The size a socket gets when the receive buffer is asked for `bytes`: the
// kernel doubles it, and caps what SO_RCVBUF asks at net.core.rmem_max unless
// the process may force it.
int ExpectedReceiveBuffer(int bytes);

// The drops column of /proc/net/udp for the socket bound to 127.0.0.1:port.
std::uint64_t ProcDrops(std::int32_t port);

// Polls `condition` every millisecond until it holds; false after the
// delivery time-out.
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

}  // namespace zel::test
