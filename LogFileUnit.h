// TLogFile: the activity log, a buffered text log appended to a file on demand.
//
// LogLine adds "[yyyy/mm/dd - hh:nn:ss] text" (local time at the call, the
// date and time separators of the locale current at construction), AddLine
// adds text unchanged, and Flush
// appends every buffered line, each followed by CR LF, to the file in one write
// and empties the buffer. The file is held open only during Flush, under an
// exclusive flock; it is only ever appended to, never truncated.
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

#include "Mutex.h"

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
  std::chrono::milliseconds FOpenTimeout ZEL_GUARDED_BY(FLock){30000};
};

}  // namespace zel
