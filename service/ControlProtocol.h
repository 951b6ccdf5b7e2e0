// The control protocol between the service and its service manager: the seven
// states the service reports, the five controls it takes with the word that
// names each, and the signals that carry the controls to the process. The
// service host, the systemd adapter, zelctl and the tests take these facts
// from here and nowhere else.
//
// The header names no signal itself, so that including it does not bring in
// <csignal>; the signal numbers live in ControlProtocol.cpp.
//
// Thread rules: constants and functions without state; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zel {

// The state of the service, reported as its number.
enum class TServiceState : std::uint32_t {
  Stopped = 1,
  StartPending = 2,
  StopPending = 3,
  Running = 4,
  ContinuePending = 5,
  PausePending = 6,
  Paused = 7,
};

// Whether the service manager waits for the state to end by itself (it then
// expects a rising check point and honours the wait hint).
constexpr bool IsPending(TServiceState state) {
  return state == TServiceState::StartPending || state == TServiceState::StopPending ||
         state == TServiceState::ContinuePending || state == TServiceState::PausePending;
}

// The state in words ("start pending", "running", ...); "state <n>" for a
// number outside 1..7.
std::string StateText(std::uint32_t state);
std::string StateText(TServiceState state);

// How a stop that a failure caused shows to the service manager: the stopped
// report's words are this text followed by the failure, and the process ends
// with the exit code below, so that systemd marks the unit failed (and
// Restart=on-failure applies). A requested stop or shutdown ends with code 0.
// The status record's two exit-code fields stay 0 either way.
inline constexpr std::string_view StoppedAfterFailureText = "stopped after a failure: ";
inline constexpr int FailureStopExitCode = 1;

// Whether a report of `state` carries the service's detail (the relay's
// counts) after its words: the states that last, running and paused, and
// stopped, whose words the service manager keeps showing once the process has
// ended. Pending states are passing and keep their plain words.
constexpr bool CarriesDetail(TServiceState state) {
  return state == TServiceState::Running || state == TServiceState::Paused ||
         state == TServiceState::Stopped;
}

// The words of a report: the state's words, or for stopped with a `failure`
// StoppedAfterFailureText and the failure; then, when the state carries a
// detail and `detail` is not empty, the detail after ": ", or after "; " when
// a failure stands before it, so that the failure keeps its own words:
//   "running: 5 received, ..."
//   "stopped after a failure: sql connection failed; 5 received, ..."
std::string StatusText(TServiceState state, std::string_view failure, std::string_view detail);

// The control codes; any other code is a custom control.
constexpr std::uint32_t SERVICE_CONTROL_STOP = 1;
constexpr std::uint32_t SERVICE_CONTROL_PAUSE = 2;
constexpr std::uint32_t SERVICE_CONTROL_CONTINUE = 3;
constexpr std::uint32_t SERVICE_CONTROL_INTERROGATE = 4;
constexpr std::uint32_t SERVICE_CONTROL_SHUTDOWN = 5;

// A control and its word: the name zelctl takes and the operation in the
// event-log entry "Service failed on <word>: ...".
struct TControl {
  std::uint32_t Code;
  std::string_view Word;
};

inline constexpr std::array<TControl, 5> Controls = {{
    {SERVICE_CONTROL_STOP, "stop"},
    {SERVICE_CONTROL_PAUSE, "pause"},
    {SERVICE_CONTROL_CONTINUE, "continue"},
    {SERVICE_CONTROL_INTERROGATE, "interrogate"},
    {SERVICE_CONTROL_SHUTDOWN, "shutdown"},
}};

// The word of a control code; empty for a custom code.
constexpr std::string_view ControlWord(std::uint32_t code) {
  for (const TControl& control : Controls) {
    if (control.Code == code) {
      return control.Word;
    }
  }
  return {};
}

// The control named by `word` (exact, lower case), or nullopt.
constexpr std::optional<std::uint32_t> ControlOfWord(std::string_view word) {
  for (const TControl& control : Controls) {
    if (control.Word == word) {
      return control.Code;
    }
  }
  return std::nullopt;
}

// A signal that carries one of the five controls.
struct TControlSignal {
  int Signal;
  std::string_view Name;  // "SIGTERM"
  std::uint32_t Code;
};

// Every signal that carries one of the five controls. Stop has two: SIGTERM,
// the one to send, and SIGINT, a terminal's interrupt; the first entry of a
// code is the one to send.
std::span<const TControlSignal> ControlSignalTable();

// The signal that carries every other code: SIGRTMIN, sent with sigqueue and
// the code as the signal's value (a plain kill of it carries no code).
int CustomControlSignal();
constexpr std::string_view CustomControlSignalName = "SIGRTMIN";

// The signal to send for `code`: its entry in the table, else the custom one.
int SignalOfControl(std::uint32_t code);

// The control a signal of the table carries, or 0 for any other signal (the
// custom signal's code travels as its value, which the receiver reads).
std::uint32_t ControlOfSignal(int signal);

}  // namespace zel
