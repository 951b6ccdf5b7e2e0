// A receiver's activation and its bindings not bound (see Listening.h).
#include "net/Listening.h"

#include <cstddef>
#include <exception>

#include "net/BindingAddress.h"

namespace zel {

// Two outcomes are kept apart. When binding fails, the texts come from the receiver's own bindings
// and FFailure stays as it was; any other exception goes into FFailure as well, where Watch picks
// it up as the reason for bindings that have none. The EBindError handler has to stand first,
// since that type is itself a std::exception.
std::vector<std::string> TListening::Activate(TDatagramReceiver& receiver) {
  std::vector<std::string> failures;
  try {
    receiver.SetActive(true);
  } catch (const EBindError&) {
    // Each address that could not be bound is a failure of its own.
    for (const auto& binding : receiver.Bindings()) {
      if (!binding->BindError.empty()) {
        failures.push_back(binding->BindError);
      }
    }
  } catch (const std::exception& e) {
    FFailure = e.what();
    failures.push_back(FFailure);
  }
  return failures;
}

bool TListening::Watch(const TDatagramReceiver& receiver) {
  Note(receiver, FFailure);
  return Missing();
}

std::vector<std::string> TListening::Retry(TDatagramReceiver& receiver) {
  // Taken before the attempt, as afterwards an old socket and a new one look alike.
  std::vector<bool> bound;
  for (const auto& binding : receiver.Bindings()) {
    bound.push_back(binding->Socket() >= 0);
  }
  std::string failure;
  try {
    if (receiver.Active()) {
      receiver.BindMissing();
    } else {
      receiver.SetActive(true);
    }
  } catch (const EBindError&) {
    // Still taken: each keeps its reason for the status words.
  } catch (const std::exception& e) {
    failure = e.what();
  }
  std::vector<std::string> listening;
  const auto bindings = receiver.Bindings();
  for (std::size_t i = 0; i < bindings.size(); ++i) {
    // Pairs both lists by index, so Bindings() must keep its order and count across the attempt.
    // With bound = {true, false} and both sockets open now, only the second is reported.
    if (!bound[i] && bindings[i]->Socket() >= 0) {
      listening.push_back(EndpointText(bindings[i]->IP, bindings[i]->Port));
    }
  }
  Note(receiver, failure);
  return listening;
}

void TListening::Note(const TDatagramReceiver& receiver, std::string_view failure) {
  // Rebuilt from nothing on each call, so a binding that has since got its socket drops out of the
  // status words.
  FNotListening.clear();
  for (const auto& binding : receiver.Bindings()) {
    if (binding->Socket() < 0) {
      const std::string_view reason = binding->BindReason.empty() ? failure : binding->BindReason;
      FNotListening.push_back(EndpointText(binding->IP, binding->Port) + ": " +
                              std::string(reason));
    }
  }
}

std::string TListening::Words() const {
  std::string words;
  for (const std::string& binding : FNotListening) {
    words.append("not listening on ").append(binding).append("; ");
  }
  return words;
}

}  // namespace zel
