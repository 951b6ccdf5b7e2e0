// Relay fixtures: see RelayFixture.h.
#include "tests/e2e/RelayFixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "ProcNetUdp.h"
#include "relay/RelayCounts.h"
#include "service/ControlProtocol.h"

namespace zel::test {

namespace {

// Runs the service as a child process, sends it UDP datagrams and checks what it reports, logs and
// leaves behind. TRelay puts a copy of the program in its folder, with a zellog.ini if one is
// given; Start launches it and must come before any call that uses FService. Status reports are
// taken through NextState, which also keeps their messages for StoppedAfter and SecretNowhere. The
// log is read from the file afresh on each call, so waiting for it means polling with WaitUntil.
std::runtime_error SystemFailure(const std::string& what) {
  return std::runtime_error(what + ": " + std::strerror(errno));
}

sockaddr_in Loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  return address;
}

TUniqueFd UdpSocket() {
  // Close-on-exec keeps the socket out of the programs the tests start; an inherited copy would
  // hold a bound port after this end is closed.
  TUniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket.Valid()) {
    throw SystemFailure("socket");
  }
  return socket;
}

}  // namespace

// Binds to port 0, for which the kernel chooses a free port, and asks for the number. The socket
// closes on return so that the caller can bind the port; nothing reserves it in between.
int FreeUdpPort() {
  const TUniqueFd socket = UdpSocket();
  sockaddr_in address = Loopback(0);
  socklen_t length = sizeof address;
  if (::bind(socket.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(socket.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw SystemFailure("finding a free UDP port");
  }
  return ntohs(address.sin_port);
}

bool UdpPortBound(int port, std::string_view address) {
  return ReadUdpSocket(address, port).Found;
}

std::optional<std::uint64_t> UdpKernelDrops(int port) {
  const TUdpSocketState socket = ReadUdpSocket("127.0.0.1", port);
  // nullopt means that no socket was found, which a count of 0 would hide.
  return socket.Found ? std::optional(socket.Drops) : std::nullopt;
}

// The condition is tested before the deadline, so it runs at least once even with a timeout of 0
// and once more after the last sleep. The call can therefore outlast `timeout` by one sleep and
// one run of the condition.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) {
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(10ms);
  }
}

TUdpSender::TUdpSender(int port, std::string_view address) {
  const std::string text(address);
  // The larger IPv6 structure serves as the buffer for either family; `length` says how much of it
  // is in use.
  sockaddr_in6 target{};
  socklen_t length = sizeof target;
  target.sin6_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET6, text.c_str(), &target.sin6_addr) == 1) {
    target.sin6_family = AF_INET6;
    FSocket.Reset(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  } else {
    // Loopback supplies the family and the port; inet_pton then overwrites the address.
    sockaddr_in ipv4 = Loopback(port);
    if (::inet_pton(AF_INET, text.c_str(), &ipv4.sin_addr) != 1) {
      throw std::runtime_error("not an address: " + text);
    }
    std::memcpy(&target, &ipv4, sizeof ipv4);
    length = sizeof ipv4;
    FSocket = UdpSocket();
  }
  if (!FSocket.Valid()) {
    throw SystemFailure("socket");
  }
  // Connecting a UDP socket sends nothing. It fixes the target for send, and lets the kernel
  // report a refused datagram as ECONNREFUSED.
  if (::connect(FSocket.Get(), reinterpret_cast<const sockaddr*>(&target), length) != 0) {
    throw SystemFailure("connect");
  }
}

// The sender's own port, which the kernel chose at the connect since the socket was never bound.
int TUdpSender::Port() const {
  sockaddr_in6 address{};  // room for either family; the port lies in the same place
  socklen_t length = sizeof address;
  if (::getsockname(FSocket.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw SystemFailure("getsockname");
  }
  return ntohs(address.sin6_port);
}

void TUdpSender::Send(std::string_view bytes) const {
  // A refused earlier datagram (nobody listening) shows up as ECONNREFUSED on
  // a later send; the datagram in hand is sent all the same on the retry.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const ssize_t sent = ::send(FSocket.Get(), bytes.data(), bytes.size(), 0);
    if (sent == static_cast<ssize_t>(bytes.size())) {
      return;
    }
    // Only ECONNREFUSED earns the second attempt; a second refusal, like any other error, ends in
    // the exception below.
    if (sent >= 0 || errno != ECONNREFUSED) {
      break;
    }
  }
  throw SystemFailure("send");
}

TUdpPortHolder::TUdpPortHolder(int port) : FSocket(UdpSocket()) {
  const sockaddr_in address = Loopback(port);
  if (::bind(FSocket.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    throw SystemFailure("bind");
  }
}

TRelay::TRelay(const std::optional<std::string>& ini) : FProgram(FFolder.Path() + "/zel_logger") {
  namespace fs = std::filesystem;
  // The copy lies in the folder where zellog.ini is written and udplstnr.log is looked for.
  fs::copy_file(ZEL_LOGGER_PATH, FProgram);
  fs::permissions(FProgram, fs::perms::owner_all);
  if (ini) {
    const std::string path = FFolder.Path() + "/zellog.ini";
    std::ofstream file(path, std::ios::binary);
    file << *ini;
    if (!file) {
      throw std::runtime_error("cannot write zellog.ini");
    }
    // Readable by its owner alone, as it should be where it holds a password.
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  }
}

// Skips the start-pending reports and judges the first other one: pending, pending, running gives
// true; pending, stopped gives false. A report that does not come in time gives false as well.
bool TRelay::Start() {
  FService.emplace(FProgram);
  for (;;) {
    const std::optional<std::uint32_t> state = NextState();
    if (!state || *state != StateStartPending) {
      return state == StateRunning;
    }
  }
}

bool TRelay::StartListening(int port, std::string_view address) {
  // A failed start returns at once, without waiting for the port.
  return Start() && WaitUntil([port, address] { return UdpPortBound(port, address); });
}

std::optional<std::uint32_t> TRelay::NextState(std::chrono::milliseconds timeout) {
  const std::optional<TServiceStatus> status = FService->NextReport(timeout);
  if (!status) {
    return std::nullopt;
  }
  // Kept in order of arrival; StoppedAfter relies on the last one being the latest report.
  FMessages.push_back(FService->LastMessage());
  return status->CurrentState;
}

// The timeout applies to each report, not to the whole wait. If the reports cease early, the
// result lacks StateStopped at its end.
std::vector<std::uint32_t> TRelay::StatesUntilStopped(std::chrono::milliseconds timeout) {
  std::vector<std::uint32_t> states;
  while (states.empty() || states.back() != StateStopped) {
    const std::optional<std::uint32_t> state = NextState(timeout);
    if (!state) {
      break;
    }
    states.push_back(*state);
  }
  return states;
}

std::optional<int> TRelay::WaitForExit(std::vector<std::uint32_t>& laterStates) {
  // The exit comes first: once the child is gone no new report can follow, so the loop need only
  // collect what is already there.
  const std::optional<int> code = FService->Child().Wait();
  while (const std::optional<std::uint32_t> state = NextState(0ms)) {
    laterStates.push_back(*state);
  }
  return code;
}

// A report that does arrive is used up here: its message is kept, but a later StatesUntilStopped
// will not see its state.
bool TRelay::StillRunning(std::chrono::milliseconds wait) {
  return !NextState(wait);
}

testing::AssertionResult TRelay::Stop() {
  FService->Signal(SIGTERM);
  std::vector<std::uint32_t> states = StatesUntilStopped();
  const std::optional<int> code = WaitForExit(states);
  const std::string out = FService->Child().Stdout() + FService->Child().Stderr();
  // The comparison is exact: a repeated stop-pending, or a report after StateStopped added by
  // WaitForExit, fails the stop just as any output does.
  if (states == std::vector<std::uint32_t>{StateStopPending, StateStopped} && code == 0 &&
      out.empty()) {
    return testing::AssertionSuccess();
  }
  testing::AssertionResult failure = testing::AssertionFailure() << "states after the stop:";
  for (const std::uint32_t state : states) {
    failure << " " << state;
  }
  return failure << "; exit code " << (code ? std::to_string(*code) : "none")
                 << "; output: " << out;
}

// A log that does not exist yet reads as empty text, so polling may begin before the service has
// written anything.
std::string TRelay::LogFileText() const {
  std::ifstream in(FFolder.Path() + "/udplstnr.log", std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<TLogLine> TRelay::LogLines() const {
  static const std::regex stamp(R"(^\[\d{4}/\d{2}/\d{2} - \d{2}:\d{2}:\d{2}\] )");
  const std::string text = LogFileText();
  std::vector<TLogLine> lines;
  std::size_t start = 0;
  // Only CR LF ends a line; a lone line feed stays part of its text.
  for (std::size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
    const std::string line = text.substr(start, end - start);
    std::smatch match;
    // The stamp with its trailing blank becomes the first field and the rest the text. A line
    // without a stamp is kept whole, with an empty first field.
    if (std::regex_search(line, match, stamp)) {
      lines.push_back({match.str(), match.suffix().str()});
    } else {
      lines.push_back({"", line});
    }
  }
  // A tail without CR LF is a flush in progress; it counts once complete.
  return lines;
}

// Returns what the last poll read, even on a time-out, so the result may hold fewer lines than
// `count`, or more; the caller has to check.
std::vector<std::string> TRelay::WaitForLog(std::size_t count,
                                            std::chrono::milliseconds timeout) const {
  std::vector<TLogLine> lines;
  WaitUntil(
      [&] {
        lines = LogLines();
        return lines.size() >= count;
      },
      timeout);
  return Texts(lines);
}

std::vector<std::string> Texts(const std::vector<TLogLine>& lines) {
  std::vector<std::string> texts;
  texts.reserve(lines.size());
  for (const TLogLine& line : lines) {
    texts.push_back(line.Text);
  }
  return texts;
}

testing::AssertionResult StoppedAfter(const TRelay& relay, std::string_view why) {
  if (relay.Messages().empty()) {
    return testing::AssertionFailure() << "no status report";
  }
  const std::string words = StatusWords(relay.Messages().back());
  const std::optional<TRelayCounts> counts = FindRelayCounts(words);
  // Formats the counts found in the message anew and compares the whole text, so any stray word or
  // different reason fails.
  if (!counts || words != StatusText(TServiceState::Stopped, why, RelayCountsText(*counts))) {
    return testing::AssertionFailure()
           << "last words \"" << words << "\", not stopped after \"" << why << "\" with counts";
  }
  if (counts->Received != counts->Handled()) {
    return testing::AssertionFailure() << "counts that do not add up: " << words;
  }
  return testing::AssertionSuccess();
}

testing::AssertionResult SecretNowhere(TRelay& relay, std::string_view secret,
                                       std::vector<std::string> entries) {
  // An empty string is found in every text, so the search below would blame the first output.
  if (secret.empty()) {
    return testing::AssertionFailure() << "an empty secret proves nothing";
  }
  // Adds the entries still to be had from the service to those the caller has already taken and
  // passes in.
  for (std::string& entry : relay.Service().Entries(100ms)) {
    entries.push_back(std::move(entry));
  }
  std::vector<std::pair<std::string, std::string>> outputs = {
      {"activity log", relay.LogFileText()},
      {"stdout", relay.Service().Child().Stdout()},
      {"stderr", relay.Service().Child().Stderr()}};
  for (const std::string& entry : entries) {
    outputs.emplace_back("event log", entry);
  }
  for (const std::string& message : relay.Messages()) {
    outputs.emplace_back("status report", message);
  }
  for (const auto& [where, text] : outputs) {
    if (text.find(secret) != std::string::npos) {
      return testing::AssertionFailure() << "the secret shows in the " << where << ": " << text;
    }
  }
  // The number shows how much was covered: two entries and four status reports make 3 + 2 + 4 = 9
  // outputs.
  return testing::AssertionSuccess() << "searched " << outputs.size() << " outputs";
}

}  // namespace zel::test
