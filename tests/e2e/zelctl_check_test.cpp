// zelctl check and zelctl spool as an administrator runs them: one table of
// configuration folders (a key typo, a section typo, a word flag, a value
// that does not convert, a refused pattern, a server that is not there with
// --connect, a clean file) and what each line and the exit code say; and a
// spool's summary with its dead letters put back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "OdbcTestDrivers.h"
#include "ServiceProcess.h"
#include "relay/Spool.h"
#include "tests/e2e/RelayDatabase.h"

namespace zel::test {
namespace {

// Runs zelctl as a child process on temporary folders and checks its exit code and printed text.
// Both tests write a zellog.ini, go through Zelctl() and search the output for fragments, so an
// added line breaks nothing but a reworded one does. The check test walks a table of
// configurations. The spool test prepares a spool file through TSpool, lets zelctl report on it
// and change it, then reads it back through TSpool, so its steps build on each other and must keep
// their order.
struct TRun {
  // Compared as an optional, so a run that yields no exit code fails the expectation instead of
  // passing for some number.
  std::optional<int> ExitCode;
  std::string Output;
};

// Waits for the child to end before collecting its text. Standard error is appended after standard
// output, so the position of a line in the result does not tell when it was printed relative to
// the other stream.
TRun Zelctl(const std::vector<std::string>& arguments, const TTempFolder& folder) {
  std::vector<std::string> argv = {ZELCTL_PATH};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  TChildProcess zelctl(argv, CleanEnvironment({}), folder.Path(), "zelctl");
  const std::optional<int> code = zelctl.Wait();
  return {code, zelctl.Stdout() + zelctl.Stderr()};
}

TEST(ZelctlCheck, SaysWhatTheServiceWouldMakeOfTheFile) {
  TOdbcTestDrivers::Install();  // zelctl inherits the tests' own driver list
  const TSqliteDatabase database;
  const std::string keys = database.IniKeys();
  const std::string pattern = "Pattern=insert into syslog(message) values (%s)\n";
  // The expected lines also pin what follows from a mistake: with BindingPrt ignored the port
  // stays at 514, not 5515, and with [sq] unknown the keys below it do not count, so the
  // connection string comes out empty.
  const struct {
    const char* Name;
    std::string Ini;
    bool Connect;
    int ExitCode;
    std::vector<std::string> Lines;  // each appears in the output
  } cases[] = {
      {"a clean file",
       "[zel]\nBindingPort=5514\n[sql]\n" + keys + pattern,
       true,
       0,
       {"binding: 127.0.0.1 port 5514", "statement: insert into syslog(message) values (?)",
        "connection: opened", "statement: prepared, 1 parameters",
        "the service would run as configured"}},
      {"a key typo",
       "[zel]\nBindingPrt=5515\n[sql]\n" + keys + pattern,
       false,
       1,
       {"! line 2: BindingPrt is no key of [zel] (did you mean BindingPort?); it is ignored",
        "binding: 127.0.0.1 port 514", "1 finding"}},
      {"a section typo",
       "[sq]\n" + keys + pattern,
       false,
       1,
       {"! line 1: [sq] is no section of zellog.ini (did you mean [sql]?)", "connection string: \n",
        "! [sql] CSPattern gives an empty connection string"}},
      {"a word for a flag",
       "[sql]\n" + keys + pattern + "[sys]\nHaltOnErrors=off\n",
       false,
       1,
       {"HaltOnErrors=off: a flag is a number, 0 for off, any other for on; the word gives the "
        "default 1"}},
      {"a value that does not convert",
       "[zel]\nBindingPort=51 4\n[sql]\n" + keys + pattern,
       false,
       1,
       {"[zel] BindingPort=51 4 is not a number; the default 514 applies"}},
      {"a refused pattern",
       "[sql]\n" + keys + "Pattern=insert into syslog(message) values ('<%s>')\n",
       true,
       1,
       {"! every datagram would fail: cmd1: the statement pattern puts the message inside a "
        "quoted literal",
        "connection: opened"}},
      {"a server that is not there",
       "[sql]\nCSPattern=Driver={PostgreSQL Unicode};Server=127.0.0.1;Port=" +
           std::to_string(FreeLoopbackPort()) + ";Database=x;Uid=u;Pwd=Not-Shown-1234\n" + pattern,
       true,
       1,
       {"connection string: Driver={PostgreSQL Unicode};Server=127.0.0.1;Port=", ";Pwd=***",
        "! connection: ", "Connection refused"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const TTempFolder folder("check");
    folder.Write("zellog.ini", c.Ini);
    std::vector<std::string> arguments = {"check", folder.Path()};
    if (c.Connect) {
      arguments.push_back("--connect");
    }
    const TRun run = Zelctl(arguments, folder);
    EXPECT_EQ(run.ExitCode, std::optional<int>(c.ExitCode)) << run.Output;
    for (const std::string& line : c.Lines) {
      EXPECT_NE(run.Output.find(line), std::string::npos) << line << "\nin:\n" << run.Output;
    }
    // Checked for every case, though only the last one has this password in its file; there the
    // output must show Pwd=*** instead.
    EXPECT_EQ(run.Output.find("Not-Shown-1234"), std::string::npos) << run.Output;
  }
}

TEST(ZelctlSpool, SummaryAndDeadLettersPutBack) {
  const TTempFolder folder("spool");
  folder.Write("zellog.ini", "[sql]\nSpool=" + folder.File("spool.db") + "\n");
  {
    // The inner scope ends this TSpool before zelctl starts, so what zelctl reports comes from the
    // file.
    TSpool spool(folder.File("spool.db"), 1 << 20);
    const std::string texts[] = {"first", "second", "third"};
    std::vector<TDatagram> datagrams;
    for (const std::string& text : texts) {
      // One hour after the epoch, which the summary must print as 1970-01-01T01:00:00.000Z; all
      // three share it, so the oldest arrival is the same whichever of them remain.
      datagrams.push_back(
          {text, TSenderAddress::FromIPv4(0x7F000001u), 514, TReceiptTime(std::chrono::hours(1))});
    }
    spool.Append(datagrams);
    spool.Read(2);
    // The index counts within the two datagrams just read: 0 is "first", which becomes the dead
    // letter, while "second" is done with. "third" was never read, which leaves one waiting and
    // one dead.
    const std::vector<TDeadLetter> dead = {{0, "refused"}};
    spool.Settle(2, dead);
  }
  TRun run = Zelctl({"spool", folder.Path()}, folder);
  EXPECT_EQ(run.ExitCode, std::optional<int>(0));
  EXPECT_NE(run.Output.find("  waiting: 1\n  dead letters: 1\n  oldest arrival: "
                            "1970-01-01T01:00:00.000Z\n"),
            std::string::npos)
      << run.Output;
  // The summary printed by this run already includes the requeue: "third" and the returned "first"
  // make two waiting.
  run = Zelctl({"spool", folder.Path(), "--requeue"}, folder);
  EXPECT_EQ(run.ExitCode, std::optional<int>(0));
  EXPECT_NE(run.Output.find("1 dead letters put back in the queue"), std::string::npos);
  EXPECT_NE(run.Output.find("  waiting: 2\n  dead letters: 0\n"), std::string::npos) << run.Output;
  // Asks for more than the two that wait; "first" must lead, so a dead letter put back comes ahead
  // of "third", which arrived later.
  EXPECT_EQ(TSpool(folder.File("spool.db"), 1 << 20).Read(5).front().Datagram.Data, "first");

  // A configuration without a Spool key must end in exit code 1 and a message, not in an empty
  // summary.
  const TTempFolder none("spool");
  none.Write("zellog.ini", "[sql]\n");
  run = Zelctl({"spool", none.Path()}, none);
  EXPECT_EQ(run.ExitCode, std::optional<int>(1));
  EXPECT_NE(run.Output.find("names no spool"), std::string::npos);
}

}  // namespace
}  // namespace zel::test
