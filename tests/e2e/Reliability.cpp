// Reliability fixtures: see Reliability.h.
#include "tests/e2e/Reliability.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace zel::test {

namespace {

// Picks the sequence length from the size of the code and fills it six bits at a time from the
// top. 0x20AC takes the three-byte branch: E2 from the top four bits, then 82 and AC. The code is
// not checked for surrogates or for values above 0x10FFFF.
void AppendUtf8(std::uint32_t code, std::string& out) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | code >> 6);
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | code >> 12);
    out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | code >> 18);
    out += static_cast<char>(0x80 | (code >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// Length of the well-formed UTF-8 sequence (RFC 3629) at the start of `s`, or 0.
std::size_t Utf8Length(std::string_view s) {
  // Reads the first byte unconditionally, so `s` must not be empty; StoredText calls it only while
  // bytes are left.
  const auto b = static_cast<unsigned char>(s[0]);
  std::size_t n = 0;
  std::uint32_t code = 0;
  if (b >= 0xC0 && b < 0xE0) {
    n = 2;
    code = b & 0x1Fu;
  } else if (b >= 0xE0 && b < 0xF0) {
    n = 3;
    code = b & 0x0Fu;
  } else if (b >= 0xF0 && b < 0xF8) {
    n = 4;
    code = b & 0x07u;
  } else {
    // ASCII ends up here as well as stray continuation bytes, so 0 does not by itself mean a bad
    // byte.
    return 0;
  }
  if (s.size() < n) {
    return 0;
  }
  for (std::size_t i = 1; i < n; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if ((c & 0xC0) != 0x80) {
      return 0;
    }
    code = code << 6 | (c & 0x3Fu);
  }
  // Indexed by sequence length: the smallest code that needs that many bytes. C0 80 decodes to 0,
  // below shortest[2] = 0x80, and is refused as overlong.
  constexpr std::array<std::uint32_t, 5> shortest = {0, 0, 0x80, 0x800, 0x10000};
  const bool valid = code >= shortest[n] && code <= 0x10FFFF && !(code >= 0xD800 && code <= 0xDFFF);
  return valid ? n : 0;
}

// Windows-1252 0x80-0x9F.
constexpr std::array<std::uint32_t, 32> kWindows1252 = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

}  // namespace

std::optional<std::uint64_t> SummaryCount(std::string_view text) {
  const std::size_t digits = text.find_first_not_of("0123456789");
  // npos covers both an empty text and one of digits alone; neither can be a summary line.
  if (digits == 0 || digits == std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view rest = text.substr(digits);
  for (const std::string_view form :
       {" failure from ", " failures from ", " more failure from ", " more failures from "}) {
    if (rest.substr(0, form.size()) == form) {
      return std::stoull(std::string(text.substr(0, digits)));
    }
  }
  return std::nullopt;
}

std::size_t Failures(const TRelay& relay) {
  const std::vector<TLogLine> lines = relay.LogLines();
  std::size_t paired = 0;
  std::size_t summarised = 0;
  // Starts at 1 to pass over the start line; with an empty log the loop does not run and the
  // result is 0.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string& text = lines[i].Text;
    if (const std::optional<std::uint64_t> count = SummaryCount(text)) {
      summarised += *count;
    } else if (text.rfind("the log has reached its daily limit", 0) != 0 &&
               text.find(" not written on ") == std::string::npos) {
      ++paired;
    }
  }
  // The division drops a pair of which only the first line is written yet. Four paired lines and a
  // "3 more failures from " line give 4 / 2 + 3 = 5.
  return paired / 2 + summarised;
}

std::string WithPassword(const std::string& keys, const std::string& password) {
  const std::size_t end = keys.find('\n');
  if (keys.rfind("CSPattern=", 0) != 0 || end == std::string::npos) {
    throw std::invalid_argument("keys must start with a CSPattern line");
  }
  // Password goes after the last key, so `keys` must end with a newline or it would join that
  // key's line. "CSPattern=X\n" becomes "CSPattern=X;Pwd=%0:s\nPassword=...\n".
  return keys.substr(0, end) + ";Pwd=%0:s" + keys.substr(end) + "Password=" + password + "\n";
}

TSecretKeys KeysWithSecret(const TRelayDatabase& database, const std::string& password) {
  // For a server database the `password` argument is ignored, so callers must search for the
  // returned Password, not for the one they passed.
  if (const auto* server = dynamic_cast<const TServerDatabase*>(&database)) {
    return {server->IniKeys(), server->Password()};
  }
  return {WithPassword(database.IniKeys(), password), password};
}

std::string StoredText(std::string_view message) {
  std::string out;
  while (!message.empty()) {
    const auto b = static_cast<unsigned char>(message[0]);
    const std::size_t n = Utf8Length(message);
    if (n > 0) {
      out.append(message.substr(0, n));
      message.remove_prefix(n);
      continue;
    }
    if (b == 0) {
      AppendUtf8(0xFFFD, out);
    } else if (b >= 0x80 && b <= 0x9F) {
      AppendUtf8(kWindows1252[b - 0x80u], out);
    } else {
      // ASCII and 0xA0 to 0xFF have the same number in Unicode as in Windows-1252, so the byte is
      // its own code: a lone E9 is stored as C3 A9.
      AppendUtf8(b, out);
    }
    // Only one byte is consumed after a failed match, so a valid sequence right behind a broken
    // lead byte is still recognised.
    message.remove_prefix(1);
  }
  return out;
}

std::string Escaped(std::string_view bytes) {
  std::string out;
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    // The backslash is escaped too, as \x5C, so a literal "\x41" in the data cannot be mistaken
    // for an escaped byte.
    if (b >= 0x20 && b < 0x7F && b != '\\') {
      out += c;
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", b);
      out += hex;
    }
  }
  return out;
}

TDatagramFlow::TDatagramFlow(int port, std::string prefix, std::chrono::microseconds interval,
                             std::size_t padding)
    : FPort(port), FPrefix(std::move(prefix)), FInterval(interval), FPadding(padding) {
  // Started in the body, once every member that Run reads has been initialised.
  FThread = std::jthread([this](std::stop_token stop) { Run(std::move(stop)); });
}

TDatagramFlow::~TDatagramFlow() {
  Finish();
}

void TDatagramFlow::Finish() {
  // After the join the thread is no longer joinable, so a test may call Finish itself and the
  // destructor's second call does nothing.
  if (FThread.joinable()) {
    FThread.request_stop();
    FThread.join();
  }
}

std::string TDatagramFlow::Message(std::size_t index) const {
  char number[16];
  std::snprintf(number, sizeof number, " %06zu", index);
  std::string message = FPrefix + number;
  for (std::size_t i = 0; i < FPadding; ++i) {
    // The filler shifts with the index, so neighbouring datagrams differ in their padding too:
    // index 27 starts at 'b', index 28 at 'c'.
    message += static_cast<char>('a' + (index + i) % 26);
  }
  return message;
}

long TDatagramFlow::IndexOf(std::string_view message) const {
  const std::size_t start = FPrefix.size() + 1;
  if (message.size() < start + 6 || message.substr(0, start) != FPrefix + " ") {
    return -1;
  }
  const std::string digits(message.substr(start, 6));
  const long index = std::strtol(digits.c_str(), nullptr, 10);
  // Rebuilding the whole message and comparing it also rejects truncated or altered padding, and
  // anything strtol would accept beyond six plain digits. The bound uses FPhases, so call this
  // only after Finish.
  if (index < 0 || static_cast<std::size_t>(index) >= FPhases.size() ||
      Message(static_cast<std::size_t>(index)) != message) {
    return -1;
  }
  return index;
}

void TDatagramFlow::Run(std::stop_token stop) {
  const TUniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket.Valid()) {
    return;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(FPort));
  auto due = std::chrono::steady_clock::now();
  while (!stop.stop_requested()) {
    const std::string message = Message(FPhases.size());
    // The phase is recorded before the send, and the vector's size is the next index; every
    // datagram that can arrive therefore has its entry.
    FPhases.push_back(FPhase.load());
    // A failed send is a datagram lost on the way, as UDP allows; the
    // tests count what arrived.
    [[maybe_unused]] const ssize_t sent =
        ::sendto(socket.Get(), message.data(), message.size(), 0,
                 reinterpret_cast<sockaddr*>(&address), sizeof address);
    // Published after the send attempt, failed ones included, so a test that reads the count from
    // its own thread never counts a datagram not yet handed to the socket.
    FSent.store(FPhases.size());
    if (FInterval.count() > 0) {
      // Advances a fixed schedule instead of sleeping a full interval after each send, so delays
      // do not add up: at 20 ms the flow keeps to 50 a second, and after a late wake-up it sends
      // without pause until it has caught up.
      due += FInterval;
      std::this_thread::sleep_until(due);
    }
  }
}

TReadOnlyFolder::TReadOnlyFolder(std::string path) : FPath(std::move(path)) {
  // Two steps are needed because Linux does not apply MS_RDONLY while creating a bind mount; only
  // the remount makes it read-only, and for this mount alone, not the whole file system.
  if (::mount(FPath.c_str(), FPath.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    FError = std::string("bind mount: ") + std::strerror(errno);
    return;
  }
  if (::mount(nullptr, FPath.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
    // The error text is taken before umount2, which may overwrite errno. The bind mount is undone
    // here because FMounted stays false and the destructor would leave it in place.
    FError = std::string("read-only remount: ") + std::strerror(errno);
    ::umount2(FPath.c_str(), MNT_DETACH);
    return;
  }
  FMounted = true;
}

// MNT_DETACH takes the mount out of the tree even while a process still has files open below it.
// Declare an instance after the relay whose folder it covers, so that the mount is lifted before
// the relay is destroyed.
TReadOnlyFolder::~TReadOnlyFolder() {
  if (FMounted) {
    ::umount2(FPath.c_str(), MNT_DETACH);
  }
}

}  // namespace zel::test
