// zelctl spool FOLDER [--requeue] and zelctl status [UNIT]: what a spool
// holds (and its dead letters put back), and the live counts of the service
// systemd runs.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/ExecArguments.h"
#include "base/UniqueFd.h"
#include "config/ConfigFile.h"
#include "config/RelaySettings.h"
#include "relay/RelayCounts.h"
#include "relay/Spool.h"
#include "relay/StatementArguments.h"
#include "tools/Zelctl.h"

// Answers two questions for an administrator from separate sources. Spool reads the folder's
// zellog.ini for the spool's path and limit, opens that spool itself and prints a summary of it.
// Status never touches those files: it has systemctl print the unit's status text through Output,
// then looks for the counts in that text. Both return the exit code: 2 for wrong arguments, after
// the usage text, 1 for a failure and 0 otherwise.
extern char** environ;

namespace zel::tools {
namespace {

// The characters are copied into a string because the buffer ends with this call.
std::string TimeText(TReceiptTime time) {
  std::array<char, kTimeTextSize> text{};
  return std::string(FormatUtcMilliseconds(time, text));
}

// The standard output of `argv` (no shell), or nothing when it cannot run or
// fails.
std::optional<std::string> Output(std::vector<std::string> argv) {
  int pipeFds[2];
  // Close-on-exec keeps both pipe ends out of the program started; the copy that dup2 makes as its
  // standard output does not carry the flag.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    return std::nullopt;
  }
  TUniqueFd readEnd(pipeFds[0]);
  TUniqueFd writeEnd(pipeFds[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.Get(), STDOUT_FILENO);
  const std::vector<char*> args = ExecPointers(argv);
  pid_t child = 0;
  const int error = posix_spawnp(&child, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // Our own write end must be closed before reading: while it is open, the read below never sees
  // end of file and would wait forever.
  writeEnd.Reset();
  if (error != 0) {
    return std::nullopt;
  }
  std::string output;
  std::array<char, 4096> buffer;
  // The pipe is drained before waitpid, since a child blocked on a full pipe would never exit.
  for (ssize_t n; (n = ::read(readEnd.Get(), buffer.data(), buffer.size())) > 0;) {
    output.append(buffer.data(), static_cast<std::size_t>(n));
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // Output from a child that a signal ended or that exited nonzero is discarded, even if some of
  // it arrived.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::nullopt;
  }
  return output;
}

}  // namespace

int Spool(const std::vector<std::string>& arguments) {
  // The order is fixed: FOLDER comes first, and a second argument can only be --requeue, so the
  // count alone decides requeue below.
  if (arguments.empty() || arguments.size() > 2 ||
      (arguments.size() == 2 && arguments[1] != "--requeue")) {
    PrintUsage(stderr);
    return 2;
  }
  const bool requeue = arguments.size() == 2;
  const ConfigFile ini(arguments[0] + "/zellog.ini");
  const TRelaySettings settings = ReadRelaySettings(ini);
  if (settings.Spool.empty()) {
    Fail(ini.FileName() + " names no spool ([sql] Spool)");
    return 1;
  }
  // A missing spool is a normal state before the service's first start, so it ends with 0, and
  // --requeue then does nothing.
  if (!std::filesystem::exists(settings.Spool)) {
    std::printf("spool: %s: not made yet (the service makes it at its first start)\n",
                settings.Spool.c_str());
    return 0;
  }
  try {
    TSpool spool(settings.Spool, settings.SpoolLimit);
    if (requeue) {
      // Requeueing comes before the summary, so the figures printed show the spool after the move.
      const std::uint64_t moved = spool.Requeue();
      std::printf("%llu dead letters put back in the queue, to be stored in their arrival order\n",
                  static_cast<unsigned long long>(moved));
    }
    const TSpoolSummary summary = spool.Summary();
    std::printf("spool: %s\n", settings.Spool.c_str());
    std::printf("  waiting: %llu\n", static_cast<unsigned long long>(summary.Queued));
    std::printf("  dead letters: %llu\n", static_cast<unsigned long long>(summary.DeadLetters));
    std::printf("  oldest arrival: %s\n",
                summary.OldestArrival ? TimeText(*summary.OldestArrival).c_str() : "none");
    std::printf("  bytes: %llu of %llu\n", static_cast<unsigned long long>(summary.Bytes),
                static_cast<unsigned long long>(settings.SpoolLimit));
  } catch (const ESpoolError& e) {
    // Exit code 1 does not prove that nothing moved: Summary can throw after Requeue has finished.
    Fail(e.what());
    return 1;
  }
  return 0;
}

int Status(const std::vector<std::string>& arguments) {
  if (arguments.size() > 1) {
    PrintUsage(stderr);
    return 2;
  }
  const std::string unit = arguments.empty() ? "zel_logger" : arguments[0];
  const std::optional<std::string> shown =
      Output({"systemctl", "show", "--property=StatusText", "--value", unit});
  if (!shown) {
    Fail("systemctl cannot show " + unit);
    return 1;
  }
  std::string text = *shown;
  // Without this trim, an empty status arriving as a lone newline would not count as empty below.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
    text.pop_back();
  }
  const std::optional<TRelayCounts> counts = FindRelayCounts(text);
  // Text without counts is still an answer, printed whole with exit code 0; only an empty status
  // gives 1.
  if (!counts) {
    std::printf("%s: %s\n", unit.c_str(), text.empty() ? "no status" : text.c_str());
    return text.empty() ? 1 : 0;
  }
  // "running: 12 received, 12 stored" gives "running"; without a colon, find returns npos and
  // substr keeps the whole text.
  std::printf("%s: %s\n", unit.c_str(), text.substr(0, text.find(':')).c_str());
  const auto line = [](const char* name, std::uint64_t value) {
    std::printf("  %s: %llu\n", name, static_cast<unsigned long long>(value));
  };
  line("received", counts->Received);
  line("stored", counts->Stored);
  line("failed", counts->Failed);
  line("oversize", counts->Oversize);
  line("dropped by the kernel", counts->KernelDrops);
  // The spool's two counts appear only when the status text reported a spool, so a service without
  // one shows no misleading zeros.
  if (counts->Spool) {
    line("spooled", counts->Spooled);
    line("dropped (spool full)", counts->SpoolDrops);
  }
  if (!counts->Outage.empty()) {
    std::printf("  database unavailable %s\n", counts->Outage.c_str());
  }
  return 0;
}

}  // namespace zel::tools
