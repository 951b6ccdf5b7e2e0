// Fixtures of the receiver's tests: see ReceiverFixture.h.
#include "ReceiverFixture.h"

#include <arpa/inet.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "ProcNetUdp.h"

namespace zel::test {
namespace {

// The string is built before the function returns, because the character buffer behind the
// formatted text is local.
std::string AddressText(const TSenderAddress& address) {
  std::array<char, kSenderAddressTextSize> text;
  return std::string(FormatSenderAddress(address, text));
}

}  // namespace

// Both handlers capture `this`, so the recorder has to outlive the receiver's use of them.
void TRecorder::Attach(TDatagramReceiver& receiver, std::function<void(std::string_view)> onData) {
  receiver.OnUDPRead = [this, onData](TDatagramReceiver&, std::string_view data,
                                      TDatagramBinding& binding) {
    // fetch_add gives the count before the addition: 0 means no other call is recording, 1 or more
    // means a second call came in meanwhile. The count falls again before `onData` runs, so the
    // check covers the recording alone.
    EXPECT_EQ(FInHandler.fetch_add(1), 0) << "handler calls overlap";
    // The bytes are copied because the view need not hold after the handler returns, and the
    // sender is read now because the binding's fields describe the current call.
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

// The deadline is fixed once, so wake-ups for fewer events than asked do not extend it. A time-out
// is recorded as a failure but does not end the test: the vector may be shorter than `count`, and
// a caller that indexes it must check its size.
std::vector<TEvent> TRecorder::WaitFor(std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + kDeliveryTimeout;
  TMutexLock lock(FLock);
  while (FEvents.size() < count &&
         FLock.WaitUntil(FChanged, deadline) == std::cv_status::no_timeout) {
  }
  EXPECT_GE(FEvents.size(), count) << "timed out waiting for delivery";
  return FEvents;
}

std::vector<TEvent> TRecorder::Events() {
  TMutexLock lock(FLock);
  return FEvents;
}

// The event goes in under the lock, so a waiter cannot miss it between testing the size and going
// to sleep. Notifying after the lock is released spares the woken thread from blocking on it at
// once.
void TRecorder::Add(TEvent event) {
  {
    TMutexLock lock(FLock);
    FEvents.push_back(std::move(event));
  }
  FChanged.notify_all();
}

void TBatchRecorder::Attach(TDatagramReceiver& receiver, std::function<void(std::size_t)> onBatch) {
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
    // Kept apart from the datagrams' own senders, so that a test can compare what the binding
    // shows during the call with what the batch holds.
    event.BindingSender = binding.SenderIP + ":" + std::to_string(binding.SenderPort);
    event.BindingReceivedAt = binding.ReceivedAt;
    const std::size_t calls = Add(std::move(event));
    if (onBatch) {
      onBatch(calls);
    }
  };
  receiver.OnUDPException = [this](TDatagramBinding&, std::string_view message, std::string_view) {
    TBatchEvent event;
    event.Failure = true;
    event.Message = message;
    Add(std::move(event));
  };
}

// Waits for both conditions, then demands the exact number of datagrams. With `count` 10 and two
// batches of 6 the loop ends at 12 and the equality fails, so surplus or repeated datagrams are
// caught as well as missing ones.
std::vector<TBatchEvent> TBatchRecorder::WaitForDatagrams(std::size_t count, std::size_t events) {
  const auto deadline = std::chrono::steady_clock::now() + kDeliveryTimeout;
  TMutexLock lock(FLock);
  while ((FDatagrams < count || FEvents.size() < events) &&
         FLock.WaitUntil(FChanged, deadline) == std::cv_status::no_timeout) {
  }
  EXPECT_EQ(FDatagrams, count) << "timed out waiting for delivery";
  EXPECT_GE(FEvents.size(), events) << "timed out waiting for a report";
  return FEvents;
}

std::size_t TBatchRecorder::Add(TBatchEvent event) {
  std::size_t calls = 0;
  {
    TMutexLock lock(FLock);
    // The size has to be read before the event is moved into the vector on the next line.
    FDatagrams += event.Datagrams.size();
    FEvents.push_back(std::move(event));
    for (const TBatchEvent& e : FEvents) {
      // Failures are recorded but not counted: after a batch, a failure and a batch the result is
      // 2.
      calls += e.Failure ? 0 : 1;
    }
  }
  FChanged.notify_all();
  return calls;
}

// Failure events carry no datagrams, so they add nothing here.
std::vector<std::string> Delivered(const std::vector<TBatchEvent>& events) {
  std::vector<std::string> delivered;
  for (const TBatchEvent& event : events) {
    for (const TEvent& datagram : event.Datagrams) {
      delivered.push_back(datagram.Data);
    }
  }
  return delivered;
}

namespace {

// A loopback address of the family asked for, with `port`.
struct TLoopbackAddress {
  // The socket calls take the generic view; the family stored in it tells which of the other two
  // applies.
  union {
    sockaddr Generic;
    sockaddr_in V4;
    sockaddr_in6 V6;
  };
  socklen_t Length;

  TLoopbackAddress(bool ipv6, std::uint16_t port) {
    std::memset(this, 0, sizeof *this);
    if (ipv6) {
      V6.sin6_family = AF_INET6;
      V6.sin6_port = htons(port);
      V6.sin6_addr = in6addr_loopback;
      Length = sizeof V6;
    } else {
      V4 = TClient::Loopback(port);
      Length = sizeof V4;
    }
  }
  std::uint16_t Port() const {
    return ntohs(Generic.sa_family == AF_INET6 ? V6.sin6_port : V4.sin_port);
  }
};

}  // namespace

// Port 0 lets the system choose, and getsockname then overwrites `local` with the port really
// bound. The checks are EXPECT because gtest's ASSERT macros return from the function, which a
// constructor does not allow.
TClient::TClient(bool ipv6)
    : FIPv6(ipv6), FSocket(::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
  EXPECT_TRUE(FSocket.Valid());
  TLoopbackAddress local(FIPv6, 0);
  EXPECT_EQ(::bind(FSocket.Get(), &local.Generic, local.Length), 0);
  EXPECT_EQ(::getsockname(FSocket.Get(), &local.Generic, &local.Length), 0);
  FPort = local.Port();
}

void TClient::Send(std::string_view data, std::int32_t port) const {
  const TLoopbackAddress target(FIPv6, static_cast<std::uint16_t>(port));
  // A failed ASSERT ends only this function; the calling test goes on.
  ASSERT_EQ(::sendto(FSocket.Get(), data.data(), data.size(), 0, &target.Generic, target.Length),
            static_cast<ssize_t>(data.size()))
      << "sending " << data.size() << " bytes: errno " << errno;
}

bool TClient::IPv6Loopback() {
  const TUniqueFd socket(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  // With port 0, a port already in use cannot be mistaken for missing IPv6.
  const TLoopbackAddress local(true, 0);
  return socket.Valid() && ::bind(socket.Get(), &local.Generic, local.Length) == 0;
}

sockaddr_in TClient::Loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// As 7 and 256 share no factor, 256 bytes in a row take every value once: 0xFF first comes at
// index 36 (255) and NUL at 219 (1536 % 256). Shorter payloads therefore lack some values.
std::string Payload(std::size_t size) {
  std::string data(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    data[i] = static_cast<char>((i * 7 + 3) % 256);
  }
  return data;
}

std::string Numbered(std::size_t n, std::size_t padding) {
  std::string text = std::to_string(n);
  // 42 gets four zeros. The min keeps the unsigned subtraction from wrapping when the number has
  // more than six digits; such a number is written whole, without zeros.
  return "datagram " + std::string(6 - std::min<std::size_t>(6, text.size()), '0') + text +
         std::string(padding, '.');
}

// The flag is not cleared again, so a Set that comes before the Wait is not lost.
void TLatch::Set() {
  {
    TMutexLock lock(FLock);
    FSet = true;
  }
  FChanged.notify_all();
}

bool TLatch::Wait() {
  const auto deadline = std::chrono::steady_clock::now() + kDeliveryTimeout;
  TMutexLock lock(FLock);
  while (!FSet && FLock.WaitUntil(FChanged, deadline) == std::cv_status::no_timeout) {
  }
  return FSet;
}

TDatagramBinding& StartOnLoopback(TDatagramReceiver& receiver, TRecorder& recorder,
                                  std::function<void(std::string_view)> onData, const char* ip) {
  TDatagramBinding& binding = receiver.AddBinding();
  binding.IP = ip;
  // Handlers are attached before activation, so the first datagram already finds them.
  recorder.Attach(receiver, std::move(onData));
  receiver.SetBroadcastEnabled(true);
  receiver.SetActive(true);
  EXPECT_TRUE(receiver.Active());
  EXPECT_NE(binding.Port, 0);
  return binding;
}

TStampingOn::TStampingOn() : FSocket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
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
    // A stamp made on arrival is at least 20 ms old here, one made on receipt close to 0; 10 ms
    // lies between. Otherwise another probe is sent.
    if (TReceiptTime::clock::now() - StampOfNext() >= 10ms) {
      return;
    }
  }
  ADD_FAILURE() << "the kernel does not stamp datagrams as they arrive";
}

TReceiptTime TStampingOn::StampOfNext() {
  // One byte is enough: recvmsg takes the whole datagram off the queue and discards what does not
  // fit, so each call meets a new probe.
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
      // Copied out because CMSG_DATA does not promise alignment for a timespec.
      std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
      return TReceiptTime(std::chrono::duration_cast<TReceiptTime::duration>(
          std::chrono::seconds(stamp.tv_sec) + std::chrono::nanoseconds(stamp.tv_nsec)));
    }
  }
  return {};
}

TSocketMemory SocketMemory(int socket) {
  std::array<std::uint32_t, SK_MEMINFO_VARS> info{};
  socklen_t length = sizeof info;
  EXPECT_EQ(::getsockopt(socket, SOL_SOCKET, SO_MEMINFO, info.data(), &length), 0);
  return {info[SK_MEMINFO_RMEM_ALLOC], info[SK_MEMINFO_DROPS]};
}

int ReceiveBufferOf(int socket) {
  // If the call fails, -1 is returned, which is no real buffer size.
  int value = -1;
  socklen_t length = sizeof value;
  EXPECT_EQ(::getsockopt(socket, SOL_SOCKET, SO_RCVBUF, &value, &length), 0);
  return value;
}

// The forced option is tried on a socket of its own, leaving the tested one alone. It succeeds
// only with the privilege and ignores the limit; otherwise the limit applies before doubling:
// 1000000 bytes under a limit of 200000 give 400000.
int ExpectedReceiveBuffer(int bytes) {
  const TUniqueFd probe(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (::setsockopt(probe.Get(), SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) == 0) {
    return 2 * bytes;
  }
  int limit = 0;
  std::ifstream("/proc/sys/net/core/rmem_max") >> limit;
  return 2 * std::min(bytes, limit);
}

std::uint64_t ProcDrops(std::int32_t port) {
  const TUdpSocketState socket = ReadUdpSocket("127.0.0.1", port);
  EXPECT_TRUE(socket.Found) << "no socket on port " << port << " in /proc/net/udp";
  return socket.Drops;
}

}  // namespace zel::test
