// TUnixDatagramSink: see UnixDatagramSink.h.
#include "UnixDatagramSink.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

#include "service/SenderDatagram.h"

namespace zel::test {

namespace {

// The largest datagram a Unix socket hands over by default is well below this.
constexpr std::size_t kLargestDatagram = 65536;

std::runtime_error SystemFailure(const std::string& what) {
  // Reads errno, so call it straight after the failed call, before cleanup can overwrite the
  // value.
  return std::runtime_error(what + ": " + std::strerror(errno));
}

}  // namespace

TUnixDatagramSink::TUnixDatagramSink(std::string path, bool passCredentials)
    : FPath(std::move(path)), FSocket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The comparison is >= because the terminating NUL needs a byte too: with a 108-byte sun_path
  // the longest path accepted has 107 characters.
  if (FPath.size() >= sizeof address.sun_path) {
    throw std::runtime_error("socket path too long: " + FPath);
  }
  std::memcpy(address.sun_path, FPath.c_str(), FPath.size() + 1);
  // The descriptor is tested first, so bind never runs on an invalid one and errno still belongs
  // to the call that failed. bind does not replace an existing file: a leftover at the path makes
  // it fail.
  if (!FSocket.Valid() ||
      ::bind(FSocket.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    throw SystemFailure("bind " + FPath);
  }
  const int on = 1;
  if (passCredentials &&
      ::setsockopt(FSocket.Get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
    // A throwing constructor gets no destructor call, so the file bind made is removed here. The
    // exception is built first because unlink may change errno.
    const std::runtime_error failure = SystemFailure("SO_PASSCRED");
    ::unlink(FPath.c_str());
    throw failure;
  }
}

TUnixDatagramSink::~TUnixDatagramSink() {
  FSocket.Reset();
  ::unlink(FPath.c_str());
}

std::optional<std::string> TUnixDatagramSink::Receive(std::chrono::milliseconds timeout,
                                                      pid_t sender) {
  // One deadline covers the whole call, so datagrams skipped below do not extend the wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<char> buffer(kLargestDatagram);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd wait{FSocket.Get(), POLLIN, 0};
    // Clamped to 0 because a negative timeout makes poll wait without limit. At 0 a datagram
    // already queued is still picked up.
    if (::poll(&wait, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0))) <= 0) {
      return std::nullopt;
    }
    pid_t from = 0;
    const ssize_t length = ReceiveWithSender(FSocket.Get(), buffer, MSG_DONTWAIT, from);
    if (length < 0) {
      continue;
    }
    // A datagram from another process has already been taken off the queue here and is dropped; a
    // later call will not see it.
    if (sender == 0 || from == sender) {
      return std::string(buffer.data(), static_cast<std::size_t>(length));
    }
  }
}

std::optional<TSyslogEntry> ParseSyslogEntry(std::string_view packet) {
  const std::string_view priority = packet.substr(0, 4);
  // Only the length counts, 20 characters; the timestamp itself is not checked.
  const std::size_t sourceStart = std::string_view("<27>Mmm dd hh:mm:ss ").size();
  if ((priority != "<27>" && priority != "<28>") || packet.size() < sourceStart) {
    return std::nullopt;
  }
  // In "<28>Dec 14 09:41:07 zel[42]: low disk" the source starts at 20, '[' is at 23 and "]: " at
  // 26, giving "zel", "42" and, from 29, "low disk". The first "]: " ends the pid, so the text may
  // contain brackets.
  const std::size_t bracket = packet.find('[', sourceStart);
  const std::size_t textStart = packet.find("]: ", sourceStart);
  if (bracket == std::string_view::npos || textStart == std::string_view::npos ||
      textStart < bracket) {
    return std::nullopt;
  }
  return TSyslogEntry{std::string(packet.substr(sourceStart, bracket - sourceStart)),
                      std::string(packet.substr(bracket + 1, textStart - bracket - 1)),
                      std::string(packet.substr(textStart + 3)), priority == "<28>"};
}

}  // namespace zel::test
