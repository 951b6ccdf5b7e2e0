// The relay's counts for a monitoring system: the Prometheus text format
// (MetricsText), written to a file as a whole (WriteMetricsFile: a new file
// beside it, then renamed over it), so that node_exporter's textfile
// collector never reads half a file.
//
//   zel_logger_datagrams_received_total   counter  taken from the sockets
//   zel_logger_datagrams_stored_total     counter  rows committed
//   zel_logger_datagrams_failed_total     counter  logged as failures
//   zel_logger_datagrams_oversize_total   counter  dropped for their length
//   zel_logger_kernel_drops_total         counter  dropped by the kernel, socket full
// and with a spool
//   zel_logger_spool_datagrams            gauge    waiting in the spool
//   zel_logger_spool_dropped_total        counter  dropped, the spool being full
//   zel_logger_database_available         gauge    0 during an outage, else 1
//
// TMetricsFile keeps [sys] MetricsFile up to date: the counts are written
// whenever they changed since they were written last; a file that cannot be
// written is an event-log entry ("Service failed on metrics: ...") at most
// once a minute.
//
// Thread rules: MetricsText and WriteMetricsFile are pure, and a file
// operation; any thread. TMetricsFile: one thread at a time (in the service,
// the one that reports the status).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "relay/EventThrottle.h"
#include "relay/RelayCounts.h"

namespace zel {

std::string MetricsText(const TRelayCounts& counts);

// Writes `text` to `path` as a whole; raises std::runtime_error naming the
// file and the reason.
void WriteMetricsFile(const std::string& path, std::string_view text);

class TMetricsFile {
 public:
  explicit TMetricsFile(TFailureEntry onFailure) : FOnFailure(std::move(onFailure)) {}

  // The file; empty (the default): none, Write does nothing.
  void SetPath(std::string path) { FPath = std::move(path); }
  // Writes `counts` unless they are what the file holds already.
  void Write(const TRelayCounts& counts);

 private:
  std::string FPath;
  std::optional<TRelayCounts> FWritten;
  TEventThrottle FFailures{std::chrono::minutes(1)};
  const TFailureEntry FOnFailure;
};

}  // namespace zel
