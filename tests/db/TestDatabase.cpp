// The ODBC layer's test databases: see TestDatabase.h.
#include "TestDatabase.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "ServerProcess.h"

namespace zel::test {
namespace {

// The tables every test starts with; `id` is the database's type of a key
// numbered on insert.
std::string Tables(const std::string& id) {
  return "CREATE TABLE t(id " + id + ", m TEXT); CREATE TABLE u(k TEXT PRIMARY KEY); " +
         "CREATE TABLE three(id " + id + ", a TEXT, b TEXT, c TEXT);";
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

  std::vector<std::string_view> QuotedMarkers() const override {
    return {"INSERT INTO t(m) VALUES ($$?$$)", "INSERT INTO t(m) VALUES ($tag$?$tag$)",
            R"(INSERT INTO t(m) VALUES (E'it\'s ?'))", "INSERT INTO t(m) VALUES (/* ? */ 'c')",
            "INSERT INTO t(m) VALUES ('d') -- ?"};
  }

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

}  // namespace

TPgServer& Pg() {
  static TPgServer server;
  return server;
}

std::unique_ptr<TTestDatabase> OpenTestDatabase(std::string_view driver) {
  if (driver == kSqliteDriver) {
    return std::make_unique<TSqliteDatabase>();
  }
  return std::make_unique<TPostgresDatabase>(driver);
}

std::string DriverTestName(const testing::TestParamInfo<const char*>& info) {
  const std::string_view driver = info.param;
  if (driver == kSqliteDriver) {
    return "Sqlite";
  }
  return driver.find("ANSI") != std::string_view::npos ? "Ansi" : "Unicode";
}

}  // namespace zel::test
