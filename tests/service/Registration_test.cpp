// Registration on unit files in a unit folder of the test's own, and the
// command line switches.
#include "service/Registration.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "service/Dialogs.h"
#include "service/SystemError.h"

// Runs InstallService and UninstallService on a temporary unit folder, and checks UnitFileText and
// ParseSwitches by what they return. The fixture points ZEL_UNIT_DIR at a fresh folder before each
// of its tests and deletes it afterwards. Most registration tests run the call inside Capture,
// compare what was shown on the two output streams, and then look at the files in the folder. Two
// tests need other processes: one registers from a child that has given up root, the other passes
// generated units to systemd-analyze. The environment variable and the captured streams belong to
// the whole process, so these tests must run one after another.
extern char** environ;

namespace zel {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a missing unit shows up as a text
// mismatch and not as an exception.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Asks the kernel directly instead of the code under test, so a wrong path in the unit cannot be
// matched by the same mistake here.
std::string SelfPath() {
  return fs::read_symlink("/proc/self/exe").string();
}

// The streams are kept apart because success is reported on stdout and failure on stderr.
struct TOutput {
  std::string Stdout;
  std::string Stderr;
};

template <class TAction>
TOutput Capture(TAction action) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // If the action throws, the two captures stay open, and googletest allows only one per stream at
  // a time. Calls that are expected to throw therefore do their own capturing, and an action must
  // not call Capture itself.
  action();
  TOutput output;
  output.Stdout = ::testing::internal::GetCapturedStdout();
  output.Stderr = ::testing::internal::GetCapturedStderr();
  return output;
}

class RegistrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/zel_units_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    // mkdtemp creates the folder with mode 0700. The chmod that follows lets other users enter and
    // read it, so that the user nobody is refused for want of write permission and not already on
    // entering.
    FDir = pattern;
    ::chmod(FDir.c_str(), 0755);
    ::setenv("ZEL_UNIT_DIR", FDir.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("ZEL_UNIT_DIR");
    // remove_all deletes symbolic links themselves and does not follow them, so whatever an enable
    // link points to is left untouched.
    fs::remove_all(FDir);
  }

  fs::path Unit() const { return FDir / "zel_logger.service"; }
  fs::path Link() const { return FDir / "multi-user.target.wants" / "zel_logger.service"; }

  fs::path FDir;
};

// Compared byte for byte: the line break inside the message is \r\n, while the whole line ends in
// a plain \n. The same holds for the uninstall text below.
const std::string kInstallExists =
    "Error: Service \"ZEL_logger\" failed to install with error: \"System Error.  Code: "
    "1073.\r\nThe specified service already exists\"\n";
const std::string kUninstallMissing =
    "Error: Service \"ZEL_logger\" failed to uninstall with error: \"System Error.  Code: "
    "1060.\r\nThe specified service does not exist as an installed service\"\n";

TEST_F(RegistrationTest, InstallWritesAndEnablesTheUnitAsSystemctlWould) {
  const TOutput output = Capture([] { InstallService(kServiceIdentity, false); });
  EXPECT_EQ(output.Stdout, "Information: Service installed successfully\n");
  EXPECT_EQ(output.Stderr, "");

  EXPECT_EQ(ReadFile(Unit()), UnitFileText(kServiceIdentity, SelfPath()));
  // Tested for equality, so an additional write bit fails just as a missing read bit does.
  EXPECT_EQ(fs::status(Unit()).permissions(), fs::perms(0644));
  ASSERT_TRUE(fs::is_symlink(Link()));
  EXPECT_EQ(fs::read_symlink(Link()), Unit()) << "systemctl enable makes an absolute link";
  // Nothing but the unit and its link: no temporary file left behind.
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(FDir)) {
    names.push_back(entry.path().lexically_relative(FDir).string());
  }
  // A directory walk has no fixed order, hence the unordered match. The wants folder counts as an
  // entry of its own, which makes three names for one install.
  EXPECT_THAT(names,
              ::testing::UnorderedElementsAre("zel_logger.service", "multi-user.target.wants",
                                              "multi-user.target.wants/zel_logger.service"));
}

TEST_F(RegistrationTest, SilentInstallShowsNothing) {
  const TOutput output = Capture([] { InstallService(kServiceIdentity, true); });
  EXPECT_EQ(output.Stdout, "");
  EXPECT_EQ(output.Stderr, "");
  EXPECT_TRUE(fs::exists(Unit()));
  EXPECT_TRUE(fs::exists(Link()));
}

TEST_F(RegistrationTest, SecondInstallFailsWith1073AlsoWhenSilentAndKeepsTheUnit) {
  // A unit someone else wrote is left as it is.
  { std::ofstream(Unit()) << "[Service]\nExecStart=/bin/true\n"; }
  // Silent suppresses the success message only; both rounds must show the same error.
  for (const bool silent : {false, true}) {
    const TOutput output = Capture([silent] { InstallService(kServiceIdentity, silent); });
    EXPECT_EQ(output.Stdout, "");
    EXPECT_EQ(output.Stderr, kInstallExists);
  }
  EXPECT_EQ(ReadFile(Unit()), "[Service]\nExecStart=/bin/true\n");
  // A refused install must not enable the unit it found either.
  EXPECT_FALSE(fs::exists(Link()));
}

TEST_F(RegistrationTest, UninstallRemovesLinkAndUnitThenFailsWith1060) {
  Capture([] { InstallService(kServiceIdentity, true); });
  TOutput output = Capture([] { UninstallService(kServiceIdentity, false); });
  EXPECT_EQ(output.Stdout, "Information: Service uninstalled successfully\n");
  EXPECT_EQ(output.Stderr, "");
  // symlink_status examines the link itself. A plain exists(Link()) follows it and is already
  // false once the unit is gone, so a dangling link left behind would go unnoticed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(Link())));
  EXPECT_FALSE(fs::exists(Unit()));

  for (const bool silent : {false, true}) {
    output = Capture([silent] { UninstallService(kServiceIdentity, silent); });
    EXPECT_EQ(output.Stdout, "");
    EXPECT_EQ(output.Stderr, kUninstallMissing);
  }

  // The unit is gone by now, so the silent uninstall needs a new install before it can succeed.
  Capture([] { InstallService(kServiceIdentity, true); });
  output = Capture([] { UninstallService(kServiceIdentity, true); });
  EXPECT_EQ(output.Stdout + output.Stderr, "");
  EXPECT_FALSE(fs::exists(Unit()));
}

TEST_F(RegistrationTest, InstallReplacesAnEnableLinkLeftBehind) {
  fs::create_directory(FDir / "multi-user.target.wants");
  // The target does not exist, so exists() on this link says false although the name is taken.
  // Creating a link over it fails with EEXIST, so install has to replace the old one.
  fs::create_symlink("/nowhere/zel_logger.service", Link());
  const TOutput output = Capture([] { InstallService(kServiceIdentity, true); });
  EXPECT_EQ(output.Stdout + output.Stderr, "");
  EXPECT_EQ(fs::read_symlink(Link()), Unit());
}

TEST_F(RegistrationTest, AServiceManagerThatCannotBeOpenedRaisesEOSError) {
  struct TCase {
    fs::path Dir;
    int Code;
  };
  const fs::path file = FDir / "plain-file";
  { std::ofstream(file) << "x"; }
  // A folder that is missing gives ENOENT, and a regular file in the folder's place gives ENOTDIR.
  // With the two operations below that makes four runs.
  const TCase cases[] = {{FDir / "missing", ENOENT}, {file, ENOTDIR}};
  for (const TCase& c : cases) {
    ::setenv("ZEL_UNIT_DIR", c.Dir.c_str(), 1);
    for (const auto& operation : {InstallService, UninstallService}) {
      ::testing::internal::CaptureStdout();
      ::testing::internal::CaptureStderr();
      // The capture is done by hand because the call is meant to throw; both streams are collected
      // after the catch, whichever way the call ends.
      try {
        operation(kServiceIdentity, false);
        ADD_FAILURE() << "no error for " << c.Dir;
      } catch (const EOSError& e) {
        EXPECT_EQ(e.Code(), c.Code) << c.Dir;
      }
      EXPECT_EQ(::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr(),
                "")
          << "only the fatal error box may report this";
    }
  }
  // Install must report the missing folder, not create it.
  EXPECT_FALSE(fs::exists(FDir / "missing"));
}

// What the program entry does with the error: the fatal error box.
[[noreturn]] void RegisterAsNobody(bool install) {
  // The order matters: supplementary groups first, then the group, then the user. Once the user ID
  // is given up, the process no longer has the right to change its groups.
  if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
    // A code of its own, so that failing to drop the privileges is not mistaken for the exit code
    // 1 the test expects.
    std::_Exit(99);
  }
  try {
    install ? InstallService(kServiceIdentity, false) : UninstallService(kServiceIdentity, false);
  } catch (const std::exception& e) {
    FatalErrorBox(e);
  }
  // Reached when registration succeeds; the exit code 0 then fails the test.
  std::_Exit(0);
}

TEST_F(RegistrationTest, AnUnprivilegedUserGetsTheFatalErrorBox) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to run a child as the user nobody";
  }
  // In this style the child is the test binary started anew, which runs this test from SetUp up to
  // the EXPECT_EXIT concerned. It is therefore still root while it prepares the folder, and drops
  // its privileges only inside the tested statement.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Matched against the child's stderr. Only the address after "at" may vary; the anchors at both
  // ends rule out any further output. Code 13 is EACCES.
  const std::string box =
      "^Application Error: Exception EOSError in module service_tests at [^\r\n]+\\.\r\n"
      "System Error\\.  Code: 13\\.\r\nPermission denied\\.\r\n$";
  EXPECT_EXIT(RegisterAsNobody(true), ::testing::ExitedWithCode(1), box);
  Capture([] { InstallService(kServiceIdentity, true); });
  EXPECT_EXIT(RegisterAsNobody(false), ::testing::ExitedWithCode(1), box);
  EXPECT_TRUE(fs::exists(Unit())) << "nothing removed";
}

// Every name registration uses comes from the identity it is given: the
// unit's file and link, its description and the failure messages.
TEST_F(RegistrationTest, TheGivenIdentityNamesTheUnitAndTheMessages) {
  // The first name goes into the file names, the second into the description and messages, so they
  // differ here in more than case to expose a mix-up.
  const TServiceIdentity other{"other_relay", "Other Relay"};
  EXPECT_EQ(Capture([&] { InstallService(other, true); }).Stderr, "");
  EXPECT_FALSE(fs::exists(Unit()));
  EXPECT_EQ(fs::read_symlink(FDir / "multi-user.target.wants" / "other_relay.service"),
            FDir / "other_relay.service");
  // The line breaks on both sides make this match a whole line and not a part of one.
  EXPECT_THAT(ReadFile(FDir / "other_relay.service"),
              ::testing::HasSubstr("\nDescription=Other Relay\n"));
  EXPECT_THAT(Capture([&] { InstallService(other, true); }).Stderr,
              ::testing::StartsWith("Error: Service \"Other Relay\" failed to install"));
  EXPECT_EQ(Capture([&] { UninstallService(other, true); }).Stderr, "");
  EXPECT_FALSE(fs::exists(FDir / "other_relay.service"));
}

TEST(ParseSwitches, FindsSwitchesInAnyPositionAndCase) {
  struct TCase {
    std::vector<std::string> Args;
    bool Install, Uninstall, Silent;
  };
  // A switch is a single "-" or "/" followed by the exact word in any case, with nothing before or
  // after it. Its position does not matter: "/sIlEnT", "x", "-InStAlL" sets Install and Silent and
  // passes over the "x".
  const TCase cases[] = {
      {{}, false, false, false},
      {{"-install"}, true, false, false},
      {{"/INSTALL", "-Silent"}, true, false, true},
      {{"/sIlEnT", "x", "-InStAlL"}, true, false, true},
      {{"-uninstall"}, false, true, false},
      {{"/UnInstall", "/silent"}, false, true, true},
      {{"-silent"}, false, false, true},
      // With both, only install is done.
      {{"-uninstall", "-install"}, true, false, false},
      // Look-alikes are ignored.
      {{"--install", "installx", "install", "-installx", "-instal", "-", "/", ""},
       false,
       false,
       false},
      {{"+install", "\\install", "- install", "-install "}, false, false, false},
  };
  for (const TCase& c : cases) {
    std::vector<std::string> args = {"zel_logger"};
    args.insert(args.end(), c.Args.begin(), c.Args.end());
    std::vector<char*> argv;
    for (std::string& arg : args) {
      // These pointers lead into the strings of args, which must not grow or change from here on.
      argv.push_back(arg.data());
    }
    // The closing null is not counted in argc, as for main: one switch gives an argc of 2 and
    // three pointers.
    argv.push_back(nullptr);
    const TCommandLine line = ParseSwitches(static_cast<int>(args.size()), argv.data());
    const std::string shown = ::testing::PrintToString(c.Args);
    EXPECT_EQ(line.Install, c.Install) << shown;
    EXPECT_EQ(line.Uninstall, c.Uninstall) << shown;
    EXPECT_EQ(line.Silent, c.Silent) << shown;
  }
  // The program's own name is not an argument.
  char name[] = "-install";
  char* only[] = {name, nullptr};
  EXPECT_FALSE(ParseSwitches(1, only).Install);
}

// The unit -install writes for the service at /opt/zel_logger/zel_logger.
const std::string kInstalledUnit =
    "[Unit]\n"
    "Description=ZEL_logger\n"
    "Wants=network-online.target\n"
    "After=network-online.target\n"
    "\n"
    "[Service]\n"
    "Type=notify\n"
    "ExecStart=\"/opt/zel_logger/zel_logger\"\n"
    "NoNewPrivileges=yes\n"
    "CapabilityBoundingSet=CAP_NET_BIND_SERVICE\n"
    "PrivateTmp=yes\n"
    "PrivateDevices=yes\n"
    "ProtectSystem=strict\n"
    "ReadWritePaths=\"/opt/zel_logger\"\n"
    "ReadWritePaths=\"-/var/lib/zel_logger\"\n"
    "ProtectHome=yes\n"
    "ProtectKernelTunables=yes\n"
    "ProtectKernelModules=yes\n"
    "ProtectKernelLogs=yes\n"
    "ProtectControlGroups=yes\n"
    "ProtectClock=yes\n"
    "ProtectHostname=yes\n"
    "ProtectProc=invisible\n"
    "PrivateMounts=yes\n"
    "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX\n"
    "RestrictNamespaces=yes\n"
    "RestrictRealtime=yes\n"
    "RestrictSUIDSGID=yes\n"
    "LockPersonality=yes\n"
    "SystemCallArchitectures=native\n"
    "SystemCallFilter=@system-service\n"
    "SystemCallErrorNumber=EPERM\n"
    "LimitCORE=0\n"
    "UMask=0027\n"
    "\n"
    "[Install]\n"
    "WantedBy=multi-user.target\n";

// Inserts `lines` into `text` right after its line `after`.
std::string WithLinesAfter(std::string text, std::string_view after, std::string_view lines) {
  const std::size_t at = text.find(after);
  EXPECT_NE(at, std::string::npos) << after;
  // Both pieces carry their own line end. As `after` includes its newline, the insertion point is
  // the start of the next line and `lines` must end in a newline too.
  return text.insert(at + after.size(), lines);
}

TEST(UnitFileText, QuotesThePathAndEscapesSpecifiers) {
  EXPECT_EQ(UnitFileText(kServiceIdentity, "/opt/zel_logger/zel_logger"), kInstalledUnit);
  // A percent sign starts a specifier in a unit file, so 100% has to be written 100%%. The quotes
  // take care of the blank and the semicolon, and $HOME is expected to stay as it is.
  EXPECT_THAT(UnitFileText(kServiceIdentity, "/opt/a b/100% $HOME;x/zel_logger"),
              ::testing::HasSubstr("\nExecStart=\"/opt/a b/100%% $HOME;x/zel_logger\"\n"));
}

// The packaged unit is the same text with its documentation and restart
// rule added.
TEST(UnitFileText, ExtrasAddDocumentationAndRestartOnFailure) {
  const TUnitExtras extras{"man:zel_logger(8) man:zellog.ini(5)", true, {}};
  // The expected text is built from kInstalledUnit, so a new directive needs adding in one place
  // only, and any other difference between the two units fails here.
  EXPECT_EQ(UnitFileText(kServiceIdentity, "/opt/zel_logger/zel_logger", extras),
            WithLinesAfter(WithLinesAfter(kInstalledUnit, "Description=ZEL_logger\n",
                                          "Documentation=man:zel_logger(8) man:zellog.ini(5)\n"),
                           "ExecStart=\"/opt/zel_logger/zel_logger\"\n",
                           "Restart=on-failure\nRestartSec=5\n"));
  // Each extra on its own.
  const std::string restartOnly =
      UnitFileText(kServiceIdentity, "/opt/zel_logger/zel_logger", {"", true, {}});
  EXPECT_THAT(restartOnly, ::testing::HasSubstr("\nRestart=on-failure\n"));
  // An empty documentation text must leave the line out altogether, not write an empty one.
  EXPECT_THAT(restartOnly, ::testing::Not(::testing::HasSubstr("Documentation")));
  EXPECT_THAT(UnitFileText(kServiceIdentity, "/opt/zel_logger/zel_logger", {"man:x(8)", false, {}}),
              ::testing::Not(::testing::HasSubstr("Restart")));
}

// The unit's ReadWritePaths= lines, in order.
std::vector<std::string> WritableLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // getline drops the line end, so the lines compare without it. Duplicates are kept, which lets
  // the tests notice a folder listed twice.
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("ReadWritePaths=")) {
      lines.push_back(line);
    }
  }
  return lines;
}

// The sandbox never hides or write-protects the folder the service keeps its
// configuration and activity log in.
TEST(UnitFileText, KeepsTheExecutablesFolderUsable) {
  struct TCase {
    const char* Name;
    const char* Executable;
    bool PrivateTmp;
    const char* Writable;  // the executable folder's ReadWritePaths= line
  };
  // With PrivateTmp=yes a service sees a /tmp and /var/tmp of its own, where an executable in the
  // real ones would be missing; those rows expect the directive to be left out. The rows /tmpx and
  // /usrx make sure that whole folder names are compared and not just leading characters.
  const TCase cases[] = {
      {"in /opt", "/opt/zel/zel_logger", true, "ReadWritePaths=\"/opt/zel\""},
      {"in /usr/local/sbin", "/usr/local/sbin/zel_logger", true,
       "ReadWritePaths=\"/usr/local/sbin\""},
      {"in /etc, quoted", "/etc/zel 100%/zel_logger", true, "ReadWritePaths=\"/etc/zel 100%%\""},
      {"in /boot", "/boot/zel_logger", true, "ReadWritePaths=\"/boot\""},
      {"in a folder named like /usr", "/usrx/zel_logger", true, "ReadWritePaths=\"/usrx\""},
      {"in /tmp", "/tmp/zel/zel_logger", false, "ReadWritePaths=\"/tmp/zel\""},
      {"in /var/tmp", "/var/tmp/zel_logger", false, "ReadWritePaths=\"/var/tmp\""},
      {"in a folder named like /tmp", "/tmpx/zel_logger", true, "ReadWritePaths=\"/tmpx\""},
      {"at the root", "/zel_logger", true, "ReadWritePaths=\"/\""},
      {"in the data folder", "/var/lib/zel_logger/zel_logger", true,
       "ReadWritePaths=\"/var/lib/zel_logger\""},
  };
  for (const TCase& c : cases) {
    const std::string text = UnitFileText(kServiceIdentity, c.Executable);
    EXPECT_EQ(text.find("\nPrivateTmp=yes\n") != std::string::npos, c.PrivateTmp) << c.Name;
    // The executable's folder first, then the service's data folder where
    // it is not the same, which may be missing.
    std::vector<std::string> writable = {c.Writable};
    // The dash tells systemd to skip a path that does not exist. For an executable inside the data
    // folder the path appears once and without the dash, as the executable's own folder.
    if (std::string_view(c.Name) != "in the data folder") {
      writable.push_back("ReadWritePaths=\"-/var/lib/zel_logger\"");
    }
    EXPECT_EQ(WritableLines(text), writable) << c.Name;
    // Everything else is the same wherever the executable is.
    for (const char* line :
         {"\nNoNewPrivileges=yes\n", "\nProtectSystem=strict\n", "\nLimitCORE=0\n",
          "\nUMask=0027\n", "\nWants=network-online.target\n", "\nAfter=network-online.target\n",
          "\nCapabilityBoundingSet=CAP_NET_BIND_SERVICE\n", "\nProtectHome=yes\n",
          "\nSystemCallFilter=@system-service\n"}) {
      EXPECT_THAT(text, ::testing::HasSubstr(line)) << c.Name;
    }
  }
}

// The folders the configuration names are writable if they exist, each
// once; those a unit file cannot name, and "/", are left out.
TEST(UnitFileText, WrittenFoldersBecomeOptionalWritablePaths) {
  struct TCase {
    const char* Name;
    std::vector<std::string> Folders;
    std::vector<std::string> Added;  // the lines after the two every unit has
  };
  // In "each once", /opt/zel_logger and /var/lib/zel_logger are already in every unit and /srv/db
  // comes twice, so four folders add one line. The folders of the last row, among them one with a
  // quote, one with a tab, one that is not valid UTF-8 and a relative one, are dropped without an
  // error, whereas an executable path of that kind is refused.
  const TCase cases[] = {
      {"none", {}, {}},
      {"spool and metrics",
       {"/var/spool/zel", "/var/lib/prometheus/node-exporter"},
       {"ReadWritePaths=\"-/var/spool/zel\"",
        "ReadWritePaths=\"-/var/lib/prometheus/node-exporter\""}},
      {"each once",
       {"/opt/zel_logger", "/var/lib/zel_logger", "/srv/db", "/srv/db"},
       {"ReadWritePaths=\"-/srv/db\""}},
      {"quoted", {"/srv/100% db"}, {"ReadWritePaths=\"-/srv/100%% db\""}},
      {"not for a unit file",
       {"/srv/\"q\"", "/srv/it's", "/srv/back\\slash", "/srv/a\tb", "/srv/caf\xe9", "relative", "",
        "/"},
       {}},
  };
  for (const TCase& c : cases) {
    TUnitExtras extras;
    extras.WrittenFolders = c.Folders;
    std::vector<std::string> expected = {"ReadWritePaths=\"/opt/zel_logger\"",
                                         "ReadWritePaths=\"-/var/lib/zel_logger\""};
    expected.insert(expected.end(), c.Added.begin(), c.Added.end());
    EXPECT_EQ(WritableLines(UnitFileText(kServiceIdentity, "/opt/zel_logger/zel_logger", extras)),
              expected)
        << c.Name;
  }
}

TEST(UnitFileText, RefusesPathsSystemdCannotStart) {
  // Besides empty and relative paths these hold quotes, backslashes, control characters and
  // invalid UTF-8: \xe9 starts a sequence that the slash breaks off, and \xc0\xaf is an overlong
  // form of "/". The properly encoded \xc3\xa9 is accepted below.
  const std::string refused[] = {
      "",      "zel_logger",   "/opt/\"q\"/x", "/opt/it's/x", "/opt/back\\slash/x",
      "/a\nb", "/tab\there/x", "/caf\xe9/x",   "/\xc0\xaf/x", "/del\x7f/x",
  };
  for (const std::string& path : refused) {
    try {
      UnitFileText(kServiceIdentity, path);
      ADD_FAILURE() << "accepted " << ::testing::PrintToString(path);
    } catch (const EOSError& e) {
      EXPECT_EQ(e.Code(), EINVAL);
    }
  }
  EXPECT_NO_THROW(UnitFileText(kServiceIdentity, "/opt/caf\xc3\xa9/x"));
}

// Runs a program without a shell; returns its exit code and all it printed.
std::pair<int, std::string> RunProgram(std::vector<std::string> args) {
  int pipeFds[2];
  // Both pipe ends close by themselves when the child starts its program. The copies made by dup2
  // do not inherit that flag, so they stay open as its stdout and stderr.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    return {-1, "pipe failed"};
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
  std::vector<char*> argv;
  for (std::string& arg : args) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);
  pid_t pid = 0;
  // Looks the program up in PATH and returns the error number itself, not -1 with errno set.
  const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  std::string output;
  char buffer[4096];
  ssize_t length = 0;
  // The output is read to its end before waitpid, since a child that fills the pipe would block
  // while the parent waited for its exit. The end is seen only when no write end is open, so the
  // parent has closed its own copy first.
  while ((length = ::read(pipeFds[0], buffer, sizeof buffer)) > 0) {
    output.append(buffer, static_cast<std::size_t>(length));
  }
  ::close(pipeFds[0]);
  // Without a child there is nothing to wait for; the loop above has then ended at once with no
  // output.
  if (spawned != 0) {
    return {-1, "cannot start " + args[0]};
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal gives -1, which no normal exit code can be.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

TEST_F(RegistrationTest, SystemdAcceptsTheUnit) {
  // A program that cannot be started gives -1 here, so a missing tool skips the test instead of
  // failing it.
  if (RunProgram({"systemd-analyze", "--version"}).first != 0) {
    GTEST_SKIP() << "systemd-analyze is not installed";
  }
  // An executable at a path that needs the quoting and escaping, and one in
  // a folder the sandbox would make read-only; written folders that need the
  // same, and one that is missing.
  const fs::path folder = FDir / "opt dir 100% $HOME;x";
  fs::create_directories(folder);
  // systemd-analyze complains about an ExecStart that is missing or not executable, so a real
  // program is copied along with its permissions.
  fs::copy_file("/bin/true", folder / "zel_logger");
  TUnitExtras extras;
  extras.WrittenFolders = {(FDir / "spool 100% $HOME;x").string(), "/nonexistent/zel"};
  for (const fs::path& executable : {folder / "zel_logger", fs::path("/usr/bin/true")}) {
    SCOPED_TRACE(executable.string());
    // The .service ending is needed, as systemd takes the type of a unit from its file name.
    const fs::path unit = FDir / "zel_logger.service";
    { std::ofstream(unit) << UnitFileText(kServiceIdentity, executable.string(), extras); }

    const auto [code, output] = RunProgram({"systemd-analyze", "verify", unit.string()});
    // Only systemd's complaint that it has no multi-user.target to enable the
    // unit for is expected when it runs outside a booted system.
    std::string complaints;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
      if (line.find("added as a dependency to a non-existent unit multi-user.target") ==
          std::string::npos) {
        // Any other line is kept, so a mere warning fails the test even when the exit code is 0.
        complaints += line + "\n";
      }
    }
    EXPECT_EQ(complaints, "");
    EXPECT_EQ(code, 0) << output;
  }
}

}  // namespace
}  // namespace zel
