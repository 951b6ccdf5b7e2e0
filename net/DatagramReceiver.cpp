// TDatagramReceiver: activation, the listener thread and its per-datagram
// delivery, and in batch mode the reader thread and the queue between the
// two. The bindings are net/DatagramBinding.cpp's, the sockets themselves
// net/DatagramSocket's.
#include "net/DatagramReceiver.h"

#include <cxxabi.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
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

// A socket failure as OnUDPException is told it: its message and kind.
std::pair<std::string, std::string> SocketFailure(int code) {
  return {SocketErrorMessage(code), ClassName(typeid(ESocketError))};
}

// The binding shows the sender of the latest datagram handed over.
void ShowSender(TDatagramBinding& binding, const TDatagram& datagram) {
  std::array<char, kSenderAddressTextSize> text;
  // An IPv4 sender takes at most 15 characters and no allocation; a longer
  // IPv6 one allocates once, for the binding's life.
  binding.SenderIP.assign(FormatSenderAddress(datagram.SenderAddress, text));
  binding.SenderAddress = datagram.SenderAddress;
  binding.SenderPort = datagram.SenderPort;
  binding.ReceivedAt = datagram.ReceivedAt;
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

}  // namespace

TDatagramReceiver::TDatagramReceiver() = default;

TDatagramReceiver::~TDatagramReceiver() {
  Deactivate();
}

std::uint64_t TDatagramReceiver::Queued() const {
  // What left the queue (or never went in, kept by OnQueueFull) is read
  // before what was taken from the sockets, which is counted first.
  const std::uint64_t out = FQueuedOut.Load() + FOverflowed.Load();
  const std::uint64_t in = FQueuedIn.Load();
  return in > out ? in - out : 0;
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
  std::vector<TListenSocket> listenSockets;
  std::vector<pollfd> waitSet;
  std::optional<EBindError> bindFailure;
  BindAll(listenSockets, waitSet, bindFailure);
  if (listenSockets.empty()) {
    throw *bindFailure;
  }
  waitSet.push_back({wakeUp.Get(), POLLIN, 0});
  FAllowed = AllowedSenders;
  FNextSequence = FirstSequence;
  FStopRequested.store(false);
  FWakeUp = std::move(wakeUp);
  try {
    StartThreads(std::move(listenSockets), std::move(waitSet));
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
  if (bindFailure) {
    throw *bindFailure;
  }
}

void TDatagramReceiver::Regroup(std::vector<TListenSocket> sockets, std::vector<pollfd> waitSet) {
  std::jthread& receiving = FReader.joinable() ? FReader : FListener;
  FRegroup.store(true);
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(FWakeUp.Get(), &one, sizeof one);
  receiving.join();
  std::uint64_t wakeUps = 0;
  [[maybe_unused]] const ssize_t taken = ::read(FWakeUp.Get(), &wakeUps, sizeof wakeUps);
  // Still set: the thread had ended already (a failed wait), and stays ended.
  if (FRegroup.exchange(false)) {
    return;
  }
  if (FQueue) {
    FReader =
        std::jthread(&TDatagramReceiver::ReaderMain, this, std::move(sockets), std::move(waitSet),
                     std::make_unique<TReceiveSlots>(kReaderSlots, BufferBytes()));
  } else {
    FListener = std::jthread(&TDatagramReceiver::ListenerMain, this, std::move(sockets),
                             std::move(waitSet), std::vector<char>(BufferBytes()));
  }
}

std::size_t TDatagramReceiver::BufferBytes() const {
  return static_cast<std::size_t>(std::max<std::int32_t>(BufferSize, 0));
}

void TDatagramReceiver::StartThreads(std::vector<TListenSocket> sockets,
                                     std::vector<pollfd> waitSet) {
  // The buffers for every datagram of this activation.
  const std::size_t bufferSize = BufferBytes();
  if (BatchSize <= 1 || !OnUDPReadBatch) {
    FListener = std::jthread(&TDatagramReceiver::ListenerMain, this, std::move(sockets),
                             std::move(waitSet), std::vector<char>(bufferSize));
    return;
  }
  auto slots = std::make_unique<TReceiveSlots>(kReaderSlots, bufferSize);
  FQueue = std::make_unique<TDatagramRing>(
      static_cast<std::size_t>(std::max<std::int32_t>(ReceiveQueue, 0)), bufferSize);
  // Every binding, so that one bound later (BindMissing) has its place.
  std::vector<TDatagramBinding*> bindings;
  for (const auto& binding : FBindings) {
    bindings.push_back(binding.get());
  }
  // The listener first: the reader's queue must have its consumer.
  FListener = std::jthread(&TDatagramReceiver::DeliverQueued, this, std::move(bindings),
                           static_cast<std::size_t>(BatchSize));
  FReader = std::jthread(&TDatagramReceiver::ReaderMain, this, std::move(sockets),
                         std::move(waitSet), std::move(slots));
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
bool TDatagramReceiver::ReceiveUntilStopped(const std::vector<TListenSocket>& sockets,
                                            std::vector<pollfd>& waitSet, int waitMs,
                                            TReceive receive, TPause pause, TIdle idle) {
  while (!FStopRequested.load()) {
    if (FRegroup.exchange(false)) {
      return true;
    }
    const int ready = ::poll(waitSet.data(), waitSet.size(), waitMs);
    if (ready < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;  // A failed wait ends the thread; the receiver stays active.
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
        return false;  // The socket is gone: waiting on it again would spin.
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
  return false;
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
                                   std::unique_ptr<TReceiveSlots> slots) {
  TDatagramRing& queue = *FQueue;
  // Only deactivation's wake-up ends a rest early.
  pollfd wakeUp{FWakeUp.Get(), POLLIN, 0};
  const bool regroup = ReceiveUntilStopped(
      sockets, waitSet, kReadinessWaitMs,
      [&](std::size_t index) { return QueueWaiting(sockets[index], *slots); },
      [&] { ::ppoll(&wakeUp, 1, &kReaderRest, nullptr); }, [] {});
  // However else the reader ends (a stop, a failed wait), nothing more
  // comes: the listener hands over what is queued and ends too.
  if (!regroup) {
    queue.Close();
  }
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
        TDatagramBinding& binding = *bindings[record.Binding];
        if (record.Kind != TRingRecordKind::Failed) {
          FQueuedOut.Add();  // a datagram dropped whole; a failed receive was none
        }
        if (record.Kind == TRingRecordKind::Refused) {
          Refuse(binding, record.Datagram);
          continue;
        }
        if (record.Kind == TRingRecordKind::TooLong) {
          FReceived.Add();
          FOversize.Add();
        }
        Report(binding, [&] { return SocketFailure(record.Error); });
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
      FQueuedOut.Add(batch.size());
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
  TDatagram datagram;
  const TReceipt receipt = ReceiveDatagram(socket.Fd, buffer, datagram);
  if (receipt.Error != 0) {
    if (NothingWaiting(receipt.Error)) {
      return TReceiveOutcome::NothingQueued;
    }
    Report(binding, [&] { return SocketFailure(receipt.Error); });
    return TReceiveOutcome::Failed;
  }
  if (!FAllowed.Allows(datagram.SenderAddress)) {
    Refuse(binding, datagram);
    return TReceiveOutcome::Refused;
  }
  FReceived.Add();
  if (receipt.Length > buffer.size()) {
    FOversize.Add();
    Report(binding, [] { return SocketFailure(EMSGSIZE); });
    return TReceiveOutcome::TooLong;
  }
  ShowSender(binding, datagram);
  if (OnUDPRead) {
    try {
      OnUDPRead(*this, datagram.Data, binding);
    } catch (...) {
      Report(binding, [] { return std::pair(CurrentExceptionMessage(), CurrentExceptionKind()); });
    }
  }
  return TReceiveOutcome::Delivered;
}

TDatagramReceiver::TReceiveOutcome TDatagramReceiver::QueueWaiting(const TListenSocket& socket,
                                                                   TReceiveSlots& slots) {
  TDatagramRing& queue = *FQueue;
  const std::uint32_t index = socket.Index;
  if (const int error = slots.Receive(socket.Fd); error != 0) {
    if (NothingWaiting(error)) {
      return TReceiveOutcome::NothingQueued;
    }
    // The failure's text is made by the listener: no allocation here.
    queue.Put({TRingRecordKind::Failed, index, error, {}});
    queue.Publish();
    return TReceiveOutcome::Failed;
  }
  // Counted in before the listener can take any of them out.
  FQueuedIn.Add(slots.Filled());
  FOverflow.clear();
  for (std::size_t i = 0; i < slots.Filled(); ++i) {
    if (!FAllowed.Empty() && !FAllowed.Allows(slots.Origin(i).SenderAddress)) {
      queue.Put({TRingRecordKind::Refused, index, 0, slots.Origin(i)});
    } else if (slots.Length(i) > slots.SlotSize()) {
      queue.Put({TRingRecordKind::TooLong, index, EMSGSIZE, {}});
    } else {
      TDatagram datagram = slots.Datagram(i);
      datagram.Sequence = FNextSequence++;
      const TRingRecord record{TRingRecordKind::Datagram, index, 0, datagram};
      if (!OnQueueFull) {
        queue.Put(record);
      } else if (!FOverflow.empty() || !queue.TryPut(record)) {
        // Once one has gone to the owner, the rest of this receive follows
        // it: the queue may have room again, but they are newer.
        FOverflow.push_back(datagram);
      }
    }
  }
  queue.Publish();
  Overflow(index);
  return slots.Filled() == slots.Count() ? TReceiveOutcome::Delivered : TReceiveOutcome::Drained;
}

void TDatagramReceiver::Overflow(std::uint32_t index) {
  if (FOverflow.empty()) {
    return;
  }
  std::size_t kept = 0;
  try {
    kept = std::min(OnQueueFull(FOverflow), FOverflow.size());
  } catch (...) {
    // Nothing kept: the queue takes them, waiting for room.
  }
  FOverflowed.Add(kept);
  for (std::size_t i = kept; i < FOverflow.size(); ++i) {
    FQueue->Put({TRingRecordKind::Datagram, index, 0, FOverflow[i]});
  }
  FQueue->Publish();
}

void TDatagramReceiver::Refuse(TDatagramBinding& binding, TDatagram origin) {
  FReceived.Add();
  FRefused.Add();
  if (OnUDPRefused) {
    origin.Data = {};
    try {
      OnUDPRefused(binding, origin);
    } catch (...) {
      Report(binding, [] { return std::pair(CurrentExceptionMessage(), CurrentExceptionKind()); });
    }
  }
}

void TDatagramReceiver::DeliverBatch(std::span<const TDatagram> batch, TDatagramBinding& binding) {
  // The binding shows the sender of the latest datagram, as in single delivery.
  ShowSender(binding, batch.back());
  try {
    OnUDPReadBatch(*this, batch, binding);
  } catch (...) {
    Report(binding, [] { return std::pair(CurrentExceptionMessage(), CurrentExceptionKind()); });
  }
}

}  // namespace zel
