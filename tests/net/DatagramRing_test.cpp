// Tests for TDatagramRing: records come out as they went in, in order, across
// the end of the block; a record that does not fit before the end starts
// again at its beginning; a full ring holds the producer until the consumer
// has taken records; closing ends the consumer's wait once all is taken.
#include "net/DatagramRing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace zel {
namespace {

// The record of number `n`: mostly datagrams of sizes that do not divide the
// ring evenly, now and then a failure of either kind.
struct TSample {
  TRingRecordKind Kind;
  std::string Bytes;
  std::uint32_t Binding;
  int Error;
};

TSample Sample(std::size_t n, std::size_t largest) {
  if (n % 17 == 5) {
    return {TRingRecordKind::Failed, {}, static_cast<std::uint32_t>(n % 3), ECONNREFUSED};
  }
  if (n % 23 == 7) {
    return {TRingRecordKind::TooLong, {}, static_cast<std::uint32_t>(n % 3), EMSGSIZE};
  }
  std::string bytes((n * 37) % (largest + 1), '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<char>((n + i * 13) % 256);
  }
  return {TRingRecordKind::Datagram, std::move(bytes), static_cast<std::uint32_t>(n % 3), 0};
}

TReceiptTime ArrivalOf(std::size_t n) {
  return TReceiptTime(std::chrono::duration_cast<TReceiptTime::duration>(
      std::chrono::seconds(1700000000) + std::chrono::microseconds(n)));
}

void PutSample(TDatagramRing& ring, std::size_t n, std::size_t largest) {
  const TSample sample = Sample(n, largest);
  TRingRecord record{sample.Kind, sample.Binding, sample.Error, {}};
  record.Datagram.Data = sample.Bytes;
  record.Datagram.SenderAddress =
      TSenderAddress::FromIPv4(0x7F000001u + static_cast<std::uint32_t>(n));
  record.Datagram.SenderPort = static_cast<std::uint16_t>(n);
  record.Datagram.ReceivedAt = ArrivalOf(n);
  ring.Put(record);
}

// What differs between `record` and sample `n`; empty when nothing does.
std::string Mismatch(const TRingRecord& record, std::size_t n, std::size_t largest) {
  const TSample sample = Sample(n, largest);
  const std::string which = "record " + std::to_string(n) + ": ";
  if (record.Kind != sample.Kind || record.Binding != sample.Binding ||
      record.Error != sample.Error) {
    return which + "another kind, binding or error";
  }
  if (record.Datagram.SenderAddress !=
          TSenderAddress::FromIPv4(0x7F000001u + static_cast<std::uint32_t>(n)) ||
      record.Datagram.SenderPort != static_cast<std::uint16_t>(n)) {
    return which + "another sender";
  }
  if (record.Datagram.ReceivedAt != ArrivalOf(n)) {
    return which + "another arrival time";
  }
  if (record.Datagram.Data != sample.Bytes) {
    return which + std::to_string(record.Datagram.Data.size()) + " bytes, not those put in";
  }
  return {};
}

// A datagram record of `bytes`.
TRingRecord Filled(const std::string& bytes) {
  TRingRecord record;
  record.Datagram.Data = bytes;
  return record;
}

// Records of the sizes given go in and come out one at a time: after the
// records that fill the block up to a rest too short for the next one, the
// next one lies at the start of the block, whether the rest holds a mark
// (a header's room or more) or not.
TEST(DatagramRing, ARecordThatDoesNotFitBeforeTheEndStartsTheBlockAgain) {
  const std::size_t small = TDatagramRing::RecordSize(40);
  struct TCase {
    const char* Name;
    std::size_t Capacity;
  };
  const TCase cases[] = {
      {"a rest with room for a mark", 3 * small + TDatagramRing::RecordSize(0)},
      {"a rest of 8 bytes", 3 * small + 8},
      {"no rest", 3 * small},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TDatagramRing ring(c.Capacity, 60);
    ASSERT_EQ(ring.Capacity(), c.Capacity);
    const std::string a(40, 'a');
    const std::string b(40, 'b');
    const std::string c3(40, 'c');
    const std::string d(60, 'd');  // larger than what is left at the end
    const char* start = nullptr;
    for (const std::string* bytes : {&a, &b, &c3}) {
      ring.Put(Filled(*bytes));
      ring.Publish();
      ASSERT_TRUE(ring.WaitForRecords());
      TRingRecord record;
      ASSERT_TRUE(ring.Peek(record));
      EXPECT_EQ(record.Datagram.Data, *bytes);
      if (start == nullptr) {
        start = record.Datagram.Data.data();
      }
      ring.Pop();
      EXPECT_FALSE(ring.Peek(record));
    }
    ring.Put(Filled(d));
    ring.Publish();
    ASSERT_TRUE(ring.WaitForRecords());
    TRingRecord record;
    ASSERT_TRUE(ring.Peek(record));
    EXPECT_EQ(record.Datagram.Data, d);
    EXPECT_EQ(record.Datagram.Data.data(), start) << "the record went to the start of the block";
    ring.Pop();
  }
}

// A producer and a consumer on their own threads pass many records through a
// small ring: every record comes out once, in order, whole, failures among
// datagrams in their place, while the block is gone round many times and
// the producer has waited for room many times.
TEST(DatagramRing, RecordsComeOutInOrderWholeRoundAfterRound) {
  constexpr std::size_t kLargest = 300;
  constexpr std::size_t kRecords = 20000;
  TDatagramRing ring(2048, kLargest);
  std::jthread producer([&ring] {
    for (std::size_t n = 0; n < kRecords; ++n) {
      PutSample(ring, n, kLargest);
      if (n % 5 == 4) {
        ring.Publish();  // as after a receive call of several datagrams
      }
    }
    ring.Close();
  });
  std::size_t next = 0;
  std::size_t rounds = 0;
  std::size_t mismatches = 0;
  const char* previous = nullptr;
  while (ring.WaitForRecords()) {
    TRingRecord record;
    while (ring.Peek(record)) {
      if (const std::string mismatch = Mismatch(record, next, kLargest);
          !mismatch.empty() && ++mismatches <= 5) {
        ADD_FAILURE() << mismatch;
      }
      if (record.Kind == TRingRecordKind::Datagram && !record.Datagram.Data.empty()) {
        rounds += previous != nullptr && record.Datagram.Data.data() < previous ? 1U : 0U;
        previous = record.Datagram.Data.data();
      }
      ring.Pop();
      ++next;
    }
  }
  EXPECT_EQ(next, kRecords);
  EXPECT_GT(rounds, 100u) << "the records should have gone round the block many times";
}

// The producer fills the ring exactly; the next record waits for room. What
// it wrote is published before it waits, so the consumer sees the full ring
// and no more; once the consumer has taken those and waits again, the room
// is free and the last record follows.
TEST(DatagramRing, AFullRingHoldsTheProducerUntilTheConsumerHasTakenRecords) {
  constexpr std::size_t kFit = 6;
  const std::size_t size = TDatagramRing::RecordSize(100);
  TDatagramRing ring(kFit * size, 100);
  ASSERT_EQ(ring.Capacity(), kFit * size);
  std::atomic<bool> lastPut{false};
  std::jthread producer([&] {
    for (std::size_t n = 0; n <= kFit; ++n) {
      ring.Put(Filled(std::string(100, static_cast<char>('a' + n))));
    }
    lastPut = true;
    ring.Close();
  });
  ASSERT_TRUE(ring.WaitForRecords());
  TRingRecord record;
  for (std::size_t n = 0; n < kFit; ++n) {
    ASSERT_TRUE(ring.Peek(record)) << "record " << n << " of the full ring";
    EXPECT_EQ(record.Datagram.Data, std::string(100, static_cast<char>('a' + n)));
    ring.Pop();
  }
  EXPECT_FALSE(ring.Peek(record)) << "a record beyond the ring's room";
  EXPECT_FALSE(lastPut) << "the producer went on while the ring was full";
  ASSERT_TRUE(ring.WaitForRecords());
  ASSERT_TRUE(ring.Peek(record));
  EXPECT_EQ(record.Datagram.Data, std::string(100, static_cast<char>('a' + kFit)));
  ring.Pop();
  EXPECT_FALSE(ring.WaitForRecords());
  EXPECT_TRUE(lastPut);
}

// A consumer waiting on an empty ring wakes when it is closed; records put
// before the close are taken first, then the wait says there is no more.
TEST(DatagramRing, CloseEndsTheWaitOnceEveryRecordIsTaken) {
  TDatagramRing ring(4096, 100);
  std::atomic<bool> waiting{false};
  std::jthread consumer([&] {
    waiting = true;
    EXPECT_FALSE(ring.WaitForRecords());
  });
  while (!waiting) {
    std::this_thread::yield();
  }
  ring.Close();
  consumer.join();

  TDatagramRing second(4096, 100);
  PutSample(second, 0, 100);
  PutSample(second, 5, 100);  // a failure
  second.Close();             // publishes them
  std::size_t taken = 0;
  while (second.WaitForRecords()) {
    TRingRecord record;
    while (second.Peek(record)) {
      EXPECT_EQ(Mismatch(record, taken == 0 ? 0 : 5, 100), "");
      second.Pop();
      ++taken;
    }
  }
  EXPECT_EQ(taken, 2u);
}

}  // namespace
}  // namespace zel
