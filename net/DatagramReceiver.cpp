// TDatagramReceiver: IPv4 datagram sockets, the listener thread and its
// per-datagram delivery, and in batch mode the reader thread and the queue
// between the two.
#include "net/DatagramReceiver.h"

#include <arpa/inet.h>
#include <cxxabi.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <typeinfo>
#include <utility>

#include "net/DatagramRing.h"

namespace zel {
namespace {

constexpr int kReadinessWaitMs = 1000;
// Receive calls on one socket per readiness wait at most.
constexpr int kBurst = 64;
// The reader's slots: the most datagrams one recvmmsg call takes. Enough to
// make a call's cost small per datagram; the queue, not the slots, holds
// what waits for the listener.
constexpr std::size_t kReaderSlots = 64;
// How long the reader rests after it has emptied the sockets, before it
// waits for them again. In a steady flow each wake-up would find a datagram
// or two, and every wake-up of the reader (and then of the listener) costs a
// switch between threads; resting lets it take what arrived meanwhile in
// one call, at most 2000 wake-ups a second. A datagram that comes while it
// rests waits that long at most; the socket's buffer holds far more than
// half a millisecond of any flow the service can store.
constexpr timespec kReaderRest{0, 500'000};

// The class name of `type`, e.g. "std::runtime_error".
std::string ClassName(const std::type_info& type) {
  int status = 0;
  const std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), &std::free);
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(type.name());
}

// The class name of the exception being handled.
std::string CurrentExceptionKind() {
  const std::type_info* type = abi::__cxa_current_exception_type();
  return type != nullptr ? ClassName(*type) : std::string();
}

std::string CurrentExceptionMessage() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return {};
  }
}

// The control messages the listener asks for with every datagram: its arrival
// time (SO_TIMESTAMPNS). kControlSize is the room they take; each receive slot
// has a control buffer of its own, reused for every datagram.
constexpr std::size_t kControlSize = CMSG_SPACE(sizeof(timespec));
struct TControlBuffer {
  alignas(cmsghdr) char Bytes[kControlSize];
};

// What the control messages of one received datagram say.
struct TDatagramControl {
  TReceiptTime ReceivedAt;
};

// Asks the kernel to stamp every datagram with its arrival time. The kernel
// turns stamping on for the whole system a moment after the first socket
// asks (from a work queue); a datagram that arrives in between is stamped
// when it is received instead.
void AskForControlMessages(int socket) {
  const int on = 1;
  if (::setsockopt(socket, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0) {
    throw ESocketError(errno);
  }
}

// Reads the control messages of a datagram just received with `header`.
// Without a stamp (the kernel always sends one; a buffer cut short would
// lose it) the arrival time is now, the time of the receive.
TDatagramControl ReadControlMessages(msghdr& header) {
  TDatagramControl control;
  bool stamped = false;
  for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS &&
        c->cmsg_len >= CMSG_LEN(sizeof(timespec))) {
      timespec stamp;
      std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
      control.ReceivedAt = TReceiptTime(std::chrono::duration_cast<TReceiptTime::duration>(
          std::chrono::seconds(stamp.tv_sec) + std::chrono::nanoseconds(stamp.tv_nsec)));
      stamped = true;
    }
  }
  if (!stamped) {
    control.ReceivedAt = std::chrono::system_clock::now();
  }
  return control;
}

// Sets the socket's receive buffer to `bytes`: forced past net.core.rmem_max
// where the process may, else as far as that limit allows.
void SetReceiveBuffer(int socket, std::int32_t bytes) {
  const int value = bytes;
  if (::setsockopt(socket, SOL_SOCKET, SO_RCVBUFFORCE, &value, sizeof value) == 0) {
    return;
  }
  if (errno != EPERM || ::setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &value, sizeof value) != 0) {
    throw ESocketError(errno);
  }
}

// Creates a socket bound as the binding asks and reads the bound address back
// into it. Every failure of the binding itself is the one bind error the
// caller expects.
TUniqueFd OpenBoundSocket(TDatagramBinding& binding, std::int32_t receiveBuffer) {
  TUniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket.Valid()) {
    throw ESocketError(errno);
  }
  if (receiveBuffer > 0) {
    SetReceiveBuffer(socket.Get(), receiveBuffer);
  }
  // Before the bind, so that no datagram arrives without its stamp.
  AskForControlMessages(socket.Get());
  std::uint32_t address = 0;
  if (!ParseBindingAddress(binding.IP, address) || binding.Port < 0 || binding.Port > 65535) {
    throw EBindError();
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(static_cast<std::uint16_t>(binding.Port));
  local.sin_addr.s_addr = htonl(address);
  if (::bind(socket.Get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    throw EBindError();
  }
  sockaddr_in bound{};
  socklen_t boundLength = sizeof bound;
  char text[INET_ADDRSTRLEN];
  if (::getsockname(socket.Get(), reinterpret_cast<sockaddr*>(&bound), &boundLength) != 0 ||
      ::inet_ntop(AF_INET, &bound.sin_addr, text, sizeof text) == nullptr) {
    throw EBindError();
  }
  binding.IP = text;
  binding.Port = ntohs(bound.sin_port);
  return socket;
}

// The kernel's count of the datagrams it dropped on `socket` (SK_MEMINFO_DROPS;
// a 32-bit counter that /proc/net/udp shows as its drops column); 0 when the
// kernel does not tell.
std::uint64_t SocketDrops(int socket) {
  std::array<std::uint32_t, SK_MEMINFO_VARS> info{};
  socklen_t length = sizeof info;
  if (::getsockopt(socket, SOL_SOCKET, SO_MEMINFO, info.data(), &length) != 0 ||
      length <= SK_MEMINFO_DROPS * sizeof info[0]) {
    return 0;
  }
  return info[SK_MEMINFO_DROPS];
}

}  // namespace

// The reader's slots for one recvmmsg call, made once at activation, with
// their message headers, source addresses and control buffers. A slot holds
// BufferSize bytes in two parts: its first kHeadBytes in a packed area of
// heads, the rest in the slot's own region of BufferSize bytes, after room
// for the head. So short datagrams, the usual syslog line, touch only the
// heads (32 KiB for the reader's slots), and only a longer one reaches its
// region, where its head is copied in front of the rest. Both areas are left
// uninitialised: pages that no datagram reaches cost no memory.
struct TDatagramReceiver::TBatchBuffers {
  static constexpr std::size_t kHeadBytes = 512;

  TBatchBuffers(std::size_t slots, std::size_t slotSize)
      : HeadSize(std::min(kHeadBytes, slotSize)),
        SlotSize(slotSize),
        Heads(std::make_unique_for_overwrite<char[]>(std::max<std::size_t>(slots * HeadSize, 1))),
        Regions(std::make_unique_for_overwrite<char[]>(
            std::max<std::size_t>(slotSize > HeadSize ? slots * slotSize : 0, 1))),
        Headers(slots),
        Vectors(2 * slots),
        Sources(slots),
        Controls(slots) {
    for (std::size_t i = 0; i < slots; ++i) {
      Vectors[2 * i] = {Head(i), HeadSize};
      Vectors[2 * i + 1] = {Region(i) + HeadSize, SlotSize - HeadSize};
      msghdr& header = Headers[i].msg_hdr;
      header.msg_name = &Sources[i];
      header.msg_iov = &Vectors[2 * i];
      header.msg_iovlen = SlotSize > HeadSize ? 2 : 1;
      header.msg_control = Controls[i].Bytes;
      Reset(i);
    }
  }
  char* Head(std::size_t index) const { return Heads.get() + index * HeadSize; }
  char* Region(std::size_t index) const { return Regions.get() + index * SlotSize; }
  // The bytes of the datagram of `size` bytes in slot `index`, in one piece.
  std::string_view Bytes(std::size_t index, std::size_t size) const {
    if (size <= HeadSize) {
      return {Head(index), size};
    }
    std::memcpy(Region(index), Head(index), HeadSize);
    return {Region(index), size};
  }
  // The kernel writes the lengths of what it filled into a slot's header:
  // they are set back to the buffers' sizes before the slot is used again.
  void Reset(std::size_t index) {
    msghdr& header = Headers[index].msg_hdr;
    header.msg_namelen = sizeof(sockaddr_in);
    header.msg_controllen = sizeof(TControlBuffer);
    header.msg_flags = 0;
  }

  std::size_t HeadSize;
  std::size_t SlotSize;
  std::unique_ptr<char[]> Heads;
  std::unique_ptr<char[]> Regions;
  std::vector<mmsghdr> Headers;
  std::vector<iovec> Vectors;  // two per slot: head, rest
  std::vector<sockaddr_in> Sources;
  std::vector<TControlBuffer> Controls;
  std::size_t Filled = 0;  // slots the latest call filled
};

EBindError::EBindError()
    : std::runtime_error("Could not bind socket. Address and port are already in use.") {}

int TDatagramBinding::Socket() const {
  TMutexLock lock(FLock);
  return FSocket.Get();
}

std::uint64_t TDatagramBinding::KernelDrops() const {
  TMutexLock lock(FLock);
  return FClosedDrops + (FSocket.Valid() ? SocketDrops(FSocket.Get()) : 0);
}

void TDatagramBinding::SetSocket(TUniqueFd socket) {
  TMutexLock lock(FLock);
  if (FSocket.Valid()) {
    FClosedDrops += SocketDrops(FSocket.Get());
  }
  FSocket = std::move(socket);
}

void TDatagramBinding::CloseSocket() {
  TMutexLock lock(FLock);
  // The socket's drops outlive it: a reader after the stop still sees them.
  if (FSocket.Valid()) {
    FClosedDrops += SocketDrops(FSocket.Get());
  }
  FSocket.Reset();
}

int TDatagramBinding::ApplyBroadcast(bool enabled) {
  TMutexLock lock(FLock);
  if (!FSocket.Valid()) {
    return 0;
  }
  const int value = enabled ? 1 : 0;
  return ::setsockopt(FSocket.Get(), SOL_SOCKET, SO_BROADCAST, &value, sizeof value) == 0 ? 0
                                                                                          : errno;
}

TDatagramReceiver::TDatagramReceiver() = default;

TDatagramReceiver::~TDatagramReceiver() {
  Deactivate();
}

std::uint64_t TDatagramReceiver::KernelDrops() const {
  std::uint64_t drops = 0;
  for (const auto& binding : FBindings) {
    drops += binding->KernelDrops();
  }
  return drops;
}

TDatagramBinding& TDatagramReceiver::AddBinding() {
  return *FBindings.emplace_back(std::make_unique<TDatagramBinding>());
}

void TDatagramReceiver::SetActive(bool value) {
  if (value) {
    Activate();
  } else {
    Deactivate();
  }
}

void TDatagramReceiver::SetBroadcastEnabled(bool value) {
  if (value == FBroadcastEnabled) {
    return;
  }
  FBroadcastEnabled = value;
  if (Active()) {
    ApplyBroadcast();
  }
}

void TDatagramReceiver::ApplyBroadcast() {
  for (const auto& binding : FBindings) {
    if (const int code = binding->ApplyBroadcast(FBroadcastEnabled); code != 0) {
      throw ESocketError(code);
    }
  }
}

void TDatagramReceiver::Activate() {
  if (Active() || FBindings.empty()) {
    return;
  }
  TUniqueFd wakeUp(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wakeUp.Valid()) {
    throw ESocketError(errno);
  }
  // Sockets stay local until every binding is bound, so a failed activation
  // leaves none open behind it.
  std::vector<TUniqueFd> sockets;
  for (const auto& binding : FBindings) {
    binding->CloseSocket();
    sockets.push_back(OpenBoundSocket(*binding, ReceiveBuffer));
  }

  std::vector<TListenSocket> listenSockets;
  std::vector<pollfd> waitSet;
  for (std::size_t i = 0; i < FBindings.size(); ++i) {
    listenSockets.push_back({sockets[i].Get(), FBindings[i].get()});
    waitSet.push_back({sockets[i].Get(), POLLIN, 0});
  }
  waitSet.push_back({wakeUp.Get(), POLLIN, 0});
  // The buffers for every datagram of this activation.
  const auto bufferSize = static_cast<std::size_t>(std::max<std::int32_t>(BufferSize, 0));
  const bool batches = BatchSize > 1 && OnUDPReadBatch;
  std::vector<char> single;
  std::unique_ptr<TBatchBuffers> slots;
  if (batches) {
    slots = std::make_unique<TBatchBuffers>(kReaderSlots, bufferSize);
    FQueue = std::make_unique<TDatagramRing>(
        static_cast<std::size_t>(std::max<std::int32_t>(ReceiveQueue, 0)), bufferSize);
  } else {
    single.resize(bufferSize);
  }

  for (std::size_t i = 0; i < FBindings.size(); ++i) {
    FBindings[i]->SetSocket(std::move(sockets[i]));
  }
  FStopRequested.store(false);
  FWakeUp = std::move(wakeUp);
  try {
    if (batches) {
      std::vector<TDatagramBinding*> bindings;
      for (const TListenSocket& socket : listenSockets) {
        bindings.push_back(socket.Binding);
      }
      // The listener first: the reader's queue must have its consumer.
      FListener = std::jthread(&TDatagramReceiver::DeliverQueued, this, std::move(bindings),
                               static_cast<std::size_t>(BatchSize));
      FReader = std::jthread(&TDatagramReceiver::ReaderMain, this, std::move(listenSockets),
                             std::move(waitSet), std::move(slots));
    } else {
      FListener = std::jthread(&TDatagramReceiver::ListenerMain, this, std::move(listenSockets),
                               std::move(waitSet), std::move(single));
    }
  } catch (...) {
    // A listener that started waits on the empty queue: closed, it ends.
    if (FListener.joinable()) {
      FQueue->Close();
      FListener.join();
    }
    for (const auto& binding : FBindings) {
      binding->CloseSocket();
    }
    FWakeUp.Reset();
    FQueue.reset();
    throw;
  }

  // A refusal here leaves the receiver active with its threads running.
  ApplyBroadcast();
}

void TDatagramReceiver::Deactivate() {
  if (!Active()) {
    return;
  }
  FStopRequested.store(true);
  // Ends the receiving thread's readiness wait now rather than at its
  // time-out. The write cannot fail short of the counter overflowing, which 1
  // never does.
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(FWakeUp.Get(), &one, sizeof one);
  // The reader takes nothing more from the sockets and closes the queue;
  // the listener then hands over what is queued and ends.
  if (FReader.joinable()) {
    FReader.join();
  }
  FListener.join();
  // Closed only after the joins: no thread touches a descriptor number that
  // may already belong to something else.
  for (const auto& binding : FBindings) {
    binding->CloseSocket();
  }
  FWakeUp.Reset();
  FQueue.reset();
}

template <class TReceive, class TPause, class TIdle>
void TDatagramReceiver::ReceiveUntilStopped(const std::vector<TListenSocket>& sockets,
                                            std::vector<pollfd>& waitSet, int waitMs,
                                            TReceive receive, TPause pause, TIdle idle) {
  while (!FStopRequested.load()) {
    const int ready = ::poll(waitSet.data(), waitSet.size(), waitMs);
    if (ready < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;  // A failed wait ends the thread; the receiver stays active.
    }
    if (ready == 0) {
      idle();
      continue;
    }
    bool took = false;      // datagrams taken in this round
    bool leftOver = false;  // a socket may hold more
    for (std::size_t i = 0; i < sockets.size(); ++i) {
      if (FStopRequested.load()) {
        break;
      }
      const short events = waitSet[i].revents;
      if ((events & POLLNVAL) != 0) {
        return;  // The socket is gone: waiting on it again would spin.
      }
      // Only a readable socket is received from, so the receive never waits
      // and a wake-up is never taken for an (empty) datagram. What is queued
      // already is taken without a new wait, a bounded number at a time so
      // that other bindings get their turn.
      if ((events & (POLLIN | POLLERR)) != 0) {
        int calls = 0;
        for (; calls < kBurst && !FStopRequested.load(); ++calls) {
          const TReceiveOutcome outcome = receive(i);
          took = took ||
                 (outcome != TReceiveOutcome::NothingQueued && outcome != TReceiveOutcome::Failed);
          // Nothing left, or a failing socket: it waits for the next cycle.
          if (outcome == TReceiveOutcome::Drained || outcome == TReceiveOutcome::NothingQueued ||
              outcome == TReceiveOutcome::Failed) {
            break;
          }
        }
        leftOver = leftOver || calls == kBurst;
      }
    }
    if (took && !leftOver && !FStopRequested.load()) {
      pause();
    }
  }
}

void TDatagramReceiver::ListenerMain(std::vector<TListenSocket> sockets,
                                     std::vector<pollfd> waitSet, std::vector<char> buffer) {
  // With an idle handler the wait is as long as its interval, at most the
  // readiness wait.
  const int waitMs =
      OnIdle ? static_cast<int>(std::clamp<std::int64_t>(IdleInterval.count(), 1, kReadinessWaitMs))
             : kReadinessWaitMs;
  ReceiveUntilStopped(
      sockets, waitSet, waitMs,
      [&](std::size_t index) { return ReceiveOne(sockets[index], buffer); }, [] {},
      [&] { Idle(*sockets.front().Binding); });
}

void TDatagramReceiver::Idle(TDatagramBinding& binding) {
  if (!OnIdle) {
    return;
  }
  try {
    OnIdle(*this);
  } catch (...) {
    Report(binding, [] { return std::pair(CurrentExceptionMessage(), CurrentExceptionKind()); });
  }
}

void TDatagramReceiver::ReaderMain(std::vector<TListenSocket> sockets, std::vector<pollfd> waitSet,
                                   std::unique_ptr<TBatchBuffers> slots) {
  TDatagramRing& queue = *FQueue;
  // Only deactivation's wake-up ends a rest early.
  pollfd wakeUp{FWakeUp.Get(), POLLIN, 0};
  ReceiveUntilStopped(
      sockets, waitSet, kReadinessWaitMs,
      [&](std::size_t index) {
        return QueueWaiting(static_cast<std::uint32_t>(index), sockets[index], *slots);
      },
      [&] { ::ppoll(&wakeUp, 1, &kReaderRest, nullptr); }, [] {});
  // However the reader ends (a stop, a failed wait), nothing more comes: the
  // listener hands over what is queued and ends too.
  queue.Close();
}

void TDatagramReceiver::DeliverQueued(std::vector<TDatagramBinding*> bindings,
                                      std::size_t batchSize) {
  TDatagramRing& queue = *FQueue;
  std::vector<TDatagram> batch;
  batch.reserve(batchSize);
  TRingRecord record;
  // Each round: the datagrams of one binding that are queued in a row, up to
  // batchSize, in one call; a failure queued before them is reported first,
  // one queued after them once they are handed over. Their room in the queue
  // is freed by the next wait, after the call.
  for (;;) {
    const auto deadline = OnIdle ? std::chrono::steady_clock::now() + IdleInterval
                                 : std::chrono::steady_clock::time_point::max();
    const std::optional<bool> records = queue.WaitForRecordsUntil(deadline);
    if (!records) {
      Idle(*bindings.front());
      continue;
    }
    if (!*records) {
      break;
    }
    batch.clear();
    std::uint32_t from = 0;
    while (batch.size() < batchSize && queue.Peek(record)) {
      if (record.Kind != TRingRecordKind::Datagram) {
        if (!batch.empty()) {
          break;
        }
        queue.Pop();
        if (record.Kind == TRingRecordKind::TooLong) {
          FReceived.Add();
          FOversize.Add();
        }
        Report(*bindings[record.Binding], [&] {
          return std::pair(SocketErrorMessage(record.Error), ClassName(typeid(ESocketError)));
        });
        continue;
      }
      if (!batch.empty() && record.Binding != from) {
        break;
      }
      from = record.Binding;
      batch.push_back(record.Datagram);
      queue.Pop();
    }
    if (!batch.empty()) {
      FReceived.Add(batch.size());
      DeliverBatch(batch, *bindings[from]);
    }
  }
}

template <class TDescribe>
void TDatagramReceiver::Report(TDatagramBinding& binding, TDescribe describe) noexcept {
  if (!OnUDPException) {
    return;
  }
  try {
    const auto [message, kind] = describe();
    OnUDPException(binding, message, kind);
  } catch (...) {
    // Dropped: see the declaration.
  }
}

TDatagramReceiver::TReceiveOutcome TDatagramReceiver::ReceiveOne(const TListenSocket& socket,
                                                                 std::vector<char>& buffer) {
  TDatagramBinding& binding = *socket.Binding;
  const auto socketError = [](int code) {
    return std::pair(SocketErrorMessage(code), ClassName(typeid(ESocketError)));
  };
  sockaddr_in source{};
  iovec part{buffer.data(), buffer.size()};
  TControlBuffer control;
  msghdr header{};
  header.msg_name = &source;
  header.msg_namelen = sizeof source;
  header.msg_iov = &part;
  header.msg_iovlen = 1;
  header.msg_control = control.Bytes;
  header.msg_controllen = sizeof control.Bytes;
  // MSG_TRUNC returns the datagram's full length, so a longer one is seen and
  // dropped whole instead of being delivered cut short.
  const ssize_t length = ::recvmsg(socket.Fd, &header, MSG_TRUNC | MSG_DONTWAIT);
  if (length < 0) {
    const int code = errno;
    if (code == EAGAIN || code == EWOULDBLOCK || code == EINTR) {
      return TReceiveOutcome::NothingQueued;
    }
    Report(binding, [&] { return socketError(code); });
    return TReceiveOutcome::Failed;
  }
  FReceived.Add();
  const auto size = static_cast<std::size_t>(length);
  if (size > buffer.size()) {
    FOversize.Add();
    Report(binding, [&] { return socketError(EMSGSIZE); });
    return TReceiveOutcome::TooLong;
  }
  char text[INET_ADDRSTRLEN];
  if (::inet_ntop(AF_INET, &source.sin_addr, text, sizeof text) != nullptr) {
    binding.SenderIP.assign(text);  // at most 15 characters: no allocation
  }
  binding.SenderAddress = ntohl(source.sin_addr.s_addr);
  binding.SenderPort = ntohs(source.sin_port);
  binding.ReceivedAt = ReadControlMessages(header).ReceivedAt;
  if (OnUDPRead) {
    try {
      OnUDPRead(*this, std::string_view(buffer.data(), size), binding);
    } catch (...) {
      Report(binding, [] { return std::pair(CurrentExceptionMessage(), CurrentExceptionKind()); });
    }
  }
  return TReceiveOutcome::Delivered;
}

TDatagramReceiver::TReceiveOutcome TDatagramReceiver::QueueWaiting(std::uint32_t index,
                                                                   const TListenSocket& socket,
                                                                   TBatchBuffers& slots) {
  TDatagramRing& queue = *FQueue;
  const std::size_t count = slots.Headers.size();
  for (std::size_t i = 0; i < slots.Filled; ++i) {
    slots.Reset(i);
  }
  slots.Filled = 0;
  // MSG_TRUNC makes each length the datagram's full one, so a longer one is
  // seen and dropped whole, as a single receive does.
  const int received = ::recvmmsg(socket.Fd, slots.Headers.data(), static_cast<unsigned>(count),
                                  MSG_TRUNC | MSG_DONTWAIT, nullptr);
  if (received < 0) {
    const int code = errno;
    if (code == EAGAIN || code == EWOULDBLOCK || code == EINTR) {
      return TReceiveOutcome::NothingQueued;
    }
    // The failure's text is made by the listener: no allocation here.
    queue.Put({TRingRecordKind::Failed, index, code, {}});
    queue.Publish();
    return TReceiveOutcome::Failed;
  }
  slots.Filled = static_cast<std::size_t>(received);
  for (std::size_t i = 0; i < slots.Filled; ++i) {
    const std::size_t size = slots.Headers[i].msg_len;
    if (size > slots.SlotSize) {
      queue.Put({TRingRecordKind::TooLong, index, EMSGSIZE, {}});
      continue;
    }
    const sockaddr_in& source = slots.Sources[i];
    queue.Put({TRingRecordKind::Datagram,
               index,
               0,
               {slots.Bytes(i, size), ntohl(source.sin_addr.s_addr), ntohs(source.sin_port),
                ReadControlMessages(slots.Headers[i].msg_hdr).ReceivedAt}});
  }
  queue.Publish();
  return slots.Filled == count ? TReceiveOutcome::Delivered : TReceiveOutcome::Drained;
}

void TDatagramReceiver::DeliverBatch(std::span<const TDatagram> batch, TDatagramBinding& binding) {
  // The binding shows the sender of the latest datagram, as in single delivery.
  const TDatagram& latest = batch.back();
  const in_addr address{htonl(latest.SenderAddress)};
  char text[INET_ADDRSTRLEN];
  if (::inet_ntop(AF_INET, &address, text, sizeof text) != nullptr) {
    binding.SenderIP.assign(text);
  }
  binding.SenderAddress = latest.SenderAddress;
  binding.SenderPort = latest.SenderPort;
  binding.ReceivedAt = latest.ReceivedAt;
  try {
    OnUDPReadBatch(*this, batch, binding);
  } catch (...) {
    Report(binding, [] { return std::pair(CurrentExceptionMessage(), CurrentExceptionKind()); });
  }
}

}  // namespace zel
