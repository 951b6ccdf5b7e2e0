// TDatagram: one received datagram as the receiver hands it over (its bytes,
// where it came from, when it arrived), and TReceiptTime, the time of its
// arrival. A plain value: any thread may copy it; its bytes are a view whose
// owner says how long they live.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "net/SenderAddress.h"

namespace zel {

// When a datagram reached the socket: UTC, as the system clock counts it.
using TReceiptTime = std::chrono::system_clock::time_point;

// One datagram: its bytes, valid for the handler call only, the address and
// port it came from, and when it arrived. The receive queue copies it whole,
// bytes aside, so whatever it carries reaches the handler; it stays
// trivially copyable.
struct TDatagram {
  std::string_view Data;
  TSenderAddress SenderAddress;  // IPv4 as ::ffff:a.b.c.d
  std::uint16_t SenderPort = 0;
  TReceiptTime ReceivedAt;
  // Its place in the order of arrival, with batch delivery (counted from the
  // receiver's FirstSequence); 0 where nothing numbers the datagrams.
  std::uint64_t Sequence = 0;
};

}  // namespace zel
