// TSpool: the store-and-forward spool, where datagrams wait while the
// database is away, and where datagrams the database refused for their
// content are kept as dead letters with the reason.
//
// The spool is a database file of SQLite's C library, not a format of our
// own: it survives a crash of the process without losing a committed append
// and a crash of the machine without corruption (write-ahead log,
// synchronous=NORMAL: a power loss can cost the appends of its last moments),
// and an administrator can read it with the sqlite3 tool:
//
//   queue(seq, received, address, port, message)   what waits, oldest first
//   dead(seq, received, address, port, message, reason, failed)
//
// seq is the arrival order (the receiver's numbers where it gives them, so
// that what two threads append comes out in the order it arrived); received
// the time of receipt (nanoseconds since
// 1970, UTC); address the sender's 16 bytes (an IPv4 sender IPv4-mapped);
// message the datagram's bytes; failed when it became a dead letter.
//
// Bounded: the rows of both tables count their message's length plus a fixed
// overhead against the limit, and the spool takes nothing more once its file
// system has less than 5 % free. Append then takes what fits, in order, and
// reports how many it took; it never drops what is already queued.
//
// Thread rules: every member takes the spool's lock, so that the thread that
// stores and the one that receives may both append. Read's result belongs to
// the thread that reads and stays valid until its next Read.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/Mutex.h"
#include "net/Datagram.h"
#include "relay/SqliteHandle.h"

namespace zel {

// The spool cannot be opened or written: its message names the file.
class ESpoolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What a spool holds, for the status and for zelctl.
struct TSpoolSummary {
  std::uint64_t Queued = 0;
  std::uint64_t DeadLetters = 0;
  std::uint64_t Bytes = 0;  // counted against the limit
  std::optional<TReceiptTime> OldestArrival;
};

// A datagram of a Read: its place in the queue and the datagram, whose bytes
// view the spool's read buffer.
struct TSpooledDatagram {
  std::uint64_t Sequence = 0;
  TDatagram Datagram;
};

// A datagram of the last Read that the database refused, and why.
struct TDeadLetter {
  std::size_t Index = 0;  // in the last Read
  std::string_view Reason;
};

class TSpool {
 public:
  // What a row costs besides its message's bytes.
  static constexpr std::uint64_t kRowOverhead = 64;
  // The share of its file system the spool leaves free.
  static constexpr double kMinFreeShare = 0.05;

  // Opens (creating) the spool at `path`, taking at most `limitBytes`.
  // Raises ESpoolError.
  TSpool(std::string path, std::uint64_t limitBytes);
  ~TSpool();
  TSpool(const TSpool&) = delete;
  TSpool& operator=(const TSpool&) = delete;

  const std::string& Path() const { return FPath; }

  // Queues `datagrams` behind what is queued, in one transaction, in order,
  // as many as fit; returns how many it took.
  std::size_t Append(std::span<const TDatagram> datagrams) ZEL_EXCLUDES(FLock);
  // Keeps `datagram` (not queued) as a dead letter; false when it does not fit.
  bool AddDeadLetter(const TDatagram& datagram, std::string_view reason) ZEL_EXCLUDES(FLock);
  // The oldest `count` queued datagrams whose arrival number is at most
  // `upTo`, or fewer when fewer wait.
  std::span<const TSpooledDatagram> Read(
      std::size_t count, std::uint64_t upTo = std::numeric_limits<std::uint64_t>::max())
      ZEL_EXCLUDES(FLock);
  // Ends the first `ended` datagrams of the last Read: those in `dead` become
  // dead letters, the others leave the spool; one transaction.
  void Settle(std::size_t ended, std::span<const TDeadLetter> dead) ZEL_EXCLUDES(FLock);
  // Puts every dead letter back into the queue at its place of arrival;
  // returns how many.
  std::uint64_t Requeue() ZEL_EXCLUDES(FLock);

  // Counts again when another process (zelctl) has changed the file since
  // the spool last looked.
  void Refresh() ZEL_EXCLUDES(FLock);

  // The place in the order of arrival that the next datagram without one
  // (TDatagram::Sequence 0) gets; numbers given by the receiver start here.
  std::uint64_t NextSequence() const ZEL_EXCLUDES(FLock);
  std::uint64_t Queued() const ZEL_EXCLUDES(FLock);
  TSpoolSummary Summary() const ZEL_EXCLUDES(FLock);

 private:
  struct TStatements;
  class TTransaction;

  // Whether a row of `size` message bytes fits; looks at the file system's
  // free space at most once a second.
  bool Fits(std::size_t size) ZEL_REQUIRES(FLock);
  // The datagram's place in the order of arrival: its own, or the next.
  std::uint64_t SequenceOf(const TDatagram& datagram) ZEL_REQUIRES(FLock);
  // Reads the counts and the bytes from the file.
  void Count() ZEL_REQUIRES(FLock);
  // SQLite's count of the file's changes by other connections.
  std::int64_t DataVersion() ZEL_REQUIRES(FLock);
  // The spool's failure to do `doing` ("read", "written") for `error`.
  ESpoolError Failure(std::string_view doing, const ESqliteError& error) const;

  const std::string FPath;
  const std::uint64_t FLimit;
  mutable TMutex FLock;
  std::unique_ptr<TSqliteDatabase> FDb ZEL_GUARDED_BY(FLock);
  std::unique_ptr<TStatements> FStatements ZEL_GUARDED_BY(FLock);
  std::uint64_t FQueued ZEL_GUARDED_BY(FLock) = 0;
  std::uint64_t FDead ZEL_GUARDED_BY(FLock) = 0;
  std::uint64_t FBytes ZEL_GUARDED_BY(FLock) = 0;
  bool FSpaceShort ZEL_GUARDED_BY(FLock) = false;
  std::chrono::steady_clock::time_point FSpaceChecked ZEL_GUARDED_BY(FLock);
  std::int64_t FDataVersion ZEL_GUARDED_BY(FLock) = 0;
  // The place of the next datagram in the arrival order, one count for the
  // queue and the dead letters, so that a dead letter goes back to its place.
  std::uint64_t FNextSequence ZEL_GUARDED_BY(FLock) = 1;
  // The last Read: the datagrams, and their bytes one after another.
  std::vector<TSpooledDatagram> FRead;
  std::string FReadBytes;
  std::vector<std::size_t> FReadOffsets;
};

}  // namespace zel
