// TDatagramReceiver: listens for UDP datagrams on its bindings (IPv4 or IPv6,
// each an address and port of its own) and hands each one, byte for byte, to
// OnUDPRead on its own listener thread.
//
// Datagrams of 0 to BufferSize bytes are delivered one handler call at a time,
// in arrival order; a longer datagram is dropped whole and reported to
// OnUDPException, as is a failed receive. A failure escaping the handler is
// caught for that datagram alone and passed to OnUDPException.
//
// Every datagram comes with its sender (TSenderAddress: an IPv4 sender as
// ::ffff:a.b.c.d, whether it reached an IPv4 socket or a dual-stack IPv6 one)
// and its time of arrival, both taken from the receive call itself: the
// arrival time is the kernel's stamp (SO_TIMESTAMPNS), so a datagram that
// waited in the socket's buffer (or in the queue of batch delivery) while the
// handler was busy still shows when it arrived. With AllowedSenders, a
// datagram of any other sender is dropped as it is taken from the socket.
//
// Batch delivery (BatchSize above 1 and OnUDPReadBatch set) adds a reader
// thread that does nothing but drain the sockets: when poll reports a socket
// readable it takes what waits there with recvmmsg calls into slots of its
// own and copies each datagram, with its sender, into a queue in memory of
// ReceiveQueue bytes (TDatagramRing); a longer datagram or a failed receive
// is queued as a failure in its place. Having emptied the sockets, it rests
// half a millisecond before it waits for them again, so that a steady flow
// costs a wake-up per half millisecond rather than per datagram. The
// listener takes what is queued, in arrival order: the datagrams of one
// binding, up to BatchSize, go to OnUDPReadBatch in one call, and each
// failure goes to OnUDPException in its turn, between two batches. A batch
// shorter than BatchSize means that nothing more was queued when it was
// taken. So while a handler call takes its time the sockets are still
// drained: what arrives meanwhile waits in the queue, and only while the
// queue is full does the reader wait for room and the socket's own receive
// buffer fill up (then the kernel drops). A failure escaping the batch
// handler is caught for that batch and passed to OnUDPException.
//
// Counts: the listener counts every datagram it hands to a handler or drops
// (Received; in batch mode as it takes it from the queue, so that what waits
// there counts once handed over, and meanwhile as Queued), those dropped for
// their length (Oversize) and those of senders not allowed (Refused); the
// kernel counts, per socket, the datagrams it dropped because the socket's
// receive buffer was full (KernelDrops, read from the socket when asked).
//
// Thread rules: the receiver is configured, (de)activated and destroyed by one
// owning thread. OnUDPRead, OnUDPReadBatch, OnUDPRefused and OnUDPException
// run on the listener thread, one call at a time, and only there may a
// binding's SenderIP, SenderAddress, SenderPort and ReceivedAt be read while
// active; the reader thread runs no handler. The counts may be read on any
// thread at any time.
// Deactivation wakes the threads at once and lets a handler call in progress
// finish. In batch mode the reader first stops taking from the sockets, then
// the listener hands over everything still queued, so that every datagram
// taken from a socket is handed over or reported, and ends; StopRequested
// tells a handler that this is under way. Deactivation joins the threads, so
// it must never be requested from a handler (it would wait for itself).
// Settings other than BroadcastEnabled must not change while active.
// A binding that could not be bound at activation is tried again by
// BindMissing: the receiving thread (the reader in batch mode, else the
// listener) ends its cycle and starts again with the new socket among the
// others; the queue and the listener of batch mode go on meanwhile.
#pragma once

#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/Counter.h"
#include "base/Mutex.h"
#include "base/UniqueFd.h"
#include "net/Datagram.h"
#include "net/DatagramSocket.h"
#include "net/SenderFilter.h"
#include "net/SocketError.h"

namespace zel {

class TDatagramReceiver;
class TDatagramRing;

// One local endpoint.
class TDatagramBinding {
 public:
  // Dotted IPv4 (empty = every local IPv4 address) or an IPv6 literal ("::"
  // every address, IPv4 ones too where the system allows dual stack), as
  // ReadBindingAddress reads it; read back after binding.
  std::string IP;
  std::int32_t Port = 0;  // 0 = chosen by the system; read back after binding
  // Why the latest activation (or BindMissing) could not bind this binding:
  // EBindError's text, and its reason alone; both empty when it did.
  std::string BindError;
  std::string BindReason;
  // The latest datagram (listener thread): its source as text (dotted for
  // IPv4, else RFC 5952, see FormatSenderAddress) and as an address, its
  // port and its arrival.
  std::string SenderIP;
  TSenderAddress SenderAddress;
  std::uint16_t SenderPort = 0;
  TReceiptTime ReceivedAt;

  int Socket() const ZEL_EXCLUDES(FLock);  // -1 when none is open
  // The datagrams the kernel dropped on this binding's sockets because the
  // receive buffer was full: the open socket's count (SO_MEMINFO, the same
  // counter as the drops column of /proc/net/udp) plus those of the sockets
  // closed before it. Any thread; the socket cannot close while it is read.
  std::uint64_t KernelDrops() const ZEL_EXCLUDES(FLock);

 private:
  friend class TDatagramReceiver;
  void SetSocket(TUniqueFd socket) ZEL_EXCLUDES(FLock);
  // Closes the socket once, whichever caller gets here first.
  void CloseSocket() ZEL_EXCLUDES(FLock);
  // SO_BROADCAST on the open socket, if any; returns 0 or the errno value.
  int ApplyBroadcast(bool enabled) ZEL_EXCLUDES(FLock);

  mutable TMutex FLock;
  TUniqueFd FSocket ZEL_GUARDED_BY(FLock);
  // The kernel's drops of the sockets closed so far.
  std::uint64_t FClosedDrops ZEL_GUARDED_BY(FLock) = 0;
};

using TUDPReadEvent = std::function<void(TDatagramReceiver& Sender, std::string_view AData,
                                         TDatagramBinding& ABinding)>;

// A batch: the datagrams of one binding, each with its own sender.
using TUDPReadBatchEvent = std::function<void(
    TDatagramReceiver& Sender, std::span<const TDatagram> AData, TDatagramBinding& ABinding)>;
using TUDPIdleEvent = std::function<void(TDatagramReceiver& Sender)>;
// Batch delivery: datagrams the queue has no room for, in arrival order, their
// bytes valid for the call only; returns how many of them, from the first,
// it kept (the others wait for room in the queue).
using TUDPQueueFullEvent = std::function<std::size_t(std::span<const TDatagram> AData)>;
// A datagram of a sender that AllowedSenders does not take: where and when
// it came from (its Data is empty; the bytes are not kept).
using TUDPRefusedEvent =
    std::function<void(TDatagramBinding& ABinding, const TDatagram& ADatagram)>;
// AKind is the class name of the failure, e.g. "zel::ESocketError".
using TUDPExceptionEvent = std::function<void(TDatagramBinding& ABinding, std::string_view AMessage,
                                              std::string_view AKind)>;

class TDatagramReceiver {
 public:
  TDatagramReceiver();
  ~TDatagramReceiver();  // deactivates
  TDatagramReceiver(const TDatagramReceiver&) = delete;
  TDatagramReceiver& operator=(const TDatagramReceiver&) = delete;

  TDatagramBinding& AddBinding();
  // The bindings, in the order they were added.
  std::span<const std::unique_ptr<TDatagramBinding>> Bindings() const { return FBindings; }

  // Taken at activation: the largest datagram delivered, and the size of
  // each receive buffer: the listener's one, or each of the reader's slots.
  std::int32_t BufferSize = 8192;
  // Taken at activation: the most datagrams handed to OnUDPReadBatch in one
  // call. Up to 1, or without OnUDPReadBatch, every datagram goes to
  // OnUDPRead on its own, and there is neither reader thread nor queue.
  std::int32_t BatchSize = 1;
  // Taken at activation, batch delivery only: the bytes of the queue between
  // the reader and the listener. A datagram takes its length and a header of
  // about 50 bytes, rounded up to 8; the queue holds at least two of the
  // largest. Its pages cost memory only once a datagram has reached them.
  // The default, some 4500 syslog lines (220 ms of 20,000 a second), keeps a
  // service with GroupCommit=1000 under 16 MiB.
  static constexpr std::int32_t kDefaultReceiveQueue = 768 << 10;
  std::int32_t ReceiveQueue = kDefaultReceiveQueue;
  // Taken at activation: the receive buffer of each binding's socket in
  // bytes, set with SO_RCVBUFFORCE where the process may (CAP_NET_ADMIN),
  // else with SO_RCVBUF, which the kernel caps at net.core.rmem_max. The
  // kernel doubles the value for its bookkeeping. Up to 0: the system's
  // default.
  std::int32_t ReceiveBuffer = 0;
  // Taken at activation: the senders whose datagrams are taken; an empty
  // filter (the default) takes every sender. A datagram of any other sender
  // is dropped on the thread that takes it from the socket, before it is
  // handed over or queued, counted (Refused) and reported to OnUDPRefused.
  TSenderFilter AllowedSenders;
  TUDPReadEvent OnUDPRead;
  TUDPReadBatchEvent OnUDPReadBatch;
  TUDPRefusedEvent OnUDPRefused;
  TUDPExceptionEvent OnUDPException;
  // Called on the listener thread, between handler calls, when no datagram
  // has come for IdleInterval (and again after each further interval), so
  // that the handler's owner can do work that waits for a quiet moment.
  // Taken at activation.
  TUDPIdleEvent OnIdle;
  std::chrono::milliseconds IdleInterval{100};
  // Batch delivery, taken at activation: called on the reader thread with
  // what it took from a socket and the queue has no room for, instead of
  // waiting for room (a disk-assisted queue: the owner keeps them where the
  // listener finds them again). Each datagram then carries its place in the
  // order of arrival (TDatagram::Sequence), counted from FirstSequence, so
  // that the owner can put what it kept and what was queued back in order.
  TUDPQueueFullEvent OnQueueFull;
  std::uint64_t FirstSequence = 1;

  // Every datagram the listener handed to a handler or dropped, and of them
  // those dropped for their length and those of senders not allowed. Counted
  // over every activation; any thread.
  std::uint64_t Received() const { return FReceived.Load() + FOverflowed.Load(); }
  // Of them, those OnQueueFull kept.
  std::uint64_t Overflowed() const { return FOverflowed.Load(); }
  std::uint64_t Oversize() const { return FOversize.Load(); }
  std::uint64_t Refused() const { return FRefused.Load(); }
  // Batch delivery: whether there is a queue between reader and listener
  // (taken from the settings; no activation needed), and the datagrams
  // that wait in it now, taken from a socket and not yet handed over.
  bool Queueing() const { return BatchSize > 1 && OnUDPReadBatch; }
  std::uint64_t Queued() const;
  // The kernel's drops summed over the bindings (TDatagramBinding::KernelDrops).
  // Any thread once the bindings are added: it does not wait for the listener.
  std::uint64_t KernelDrops() const;

  bool BroadcastEnabled() const { return FBroadcastEnabled; }
  // Applied at once while active; raises ESocketError when the socket refuses.
  void SetBroadcastEnabled(bool value);

  // True from a successful activation until deactivation, even when the
  // threads have ended after a failed readiness wait.
  bool Active() const { return FListener.joinable(); }
  // true: binds every binding and starts the listener thread (and in batch
  // mode the reader). A binding that cannot be bound keeps its reason in
  // BindError and is left out; when no binding could be bound, the first
  // one's EBindError is raised and the receiver stays inactive, else it
  // listens on the bindings bound and then raises that EBindError. Any other
  // failure raises ESocketError (one from SO_BROADCAST leaves it active) and
  // leaves no socket open.
  // false: stops and joins the threads, then closes the sockets.
  // Writing the value Active() already reads does nothing.
  void SetActive(bool value);
  // While active: binds the bindings the activation left out (BindError
  // set); each that binds now is listened on from then on. The receiving
  // thread is restarted for it, after the handler call in progress in
  // single delivery, or, in batch mode, once the reader finds room in the
  // queue. Raises the EBindError of the first that still cannot be bound
  // (each keeps its reason in BindError), any other failure ESocketError.
  void BindMissing();
  // True from the moment deactivation is asked for until the next
  // activation. Any thread; a handler may read it to learn that what it is
  // given now is what was queued before the stop.
  bool StopRequested() const { return FStopRequested.load(); }

 private:
  struct TListenSocket {
    int Fd;
    TDatagramBinding* Binding;
    std::uint32_t Index;  // the binding's place in FBindings
  };
  // What one receive attempt came to.
  enum class TReceiveOutcome {
    Delivered,      // handed over (or queued), whatever the handler then did
    TooLong,        // longer than the buffer: dropped whole and reported
    Refused,        // of a sender not allowed: dropped whole and reported
    Drained,        // queued what was waiting, and nothing more is
    NothingQueued,  // the socket holds no datagram (any more)
    Failed,         // the receive failed and was reported
  };

  void Activate();
  // Binds every binding it can that has no socket yet (see SetActive): the
  // sockets open then, with the wait set of their readiness, and the first
  // binding's failure, if any. Returns how many it bound.
  std::size_t BindAll(std::vector<TListenSocket>& sockets, std::vector<pollfd>& waitSet,
                      std::optional<EBindError>& failure);
  // The size of each receive buffer or reader slot (BufferSize).
  std::size_t BufferBytes() const;
  // Ends the receiving thread's cycle and starts it again on `sockets`.
  void Regroup(std::vector<TListenSocket> sockets, std::vector<pollfd> waitSet);
  // Starts the listener thread (and in batch mode the reader) on the bound
  // `sockets`; `waitSet` holds them and the wake-up.
  void StartThreads(std::vector<TListenSocket> sockets, std::vector<pollfd> waitSet);
  void Deactivate();
  void ApplyBroadcast();
  // Waits until a socket is readable, then calls `receive` with its index
  // until it finds nothing more, a bounded number of times per socket so
  // that each binding gets its turn; until a stop or a regroup is requested,
  // the wait fails or a socket is gone. After a round that took datagrams
  // and left every socket empty, calls `pause` before the next wait.
  // A wait of `waitMs` that ends with nothing readable calls `idle`.
  // Returns true when it ended for a regroup (and took the request).
  template <class TReceive, class TPause, class TIdle>
  bool ReceiveUntilStopped(const std::vector<TListenSocket>& sockets, std::vector<pollfd>& waitSet,
                           int waitMs, TReceive receive, TPause pause, TIdle idle);
  // Calls OnIdle, if set; a failure escaping it is reported on `binding`.
  void Idle(TDatagramBinding& binding);
  // Single delivery: the listener thread.
  void ListenerMain(std::vector<TListenSocket> sockets, std::vector<pollfd> waitSet,
                    std::vector<char> buffer);
  // Batch delivery: the reader thread. Queues what the sockets hold until a
  // stop is requested, then closes the queue (not for a regroup).
  void ReaderMain(std::vector<TListenSocket> sockets, std::vector<pollfd> waitSet,
                  std::unique_ptr<TReceiveSlots> slots);
  // Batch delivery: the listener thread. Hands over what is queued, up to
  // batchSize datagrams a call, until the queue is closed and empty.
  void DeliverQueued(std::vector<TDatagramBinding*> bindings, std::size_t batchSize);
  // Takes one datagram from the socket without waiting and delivers it, or
  // reports why it cannot be.
  TReceiveOutcome ReceiveOne(const TListenSocket& socket, std::vector<char>& buffer);
  // Takes the datagrams waiting on socket `index`, up to a slot each,
  // without waiting, and queues them (or their failure). Delivered means
  // every slot was filled, so more may be waiting; Drained, that fewer were.
  TReceiveOutcome QueueWaiting(const TListenSocket& socket, TReceiveSlots& slots);
  // Hands FOverflow, the datagrams of socket `index` the queue had no room
  // for, to OnQueueFull; what it does not keep is queued, waiting for room.
  void Overflow(std::uint32_t index);
  // Hands `batch` to OnUDPReadBatch; a failure escaping it is reported.
  void DeliverBatch(std::span<const TDatagram> batch, TDatagramBinding& binding);
  // Counts a datagram of a sender not allowed and hands its origin to
  // OnUDPRefused; a failure escaping it is reported.
  void Refuse(TDatagramBinding& binding, TDatagram origin);
  // Passes the failure that `describe` names (message, kind) to
  // OnUDPException. What fails on the way is dropped: there is nowhere left to
  // report it, and the listener must keep receiving.
  template <class TDescribe>
  void Report(TDatagramBinding& binding, TDescribe describe) noexcept;

  std::vector<std::unique_ptr<TDatagramBinding>> FBindings;
  bool FBroadcastEnabled = false;
  // Raised by the listener thread only.
  TCounter FReceived;
  TCounter FOversize;
  TCounter FRefused;
  // Raised by the reader thread only: the datagrams OnQueueFull kept, and
  // every datagram taken from a socket (oversize and refused ones too).
  TCounter FOverflowed;
  TCounter FQueuedIn;
  // Raised by the listener: those of FQueuedIn it has taken out.
  TCounter FQueuedOut;
  // The reader's: the next datagram's place in the order of arrival, and
  // the datagrams taken from a socket that the queue had no room for.
  std::uint64_t FNextSequence = 1;
  std::vector<TDatagram> FOverflow;
  // AllowedSenders as the latest activation took it; read by the receiving
  // thread.
  TSenderFilter FAllowed;
  // Set by deactivation, read by the receiving thread before every cycle and
  // receive.
  std::atomic<bool> FStopRequested{false};
  // Set by BindMissing; the receiving thread that leaves for it clears it.
  std::atomic<bool> FRegroup{false};
  // eventfd written by deactivation so the receiving thread's wait ends at once.
  TUniqueFd FWakeUp;
  // Batch delivery: the queue from the reader to the listener, while active.
  std::unique_ptr<TDatagramRing> FQueue;
  // Last members: joined (by Deactivate, or on the way out of a failed
  // activation) before anything they use goes away. The listener is
  // joinable exactly while the receiver is active; the reader only in batch
  // mode.
  std::jthread FReader;
  std::jthread FListener;
};

}  // namespace zel
