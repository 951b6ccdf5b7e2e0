// Tests for TSenderFilter, the allow-list of [zel] AllowedSenders: what an
// entry may be, what it matches, and the message for one that is wrong.
#include "net/SenderFilter.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zel {
namespace {

// Each row of the two tables goes through TSenderFilter::Parse. The first test turns the row's
// literals into addresses with the helper below and asks Allows about each of them; the second
// expects Parse to throw EAllowedSendersError and compares the whole text. A literal the helper
// cannot read is reported by its text and replaced by a value-initialized address, so the
// remaining checks still run.
TSenderAddress Address(const char* text) {
  const std::optional<TSenderAddress> address = ParseAddressLiteral(text);
  EXPECT_TRUE(address.has_value()) << text;
  return address.value_or(TSenderAddress{});
}

TEST(SenderFilter, EntriesMatchTheirAddressesAndPrefixes) {
  const struct {
    const char* List;
    std::vector<const char*> Allowed;
    std::vector<const char*> Refused;
  } cases[] = {
      {"", {"192.0.2.7", "::1", "0.0.0.0"}, {}},
      {" , ", {"192.0.2.7", "2001:db8::1"}, {}},
      {"192.0.2.7", {"192.0.2.7", "::ffff:192.0.2.7"}, {"192.0.2.8", "::192.0.2.7", "::1"}},
      {"10.0.0.0/8", {"10.0.0.0", "10.255.255.255"}, {"11.0.0.0", "9.255.255.255"}},
      {"10.1.0.0/16, 192.0.2.0/24",
       {"10.1.200.3", "192.0.2.254"},
       {"10.2.0.1", "192.0.3.1", "2001:db8::1"}},
      {"0.0.0.0/0", {"1.2.3.4", "255.255.255.255"}, {"::1", "2001:db8::1"}},  // IPv4 only
      {"2001:db8::/32", {"2001:db8::1", "2001:db8:ffff::9"}, {"2001:db9::1", "10.0.0.1"}},
      {"::1", {"::1"}, {"::2", "127.0.0.1"}},
      {"::/0", {"::1", "10.0.0.1", "2001:db8::1"}, {}},  // every address, IPv4-mapped too
      {"::ffff:10.0.0.0/104", {"10.1.2.3"}, {"11.0.0.1"}},
      {"192.0.2.1/32,2001:db8::7/128", {"192.0.2.1", "2001:db8::7"}, {"192.0.2.2", "2001:db8::8"}},
      {"172.16.0.0/12", {"172.31.255.255"}, {"172.32.0.0"}},  // a length inside a byte
  };
  for (const auto& c : cases) {
    // The checks below print just the sender; this adds the list it was tried against.
    SCOPED_TRACE(c.List);
    const TSenderFilter filter = TSenderFilter::Parse(c.List);
    for (const char* sender : c.Allowed) {
      EXPECT_TRUE(filter.Allows(Address(sender))) << sender;
    }
    for (const char* sender : c.Refused) {
      EXPECT_FALSE(filter.Allows(Address(sender))) << sender;
    }
  }
}

TEST(SenderFilter, AnEntryThatIsNoAddressOrPrefixIsRefusedByName) {
  const struct {
    const char* List;
    const char* Message;
  } cases[] = {
      {"localhost", "Invalid entry \"localhost\" in AllowedSenders: not an IPv4 or IPv6 address"},
      {"10.0.0.0/8, 192.0.2",
       "Invalid entry \"192.0.2\" in AllowedSenders: not an IPv4 or IPv6 "
       "address"},
      {"10.0.0.0 /8",
       "Invalid entry \"10.0.0.0 /8\" in AllowedSenders: not an IPv4 or IPv6 "
       "address"},
      {"/8", "Invalid entry \"/8\" in AllowedSenders: not an IPv4 or IPv6 address"},
      {"10.0.0.0/33",
       "Invalid entry \"10.0.0.0/33\" in AllowedSenders: a prefix length of 0 to "
       "32 for an IPv4 address"},
      {"10.0.0.0/",
       "Invalid entry \"10.0.0.0/\" in AllowedSenders: a prefix length of 0 to 32 "
       "for an IPv4 address"},
      {"10.0.0.0/x8",
       "Invalid entry \"10.0.0.0/x8\" in AllowedSenders: a prefix length of 0 to "
       "32 for an IPv4 address"},
      {"10.0.0.0/-1",
       "Invalid entry \"10.0.0.0/-1\" in AllowedSenders: a prefix length of 0 to "
       "32 for an IPv4 address"},
      {"2001:db8::/129",
       "Invalid entry \"2001:db8::/129\" in AllowedSenders: a prefix length "
       "of 0 to 128 for an IPv6 address"},
      {"10.0.0.1/8",
       "Invalid entry \"10.0.0.1/8\" in AllowedSenders: bits are set past the "
       "prefix length"},
      {"2001:db8::1/32",
       "Invalid entry \"2001:db8::1/32\" in AllowedSenders: bits are set past "
       "the prefix length"},
  };
  for (const auto& c : cases) {
    try {
      TSenderFilter::Parse(c.List);
      // Reached when Parse returns normally. ADD_FAILURE does not leave the function, so the later
      // rows are still tried.
      ADD_FAILURE() << c.List << " was taken";
    } catch (const EAllowedSendersError& e) {
      EXPECT_STREQ(e.what(), c.Message);
    }
  }
}

}  // namespace
}  // namespace zel
