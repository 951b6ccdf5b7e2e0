// Fixtures of the reliability tests (hostile messages and faults), on top of
// the relay fixtures:
// - WithPassword: [sql] keys that carry a password into the connection string,
//   and KeysWithSecret: such keys for any database;
// - StoredText: the UTF-8 text a database holds for a datagram, by the code
//   page rule, written independently of the service's conversion;
// - TDatagramFlow: a thread sending numbered datagrams at a steady pace or
//   flat out, each tagged with the phase of the test it was sent in;
// - TReadOnlyFolder: a folder made read-only for root too (a read-only bind
//   mount onto itself, as a service sandbox or a read-only /opt gives it).
//
// Threads: one test thread uses each instance; TDatagramFlow runs one thread
// of its own, which it joins before it is read.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/e2e/RelayDatabase.h"
#include "tests/e2e/RelayFixture.h"

namespace zel::test {

// The count of a summary line of failures ("N failures from ..." or "N more
// failures from ..."), or nothing for any other line.
std::optional<std::uint64_t> SummaryCount(std::string_view text);

// Failures logged after the start line: each a pair of lines, or counted in a
// summary line; the daily limit's own lines are none.
std::size_t Failures(const TRelay& relay);

// `keys` (TRelayDatabase::IniKeys) with "Pwd=%0:s" added to CSPattern and a
// Password line, for a database that takes no password (SQLite): the secret
// then travels the way a real one does.
std::string WithPassword(const std::string& keys, const std::string& password);

// The [sql] keys of `database` and the password they carry: a server's own,
// or `password` added by WithPassword for a database that takes none.
struct TSecretKeys {
  std::string Keys;
  std::string Password;
};
TSecretKeys KeysWithSecret(const TRelayDatabase& database, const std::string& password);

// The UTF-8 bytes stored for a message: each well-formed UTF-8 sequence as it
// is, every other byte as its Windows-1252 character (the five bytes that code
// page leaves out as U+0081...U+009D), NUL as U+FFFD.
std::string StoredText(std::string_view message);

// Shows a byte text for a failure message: printable ASCII as is, the rest as \xHH.
std::string Escaped(std::string_view bytes);

class TDatagramFlow {
 public:
  // Sends `prefix` + " " + the six-digit index, padded with `padding` bytes
  // of filler, to 127.0.0.1:port, one every `interval` (0: flat out). The
  // socket is not connected, so sends after the service has gone fail
  // silently, as they would for a router.
  TDatagramFlow(int port, std::string prefix, std::chrono::microseconds interval,
                std::size_t padding = 0);
  ~TDatagramFlow();
  TDatagramFlow(const TDatagramFlow&) = delete;
  TDatagramFlow& operator=(const TDatagramFlow&) = delete;

  // Datagrams sent from now on carry `phase`.
  void SetPhase(int phase) { FPhase.store(phase); }
  std::size_t SentSoFar() const { return FSent.load(); }
  // Ends the thread; the accessors below are valid afterwards.
  void Finish();

  std::size_t Sent() const { return FPhases.size(); }
  int PhaseOf(std::size_t index) const { return FPhases[index]; }
  std::string Message(std::size_t index) const;
  // The index of a message of this flow, or -1.
  long IndexOf(std::string_view message) const;

 private:
  void Run(std::stop_token stop);

  int FPort;
  std::string FPrefix;
  std::chrono::microseconds FInterval;
  std::size_t FPadding;
  std::atomic<int> FPhase{0};
  std::atomic<std::size_t> FSent{0};
  std::vector<int> FPhases;  // written by the thread only, read after Finish
  std::jthread FThread;
};

class TReadOnlyFolder {
 public:
  explicit TReadOnlyFolder(std::string path);
  ~TReadOnlyFolder();  // lifts the mount
  TReadOnlyFolder(const TReadOnlyFolder&) = delete;
  TReadOnlyFolder& operator=(const TReadOnlyFolder&) = delete;
  // False when the system refused the mount (no CAP_SYS_ADMIN): skip the test.
  bool Mounted() const { return FMounted; }
  const std::string& Error() const { return FError; }

 private:
  std::string FPath;
  bool FMounted = false;
  std::string FError;
};

}  // namespace zel::test
