// TCounter: a count that one thread raises and any thread reads, with no lock
// and no locked instruction, cheap enough for every datagram.
//
// There is one writer, so adding is a plain load of the value it stored last
// and a store of the sum: no read-modify-write is needed, and readers see
// each value whole. The store releases and the load acquires: a reader that
// sees a value also sees every count the writer raised before it. The relay
// relies on that to read "handled" before "received" and never see more
// datagrams handled than received.
//
// Thread rules: Add from one thread at a time (a new writer takes over only
// after the last one has been joined); Load from any thread.
#pragma once

#include <atomic>
#include <cstdint>

namespace zel {

class TCounter {
 public:
  void Add(std::uint64_t count = 1) noexcept {
    FValue.store(FValue.load(std::memory_order_relaxed) + count, std::memory_order_release);
  }
  std::uint64_t Load() const noexcept { return FValue.load(std::memory_order_acquire); }

 private:
  std::atomic<std::uint64_t> FValue{0};
};

}  // namespace zel
