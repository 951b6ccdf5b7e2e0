// Tzel_logger: the service module's definition and handlers.
#include "MainUnit.h"

#include <sys/stat.h>
#include <unistd.h>

#include <exception>
#include <span>
#include <string>

#include "service/ProcessIdentity.h"
#include "service/SystemError.h"
#include "service/TrustedFile.h"

namespace zel {

namespace {

// The first of the two activity-log lines of each kind of failure.
constexpr std::string_view kConnectionFailed = "sql connection failed";
constexpr std::string_view kConfigurationRefused = "configuration refused";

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

// The relay, destroyed first, ends the receiver's listener thread (after a
// shutdown it may still be running) before the report and the connection go.
Tzel_logger::~Tzel_logger() = default;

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

void Tzel_logger::ActivateReceiver() {
  TDatagramReceiver& receiver = *FRelay->Receiver();
  for (const std::string& failure : FListening.Activate(receiver)) {
    FReport->Failure(TLogSite::StartUp, FRelay->BindingFailed(), failure);
  }
  // With halt-on-errors the failure has stopped the service already.
  if (!FReport->HaltOnErrors() && FListening.Watch(receiver)) {
    SetTimer(TListening::kBindRetry, [this](TService& /*Sender*/) { RetryBindings(); });
  }
}

void Tzel_logger::RetryBindings() {
  for (const std::string& endpoint : FListening.Retry(*FRelay->Receiver())) {
    FReport->Line(TLogSite::Running, "listening on " + endpoint);
  }
  if (!FListening.Missing()) {
    StopTimer();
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

  FRelay.emplace(cn1, cmd1, *FReport,
                 [this](std::string_view text) { LogEvent(text, TEventType::Warning); });
  FRelay->ReadConfiguration(
      folder + "zellog.ini",
      TRelayHandlers{
          [this](TDatagramReceiver& Sender, std::string_view AData, TDatagramBinding& ABinding) {
            ServerUDPRead(Sender, AData, ABinding);
          },
          [this](TDatagramReceiver& Sender, std::span<const TDatagram> AData,
                 TDatagramBinding& ABinding) { ServerUDPReadBatch(Sender, AData, ABinding); },
          [this](TDatagramBinding& ABinding, const TDatagram& ADatagram) {
            ServerUDPRefused(ABinding, ADatagram);
          }},
      FMetrics);
  FRelay->CreateStore();

  // With a spool, a database that cannot be reached is an outage, not a loss.
  FReport->Attempt(
      TLogSite::StartUp, kConnectionFailed, [this] { cn1.Open(); },
      FRelay->Spooling() ? THalt::Never : THalt::AsConfigured);

  // Deliberately activated also after a StopOnError above: the start-up runs
  // every step so that one start logs every fault it has (a busy port too);
  // the listener then lives only until the process ends, moments later.
  if (FRelay->Listen()) {
    ActivateReceiver();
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
  if (FRelay) {
    FRelay->EndReceiving();
  }
  // The listener has ended: the run of failures in hand gets its summary.
  if (FReport) {
    FReport->EndRun();
  }
}

TRelayCounts Tzel_logger::Counts() const {
  return FRelay ? FRelay->Counts() : TRelayCounts{};
}

// A single datagram is a batch of one.
void Tzel_logger::ServerUDPRead(TDatagramReceiver& /*Sender*/, std::string_view AData,
                                TDatagramBinding& ABinding) {
  const TDatagram datagram{AData, ABinding.SenderAddress, ABinding.SenderPort, ABinding.ReceivedAt};
  FReport->Tick();
  FRelay->Store().Store(std::span(&datagram, 1), false);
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
  FRelay->Store().Store(AData, stopping);
}

}  // namespace zel
