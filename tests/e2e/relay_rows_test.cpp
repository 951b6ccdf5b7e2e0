// The relay end to end, rows: datagrams sent to the running service become
// rows of syslog, byte for byte by the code page rule (UTF-8 kept, other
// bytes read as Windows-1252, NUL stored as U+FFFD), in SQLite (WAL), in
// PostgreSQL and in MariaDB (utf8mb4); and the statement pattern's directives
// shape the values bound.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/RelayDatabase.h"
#include "tests/e2e/RelayFixture.h"

namespace zel::test {
namespace {

constexpr const char* InsertPattern = "insert into syslog(message) values (%s)";

struct TDatagram {
  std::string Name;
  std::string Bytes;
  std::optional<std::string> Stored;  // nullopt: never stored; empty: Bytes
};

std::string Filler(std::size_t size) {
  std::string text;
  while (text.size() < size) {
    text += static_cast<char>('a' + text.size() % 26);
  }
  return text;
}

// Sent in this order, as one burst: a datagram that is not stored must not
// hold up or change the one after it.
const std::vector<TDatagram>& Datagrams() {
  static const std::vector<TDatagram> datagrams = {
      {"plain line", "<13>Oct 11 22:14:15 host app: a line", ""},
      {"line feed kept", "<13>ends in a line feed\n", ""},
      {"SQL and pattern characters", "it's 'x'; drop table syslog; -- :name :1 ? %s %0:s %d %%",
       ""},
      {"empty datagram", "", "Len = 0"},
      {"8192 bytes", Filler(8192), ""},
      {"8193 bytes", Filler(8193), std::nullopt},
      {"after the long one", "next", ""},
      {"UTF-8", "h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80", ""},
      {"Latin-1", "caf\xE9 \x80 \xFF", "caf\xC3\xA9 \xE2\x82\xAC \xC3\xBF"},
      {"NUL byte", std::string("a\0b", 3),
       "a\xEF\xBF\xBD"
       "b"},
  };
  return datagrams;
}

class RelayRows : public testing::TestWithParam<const char*> {};

INSTANTIATE_TEST_SUITE_P(Databases, RelayRows, testing::ValuesIn(AllDatabases),
                         [](const auto& instance) { return std::string(instance.param); });

TEST_P(RelayRows, EveryDatagramBecomesOneRowByteForByte) {
  const std::unique_ptr<TRelayDatabase> database = MakeDatabase(GetParam());
  const int port = FreeUdpPort();
  TRelay relay(RelayIni(port, database->IniKeys(), InsertPattern));
  ASSERT_TRUE(relay.StartListening(port));

  const TUdpSender sender(port);
  std::vector<const TDatagram*> stored;
  for (const TDatagram& datagram : Datagrams()) {
    sender.Send(datagram.Bytes);
    if (datagram.Stored) {
      stored.push_back(&datagram);
    }
  }
  ASSERT_TRUE(database->WaitForRows(stored.size())) << database->RowCount();
  ASSERT_TRUE(relay.Stop());

  const std::vector<std::string> messages = database->Messages();
  ASSERT_EQ(messages.size(), stored.size());
  for (std::size_t i = 0; i < stored.size(); ++i) {
    SCOPED_TRACE(stored[i]->Name);
    EXPECT_EQ(messages[i], stored[i]->Stored->empty() ? stored[i]->Bytes : *stored[i]->Stored);
  }
  // Storing writes nothing to the activity log; the start line has its stamp.
  const std::vector<TLogLine> log = relay.LogLines();
  ASSERT_EQ(Texts(log), std::vector<std::string>{"start"});
  EXPECT_FALSE(log[0].Stamp.empty());
}

// Each directive that takes the message becomes a parameter marker whose
// value is the text the directive would have produced.
TEST(RelayPatterns, DirectivesShapeTheBoundValues) {
  const struct {
    const char* Name;
    const char* Pattern;
    std::vector<std::string> Sent;
    std::vector<std::string> Stored;
  } cases[] = {
      {"directive twice by index",
       "insert into syslog(message) values (%s || '|' || %0:s)",
       {"abc", "it's; --"},
       {"abc|abc", "it's; --|it's; --"}},
      {"width and precision",
       "insert into syslog(message) values (%5.1s)",
       {"abc", ""},
       {"    a", "    L"}},
      // Cut at 4 bytes, the euro sign would be split and its first two bytes
      // stored as two Windows-1252 characters.
      {"precision keeps whole characters",
       "insert into syslog(message) values (%.4s)",
       {"ab\xE2\x82\xAC and more", "abc\xE9t\xE9"},
       {"ab", "abc\xC3\xA9"}},
      {"left justified",
       "insert into syslog(message) values (%-10s)",
       {"abc", "0123456789ab"},
       {"abc       ", "0123456789ab"}},
      {"quoted directive takes its quotes",
       "insert into syslog(message) values ('%s')",
       {"it's", "'); drop table syslog; --"},
       {"it's", "'); drop table syslog; --"}},
      {"quoted with a width", "insert into syslog(message) values ('%6s')", {"ab"}, {"    ab"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const TSqliteDatabase database;
    const int port = FreeUdpPort();
    TRelay relay(RelayIni(port, database.IniKeys(), c.Pattern));
    ASSERT_TRUE(relay.StartListening(port));
    const TUdpSender sender(port);
    for (const std::string& text : c.Sent) {
      sender.Send(text);
    }
    EXPECT_TRUE(database.WaitForRows(c.Stored.size()));
    EXPECT_TRUE(relay.Stop());
    EXPECT_EQ(database.Messages(), c.Stored);
    EXPECT_EQ(Texts(relay.LogLines()), std::vector<std::string>{"start"});
  }
}

}  // namespace
}  // namespace zel::test
