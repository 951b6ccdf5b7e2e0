// ReceiveWithSender: takes one datagram from a Unix datagram socket that has
// SO_PASSCRED on, together with the process id its credentials name, as a
// service manager reads its notify socket.
//
// Header-only; a free function over a descriptor the caller owns: any thread
// that owns the descriptor may call it.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstring>
#include <span>

namespace zel {

// Receives into `buffer` with recvmsg `flags`. Returns the datagram's length,
// or -1 with errno set. `sender` is the sending process, or 0 when the
// datagram carried no credentials.
inline ssize_t ReceiveWithSender(int socket, std::span<char> buffer, int flags, pid_t& sender) {
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
  iovec part{buffer.data(), buffer.size()};
  msghdr header{};
  header.msg_iov = &part;
  header.msg_iovlen = 1;
  header.msg_control = control;
  header.msg_controllen = sizeof control;
  sender = 0;
  const ssize_t length = ::recvmsg(socket, &header, flags);
  if (length < 0) {
    return length;
  }
  for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
      ucred credentials;
      std::memcpy(&credentials, CMSG_DATA(c), sizeof credentials);
      sender = credentials.pid;
    }
  }
  return length;
}

}  // namespace zel
