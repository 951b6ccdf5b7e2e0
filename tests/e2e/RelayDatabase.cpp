// Relay test databases: see RelayDatabase.h.
#include "tests/e2e/RelayDatabase.h"

#include <stdexcept>
#include <string_view>

#include "tests/e2e/RelayFixture.h"

namespace zel::test {

namespace {

// Creates the table syslog on three engines and reads it back for the tests. The constructors run
// the CREATE statement, on the two shared servers after dropping what an earlier test left.
// Everything that reads goes through Query, whose text is split into lines or parsed as a number.
// Messages are fetched as hexadecimal, so line breaks or '|' in them cannot upset the splitting.
// The two factories pick the class by its kind, and RelayIni composes the settings that point a
// service at the database.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  if (text.empty()) {
    return lines;
  }
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  lines.push_back(text.substr(start));
  return lines;
}

// Accepts upper-case digits only, as HexOf gives them: "4A" becomes 4 * 16 + 10 = 74, the byte
// 'J', whereas 'a' would count as 42. An odd digit at the end is ignored.
std::string FromHex(std::string_view hex) {
  const auto digit = [](char c) { return c <= '9' ? c - '0' : c - 'A' + 10; };
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes += static_cast<char>(digit(hex[i]) * 16 + digit(hex[i + 1]));
  }
  return bytes;
}

std::string TableSql(const std::string& id, const std::string& received,
                     const std::string& messageColumn) {
  // No semicolon at the end: MariaDB's table options must follow the closing parenthesis directly.
  return "CREATE TABLE syslog (id " + id + ", received " + received + ", " + messageColumn + ")";
}

}  // namespace

std::size_t TRelayDatabase::RowCount() const {
  return std::stoul(Query("SELECT count(*) FROM syslog"));
}

std::vector<std::string> TRelayDatabase::Messages() const {
  // A marker in front of every row keeps an empty message a line of its own.
  std::vector<std::string> messages;
  // The marker also tells a null from the stored text "NULL", which arrives as "x4E554C4C".
  for (const std::string& row :
       SplitLines(Query("SELECT coalesce(" + Engine().Concat({"'x'", Engine().HexOf("message")}) +
                        ", 'NULL') FROM syslog ORDER BY id"))) {
    messages.push_back(row == "NULL" ? row : FromHex(std::string_view(row).substr(1)));
  }
  return messages;
}

// The table must exist, as the DROP has no IF EXISTS. When a statement raises, those before it
// stay done, so syslog may then be missing.
void TRelayDatabase::ReplaceTable(const std::vector<std::string>& statements) const {
  Run("DROP TABLE syslog");
  for (const std::string& statement : statements) {
    Run(statement);
  }
}

bool TRelayDatabase::WaitForRows(std::size_t count, std::chrono::milliseconds timeout) const {
  // An error in a query ends the wait as an exception; it does not count as "not yet".
  return WaitUntil([&] { return RowCount() >= count; }, timeout);
}

TSqliteDatabase::TSqliteDatabase(const std::string& messageColumn) {
  Run(TableSql("INTEGER PRIMARY KEY AUTOINCREMENT",
               "TEXT NOT NULL DEFAULT (strftime('%Y-%m-%d %H:%M:%f', 'now'))", messageColumn));
}

std::string TSqliteDatabase::TableNames() const {
  return Query("SELECT name FROM sqlite_master ORDER BY name");
}

TPgDatabase::TPgDatabase(const std::string& messageColumn) {
  // The function outlives the table it served, so it needs a DROP of its own; otherwise the CREATE
  // FUNCTION in SlowInserts would fail on the shared cluster.
  Run("DROP TABLE IF EXISTS syslog; DROP FUNCTION IF EXISTS slow_insert CASCADE; " +
      TableSql("serial PRIMARY KEY", "timestamptz NOT NULL DEFAULT now()", messageColumn) +
      "; ALTER TABLE syslog OWNER TO " + FEngine.User());
}

void TPgDatabase::ReplaceTable(const std::vector<std::string>& statements) const {
  TRelayDatabase::ReplaceTable(statements);
  // A new table belongs to the account that created it, so the ownership given by the constructor
  // is lost with the old table and must be set again.
  Run("ALTER TABLE syslog OWNER TO " + FEngine.User());
}

std::string TPgDatabase::TableNames() const {
  return Query("SELECT tablename FROM pg_tables WHERE schemaname = 'public' ORDER BY tablename");
}

void TPgDatabase::SlowInserts() const {
  Run("CREATE FUNCTION slow_insert() RETURNS trigger LANGUAGE plpgsql AS "
      "$$ BEGIN PERFORM pg_sleep(3); RETURN NEW; END $$; "
      "CREATE TRIGGER slow BEFORE INSERT ON syslog FOR EACH ROW EXECUTE FUNCTION slow_insert()");
}

std::size_t TPgDatabase::SleepingInserts() const {
  // Counts every session of the cluster that is in pg_sleep, whatever statement called it.
  return std::stoul(Query("SELECT count(*) FROM pg_stat_activity WHERE wait_event = 'PgSleep'"));
}

TMariaDatabase::TMariaDatabase(const std::string& messageColumn) {
  // Dropping the table drops its triggers.
  Run("DROP TABLE IF EXISTS syslog; " +
      TableSql("bigint AUTO_INCREMENT PRIMARY KEY",
               "timestamp(3) NOT NULL DEFAULT current_timestamp(3)", messageColumn) +
      FEngine.TextTableOptions());
}

std::string TMariaDatabase::TableNames() const {
  return Query(
      "SELECT table_name FROM information_schema.tables WHERE table_schema = database() "
      "ORDER BY table_name");
}

void TMariaDatabase::SlowInserts() const {
  // A trigger may not return a result set, so the value of sleep goes into a variable instead of a
  // SELECT.
  Run("CREATE TRIGGER slow BEFORE INSERT ON syslog FOR EACH ROW SET @slept = sleep(3)");
}

std::size_t TMariaDatabase::SleepingInserts() const {
  return std::stoul(
      Query("SELECT count(*) FROM information_schema.processlist WHERE state = 'User sleep'"));
}

std::unique_ptr<TRelayDatabase> MakeDatabase(const std::string& kind,
                                             const std::string& messageColumn) {
  if (kind == "SQLite") {
    return std::make_unique<TSqliteDatabase>(messageColumn);
  }
  // An unknown kind ends here too, and raises std::invalid_argument.
  return MakeServerDatabase(kind, messageColumn);
}

std::unique_ptr<TServerDatabase> MakeServerDatabase(const std::string& kind,
                                                    const std::string& messageColumn) {
  if (kind == "PostgreSQL") {
    return std::make_unique<TPgDatabase>(messageColumn);
  }
  if (kind == "MariaDB") {
    return std::make_unique<TMariaDatabase>(messageColumn);
  }
  throw std::invalid_argument("no database of the kind " + kind);
}

std::string RelayIni(int port, const std::string& sqlKeys, const std::string& pattern,
                     const std::string& haltOnErrors) {
  // `sqlKeys` must end in a line break, or "Pattern=" would run on from the value of its last key.
  std::string ini = "[zel]\nBindingIP=127.0.0.1\nBindingPort=" + std::to_string(port) +
                    "\n\n[sql]\n" + sqlKeys + "Pattern=" + pattern + "\n";
  if (!haltOnErrors.empty()) {
    ini += "\n[sys]\nHaltOnErrors=" + haltOnErrors + "\n";
  }
  return ini;
}

}  // namespace zel::test
