// The datagram receiver's bindings: each one's socket, opened and closed
// under its lock, and the binding of those the receiver still lacks (see
// DatagramReceiver.h).
#include <sys/socket.h>

#include <cerrno>
#include <optional>
#include <utility>
#include <vector>

#include "net/DatagramReceiver.h"

namespace zel {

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

std::size_t TDatagramReceiver::BindAll(std::vector<TListenSocket>& sockets,
                                       std::vector<pollfd>& waitSet,
                                       std::optional<EBindError>& failure) {
  // New sockets stay local until every binding has had its turn, so that
  // any other failure leaves none open behind it.
  std::vector<TBoundSocket> bound(FBindings.size());
  for (std::size_t i = 0; i < FBindings.size(); ++i) {
    TDatagramBinding& binding = *FBindings[i];
    if (binding.Socket() >= 0) {
      continue;
    }
    binding.BindError.clear();
    binding.BindReason.clear();
    try {
      bound[i] = OpenBoundSocket(binding.IP, binding.Port, ReceiveBuffer);
    } catch (const EBindError& e) {
      binding.BindError = e.what();
      binding.BindReason = e.Reason();
      if (!failure) {
        failure = e;
      }
    }
  }
  std::size_t count = 0;
  for (std::size_t i = 0; i < FBindings.size(); ++i) {
    TDatagramBinding& binding = *FBindings[i];
    if (bound[i].Socket.Valid()) {
      binding.IP = std::move(bound[i].IP);
      binding.Port = bound[i].Port;
      binding.SetSocket(std::move(bound[i].Socket));
      ++count;
    }
    if (const int socket = binding.Socket(); socket >= 0) {
      sockets.push_back({socket, &binding, static_cast<std::uint32_t>(i)});
      waitSet.push_back({socket, POLLIN, 0});
    }
  }
  return count;
}

void TDatagramReceiver::BindMissing() {
  if (!Active()) {
    return;
  }
  std::vector<TListenSocket> sockets;
  std::vector<pollfd> waitSet;
  std::optional<EBindError> failure;
  if (BindAll(sockets, waitSet, failure) > 0) {
    waitSet.push_back({FWakeUp.Get(), POLLIN, 0});
    Regroup(std::move(sockets), std::move(waitSet));
    ApplyBroadcast();
  }
  if (failure) {
    throw *failure;
  }
}

}  // namespace zel
