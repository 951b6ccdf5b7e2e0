// StoreOptions: the sender's zone of a file without [zel] SenderTimeZone (or
// with one that does not load) is the service's own zone, not UTC.
#include "relay/RelaySetup.h"

#include <gtest/gtest.h>

#include "relay/SenderTimeZone.h"

namespace zel {
namespace {

TEST(StoreOptions, SenderZoneIsTheServicesOwnZone) {
  const TRelaySettings settings;
  EXPECT_EQ(StoreOptions(settings).SenderZone.Name(), TSenderTimeZone::Local().Name());
  EXPECT_NE(StoreOptions(settings).SenderZone.Name(), TSenderTimeZone().Name());
}

}  // namespace
}  // namespace zel
