// TRefusedSenders: a line per refused sender per interval (see
// RefusedSenders.h).
#include "relay/RefusedSenders.h"

#include <array>
#include <string_view>

namespace zel {
namespace {

constexpr std::string_view kWhy = " refused: not in AllowedSenders";

}  // namespace

TRefusedSenders::TRefusedSenders(TClock::duration interval, std::size_t places)
    : FInterval(interval), FPlaces(places) {}

bool TRefusedSenders::Due(TPlace& place, TClock::time_point now) const {
  if (place.Used && now - place.LastLine < FInterval) {
    ++place.Held;
    return false;
  }
  place.Used = true;
  place.LastLine = now;
  return true;
}

std::optional<std::string> TRefusedSenders::Refused(const TSenderAddress& sender,
                                                    TClock::time_point now) {
  TPlace* place = nullptr;
  TPlace* free = nullptr;
  for (TPlace& candidate : FPlaces) {
    if (candidate.Used && candidate.Sender == sender) {
      place = &candidate;
      break;
    }
    if (free == nullptr && (!candidate.Used || now - candidate.LastLine >= FInterval)) {
      free = &candidate;
    }
  }
  if (place == nullptr && free != nullptr) {
    // A new sender in a free place, or in the place of one quiet for an
    // interval (whose count since its last line is no longer told).
    *free = TPlace{sender, {}, 0, false};
    place = free;
  }
  if (place == nullptr) {
    if (!Due(FOthers, now)) {
      return std::nullopt;
    }
    const std::uint64_t count = FOthers.Held + 1;
    FOthers.Held = 0;
    return "udp senders beyond the " + std::to_string(FPlaces.size()) + " shown" +
           std::string(kWhy) + " (" + std::to_string(count) + " datagram" +
           (count == 1 ? "" : "s") + " since the last line)";
  }
  if (!Due(*place, now)) {
    return std::nullopt;
  }
  std::array<char, kSenderAddressTextSize> text;
  std::string line =
      "udp sender " + std::string(FormatSenderAddress(sender, text)) + std::string(kWhy);
  if (place->Held > 0) {
    line += " (" + std::to_string(place->Held) + " more datagram" + (place->Held == 1 ? "" : "s") +
            " since its last line)";
    place->Held = 0;
  }
  return line;
}

}  // namespace zel
