// TSpool: the spool's SQLite file (see Spool.h).
#include "relay/Spool.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <limits>
#include <utility>

namespace zel {
namespace {

// Keeps waiting datagrams and refused ones as rows of two tables in one SQLite file. A datagram
// enters the queue through Append, is handed out by Read without leaving the file, and goes when
// Settle deletes it or moves it to the dead table, from which Requeue can bring it back. Settle
// works from the rows of the last Read, so it must follow that Read. The row and byte counters in
// memory are changed after the file's change has succeeded; Fits relies on them instead of
// querying the tables for every datagram.
constexpr const char* kSchema =
    "PRAGMA journal_mode=WAL;"
    "PRAGMA synchronous=NORMAL;"
    "CREATE TABLE IF NOT EXISTS queue(seq INTEGER PRIMARY KEY, received INTEGER NOT NULL,"
    " address BLOB NOT NULL, port INTEGER NOT NULL, message BLOB NOT NULL);"
    "CREATE TABLE IF NOT EXISTS dead(seq INTEGER PRIMARY KEY, received INTEGER NOT NULL,"
    " address BLOB NOT NULL, port INTEGER NOT NULL, message BLOB NOT NULL,"
    " reason TEXT NOT NULL, failed INTEGER NOT NULL);";

// A sender as the spool keeps it: its 16 bytes (an IPv4 sender IPv4-mapped).
TSenderAddress AddressFrom(std::string_view bytes) {
  TSenderAddress address;
  // A blob of another length is not copied, so the address keeps its initial value.
  if (bytes.size() == address.Bytes.size()) {
    std::copy(bytes.begin(), bytes.end(), address.Bytes.begin());
  }
  return address;
}

// 64 bits of nanoseconds since 1970 reach into the year 2262.
std::int64_t Nanoseconds(TReceiptTime time) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}
TReceiptTime ReceiptTime(std::int64_t nanoseconds) {
  return TReceiptTime(
      std::chrono::duration_cast<TReceiptTime::duration>(std::chrono::nanoseconds(nanoseconds)));
}

}  // namespace

// Every statement the spool runs, prepared once.
struct TSpool::TStatements {
  // Preparing compiles the SQL against the tables, so kSchema must have run on db before. BEGIN
  // IMMEDIATE takes the write lock at once: a wait for another writer happens there, not halfway
  // through a transaction.
  explicit TStatements(const TSqliteDatabase& db)
      : Begin(db, "BEGIN IMMEDIATE"),
        Commit(db, "COMMIT"),
        Rollback(db, "ROLLBACK"),
        Append(db,
               "INSERT INTO queue(seq, received, address, port, message) VALUES (?, ?, ?, ?, ?)"),
        Dead(db,
             "INSERT INTO dead(seq, received, address, port, message, reason, failed) "
             "VALUES (?, ?, ?, ?, ?, ?, ?)"),
        Read(db,
             "SELECT seq, received, address, port, message FROM queue WHERE seq <= ? "
             "ORDER BY seq LIMIT ?"),
        Kill(db,
             "INSERT INTO dead SELECT seq, received, address, port, message, ?, ? "
             "FROM queue WHERE seq = ?"),
        Remove(db, "DELETE FROM queue WHERE seq <= ?"),
        Requeue(db, "INSERT INTO queue SELECT seq, received, address, port, message FROM dead"),
        ClearDead(db, "DELETE FROM dead"),
        Count(db,
              "SELECT (SELECT count(*) FROM queue), (SELECT count(*) FROM dead),"
              " (SELECT coalesce(sum(length(message)), 0) FROM queue)"
              " + (SELECT coalesce(sum(length(message)), 0) FROM dead)"),
        Oldest(db, "SELECT received FROM queue ORDER BY seq LIMIT 1"),
        DataVersion(db, "PRAGMA data_version"),
        LastSequence(db,
                     "SELECT max((SELECT coalesce(max(seq), 0) FROM queue),"
                     " (SELECT coalesce(max(seq), 0) FROM dead))") {}

  TSqliteStatement Begin, Commit, Rollback, Append, Dead, Read, Kill, Remove, Requeue, ClearDead,
      Count, Oldest, DataVersion, LastSequence;
};

// A transaction on the spool: begun when made, rolled back when it goes
// without Commit (a failure on the way).
class TSpool::TTransaction {
 public:
  // When BEGIN fails, the constructor throws and the destructor does not run, so nothing is rolled
  // back that never began.
  explicit TTransaction(TStatements& statements) : FStatements(statements) {
    FStatements.Begin.Run();
  }
  ~TTransaction() {
    if (!FCommitted) {
      // The destructor may run while another exception unwinds the stack; one escaping from here
      // would end the process.
      try {
        FStatements.Rollback.Run();
      } catch (const ESqliteError&) {
        // SQLite has rolled back already when the transaction could not go on.
      }
    }
  }
  TTransaction(const TTransaction&) = delete;
  TTransaction& operator=(const TTransaction&) = delete;

  void Commit() {
    FStatements.Commit.Run();
    // Set only once COMMIT has succeeded: a COMMIT that throws leaves it false, and the destructor
    // still rolls back.
    FCommitted = true;
  }

 private:
  TStatements& FStatements;
  bool FCommitted = false;
};

// `doing` is a participle that completes the sentence, as in: The spool "q.db" cannot be written:
// database is locked.
ESpoolError TSpool::Failure(std::string_view doing, const ESqliteError& error) const {
  return ESpoolError("The spool \"" + FPath + "\" cannot be " + std::string(doing) + ": " +
                     error.what());
}

TSpool::TSpool(std::string path, std::uint64_t limitBytes)
    : FPath(std::move(path)), FLimit(limitBytes) {
  TMutexLock lock(FLock);
  try {
    FDb = std::make_unique<TSqliteDatabase>(FPath);
    // zelctl may read the spool while the service writes it.
    sqlite3_busy_timeout(FDb->Get(), 5000);
    FDb->Exec(kSchema);
    FStatements = std::make_unique<TStatements>(*FDb);
    Count();
    // Numbering goes on after the highest seq of both tables: with 40 in the queue and 57 among
    // the dead letters the next is 58. Two empty tables give 0 and so 1, which keeps 0 free to
    // mean "no number".
    TSqliteStatement& last = FStatements->LastSequence;
    last.Step();
    FNextSequence = static_cast<std::uint64_t>(last.Int(0)) + 1;
    last.Reset();
    FDataVersion = DataVersion();
  } catch (const ESqliteError& e) {
    throw Failure("opened", e);
  }
}

// Defined here, where TStatements is complete, because unique_ptr needs the whole type to delete
// it.
TSpool::~TSpool() = default;

void TSpool::Count() {
  TSqliteStatement& count = FStatements->Count;
  count.Step();
  FQueued = static_cast<std::uint64_t>(count.Int(0));
  FDead = static_cast<std::uint64_t>(count.Int(1));
  // Three queued rows and one dead letter with 1000 message bytes together count 1000 + 4 * 64 =
  // 1256.
  FBytes = static_cast<std::uint64_t>(count.Int(2)) + (FQueued + FDead) * kRowOverhead;
  // A SELECT left unreset would keep its read transaction, and with it an old view of the file,
  // open.
  count.Reset();
}

// Commits of this connection leave the value as it is, so a difference from the last one means
// that another connection wrote.
std::int64_t TSpool::DataVersion() {
  TSqliteStatement& version = FStatements->DataVersion;
  version.Step();
  const std::int64_t value = version.Int(0);
  version.Reset();
  return value;
}

void TSpool::Refresh() {
  TMutexLock lock(FLock);
  try {
    const std::int64_t version = DataVersion();
    // Count scans both tables, so it runs only after a foreign change; the spool's own changes are
    // already in the counters.
    if (version != FDataVersion) {
      FDataVersion = version;
      Count();
    }
  } catch (const ESqliteError& e) {
    throw Failure("read", e);
  }
}

// With 58 next, a datagram numbered 60 keeps 60 and makes 61 next; one without a number then gets
// 61; a late 59 keeps 59 and leaves 62 next. A number is used up even when the insert is rolled
// back, so gaps can occur. One that its table already holds fails the insert, as seq is the
// primary key.
std::uint64_t TSpool::SequenceOf(const TDatagram& datagram) {
  const std::uint64_t sequence = datagram.Sequence != 0 ? datagram.Sequence : FNextSequence;
  FNextSequence = std::max(FNextSequence, sequence + 1);
  return sequence;
}

std::uint64_t TSpool::NextSequence() const {
  TMutexLock lock(FLock);
  return FNextSequence;
}

bool TSpool::Fits(std::size_t size) {
  const auto now = std::chrono::steady_clock::now();
  if (now - FSpaceChecked >= std::chrono::seconds(1)) {
    FSpaceChecked = now;
    struct statvfs space {};
    const std::string folder = std::filesystem::path(FPath).parent_path().string();
    // A bare file name has no parent path, hence ".". When statvfs fails or reports no blocks, the
    // last answer stays in force.
    if (::statvfs(folder.empty() ? "." : folder.c_str(), &space) == 0 && space.f_blocks > 0) {
      // Both figures are in the same block unit, so their ratio needs no block size: of 1000
      // blocks, 49 available is short and 51 is not.
      FSpaceShort =
          static_cast<double>(space.f_bavail) < kMinFreeShare * static_cast<double>(space.f_blocks);
    }
  }
  // The limit itself may be reached: with 9900 of 10000 bytes used, a 36-byte message fits exactly
  // (9900 + 36 + 64) and a 37-byte one does not.
  return !FSpaceShort && FBytes + size + kRowOverhead <= FLimit;
}

std::size_t TSpool::Append(std::span<const TDatagram> datagrams) {
  TMutexLock lock(FLock);
  std::size_t taken = 0;
  std::uint64_t bytes = 0;
  try {
    TTransaction transaction(*FStatements);
    TSqliteStatement& append = FStatements->Append;
    for (const TDatagram& datagram : datagrams) {
      // FBytes does not yet include the rows of this call, so their bytes are added here. The loop
      // stops at the first datagram that does not fit, even if a later one would: what was taken
      // is a prefix, and the caller knows that the rest starts at index `taken`.
      if (!Fits(bytes + datagram.Data.size())) {
        break;
      }
      append.BindInt(1, static_cast<std::int64_t>(SequenceOf(datagram)));
      append.BindInt(2, Nanoseconds(datagram.ReceivedAt));
      append.BindBlob(3, datagram.SenderAddress.Bytes);
      append.BindInt(4, datagram.SenderPort);
      append.BindBlob(5, datagram.Data);
      append.Run();
      bytes += datagram.Data.size() + kRowOverhead;
      ++taken;
    }
    transaction.Commit();
  } catch (const ESqliteError& e) {
    throw Failure("written", e);
  }
  // Reached only after the commit, so a failed append leaves the counters matching the file.
  FQueued += taken;
  FBytes += bytes;
  return taken;
}

// A single INSERT outside a transaction is committed by SQLite itself, so none is opened here. The
// number comes from the same count as the queue's, which lets Requeue sort the row into its place.
bool TSpool::AddDeadLetter(const TDatagram& datagram, std::string_view reason) {
  TMutexLock lock(FLock);
  if (!Fits(datagram.Data.size())) {
    return false;
  }
  try {
    TSqliteStatement& dead = FStatements->Dead;
    dead.BindInt(1, static_cast<std::int64_t>(SequenceOf(datagram)));
    dead.BindInt(2, Nanoseconds(datagram.ReceivedAt));
    dead.BindBlob(3, datagram.SenderAddress.Bytes);
    dead.BindInt(4, datagram.SenderPort);
    dead.BindBlob(5, datagram.Data);
    dead.BindText(6, reason);
    dead.BindInt(7, Nanoseconds(std::chrono::system_clock::now()));
    dead.Run();
  } catch (const ESqliteError& e) {
    throw Failure("written", e);
  }
  ++FDead;
  FBytes += datagram.Data.size() + kRowOverhead;
  return true;
}

// The rows stay queued, so without a Settle the next Read returns them again.
std::span<const TSpooledDatagram> TSpool::Read(std::size_t count, std::uint64_t upTo) {
  TMutexLock lock(FLock);
  FRead.clear();
  FReadBytes.clear();
  // The bytes go one after another into one buffer, which may move while it
  // grows: the views are made once it is filled.
  std::vector<std::size_t>& offsets = FReadOffsets;  // reused: no allocation once grown
  offsets.clear();
  TSqliteStatement& read = FStatements->Read;
  try {
    // SQLite's integers are signed: the default upTo, cast as it is, would become -1 and match no
    // row.
    read.BindInt(1, static_cast<std::int64_t>(
                        std::min<std::uint64_t>(upTo, std::numeric_limits<std::int64_t>::max())));
    read.BindInt(2, static_cast<std::int64_t>(count));
    while (read.Step()) {
      TSpooledDatagram spooled;
      spooled.Sequence = static_cast<std::uint64_t>(read.Int(0));
      spooled.Datagram.Sequence = spooled.Sequence;
      spooled.Datagram.ReceivedAt = ReceiptTime(read.Int(1));
      spooled.Datagram.SenderAddress = AddressFrom(read.Blob(2));
      spooled.Datagram.SenderPort = static_cast<std::uint16_t>(read.Int(3));
      const std::string_view message = read.Blob(4);
      offsets.push_back(FReadBytes.size());
      // The blob is SQLite's memory and ends with the next Step, so it is copied now.
      FReadBytes.append(message);
      spooled.Datagram.Data = std::string_view(nullptr, message.size());
      FRead.push_back(spooled);
    }
    read.Reset();
  } catch (const ESqliteError& e) {
    read.Reset();
    throw Failure("read", e);
  }
  // Messages of 5, 0 and 7 bytes have the offsets 0, 5 and 5.
  for (std::size_t i = 0; i < FRead.size(); ++i) {
    FRead[i].Datagram.Data =
        std::string_view(FReadBytes.data() + offsets[i], FRead[i].Datagram.Data.size());
  }
  return FRead;
}

void TSpool::Settle(std::size_t ended, std::span<const TDeadLetter> dead) {
  // Also keeps FRead[ended - 1] below from wrapping around. `ended` must not exceed the size of
  // the last Read, and each Index in `dead` must be below `ended`.
  if (ended == 0) {
    return;
  }
  TMutexLock lock(FLock);
  try {
    TTransaction transaction(*FStatements);
    const std::int64_t now = Nanoseconds(std::chrono::system_clock::now());
    TSqliteStatement& kill = FStatements->Kill;
    // The rows are copied to the dead table before Remove deletes them from the queue, as Kill
    // selects from there.
    for (const TDeadLetter& letter : dead) {
      kill.BindText(1, letter.Reason);
      kill.BindInt(2, now);
      kill.BindInt(3, static_cast<std::int64_t>(FRead[letter.Index].Sequence));
      kill.Run();
    }
    // Deletes by range, not row by row: everything up to this number goes, so no lower number may
    // be appended between the Read and this call.
    FStatements->Remove.BindInt(1, static_cast<std::int64_t>(FRead[ended - 1].Sequence));
    FStatements->Remove.Run();
    transaction.Commit();
  } catch (const ESqliteError& e) {
    throw Failure("written", e);
  }
  // Dead letters keep their bytes in the file; the others give them back.
  std::uint64_t freed = 0;
  for (std::size_t i = 0; i < ended; ++i) {
    freed += FRead[i].Datagram.Data.size() + kRowOverhead;
  }
  // If messages of 100, 50 and 20 bytes ended and the second is dead, freed is 164 + 114 + 84 -
  // 114 = 248.
  for (const TDeadLetter& letter : dead) {
    freed -= FRead[letter.Index].Datagram.Data.size() + kRowOverhead;
  }
  FQueued -= ended;
  FDead += dead.size();
  FBytes -= freed;
}

// Rows keep their seq, but lose reason and failure time. If one seq is in both tables, the insert
// fails and no row moves.
std::uint64_t TSpool::Requeue() {
  TMutexLock lock(FLock);
  std::uint64_t moved = 0;
  try {
    TTransaction transaction(*FStatements);
    FStatements->Requeue.Run();
    // Read before ClearDead runs, because its DELETE overwrites SQLite's change count.
    moved = static_cast<std::uint64_t>(sqlite3_changes64(FDb->Get()));
    FStatements->ClearDead.Run();
    transaction.Commit();
    Count();
  } catch (const ESqliteError& e) {
    throw Failure("written", e);
  }
  return moved;
}

std::uint64_t TSpool::Queued() const {
  TMutexLock lock(FLock);
  return FQueued;
}

TSpoolSummary TSpool::Summary() const {
  TMutexLock lock(FLock);
  TSpoolSummary summary{FQueued, FDead, FBytes, std::nullopt};
  TSqliteStatement& oldest = FStatements->Oldest;
  try {
    // No row means an empty queue, and OldestArrival stays unset. Oldest goes by seq, not by the
    // time of receipt.
    if (oldest.Step()) {
      summary.OldestArrival = ReceiptTime(oldest.Int(0));
    }
    oldest.Reset();
  } catch (const ESqliteError&) {
    oldest.Reset();  // the summary goes without it
  }
  return summary;
}

}  // namespace zel
