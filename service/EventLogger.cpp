// TEventLogger: see EventLogger.h.
//
// The entry's text follows the log-text rule (control bytes escaped, the
// whole datagram at most 4 KiB), so an entry is always one line.
//
// The socket is non-blocking so that a stalled system log can hold up the
// caller only for the bounded wait below, never for good.
#include "service/EventLogger.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/LogText.h"

namespace zel {

namespace {

constexpr const char* kDefaultSocketPath = "/dev/log";
// "<27>": facility daemon (3) * 8 + severity error (3); "<28>": warning (4).
constexpr std::string_view kErrorPriority = "<27>";
constexpr std::string_view kWarningPriority = "<28>";
// How long one entry may wait for room in a full system log queue.
constexpr std::chrono::milliseconds kSendWait{1000};
// RFC 3164's packet limit: used only when the system log refuses a longer one.
constexpr std::size_t kShortPacket = 1024;

std::string SocketPath() {
  const char* path = std::getenv("ZEL_SYSLOG_SOCKET");
  return path != nullptr && *path != '\0' ? path : kDefaultSocketPath;
}

// Returns a connected socket, or -1 when there is no system log to talk to.
int OpenSocket() {
  const std::string path = SocketPath();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    return -1;
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    return -1;
  }
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// "Mmm dd hh:mm:ss ", always in English as RFC 3164 requires.
void AppendTimestamp(std::string& out) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char stamp[32];
  const int length =
      std::snprintf(stamp, sizeof stamp, "%s %2d %02d:%02d:%02d ", kMonths[local.tm_mon % 12],
                    local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  out.append(stamp, static_cast<std::size_t>(length));
}

enum class TSendResult { Sent, PeerGone, Failed };

// Sends one datagram, waiting a bounded time while the receiver's queue is full.
TSendResult SendEntry(int fd, std::string_view packet) {
  const auto deadline = std::chrono::steady_clock::now() + kSendWait;
  for (;;) {
    if (::send(fd, packet.data(), packet.size(), MSG_NOSIGNAL) >= 0) {
      return TSendResult::Sent;
    }
    const int error = errno;
    if (error == EINTR) {
      continue;
    }
    if (error == EMSGSIZE && packet.size() > kShortPacket) {
      packet = packet.substr(0, kShortPacket);
      continue;
    }
    if (error == ECONNREFUSED || error == ENOTCONN || error == EPIPE || error == ECONNRESET) {
      return TSendResult::PeerGone;
    }
    if (error != EAGAIN && error != EWOULDBLOCK && error != ENOBUFS) {
      return TSendResult::Failed;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return TSendResult::Failed;
    }
    // POLLOUT on a connected datagram socket waits for room in the peer's queue;
    // ENOBUFS has no such signal, so the wait is also capped at a few ms.
    pollfd waiter{fd, POLLOUT, 0};
    const auto wait = error == ENOBUFS ? std::min<long>(left.count(), 5) : left.count();
    ::poll(&waiter, 1, static_cast<int>(wait));
  }
}

}  // namespace

TEventLogger::TEventLogger(std::string source) : FSource(std::move(source)) {}

TEventLogger::~TEventLogger() = default;

void TEventLogger::LogMessage(std::string_view text, TEventType type) {
  const std::string_view priority = type == TEventType::Warning ? kWarningPriority : kErrorPriority;
  std::string packet;
  packet.reserve(priority.size() + 16 + FSource.size() + 16 + text.size());
  packet.append(priority);
  AppendTimestamp(packet);
  packet.append(FSource);
  packet.append("[").append(std::to_string(::getpid())).append("]: ");
  AppendLogText(packet, text);

  TMutexLock lock(FLock);
  // A system log that was restarted has a new socket at the same path: the
  // old connection reports the peer gone, and one fresh connection follows.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (FSocket.Get() < 0) {
      FSocket.Reset(OpenSocket());
      if (FSocket.Get() < 0) {
        return;  // no system log: the entry is dropped, the caller goes on
      }
    }
    const TSendResult result = SendEntry(FSocket.Get(), packet);
    if (result == TSendResult::Sent) {
      return;
    }
    // Whatever went wrong, the next entry starts from a fresh connection.
    FSocket.Reset();
    if (result == TSendResult::Failed) {
      return;
    }
  }
}

}  // namespace zel
