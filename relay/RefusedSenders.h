// TRefusedSenders: the activity-log lines for datagrams of senders that
// [zel] AllowedSenders does not take, at most one per sender per interval (a
// minute in the service), never one per datagram: the first datagram of a
// sender gives a line at once, the ones after it within the interval are
// counted, and the sender's next line after the interval says how many.
//
// The senders are kept in a small table of fixed size, so that a flood from
// forged addresses costs neither memory nor a line per address: a sender
// takes a free place, or the place of one that has had no line for an
// interval; when every place is taken by a sender with a line within the
// interval, the datagram counts for "other senders", who share a line of
// their own, once per interval, with their count.
//
// Thread rules: one thread at a time (the receiver's listener).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "net/SenderAddress.h"

namespace zel {

class TRefusedSenders {
 public:
  using TClock = std::chrono::steady_clock;

  static constexpr std::size_t kDefaultPlaces = 256;

  explicit TRefusedSenders(TClock::duration interval = std::chrono::minutes(1),
                           std::size_t places = kDefaultPlaces);

  // A datagram of `sender` refused at `now`: the line to write, or nothing
  // while the sender has had its line within the interval. E.g.
  //   udp sender 192.0.2.7 refused: not in AllowedSenders
  //   udp sender 192.0.2.7 refused: not in AllowedSenders (41 more datagrams
  //   since its last line)
  //   udp senders beyond the 256 shown refused: not in AllowedSenders
  //   (1200 datagrams since the last line)
  std::optional<std::string> Refused(const TSenderAddress& sender, TClock::time_point now);

 private:
  struct TPlace {
    TSenderAddress Sender;
    TClock::time_point LastLine;
    std::uint64_t Held = 0;  // refused since its last line, not in a line yet
    bool Used = false;
  };

  // Whether `place` may have a line at `now`; counts the datagram otherwise.
  bool Due(TPlace& place, TClock::time_point now) const;

  TClock::duration FInterval;
  std::vector<TPlace> FPlaces;
  // The senders that found no place.
  TPlace FOthers;
};

}  // namespace zel
