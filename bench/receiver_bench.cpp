// receiver_bench: figures for TDatagramReceiver on loopback.
//
//   - deactivation latency of an idle receiver (listener waiting for traffic);
//   - datagrams per second delivered to a handler that only counts them, once
//     with a sender flooding the socket (some are dropped by the kernel when
//     its receive buffer is full) and once with a sender that keeps a bounded
//     number in flight (nothing dropped: the listener's own rate).
//
// Single-threaded driver plus one sender thread; prints plain text.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "net/DatagramReceiver.h"

namespace {

using TClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double Micros(TClock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

void BenchDeactivation() {
  constexpr int kRounds = 30;
  zel::TDatagramReceiver receiver;
  zel::TDatagramBinding& binding = receiver.AddBinding();
  binding.IP = "127.0.0.1";
  receiver.OnUDPRead = [](zel::TDatagramReceiver&, std::string_view, zel::TDatagramBinding&) {};
  std::vector<double> samples;
  for (int i = 0; i < kRounds; ++i) {
    receiver.SetActive(true);
    std::this_thread::sleep_for(20ms);  // let the listener settle into its wait
    const auto started = TClock::now();
    receiver.SetActive(false);
    samples.push_back(Micros(TClock::now() - started));
  }
  std::sort(samples.begin(), samples.end());
  std::printf(
      "idle deactivation latency over %d rounds: min %.0f us, median %.0f us, max %.0f us\n",
      kRounds, samples.front(), samples[samples.size() / 2], samples.back());
}

// Sends `total` datagrams of `size` bytes; with `window` > 0 never more than
// that many ahead of what was delivered.
void BenchThroughput(const char* title, std::uint64_t total, std::size_t size,
                     std::uint64_t window) {
  std::atomic<std::uint64_t> delivered{0};
  std::atomic<std::int64_t> lastDelivery{0};
  zel::TDatagramReceiver receiver;
  zel::TDatagramBinding& binding = receiver.AddBinding();
  binding.IP = "127.0.0.1";
  receiver.OnUDPRead = [&](zel::TDatagramReceiver&, std::string_view, zel::TDatagramBinding&) {
    delivered.fetch_add(1, std::memory_order_relaxed);
    lastDelivery.store(TClock::now().time_since_epoch().count(), std::memory_order_relaxed);
  };
  receiver.SetActive(true);

  const int sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(static_cast<std::uint16_t>(binding.Port));
  target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string payload(size, 'x');

  const auto started = TClock::now();
  std::thread sending([&] {
    for (std::uint64_t i = 0; i < total; ++i) {
      // A datagram the kernel dropped never arrives: after a stall, send on.
      const auto waitFrom = TClock::now();
      while (window > 0 && i - delivered.load(std::memory_order_relaxed) >= window &&
             TClock::now() - waitFrom < 100ms) {
        std::this_thread::yield();
      }
      ::sendto(sender, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&target),
               sizeof target);
    }
  });
  sending.join();
  const auto sent = TClock::now();
  // Done when nothing more arrives for a while.
  std::uint64_t seen = 0;
  do {
    seen = delivered.load();
    std::this_thread::sleep_for(200ms);
  } while (delivered.load() != seen && seen < total);
  receiver.SetActive(false);
  ::close(sender);

  const TClock::time_point last{TClock::duration{lastDelivery.load()}};
  const double seconds = std::chrono::duration<double>(last - started).count();
  std::printf(
      "%s: %zu-byte datagrams, sent %llu in %.2f s, delivered %llu (%.1f %% dropped by the "
      "kernel) in %.2f s: %.0f datagrams/s delivered\n",
      title, size, static_cast<unsigned long long>(total),
      std::chrono::duration<double>(sent - started).count(), static_cast<unsigned long long>(seen),
      100.0 * static_cast<double>(total - seen) / static_cast<double>(total), seconds,
      static_cast<double>(seen) / seconds);
}

}  // namespace

int main() {
  BenchDeactivation();
  BenchThroughput("flood", 300000, 100, 0);
  BenchThroughput("bounded (64 in flight)", 300000, 100, 64);
  BenchThroughput("bounded (8 in flight)", 50000, 8192, 8);
  return 0;
}
