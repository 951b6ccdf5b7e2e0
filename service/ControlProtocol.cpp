// The control protocol: state words and the signals of the controls.
#include "service/ControlProtocol.h"

#include <csignal>

namespace zel {

namespace {

// Words for states and signals for controls come from two constant tables: states are looked up by
// position, controls by a linear search in either direction. Entry order therefore matters in
// both.
constexpr std::array<std::string_view, 7> StateWords = {
    "stopped",          "start pending", "stop pending", "running",
    "continue pending", "pause pending", "paused"};

// SignalOfControl stops at the first match, so SIGTERM must stay ahead of SIGINT to remain the
// signal sent for stop.
constexpr std::array<TControlSignal, 6> SignalTable = {{
    {SIGTERM, "SIGTERM", SERVICE_CONTROL_STOP},
    {SIGINT, "SIGINT", SERVICE_CONTROL_STOP},
    {SIGTSTP, "SIGTSTP", SERVICE_CONTROL_PAUSE},
    {SIGCONT, "SIGCONT", SERVICE_CONTROL_CONTINUE},
    {SIGUSR1, "SIGUSR1", SERVICE_CONTROL_INTERROGATE},
    {SIGPWR, "SIGPWR", SERVICE_CONTROL_SHUTDOWN},
}};

}  // namespace

std::string StateText(std::uint32_t state) {
  // States count from 1: 4 reads index 3, "running", while 0 and 8 fall through to "state 0" and
  // "state 8".
  if (state >= 1 && state <= StateWords.size()) {
    return std::string(StateWords[state - 1]);
  }
  return "state " + std::to_string(state);
}

std::string StateText(TServiceState state) {
  return StateText(static_cast<std::uint32_t>(state));
}

std::string StatusText(TServiceState state, std::string_view failure, std::string_view detail) {
  // A failure passed with any state but Stopped is ignored.
  const bool failed = state == TServiceState::Stopped && !failure.empty();
  std::string text =
      failed ? std::string(StoppedAfterFailureText) + std::string(failure) : StateText(state);
  if (CarriesDetail(state) && !detail.empty()) {
    text.append(failed ? "; " : ": ").append(detail);
  }
  return text;
}

std::span<const TControlSignal> ControlSignalTable() {
  return SignalTable;
}

int CustomControlSignal() {
  // SIGRTMIN is a run-time value in glibc, so it cannot be a constant or a case label.
  return SIGRTMIN;
}

int SignalOfControl(std::uint32_t code) {
  for (const TControlSignal& entry : SignalTable) {
    if (entry.Code == code) {
      return entry.Signal;
    }
  }
  return CustomControlSignal();
}

std::uint32_t ControlOfSignal(int signal) {
  for (const TControlSignal& entry : SignalTable) {
    if (entry.Signal == signal) {
      return entry.Code;
    }
  }
  // No control has code 0, so it cannot be mistaken for one.
  return 0;
}

}  // namespace zel
