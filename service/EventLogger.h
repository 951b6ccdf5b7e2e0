// TEventLogger: writes entries to the system log as error entries (or, where
// asked for, warnings) under a source name, through the local syslog socket
// (/dev/log, or the path in $ZEL_SYSLOG_SOCKET).
//
// Each entry is one datagram "<27>Mmm dd hh:mm:ss source[pid]: text" ("<28>"
// for a warning), the
// text's control bytes escaped as \xHH and the datagram cut at 4 KiB. The
// socket is opened with the first entry and kept. When there is no system log
// socket the entry is dropped quietly: the log must never disturb the service.
//
// Threads: LogMessage may be called from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/Mutex.h"
#include "base/UniqueFd.h"

namespace zel {

// The severity of an entry: facility daemon, severity error or warning.
enum class TEventType { Error, Warning };

class TEventLogger {
 public:
  explicit TEventLogger(std::string source);
  ~TEventLogger();
  TEventLogger(const TEventLogger&) = delete;
  TEventLogger& operator=(const TEventLogger&) = delete;

  const std::string& Source() const { return FSource; }

  // Writes one entry; never raises.
  void LogMessage(std::string_view text, TEventType type = TEventType::Error) ZEL_EXCLUDES(FLock);

 private:
  const std::string FSource;
  TMutex FLock;
  TUniqueFd FSocket ZEL_GUARDED_BY(FLock);  // connected on first use; invalid while none
};

}  // namespace zel
