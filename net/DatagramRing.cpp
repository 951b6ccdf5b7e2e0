// TDatagramRing: records in one block of memory, and the two threads' meeting
// points (see DatagramRing.h).
#include "net/DatagramRing.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <type_traits>

namespace zel {

// Records are copied in and out as bytes.
static_assert(std::is_trivially_copyable_v<TDatagram>,
              "a TDatagram is copied into the ring as it is");

// Two largest records are the minimum because a record that does not fit before the end also uses
// up the rest it skips. That rest is smaller than the record, so both together fit an empty ring.
// FRoomEnd starts at FCapacity: the first round is free without asking the consumer.
TDatagramRing::TDatagramRing(std::size_t capacity, std::size_t largest)
    : FLargest(largest),
      FCapacity(
          std::max((capacity + kAlignment - 1) / kAlignment * kAlignment, 2 * RecordSize(largest))),
      FBytes(std::make_unique_for_overwrite<std::byte[]>(FCapacity)),
      FRoomEnd(FCapacity) {}

std::size_t TDatagramRing::RecordSize(std::size_t bytes) {
  // 13 bytes take 16 after the header, 0 bytes the header alone. Every position thus stays a
  // multiple of 8.
  return kHeaderSize + (bytes + kAlignment - 1) / kAlignment * kAlignment;
}

void TDatagramRing::Put(const TRingRecord& record) {
  Place(record, true);
}

bool TDatagramRing::TryPut(const TRingRecord& record) {
  return Place(record, false);
}

bool TDatagramRing::Place(const TRingRecord& record, bool wait) {
  const std::size_t bytes =
      record.Kind == TRingRecordKind::Datagram ? record.Datagram.Data.size() : 0;
  if (bytes > FLargest) {
    throw std::length_error("a datagram larger than the ring was made for");
  }
  const std::size_t size = RecordSize(bytes);
  // What is left of this round, when the record does not fit in it.
  const std::size_t rest = FCapacity - FWritten % FCapacity;
  // With FCapacity 1000 and FWritten 1960, rest is 40: a record of 96 skips those 40 and needs 136
  // in all.
  const std::size_t skipped = size <= rest ? 0 : rest;
  // Asked for in one go before anything is written, so a refusal leaves FWritten where it was.
  if (!RoomFor(skipped + size, wait)) {
    return false;
  }
  if (skipped >= kHeaderSize) {
    const THeader unused{};
    std::memcpy(At(FWritten), &unused, sizeof unused);
  }
  // A rest shorter than a header is skipped without a mark: the consumer
  // skips it alike.
  FWritten += skipped;

  THeader header{static_cast<std::uint32_t>(size), static_cast<std::uint32_t>(bytes), record};
  // The caller's view may not outlive this call; Peek points Data at the ring's copy instead.
  header.Record.Datagram.Data = {};
  std::byte* const at = At(FWritten);
  std::memcpy(at, &header, sizeof header);
  if (bytes > 0) {
    std::memcpy(at + kHeaderSize, record.Datagram.Data.data(), bytes);
  }
  FWritten += size;
  return true;
}

bool TDatagramRing::RoomFor(std::size_t size, bool wait) {
  // FRoomEnd may be out of date, but only too low, since FReleased never goes back.
  if (FWritten + size <= FRoomEnd) {
    return true;
  }
  TMutexLock lock(FLock);
  // The consumer can free room only once it has the records written so far.
  PublishLocked();
  while (FReleased + FCapacity < FWritten + size) {
    if (!wait) {
      // Kept on refusal too, so that a smaller record may still fit without the lock.
      FRoomEnd = FReleased + FCapacity;
      return false;
    }
    FProducerWaits = true;
    FLock.Wait(FReleasedCv);
    FProducerWaits = false;
  }
  FRoomEnd = FReleased + FCapacity;
  return true;
}

void TDatagramRing::PublishLocked() {
  FPublished = FWritten;
  FPublishedByProducer = FWritten;
  if (FConsumerWaits) {
    FPublishedCv.notify_one();
  }
}

void TDatagramRing::Publish() {
  if (FWritten == FPublishedByProducer) {
    return;
  }
  TMutexLock lock(FLock);
  PublishLocked();
}

void TDatagramRing::Close() {
  TMutexLock lock(FLock);
  // Set under the same lock as the last publish, so the consumer cannot see the close without the
  // final records.
  FClosed = true;
  PublishLocked();
  FPublishedCv.notify_one();
}

bool TDatagramRing::WaitForRecords() {
  // The latest time point stands for no deadline, so the result always holds a value.
  return *WaitForRecordsUntil(std::chrono::steady_clock::time_point::max());
}

std::optional<bool> TDatagramRing::WaitForRecordsUntil(
    std::chrono::steady_clock::time_point deadline) {
  TMutexLock lock(FLock);
  // FTaken also counts the rests Peek skipped, so their room goes back to the producer here as
  // well.
  if (FReleased != FTaken) {
    FReleased = FTaken;
    if (FProducerWaits) {
      FReleasedCv.notify_one();
    }
  }
  for (;;) {
    FVisible = FPublished;
    // Looked at before FClosed and the deadline: records left at the close are still handed out,
    // and a deadline already past makes this a poll.
    if (FTaken != FVisible) {
      return true;
    }
    if (FClosed) {
      return false;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::nullopt;
    }
    FConsumerWaits = true;
    if (deadline == std::chrono::steady_clock::time_point::max()) {
      FLock.Wait(FPublishedCv);
    } else {
      FLock.WaitUntil(FPublishedCv, deadline);
    }
    FConsumerWaits = false;
  }
}

bool TDatagramRing::Peek(TRingRecord& record) {
  while (FTaken != FVisible) {
    const std::size_t rest = FCapacity - FTaken % FCapacity;
    THeader header;
    if (rest >= kHeaderSize) {
      std::memcpy(&header, At(FTaken), sizeof header);
    }
    // The short rest is tested first, as no header was read from it.
    if (rest < kHeaderSize || header.Size == 0) {
      FTaken += rest;  // the producer went on at the start of the block
      continue;
    }
    record = header.Record;
    if (record.Kind == TRingRecordKind::Datagram) {
      record.Datagram.Data = {reinterpret_cast<const char*>(At(FTaken) + kHeaderSize),
                              header.Bytes};
    }
    FPeekedSize = header.Size;
    return true;
  }
  return false;
}

void TDatagramRing::Pop() {
  FTaken += FPeekedSize;
  // A second Pop without a new Peek then moves nothing.
  FPeekedSize = 0;
}

}  // namespace zel
