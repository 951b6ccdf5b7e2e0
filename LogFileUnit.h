// TLogFile: the activity log, a buffered text log appended to a file on demand.
//
// LogLine adds "[yyyy/mm/dd - hh:nn:ss] text" (local time at the call, the
// date and time separators of the locale current at construction), AddLine
// adds text as it is, and Flush appends every buffered line, each followed by
// CR LF, to the file in one write and empties the buffer. Every line follows
// the log-text rule (base/LogText.h): control bytes escaped, cut at 4 KiB.
//
// The file is held open only during Flush, under an exclusive flock; it is only
// ever appended to, never truncated. Flush opens nothing but a regular file
// with one link, owned by the process's user, never through a symbolic link
// and never waiting on the open itself: a FIFO, a device, a directory or a
// planted link in its place fails at once. It creates the file 0640 and takes
// group write and other read/write off an existing one, so that only
// privileged users can open, and so lock, it. Only a lock held by another
// process is waited for (retried every 500 ms, up to the open time-out).
//
// Lines waiting for a Flush are capped at MaxBuffered bytes: while a failing
// log holds them, later lines are counted instead of kept, and the first Flush
// that succeeds writes the count in a line of its own after the kept lines.
//
// Thread rules: every operation takes the instance's lock, so the service
// thread and the listener thread may both use the one activity log.
#pragma once

#include <chrono>
#include <ctime>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/Mutex.h"

namespace zel {

// The separator a strftime pattern puts between its first two fields: the
// one byte between them, '\0' (print nothing) when they are adjacent, and
// `fallback` when the text between them is longer or there are no two fields.
char SeparatorFromFormat(std::string_view format, char fallback);

// A file could not be created, opened or written: `Cannot create file "%s". %s`,
// `Cannot open file "%s". %s`, or `Cannot write file "%s". %s` (the path and
// the system's error text).
class EFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TLogFile {
 public:
  using TClock = std::function<std::time_t()>;

  // File name rules: empty gives "logfile.log"; a name with a "/" is kept;
  // a bare name is put in the temp folder ($TMPDIR, else /tmp).
  explicit TLogFile(std::string_view fileName, TClock clock = {});
  ~TLogFile();  // flushes when lines are still buffered, swallowing a failure
  TLogFile(const TLogFile&) = delete;
  TLogFile& operator=(const TLogFile&) = delete;

  const std::string& FileName() const { return FFileName; }
  char DateSeparator() const { return FDateSeparator; }
  char TimeSeparator() const { return FTimeSeparator; }

  // Bytes of buffered lines (CR LF included) beyond which lines are dropped.
  static constexpr std::size_t MaxBuffered = 1 << 20;

  void LogLine(std::string_view text) ZEL_EXCLUDES(FLock);
  void AddLine(std::string_view text) ZEL_EXCLUDES(FLock);
  // Raises EFileError; the buffered lines are kept on failure.
  void Flush() ZEL_EXCLUDES(FLock);

  // How long Flush waits for another holder of the file's lock before it fails.
  // The tests shorten it.
  void SetOpenTimeout(std::chrono::milliseconds timeout) ZEL_EXCLUDES(FLock);

 private:
  const std::string FFileName;
  const TClock FClock;
  const char FDateSeparator;
  const char FTimeSeparator;
  TMutex FLock;
  std::vector<std::string> FLines ZEL_GUARDED_BY(FLock);
  std::size_t FBufferedBytes ZEL_GUARDED_BY(FLock) = 0;
  // Lines dropped since the last successful Flush; while non-zero every new
  // line is dropped too, so the count line stands exactly where the gap is.
  std::size_t FDropped ZEL_GUARDED_BY(FLock) = 0;
  std::chrono::milliseconds FOpenTimeout ZEL_GUARDED_BY(FLock){30000};

  std::string Stamped(std::string_view text) const;
  void Buffer(std::string line) ZEL_REQUIRES(FLock);
};

}  // namespace zel
