// The relay end to end, failures: what the service writes to its activity log
// (time-stamped lines), to the event log and in its status reports when the
// connection, the binding or a statement fails, with and without the
// halt-on-errors flag; and that the password shows up nowhere.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "relay/RelayCounts.h"
#include "service/ControlProtocol.h"
#include "tests/e2e/RelayDatabase.h"
#include "tests/e2e/RelayFixture.h"

namespace zel::test {
namespace {

constexpr const char* BindFailed = "Could not bind socket. Address and port are already in use.";

// Every line carries its time stamp.
void ExpectStamped(const TRelay& relay) {
  for (const TLogLine& line : relay.LogLines()) {
    EXPECT_FALSE(line.Stamp.empty()) << line.Text;
  }
}

// After running: the reports of a service that a failure stops end in
// stopped, saying which failure (`why`, its first activity-log line); the
// process exits with the failure stop's exit code, and nothing is printed.
// Every further stop handed over before the service thread ended (a binding
// failure after a connection failure at start, failures of datagrams that
// were still handled) reports stop pending and stopped once more, and the
// first failure stays the reason.
void ExpectStopsByItself(TRelay& relay, const std::string& why) {
  std::vector<std::uint32_t> states = relay.StatesUntilStopped();
  EXPECT_EQ(relay.WaitForExit(states), std::optional<int>(FailureStopExitCode));
  EXPECT_TRUE(StoppedAfter(relay, why));
  std::string shown;
  for (const std::uint32_t state : states) {
    shown += " " + std::to_string(state);
  }
  ASSERT_GE(states.size(), 2u) << shown;
  EXPECT_EQ(states[0], StateStopPending) << shown;
  EXPECT_EQ(states.back(), StateStopped) << shown;
  EXPECT_TRUE(std::all_of(states.begin(), states.end(), [](std::uint32_t state) {
    return state == StateStopPending || state == StateStopped;
  })) << shown;
  EXPECT_EQ(relay.Service().Child().Stdout(), "");
  EXPECT_EQ(relay.Service().Child().Stderr(), "");
}

TEST(RelayStart, RefusedConnectionIsLoggedAndStopsWithoutShowingThePassword) {
  const TPgDatabase running;  // for the wrong password
  const std::string password = "Pw-7f3a-NeverShown";
  const struct {
    const char* Name;
    std::string Keys;
    const char* Message;  // a part of the driver's message
  } cases[] = {
      {"nothing listens",
       "CSPattern=Driver={PostgreSQL Unicode};Server=127.0.0.1;Port=" +
           std::to_string(FreeLoopbackPort()) + ";Database=logs;Uid=%1:s;Pwd=%0:s\nUserID=writer\n",
       "Connection refused"},
      {"wrong password",
       "CSPattern=Driver={PostgreSQL Unicode};Server=127.0.0.1;Port=" +
           std::to_string(SharedPg().Port()) + ";Database=" + SharedPg().Database() +
           ";Uid=%1:s;Pwd=%0:s\nUserID=" + SharedPg().User() + "\n",
       "password authentication failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const int port = FreeUdpPort();
    TRelay relay(RelayIni(port, c.Keys + "Password=" + password + "\n", InsertPattern));
    ASSERT_TRUE(relay.Start());
    ExpectStopsByItself(relay, "sql connection failed");

    const TTexts log = Texts(relay.LogLines());
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0], "start");
    EXPECT_EQ(log[1], "sql connection failed");
    EXPECT_NE(log[2].find(c.Message), std::string::npos) << log[2];
    ExpectStamped(relay);

    EXPECT_TRUE(SecretNowhere(relay, password));
  }
}

TEST(RelayStart, TakenPortIsLoggedAndStopsUnlessHaltOnErrorsIsOff) {
  for (const char* halt : {"", "0"}) {
    SCOPED_TRACE(std::string("HaltOnErrors=") + halt);
    const TSqliteDatabase database;
    const int port = FreeUdpPort();
    const TUdpPortHolder taken(port);
    TRelay relay(RelayIni(port, database.IniKeys(), InsertPattern, halt));
    ASSERT_TRUE(relay.Start());
    const std::string portText = std::to_string(port);
    EXPECT_EQ(relay.WaitForLog(3), (TTexts{"start", "udp binding port " + portText + " failed",
                                           std::string(BindFailed) + " 127.0.0.1 port " + portText +
                                               ": Address already in use"}));
    ExpectStamped(relay);
    if (*halt == '\0') {
      ExpectStopsByItself(relay, "udp binding port " + std::to_string(port) + " failed");
    } else {
      // Not listening, but answering control requests.
      EXPECT_TRUE(relay.StillRunning());
      EXPECT_TRUE(relay.Stop());
    }
  }
}

// A port that another socket holds at the start, with HaltOnErrors=0: the
// two lines, and the service runs, its status saying that it does not listen
// and why (the counts after those words, without "queued": no group commit).
// Once the port is free it is bound within a retry interval (5 s), a line
// says so, the words are the counts alone again, and a datagram is stored.
TEST(RelayStart, ATakenPortIsTriedAgainUntilItIsBound) {
  const TSqliteDatabase database;
  const int port = FreeUdpPort();
  std::optional<TUdpPortHolder> taken(std::in_place, port);
  TRelay relay(RelayIni(port, database.IniKeys(), InsertPattern, "0"));
  ASSERT_TRUE(relay.Start());
  const std::string portText = std::to_string(port);
  ASSERT_EQ(relay.WaitForLog(3), (TTexts{"start", "udp binding port " + portText + " failed",
                                         std::string(BindFailed) + " 127.0.0.1 port " + portText +
                                             ": Address already in use"}));
  const std::string deaf =
      "running: not listening on 127.0.0.1:" + portText + ": Address already in use; ";
  const std::optional<std::string> words = relay.Service().WaitForRefresh(
      [&](const std::string& text) { return text.starts_with(deaf); });
  ASSERT_TRUE(words.has_value()) << "status words: " << StatusWords(relay.Messages().back());
  const std::optional<TRelayCounts> counts = FindRelayCounts(*words);
  ASSERT_TRUE(counts.has_value()) << *words;
  EXPECT_FALSE(counts->Queueing) << *words;
  EXPECT_EQ(words->find(" queued"), std::string::npos) << *words;

  const auto freed = std::chrono::steady_clock::now();
  taken.reset();
  ASSERT_TRUE(relay.Service().WaitForRefresh([](const std::string& text) {
    return text.starts_with("running: 0 received, ");
  })) << "the words still say it does not listen";
  EXPECT_LE(std::chrono::steady_clock::now() - freed, 8s) << "bound later than one retry";
  EXPECT_TRUE(UdpPortBound(port));
  EXPECT_EQ(relay.WaitForLog(4).back(), "listening on 127.0.0.1:" + portText);
  TUdpSender(port).Send("<13>Oct 11 22:14:15 fw1 sshd[42]: heard at last");
  ASSERT_TRUE(database.WaitForRows(1));
  EXPECT_TRUE(relay.Stop());
  EXPECT_EQ(relay.LogLines().size(), 4u);
  ExpectStamped(relay);
}

// A sender time zone that does not load fails the start-up like the
// connection: two lines, then a stop unless HaltOnErrors=0, with which the
// service relays and reads header times in its own zone.
TEST(RelayStart, AnUnknownSenderTimeZoneIsLoggedAndStopsUnlessHaltOnErrorsIsOff) {
  for (const char* halt : {"", "0"}) {
    SCOPED_TRACE(std::string("HaltOnErrors=") + halt);
    const TSqliteDatabase database;
    const int port = FreeUdpPort();
    std::string ini = RelayIni(port, database.IniKeys(), InsertPattern, halt);
    ini.insert(ini.find("[zel]\n") + 6, "SenderTimeZone=Mars/Olympus_Mons\n");
    TRelay relay(ini);
    // With halting on, the stop may come before the port is bound.
    ASSERT_TRUE(*halt == '\0' ? relay.Start() : relay.StartListening(port));
    EXPECT_EQ(relay.WaitForLog(3), (TTexts{"start", "sender time zone failed",
                                           "Unknown time zone \"Mars/Olympus_Mons\""}));
    ExpectStamped(relay);
    if (*halt == '\0') {
      ExpectStopsByItself(relay, "sender time zone failed");
    } else {
      TUdpSender(port).Send("<13>Oct 11 22:14:15 fw1 sshd[42]: accepted");
      ASSERT_TRUE(database.WaitForRows(1));
      EXPECT_TRUE(relay.Stop());
      EXPECT_EQ(relay.LogLines().size(), 3u);
    }
  }
}

// No zellog.ini: port 514 on the loopback address, an empty statement pattern
// and an empty connection string, which the driver manager refuses; halting
// is on by default. The binding may fail when 514 is in use here or not ours
// to take; both outcomes are fine.
TEST(RelayStart, WithoutAConfigurationFileTheEmptyConnectionStringFailsAndStops) {
  TRelay relay(std::nullopt);
  ASSERT_TRUE(relay.Start());
  // A failed binding stops the service a second time: stop pending and
  // stopped come again.
  std::vector<std::uint32_t> states = relay.StatesUntilStopped();
  EXPECT_EQ(relay.WaitForExit(states), std::optional<int>(FailureStopExitCode));
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.back(), StateStopped);
  EXPECT_TRUE(StoppedAfter(relay, "sql connection failed"));

  const TTexts log = Texts(relay.LogLines());
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(TTexts(log.begin(), log.begin() + 3),
            (TTexts{"start", "sql connection failed",
                    "[unixODBC][Driver Manager]Data source name not found and no default driver "
                    "specified"}));
  if (log.size() > 3) {
    // Why 514 cannot be bound here (in use, or not ours to take) depends on
    // the machine.
    ASSERT_EQ(log.size(), 5u);
    EXPECT_EQ(log[3], "udp binding port 514 failed");
    EXPECT_TRUE(log[4].starts_with(std::string(BindFailed) + " 127.0.0.1 port 514: ")) << log[4];
  }
  ExpectStamped(relay);
  EXPECT_EQ(relay.Service().Child().Stderr(), "");
}

TEST(RelayStart, BadDirectiveInTheConnectionStringPatternEndsTheStartUp) {
  const TSqliteDatabase database;
  const int port = FreeUdpPort();
  TRelay relay(RelayIni(port, "CSPattern=Driver=SQLite3;Database=%d\n", InsertPattern));
  ASSERT_TRUE(relay.Start());
  EXPECT_EQ(relay.StatesUntilStopped().back(), StateStopped);
  std::vector<std::uint32_t> later;
  EXPECT_EQ(relay.WaitForExit(later), std::optional<int>(FailureStopExitCode));
  const std::string failure =
      "Service failed on execute: Format '%d' invalid or incompatible with argument";
  EXPECT_EQ(relay.Service().Entries(200ms), TTexts{"zel_logger: " + failure});
  EXPECT_TRUE(StoppedAfter(relay, failure));
  EXPECT_EQ(Texts(relay.LogLines()), TTexts{"start"});
}

// zellog.ini holds the database password: readable by group or others, it
// earns a warning in the event log at every start; the service runs all the
// same.
TEST(RelayStart, WarnsOfAConfigurationFileOthersCanReadThatHoldsAPassword) {
  const TSqliteDatabase database;
  const std::string usedKey = database.IniKeys() + "Password=Warn-Pw-4711\n";
  std::string inPattern = database.IniKeys();
  inPattern.insert(inPattern.size() - 1, ";Pwd=Literal-Pw-0815");
  const struct {
    const char* Name;
    std::string Keys;
    std::filesystem::perms Mode;
    bool Warned;
  } cases[] = {
      {"readable by all, Password key", usedKey, std::filesystem::perms(0644), true},
      {"readable by the group, password in the pattern", inPattern, std::filesystem::perms(0640),
       true},
      {"owner only", usedKey, std::filesystem::perms(0600), false},
      {"readable by all, no password", database.IniKeys(), std::filesystem::perms(0644), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const int port = FreeUdpPort();
    TRelay relay(RelayIni(port, c.Keys, InsertPattern));
    const std::string ini = relay.Folder() + "/zellog.ini";
    std::filesystem::permissions(ini, c.Mode);
    ASSERT_TRUE(relay.StartListening(port));
    const TTexts expected =
        c.Warned ? TTexts{"zel_logger warning: The configuration file \"" + ini +
                          "\" holds a password and can be read by group or others; let only its "
                          "owner read it (chmod 600)"}
                 : TTexts{};
    EXPECT_EQ(relay.Service().Entries(200ms), expected);
    EXPECT_EQ(Texts(relay.LogLines()), TTexts{"start"});
    EXPECT_TRUE(relay.Stop());
  }
}

// A zellog.ini others could change is not read at all: it may name a driver
// library that the root service would load. The start-up says why and stops,
// whatever HaltOnErrors says.
TEST(RelayStart, AConfigurationOthersCanChangeIsRefused) {
  const TSqliteDatabase database;
  const int port = FreeUdpPort();
  TRelay relay(RelayIni(port, database.IniKeys(), InsertPattern, "0"));
  const std::string ini = relay.Folder() + "/zellog.ini";
  std::filesystem::permissions(ini, std::filesystem::perms(0666));
  ASSERT_TRUE(relay.Start());
  relay.StatesUntilStopped();
  EXPECT_EQ(relay.WaitForLog(3),
            (TTexts{"start", "configuration refused",
                    "Users other than root could replace or change the configuration file: '" +
                        ini + "' is writable by others"}));
  EXPECT_FALSE(UdpPortBound(port));
  EXPECT_TRUE(StoppedAfter(relay, "configuration refused"));
}

// What in zellog.ini does not say what it seems to, and a statement pattern
// that fails every datagram, are warnings in the event log at start; the
// service runs as the rules read the file.
TEST(RelayStart, WarnsOfSettingsThatDoNotSayWhatTheySeem) {
  const TSqliteDatabase database;
  const int port = FreeUdpPort();
  TRelay relay("[zel]\nBindingIP=127.0.0.1\nBindingPort=" + std::to_string(port) +
               "\nBindingPrt=5515\n[sql]\n" + database.IniKeys() +
               "Pattern=insert into syslog(message) values ('x%s')\n[sys]\nHaltOnErrors=false\n");
  const std::string ini = relay.Folder() + "/zellog.ini";
  ASSERT_TRUE(relay.StartListening(port));
  EXPECT_EQ(relay.Service().Entries(200ms),
            (TTexts{"zel_logger warning: \"" + ini +
                        "\", line 4: BindingPrt is no key of [zel] (did you mean BindingPort?); it "
                        "is ignored",
                    "zel_logger warning: \"" + ini +
                        "\", line 9: [sys] HaltOnErrors=false: a flag is a number, 0 for off, any "
                        "other for on; the word gives the default 1",
                    "zel_logger warning: Every datagram will fail: cmd1: the statement pattern "
                    "puts the message inside a quoted literal; write the directive alone between "
                    "the quotes ('%s') or unquoted"}));
  EXPECT_TRUE(relay.Stop());
}

// An activity log that cannot be written ends the start-up before anything
// else happens: the event log says why.
TEST(RelayStart, UnwritableActivityLogEndsTheStartUp) {
  const int port = FreeUdpPort();
  TRelay relay(RelayIni(port, "CSPattern=\n", InsertPattern));
  std::filesystem::create_directory(relay.Folder() + "/udplstnr.log");
  ASSERT_TRUE(relay.Start());
  EXPECT_EQ(relay.StatesUntilStopped().back(), StateStopped);
  std::vector<std::uint32_t> later;
  EXPECT_EQ(relay.WaitForExit(later), std::optional<int>(FailureStopExitCode));
  const TTexts entries = relay.Service().Entries(200ms);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].rfind("zel_logger: Service failed on execute: Cannot ", 0), 0u)
      << entries[0];
  EXPECT_NE(entries[0].find(relay.Folder() + "/udplstnr.log"), std::string::npos) << entries[0];
  EXPECT_TRUE(StoppedAfter(relay, entries[0].substr(std::string("zel_logger: ").size())));
}

// By default the first failing statement stops the service. Datagrams that
// come before the receiver is deactivated are still handled, and each failure
// among them logs its pair and hands over one more stop, which must do no harm.
TEST(RelayStatements, FailingStatementIsLoggedAndStopsByDefault) {
  const TSqliteDatabase database;
  const int port = FreeUdpPort();
  TRelay relay(RelayIni(port, database.IniKeys(), "insert into missing(message) values (%s)"));
  ASSERT_TRUE(relay.StartListening(port));
  const TUdpSender sender(port);
  for (int i = 0; i < 3; ++i) {
    sender.Send("burst " + std::to_string(i));
  }
  ExpectStopsByItself(relay, StatementFailed);

  const TTexts log = Texts(relay.LogLines());
  ASSERT_GE(log.size(), 3u);
  EXPECT_LE(log.size(), 7u);
  EXPECT_EQ(log.size() % 2, 1u);
  EXPECT_EQ(log[0], "start");
  for (std::size_t i = 1; i + 1 < log.size(); i += 2) {
    EXPECT_EQ(log[i], StatementFailed);
    EXPECT_NE(log[i + 1].find("no such table: missing"), std::string::npos) << log[i + 1];
  }
  ExpectStamped(relay);
  EXPECT_EQ(database.RowCount(), 0u);
}

TEST(RelayStatements, WithHaltOnErrorsOffAFailureIsLoggedAndTheNextDatagramStored) {
  const TSqliteDatabase database("message TEXT CHECK (message <> 'bad')");
  const int port = FreeUdpPort();
  TRelay relay(RelayIni(port, database.IniKeys(), InsertPattern, "0"));
  ASSERT_TRUE(relay.StartListening(port));
  const TUdpSender sender(port);
  sender.Send("bad");
  sender.Send("good");
  ASSERT_TRUE(database.WaitForRows(1));
  EXPECT_TRUE(relay.StillRunning());
  EXPECT_TRUE(relay.Stop());

  EXPECT_EQ(database.Messages(), TTexts{"good"});
  const TTexts log = Texts(relay.LogLines());
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[1], StatementFailed);
  EXPECT_NE(log[2].find("CHECK constraint failed"), std::string::npos) << log[2];
  ExpectStamped(relay);
}

// Statement patterns that cannot store the message: a directive whose "?"
// the database would read as text (it stored a literal "?" or the rest of the
// statement and reported success), one that cannot be expanded (every
// datagram was dropped without a word), and one with a "?" of its own. Each
// datagram fails with the statement failure line and the reason, nothing is
// stored, and halt-on-errors stops the service, or, when off, lets it go on.
TEST(RelayStatements, PatternsThatCannotStoreTheMessageFailEveryDatagram) {
  const std::string refused = "cmd1: the statement pattern puts the message inside ";
  const struct {
    const char* Name;
    const char* Database;  // where the pattern stored something before
    const char* Pattern;
    std::string Message;
  } cases[] = {
      {"double quotes", "SQLite", R"(insert into syslog(message) values ("%s"))",
       refused + "double quotes, which quote a name; write the directive alone between single "
                 "quotes ('%s') or unquoted"},
      {"dollar quotes", "PostgreSQL", "insert into syslog(message) values ($$%s$$)",
       refused + "a dollar-quoted string; write the directive alone between single quotes "
                 "('%s') or unquoted"},
      {"comment", "PostgreSQL", "insert into syslog(message) values (/* %s */ 'c')",
       refused + "a comment; write the directive outside it"},
      {"no text conversion", "SQLite", "insert into syslog(message) values (%d)",
       "Format '%d' invalid or incompatible with argument"},
      {"argument past the last", "SQLite", "insert into syslog(message) values (%14:s)",
       "No argument for format '%14:s'"},
      {"a marker of the pattern's own", "PostgreSQL",
       "insert into syslog(message) values (%s || ?)",
       "cmd1: the driver finds 2 parameter markers in the statement instead of 1; a \"?\" "
       "written in the pattern is a parameter marker too"},
  };
  for (const auto& c : cases) {
    for (const char* halt : {"", "0"}) {
      SCOPED_TRACE(std::string(c.Name) + ", HaltOnErrors=" + halt);
      const std::unique_ptr<TRelayDatabase> database = MakeDatabase(c.Database);
      const int port = FreeUdpPort();
      TRelay relay(RelayIni(port, database->IniKeys(), c.Pattern, halt));
      ASSERT_TRUE(relay.StartListening(port));
      const TUdpSender sender(port);
      sender.Send("one");
      sender.Send("two");
      if (*halt == '\0') {
        ExpectStopsByItself(relay, StatementFailed);
      } else {
        ASSERT_EQ(relay.WaitForLog(5).size(), 5u);
        EXPECT_TRUE(relay.StillRunning());
        EXPECT_TRUE(relay.Stop());
      }
      // Both datagrams may be handled before the stop takes the receiver down.
      const TTexts log = Texts(relay.LogLines());
      ASSERT_TRUE(log.size() == 3 || log.size() == 5) << log.size();
      EXPECT_EQ(log[0], "start");
      for (std::size_t i = 1; i < log.size(); i += 2) {
        EXPECT_EQ(log[i], StatementFailed);
        EXPECT_EQ(log[i + 1], c.Message);
      }
      ExpectStamped(relay);
      EXPECT_EQ(database->RowCount(), 0u);
    }
  }
}

// Statements the service refuses itself fail every datagram without reaching
// the database: behind an unreachable server, the message is still the
// service's own, not the refused connection.
TEST(RelayStatements, StatementsThatCannotRunFailWithoutContactingTheDatabase) {
  const std::string unreachable = "CSPattern=Driver={PostgreSQL Unicode};Server=127.0.0.1;Port=" +
                                  std::to_string(FreeLoopbackPort()) + ";Database=logs\n";
  const struct {
    const char* Name;
    const char* Pattern;
    const char* Message;  // the start of it
  } cases[] = {
      {"empty pattern", "", "cmd1: Missing CommandText property"},
      {"directive inside a longer literal", "insert into syslog(message) values ('x%sy')",
       "cmd1: the statement pattern puts the message inside a quoted literal"},
      {"pattern that cannot be expanded", "insert into syslog(message) values (%d)",
       "Format '%d' invalid or incompatible with argument"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const int port = FreeUdpPort();
    TRelay relay(RelayIni(port, unreachable, c.Pattern, "0"));
    ASSERT_TRUE(relay.StartListening(port));
    const TUdpSender sender(port);
    sender.Send("one");
    sender.Send("two");
    const TTexts log = relay.WaitForLog(7);
    ASSERT_EQ(log.size(), 7u);
    EXPECT_EQ(log[1], "sql connection failed");
    for (std::size_t i = 3; i < log.size(); i += 2) {
      EXPECT_EQ(log[i], StatementFailed);
      EXPECT_EQ(log[i + 1].rfind(c.Message, 0), 0u) << log[i + 1];
    }
    ExpectStamped(relay);
    EXPECT_TRUE(relay.StillRunning());
    EXPECT_TRUE(relay.Stop());
  }
}

// The same literal pattern against a database that works: nothing is stored,
// not even a row with the text "x?y".
TEST(RelayStatements, DirectiveInsideALongerLiteralStoresNothing) {
  const TSqliteDatabase database;
  const int port = FreeUdpPort();
  TRelay relay(RelayIni(port, database.IniKeys(), "insert into syslog(message) values ('x%sy')"));
  ASSERT_TRUE(relay.StartListening(port));
  TUdpSender(port).Send("hello");
  ExpectStopsByItself(relay, StatementFailed);
  const TTexts log = Texts(relay.LogLines());
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[1], StatementFailed);
  EXPECT_EQ(database.RowCount(), 0u);
}

// Pause suspends only the service thread: datagrams are still stored, and a
// failure's stop wakes the paused service thread.
TEST(RelayPause, DatagramsAreStoredWhilePausedAndAFailureStillStops) {
  const TSqliteDatabase database("message TEXT CHECK (message <> 'bad')");
  const int port = FreeUdpPort();
  TRelay relay(RelayIni(port, database.IniKeys(), InsertPattern));
  ASSERT_TRUE(relay.StartListening(port));
  relay.Service().Signal(SIGTSTP);
  EXPECT_EQ(relay.NextState(), StatePausePending);
  EXPECT_EQ(relay.NextState(), StatePaused);
  const TUdpSender sender(port);
  sender.Send("while paused");
  ASSERT_TRUE(database.WaitForRows(1));
  sender.Send("bad");
  ExpectStopsByItself(relay, StatementFailed);
  EXPECT_EQ(database.Messages(), TTexts{"while paused"});
  const TTexts log = Texts(relay.LogLines());
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[1], StatementFailed);
}

}  // namespace
}  // namespace zel::test
