// One UDP socket as the datagram receiver uses it: opened and bound for a
// binding (its receive buffer set, the kernel asked to stamp every datagram
// with its arrival time), read without waiting, one datagram at a time
// (recvmsg) or a run of them into reusable slots (recvmmsg, TReceiveSlots),
// each with its sender and arrival time; and the kernel's count of what it
// dropped on the socket.
//
// A datagram longer than the buffer (or slot) it is received into is seen
// with its full length (MSG_TRUNC), so that the caller can drop it whole
// instead of handing it on cut short.
//
// Thread rules: the functions are reentrant; a TReceiveSlots belongs to one
// thread at a time.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/UniqueFd.h"
#include "net/Datagram.h"

namespace zel {

// Any failure of a binding itself: "Could not bind socket. Address and port
// are already in use.", followed by the address and port and the real
// reason where one is given, e.g. "... in use. ::1 port 514: Cannot assign
// requested address".
class EBindError : public std::runtime_error {
 public:
  EBindError();
  // The fixed text, then "<address> port <port>: <reason>".
  EBindError(std::string_view address, std::int32_t port, std::string_view reason);

  // The reason alone ("Address already in use"); the whole text when none
  // was given.
  const std::string& Reason() const { return FReason; }

 private:
  std::string FReason;
};

// A socket bound as asked, and the address and port it was bound to, read
// back from it.
struct TBoundSocket {
  TUniqueFd Socket;
  std::string IP;  // dotted IPv4, or IPv6 text for an IPv6 socket
  std::int32_t Port = 0;
};

// Creates a socket for `ip` (dotted IPv4, empty = every local address, or an
// IPv6 literal: see ReadBindingAddress) and `port` (0: the system chooses);
// an IPv6 socket takes IPv4 senders too where the system allows (dual stack,
// IPV6_V6ONLY off), as IPv4-mapped addresses. It sets its receive
// buffer to `receiveBuffer` bytes when that is above 0 (SO_RCVBUFFORCE where
// the process may, else SO_RCVBUF, which the kernel caps at
// net.core.rmem_max), asks for arrival stamps and binds it. Every failure of
// the binding itself raises EBindError with its reason (an address that is no
// literal, a port out of range, the system's refusal of the address family
// or of the bind); any other failure ESocketError.
TBoundSocket OpenBoundSocket(std::string_view ip, std::int32_t port, std::int32_t receiveBuffer);

// The kernel's count of the datagrams it dropped on `socket` because its
// receive buffer was full (SO_MEMINFO; the drops column of /proc/net/udp);
// 0 when the kernel does not tell.
std::uint64_t SocketDrops(int socket);

// What one receive without waiting came to.
struct TReceipt {
  int Error = 0;           // 0, or the errno value of a receive that failed
  std::size_t Length = 0;  // the datagram's full length, even beyond the buffer
};

// True for the errno values of a receive that found nothing to take: the
// socket is empty, or a signal came first.
bool NothingWaiting(int error);

// Takes one datagram from `socket` into `buffer` without waiting. On success
// `datagram` holds its sender, its arrival time and, when it fits, its bytes
// (a view of `buffer`).
TReceipt ReceiveDatagram(int socket, std::span<char> buffer, TDatagram& datagram);

// Receive slots for one recvmmsg call, made once, with their message
// headers, source addresses and control buffers. A slot holds `slotSize`
// bytes in two parts: its first kHeadBytes in a packed area of heads, the
// rest in the slot's own region of slotSize bytes, after room for the head.
// So short datagrams, the usual syslog line, touch only the heads (32 KiB for
// 64 slots), and only a longer one reaches its region, where its head is
// copied in front of the rest. Both areas are left uninitialised: pages that
// no datagram reaches cost no memory.
class TReceiveSlots {
 public:
  static constexpr std::size_t kHeadBytes = 512;

  TReceiveSlots(std::size_t slots, std::size_t slotSize);
  TReceiveSlots(const TReceiveSlots&) = delete;
  TReceiveSlots& operator=(const TReceiveSlots&) = delete;

  std::size_t Count() const { return FHeaders.size(); }
  std::size_t SlotSize() const { return FSlotSize; }

  // Takes the datagrams waiting on `socket`, up to a slot each, without
  // waiting: 0 or the errno value of a receive that failed. Filled() then
  // says how many slots it filled.
  int Receive(int socket);
  std::size_t Filled() const { return FFilled; }
  // The full length of the datagram in slot `index` (beyond SlotSize for one
  // that did not fit).
  std::size_t Length(std::size_t index) const { return FHeaders[index].msg_len; }
  // Where and when the datagram in slot `index` came from: its sender and
  // arrival time, without its bytes.
  TDatagram Origin(std::size_t index);
  // The datagram in slot `index`, which must fit its slot: its bytes in one
  // piece (valid until the next Receive), sender and arrival time.
  TDatagram Datagram(std::size_t index);

 private:
  // Room for the control messages of one datagram: its arrival stamp.
  struct TControl {
    alignas(cmsghdr) char Bytes[CMSG_SPACE(sizeof(timespec))];
  };

  char* Head(std::size_t index) const { return FHeads.get() + index * FHeadSize; }
  char* Region(std::size_t index) const { return FRegions.get() + index * FSlotSize; }
  // The kernel writes the lengths of what it filled into a slot's header:
  // they are set back to the buffers' sizes before the slot is used again.
  void Reset(std::size_t index);

  std::size_t FHeadSize;
  std::size_t FSlotSize;
  std::unique_ptr<char[]> FHeads;
  std::unique_ptr<char[]> FRegions;
  std::vector<mmsghdr> FHeaders;
  std::vector<iovec> FVectors;         // two per slot: head, rest
  std::vector<sockaddr_in6> FSources;  // room for either family
  std::vector<TControl> FControls;
  std::size_t FFilled = 0;  // slots the latest call filled
};

}  // namespace zel
