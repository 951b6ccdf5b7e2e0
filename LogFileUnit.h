// TLogFile: the activity log, a buffered text log appended to a file on demand.
//
// LogLine adds "[yyyy/mm/dd - hh:nn:ss] text" (local time at the call, the
// date and time separators of the locale current at construction), AddLine
// adds text as it is, and Flush appends every buffered line, each followed by
// CR LF, to the file in one write and empties the buffer. Every line follows
// the log-text rule (base/LogText.h): control bytes escaped, cut at 4 KiB.
//
// The file is held open only during Flush, under an exclusive flock of the
// lock file beside it ("<log>.lock"); it is only ever appended to, never
// truncated. Flush opens nothing but a regular file with one link, owned by
// the process's user, never through a symbolic link and never waiting on the
// open itself: a FIFO, a device, a directory or a planted link in the place
// of the log or of its lock file fails at once. It creates the log 0640 and
// takes group write and other read/write off an existing one, so that only
// its group can read it; the lock file is 0600 (anything wider is narrowed),
// so that nobody but the log's owner can open, and so lock, it. Only a lock
// held by another process is waited for (retried every 500 ms, up to the
// open time-out).
//
// A daily limit (SetDailyLimit, none by default): once the lines of a local
// day (by the log's clock, counted from the process's start) have reached
// that many bytes, ordinary lines are left out until the day ends; summaries
// are written all the same. The line that reaches the limit is followed by
// one that says so, and the first line of the next day by the count of the
// lines left out.
//
// Lines waiting for a Flush are capped at MaxBuffered bytes: while a failing
// log holds them, later lines are counted instead of kept, and the first Flush
// that succeeds writes the count in a line of its own after the kept lines.
//
// Thread rules: every operation takes the instance's lock, so the service
// thread and the listener thread may both use the one activity log.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <span>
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

  // The lock file whose exclusive flock Flush holds: "<FileName>.lock".
  std::string LockFileName() const { return FFileName + ".lock"; }

  // Bytes of buffered lines (CR LF included) beyond which lines are dropped.
  static constexpr std::size_t MaxBuffered = 1 << 20;

  // What a line is to the daily limit: an ordinary line is left out once the
  // day has reached it, a summary never is.
  enum class TLineKind { Ordinary, Summary };

  void LogLine(std::string_view text, TLineKind kind = TLineKind::Ordinary) ZEL_EXCLUDES(FLock);
  // Two ordinary lines with one stamp, taken or left out together by the
  // daily limit; returns whether they were taken.
  bool LogPair(std::string_view first, std::string_view second) ZEL_EXCLUDES(FLock);
  void AddLine(std::string_view text) ZEL_EXCLUDES(FLock);
  // Raises EFileError; the buffered lines are kept on failure.
  void Flush() ZEL_EXCLUDES(FLock);

  // How long Flush waits for another holder of the file's lock before it fails.
  // The tests shorten it.
  void SetOpenTimeout(std::chrono::milliseconds timeout) ZEL_EXCLUDES(FLock);

  // The most bytes of lines (CR LF included) a day takes; 0, the default:
  // no limit.
  void SetDailyLimit(std::uint64_t bytes) ZEL_EXCLUDES(FLock);
  // Whether today's ordinary lines are left out now.
  bool LimitReached() const ZEL_EXCLUDES(FLock);

  // The log's clock, and a time of it as the stamps show it
  // ("2026/12/14 07:09:12", with the locale's separators).
  std::time_t Now() const;
  std::string TimeText(std::time_t time) const;

 private:
  const std::string FFileName;
  const TClock FClock;
  const char FDateSeparator;
  const char FTimeSeparator;
  mutable TMutex FLock;
  std::vector<std::string> FLines ZEL_GUARDED_BY(FLock);
  std::size_t FBufferedBytes ZEL_GUARDED_BY(FLock) = 0;
  // Lines dropped since the last successful Flush; while non-zero every new
  // line is dropped too, so the count line stands exactly where the gap is.
  std::size_t FDropped ZEL_GUARDED_BY(FLock) = 0;
  std::chrono::milliseconds FOpenTimeout ZEL_GUARDED_BY(FLock){30000};
  // The daily limit (0: none), the day counted (yyyymmdd, and as the stamps
  // write it), its bytes and the ordinary lines it left out.
  std::uint64_t FDailyLimit ZEL_GUARDED_BY(FLock) = 0;
  int FDay ZEL_GUARDED_BY(FLock) = 0;
  std::string FDayText ZEL_GUARDED_BY(FLock);
  std::uint64_t FDayBytes ZEL_GUARDED_BY(FLock) = 0;
  std::uint64_t FDayHeld ZEL_GUARDED_BY(FLock) = 0;

  static std::tm Local(std::time_t time);
  void AppendDate(std::string& out, const std::tm& local) const;
  void AppendTime(std::string& out, const std::tm& local) const;
  std::string Stamped(const std::tm& local, std::string_view text) const;
  void Buffer(std::string line) ZEL_REQUIRES(FLock);
  // Buffers `lines`, stamped at `local`, as one, if the daily limit takes
  // them, and counts them against it; returns whether it did.
  bool Put(const std::tm& local, std::span<std::string> lines, TLineKind kind) ZEL_REQUIRES(FLock);
};

}  // namespace zel
