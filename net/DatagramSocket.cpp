// One UDP socket as the receiver uses it: open, bind, stamps, receives and
// drops (see DatagramSocket.h).
#include "net/DatagramSocket.h"

#include <arpa/inet.h>
#include <linux/sock_diag.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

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

}  // namespace

EBindError::EBindError()
    : std::runtime_error("Could not bind socket. Address and port are already in use.") {}

TBoundSocket OpenBoundSocket(std::string_view ip, std::int32_t port, std::int32_t receiveBuffer) {
  TBoundSocket bound;
  bound.Socket.Reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const int socket = bound.Socket.Get();
  if (socket < 0) {
    throw ESocketError(errno);
  }
  if (receiveBuffer > 0) {
    SetReceiveBuffer(socket, receiveBuffer);
  }
  // Before the bind, so that no datagram arrives without its stamp.
  AskForArrivalStamps(socket);
  std::uint32_t address = 0;
  if (!ParseBindingAddress(ip, address) || port < 0 || port > 65535) {
    throw EBindError();
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(static_cast<std::uint16_t>(port));
  local.sin_addr.s_addr = htonl(address);
  if (::bind(socket, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    throw EBindError();
  }
  sockaddr_in actual{};
  socklen_t length = sizeof actual;
  char text[INET_ADDRSTRLEN];
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&actual), &length) != 0 ||
      ::inet_ntop(AF_INET, &actual.sin_addr, text, sizeof text) == nullptr) {
    throw EBindError();
  }
  bound.IP = text;
  bound.Port = ntohs(actual.sin_port);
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
  sockaddr_in source{};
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
  datagram.SenderAddress = ntohl(source.sin_addr.s_addr);
  datagram.SenderPort = ntohs(source.sin_port);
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
  header.msg_namelen = sizeof(sockaddr_in);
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

TDatagram TReceiveSlots::Datagram(std::size_t index) {
  const std::size_t size = Length(index);
  std::string_view bytes(Head(index), size);
  if (size > FHeadSize) {
    std::memcpy(Region(index), Head(index), FHeadSize);
    bytes = {Region(index), size};
  }
  const sockaddr_in& source = FSources[index];
  return {bytes, ntohl(source.sin_addr.s_addr), ntohs(source.sin_port),
          ArrivalTime(FHeaders[index].msg_hdr)};
}

}  // namespace zel
