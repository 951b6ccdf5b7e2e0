// Tzel_logger: the service module's definition and handlers.
#include "MainUnit.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <span>
#include <string>

#include "base/SecretText.h"
#include "config/ConfigFile.h"
#include "config/ExpandPattern.h"
#include "service/ProcessIdentity.h"
#include "service/SystemError.h"

namespace zel {

namespace {

constexpr std::string_view kEmptyDatagramText = "Len = 0";

// The message text (statement argument 0) of a datagram's bytes.
std::string_view MessageText(std::string_view AData) {
  return AData.empty() ? kEmptyDatagramText : AData;
}

// The first of the two activity-log lines of each kind of failure.
constexpr std::string_view kConnectionFailed = "sql connection failed";
constexpr std::string_view kStatementFailed = "sql comman execute failed";

// The largest [sql] GroupCommit taken: a larger value means this many, so
// that a slip of the finger cannot make the receiver keep gigabytes of
// buffers (each datagram of a batch has one of 8192 bytes).
constexpr std::int32_t kMaxGroupCommit = 10000;
// The largest [zel] ReceiveQueue taken, in bytes: some 1.7 million syslog
// lines.
constexpr std::int32_t kMaxReceiveQueue = 256 << 20;

}  // namespace

Tzel_logger::Tzel_logger(TServiceManager& manager) : TService(manager) {
  Name = kServiceIdentity.Name;
  DisplayName = kServiceIdentity.DisplayName;
  AllowStop = true;
  AllowPause = true;
  WaitHint = 5000;
  OnExecute = [this](TService& Sender) { ServiceExecute(Sender); };
  OnStop = [this](TService& Sender) { ServiceStop(Sender); };
  FStatementFailed = [this](std::size_t /*row*/, std::string_view message) {
    HandleFailure(TFailureSite::Datagram, kStatementFailed, message);
  };
  OnStatusDetail = [this](TService& /*Sender*/) { return RelayCountsText(Counts()); };
}

// The receiver's listener thread uses the log and the database objects, so it
// is ended before any of them goes (after a shutdown it may still be running).
// Lines still buffered in the activity log are those whose flush failed
// already; the log's last flush makes one attempt instead of retrying for 30 s,
// so that the process ends right after it has reported stopped.
Tzel_logger::~Tzel_logger() {
  if (FUDPServer) {
    FUDPServer->SetActive(false);
  }
  if (FLog) {
    FLog->SetOpenTimeout(std::chrono::milliseconds(0));
  }
}

TControlHandler Tzel_logger::GetControlHandler() {
  return &ControlHandler;
}

void Tzel_logger::HandleFailure(TFailureSite site, std::string_view what,
                                std::string_view message) {
  if (site == TFailureSite::Datagram) {
    FFailed.Add();
  }
  FLog->LogLine(what);
  FLog->LogLine(message);
  try {
    FLog->Flush();
  } catch (const EFileError& e) {
    if (site == TFailureSite::StartUp) {
      throw;
    }
    // The lines stay buffered (up to the log's cap) for the next flush that works.
    ReportLogFailure(e.what());
  }
  if (FHaltOnErrors) {
    StopOnError(what);
  }
}

template <class TStep>
void Tzel_logger::Attempt(TFailureSite site, std::string_view what, TStep&& step) {
  try {
    step();
  } catch (const std::exception& e) {
    HandleFailure(site, what, e.what());
  }
}

void Tzel_logger::ReportLogFailure(std::string_view message) {
  std::size_t suppressed = 0;
  if (!FLogFailures.Admit(TEventThrottle::TClock::now(), suppressed)) {
    return;
  }
  std::string text(message);
  if (suppressed > 0) {
    text += " (" + std::to_string(suppressed) + " more failures since the last entry)";
  }
  LogEvent(FailureText("log", text));
}

std::optional<std::string> Tzel_logger::StatementRefusal() const {
  // A pattern that cannot be expanded would fail for every datagram alike:
  // its expansion error is the reason.
  if (!FStatement->Valid()) {
    return FStatement->Error();
  }
  // The marker of a directive that stands inside quotes or a comment would
  // not be a parameter: the SQL would carry a literal "?" and the message
  // would be lost, or, spliced in as text, could change what the statement
  // does. Neither is acceptable, so such a statement is refused like an
  // empty one.
  switch (FStatement->MisplacedDirective()) {
    case EDirectivePlace::Parameter:
      break;
    case EDirectivePlace::InsideLiteral:
      return cmd1.Name() +
             ": the statement pattern puts the message inside a quoted literal; "
             "write the directive alone between the quotes ('%s') or unquoted";
    case EDirectivePlace::InsideQuotedName:
      return cmd1.Name() +
             ": the statement pattern puts the message inside double quotes, which quote a "
             "name; write the directive alone between single quotes ('%s') or unquoted";
    case EDirectivePlace::InsideDollarQuotes:
      return cmd1.Name() +
             ": the statement pattern puts the message inside a dollar-quoted string; "
             "write the directive alone between single quotes ('%s') or unquoted";
    case EDirectivePlace::InsideComment:
      return cmd1.Name() +
             ": the statement pattern puts the message inside a comment; "
             "write the directive outside it";
  }
  return std::nullopt;
}

void Tzel_logger::ServiceExecute(TService& /*Sender*/) {
  // Without the executable's folder the files are looked for in the working
  // folder.
  std::string folder;
  try {
    folder = ExecutableFolder();
  } catch (const EOSError&) {
  }

  FLog = std::make_unique<TLogFile>(folder + "udplstnr.log");
  FLog->LogLine("start");
  FLog->Flush();

  // zellog.ini is read once, into one buffer. It holds the password, so that
  // buffer and every copy of the password and of the connection string made
  // here are scrubbed when this block ends, also when it raises: from then on
  // only cn1 keeps the secrets, for every reopen.
  TDatagramBinding* binding = nullptr;
  {
    const ConfigFile ini(folder + "zellog.ini");

    FUDPServer = std::make_unique<TDatagramReceiver>();
    binding = &FUDPServer->AddBinding();
    binding->IP = ini.ReadText("zel", "BindingIP", "127.0.0.1");
    binding->Port = ini.ReadNumber("zel", "BindingPort", 514);
    FUDPServer->ReceiveBuffer = ini.ReadNumber("zel", "ReceiveBuffer", 0);

    FUDPServer->OnUDPRead = [this](TDatagramReceiver& Sender, std::string_view AData,
                                   TDatagramBinding& ABinding) {
      ServerUDPRead(Sender, AData, ABinding);
    };
    FUDPServer->SetBroadcastEnabled(true);

    FGroupCommit = std::min(ini.ReadNumber("sql", "GroupCommit", 0), kMaxGroupCommit);
    const bool groupCommit = FGroupCommit >= 2;
    if (groupCommit) {
      FUDPServer->BatchSize = FGroupCommit;
      FUDPServer->OnUDPReadBatch =
          [this](TDatagramReceiver& Sender, std::span<const TDatagram> AData,
                 TDatagramBinding& ABinding) { ServerUDPReadBatch(Sender, AData, ABinding); };
      // 0 (or nothing): the receiver's own default.
      if (const std::int32_t queue = ini.ReadNumber("zel", "ReceiveQueue", 0); queue > 0) {
        FUDPServer->ReceiveQueue = std::min(queue, kMaxReceiveQueue);
      }
      // What is still queued at a stop makes one attempt to reach a database
      // that is gone, not one per datagram.
      FBatch.SetStopping([this] { return FUDPServer->StopRequested(); });
    }
    // One row's buffers for each datagram a call can bring.
    FValues.resize(groupCommit ? static_cast<std::size_t>(FGroupCommit) : 1);
    FRows.resize(FValues.size());
    cn1.SetAutoCommit(!groupCommit);
    FWriter.emplace(FBatch, groupCommit);

    // The pattern may hold a password written in it.
    const TSecretText csPattern(ini.ReadText("sql", "CSPattern", ""));
    const std::string userId = ini.ReadText("sql", "UserID", "");
    const TSecretText password(ini.ReadText("sql", "Password", ""));
    const std::string dataSource = ini.ReadText("sql", "DataSource", "");
    FPattern = ini.ReadText("sql", "Pattern", "");

    const std::array<std::string_view, 3> arguments{password.View(), userId, dataSource};
    const TSecretText connectionString(ExpandPattern(csPattern.View(), arguments));

    FHaltOnErrors = ini.ReadFlag("sys", "HaltOnErrors", true);

    cn1.SetConnectionString(connectionString.View());

    if (ini.ReadableByOthers() && (!password.Empty() || cn1.HoldsPassword())) {
      LogEvent("The configuration file \"" + ini.FileName() +
                   "\" holds a password and can be read by group or others; let only its "
                   "owner read it (chmod 600)",
               EEventType::Warning);
    }
  }

  // The statement text never changes, so it is built and handed to cmd1 once.
  FStatement.emplace(FPattern);
  FArguments = TStatementArguments(FStatement->UsedArguments());
  cmd1.SetCommandText(FStatement->Sql());
  FRefusal = StatementRefusal();

  Attempt(TFailureSite::StartUp, kConnectionFailed, [this] { cn1.Open(); });

  // Deliberately activated also after a StopOnError above: the start-up runs
  // every step so that one start logs every fault it has (a busy port too);
  // the listener then lives only until the process ends, moments later.
  Attempt(TFailureSite::StartUp, "udp binding port " + std::to_string(binding->Port) + " failed",
          [this] { FUDPServer->SetActive(true); });

  RunRequestLoop(true);
}

void Tzel_logger::ServiceStop(TService& /*Sender*/) {
  if (FUDPServer) {
    FUDPServer->SetActive(false);
  }
  cn1.Close();
}

bool Tzel_logger::BuildRow(TStatementArguments::TTexts arguments, std::size_t index) {
  if (FRefusal) {
    FRowFailure = *FRefusal;
    return false;
  }
  TStatementValues& values = FValues[index];
  // Building the values fails only for a message too long for the pattern's
  // widths ("Out of memory"), which is this datagram's failure like any other.
  try {
    FStatement->BuildValues(arguments, values);
  } catch (const std::exception& e) {
    FRowFailure = e.what();
    return false;
  }
  FRows[index] = std::span<const std::string>(values.Values.data(), values.Count);
  return true;
}

void Tzel_logger::WriteRows(std::size_t count) {
  if (count == 0) {
    return;
  }
  FBatch.SetRows(std::span(FRows.data(), count));
  // The writer ends each row as a committed row or one reported failure
  // (counted as failed), replays included, also when it raises what a report
  // raised: the rows it did not report are stored.
  const std::uint64_t failedBefore = FFailed.Load();
  const auto countStored = [&] { FStored.Add(count - (FFailed.Load() - failedBefore)); };
  try {
    FWriter->Write(count, FStatementFailed);
  } catch (...) {
    countStored();
    throw;
  }
  countStored();
}

TRelayCounts Tzel_logger::Counts() const {
  // What was handled is read before what was received: the listener raises
  // received first, so a snapshot never shows more handled than received.
  TRelayCounts counts;
  counts.Stored = FStored.Load();
  counts.Failed = FFailed.Load();
  if (FUDPServer) {
    counts.Oversize = FUDPServer->Oversize();
    counts.Received = FUDPServer->Received();
    counts.KernelDrops = FUDPServer->KernelDrops();
  }
  return counts;
}

void Tzel_logger::ServerUDPRead(TDatagramReceiver& /*Sender*/, std::string_view AData,
                                TDatagramBinding& ABinding) {
  if (!BuildRow(FArguments.Set(MessageText(AData), ABinding.SenderIP, ABinding.SenderPort,
                               ABinding.ReceivedAt),
                0)) {
    HandleFailure(TFailureSite::Datagram, kStatementFailed, FRowFailure);
    return;
  }
  WriteRows(1);
}

void Tzel_logger::ServerUDPReadBatch(TDatagramReceiver& /*Sender*/,
                                     std::span<const TDatagram> AData,
                                     TDatagramBinding& /*ABinding*/) {
  std::size_t rows = 0;
  for (const TDatagram& datagram : AData) {
    if (BuildRow(FArguments.Set(MessageText(datagram.Data), datagram.SenderAddress,
                                datagram.SenderPort, datagram.ReceivedAt),
                 rows)) {
      ++rows;
      continue;
    }
    // Failures are logged in arrival order: the datagrams before this one
    // are stored (or logged) first.
    WriteRows(rows);
    rows = 0;
    HandleFailure(TFailureSite::Datagram, kStatementFailed, FRowFailure);
  }
  WriteRows(rows);
}

}  // namespace zel
