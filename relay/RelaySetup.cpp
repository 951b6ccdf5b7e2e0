// What the settings make of the relay's parts (see RelaySetup.h).
#include "relay/RelaySetup.h"

#include <algorithm>
#include <string>

#include "net/BindingAddress.h"
#include "relay/SenderTimeZone.h"

namespace zel {

void ConfigureReceiver(TDatagramReceiver& receiver, const TRelaySettings& settings) {
  // Each address of the list is a binding of its own, on the one port.
  for (const std::string& address : BindingAddressList(settings.BindingIP)) {
    TDatagramBinding& binding = receiver.AddBinding();
    binding.IP = address;
    binding.Port = settings.BindingPort;
  }
  receiver.ReceiveBuffer = settings.ReceiveBuffer;
  if (settings.Transactions()) {
    receiver.BatchSize = static_cast<std::int32_t>(settings.BatchSize());
    // 0 (or nothing): the receiver's own default.
    if (settings.ReceiveQueue > 0) {
      receiver.ReceiveQueue = settings.ReceiveQueue;
    }
  }
}

std::int32_t EffectiveTimeout(const TRelaySettings& settings) {
  if (settings.Timeout > 0) {
    return settings.Timeout;
  }
  return settings.Spool.empty() ? 0 : kSpoolTimeout;
}

void ConfigureConnection(TOdbcConnection& connection, TOdbcCommand& command,
                         const TRelaySettings& settings) {
  connection.SetAutoCommit(!settings.Transactions());
  if (const std::int32_t timeout = EffectiveTimeout(settings); timeout > 0) {
    connection.ConnectionTimeout = timeout;
    command.CommandTimeout = timeout;
    // A call the driver's own time-outs do not end (a server that stopped
    // answering) is cut half the time-out later.
    connection.SetHangLimit(std::chrono::milliseconds(1500) * timeout);
  }
  connection.SetConnectionString(ConnectionString(settings).View());
}

TStoreOptions StoreOptions(const TRelaySettings& settings) {
  TStoreOptions options;
  options.Transactions = settings.Transactions();
  options.MaxBatch = settings.BatchSize();
  options.FirstRetry = kFirstRetry;
  options.RetryInterval = std::chrono::seconds(std::max(settings.RetryInterval, 1));
  options.SenderZone = TSenderTimeZone::Local();
  return options;
}

}  // namespace zel
