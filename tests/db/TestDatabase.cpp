// The ODBC layer's test databases: see TestDatabase.h.
#include "TestDatabase.h"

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

class TSqliteDatabase final : public TTestDatabase {
 public:
  TSqliteDatabase() { FEngine.Query(Tables("INTEGER PRIMARY KEY")); }

  const TEngineDatabase& Engine() const override { return FEngine; }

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
    return {{"Driver=SQLite3;Database=" + FEngine.Folder().File("no/such/folder/x.db") +
                 ";Pwd=" + password,
             password, "connect failed"}};
  }

 private:
  TSqliteEngine FEngine;
};

class TPostgresDatabase final : public TTestDatabase {
 public:
  explicit TPostgresDatabase(std::string_view driver)
      : FDriver(driver), FEngine(SharedPg(), driver) {
    const std::string& user = FEngine.User();
    FEngine.Query("DROP TABLE IF EXISTS t, u, three; " + Tables("serial PRIMARY KEY") +
                  " ALTER TABLE t OWNER TO " + user + "; ALTER TABLE u OWNER TO " + user +
                  "; ALTER TABLE three OWNER TO " + user);
  }

  const TEngineDatabase& Engine() const override { return FEngine; }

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

  std::vector<TRefusedConnection> RefusedConnections() const override {
    const std::string connect = "Driver={" + FDriver +
                                "};Server=127.0.0.1;Database=" + FEngine.Database() +
                                ";Uid=" + FEngine.User() + ";";
    return {
        {connect + "Port=" + std::to_string(FreeLoopbackPort()) + ";Pwd=" + FEngine.Password(),
         FEngine.Password(), "onnect"},
        {connect + "Port=" + std::to_string(FEngine.Port()) + ";Pwd=Wrong-Pass-91c2",
         "Wrong-Pass-91c2", "password authentication failed"},
    };
  }

 private:
  std::string FDriver;
  TPgEngine FEngine;
};

// MariaDB's strings take backslash escapes, and its comments begin with "#" too.
class TMariaDatabase final : public TTestDatabase {
 public:
  TMariaDatabase() {
    FEngine.Query("DROP TABLE IF EXISTS t, u, three; " + Tables("int AUTO_INCREMENT PRIMARY KEY",
                                                                "varchar(100)",
                                                                FEngine.TextTableOptions()));
  }

  const TEngineDatabase& Engine() const override { return FEngine; }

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
                                "};Server=127.0.0.1;Database=" + FEngine.Database() +
                                ";User=" + FEngine.User() + ";";
    return {
        {connect + "Port=" + std::to_string(FreeLoopbackPort()) + ";Password=" + FEngine.Password(),
         FEngine.Password(), "Can't connect to server"},
        {connect + "Port=" + std::to_string(FEngine.Port()) + ";Password=Wrong-Pass-91c2",
         "Wrong-Pass-91c2", "Access denied"},
    };
  }

  // The driver refuses query time-outs (01S02, "Option value changed to
  // default (no timeout)"); the server keeps a limit of its own per session.
  std::string StatementTimeLimit(int seconds) const override {
    return "INITSTMT=SET max_statement_time=" + std::to_string(seconds) + ";";
  }

 private:
  TMariaDbEngine FEngine;
};

}  // namespace

const TServerEngine& TTestDatabase::Server() const {
  const auto* server = dynamic_cast<const TServerEngine*>(&Engine());
  if (server == nullptr) {
    throw std::logic_error("this database has no server");
  }
  return *server;
}

std::string TTestDatabase::StatementTimeLimit(int) const {
  return "";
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
