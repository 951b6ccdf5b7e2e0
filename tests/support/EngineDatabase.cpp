// The engines' databases: see EngineDatabase.h.
#include "EngineDatabase.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <utility>

#include "ServerProcess.h"

namespace zel::test {
namespace {

// Gives tests one way to handle SQLite, PostgreSQL and MariaDB: connection strings and ini keys,
// SQL fragments in each dialect, and means to disturb a writer. SQLite is driven through its
// command line shell, while the other two engines work on a server object. Writer sessions are
// found by asking the server for those of the engine's User(), and are then counted, ended or, on
// PostgreSQL, stopped by signal.
constexpr const char* kSqliteShell = "/usr/bin/sqlite3";

// The lines of `text`; none for "".
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    // Without a further newline find gives npos, which min turns into the text's size: for "1\n2"
    // the last line ends at 3, start becomes 4 and the loop ends.
    const std::size_t end = std::min(text.find('\n', start), text.size());
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// `text` as one word of the shell.
std::string ShellQuoted(std::string_view text) {
  std::string quoted = "'";
  for (const char c : text) {
    // Nothing can be escaped inside single quotes, so a quote closes the word, adds an escaped
    // quote and opens it again: a'b becomes 'a'\''b'.
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return quoted + "'";
}

}  // namespace

TPgServer& SharedPg() {
  // Constructed at the first call and then shared, so a run that never asks for PostgreSQL does
  // not create the server object.
  static TPgServer server;
  return server;
}

TMariaDbServer& SharedMariaDb() {
  static TMariaDbServer server;
  return server;
}

std::string TEngineDatabase::Concat(const std::vector<std::string_view>& parts) const {
  std::string sql;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    sql += std::string(i == 0 ? "" : " || ") + std::string(parts[i]);
  }
  return sql;
}

// ------------------------------------------------------------------ SQLite --

TSqliteEngine::TSqliteEngine(std::string_view fileName) : FPath(FFolder.File(fileName)) {
  // The WAL mode is stored in the database file, so connections opened later find it set.
  Query("PRAGMA journal_mode=WAL");
}

std::string TSqliteEngine::ConnectionString() const {
  return "Driver=" + std::string(kSqliteDriver) + ";Database=" + FPath +
         ";JournalMode=WAL;SyncPragma=NORMAL";
}

std::string TSqliteEngine::IniKeys() const {
  return "CSPattern=" + ConnectionString() + "\n";
}

// Each call runs a shell of its own, so no transaction or connection setting lasts from one call
// to the next.
std::string TSqliteEngine::Query(const std::string& sql) const {
  TProgramResult result = RunProgram(
      {kSqliteShell, "-batch", "-noheader", "-cmd", ".timeout 10000", FPath, sql}, FFolder.Path());
  // Any output on stderr counts as a failure, even with exit status 0.
  if (result.Status != 0 || !result.Err.empty()) {
    throw std::runtime_error("sqlite3 failed on \"" + sql + "\": " + result.Err);
  }
  // Only the shell's final newline goes, so a single value can be compared as it is.
  if (!result.Out.empty() && result.Out.back() == '\n') {
    result.Out.pop_back();
  }
  return result.Out;
}

std::string TSqliteEngine::HexOf(std::string_view column) const {
  return "hex(" + std::string(column) + ")";
}

TSqliteLock::TSqliteLock(const std::string& path) {
  // The shell holds the transaction open until its input ends.
  FShell = ::popen((std::string(kSqliteShell) + " " + ShellQuoted(path)).c_str(), "w");
  if (FShell != nullptr) {
    // In WAL mode an exclusive transaction keeps out other writers but not readers.
    std::fputs(".timeout 10000\nBEGIN EXCLUSIVE;\nSELECT 1;\n", FShell);
    // Without the flush the commands could stay in the stream's buffer until Release.
    std::fflush(FShell);
  }
}

void TSqliteLock::Release() {
  if (FShell != nullptr) {
    // pclose ends the shell's input and waits for its exit, so the lock is gone on return; the
    // null pointer then makes a second Release do nothing.
    std::fputs("COMMIT;\n", FShell);
    ::pclose(FShell);
    FShell = nullptr;
  }
}

// ---------------------------------------------------------- Server control --

TPausedSessions::TPausedSessions(std::vector<pid_t> pids) : FPids(std::move(pids)) {
  // No sessions at all counts as not paused.
  FPaused = !FPids.empty();
  for (const pid_t pid : FPids) {
    // kill comes before the && so that every session gets the signal even after one has failed. A
    // stopped process keeps its connection open but does not answer.
    FPaused = ::kill(pid, SIGSTOP) == 0 && FPaused;
  }
}

// The source is left without pids, so its Resume signals nothing and returns false.
TPausedSessions::TPausedSessions(TPausedSessions&& other) noexcept
    : FPids(std::exchange(other.FPids, {})), FPaused(std::exchange(other.FPaused, false)) {}

bool TPausedSessions::Resume() {
  bool resumed = !FPids.empty();
  for (const pid_t pid : FPids) {
    resumed = ::kill(pid, SIGCONT) == 0 && resumed;
  }
  FPids.clear();
  FPaused = false;
  return resumed;
}

// -------------------------------------------------------------- PostgreSQL --

TPgEngine::TPgEngine(TPgServer& server, std::string_view driver)
    : TServerEngineOn(server), FDriver(driver) {}

std::string TPgEngine::ConnectionString() const {
  return Server().ConnectionString(FDriver);
}

std::string TPgEngine::IniKeysForPort(int port) const {
  // User and password as arguments 1 and 0, as an administrator would keep them.
  return "CSPattern=Driver={" + FDriver + "};Server=127.0.0.1;Port=" + std::to_string(port) +
         ";Database=" + Database() + ";Uid=%1:s;Pwd=%0:s\nUserID=" + User() +
         "\nPassword=" + Password() + "\n";
}

// encode gives lower case digits; upper brings them in line with the hex() of the other engines.
std::string TPgEngine::HexOf(std::string_view column) const {
  return "upper(encode(convert_to(" + std::string(column) + ", 'UTF8'), 'hex'))";
}

// The conversion to UTC makes the text independent of the session's time zone. T and Z are quoted
// to stand for themselves, as in 2024-01-02T03:04:05.678Z.
std::string TPgEngine::IsoTime(std::string_view column) const {
  return "to_char(" + std::string(column) +
         R"( at time zone 'UTC', 'YYYY-MM-DD"T"HH24:MI:SS.MS"Z"'))";
}

std::size_t TPgEngine::WriterSessions() const {
  return std::stoul(
      Query("SELECT count(*) FROM pg_stat_activity WHERE usename = '" + User() + "'"));
}

// The backends are only signalled here, so a session may still be listed for a moment after the
// return.
void TPgEngine::EndWriterSessions() const {
  Query("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE usename = '" + User() + "'");
}

TPausedSessions TPgEngine::PauseWriterSessions() const {
  // The sessions are stopped once none of them is busy (for at most 5 s), so
  // that what hangs is the writer's next call, whichever it is: a backend
  // stopped half-way through a statement may also hold a page other sessions
  // wait for, which is a server hung whole, another case.
  const std::string sessions =
      "SELECT pid, state = 'idle' FROM pg_stat_activity WHERE usename = '" + User() + "'";
  std::vector<pid_t> pids;
  // 100 tries 50 ms apart make the 5 s. After the last one the sessions found then are stopped,
  // busy or not.
  for (int attempt = 0; attempt < 100; ++attempt) {
    // Starts afresh on each try, so sessions that have ended since are not signalled.
    pids.clear();
    bool busy = false;
    for (const std::string& row : Lines(Query(sessions))) {
      // A row looks like "1234|t": stoi stops at the bar, and what follows it tells whether the
      // session is idle. A null state gives an empty rest and counts as busy.
      pids.push_back(std::stoi(row));
      busy = busy || row.substr(row.find('|') + 1) != "t";
    }
    if (!pids.empty() && !busy) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return TPausedSessions(std::move(pids));
}

// ----------------------------------------------------------------- MariaDB --

TMariaDbEngine::TMariaDbEngine(TMariaDbServer& server) : TServerEngineOn(server) {}

std::string TMariaDbEngine::ConnectionString() const {
  return Server().ConnectionString();
}

std::string TMariaDbEngine::IniKeysForPort(int port) const {
  return "CSPattern=Driver={" + std::string(kMariaDbDriver) +
         "};Server=127.0.0.1;Port=" + std::to_string(port) + ";Database=" + Database() +
         ";User=%1:s;Password=%0:s;CHARSET=utf8mb4;INITSTMT=SET max_statement_time=30\nUserID=" +
         User() + "\nPassword=" + Password() + "\n";
}

std::string TMariaDbEngine::HexOf(std::string_view column) const {
  return "hex(" + std::string(column) + ")";  // of the column's own bytes, utf8mb4
}

// Replaces the || form, since MariaDB by default reads || as a logical or.
std::string TMariaDbEngine::Concat(const std::vector<std::string_view>& parts) const {
  std::string sql = "concat(";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    sql += std::string(i == 0 ? "" : ", ") + std::string(parts[i]);
  }
  return sql + ")";
}

// 23 characters are 19 for date and time, the point and three digits. Nothing is converted, so the
// Z holds only for values already in UTC.
std::string TMariaDbEngine::IsoTime(std::string_view column) const {
  // %f gives microseconds: the first three of its digits are the milliseconds.
  return "concat(left(date_format(" + std::string(column) + ", '%Y-%m-%dT%H:%i:%s.%f'), 23), 'Z')";
}

std::size_t TMariaDbEngine::WriterSessions() const {
  return std::stoul(
      Query("SELECT count(*) FROM information_schema.processlist WHERE user = '" + User() + "'"));
}

void TMariaDbEngine::EndWriterSessions() const {
  std::string kill;
  for (const std::string& id : Lines(
           Query("SELECT id FROM information_schema.processlist WHERE user = '" + User() + "'"))) {
    // Sessions 7 and 9 give "KILL CONNECTION 7;KILL CONNECTION 9;", sent as one text.
    kill += "KILL CONNECTION " + id + ";";
  }
  // With no session to end, no empty statement is sent.
  if (!kill.empty()) {
    Query(kill);
  }
}

}  // namespace zel::test
