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
constexpr std::string_view kSpoolFailed = "spool failed";
constexpr std::string_view kConfigurationRefused = "configuration refused";
constexpr std::string_view kTimeZoneFailed = "sender time zone failed";
constexpr std::string_view kAllowedSendersFailed = "udp allowed senders failed";

}  // namespace

Tzel_logger::Tzel_logger(TServiceManager& manager)
    : TService(manager), FMetrics([this](std::string_view operation, std::string_view message) {
        LogEvent(FailureText(operation, message));
      }) {
  Name = kServiceIdentity.Name;
  DisplayName = kServiceIdentity.DisplayName;
  AllowStop = true;
  AllowPause = true;
  WaitHint = 5000;
  OnExecute = [this](TService& Sender) { ServiceExecute(Sender); };
  OnStop = [this](TService& Sender) { ServiceStop(Sender); };
  OnStatusDetail = [this](TService& /*Sender*/) {
    const TRelayCounts counts = Counts();
    FMetrics.Write(counts);
    return FListening.Words() + RelayCountsText(counts);
  };
}

// The receiver's listener thread uses the log and the database objects, so it
// is ended before any of them goes (after a shutdown it may still be running).
Tzel_logger::~Tzel_logger() {
  if (FUDPServer) {
    FUDPServer->SetActive(false);
  }
}

TControlHandler Tzel_logger::GetControlHandler() {
  return &ControlHandler;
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
    FReport->Failure(TLogSite::StartUp, kConfigurationRefused, e.what(), THalt::Always);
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
  for (const std::string& failure : FListening.Activate(*FUDPServer)) {
    FReport->Failure(TLogSite::StartUp, failed, failure);
  }
  // With halt-on-errors the failure has stopped the service already.
  if (!FReport->HaltOnErrors() && FListening.Watch(*FUDPServer)) {
    SetTimer(TListening::kBindRetry, [this](TService& /*Sender*/) { RetryBindings(); });
  }
}

void Tzel_logger::RetryBindings() {
  for (const std::string& endpoint : FListening.Retry(*FUDPServer)) {
    FReport->Line(TLogSite::Running, "listening on " + endpoint);
  }
  if (!FListening.Missing()) {
    StopTimer();
  }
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
  FReport->Configure(settings);
  FMetrics.SetPath(settings.MetricsFile);
  startUp.Tick = settings.FoldRepeats || settings.LogLimit > 0;
  // An allow-list that cannot be read leaves the port closed rather than
  // open to every sender.
  FReport->Attempt(TLogSite::StartUp, kAllowedSendersFailed, [&] {
    FUDPServer->AllowedSenders = TSenderFilter::Parse(settings.AllowedSenders);
    startUp.Listen = true;
  });
  if (!settings.SenderTimeZone.empty()) {
    FReport->Attempt(TLogSite::StartUp, kTimeZoneFailed, [&] {
      startUp.Store.SenderZone = TSenderTimeZone::Load(settings.SenderTimeZone);
    });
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
    FReport->Attempt(
        TLogSite::StartUp, kSpoolFailed,
        [&] {
          FSpool = std::make_unique<TSpool>(startUp.SpoolPath, startUp.SpoolLimit);
          if (const std::uint64_t queued = FSpool->Queued(); queued > 0) {
            FReport->Line(TLogSite::StartUp,
                          "spool holds " + std::to_string(queued) +
                              " datagrams of an earlier run; they are stored first");
          }
        },
        THalt::Always);
    startUp.Store.Spool = FSpool.get();
  }
  // The statement text never changes, so it is built and handed to cmd1 once.
  FStore.emplace(FPattern, cmd1.Name(), FBatch, startUp.Store,
                 TStoreSinks{[this](std::string_view message) { FReport->DatagramFailed(message); },
                             [this](TStoreEvent event, std::string_view line) {
                               FReport->StoreEvent(event, line);
                             }});
  cmd1.SetCommandText(FStore->Sql());
  if (FStore->Refusal()) {
    LogEvent("Every datagram will fail: " + *FStore->Refusal(), TEventType::Warning);
  }
  if (FSpool || startUp.Tick) {
    // What waits in the spool is stored in quiet moments too, and a run of
    // failures that has ended is summarised.
    FUDPServer->OnIdle = [this](TDatagramReceiver& /*Sender*/) {
      FStore->Idle();
      FReport->Tick();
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

  FReport.emplace(folder + "udplstnr.log",
                  TActivitySinks{[this](std::string_view text) { LogEvent(text); },
                                 [this](std::string_view operation, std::string_view message) {
                                   LogEvent(FailureText(operation, message));
                                 },
                                 [this](std::string_view reason) { StopOnError(reason); }});
  FReport->Line(TLogSite::StartUp, "start");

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
  FReport->Attempt(
      TLogSite::StartUp, kConnectionFailed, [this] { cn1.Open(); },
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
  if (FReport) {
    FReport->EndRun();
  }
}

TRelayCounts Tzel_logger::Counts() const {
  // What was handled is read before what was received (AddReceiverCounts).
  TRelayCounts counts;
  if (FStore) {
    FStore->AddCounts(counts);
  }
  if (FUDPServer) {
    AddReceiverCounts(*FUDPServer, counts);
  }
  return counts;
}

// A single datagram is a batch of one.
void Tzel_logger::ServerUDPRead(TDatagramReceiver& /*Sender*/, std::string_view AData,
                                TDatagramBinding& ABinding) {
  const TDatagram datagram{AData, ABinding.SenderAddress, ABinding.SenderPort, ABinding.ReceivedAt};
  FReport->Tick();
  FStore->Store(std::span(&datagram, 1), false);
}

void Tzel_logger::ServerUDPRefused(TDatagramBinding& /*ABinding*/, const TDatagram& ADatagram) {
  FReport->Refused(ADatagram.SenderAddress);
}

void Tzel_logger::ServerUDPReadBatch(TDatagramReceiver& Sender, std::span<const TDatagram> AData,
                                     TDatagramBinding& /*ABinding*/) {
  // After a stop was asked for, what is handed over is what was queued
  // before; its failures fold, one summary line per run instead of a pair
  // per datagram.
  const bool stopping = Sender.StopRequested();
  if (stopping) {
    FReport->FoldAll();
  }
  FReport->Tick();
  FStore->Store(AData, stopping);
}

}  // namespace zel
