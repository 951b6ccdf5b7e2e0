// zelctl check FOLDER [--connect]: reads FOLDER/zellog.ini exactly as the
// service does (the settings table, the same reader) and prints, a line
// each, what it finds: the file's own findings (CheckSettings), the binding,
// the connection string with its passwords shown as ***, the statement and
// what a sample datagram makes of it, why the statement would be refused,
// the spool; with --connect it also opens the connection and prepares the
// statement. Exit code 0 when the service would run as configured, 1 when
// anything was found, 2 for wrong arguments.
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "config/ConfigFile.h"
#include "config/ExpandPattern.h"
#include "config/RelaySettings.h"
#include "config/SettingsCheck.h"
#include "db/ConnectionSecrets.h"
#include "db/OdbcConnection.h"
#include "net/BindingAddress.h"
#include "net/SenderFilter.h"
#include "relay/SenderTimeZone.h"
#include "relay/Spool.h"
#include "relay/StatementArguments.h"
#include "relay/StatementPattern.h"
#include "tools/Zelctl.h"

namespace zel::tools {
namespace {

// The sample datagram the statement is shown with.
constexpr std::string_view kSampleMessage =
    "<13>Dec 14 09:41:07 router1 sshd[4711]: sample message from zelctl check";
constexpr TSenderAddress kSampleSender = TSenderAddress::FromIPv4(0xC0000207);  // 192.0.2.7

// Collects the outcome of one check. Findings are printed at once and counted; the count alone
// decides the closing line and the exit code, so a problem printed through Line would leave the
// result a success.
class TReport {
 public:
  void Line(const std::string& text) { std::printf("%s\n", text.c_str()); }
  // Something the service would not do as the file seems to say.
  void Finding(const std::string& text) {
    Line("  ! " + text);
    ++FFindings;
  }
  int Findings() const { return FFindings; }

 private:
  int FFindings = 0;
};

// Checks the network settings independently of one another, so one run shows the problems of all
// of them.
void CheckBinding(const TRelaySettings& settings, TReport& report) {
  // Worked out once and reported after the loop: port 70000 with two addresses prints two binding
  // lines but a single finding. Port 0 is accepted.
  const bool portOk = settings.BindingPort >= 0 && settings.BindingPort <= 65535;
  // Each address of the list is bound on the one port.
  for (const std::string& address : BindingAddressList(settings.BindingIP)) {
    report.Line("binding: " + (address.empty() ? std::string("every address") : address) +
                " port " + std::to_string(settings.BindingPort));
    if (!ReadBindingAddress(address)) {
      report.Finding("[zel] BindingIP: " + address + " is not an IPv4 or IPv6 address");
    }
  }
  if (!portOk) {
    report.Finding("[zel] BindingPort=" + std::to_string(settings.BindingPort) +
                   " is out of range (0 to 65535)");
  }
  // Parsed only for the exception a bad list raises; the filter itself is discarded. The time zone
  // below is checked the same way.
  try {
    (void)TSenderFilter::Parse(settings.AllowedSenders);
  } catch (const std::exception& e) {
    report.Finding("[zel] AllowedSenders: " + std::string(e.what()));
  }
  if (!settings.SenderTimeZone.empty()) {
    try {
      (void)TSenderTimeZone::Load(settings.SenderTimeZone);
    } catch (const std::exception& e) {
      report.Finding("[zel] SenderTimeZone: " + std::string(e.what()));
    }
  }
}

// The connection string, or nothing when its pattern cannot be expanded.
std::optional<TSecretText> CheckConnectionString(const TRelaySettings& settings, TReport& report) {
  try {
    TSecretText connectionString = ConnectionString(settings);
    // Redaction works on a copy, because the caller needs the real string to open the connection.
    std::string shown(connectionString.View());
    RedactSecrets(shown, ConnectionStringSecrets(shown));
    // A second pass hides the configured password wherever the pattern placed it, in addition to
    // the secrets found by reading the connection string. It must stay before the line is printed.
    if (!settings.Password.Empty()) {
      RedactSecrets(shown, {std::string(settings.Password.View())});
    }
    report.Line("connection string: " + shown);
    ScrubText(shown);
    if (connectionString.Empty()) {
      report.Finding("[sql] CSPattern gives an empty connection string: nothing to connect to");
    }
    // An empty string is returned too, although it was reported: only a pattern that cannot be
    // expanded gives nullopt and so rules out the connection attempt.
    return connectionString;
  } catch (const std::exception& e) {
    report.Finding("[sql] CSPattern cannot be expanded (" + std::string(e.what()) +
                   "): the service would not start");
    return std::nullopt;
  }
}

// Shows the statement, then stops at the first reason it cannot work: a refusal, an empty text, or
// a failure while the sample's values are built. Each run therefore adds at most one finding here.
void CheckStatement(const TStatementPattern& statement, TReport& report) {
  report.Line("statement: " + statement.Sql());
  // Asked before the sample is built, since a refused statement has no useful rendering. The
  // command name "cmd1" is the one CheckConnection gives its command.
  if (const std::optional<std::string> refusal = StatementRefusal(statement, "cmd1")) {
    report.Finding("every datagram would fail: " + *refusal);
    return;
  }
  if (statement.Sql().empty()) {
    report.Finding("[sql] Pattern is empty: every datagram would fail");
    return;
  }
  TStatementArguments arguments(statement.UsedArguments());
  TStatementValues values;
  try {
    // BuildValues fills values from the sample's arguments and Render then shows the statement
    // with them; nothing is sent to a database here. An exception from either step becomes a
    // finding.
    statement.BuildValues(
        arguments.Set(kSampleMessage, kSampleSender, 514, std::chrono::system_clock::now()),
        values);
    report.Line("  a sample datagram makes: " + statement.Render(values));
  } catch (const std::exception& e) {
    report.Finding("a sample datagram fails: " + std::string(e.what()));
  }
}

void CheckSpool(const TRelaySettings& settings, TReport& report) {
  if (settings.Spool.empty()) {
    report.Line("spool: none (a datagram the database cannot take is a failure)");
    return;
  }
  const std::filesystem::path path(settings.Spool);
  // The check goes on after this finding, and the calls below resolve a relative path against
  // zelctl's own working folder, not the service's.
  if (!path.is_absolute()) {
    report.Finding("[sql] Spool=" + settings.Spool +
                   " is relative: the service's working folder is /");
  }
  // A spool that does not exist returns from this branch, so TSpool is constructed only for a path
  // that is already there.
  if (!std::filesystem::exists(path)) {
    const std::string folder = path.parent_path().string();
    report.Line("spool: " + settings.Spool + " (made at the first start)");
    // A bare name such as "spool" has an empty parent path, so "." is tested instead. access
    // answers for the real user running zelctl, so run the check as the service's user for a
    // meaningful result. A parent folder that does not exist fails here as well.
    if (::access(folder.empty() ? "." : folder.c_str(), W_OK) != 0) {
      report.Finding("the spool's folder " + folder +
                     " cannot be written: the service would "
                     "not start");
    }
    return;
  }
  try {
    // The TSpool is a temporary that ends with this statement; only its summary is kept.
    const TSpoolSummary summary = TSpool(settings.Spool, settings.SpoolLimit).Summary();
    report.Line("spool: " + settings.Spool + ", " + std::to_string(summary.Queued) + " waiting, " +
                std::to_string(summary.DeadLetters) + " dead letters");
  } catch (const ESpoolError& e) {
    report.Finding(e.what());
  }
}

// Opens the connection and prepares the statement without executing it, so no row is written. One
// catch covers both steps, so a failed Prepare is also reported with the "connection: " prefix,
// after the "opened" line.
void CheckConnection(const TSecretText& connectionString, const TRelaySettings& settings,
                     const TStatementPattern& statement, TReport& report) {
  TOdbcConnection cn1;
  cn1.SetConnectionString(connectionString.View());
  // Zero or a negative Timeout leaves the connection's own default in place.
  if (settings.Timeout > 0) {
    cn1.ConnectionTimeout = settings.Timeout;
  }
  // Declared after cn1, which it refers to, so it is destroyed before the connection.
  TOdbcCommand cmd1("cmd1", cn1);
  try {
    cn1.Open();
    report.Line("connection: opened");
    // An empty or refused statement was already reported by CheckStatement; preparing it as well
    // would count the same problem twice.
    if (!statement.Sql().empty() && !StatementRefusal(statement, "cmd1")) {
      cmd1.SetCommandText(statement.Sql());
      cmd1.Prepare(statement.MarkerCount());
      report.Line("statement: prepared, " + std::to_string(statement.MarkerCount()) +
                  " parameters");
    }
  } catch (const std::exception& e) {
    report.Finding("connection: " + std::string(e.what()));
  }
}

}  // namespace

// Arguments are settled before anything is read, so exit code 2 comes without a report. After that
// every section runs whatever the earlier ones found, apart from the connection, which needs an
// expanded string.
int Check(const std::vector<std::string>& arguments) {
  std::optional<std::string> folder;
  bool connect = false;
  for (const std::string& argument : arguments) {
    if (argument == "--connect") {
      // The order of folder and option is free. A second folder or an unknown option falls through
      // to the usage text.
      connect = true;
    } else if (!folder && !argument.starts_with("-")) {
      folder = argument;
    } else {
      PrintUsage(stderr);
      return 2;
    }
  }
  if (!folder) {
    PrintUsage(stderr);
    return 2;
  }
  TReport report;
  const ConfigFile ini(*folder + "/zellog.ini");
  report.Line("zelctl check: " + ini.FileName());
  // Not the end of the check: the settings are still read from ini below, and the following
  // sections describe what results.
  if (!ini.Text()) {
    report.Finding("the file cannot be read: the service would take every default");
  } else {
    for (const TSettingsFinding& finding : CheckSettings(*ini.Text())) {
      report.Finding(finding.Text);
    }
  }
  const TRelaySettings settings = ReadRelaySettings(ini);
  CheckBinding(settings, report);
  const std::optional<TSecretText> connectionString = CheckConnectionString(settings, report);
  const TStatementPattern statement(settings.Pattern);
  CheckStatement(statement, report);
  CheckSpool(settings, report);
  if (connect && connectionString) {
    CheckConnection(*connectionString, settings, statement, report);
  }
  // The closing line and the exit code use the same count: no findings give 0, while two print "2
  // findings: ..." and give 1.
  report.Line(report.Findings() == 0 ? "the service would run as configured"
                                     : std::to_string(report.Findings()) +
                                           (report.Findings() == 1 ? " finding" : " findings") +
                                           ": the service would not run as the file seems to say");
  return report.Findings() == 0 ? 0 : 1;
}

}  // namespace zel::tools
