// Tzel_logger: the service module's definition and handlers.
#include "MainUnit.h"

#include <exception>
#include <span>
#include <string>

#include "config/ConfigFile.h"
#include "config/RelaySettings.h"
#include "net/BindingAddress.h"
#include "net/SenderFilter.h"
#include "service/ProcessIdentity.h"
#include "service/SystemError.h"

namespace zel {

namespace {

// The first of the two activity-log lines of each kind of failure.
constexpr std::string_view kConnectionFailed = "sql connection failed";
constexpr std::string_view kStatementFailed = "sql comman execute failed";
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
  FDatagramFailed = [this](std::string_view message) {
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

void Tzel_logger::CreateReceiver(const TRelaySettings& settings) {
  FUDPServer = std::make_unique<TDatagramReceiver>();
  // Each address of the list is a binding of its own, on the one port.
  for (const std::string& address : BindingAddressList(settings.BindingIP)) {
    TDatagramBinding& binding = FUDPServer->AddBinding();
    binding.IP = address;
    binding.Port = settings.BindingPort;
  }
  FUDPServer->ReceiveBuffer = settings.ReceiveBuffer;
  FUDPServer->OnUDPRead = [this](TDatagramReceiver& Sender, std::string_view AData,
                                 TDatagramBinding& ABinding) {
    ServerUDPRead(Sender, AData, ABinding);
  };
  FUDPServer->OnUDPRefused = [this](TDatagramBinding& ABinding, const TDatagram& ADatagram) {
    ServerUDPRefused(ABinding, ADatagram);
  };
  FUDPServer->SetBroadcastEnabled(true);
  if (settings.Transactions()) {
    FUDPServer->BatchSize = static_cast<std::int32_t>(settings.BatchSize());
    FUDPServer->OnUDPReadBatch = [this](TDatagramReceiver& Sender, std::span<const TDatagram> AData,
                                        TDatagramBinding& ABinding) {
      ServerUDPReadBatch(Sender, AData, ABinding);
    };
    // 0 (or nothing): the receiver's own default.
    if (settings.ReceiveQueue > 0) {
      FUDPServer->ReceiveQueue = settings.ReceiveQueue;
    }
  }
}

void Tzel_logger::ActivateReceiver(std::string_view failed) {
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
    HandleFailure(TFailureSite::StartUp, failed, e.what());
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

  // zellog.ini is read once. It holds the password, so the file's buffer and
  // every copy of the password and of the connection string made here are
  // scrubbed when this block ends, also when it raises: from then on only cn1
  // keeps the secrets, for every reopen.
  std::string bindingFailed;
  bool listen = false;
  bool transactions = false;
  std::size_t batchSize = 1;
  // A zone that cannot be loaded is a start-up failure; when the service goes
  // on after it (HaltOnErrors=0), it reads time stamps in its own zone.
  TSenderTimeZone senderZone = TSenderTimeZone::Local();
  {
    const ConfigFile ini(folder + "zellog.ini");
    const TRelaySettings settings = ReadRelaySettings(ini);

    CreateReceiver(settings);
    bindingFailed = "udp binding port " + std::to_string(settings.BindingPort) + " failed";
    transactions = settings.Transactions();
    batchSize = settings.BatchSize();
    cn1.SetAutoCommit(!transactions);

    FPattern = settings.Pattern;
    FHaltOnErrors = settings.HaltOnErrors;
    // An allow-list that cannot be read leaves the port closed rather than
    // open to every sender.
    Attempt(TFailureSite::StartUp, kAllowedSendersFailed, [&] {
      FUDPServer->AllowedSenders = TSenderFilter::Parse(settings.AllowedSenders);
      listen = true;
    });
    if (!settings.SenderTimeZone.empty()) {
      Attempt(TFailureSite::StartUp, kTimeZoneFailed,
              [&] { senderZone = TSenderTimeZone::Load(settings.SenderTimeZone); });
    }
    cn1.SetConnectionString(ConnectionString(settings).View());

    if (ini.ReadableByOthers() && (!settings.Password.Empty() || cn1.HoldsPassword())) {
      LogEvent("The configuration file \"" + ini.FileName() +
                   "\" holds a password and can be read by group or others; let only its "
                   "owner read it (chmod 600)",
               EEventType::Warning);
    }
  }

  // The statement text never changes, so it is built and handed to cmd1 once.
  FStore.emplace(FPattern, cmd1.Name(), FBatch, transactions, batchSize, senderZone);
  cmd1.SetCommandText(FStore->Sql());

  Attempt(TFailureSite::StartUp, kConnectionFailed, [this] { cn1.Open(); });

  // Deliberately activated also after a StopOnError above: the start-up runs
  // every step so that one start logs every fault it has (a busy port too);
  // the listener then lives only until the process ends, moments later.
  if (listen) {
    ActivateReceiver(bindingFailed);
  }

  RunRequestLoop(true);
}

void Tzel_logger::ServiceStop(TService& /*Sender*/) {
  if (FUDPServer) {
    FUDPServer->SetActive(false);
  }
  cn1.Close();
}

TRelayCounts Tzel_logger::Counts() const {
  // What was handled is read before what was received: the listener raises
  // received first, so a snapshot never shows more handled than received.
  TRelayCounts counts;
  if (FStore) {
    counts.Stored = FStore->Stored();
    counts.Failed = FStore->Failed();
  }
  if (FUDPServer) {
    counts.Oversize = FUDPServer->Oversize();
    counts.Refused = FUDPServer->Refused();
    counts.Received = FUDPServer->Received();
    counts.KernelDrops = FUDPServer->KernelDrops();
  }
  return counts;
}

// A single datagram is a batch of one.
void Tzel_logger::ServerUDPRead(TDatagramReceiver& /*Sender*/, std::string_view AData,
                                TDatagramBinding& ABinding) {
  const TDatagram datagram{AData, ABinding.SenderAddress, ABinding.SenderPort, ABinding.ReceivedAt};
  FStore->Store(std::span(&datagram, 1), false, FDatagramFailed);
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
  // After a stop was asked for, what is handed over is what was queued before.
  FStore->Store(AData, Sender.StopRequested(), FDatagramFailed);
}

}  // namespace zel
