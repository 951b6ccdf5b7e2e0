// The relay's parts of one run, made and connected (see Relay.h).
#include "relay/Relay.h"

#include <span>
#include <utility>

#include "config/ConfigFile.h"
#include "config/RelaySettings.h"
#include "config/SettingsCheck.h"
#include "net/SenderFilter.h"
#include "relay/RelaySetup.h"
#include "relay/SenderTimeZone.h"

namespace zel {

namespace {

// The first of the two activity-log lines of each kind of failure.
constexpr std::string_view kSpoolFailed = "spool failed";
constexpr std::string_view kTimeZoneFailed = "sender time zone failed";
constexpr std::string_view kAllowedSendersFailed = "udp allowed senders failed";

}  // namespace

TRelay::TRelay(TOdbcConnection& connection, TOdbcCommand& command, TActivityReport& report,
               std::function<void(std::string_view text)> warning)
    : FReport(report),
      FWarning(std::move(warning)),
      FConnection(connection),
      FCommand(command),
      FBatch(connection, command) {}

TRelay::~TRelay() {
  EndReceiving();
}

void TRelay::ReadConfiguration(const std::string& path, const TRelayHandlers& handlers,
                               TMetricsFile& metrics) {
  const ConfigFile ini(path);
  const TRelaySettings settings = ReadRelaySettings(ini);

  FReceiver = std::make_unique<TDatagramReceiver>();
  ConfigureReceiver(*FReceiver, settings);
  FReceiver->OnUDPRead = handlers.Read;
  FReceiver->OnUDPRefused = handlers.Refused;
  if (settings.Transactions()) {
    FReceiver->OnUDPReadBatch = handlers.ReadBatch;
  }
  FReceiver->SetBroadcastEnabled(true);
  FBindingFailed = "udp binding port " + std::to_string(settings.BindingPort) + " failed";
  FStoreOptions = StoreOptions(settings);
  FSpoolPath = settings.Spool;
  FSpoolLimit = settings.SpoolLimit;
  FPattern = settings.Pattern;
  FReport.Configure(settings);
  metrics.SetPath(settings.MetricsFile);
  FTick = settings.FoldRepeats || settings.LogLimit > 0;
  FReport.Attempt(TLogSite::StartUp, kAllowedSendersFailed, [&] {
    FReceiver->AllowedSenders = TSenderFilter::Parse(settings.AllowedSenders);
    FListen = true;
  });
  if (!settings.SenderTimeZone.empty()) {
    FReport.Attempt(TLogSite::StartUp, kTimeZoneFailed, [&] {
      FStoreOptions.SenderZone = TSenderTimeZone::Load(settings.SenderTimeZone);
    });
  }
  ConfigureConnection(FConnection, FCommand, settings);

  // zelctl check says the same; the service runs as the rules read it.
  if (const std::optional<std::string_view> text = ini.Text()) {
    for (const TSettingsFinding& finding : CheckSettings(*text)) {
      FWarning("\"" + ini.FileName() + "\", " + finding.Text);
    }
  }
  if (ini.ReadableByOthers() && (!settings.Password.Empty() || FConnection.HoldsPassword())) {
    FWarning("The configuration file \"" + ini.FileName() +
             "\" holds a password and can be read by group or others; let only its owner read "
             "it (chmod 600)");
  }
}

void TRelay::CreateStore() {
  if (!FSpoolPath.empty()) {
    FReport.Attempt(
        TLogSite::StartUp, kSpoolFailed,
        [&] {
          FSpool = std::make_unique<TSpool>(FSpoolPath, FSpoolLimit);
          if (const std::uint64_t queued = FSpool->Queued(); queued > 0) {
            FReport.Line(TLogSite::StartUp,
                         "spool holds " + std::to_string(queued) +
                             " datagrams of an earlier run; they are stored first");
          }
        },
        THalt::Always);
    FStoreOptions.Spool = FSpool.get();
  }
  // The statement text never changes, so it is built and handed to the
  // command once.
  FStore.emplace(FPattern, FCommand.Name(), FBatch, FStoreOptions,
                 TStoreSinks{[this](std::string_view message) { FReport.DatagramFailed(message); },
                             [this](TStoreEvent event, std::string_view line) {
                               FReport.StoreEvent(event, line);
                             }});
  FCommand.SetCommandText(FStore->Sql());
  if (FStore->Refusal()) {
    FWarning("Every datagram will fail: " + *FStore->Refusal());
  }
  if (FSpool || FTick) {
    // What waits in the spool is stored in quiet moments too, and a run of
    // failures that has ended is summarised.
    FReceiver->OnIdle = [this](TDatagramReceiver& /*Sender*/) {
      FStore->Idle();
      FReport.Tick();
    };
  }
  if (FSpool) {
    // What the receive queue has no room for (the database slow or away)
    // goes into the spool rather than waiting in the socket, where the
    // kernel would drop it; the arrival order puts it back in its place.
    FReceiver->FirstSequence = FSpool->NextSequence();
    FReceiver->OnQueueFull = [this](std::span<const TDatagram> AData) {
      return FSpool->Append(AData);
    };
  }
}

void TRelay::EndReceiving() {
  if (FReceiver) {
    FReceiver->SetActive(false);
  }
}

TRelayCounts TRelay::Counts() const {
  // What was handled is read before what was received (AddReceiverCounts).
  TRelayCounts counts;
  if (FStore) {
    FStore->AddCounts(counts);
  }
  if (FReceiver) {
    AddReceiverCounts(*FReceiver, counts);
  }
  return counts;
}

}  // namespace zel
