// One UDP socket as the receiver uses it: open, bind, stamps, receives and
// drops (see DatagramSocket.h).
#include "net/DatagramSocket.h"

#include <arpa/inet.h>
#include <linux/sock_diag.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>

#include "net/BindingAddress.h"
#include "net/SocketError.h"

namespace zel {
namespace {

// Asks the kernel to stamp every datagram with its arrival time. The kernel
// turns stamping on for the whole system a moment after the first socket
// asks (from a work queue); a datagram that arrives in between is stamped
// when it is received instead.
void AskForArrivalStamps(int socket) {
  const int on = 1;
  if (::setsockopt(socket, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0) {
    throw ESocketError(errno);
  }
}

// The arrival time in the control messages of a datagram just received with
// `header`. Without a stamp (the kernel always sends one; a buffer cut short
// would lose it) the arrival time is now, the time of the receive.
TReceiptTime ArrivalTime(msghdr& header) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS &&
        c->cmsg_len >= CMSG_LEN(sizeof(timespec))) {
      timespec stamp;
      std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
      return TReceiptTime(std::chrono::duration_cast<TReceiptTime::duration>(
          std::chrono::seconds(stamp.tv_sec) + std::chrono::nanoseconds(stamp.tv_nsec)));
    }
  }
  return std::chrono::system_clock::now();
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

// A socket address of either family; value-initialised, every byte is zero.
struct TSocketAddress {
  union {
    sockaddr_in6 V6;  // the largest first, so that {} clears every byte
    sockaddr_in V4;
    sockaddr Generic;
  };
  socklen_t Length;
};

TSocketAddress SocketAddress(const TBindingAddress& address, std::uint16_t port) {
  TSocketAddress socket{};
  if (address.IPv6) {
    socket.V6.sin6_family = AF_INET6;
    socket.V6.sin6_port = htons(port);
    std::memcpy(&socket.V6.sin6_addr, address.Address.Bytes.data(), 16);
    socket.Length = sizeof socket.V6;
  } else {
    socket.V4.sin_family = AF_INET;
    socket.V4.sin_port = htons(port);
    socket.V4.sin_addr.s_addr = htonl(address.Address.IPv4());
    socket.Length = sizeof socket.V4;
  }
  return socket;
}

// The system's text for an errno value ("Cannot assign requested address").
std::string ErrorText(int code) {
  return std::generic_category().message(code);
}

// Where a datagram came from: an IPv6 socket gives its sender as it is (an
// IPv4 sender of a dual-stack socket IPv4-mapped already), an IPv4 socket
// gives an IPv4 address, which is mapped.
void ReadSender(const sockaddr_in6& source, TDatagram& datagram) {
  if (source.sin6_family == AF_INET6) {
    std::memcpy(datagram.SenderAddress.Bytes.data(), &source.sin6_addr, 16);
    datagram.SenderPort = ntohs(source.sin6_port);
    return;
  }
  sockaddr_in ipv4;
  std::memcpy(&ipv4, &source, sizeof ipv4);
  datagram.SenderAddress = TSenderAddress::FromIPv4(ntohl(ipv4.sin_addr.s_addr));
  datagram.SenderPort = ntohs(ipv4.sin_port);
}

}  // namespace

EBindError::EBindError()
    : std::runtime_error("Could not bind socket. Address and port are already in use."),
      FReason(what()) {}

EBindError::EBindError(std::string_view address, std::int32_t port, std::string_view reason)
    : std::runtime_error(std::string(EBindError().what()) + " " + std::string(address) + " port " +
                         std::to_string(port) + ": " + std::string(reason)),
      FReason(reason) {}

TBoundSocket OpenBoundSocket(std::string_view ip, std::int32_t port, std::int32_t receiveBuffer) {
  // The address as the failures name it.
  const std::string_view shown = ip.empty() ? std::string_view("0.0.0.0") : ip;
  const std::optional<TBindingAddress> address = ReadBindingAddress(ip);
  if (!address) {
    throw EBindError(shown, port, "not an IPv4 or IPv6 address");
  }
  if (port < 0 || port > 65535) {
    throw EBindError(shown, port, "port out of range");
  }
  const int family = address->IPv6 ? AF_INET6 : AF_INET;
  TBoundSocket bound;
  bound.Socket.Reset(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const int socket = bound.Socket.Get();
  if (socket < 0) {
    // No IPv6 in this kernel (or none allowed): this address cannot be bound.
    if (errno == EAFNOSUPPORT) {
      throw EBindError(shown, port, ErrorText(errno));
    }
    throw ESocketError(errno);
  }
  if (receiveBuffer > 0) {
    SetReceiveBuffer(socket, receiveBuffer);
  }
  // Before the bind, so that no datagram arrives without its stamp.
  AskForArrivalStamps(socket);
  if (address->IPv6) {
    // Dual stack where the system allows; where it does not, the socket
    // takes IPv6 senders only, which is no reason to refuse it.
    const int off = 0;
    ::setsockopt(socket, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  TSocketAddress local = SocketAddress(*address, static_cast<std::uint16_t>(port));
  if (::bind(socket, &local.Generic, local.Length) != 0) {
    throw EBindError(shown, port, ErrorText(errno));
  }
  local.Length = sizeof local.V6;  // room for either family
  char text[INET6_ADDRSTRLEN];
  const void* bytes = address->IPv6 ? static_cast<const void*>(&local.V6.sin6_addr)
                                    : static_cast<const void*>(&local.V4.sin_addr);
  if (::getsockname(socket, &local.Generic, &local.Length) != 0 ||
      ::inet_ntop(family, bytes, text, sizeof text) == nullptr) {
    throw EBindError(shown, port, ErrorText(errno));
  }
  bound.IP = text;
  bound.Port = ntohs(address->IPv6 ? local.V6.sin6_port : local.V4.sin_port);
  return bound;
}

std::uint64_t SocketDrops(int socket) {
  std::array<std::uint32_t, SK_MEMINFO_VARS> info{};
  socklen_t length = sizeof info;
  if (::getsockopt(socket, SOL_SOCKET, SO_MEMINFO, info.data(), &length) != 0 ||
      length <= SK_MEMINFO_DROPS * sizeof info[0]) {
    return 0;
  }
  return info[SK_MEMINFO_DROPS];
}

bool NothingWaiting(int error) {
  return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

TReceipt ReceiveDatagram(int socket, std::span<char> buffer, TDatagram& datagram) {
  sockaddr_in6 source{};
  iovec part{buffer.data(), buffer.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
  msghdr header{};
  header.msg_name = &source;
  header.msg_namelen = sizeof source;
  header.msg_iov = &part;
  header.msg_iovlen = 1;
  header.msg_control = control;
  header.msg_controllen = sizeof control;
  // MSG_TRUNC returns the datagram's full length, so a longer one is seen.
  const ssize_t length = ::recvmsg(socket, &header, MSG_TRUNC | MSG_DONTWAIT);
  if (length < 0) {
    return {errno, 0};
  }
  const auto size = static_cast<std::size_t>(length);
  datagram.Data =
      size <= buffer.size() ? std::string_view(buffer.data(), size) : std::string_view();
  ReadSender(source, datagram);
  datagram.ReceivedAt = ArrivalTime(header);
  return {0, size};
}

TReceiveSlots::TReceiveSlots(std::size_t slots, std::size_t slotSize)
    : FHeadSize(std::min(kHeadBytes, slotSize)),
      FSlotSize(slotSize),
      FHeads(std::make_unique_for_overwrite<char[]>(std::max<std::size_t>(slots * FHeadSize, 1))),
      FRegions(std::make_unique_for_overwrite<char[]>(
          std::max<std::size_t>(slotSize > FHeadSize ? slots * slotSize : 0, 1))),
      FHeaders(slots),
      FVectors(2 * slots),
      FSources(slots),
      FControls(slots) {
  for (std::size_t i = 0; i < slots; ++i) {
    FVectors[2 * i] = {Head(i), FHeadSize};
    FVectors[2 * i + 1] = {Region(i) + FHeadSize, FSlotSize - FHeadSize};
    msghdr& header = FHeaders[i].msg_hdr;
    header.msg_name = &FSources[i];
    header.msg_iov = &FVectors[2 * i];
    header.msg_iovlen = FSlotSize > FHeadSize ? 2 : 1;
    header.msg_control = FControls[i].Bytes;
    Reset(i);
  }
}

void TReceiveSlots::Reset(std::size_t index) {
  msghdr& header = FHeaders[index].msg_hdr;
  header.msg_namelen = sizeof(sockaddr_in6);
  header.msg_controllen = sizeof(TControl);
  header.msg_flags = 0;
}

int TReceiveSlots::Receive(int socket) {
  for (std::size_t i = 0; i < FFilled; ++i) {
    Reset(i);
  }
  FFilled = 0;
  // MSG_TRUNC makes each length the datagram's full one, so a longer one is
  // seen, as a single receive sees it.
  const int received = ::recvmmsg(socket, FHeaders.data(), static_cast<unsigned>(FHeaders.size()),
                                  MSG_TRUNC | MSG_DONTWAIT, nullptr);
  if (received < 0) {
    return errno;
  }
  FFilled = static_cast<std::size_t>(received);
  return 0;
}

TDatagram TReceiveSlots::Origin(std::size_t index) {
  TDatagram datagram{{}, {}, 0, ArrivalTime(FHeaders[index].msg_hdr)};
  ReadSender(FSources[index], datagram);
  return datagram;
}

TDatagram TReceiveSlots::Datagram(std::size_t index) {
  TDatagram datagram = Origin(index);
  const std::size_t size = Length(index);
  datagram.Data = {Head(index), size};
  if (size > FHeadSize) {
    std::memcpy(Region(index), Head(index), FHeadSize);
    datagram.Data = {Region(index), size};
  }
  return datagram;
}

}  // namespace zel
