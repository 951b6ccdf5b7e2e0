// SocketError: errno values of socket operations turned into message texts.
#include "net/SocketError.h"

#include <cerrno>

namespace zel {

// The views returned point at string literals, so they stay valid for the life of the program and
// a caller may keep them without copying.
std::string_view SocketErrorText(int code) {
  // Matched by meaning, not by number: the texts were written for another
  // platform's socket codes. Host-name look-up failures have no errno value
  // and never arise here, as no name is ever looked up.
  switch (code) {
    case EINTR:
      return "Interrupted system call.";
    case EBADF:
      return "Bad file number.";
    // On a bind, typically a port below 1024 asked for without the privilege to use it.
    case EACCES:
      return "Access denied.";
    case EFAULT:
      return "Buffer fault.";
    case EINVAL:
      return "Invalid argument.";
    case EMFILE:
      return "Too many open files.";
    // On Linux EAGAIN has the same value, so this case serves both; a separate case for it would
    // not compile.
    case EWOULDBLOCK:
      return "Operation would block.";
    case EINPROGRESS:
      return "Operation now in progress.";
    case EALREADY:
      return "Operation already in progress.";
    case ENOTSOCK:
      return "Socket operation on non-socket.";
    case EDESTADDRREQ:
      return "Destination address required.";
    case EMSGSIZE:
      return "Message too long.";
    case EPROTOTYPE:
      return "Protocol wrong type for socket.";
    case ENOPROTOOPT:
      return "Bad protocol option.";
    case EPROTONOSUPPORT:
      return "Protocol not supported.";
    case ESOCKTNOSUPPORT:
      return "Socket type not supported.";
    // ENOTSUP shares this value on Linux and gets the same text.
    case EOPNOTSUPP:
      return "Operation not supported on socket.";
    case EPFNOSUPPORT:
      return "Protocol family not supported.";
    case EAFNOSUPPORT:
      return "Address family not supported by protocol family.";
    case EADDRINUSE:
      return "Address already in use.";
    // Unlike EADDRINUSE, where the address and port are taken, this one means that the address is
    // not one of the machine's own.
    case EADDRNOTAVAIL:
      return "Cannot assign requested address.";
    case ENETDOWN:
      return "Network is down.";
    case ENETUNREACH:
      return "Network is unreachable.";
    case ENETRESET:
      return "Net dropped connection or reset.";
    case ECONNABORTED:
      return "Software caused connection abort.";
    case ECONNRESET:
      return "Connection reset by peer.";
    case ENOBUFS:
      return "No buffer space available.";
    case EISCONN:
      return "Socket is already connected.";
    case ENOTCONN:
      return "Socket is not connected.";
    case ESHUTDOWN:
      return "Cannot send or receive after socket is closed.";
    case ETOOMANYREFS:
      return "Too many references, cannot splice.";
    case ETIMEDOUT:
      return "Connection timed out.";
    case ECONNREFUSED:
      return "Connection refused.";
    case ELOOP:
      return "Too many levels of symbolic links.";
    case ENAMETOOLONG:
      return "File name too long.";
    case EHOSTDOWN:
      return "Host is down.";
    case EHOSTUNREACH:
      return "No route to host.";
    case ENOTEMPTY:
      return "Directory not empty";
    // Zero and codes without a wording, such as EPIPE, end here with an empty view instead of a
    // guess, so the number in the message is then all there is to go by.
    default:
      return {};
  }
}

std::string SocketErrorMessage(int code) {
  // The line break is written before the text is known: ECONNREFUSED, 111 on most Linux platforms,
  // gives "Socket Error # 111\r\nConnection refused.", while a code without wording ends in
  // "\r\n".
  std::string message = "Socket Error # " + std::to_string(code) + "\r\n";
  message += SocketErrorText(code);
  return message;
}

// The base is initialised before FCode, so the message has to be built from the parameter, not
// from the member.
ESocketError::ESocketError(int code) : std::runtime_error(SocketErrorMessage(code)), FCode(code) {}

}  // namespace zel
