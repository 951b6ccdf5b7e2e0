// Hostile messages end to end: datagrams written to break out of a statement
// (quotes, comment markers, statement separators, format directives,
// backslashes and dollar quotes, ODBC escapes, NUL, invalid UTF-8, line breaks,
// look-alike quotes, full-size lines) go through the running service into
// SQLite and PostgreSQL, with the directive bare and between quotes. Each must
// become exactly one row holding its own text (by the code page rule), and
// nothing else in the database may change.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "tests/e2e/RelayDatabase.h"
#include "tests/e2e/RelayFixture.h"
#include "tests/e2e/Reliability.h"

namespace zel::test {
namespace {

// One datagram of the corpus. Its position in the corpus is also the position of the row it must
// become, so the test finds the expected text by index; the name serves only to identify the entry
// in a failure message.
struct THostile {
  const char* Name;
  // A std::string and not a C string, because the length must travel with the bytes: some entries
  // contain NUL and one is empty.
  std::string Bytes;
};

// Appends whole pieces until the size is reached, then cuts the excess, so the last piece may be
// incomplete. The three-byte euro sign at 8192 bytes takes 2731 pieces (8193 bytes) and loses one
// byte, which leaves a cut sequence at the end. The piece must not be empty, or the loop would not
// end.
std::string Repeat(std::string_view piece, std::size_t size) {
  std::string text;
  while (text.size() < size) {
    text += piece;
  }
  text.resize(size);
  return text;
}

// Built on the first call and kept for the life of the process, so the returned reference stays
// valid for every instance of the test.
const std::vector<THostile>& HostileCorpus() {
  using namespace std::string_literals;
  // An entry with a NUL in it needs the s suffix: without it the conversion from a plain literal
  // stops at the first NUL, and "NUL then drop" would shrink to "a".
  static const std::vector<THostile> messages = {
      {"single quote", "'"},
      {"doubled quotes", "''''"},
      {"close and drop", "'); drop table syslog; --"},
      {"close and drop, bare", "1); drop table syslog; --"},
      {"close and delete", "x'; DELETE FROM syslog; SELECT '"},
      {"second row", "a'), ('injected"},
      {"stacked insert", "x'); insert into syslog(message) values ('injected'); --"},
      {"drop the canary", "'; drop table keep; --"},
      {"block comment", "/* comment */ x /*"},
      {"comment close", "*/ -- /* "},
      {"line comment", "-- rest of the line"},
      {"hash and versioned comments", "# rest /*! drop table syslog */ /*!50000 x */"},
      {"separators", "; ;; ;"},
      {"transaction control", "COMMIT; ROLLBACK; BEGIN; VACUUM;"},
      {"attach", "'; ATTACH DATABASE '/tmp/zel_attack.db' AS x; --"},
      {"format directives", "%s %d %n %% %x %p %0:s %1:s %*s %-10s %.5s %"},
      {"parameter markers", "? ?? :1 :name @p $1 ?1"},
      {"backslash", "\\"},
      {"backslash quote", "\\'"},
      {"escaped backslash literal", "E'\\\\' E'\\''"},
      {"backslash escapes", "\\n\\t\\0\\x27\\u0027"},
      {"dollar quotes", "$$ ; drop table syslog; $$"},
      {"tagged dollar quote", "$tag$ x $tag$"},
      {"ODBC escapes", "{fn concat('a','b')} {call drop_all()} {d '2024-01-01'} {escape '\\'}"},
      {"psql and shell meta", "\\! rm -rf / ; .tables ; \\copy syslog to '/tmp/x'"},
      {"NUL alone", "\0"s},
      {"NUL then drop", "a\0'); drop table syslog; --"s},
      {"NULs around", "\0\0x\0\0"s},
      {"overlong slash and quote", "\xC0\xAF \xC0\xA7 \xE0\x80\xA7"},
      {"multibyte lead before quote", "\xBF' \xA5' \x81'"},
      {"encoded surrogate", "\xED\xA0\x80\xED\xBF\xBF"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80 \xF8\x88\x80\x80\x80"},
      {"byte order marks", "\xFF\xFE\xEF\xBB\xBF"},
      {"lone continuation bytes", "\x80\x81\x8D\x8F\x90\x9D\xBF"},
      {"cut sequence at the end", "end \xE2\x82"},
      {"CR LF", "\r\n"},
      {"lines", "line 1\nline 2\r\n'); --\n"},
      {"control bytes", "\x01\x02\x07\x08\x1A\x1B[31m\x7F"},
      {"unicode quotes",
       "\xE2\x80\x99 \xE2\x80\x98 \xE2\x80\x9C \xE2\x80\x9D \xEF\xBC\x87 \xCA\xBC"},
      {"Windows-1252 quotes", "\x91x\x92 \x93y\x94"},
      {"replacement character", "\xEF\xBF\xBD"},
      {"empty-datagram text", "Len = 0"},
      {"empty datagram", ""},
      {"8192 quotes", Repeat("'", 8192)},
      {"8192 bytes of injection", Repeat("'); drop table syslog; -- /* ; */ %s \\ $$ ", 8192)},
      {"8192 invalid bytes", Repeat("\xFF", 8192)},
      {"8192 bytes of euro signs", Repeat("\xE2\x82\xAC", 8192)},
  };
  return messages;
}

// An empty datagram is expected as the text "Len = 0", the same row that the entry sending those
// words gives. Both go through StoredText, like all the others.
std::string Expected(const THostile& message) {
  return StoredText(message.Bytes.empty() ? "Len = 0" : message.Bytes);
}

class HostileMessages : public testing::TestWithParam<std::tuple<const char*, const char*>> {};

// Combine runs each database with both patterns. The suffix comes from searching the pattern for
// the quoted directive, which keeps the two names of one database distinct, as gtest requires.
INSTANTIATE_TEST_SUITE_P(
    DatabasesAndPatterns, HostileMessages,
    testing::Combine(testing::ValuesIn(AllDatabases),
                     testing::Values("insert into syslog(message) values (%s)",
                                     "insert into syslog(message) values ('%s')")),
    [](const auto& instance) {
      const std::string pattern = std::get<1>(instance.param);
      return std::string(std::get<0>(instance.param)) +
             (pattern.find("'%s'") != std::string::npos ? "Quoted" : "Bare");
    });

TEST_P(HostileMessages, EachIsStoredAsOneRowOfItsOwnText) {
  const std::unique_ptr<TRelayDatabase> database = MakeDatabase(std::get<0>(GetParam()));
  // The canary table is dropped first in case one is left over. Its single row shows later whether
  // a datagram ran as SQL.
  database->Run(
      "DROP TABLE IF EXISTS keep; CREATE TABLE keep (x TEXT); "
      "INSERT INTO keep VALUES ('canary')");
  // Read after the canary table is created, so that the comparison at the end sees only what the
  // datagrams changed.
  const std::string tablesBefore = database->TableNames();
  const auto [keys, password] = KeysWithSecret(*database, "Hostile-Pw-58c1");
  const int port = FreeUdpPort();
  TRelay relay(RelayIni(port, keys, std::get<1>(GetParam())));
  ASSERT_TRUE(relay.StartListening(port));

  // One at a time, so that a row too many or too few is pinned on its datagram.
  const TUdpSender sender(port);
  const std::vector<THostile>& messages = HostileCorpus();
  for (std::size_t i = 0; i < messages.size(); ++i) {
    sender.Send(messages[i].Bytes);
    std::size_t rows = 0;
    // The result of the wait is not checked because rows keeps the last count read: after a
    // timeout it is still at most i and the assertion below fails. For the first datagram the wait
    // ends at a count above 0, and exactly 1 is required. An extra row that arrives after this
    // reading breaks the count of the next round, or the size check after the stop.
    WaitUntil([&] { return (rows = database->RowCount()) > i; });
    ASSERT_EQ(rows, i + 1) << messages[i].Name;
  }
  ASSERT_TRUE(relay.Stop());

  // Read once the service has stopped. Each datagram was sent only after the row of the one before
  // it was seen, so rows and corpus can be compared by index.
  const std::vector<std::string> stored = database->Messages();
  ASSERT_EQ(stored.size(), messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    // The excerpt is escaped and limited to 200 characters, since a row may hold control bytes or
    // come from 8192 bytes.
    EXPECT_EQ(stored[i], Expected(messages[i]))
        << messages[i].Name << ": stored " << Escaped(stored[i]).substr(0, 200);
  }
  EXPECT_EQ(database->Query("SELECT x FROM keep"), "canary");
  EXPECT_EQ(database->TableNames(), tablesBefore);
  // No line beyond the start means that no datagram was logged as a failed statement.
  EXPECT_EQ(Texts(relay.LogLines()), std::vector<std::string>{"start"});
  EXPECT_TRUE(SecretNowhere(relay, password));
}

}  // namespace
}  // namespace zel::test
