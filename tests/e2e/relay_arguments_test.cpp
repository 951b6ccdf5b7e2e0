// The relay end to end, the statement pattern's arguments: the sender's
// address and port, the time of receipt, facility and severity, and the
// fields of the syslog header (read in the sender time zone), stored on
// SQLite, PostgreSQL and MariaDB, in autocommit and with group commit (where
// the sender comes from the batch's own records, and rows may go as arrays).
//
// The recommended tables are read from docs/configuration.md: each test creates exactly
// the table a block of that page gives and stores through exactly its Pattern=, so
// the documentation and what is tested cannot drift apart; the Debian
// package's table and pattern are checked to be the page's package table,
// which is stored through too.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "relay/StatementArguments.h"
#include "tests/e2e/RelayDatabase.h"
#include "tests/e2e/RelayFixture.h"

namespace zel::test {
namespace {

using TClock = std::chrono::system_clock;

// The example of a block "<!-- recommended table: <kind> -->" (or
// "<!-- package table: SQLite -->"): the Pattern= of the ini block after it,
// and the statements of the sql block after that which create the table and
// its indexes (not the account's).
struct TRecommendedTable {
  std::string Pattern;
  std::vector<std::string> Statements;
};

std::string Lower(std::string text) {
  for (char& c : text) {
    c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return text;
}

// The lines of the fenced block of `language` that starts after `from`.
std::string FencedBlock(const std::string& text, std::size_t& from, const std::string& language) {
  const std::string opening = "```" + language + "\n";
  const std::size_t start = text.find(opening, from);
  const std::size_t end = start == std::string::npos ? start : text.find("```", start + 3);
  if (end == std::string::npos) {
    ADD_FAILURE() << "no ```" << language << " block";
    return {};
  }
  from = end + 3;
  return text.substr(start + opening.size(), end - start - opening.size());
}

// The statements of an SQL script that create a table or an index, as
// written; lines of "--" comments left out.
std::vector<std::string> CreateStatements(const std::string& script) {
  std::string code;
  std::istringstream lines(script);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("--")) {
      code += line + "\n";
    }
  }
  std::vector<std::string> statements;
  std::istringstream parts(code);
  for (std::string statement; std::getline(parts, statement, ';');) {
    statement.erase(0, statement.find_first_not_of(" \n"));
    const std::string lower = Lower(statement);
    if (lower.starts_with("create table") || lower.starts_with("create index")) {
      statements.push_back(statement);
    }
  }
  return statements;
}

std::string FileText(const std::string& path) {
  std::ifstream file(path);
  EXPECT_TRUE(file.is_open()) << path;
  return {std::istreambuf_iterator<char>(file), {}};
}

// The configuration page's table after "<!-- <which> table: <kind> -->".
TRecommendedTable ReadmeTable(const std::string& which, const std::string& kind) {
  const std::string page = FileText(ZEL_CONFIGURATION_DOC_PATH);
  std::size_t at = page.find("<!-- " + which + " table: " + kind + " -->");
  TRecommendedTable table;
  if (at == std::string::npos) {
    ADD_FAILURE() << "docs/configuration.md has no " << which << " table for " << kind;
    return table;
  }
  std::istringstream ini(FencedBlock(page, at, "ini"));
  for (std::string line; std::getline(ini, line);) {
    if (line.starts_with("Pattern=")) {
      table.Pattern = line.substr(8);
    }
  }
  table.Statements = CreateStatements(FencedBlock(page, at, "sql"));
  EXPECT_FALSE(table.Pattern.empty()) << kind;
  EXPECT_FALSE(table.Statements.empty()) << kind;
  return table;
}

TRecommendedTable RecommendedTable(const std::string& kind) {
  return ReadmeTable("recommended", kind);
}

std::string Utc(TClock::time_point time) {
  std::array<char, kTimeTextSize> text;
  return std::string(FormatUtcMilliseconds(time, text));
}

// The rows of syslog, `count` fields each.
std::vector<std::vector<std::string>> Rows(const TRelayDatabase& database,
                                           const std::string& columns, std::size_t count) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream lines(database.Query("SELECT " + columns + " FROM syslog ORDER BY id"));
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> fields;
    std::istringstream parts(line);
    for (std::string field; std::getline(parts, field, '|');) {
      fields.push_back(field == "NULL" ? "" : field);  // a null, as each client prints it
    }
    fields.resize(count);
    rows.push_back(std::move(fields));
  }
  return rows;
}

// A datagram of the burst and what its arguments 4 to 13 are.
struct TSent {
  std::string Bytes;
  std::string Facility;  // empty: no valid priority, stored as null
  std::string Severity;
  // 6 to 13: hostname, app-name, procid, msgid, reported time, structured
  // data, body, format; empty: stored as null (the body never is).
  std::array<std::string, 8> Header;
};

// The zone the relay reads header times without an offset in.
constexpr const char* kSenderZone = "Europe/Berlin";

// "Oct 11 22:14:15" in Berlin (summer time, two hours ahead of UTC) in the
// latest year that puts it no more than 31 days after now.
std::string OctoberEleventh() {
  const auto now = TClock::now();
  int year = static_cast<int>(
      std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(now)).year());
  const auto in = [](int y) {
    return std::chrono::sys_days(std::chrono::year(y) / 10 / 11) + std::chrono::hours(20) +
           std::chrono::minutes(14) + std::chrono::seconds(15);
  };
  if (in(year) > now + std::chrono::days(31)) {
    --year;
  }
  return std::to_string(year) + "-10-11T20:14:15.000Z";
}

// Sent as one burst, so that group commit takes several in one batch.
const std::vector<TSent>& Burst() {
  static const std::vector<TSent> sent = {
      {"<13>Oct 11 22:14:15 fw1 sshd[42]: accepted",
       "1",
       "5",
       {"fw1", "sshd", "42", "", OctoberEleventh(), "", "accepted", "3164"}},
      {"<0>lowest", "0", "0", {"", "", "", "", "", "", "lowest", ""}},
      {"<191>highest", "23", "7", {"", "", "", "", "", "", "highest", ""}},
      {"<192>beyond the highest", "", "", {"", "", "", "", "", "", "<192>beyond the highest", ""}},
      {"<1234>four digits", "", "", {"", "", "", "", "", "", "<1234>four digits", ""}},
      {"no priority at all", "", "", {"", "", "", "", "", "", "no priority at all", ""}},
      {"", "", "", {"", "", "", "", "", "", "Len = 0", ""}},  // stored as "Len = 0"
      {"<165>1 2026-12-14T10:41:07.003+01:00 web1 myapp 1234 ID47 [ex@32473 a=\"b\"] hello",
       "20",
       "5",
       {"web1", "myapp", "1234", "ID47", "2026-12-14T09:41:07.003Z", "[ex@32473 a=\"b\"]", "hello",
        "5424"}},
      // No offset: Berlin's winter time, an hour ahead of UTC.
      {"<38>Dec 14 2026 10:41:07 fw2 su: in Berlin",
       "4",
       "6",
       {"fw2", "su", "", "", "2026-12-14T09:41:07.000Z", "", "in Berlin", "3164"}},
  };
  return sent;
}

std::string Stored(const TSent& sent) {
  return sent.Bytes.empty() ? "Len = 0" : sent.Bytes;
}

// A statement as a comparison sees it: lower case, one blank for each run
// of blanks, and "if not exists" left out.
std::string Normalized(const std::string& statement) {
  std::string text;
  for (const char c : Lower(statement)) {
    const bool blank = c == ' ' || c == '\n' || c == '\t';
    if (!blank) {
      text += c;
    } else if (!text.empty() && text.back() != ' ') {
      text += ' ';
    }
  }
  for (std::size_t at; (at = text.find("if not exists ")) != std::string::npos;) {
    text.erase(at, 14);
  }
  return text;
}

// The Debian package (and run.sh's demo) set up the package table of docs/configuration.md:
// its zellog.ini has the same Pattern=, its syslog.sql the same table.
TEST(RecommendedTables, ThePackageSetsUpTheDocumentedPackageTable) {
  const TRecommendedTable readme = ReadmeTable("package", "SQLite");
  std::istringstream ini(FileText(ZEL_PACKAGE_DIR "/zellog.ini"));
  std::string pattern;
  for (std::string line; std::getline(ini, line);) {
    if (line.starts_with("Pattern=")) {
      pattern = line.substr(8);
    }
  }
  EXPECT_EQ(pattern, readme.Pattern);
  const std::vector<std::string> package =
      CreateStatements(FileText(ZEL_PACKAGE_DIR "/syslog.sql"));
  ASSERT_EQ(package.size(), readme.Statements.size());
  for (std::size_t i = 0; i < package.size(); ++i) {
    EXPECT_EQ(Normalized(package[i]), Normalized(readme.Statements[i]));
  }
}

// Database kind and [sql] GroupCommit.
class RelayArguments : public testing::TestWithParam<std::tuple<const char*, int>> {
 protected:
  // Starts the relay on `database` with `pattern`, sends the burst, waits for
  // its rows and stops the relay; the time before the sending in `before`,
  // the time the rows were there in `after`, the sending port in
  // `senderPort`.
  void StoreBurst(const TRelayDatabase& database, const std::string& pattern, std::string& before,
                  std::string& after, int& senderPort) {
    const int port = FreeUdpPort();
    const int groupCommit = std::get<1>(GetParam());
    const std::string keys =
        database.IniKeys() + "GroupCommit=" + std::to_string(groupCommit) + "\n";
    std::string ini = RelayIni(port, keys, pattern);
    ini.insert(ini.find("[zel]\n") + 6, "SenderTimeZone=" + std::string(kSenderZone) + "\n");
    TRelay relay(ini);
    ASSERT_TRUE(relay.StartListening(port));
    const TUdpSender sender(port);
    senderPort = sender.Port();
    before = Utc(TClock::now());
    for (const TSent& sent : Burst()) {
      sender.Send(sent.Bytes);
    }
    // A datagram over loopback may reach the socket a little after its send
    // returned (the kernel finishes delivering it later): the window ends
    // once the rows are there.
    ASSERT_TRUE(database.WaitForRows(Burst().size()))
        << database.RowCount() << " rows; activity log:\n"
        << relay.LogFileText();
    after = Utc(TClock::now());
    ASSERT_TRUE(relay.Stop());
    EXPECT_EQ(Texts(relay.LogLines()), std::vector<std::string>{"start"});
  }
};

INSTANTIATE_TEST_SUITE_P(Databases, RelayArguments,
                         testing::Combine(testing::ValuesIn(AllDatabases), testing::Values(0, 8)),
                         [](const auto& instance) {
                           return std::string(std::get<0>(instance.param)) +
                                  (std::get<1>(instance.param) == 0 ? "_Autocommit"
                                                                    : "_GroupCommit");
                         });

// The columns of the recommended tables, arguments 1 to 13 (the message is
// read byte for byte on its own).
const char* const kColumns =
    "host, port, facility, severity, hostname, app_name, procid, msgid, structured_data, body, "
    "format";

// The recommended table and pattern store every argument as the
// database's own types: the times of receipt and of the header, the sender,
// the priority's parts, the header's fields.
TEST_P(RelayArguments, RecommendedTableOfTheReadmeStoresEveryColumn) {
  const std::string kind = std::get<0>(GetParam());
  const TRecommendedTable table = RecommendedTable(kind);
  const std::unique_ptr<TRelayDatabase> database = MakeDatabase(kind);
  database->ReplaceTable(table.Statements);
  std::string before;
  std::string after;
  int senderPort = 0;
  ASSERT_NO_FATAL_FAILURE(StoreBurst(*database, table.Pattern, before, after, senderPort));

  const auto rows = Rows(
      *database,
      database->IsoTime("received") + ", " + database->IsoTime("reported") + ", " + kColumns, 13);
  const std::vector<std::string> messages = database->Messages();
  ASSERT_EQ(rows.size(), Burst().size());
  ASSERT_EQ(messages.size(), Burst().size());
  // MariaDB's inet6 holds an IPv4 address in its mapped form.
  const std::string host = kind == "MariaDB" ? "::ffff:127.0.0.1" : "127.0.0.1";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const TSent& sent = Burst()[i];
    SCOPED_TRACE(Stored(sent));
    const std::vector<std::string>& row = rows[i];
    EXPECT_EQ(messages[i], Stored(sent));
    EXPECT_GE(row[0], before);
    EXPECT_LE(row[0], after);
    EXPECT_EQ(row[1], sent.Header[4]);
    EXPECT_EQ(row[2], host);
    EXPECT_EQ(row[3], std::to_string(senderPort));
    EXPECT_EQ(row[4], sent.Facility);
    EXPECT_EQ(row[5], sent.Severity);
    const std::array<std::size_t, 7> fields = {0, 1, 2, 3, 5, 6, 7};  // of Header, less the time
    for (std::size_t f = 0; f < fields.size(); ++f) {
      EXPECT_EQ(row[6 + f], sent.Header[fields[f]]) << "argument " << 6 + fields[f];
    }
  }
  if (kind == "SQLite") {
    // Numbers, not texts that look like numbers.
    EXPECT_EQ(database->Query(
                  "SELECT count(*) FROM syslog WHERE typeof(facility) NOT IN ('integer', 'null') "
                  "OR typeof(severity) NOT IN ('integer', 'null') OR typeof(port) != 'integer' "
                  "OR typeof(format) NOT IN ('integer', 'null')"),
              "0");
  }
}

// The package's table, smaller and on SQLite only: the time of receipt, the
// sender and the priority's parts.
class PackageTable : public RelayArguments {};

INSTANTIATE_TEST_SUITE_P(Databases, PackageTable,
                         testing::Combine(testing::Values("SQLite"), testing::Values(0, 8)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param)) +
                                  (std::get<1>(info.param) == 0 ? "_Autocommit" : "_GroupCommit");
                         });

TEST_P(PackageTable, AsDocumentedStoresItsColumns) {
  const std::string kind = std::get<0>(GetParam());
  const TRecommendedTable table = ReadmeTable("package", kind);
  const std::unique_ptr<TRelayDatabase> database = MakeDatabase(kind);
  database->ReplaceTable(table.Statements);
  std::string before;
  std::string after;
  int senderPort = 0;
  ASSERT_NO_FATAL_FAILURE(StoreBurst(*database, table.Pattern, before, after, senderPort));

  const auto rows = Rows(*database, "received, host, facility, severity", 4);
  const std::vector<std::string> messages = database->Messages();
  ASSERT_EQ(rows.size(), Burst().size());
  ASSERT_EQ(messages.size(), Burst().size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const TSent& sent = Burst()[i];
    SCOPED_TRACE(Stored(sent));
    EXPECT_EQ(messages[i], Stored(sent));
    EXPECT_GE(rows[i][0], before);
    EXPECT_LE(rows[i][0], after);
    EXPECT_EQ(rows[i][1], "127.0.0.1");
    EXPECT_EQ(rows[i][2], sent.Facility);
    EXPECT_EQ(rows[i][3], sent.Severity);
  }
  // Numbers, not texts that look like numbers.
  EXPECT_EQ(database->Query("SELECT count(*) FROM syslog WHERE typeof(facility) NOT IN "
                            "('integer', 'null') OR typeof(severity) NOT IN ('integer', 'null')"),
            "0");
}

// Directives without an index take the arguments in order: each one's text
// exactly, the sending socket's port included, an absent header field as an
// empty text.
TEST_P(RelayArguments, EveryArgumentIsBoundAsItsText) {
  const std::string kind = std::get<0>(GetParam());
  const std::unique_ptr<TRelayDatabase> database = MakeDatabase(kind);
  const std::string id = kind == "SQLite"       ? "INTEGER PRIMARY KEY"
                         : kind == "PostgreSQL" ? "serial PRIMARY KEY"
                                                : "bigint AUTO_INCREMENT PRIMARY KEY";
  database->ReplaceTable({"CREATE TABLE syslog (id " + id +
                          ", message TEXT, host TEXT, port TEXT, received TEXT, facility TEXT, "
                          "severity TEXT, hostname TEXT, app_name TEXT, procid TEXT, msgid TEXT, "
                          "reported TEXT, structured_data TEXT, body TEXT, format TEXT)"});
  std::string before;
  std::string after;
  int senderPort = 0;
  ASSERT_NO_FATAL_FAILURE(StoreBurst(
      *database,
      "insert into syslog (message, host, port, received, facility, severity, hostname, app_name, "
      "procid, msgid, reported, structured_data, body, format) "
      "values (%s, %s, '%s', %s, %s, %s, %s, %s, %s, %s, %s, %s, %s, %s)",
      before, after, senderPort));

  const auto rows = Rows(*database,
                         "host, port, received, facility, severity, hostname, app_name, procid, "
                         "msgid, reported, structured_data, body, format",
                         13);
  ASSERT_EQ(rows.size(), Burst().size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const TSent& sent = Burst()[i];
    SCOPED_TRACE(Stored(sent));
    EXPECT_EQ(rows[i][0], "127.0.0.1");
    EXPECT_EQ(rows[i][1], std::to_string(senderPort));
    EXPECT_GE(rows[i][2], before);
    EXPECT_LE(rows[i][2], after);
    EXPECT_EQ(rows[i][3], sent.Facility);
    EXPECT_EQ(rows[i][4], sent.Severity);
    for (std::size_t f = 0; f < sent.Header.size(); ++f) {
      EXPECT_EQ(rows[i][5 + f], sent.Header[f]) << "argument " << 6 + f;
    }
  }
}

}  // namespace
}  // namespace zel::test
