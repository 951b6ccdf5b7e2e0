// The ODBC layer's test databases: see TestDatabase.h.
#include "TestDatabase.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "ServerProcess.h"

namespace zel::test {
namespace {

// The tables every test starts with; `id` is the database's type of a key
// numbered on insert, `key` its type of a text primary key, and `options`
// end each table's definition.
std::string Tables(const std::string& id, const std::string& key = "TEXT",
                   const std::string& options = "") {
  return "CREATE TABLE t(id " + id + ", m TEXT)" + options + "; CREATE TABLE u(k " + key +
         " PRIMARY KEY)" + options + "; CREATE TABLE three(id " + id + ", a TEXT, b TEXT, c TEXT)" +
         options + ";";
}

// `text` as one word of the shell.
std::string ShellQuoted(std::string_view text) {
  std::string quoted = "'";
  for (const char c : text) {
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return quoted + "'";
}

class TTempFolder {
 public:
  TTempFolder() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/zel-db-test-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("mkdtemp failed");
    }
    FPath = pattern;
  }
  ~TTempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(FPath, ignored);
  }
  TTempFolder(const TTempFolder&) = delete;
  TTempFolder& operator=(const TTempFolder&) = delete;
  const std::string& Path() const { return FPath; }

 private:
  std::string FPath;
};

class TSqliteDatabase final : public TTestDatabase {
 public:
  TSqliteDatabase() { Query(Tables("INTEGER PRIMARY KEY")); }

  std::string ConnectionString() const override {
    return "Driver=SQLite3;Database=" + FPath + ";JournalMode=WAL;SyncPragma=NORMAL";
  }

  std::string Query(const std::string& sql) const override {
    const std::string command =
        "sqlite3 -batch -noheader " + ShellQuoted(FPath) + " " + ShellQuoted(sql);
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
      throw std::runtime_error("popen failed");
    }
    std::string out;
    char buffer[4096];
    std::size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
      out.append(buffer, n);
    }
    if (pclose(pipe) != 0) {
      throw std::runtime_error("sqlite3 failed on: " + sql);
    }
    if (!out.empty() && out.back() == '\n') {
      out.pop_back();
    }
    return out;
  }

  std::string HexOf(std::string_view column) const override {
    return "hex(" + std::string(column) + ")";
  }

  // The SQLite driver reports every error as HY000.
  TFailureTexts Failures() const override {
    return {{"syntax error", "HY000"},
            {"UNIQUE constraint failed", "HY000"},
            {"no such table", "HY000"}};
  }

  // The driver takes a row at a time.
  TArrayFailureRows ArrayFailureRows() const override { return {2, 0}; }

  std::vector<std::string_view> QuotedMarkers() const override {
    return {R"(INSERT INTO t(m) VALUES ("?"))"};
  }

  std::vector<TRefusedConnection> RefusedConnections() const override {
    const std::string password = "Folder-Secret-2b9e";
    return {{"Driver=SQLite3;Database=" + FFolder.Path() + "/no/such/folder/x.db;Pwd=" + password,
             password, "connect failed"}};
  }

 private:
  TTempFolder FFolder;
  std::string FPath = FFolder.Path() + "/test.db";
};

class TPostgresDatabase final : public TTestDatabase {
 public:
  explicit TPostgresDatabase(std::string_view driver) : FDriver(driver) {
    if (!Pg().Running()) {
      Pg().Start();  // after a test that failed while it was stopped
    }
    const std::string& user = Pg().User();
    Pg().Query("DROP TABLE IF EXISTS t, u, three; " + Tables("serial PRIMARY KEY") +
               " ALTER TABLE t OWNER TO " + user + "; ALTER TABLE u OWNER TO " + user +
               "; ALTER TABLE three OWNER TO " + user);
  }

  std::string ConnectionString() const override { return Pg().ConnectionString(FDriver); }

  std::string Query(const std::string& sql) const override { return Pg().Query(sql); }

  std::string HexOf(std::string_view column) const override {
    return "upper(encode(convert_to(" + std::string(column) + ", 'UTF8'), 'hex'))";
  }

  TFailureTexts Failures() const override {
    return {{"syntax error", "42601"}, {"duplicate key", "23505"}, {"does not exist", "42P01"}};
  }

  // psqlODBC sends an array's rows in one go, and a failing row ends them all:
  // its status array marks every row failed, naming none.
  TArrayFailureRows ArrayFailureRows() const override { return {std::nullopt, std::nullopt}; }

  std::vector<std::string_view> QuotedMarkers() const override {
    return {"INSERT INTO t(m) VALUES ($$?$$)", "INSERT INTO t(m) VALUES ($tag$?$tag$)",
            R"(INSERT INTO t(m) VALUES (E'it\'s ?'))", "INSERT INTO t(m) VALUES (/* ? */ 'c')",
            "INSERT INTO t(m) VALUES ('d') -- ?"};
  }

  void StopServer() const override { Pg().Stop(); }
  void StartServer() const override { Pg().Start(); }
  void EndWriterSessions() const override {
    Pg().Query("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE usename = '" +
               Pg().User() + "'");
  }
  std::string SleepStatement() const override { return "SELECT pg_sleep(?::float)"; }

  std::vector<TRefusedConnection> RefusedConnections() const override {
    const std::string connect = "Driver={" + FDriver +
                                "};Server=127.0.0.1;Database=" + Pg().Database() +
                                ";Uid=" + Pg().User() + ";";
    return {
        {connect + "Port=" + std::to_string(FreeLoopbackPort()) + ";Pwd=" + Pg().Password(),
         Pg().Password(), "onnect"},
        {connect + "Port=" + std::to_string(Pg().Port()) + ";Pwd=Wrong-Pass-91c2",
         "Wrong-Pass-91c2", "password authentication failed"},
    };
  }

 private:
  std::string FDriver;
};

// Tables in utf8mb4, as a 4-byte character needs: the server's own default is
// latin1. MariaDB's "||" is OR, and its strings take backslash escapes.
class TMariaDatabase final : public TTestDatabase {
 public:
  TMariaDatabase() {
    if (!MariaDb().Running()) {
      MariaDb().Start();  // after a test that failed while it was stopped
    }
    MariaDb().Query("DROP TABLE IF EXISTS t, u, three; " + Tables("int AUTO_INCREMENT PRIMARY KEY",
                                                                  "varchar(100)",
                                                                  " CHARACTER SET utf8mb4"));
  }

  std::string ConnectionString() const override { return MariaDb().ConnectionString(); }

  std::string Query(const std::string& sql) const override { return MariaDb().Query(sql); }

  std::string HexOf(std::string_view column) const override {
    return "hex(" + std::string(column) + ")";
  }

  std::string Concat(const std::vector<std::string_view>& parts) const override {
    std::string sql = "concat(";
    for (std::size_t i = 0; i < parts.size(); ++i) {
      sql += std::string(i == 0 ? "" : ", ") + std::string(parts[i]);
    }
    return sql + ")";
  }

  TFailureTexts Failures() const override {
    return {{"error in your SQL syntax", "42000"},
            {"Duplicate entry", "23000"},
            {"doesn't exist", "42S02"}};
  }

  // The driver sends an array as one bulk statement, which stores all rows
  // or none, and leaves no row's status in the status array (every entry
  // 0x0101 after a failure); it prepares on the server at once, so a missing
  // table fails before the first row.
  TArrayFailureRows ArrayFailureRows() const override { return {std::nullopt, 0}; }

  std::vector<std::string_view> QuotedMarkers() const override {
    return {R"(INSERT INTO t(m) VALUES ("?"))", R"(INSERT INTO t(m) VALUES ('it\'s ?'))",
            "INSERT INTO t(m) VALUES (/* ? */ 'c')", "INSERT INTO t(m) VALUES ('d') -- ?",
            "INSERT INTO t(m) VALUES ('e') # ?"};
  }

  std::vector<TRefusedConnection> RefusedConnections() const override {
    const std::string connect = "Driver={" + std::string(kMariaDbDriver) +
                                "};Server=127.0.0.1;Database=" + MariaDb().Database() +
                                ";User=" + MariaDb().User() + ";";
    return {
        {connect + "Port=" + std::to_string(FreeLoopbackPort()) +
             ";Password=" + MariaDb().Password(),
         MariaDb().Password(), "Can't connect to server"},
        {connect + "Port=" + std::to_string(MariaDb().Port()) + ";Password=Wrong-Pass-91c2",
         "Wrong-Pass-91c2", "Access denied"},
    };
  }

  void StopServer() const override { MariaDb().Stop(); }
  void StartServer() const override { MariaDb().Start(); }
  void EndWriterSessions() const override {
    const std::string ids = MariaDb().Query(
        "SELECT id FROM information_schema.processlist WHERE user = '" + MariaDb().User() + "'");
    std::string kill;
    std::size_t start = 0;
    while (start < ids.size()) {
      const std::size_t end = std::min(ids.find('\n', start), ids.size());
      kill += "KILL CONNECTION " + ids.substr(start, end - start) + ";";
      start = end + 1;
    }
    if (!kill.empty()) {
      MariaDb().Query(kill);
    }
  }
  std::string SleepStatement() const override { return "SELECT sleep(?)"; }
  // The driver refuses query time-outs (01S02, "Option value changed to
  // default (no timeout)"); the server keeps a limit of its own per session.
  std::string StatementTimeLimit(int seconds) const override {
    return "INITSTMT=SET max_statement_time=" + std::to_string(seconds) + ";";
  }
};

}  // namespace

std::string TTestDatabase::Concat(const std::vector<std::string_view>& parts) const {
  std::string sql;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    sql += std::string(i == 0 ? "" : " || ") + std::string(parts[i]);
  }
  return sql;
}

void TTestDatabase::StopServer() const {
  throw std::logic_error("this database has no server to stop");
}

void TTestDatabase::StartServer() const {
  throw std::logic_error("this database has no server to start");
}

void TTestDatabase::EndWriterSessions() const {
  throw std::logic_error("this database has no sessions to end");
}

std::string TTestDatabase::SleepStatement() const {
  throw std::logic_error("this database has no statement that sleeps");
}

std::string TTestDatabase::StatementTimeLimit(int) const {
  return "";
}

TMariaDbServer& MariaDb() {
  static TMariaDbServer server;
  return server;
}

TPgServer& Pg() {
  static TPgServer server;
  return server;
}

std::unique_ptr<TTestDatabase> OpenTestDatabase(std::string_view driver) {
  if (driver == kSqliteDriver) {
    return std::make_unique<TSqliteDatabase>();
  }
  if (driver == kMariaDbDriver) {
    return std::make_unique<TMariaDatabase>();
  }
  return std::make_unique<TPostgresDatabase>(driver);
}

std::string DriverTestName(const testing::TestParamInfo<const char*>& info) {
  const std::string_view driver = info.param;
  if (driver == kSqliteDriver) {
    return "Sqlite";
  }
  if (driver == kMariaDbDriver) {
    return "MariaDb";
  }
  return driver.find("ANSI") != std::string_view::npos ? "Ansi" : "Unicode";
}

}  // namespace zel::test
