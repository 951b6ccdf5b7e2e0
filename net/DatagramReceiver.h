// TDatagramReceiver: listens for UDP datagrams on IPv4 bindings and hands each
// one, byte for byte, to OnUDPRead on its own listener thread.
//
// Datagrams of 0 to BufferSize bytes are delivered one handler call at a time,
// in arrival order; a longer datagram is dropped whole and reported to
// OnUDPException, as is a failed receive. A failure escaping the handler is
// caught for that datagram alone and passed to OnUDPException.
//
// Every datagram comes with its sender and its time of arrival, both taken
// from the receive call itself: the arrival time is the kernel's stamp
// (SO_TIMESTAMPNS), so a datagram that waited in the socket's buffer while
// the handler was busy still shows when it arrived.
//
// Batch delivery (BatchSize above 1 and OnUDPReadBatch set): the listener takes
// the datagrams waiting on a readable socket, up to BatchSize, with one
// recvmmsg call and hands them, in arrival order and each with its sender, to
// OnUDPReadBatch in one call. A batch shorter than BatchSize means that
// nothing more was waiting when it was taken. Longer datagrams among them are
// dropped and reported before the batch is handed over; a failure escaping
// the batch handler is caught for that batch and passed to OnUDPException.
//
// Thread rules: the receiver is configured, (de)activated and destroyed by one
// owning thread. OnUDPRead and OnUDPException run on the listener thread, and
// only there may a binding's SenderIP, SenderPort and ReceivedAt be read while
// active.
// Deactivation wakes the listener at once, lets a handler call in progress
// finish and joins the listener thread; it must never be requested from the
// handler itself (it would wait for itself). Settings other than
// BroadcastEnabled must not change while active.
#pragma once

#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Mutex.h"
#include "UniqueFd.h"
#include "net/BindingAddress.h"
#include "net/SocketError.h"

namespace zel {

class TDatagramReceiver;

// When a datagram reached the socket: UTC, as the system clock counts it.
using TReceiptTime = std::chrono::system_clock::time_point;

// Any bind failure: "Could not bind socket. Address and port are already in use."
class EBindError : public std::runtime_error {
 public:
  EBindError();
};

// One local endpoint.
class TDatagramBinding {
 public:
  std::string IP;         // dotted IPv4; empty = every local address; read back after binding
  std::int32_t Port = 0;  // 0 = chosen by the system; read back after binding
  std::string SenderIP;   // source of the latest datagram (listener thread)
  std::uint16_t SenderPort = 0;
  TReceiptTime ReceivedAt;  // arrival of the latest datagram (listener thread)

  int Socket() const ZEL_EXCLUDES(FLock);  // -1 when none is open

 private:
  friend class TDatagramReceiver;
  void SetSocket(TUniqueFd socket) ZEL_EXCLUDES(FLock);
  // Closes the socket once, whichever caller gets here first.
  void CloseSocket() ZEL_EXCLUDES(FLock);
  // SO_BROADCAST on the open socket, if any; returns 0 or the errno value.
  int ApplyBroadcast(bool enabled) ZEL_EXCLUDES(FLock);

  mutable TMutex FLock;
  TUniqueFd FSocket ZEL_GUARDED_BY(FLock);
};

using TUDPReadEvent = std::function<void(TDatagramReceiver& Sender, std::string_view AData,
                                         TDatagramBinding& ABinding)>;

// One datagram of a batch: its bytes, valid for the handler call only, the
// address and port it came from, and when it arrived.
struct TDatagram {
  std::string_view Data;
  std::uint32_t SenderAddress = 0;  // IPv4, host byte order
  std::uint16_t SenderPort = 0;
  TReceiptTime ReceivedAt;
};
using TUDPReadBatchEvent = std::function<void(
    TDatagramReceiver& Sender, std::span<const TDatagram> AData, TDatagramBinding& ABinding)>;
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

  // Taken at activation: the largest datagram delivered, and the size of the
  // one receive buffer the listener keeps until deactivation.
  std::int32_t BufferSize = 8192;
  // Taken at activation: the datagrams taken in one receive call and handed
  // to OnUDPReadBatch together. Up to 1, or without OnUDPReadBatch, every
  // datagram goes to OnUDPRead on its own. The listener keeps BatchSize
  // buffers of BufferSize bytes; a page of them costs memory only once a
  // datagram has reached it.
  std::int32_t BatchSize = 1;
  // Taken at activation: the receive buffer of each binding's socket in
  // bytes, set with SO_RCVBUFFORCE where the process may (CAP_NET_ADMIN),
  // else with SO_RCVBUF, which the kernel caps at net.core.rmem_max. The
  // kernel doubles the value for its bookkeeping. Up to 0: the system's
  // default.
  std::int32_t ReceiveBuffer = 0;
  TUDPReadEvent OnUDPRead;
  TUDPReadBatchEvent OnUDPReadBatch;
  TUDPExceptionEvent OnUDPException;

  bool BroadcastEnabled() const { return FBroadcastEnabled; }
  // Applied at once while active; raises ESocketError when the socket refuses.
  void SetBroadcastEnabled(bool value);

  // True from a successful activation until deactivation, even when the
  // listener has ended after a failed readiness wait.
  bool Active() const { return FListener.joinable(); }
  // true: binds every binding and starts the listener thread; raises EBindError
  // or ESocketError (an ESocketError from SO_BROADCAST leaves it active).
  // false: stops and joins the listener thread, then closes the sockets.
  // Writing the value Active() already reads does nothing.
  void SetActive(bool value);

 private:
  struct TListenSocket {
    int Fd;
    TDatagramBinding* Binding;
  };
  struct TBatchBuffers;  // what one recvmmsg call fills
  // The listener's receive buffers: one for single delivery, or the batch's.
  struct TListenerBuffers {
    std::vector<char> Single;
    std::unique_ptr<TBatchBuffers> Batch;
  };
  // What one receive attempt came to.
  enum class TReceiveOutcome {
    Delivered,      // handed to OnUDPRead, whatever the handler then did
    TooLong,        // longer than the buffer: dropped whole and reported
    NothingQueued,  // the socket holds no datagram (any more)
    Failed,         // the receive failed and was reported
  };

  void Activate();
  void Deactivate();
  void ApplyBroadcast();
  void ListenerMain(std::vector<TListenSocket> sockets, std::vector<pollfd> waitSet,
                    TListenerBuffers buffers);
  // Takes one datagram from the socket without waiting and delivers it, or
  // reports why it cannot be.
  TReceiveOutcome ReceiveOne(const TListenSocket& socket, std::vector<char>& buffer);
  // Takes the datagrams waiting on the socket, up to BatchSize, without
  // waiting and delivers them in one call. Delivered means a full batch, so
  // more may be waiting; a shorter one is NothingQueued.
  TReceiveOutcome ReceiveBatch(const TListenSocket& socket, TBatchBuffers& batch);
  // Passes the failure that `describe` names (message, kind) to
  // OnUDPException. What fails on the way is dropped: there is nowhere left to
  // report it, and the listener must keep receiving.
  template <class TDescribe>
  void Report(TDatagramBinding& binding, TDescribe describe) noexcept;

  std::vector<std::unique_ptr<TDatagramBinding>> FBindings;
  bool FBroadcastEnabled = false;
  // Set by deactivation, read by the listener before every cycle and receive.
  std::atomic<bool> FStopRequested{false};
  // eventfd written by deactivation so the listener's wait ends at once.
  TUniqueFd FWakeUp;
  // Last member: joined (by Deactivate) before anything it uses goes away.
  // Joinable exactly while the receiver is active.
  std::thread FListener;
};

}  // namespace zel
