// The relay's counts in the Prometheus text format (see MetricsFile.h).
#include "relay/MetricsFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>

#include "base/UniqueFd.h"

namespace zel {
namespace {

// Appends one metric as three lines: its help, its type and its sample, e.g.
// "zel_logger_datagrams_failed_total 2". The help text goes in as it stands, so it must hold no
// line break.
void Metric(std::string& text, std::string_view name, std::string_view type, std::string_view help,
            std::uint64_t value) {
  text.append("# HELP ").append(name).append(" ").append(help).append("\n");
  text.append("# TYPE ").append(name).append(" ").append(type).append("\n");
  text.append(name).append(" ").append(std::to_string(value)).append("\n");
}

}  // namespace

std::string MetricsText(const TRelayCounts& counts) {
  std::string text;
  Metric(text, "zel_logger_datagrams_received_total", "counter",
         "Datagrams taken from the sockets.", counts.Received);
  Metric(text, "zel_logger_datagrams_stored_total", "counter",
         "Datagrams stored as rows (committed).", counts.Stored);
  Metric(text, "zel_logger_datagrams_failed_total", "counter",
         "Datagrams logged as failures, not stored.", counts.Failed);
  Metric(text, "zel_logger_datagrams_oversize_total", "counter",
         "Datagrams dropped for being longer than 8192 bytes.", counts.Oversize);
  Metric(text, "zel_logger_kernel_drops_total", "counter",
         "Datagrams the kernel dropped because the socket's receive buffer was full.",
         counts.KernelDrops);
  // Without a spool these three metrics are left out altogether, rather than shown as 0.
  if (counts.Spool) {
    Metric(text, "zel_logger_spool_datagrams", "gauge",
           "Datagrams waiting in the spool for the database.", counts.Spooled);
    Metric(text, "zel_logger_spool_dropped_total", "counter",
           "Datagrams dropped because the spool was full.", counts.SpoolDrops);
    Metric(text, "zel_logger_database_available", "gauge",
           "0 while the database is unavailable (an outage), else 1.",
           counts.Outage.empty() ? 1 : 0);
  }
  return text;
}

void WriteMetricsFile(const std::string& path, std::string_view text) {
  // The new file lies in the same directory as `path`, so the rename stays within one file system
  // and swaps the file in one step.
  const std::string temporary = path + ".new";
  const auto fail = [&](std::string_view what) {
    // Taken before unlink, which may set errno itself and so hide the real reason.
    const int error = errno;
    ::unlink(temporary.c_str());
    throw std::runtime_error("The metrics file \"" + path + "\" cannot be " + std::string(what) +
                             ": " + std::strerror(error));
  };
  {
    // O_TRUNC empties a file left behind by an interrupted run. The enclosing block closes the
    // descriptor before the rename.
    const TUniqueFd file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!file.Valid()) {
      fail("written");
    }
    // write may take fewer bytes than asked: if 300 of 900 went out, the next turn starts at 300
    // with 600 left. An interrupted call is repeated from the same place.
    for (std::size_t at = 0; at < text.size();) {
      const ssize_t written = ::write(file.Get(), text.data() + at, text.size() - at);
      if (written < 0) {
        if (errno == EINTR) {
          continue;
        }
        fail("written");
      }
      at += static_cast<std::size_t>(written);
    }
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    fail("replaced");
  }
}

void TMetricsFile::Write(const TRelayCounts& counts) {
  // Before the first successful write `FWritten` is empty and equals no counts, so even all-zero
  // counts are written.
  if (FPath.empty() || FWritten == counts) {
    return;
  }
  try {
    WriteMetricsFile(FPath, MetricsText(counts));
    // Reached only when the write succeeded; after a failure the next call tries again, even with
    // unchanged counts.
    FWritten = counts;
  } catch (const std::exception& e) {
    if (const std::optional<std::string> text =
            FFailures.Entry(TEventThrottle::TClock::now(), e.what())) {
      FOnFailure("metrics", *text);
    }
  }
}

}  // namespace zel
