// TRelaySettings: every key of zellog.ini, read once at start-up into one
// value, and the table that defines the keys.
//
// Each key is one row of kRelaySettingRows: its section and name, its default
// as the file would write it, the member of TRelaySettings it fills, and for
// a number the largest value taken (a larger one counts as that much, so that
// a slip of the finger cannot make the service keep gigabytes). A value is
// read by the ConfigFile rules: a missing file, section or key, or a value
// that does not convert, takes the default. The key table of
// docs/configuration.md and the package's zellog.ini are tested against the
// rows.
//
// The connection-string pattern and the password stay in TSecretText, which
// scrubs them when the settings go.
//
// Thread rules: the table is constant; a TRelaySettings is a plain value, read
// on the service thread at start-up.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/SecretText.h"
#include "config/ConfigFile.h"

namespace zel {

struct TRelaySettings {
  // [zel]
  std::string BindingIP;
  std::int32_t BindingPort = 0;  // not checked here: a port out of range fails to bind
  std::int32_t ReceiveBuffer = 0;
  std::int32_t ReceiveQueue = 0;
  std::string SenderTimeZone;  // empty: the service's local zone
  std::string AllowedSenders;  // empty: every sender
  // [sql]
  TSecretText CSPattern;  // may hold a password written in it
  std::string UserID;
  TSecretText Password;
  std::string DataSource;
  std::string Pattern;
  std::int32_t GroupCommit = 0;
  std::string Spool;  // the spool file; empty: none
  std::uint64_t SpoolLimit = 0;
  std::int32_t RetryInterval = 0;  // seconds
  std::int32_t Timeout = 0;        // seconds; 0: kSpoolTimeout with a spool, else the driver's
  // [sys]
  bool HaltOnErrors = false;
  std::string MetricsFile;     // the live counts for a monitoring system; empty: none
  bool FoldRepeats = false;    // a run of failures with one reason: its pair, then summaries
  std::uint64_t LogLimit = 0;  // the activity log's bytes a day; 0: no limit

  // GroupCommit is the one fact the receiver, the connection and the writer
  // are set from: with 2 or more, the connection runs in manual-commit mode
  // and the datagrams queued, up to that many, share a transaction; below,
  // every statement commits itself and the listener takes one at a time.
  bool Transactions() const { return GroupCommit >= 2; }
  std::size_t BatchSize() const {
    return Transactions() ? static_cast<std::size_t>(GroupCommit) : 1;
  }
};

// The member a key fills, and so how its value is read.
using TSettingField = std::variant<std::string TRelaySettings::*, TSecretText TRelaySettings::*,
                                   std::int32_t TRelaySettings::*, bool TRelaySettings::*,
                                   std::uint64_t TRelaySettings::*>;

struct TSettingRow {
  std::string_view Section;
  std::string_view Key;
  std::string_view Default;  // as the file would write it
  TSettingField Field;
  std::int32_t Max = std::numeric_limits<std::int32_t>::max();  // numbers only
};

// Every key, in the order the start-up reads them.
inline constexpr std::array kRelaySettingRows = {
    TSettingRow{"zel", "BindingIP", "127.0.0.1", &TRelaySettings::BindingIP},
    TSettingRow{"zel", "BindingPort", "514", &TRelaySettings::BindingPort},
    TSettingRow{"zel", "ReceiveBuffer", "0", &TRelaySettings::ReceiveBuffer},
    // Some 1.7 million syslog lines.
    TSettingRow{"zel", "ReceiveQueue", "0", &TRelaySettings::ReceiveQueue, 256 << 20},
    TSettingRow{"zel", "SenderTimeZone", "", &TRelaySettings::SenderTimeZone},
    TSettingRow{"zel", "AllowedSenders", "", &TRelaySettings::AllowedSenders},
    TSettingRow{"sql", "CSPattern", "", &TRelaySettings::CSPattern},
    TSettingRow{"sql", "UserID", "", &TRelaySettings::UserID},
    TSettingRow{"sql", "Password", "", &TRelaySettings::Password},
    TSettingRow{"sql", "DataSource", "", &TRelaySettings::DataSource},
    TSettingRow{"sql", "Pattern", "", &TRelaySettings::Pattern},
    // Each datagram of a batch has a buffer of 8192 bytes in the receiver.
    TSettingRow{"sql", "GroupCommit", "0", &TRelaySettings::GroupCommit, 10000},
    TSettingRow{"sql", "Spool", "", &TRelaySettings::Spool},
    TSettingRow{"sql", "SpoolLimit", "1G", &TRelaySettings::SpoolLimit},
    TSettingRow{"sql", "RetryInterval", "5", &TRelaySettings::RetryInterval, 3600},
    TSettingRow{"sql", "Timeout", "0", &TRelaySettings::Timeout, 3600},
    TSettingRow{"sys", "HaltOnErrors", "1", &TRelaySettings::HaltOnErrors},
    TSettingRow{"sys", "MetricsFile", "", &TRelaySettings::MetricsFile},
    TSettingRow{"sys", "FoldRepeats", "0", &TRelaySettings::FoldRepeats},
    TSettingRow{"sys", "LogLimit", "0", &TRelaySettings::LogLimit},
};

// The statement and login time-out with a spool, in seconds, when [sql]
// Timeout does not give one: a database that hangs becomes an outage.
inline constexpr std::int32_t kSpoolTimeout = 10;

// A size in bytes: decimal digits, then optionally K, M, G or T (binary
// multiples, either case); nothing else, and no more than 64 bits hold.
std::optional<std::uint64_t> ParseByteSize(std::string_view text);

// The settings `ini` gives, every key by its row.
TRelaySettings ReadRelaySettings(const ConfigFile& ini);

// The connection string: the pattern [sql] CSPattern expanded with the
// password, the user name and the data source as arguments 0, 1 and 2.
// Raises the expansion's EConvertError for a malformed pattern.
TSecretText ConnectionString(const TRelaySettings& settings);

}  // namespace zel
