// TDatagramReceiver: listens for UDP datagrams on IPv4 bindings and hands each
// one, byte for byte, to OnUDPRead on its own listener thread.
//
// Datagrams of 0 to BufferSize bytes are delivered one handler call at a time,
// in arrival order; a longer datagram is dropped whole. A failure escaping the
// handler is caught for that datagram alone and passed to OnUDPException.
//
// Thread rules: the receiver is configured and (de)activated by one owning
// thread. Deactivation wakes a receive in progress at once, lets a handler call
// in progress finish and joins the listener thread; it must never be requested
// from the handler itself. Settings other than BroadcastEnabled must not change
// while active.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Mutex.h"

namespace zel {

class TDatagramReceiver;

// "Socket Error # <errno>\r\n<text>", for socket failures other than the bind.
class ESocketError : public std::runtime_error {
 public:
  ESocketError(int code);
  int Code() const { return FCode; }

 private:
  int FCode;
};

// Any bind failure: "Could not bind socket. Address and port are already in use."
class EBindError : public std::runtime_error {
 public:
  EBindError();
};

// One local endpoint.
class TDatagramBinding {
 public:
  std::string IP;          // dotted IPv4; empty = every local address
  std::int32_t Port = 0;   // 0 = chosen by the system; read back after binding
  std::string SenderIP;    // source of the latest datagram
  std::uint16_t SenderPort = 0;

  int Socket() const;  // -1 when none is open

 private:
  friend class TDatagramReceiver;
  // Closes the socket once, whichever thread gets here first.
  void CloseSocket() ZEL_EXCLUDES(FLock);
  mutable TMutex FLock;
  int FSocket ZEL_GUARDED_BY(FLock) = -1;
};

using TUDPReadEvent =
    std::function<void(TDatagramReceiver& Sender, std::string_view AData, TDatagramBinding& ABinding)>;
using TUDPExceptionEvent = std::function<void(TDatagramBinding& ABinding, std::string_view AMessage,
                                              std::string_view AKind)>;

// Parses a binding address: four "."-separated parts (a fifth and later are
// ignored), each trimmed of blanks and control characters and 0..255. Empty
// text means every address. Returns false when the text is not such an address.
// `address` is in host byte order.
bool ParseBindingAddress(std::string_view text, std::uint32_t& address);

class TDatagramReceiver {
 public:
  TDatagramReceiver();
  ~TDatagramReceiver();  // deactivates
  TDatagramReceiver(const TDatagramReceiver&) = delete;
  TDatagramReceiver& operator=(const TDatagramReceiver&) = delete;

  TDatagramBinding& AddBinding();
  std::vector<std::unique_ptr<TDatagramBinding>>& Bindings() { return FBindings; }

  std::int32_t BufferSize = 8192;
  bool ThreadedEvent = false;
  TUDPReadEvent OnUDPRead;
  TUDPExceptionEvent OnUDPException;

  bool BroadcastEnabled() const { return FBroadcastEnabled; }
  void SetBroadcastEnabled(bool value);  // applied at once while active

  bool Active() const;
  // true: binds every binding and starts the listener thread; raises EBindError
  // or ESocketError. false: stops and joins the listener thread.
  void SetActive(bool value);

 private:
  void Activate();
  void Deactivate();
  void ListenerMain();
  std::vector<std::unique_ptr<TDatagramBinding>> FBindings;
  bool FBroadcastEnabled = false;
  // Implementation fields (the stop request, the wake-up fd, the thread) are the
  // implementer's; keep them RAII-owned.
};

}  // namespace zel
