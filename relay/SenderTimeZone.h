// TSenderTimeZone: the time zone in which senders write a time stamp that
// carries no offset of its own (RFC 3164's "Mmm dd hh:mm:ss", an RFC 3339
// time without "Z" or "+hh:mm"), for [zel] SenderTimeZone.
//
// The rules come from the system's IANA time zone database (tzdata, in
// /usr/share/zoneinfo) through abseil's time zone library (libabsl-dev, its
// cctz code). libstdc++ 12 has no std::chrono::tzdb, and glibc converts in
// one zone per process, set through the TZ variable, which cannot be changed
// safely while other threads convert. A zone is loaded once, at start; from
// then on a conversion only reads the loaded rules: it allocates nothing and
// takes no lock.
//
// Thread rules: Load and Local may be called from any thread; a zone is an
// immutable value that any number of threads may convert with at once.
#pragma once

#include <absl/time/time.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zel {

// The name given for the sender time zone cannot be loaded.
// Message: Unknown time zone "Mars/Olympus_Mons"
class EUnknownTimeZone : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TSenderTimeZone {
 public:
  // The name that stands for the service's own local zone.
  static constexpr std::string_view kLocalName = "local";

  // UTC.
  TSenderTimeZone() = default;

  // The zone named `name`: an IANA name ("Europe/Berlin", "UTC") or "local".
  // Throws EUnknownTimeZone when the database has no such zone (an empty name
  // included).
  static TSenderTimeZone Load(std::string_view name);
  // The service's local zone: $TZ when it is set, else /etc/localtime; UTC
  // when neither names a zone that loads.
  static TSenderTimeZone Local();

  // The zone's name as the database knows it ("localtime" for the local zone).
  std::string Name() const { return FZone.name(); }

  // The instant at which the zone's clocks show `local`. A time that the
  // clocks show twice (when they are put back) is its first instant; one they
  // skip (when they are put forward) is the instant of the change, so that a
  // later local time never gives an earlier instant.
  std::chrono::sys_seconds ToUtc(std::chrono::local_seconds local) const;

 private:
  explicit TSenderTimeZone(absl::TimeZone zone) : FZone(zone) {}

  absl::TimeZone FZone;
};

}  // namespace zel
