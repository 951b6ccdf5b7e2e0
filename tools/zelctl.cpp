// zelctl: a stand-in service manager for development, containers and tests,
// and the administrator's look into a configuration and a spool.
//
//   zelctl run [--verbose | --raw] [--] PROGRAM [ARGS...]
//     Creates a notify socket in a private temporary folder, starts PROGRAM
//     (no shell) with NOTIFY_SOCKET naming it, and prints each status report,
//     and each refresh of its words (the service's live counts), as it
//     arrives, one line each, in the service's words (--verbose adds the
//     status record's fields, --raw prints the lines as sent). Ctrl-C or
//     SIGTERM becomes one stop request (SIGTERM to PROGRAM). Exits with
//     PROGRAM's exit code (128 + the signal when a signal ended it).
//   zelctl control PID CODE
//     Sends a control code to a running service: stop, pause, continue,
//     interrogate, shutdown, or a number.
//   zelctl check FOLDER [--connect]      (ZelctlCheck.cpp)
//   zelctl spool FOLDER [--requeue]      (ZelctlSpool.cpp)
//   zelctl status [UNIT]                 (ZelctlSpool.cpp)
//
// It speaks only the notify protocol and the control signals, so the service
// runs unchanged under systemd. Single-threaded.
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "service/ControlProtocol.h"
#include "tools/Zelctl.h"

namespace zel::tools {
namespace {

// The usage text; the control words and signals come from the protocol.
std::string Usage() {
  std::string words;
  for (const TControl& control : Controls) {
    words.append(words.empty() ? "" : ", ").append(control.Word);
  }
  std::string text =
      "Usage:\n"
      "  zelctl run [--verbose | --raw] [--] PROGRAM [ARGS...]\n"
      "      Start PROGRAM as a service: it gets NOTIFY_SOCKET, its status reports\n"
      "      are printed in its words as they arrive, e.g.\n"
      "        zelctl: start pending\n"
      "      and so are the new words the service sends between reports, e.g.\n"
      "        zelctl: running: 12 received, 12 stored, 0 failed, 0 oversize, 0 dropped by the "
      "kernel\n"
      "      A report that only repeats the line before it is left out, unless the\n"
      "      service runs or is paused (the answer to interrogate).\n"
      "      --verbose adds each report's fields for the service manager:\n"
      "        zelctl: start pending (check point 1, controls accepted 0, wait hint 5000 ms)\n"
      "      --raw prints each report's X_ZEL_STATUS line (a refresh's STATUS= line)\n"
      "      as sent instead, every one.\n"
      "      Ctrl-C or SIGTERM asks the service to stop. The exit code is PROGRAM's.\n"
      "  zelctl control PID CODE\n"
      "      Send a control to the service with process id PID. CODE is a control's\n"
      "      name (" +
      words +
      ")\n      or a number: 1 to 5 mean the same controls, any other number is passed\n"
      "      to the service as it is.\n"
      "  zelctl check FOLDER [--connect]\n"
      "      Read FOLDER/zellog.ini as the service does and say, a line each, what\n"
      "      does not say what it seems (unknown or misplaced keys, values that do not\n"
      "      convert, flags written as words), the binding, the connection string\n"
      "      (passwords shown as ***), the statement with a sample datagram and why it\n"
      "      would be refused, and the spool. --connect also opens the connection and\n"
      "      prepares the statement. Exit code 0 when the service would run as\n"
      "      configured, 1 otherwise.\n"
      "  zelctl spool FOLDER [--requeue]\n"
      "      What the spool of FOLDER/zellog.ini holds: datagrams waiting for the\n"
      "      database, dead letters, the oldest arrival. --requeue puts the dead\n"
      "      letters back in the queue (stored in their arrival order).\n"
      "  zelctl status [UNIT]\n"
      "      The live counts of the service that systemd runs as UNIT (zel_logger),\n"
      "      one a line.\n"
      "  zelctl --help\n"
      "\n"
      "Controls travel as signals:\n";
  for (const TControl& control : Controls) {
    const int signal = SignalOfControl(control.Code);
    for (const TControlSignal& entry : ControlSignalTable()) {
      if (entry.Signal == signal) {
        text.append("  ").append(control.Word).append(12 - control.Word.size(), ' ');
        text.append(entry.Name).append("\n");
        break;
      }
    }
  }
  text.append("  other codes ").append(CustomControlSignalName);
  text.append(", with the code as the signal's value (sigqueue)\n");
  return text;
}

}  // namespace

void PrintUsage(std::FILE* stream) {
  std::fputs(Usage().c_str(), stream);
}

void Fail(const std::string& text) {
  std::fprintf(stderr, "zelctl: %s\n", text.c_str());
}

std::string ErrorText(std::string_view what, int error) {
  return std::string(what) + ": " + std::strerror(error);
}

}  // namespace zel::tools

int main(int argc, char** argv) {
  using namespace zel::tools;
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  if (arguments.empty()) {
    PrintUsage(stderr);
    return 2;
  }
  const std::string& command = arguments[0];
  const std::vector<std::string> rest(arguments.begin() + 1, arguments.end());
  if (command == "--help" || command == "-h" || command == "help") {
    PrintUsage(stdout);
    return 0;
  }
  const struct {
    std::string_view Name;
    int (*Command)(const std::vector<std::string>&);
  } commands[] = {
      {"run", Run}, {"control", Control}, {"check", Check}, {"spool", Spool}, {"status", Status}};
  for (const auto& [name, function] : commands) {
    if (command == name) {
      return function(rest);
    }
  }
  Fail("unknown command: " + command);
  PrintUsage(stderr);
  return 2;
}
