// TDatagramRing: the bounded queue between the datagram receiver's two
// threads in batch mode. The reader thread, which takes datagrams from the
// sockets, puts them in; the listener thread, which hands them to the
// handlers, takes them out. It is one block of memory used round and round,
// so a datagram costs one copy and no allocation.
//
// A record is a header (its kind, its binding, a failure's errno value, and
// the datagram's TDatagram copied whole, so that whatever a TDatagram
// carries comes along) followed by the datagram's bytes, its size rounded up
// to 8 bytes. A record always lies in one piece: one that does not fit
// before the end of the block starts again at its beginning, and the end
// stays unused for that round.
//
// Records put in become visible to the consumer when the producer publishes
// them (once per receive call), and their room is the producer's again when
// the consumer has taken them and waits for more (once per handler call): the
// two threads meet on the lock twice per batch, not per datagram, and each
// wakes the other only when the other waits. A full ring makes Put wait for
// room, after publishing what it wrote so far, so that the consumer can make
// some. Nothing put in is ever dropped.
//
// Thread rules: one producer thread (Put, Publish, Close) and one consumer
// thread (WaitForRecords, Peek, Pop) at a time; construction and destruction
// while neither runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/Mutex.h"
#include "net/Datagram.h"

namespace zel {

// What a record stands for.
enum class TRingRecordKind : std::uint8_t {
  Datagram,  // a datagram; its bytes follow the header
  TooLong,   // a datagram longer than the receive buffer, dropped whole
  Refused,   // a datagram of a sender not allowed, dropped whole: its origin alone
  Failed,    // a receive that failed, with its errno value
};

struct TRingRecord {
  TRingRecordKind Kind = TRingRecordKind::Datagram;
  std::uint32_t Binding = 0;  // the index of the binding it came from
  int Error = 0;              // Failed: the receive's errno value
  // Put: the datagram with the bytes to copy. Peek: the same, its Data a
  // view of the ring's copy (empty for the other kinds).
  TDatagram Datagram;
};

class TDatagramRing {
 public:
  // Room for about `capacity` bytes of records: at least twice the record of
  // a datagram of `largest` bytes, so that the largest always fits once the
  // ring is empty, and a multiple of 8. The pages are taken from the system
  // only as records first reach them.
  TDatagramRing(std::size_t capacity, std::size_t largest);
  TDatagramRing(const TDatagramRing&) = delete;
  TDatagramRing& operator=(const TDatagramRing&) = delete;

  // The room a record of `bytes` bytes of datagram takes.
  static std::size_t RecordSize(std::size_t bytes);
  std::size_t Capacity() const { return FCapacity; }

  // Producer. Copies a record in (the bytes of a Datagram record only,
  // which must be at most `largest`), waiting for room while the ring is
  // full. It is visible to the consumer from the next Publish on.
  void Put(const TRingRecord& record) ZEL_EXCLUDES(FLock);
  // Producer. Put, unless the ring has no room for the record now: then
  // false, and nothing is put.
  bool TryPut(const TRingRecord& record) ZEL_EXCLUDES(FLock);
  // Producer. Makes every record put in so far visible to the consumer.
  void Publish() ZEL_EXCLUDES(FLock);
  // Producer. Publishes, and tells the consumer that no record follows.
  void Close() ZEL_EXCLUDES(FLock);

  // Consumer. Frees the room of every record popped so far (their views end
  // here), then waits until a published record is there to peek at. False
  // when the ring is closed and every record has been taken.
  bool WaitForRecords() ZEL_EXCLUDES(FLock);
  // The same, waiting at most until `deadline`: nothing when it passed with
  // no record published and the queue still open.
  std::optional<bool> WaitForRecordsUntil(std::chrono::steady_clock::time_point deadline)
      ZEL_EXCLUDES(FLock);
  // Consumer. The oldest published record not yet popped, if any; it stays
  // the oldest until popped.
  bool Peek(TRingRecord& record);
  // Consumer. Takes the record Peek returned last.
  void Pop();

 private:
  // A record as it lies in the ring, its bytes after it. Size 0 marks the
  // rest of the round as unused.
  struct THeader {
    std::uint32_t Size = 0;   // the whole record, header included
    std::uint32_t Bytes = 0;  // the datagram's bytes that follow
    TRingRecord Record;       // Datagram.Data left empty
  };
  static constexpr std::size_t kAlignment = 8;
  static constexpr std::size_t kHeaderSize =
      (sizeof(THeader) + kAlignment - 1) / kAlignment * kAlignment;

  std::byte* At(std::uint64_t position) const { return FBytes.get() + position % FCapacity; }
  // Producer. Puts `record`, waiting for room when `wait`; false when it would have
  // had to wait and may not.
  bool Place(const TRingRecord& record, bool wait) ZEL_EXCLUDES(FLock);
  // Whether `size` more bytes fit, waiting for the consumer to free them when
  // `wait`; the records written so far are published.
  bool RoomFor(std::size_t size, bool wait) ZEL_EXCLUDES(FLock);
  void PublishLocked() ZEL_REQUIRES(FLock);

  const std::size_t FLargest;
  const std::size_t FCapacity;
  const std::unique_ptr<std::byte[]> FBytes;

  // Positions count bytes from the start, round after round; a position's
  // place in the block is its remainder by FCapacity. Records lie in
  // [FReleased, FPublished) for the consumer, [FPublished, FWritten) are
  // being written.
  TMutex FLock;
  std::condition_variable FPublishedCv;  // records published, or closed
  std::condition_variable FReleasedCv;   // room freed
  std::uint64_t FPublished ZEL_GUARDED_BY(FLock) = 0;
  std::uint64_t FReleased ZEL_GUARDED_BY(FLock) = 0;
  bool FClosed ZEL_GUARDED_BY(FLock) = false;
  bool FConsumerWaits ZEL_GUARDED_BY(FLock) = false;
  bool FProducerWaits ZEL_GUARDED_BY(FLock) = false;

  // The producer's own: where the next record goes, what it published last,
  // and the end of the room it knows to be free (FReleased + FCapacity when
  // last read), so that a Put with room to spare takes no lock.
  std::uint64_t FWritten = 0;
  std::uint64_t FPublishedByProducer = 0;
  std::uint64_t FRoomEnd = 0;

  // The consumer's own: the records before FTaken are popped, those before
  // FVisible published (as last read), and FPeekedSize is the size of the
  // record Peek returned last.
  std::uint64_t FTaken = 0;
  std::uint64_t FVisible = 0;
  std::size_t FPeekedSize = 0;
};

}  // namespace zel
