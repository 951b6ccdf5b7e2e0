// What the settings make of the relay's parts: the receiver's bindings and
// queue, the connection's commit mode, time-outs and connection string, and
// the store's options. The service module wires the parts together (their
// handlers, the spool it opens, the zone it loads); these set them up, each
// rule in one place.
//
// Thread rules: the start-up's (the service thread), before the receiver is
// active and the connection open.
#pragma once

#include <chrono>
#include <cstdint>

#include "config/RelaySettings.h"
#include "db/OdbcConnection.h"
#include "net/DatagramReceiver.h"
#include "relay/DatagramStore.h"

namespace zel {

// The first wait before the database is tried again after an outage began.
inline constexpr std::chrono::milliseconds kFirstRetry{500};

// A binding for each address of BindingIP, each on BindingPort; the socket's
// receive buffer; with group commit the batch and the receive queue.
void ConfigureReceiver(TDatagramReceiver& receiver, const TRelaySettings& settings);

// The time-out of logins and statements in seconds: [sql] Timeout, or
// kSpoolTimeout with a spool (a database that hangs must become an outage);
// 0: the drivers' own.
std::int32_t EffectiveTimeout(const TRelaySettings& settings);

// The commit mode (manual with group commit), the time-outs, the cut of a
// call that still has no answer half the time-out later, and the connection
// string. Raises the connection-string pattern's expansion error.
void ConfigureConnection(TOdbcConnection& connection, TOdbcCommand& command,
                         const TRelaySettings& settings);

// Transactions and batch from GroupCommit, the waits between attempts, and
// the service's own zone as the sender's; the spool, and the zone that
// [zel] SenderTimeZone names, are the caller's.
TStoreOptions StoreOptions(const TRelaySettings& settings);

}  // namespace zel
