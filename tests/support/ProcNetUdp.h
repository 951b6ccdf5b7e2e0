// A UDP socket as the kernel's socket tables (/proc/net/udp, /proc/net/udp6)
// show it: whether one is bound to an address and port, the bytes waiting in its receive
// queue and the datagrams the kernel dropped because that queue was full.
// Tests and benchmarks read it to see what no socket option of another
// process shows.
//
// Thread rules: no state of its own; any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace zel::test {

struct TUdpSocketState {
  bool Found = false;
  std::uint64_t RxQueueBytes = 0;
  std::uint64_t Drops = 0;
};

// The socket bound to `address` (dotted IPv4, e.g. "127.0.0.1", or IPv6 text,
// "::1", read from /proc/net/udp6) and `port`; Found is false when there is
// none.
TUdpSocketState ReadUdpSocket(std::string_view address, int port);

}  // namespace zel::test
