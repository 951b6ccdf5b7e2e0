// TUnixDatagramSink: a Unix datagram socket bound at a path, standing in for
// the system log (/dev/log) or a service manager's notify socket, so a test
// can read what the code under test sends there.
//
// ParseSyslogEntry splits one system-log datagram as the event log writes it.
//
// Thread rules: one thread uses an instance at a time. Failures to set the
// socket up raise std::runtime_error.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/UniqueFd.h"

namespace zel::test {

class TUnixDatagramSink {
 public:
  // Binds at `path`; with `passCredentials` every datagram carries its
  // sender's process id.
  explicit TUnixDatagramSink(std::string path, bool passCredentials = false);
  ~TUnixDatagramSink();  // closes the socket and removes its file
  TUnixDatagramSink(const TUnixDatagramSink&) = delete;
  TUnixDatagramSink& operator=(const TUnixDatagramSink&) = delete;

  const std::string& Path() const { return FPath; }
  // The next datagram (from process `sender` when it is not 0; needs
  // `passCredentials`), or nullopt when none comes within `timeout`.
  std::optional<std::string> Receive(std::chrono::milliseconds timeout, pid_t sender = 0);

 private:
  std::string FPath;
  TUniqueFd FSocket;
};

// "<27>Mmm dd hh:mm:ss source[pid]: text", the form of an event-log entry;
// "<28>" starts a warning.
struct TSyslogEntry {
  std::string Source;
  std::string Pid;
  std::string Text;
  bool Warning = false;
};

// The parts of `packet`, or nullopt when it does not have that form.
std::optional<TSyslogEntry> ParseSyslogEntry(std::string_view packet);

}  // namespace zel::test
