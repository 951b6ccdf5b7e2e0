// Tzel_logger: the service module's definition and handlers.
#include "MainUnit.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <span>
#include <string>

#include "config/ConfigFile.h"
#include "config/RelaySettings.h"
#include "config/SettingsCheck.h"
#include "net/BindingAddress.h"
#include "net/SenderFilter.h"
#include "relay/MetricsFile.h"
#include "relay/RelaySetup.h"
#include "service/ProcessIdentity.h"
#include "service/SystemError.h"
#include "service/TrustedFile.h"

namespace zel {

namespace {

// The first of the two activity-log lines of each kind of failure.
constexpr std::string_view kConnectionFailed = "sql connection failed";
constexpr std::string_view kStatementFailed = "sql comman execute failed";
constexpr std::string_view kSpoolFailed = "spool failed";
constexpr std::string_view kConfigurationRefused = "configuration refused";
constexpr std::string_view kTimeZoneFailed = "sender time zone failed";
constexpr std::string_view kAllowedSendersFailed = "udp allowed senders failed";

}  // namespace

Tzel_logger::Tzel_logger(TServiceManager& manager) : TService(manager) {
  Name = kServiceIdentity.Name;
  DisplayName = kServiceIdentity.DisplayName;
  AllowStop = true;
  AllowPause = true;
  WaitHint = 5000;
  OnExecute = [this](TService& Sender) { ServiceExecute(Sender); };
  OnStop = [this](TService& Sender) { ServiceStop(Sender); };
  OnStatusDetail = [this](TService& /*Sender*/) {
    const TRelayCounts counts = Counts();
    WriteMetrics(counts);
    return ListeningWords() + RelayCountsText(counts);
  };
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
  // An end without the stop handler (a start-up that failed) still writes
  // the summary of the run of failures in hand.
  if (FFailureLog) {
    FFailureLog->Close();
  }
}

TControlHandler Tzel_logger::GetControlHandler() {
  return &ControlHandler;
}

void Tzel_logger::FlushLog(TFailureSite site) {
  try {
    FLog->Flush();
  } catch (const EFileError& e) {
    if (site == TFailureSite::StartUp) {
      throw;
    }
    // The lines stay buffered (up to the log's cap) for the next flush that works.
    ReportLogFailure(e.what());
  }
}

void Tzel_logger::HandleFailure(TFailureSite site, std::string_view what, std::string_view message,
                                THalt halt) {
  FLog->LogLine(what);
  FLog->LogLine(message);
  FlushLog(site);
  if (halt == THalt::Always || (halt == THalt::AsConfigured && FHaltOnErrors)) {
    StopOnError(what);
  }
}

template <class TStep>
void Tzel_logger::Attempt(TFailureSite site, std::string_view what, TStep&& step, THalt halt) {
  try {
    step();
  } catch (const std::exception& e) {
    HandleFailure(site, what, e.what(), halt);
  }
}

void Tzel_logger::DatagramFailed(std::string_view message) {
  if (FFailureLog->Failure(kStatementFailed, message)) {
    FlushLog(TFailureSite::Datagram);
  }
  if (FHaltOnErrors) {
    StopOnError(kStatementFailed);
  }
}

void Tzel_logger::TickFailures() {
  if (FFailureLog->Tick()) {
    FlushLog(TFailureSite::Datagram);
  }
}

void Tzel_logger::StoreEvent(TStoreEvent event, std::string_view line) {
  FLog->LogLine(line);
  FlushLog(TFailureSite::Datagram);
  if (event == TStoreEvent::SpoolFull) {
    LogEvent(line);
    if (FHaltOnErrors) {
      StopOnError(line);
    }
  }
}

void Tzel_logger::OpenSpool(const std::string& path, std::uint64_t limit) {
  Attempt(
      TFailureSite::StartUp, kSpoolFailed,
      [&] {
        FSpool = std::make_unique<TSpool>(path, limit);
        if (const std::uint64_t queued = FSpool->Queued(); queued > 0) {
          FLog->LogLine("spool holds " + std::to_string(queued) +
                        " datagrams of an earlier run; they are stored first");
          FlushLog(TFailureSite::StartUp);
        }
      },
      THalt::Always);
}

void Tzel_logger::ReportLogFailure(std::string_view message) {
  ReportThrottled(FLogFailures, "log", message);
}

void Tzel_logger::ReportThrottled(TEventThrottle& throttle, std::string_view operation,
                                  std::string_view message) {
  std::size_t suppressed = 0;
  if (!throttle.Admit(TEventThrottle::TClock::now(), suppressed)) {
    return;
  }
  std::string text(message);
  if (suppressed > 0) {
    text += " (" + std::to_string(suppressed) + " more failures since the last entry)";
  }
  LogEvent(FailureText(operation, text));
}

void Tzel_logger::WriteMetrics(const TRelayCounts& counts) {
  if (FMetricsFile.empty() || FMetricsWritten == counts) {
    return;
  }
  try {
    WriteMetricsFile(FMetricsFile, MetricsText(counts));
    FMetricsWritten = counts;
  } catch (const std::exception& e) {
    ReportThrottled(FMetricsFailures, "metrics", e.what());
  }
}

bool Tzel_logger::TrustedConfiguration(const std::string& path) {
  struct stat status {};
  if (path.front() != '/' || ::lstat(path.c_str(), &status) != 0) {
    return true;  // no file: every key takes its default
  }
  try {
    RequireTrustedFile(path, "the configuration file", ::geteuid());
    return true;
  } catch (const std::exception& e) {
    HandleFailure(TFailureSite::StartUp, kConfigurationRefused, e.what(), THalt::Always);
    return false;
  }
}

void Tzel_logger::CreateReceiver(const TRelaySettings& settings) {
  FUDPServer = std::make_unique<TDatagramReceiver>();
  ConfigureReceiver(*FUDPServer, settings);
  FUDPServer->OnUDPRead = [this](TDatagramReceiver& Sender, std::string_view AData,
                                 TDatagramBinding& ABinding) {
    ServerUDPRead(Sender, AData, ABinding);
  };
  FUDPServer->OnUDPRefused = [this](TDatagramBinding& ABinding, const TDatagram& ADatagram) {
    ServerUDPRefused(ABinding, ADatagram);
  };
  if (settings.Transactions()) {
    FUDPServer->OnUDPReadBatch = [this](TDatagramReceiver& Sender, std::span<const TDatagram> AData,
                                        TDatagramBinding& ABinding) {
      ServerUDPReadBatch(Sender, AData, ABinding);
    };
  }
  FUDPServer->SetBroadcastEnabled(true);
}

void Tzel_logger::ActivateReceiver(std::string_view failed) {
  std::string failure;
  try {
    FUDPServer->SetActive(true);
  } catch (const EBindError&) {
    // Each address that could not be bound is a failure of its own; the
    // others listen.
    for (const auto& binding : FUDPServer->Bindings()) {
      if (!binding->BindError.empty()) {
        HandleFailure(TFailureSite::StartUp, failed, binding->BindError);
      }
    }
  } catch (const std::exception& e) {
    failure = e.what();
    HandleFailure(TFailureSite::StartUp, failed, failure);
  }
  // With halt-on-errors the failure has stopped the service already.
  if (!FHaltOnErrors && NoteListening(failure)) {
    SetTimer(kBindRetry, [this](TService& /*Sender*/) { RetryBindings(); });
  }
}

void Tzel_logger::RetryBindings() {
  std::vector<bool> bound;
  for (const auto& binding : FUDPServer->Bindings()) {
    bound.push_back(binding->Socket() >= 0);
  }
  std::string failure;
  try {
    if (FUDPServer->Active()) {
      FUDPServer->BindMissing();
    } else {
      FUDPServer->SetActive(true);
    }
  } catch (const EBindError&) {
    // Still taken: each keeps its reason for the status words.
  } catch (const std::exception& e) {
    failure = e.what();
  }
  const auto bindings = FUDPServer->Bindings();
  for (std::size_t i = 0; i < bindings.size(); ++i) {
    if (!bound[i] && bindings[i]->Socket() >= 0) {
      FLog->LogLine("listening on " + EndpointText(bindings[i]->IP, bindings[i]->Port));
      FlushLog(TFailureSite::Datagram);
    }
  }
  if (!NoteListening(failure)) {
    StopTimer();
  }
}

bool Tzel_logger::NoteListening(std::string_view failure) {
  FNotListening.clear();
  for (const auto& binding : FUDPServer->Bindings()) {
    if (binding->Socket() < 0) {
      const std::string_view reason = binding->BindReason.empty() ? failure : binding->BindReason;
      FNotListening.push_back(EndpointText(binding->IP, binding->Port) + ": " +
                              std::string(reason));
    }
  }
  return !FNotListening.empty();
}

std::string Tzel_logger::ListeningWords() const {
  std::string words;
  for (const std::string& binding : FNotListening) {
    words.append("not listening on ").append(binding).append("; ");
  }
  return words;
}

void Tzel_logger::ReadConfiguration(const std::string& path, TStartUp& startUp) {
  const ConfigFile ini(path);
  const TRelaySettings settings = ReadRelaySettings(ini);

  CreateReceiver(settings);
  startUp.BindingFailed = "udp binding port " + std::to_string(settings.BindingPort) + " failed";
  startUp.Store = StoreOptions(settings);
  startUp.SpoolPath = settings.Spool;
  startUp.SpoolLimit = settings.SpoolLimit;
  FPattern = settings.Pattern;
  FHaltOnErrors = settings.HaltOnErrors;
  FMetricsFile = settings.MetricsFile;
  FLog->SetDailyLimit(settings.LogLimit);
  FFailureLog.emplace(*FLog, settings.FoldRepeats);
  startUp.Tick = settings.FoldRepeats || settings.LogLimit > 0;
  // An allow-list that cannot be read leaves the port closed rather than
  // open to every sender.
  Attempt(TFailureSite::StartUp, kAllowedSendersFailed, [&] {
    FUDPServer->AllowedSenders = TSenderFilter::Parse(settings.AllowedSenders);
    startUp.Listen = true;
  });
  if (!settings.SenderTimeZone.empty()) {
    Attempt(TFailureSite::StartUp, kTimeZoneFailed,
            [&] { startUp.Store.SenderZone = TSenderTimeZone::Load(settings.SenderTimeZone); });
  }
  ConfigureConnection(cn1, cmd1, settings);

  // What in the file does not say what it seems to (zelctl check says the
  // same): warnings, the service runs as the rules read it.
  if (const std::optional<std::string_view> text = ini.Text()) {
    for (const TSettingsFinding& finding : CheckSettings(*text)) {
      LogEvent("\"" + ini.FileName() + "\", " + finding.Text, TEventType::Warning);
    }
  }
  if (ini.ReadableByOthers() && (!settings.Password.Empty() || cn1.HoldsPassword())) {
    LogEvent("The configuration file \"" + ini.FileName() +
                 "\" holds a password and can be read by group or others; let only its "
                 "owner read it (chmod 600)",
             TEventType::Warning);
  }
}

void Tzel_logger::CreateStore(TStartUp& startUp) {
  if (!startUp.SpoolPath.empty()) {
    OpenSpool(startUp.SpoolPath, startUp.SpoolLimit);
    startUp.Store.Spool = FSpool.get();
  }
  // The statement text never changes, so it is built and handed to cmd1 once.
  FStore.emplace(
      FPattern, cmd1.Name(), FBatch, startUp.Store,
      TStoreSinks{[this](std::string_view message) { DatagramFailed(message); },
                  [this](TStoreEvent event, std::string_view line) { StoreEvent(event, line); }});
  cmd1.SetCommandText(FStore->Sql());
  if (FStore->Refusal()) {
    LogEvent("Every datagram will fail: " + *FStore->Refusal(), TEventType::Warning);
  }
  if (FSpool || startUp.Tick) {
    // What waits in the spool is stored in quiet moments too, and a run of
    // failures that has ended is summarised.
    FUDPServer->OnIdle = [this](TDatagramReceiver& /*Sender*/) {
      FStore->Idle();
      TickFailures();
    };
  }
  if (FSpool) {
    // What the receive queue has no room for (the database slow or away)
    // goes into the spool rather than waiting in the socket, where the
    // kernel would drop it; the arrival order puts it back in its place.
    FUDPServer->FirstSequence = FSpool->NextSequence();
    FUDPServer->OnQueueFull = [this](std::span<const TDatagram> AData) {
      return FSpool->Append(AData);
    };
  }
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

  // The file may name a driver library that ODBC loads into this process:
  // one that others could change is not read at all.
  if (!TrustedConfiguration(folder + "zellog.ini")) {
    RunRequestLoop(true);
    return;
  }

  // zellog.ini is read once. It holds the password, so the file's buffer and
  // every copy of the password and of the connection string made while it
  // is read are scrubbed when ReadConfiguration returns, also when it
  // raises: from then on only cn1 keeps the secrets, for every reopen.
  TStartUp startUp;
  startUp.Store.SenderZone = TSenderTimeZone::Local();
  ReadConfiguration(folder + "zellog.ini", startUp);
  CreateStore(startUp);

  // With a spool, a database that cannot be reached is an outage, not a loss.
  Attempt(
      TFailureSite::StartUp, kConnectionFailed, [this] { cn1.Open(); },
      FSpool ? THalt::Never : THalt::AsConfigured);

  // Deliberately activated also after a StopOnError above: the start-up runs
  // every step so that one start logs every fault it has (a busy port too);
  // the listener then lives only until the process ends, moments later.
  if (startUp.Listen) {
    ActivateReceiver(startUp.BindingFailed);
  }

  RunRequestLoop(true);
}

void Tzel_logger::HandleShutdown() {
  TService::HandleShutdown();
  // Else the reader would go on taking datagrams, and the listener storing
  // them, until the process ends: the counts of stopped would not be final.
  EndReceiving();
}

void Tzel_logger::ServiceStop(TService& /*Sender*/) {
  EndReceiving();
  cn1.Close();
}

void Tzel_logger::EndReceiving() {
  if (FUDPServer) {
    FUDPServer->SetActive(false);
  }
  // The listener has ended: the run of failures in hand gets its summary.
  if (FFailureLog && FFailureLog->Close()) {
    FlushLog(TFailureSite::Datagram);
  }
}

TRelayCounts Tzel_logger::Counts() const {
  // What was handled is read before what was received: the listener raises
  // received first, so a snapshot never shows more handled than received.
  TRelayCounts counts;
  if (FStore) {
    FStore->AddCounts(counts);
  }
  if (FUDPServer) {
    counts.Oversize = FUDPServer->Oversize();
    counts.Filtering = !FUDPServer->AllowedSenders.Empty();
    counts.Refused = FUDPServer->Refused();
    counts.Queueing = FUDPServer->Queueing();
    counts.Queued = FUDPServer->Queued();
    counts.Received = FUDPServer->Received();
    counts.KernelDrops = FUDPServer->KernelDrops();
  }
  return counts;
}

// A single datagram is a batch of one.
void Tzel_logger::ServerUDPRead(TDatagramReceiver& /*Sender*/, std::string_view AData,
                                TDatagramBinding& ABinding) {
  const TDatagram datagram{AData, ABinding.SenderAddress, ABinding.SenderPort, ABinding.ReceivedAt};
  TickFailures();
  FStore->Store(std::span(&datagram, 1), false);
}

void Tzel_logger::ServerUDPRefused(TDatagramBinding& /*ABinding*/, const TDatagram& ADatagram) {
  const std::optional<std::string> line =
      FRefusedSenders.Refused(ADatagram.SenderAddress, TRefusedSenders::TClock::now());
  if (!line) {
    return;
  }
  FLog->LogLine(*line);
  try {
    FLog->Flush();
  } catch (const EFileError& e) {
    // The line stays buffered for the next flush that works.
    ReportLogFailure(e.what());
  }
}

void Tzel_logger::ServerUDPReadBatch(TDatagramReceiver& Sender, std::span<const TDatagram> AData,
                                     TDatagramBinding& /*ABinding*/) {
  // After a stop was asked for, what is handed over is what was queued
  // before; its failures fold, one summary line per run instead of a pair
  // per datagram.
  const bool stopping = Sender.StopRequested();
  if (stopping) {
    FFailureLog->FoldAll();
  }
  TickFailures();
  FStore->Store(AData, stopping);
}

}  // namespace zel
