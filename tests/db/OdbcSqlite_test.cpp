// TOdbcConnection / TOdbcCommand against the real SQLite3 ODBC driver on a
// database file in a temporary folder (WAL journal, as the samples use).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "StoredValues.h"
#include "db/OdbcConnection.h"

namespace zel {
namespace {

using test::Hex;
using Values = std::vector<std::string>;

// Creates a folder on construction and removes it with all it holds on destruction, so each test's
// database file lives exactly as long as its fixture.
class TTempFolder {
 public:
  TTempFolder() {
    const char* tmp = std::getenv("TMPDIR");
    // An unset and an empty TMPDIR both fall back to /tmp. mkdtemp overwrites the six X characters
    // in place, so the pattern must be a writable string, and it holds the real path afterwards.
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/zel-db-test-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
      throw std::runtime_error("mkdtemp failed");
    FPath = pattern;
  }
  ~TTempFolder() {
    std::error_code ignored;
    // The error_code overload reports failures without throwing, so a file that cannot be removed
    // does not end the test run from inside a destructor.
    std::filesystem::remove_all(FPath, ignored);
  }
  const std::string& Path() const { return FPath; }

 private:
  std::string FPath;
};

// Gives each test a new database file with an empty table t. Statements go through one shared
// command, while Query reads the file from another process and so sees only what was committed.
class OdbcSqliteTest : public testing::Test {
 protected:
  OdbcSqliteTest() {
    cn1.SetConnectionString(ConnectionString());
    // No Open is needed before this: executing on a closed connection opens it. Every test body
    // therefore starts with cn1 connected.
    Run("CREATE TABLE t(id INTEGER PRIMARY KEY, m TEXT)");
  }

  std::string ConnectionString() const {
    return "Driver=SQLite3;Database=" + FDatabase + ";JournalMode=WAL;SyncPragma=NORMAL";
  }

  void Run(std::string_view sql, const Values& values = {}) {
    cmd1.SetCommandText(sql);
    cmd1.Execute(values);
  }

  // Reads through the sqlite3 shell, not through the driver under test.
  std::string Query(const std::string& sql) const {
    // The statement stands in double quotes for the shell, so it may hold single quotes, as in m =
    // 'after', but no double quotes, dollar signs or backticks.
    const std::string command = "sqlite3 -batch -noheader '" + FDatabase + "' \"" + sql + "\"";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe)
      throw std::runtime_error("popen failed");
    std::string out;
    char buffer[4096];
    std::size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe.get())) > 0)
      out.append(buffer, n);
    // Only the last row's line feed goes. A last row that is itself empty still shows, as "a\n\n"
    // becomes "a\n".
    if (!out.empty() && out.back() == '\n')
      out.pop_back();
    return out;
  }

  // The order of these members matters: the path needs the folder, and the command needs the
  // connection. Destruction runs backwards, so the command and the connection are gone before the
  // folder is deleted.
  TTempFolder FFolder;
  std::string FDatabase = FFolder.Path() + "/test.db";
  TOdbcConnection cn1;
  TOdbcCommand cmd1{"cmd1", cn1};
};

TEST_F(OdbcSqliteTest, StoresEveryValueByteForByte) {
  cmd1.SetCommandText("INSERT INTO t(m) VALUES (?)");
  std::string expected;
  for (const auto& value : test::StoredValues()) {
    cmd1.Execute(Values{value.Bytes});
    // The IS NULL column tells an empty text from NULL, since hex() gives an empty string for
    // both: the empty value must read "|0", not "|1".
    expected += (expected.empty() ? "" : "\n") + Hex(value.Stored) + "|0";
  }
  EXPECT_EQ(Query("SELECT hex(m), m IS NULL FROM t ORDER BY id"), expected);
}

TEST_F(OdbcSqliteTest, BindsSeveralMarkersInOrder) {
  Run("CREATE TABLE three(a TEXT, b TEXT, c TEXT)");
  Run("INSERT INTO three VALUES (?, ?, ?)", {"first", "", "third;'"});
  Run("INSERT INTO three VALUES (?, ?, ?)", {"x", "y", "z"});
  // The same text twice, then a text with fewer markers on the same command.
  Run("INSERT INTO t(m) VALUES (? || '|' || ?)", {"same", "same"});
  Run("INSERT INTO t(m) VALUES (?)", {"one"});
  // The shell separates columns with "|", so the empty middle value shows as two bars in a row.
  EXPECT_EQ(Query("SELECT a, b, c FROM three ORDER BY rowid"), "first||third;'\nx|y|z");
  EXPECT_EQ(Query("SELECT m FROM t ORDER BY id"), "same|same\none");
}

TEST_F(OdbcSqliteTest, FailuresCarryTheDriversTrimmedMessageAndKeepTheConnection) {
  Run("CREATE TABLE u(k TEXT PRIMARY KEY)");
  Run("INSERT INTO u VALUES (?)", {"dup"});
  const struct {
    std::string_view Sql;
    std::string_view Expected;
  } cases[] = {
      {"INSERT INTO t(m) VALUS (?)", "syntax error"},
      {"INSERT INTO u VALUES (?)", "UNIQUE constraint failed"},
      {"INSERT INTO nosuch VALUES (?)", "no such table"},
  };
  // The second case fails because "dup" was inserted above. Each failure is followed by a good
  // insert on the same command, which gives the three "after" rows counted at the end.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Sql);
    try {
      Run(c.Sql, {"dup"});
      ADD_FAILURE() << "no failure";
    } catch (const EDatabaseError& e) {
      const std::string message = e.what();
      EXPECT_NE(message.find(c.Expected), std::string::npos) << message;
      // Finding the last character in this set would mean that a blank, full stop or line end was
      // left on the message.
      EXPECT_EQ(std::string_view(" .\r\n\t").find(message.back()), std::string_view::npos)
          << message;
      EXPECT_EQ(e.SqlState(), "HY000");  // SQLite's driver reports every error so
    }
    EXPECT_TRUE(cn1.Connected());
    Run("INSERT INTO t(m) VALUES (?)", {"after"});
  }
  EXPECT_EQ(Query("SELECT count(*) FROM t WHERE m = 'after'"), "3");
}

// A "?" the driver does not take as a marker would be stored as text and the
// value lost; one more than the values would be executed as NULL.
TEST_F(OdbcSqliteTest, AStatementWhoseMarkersAreNotTheValuesIsRefused) {
  // One value is passed each time, so 0 markers found selects the first explanation and 2 the
  // second.
  const std::string fewer = "; a \"?\" inside quotes or a comment is no parameter marker";
  const std::string more = "; a \"?\" written in the pattern is a parameter marker too";
  const struct {
    std::string_view Sql;
    int DriverMarkers;
    const std::string& Why;
  } cases[] = {
      {R"(INSERT INTO t(m) VALUES ("?"))", 0, fewer},
      {"INSERT INTO t(m) VALUES ('?')", 0, fewer},
      {"INSERT INTO t(m) VALUES (? || ?)", 2, more},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Sql);
    // Refused again for each execution, as long as the text stays.
    for (int attempt = 0; attempt < 2; ++attempt) {
      try {
        Run(c.Sql, {"message"});
        ADD_FAILURE() << "no failure";
      } catch (const EDatabaseError& e) {
        EXPECT_EQ(std::string(e.what()), "cmd1: the driver finds " +
                                             std::to_string(c.DriverMarkers) +
                                             " parameter markers in the statement instead of 1" +
                                             c.Why);
      }
    }
    EXPECT_TRUE(cn1.Connected());
  }
  EXPECT_EQ(Query("SELECT count(*) FROM t"), "0");
  // A quoted "?" is accepted as long as the driver's count matches the values: here it finds one
  // marker for one value, and the quoted one is stored as text.
  Run("INSERT INTO t(m) VALUES ('?' || ?)", {"fine"});
  EXPECT_EQ(Query("SELECT m FROM t"), "?fine");
}

TEST_F(OdbcSqliteTest, StatementsWithoutRowsOrWithRowsCanBeRepeated) {
  Run("INSERT INTO t(m) VALUES (?)", {"a"});
  // Repeating the pair shows that neither an update without effect nor a result left unread blocks
  // the next execution on the same command.
  for (int i = 0; i < 3; ++i) {
    Run("UPDATE t SET m = ? WHERE id = -1", {"none"});  // touches no row
    Run("SELECT m FROM t WHERE m = ?", {"a"});          // rows discarded
  }
  Run("INSERT INTO t(m) VALUES (?)", {"b"});
  EXPECT_EQ(Query("SELECT m FROM t ORDER BY id"), "a\nb");
}

TEST_F(OdbcSqliteTest, EmptyCommandTextFailsWithoutContactingTheDatabase) {
  cn1.Close();
  // With a driver that does not exist, an attempt to connect would fail with a different message,
  // so the exact text below proves that the command text is checked first.
  cn1.SetConnectionString("Driver={No Such Driver}");
  cmd1.SetCommandText("");
  try {
    cmd1.Execute(Values{"x"});
    FAIL() << "no failure";
  } catch (const EDatabaseError& e) {
    EXPECT_STREQ(e.what(), "cmd1: Missing CommandText property");
  }
  EXPECT_FALSE(cn1.Connected());
}

TEST_F(OdbcSqliteTest, ExecuteOpensAClosedConnectionAndCloseIsIdempotent) {
  cn1.Close();
  cn1.Close();
  EXPECT_FALSE(cn1.Connected());
  Run("INSERT INTO t(m) VALUES (?)", {"reopened"});
  EXPECT_TRUE(cn1.Connected());
  cn1.Open();  // already open: nothing happens
  Run("INSERT INTO t(m) VALUES (?)", {"again"});
  cn1.Close();
  EXPECT_FALSE(cn1.Connected());
  EXPECT_EQ(Query("SELECT m FROM t ORDER BY id"), "reopened\nagain");
}

TEST_F(OdbcSqliteTest, OpenFailuresGiveACleanMessageWithoutThePassword) {
  const std::string password = "TopSecret-7f3a";
  const std::string strings[] = {
      "Driver={No Such Driver};Uid=me;Pwd=" + password,
      "Driver=SQLite3;Database=" + FFolder.Path() + "/no/such/folder/x.db;Pwd=" + password,
      "",
  };
  for (const std::string& connectionString : strings) {
    SCOPED_TRACE(connectionString);
    cn1.Close();
    cn1.SetConnectionString(connectionString);
    for (int attempt = 0; attempt < 2; ++attempt) {
      try {
        // The first attempt opens directly, the second through an execution. The second also binds
        // the password as its value, so neither route may put it in the message.
        attempt == 0 ? cn1.Open() : Run("INSERT INTO t(m) VALUES (?)", {password});
        ADD_FAILURE() << "no failure";
      } catch (const EDatabaseError& e) {
        const std::string message = e.what();
        EXPECT_FALSE(message.empty());
        EXPECT_EQ(message.find(password), std::string::npos) << message;
        EXPECT_EQ(message.find("Pwd"), std::string::npos) << message;
        EXPECT_FALSE(e.Diagnostics().empty());
      }
      EXPECT_FALSE(cn1.Connected());
    }
  }
  // The next execution opens with a good string again.
  cn1.SetConnectionString(ConnectionString());
  Run("INSERT INTO t(m) VALUES (?)", {"recovered"});
  EXPECT_EQ(Query("SELECT m FROM t"), "recovered");
}

TEST_F(OdbcSqliteTest, ACommandOutlivingItsConnectionFailsCleanly) {
  // The connection is on the heap so that it can be destroyed first; as plain locals, the command
  // would go before it. The command must then throw instead of using the destroyed connection, and
  // the row already committed stays.
  auto connection = std::make_unique<TOdbcConnection>();
  connection->SetConnectionString(ConnectionString());
  TOdbcCommand command("cmd2", *connection);
  command.SetCommandText("INSERT INTO t(m) VALUES (?)");
  command.Execute(Values{"before"});
  connection.reset();
  EXPECT_THROW(command.Execute(Values{"after"}), EDatabaseError);
  EXPECT_EQ(Query("SELECT m FROM t"), "before");
}

}  // namespace
}  // namespace zel
