// TListening: a receiver's activation, and the bindings it could not bind
// while the service runs without them (HaltOnErrors=0): each is tried again
// (Retry, every kBindRetry on the service's timer) and, until it is bound,
// the status words start with "not listening on <address>:<port>: <reason>; ".
//
// Thread rules: the thread that owns the receiver (the service thread)
// activates, watches and retries; Words is read by the thread that reports
// the status, which is that thread, or the entry thread once it has ended.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "net/DatagramReceiver.h"

namespace zel {

class TListening {
 public:
  // How often a binding that failed is tried again.
  static constexpr std::chrono::seconds kBindRetry{5};

  // Activates `receiver`; returns its failures: one for each address that
  // could not be bound (the others listen), or the one that kept it from
  // starting.
  std::vector<std::string> Activate(TDatagramReceiver& receiver);
  // From the activation on, keeps the bindings not bound; returns whether
  // any is.
  bool Watch(const TDatagramReceiver& receiver);
  // Tries the bindings not bound again (activates the receiver when none was
  // bound); returns "<address>:<port>" of each bound now.
  std::vector<std::string> Retry(TDatagramReceiver& receiver);
  // Whether a binding watched is not bound.
  bool Missing() const { return !FNotListening.empty(); }
  // The words before the counts: "not listening on ...; " for each.
  std::string Words() const;

 private:
  // FNotListening from the bindings without a socket; `failure` is the
  // reason of one that has none of its own.
  void Note(const TDatagramReceiver& receiver, std::string_view failure);

  // The activation's failure other than a binding's.
  std::string FFailure;
  // "<address>:<port>: <reason>" per binding not bound.
  std::vector<std::string> FNotListening;
};

}  // namespace zel
