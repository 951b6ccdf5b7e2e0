// The control protocol: what zelctl sends for a control is what the service
// reads back as that control, every state has its own words, a report's words
// cannot break its notify message, and a refresh of the words never waits for
// the manager.
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "UnixDatagramSink.h"
#include "base/UniqueFd.h"
#include "service/ControlProtocol.h"
#include "service/SystemdServiceManager.h"

namespace zel {
namespace {

siginfo_t Received(int signal, int origin, int value = 0) {
  siginfo_t info{};
  info.si_signo = signal;
  info.si_code = origin;
  info.si_value.sival_int = value;
  return info;
}

TEST(ControlProtocol, EveryControlSentComesBackAsThatControl) {
  for (const TControl& control : Controls) {
    SCOPED_TRACE(std::string(control.Word));
    EXPECT_EQ(ControlOfWord(control.Word), control.Code);
    EXPECT_EQ(ControlWord(control.Code), control.Word);
    const int signal = SignalOfControl(control.Code);
    EXPECT_NE(signal, CustomControlSignal());
    EXPECT_EQ(ControlCodeOfSignal(Received(signal, SI_USER)), control.Code);
    // The same code as the custom signal's value means the same control.
    EXPECT_EQ(ControlCodeOfSignal(
                  Received(CustomControlSignal(), SI_QUEUE, static_cast<int>(control.Code))),
              control.Code);
  }
  // A terminal's interrupt stops as SIGTERM does.
  EXPECT_EQ(ControlCodeOfSignal(Received(SIGINT, SI_KERNEL)), SERVICE_CONTROL_STOP);
}

TEST(ControlProtocol, CustomCodesTravelOnlyAsTheCustomSignalsValue) {
  for (const std::uint32_t code : {0u, 6u, 128u}) {
    EXPECT_EQ(SignalOfControl(code), CustomControlSignal()) << code;
    EXPECT_EQ(ControlWord(code), "") << code;
    EXPECT_EQ(
        ControlCodeOfSignal(Received(CustomControlSignal(), SI_QUEUE, static_cast<int>(code))),
        code);
  }
  // A plain kill of the custom signal carries no code; nor does a signal
  // outside the protocol, nor a word that names no control.
  EXPECT_EQ(ControlCodeOfSignal(Received(CustomControlSignal(), SI_USER, 3)), 0u);
  EXPECT_EQ(ControlCodeOfSignal(Received(SIGHUP, SI_USER)), 0u);
  EXPECT_EQ(ControlOfWord("Stop"), std::nullopt);
}

TEST(ControlProtocol, SignalsThatCarryAControlAreBlockedAndDistinct) {
  const sigset_t blocked = ControlSignals();
  std::set<int> seen;
  for (const TControlSignal& entry : ControlSignalTable()) {
    EXPECT_TRUE(seen.insert(entry.Signal).second) << entry.Name << " listed twice";
    EXPECT_EQ(sigismember(&blocked, entry.Signal), 1) << entry.Name;
  }
  EXPECT_EQ(sigismember(&blocked, CustomControlSignal()), 1);
  EXPECT_FALSE(seen.contains(CustomControlSignal()));
}

TEST(StateText, NamesEachStateInWordsAndAnyOtherNumberAsANumber) {
  std::set<std::string> words;
  for (std::uint32_t state = 1; state <= 7; ++state) {
    words.insert(StateText(state));
  }
  EXPECT_EQ(words.size(), 7u);
  EXPECT_EQ(StateText(TServiceState::PausePending), "pause pending");
  EXPECT_EQ(StateText(0), "state 0");
  EXPECT_EQ(StateText(8), "state 8");
}

TEST(StatusText, TheDetailFollowsTheLastingStatesAndAFailureKeepsItsWords) {
  struct TCase {
    TServiceState State;
    const char* Failure;
    const char* Detail;
    const char* Expected;
  };
  const TCase cases[] = {
      {TServiceState::Running, "", "", "running"},
      {TServiceState::Running, "", "5 received", "running: 5 received"},
      {TServiceState::Paused, "", "5 received", "paused: 5 received"},
      {TServiceState::Stopped, "", "5 received", "stopped: 5 received"},
      {TServiceState::Stopped, "", "", "stopped"},
      {TServiceState::Stopped, "sql connection failed", "",
       "stopped after a failure: sql connection failed"},
      {TServiceState::Stopped, "sql connection failed", "5 received",
       "stopped after a failure: sql connection failed; 5 received"},
      // Pending states pass: their words stay plain, and a failure belongs to
      // stopped alone.
      {TServiceState::StopPending, "sql connection failed", "5 received", "stop pending"},
      {TServiceState::StartPending, "", "5 received", "start pending"},
      {TServiceState::PausePending, "", "5 received", "pause pending"},
      {TServiceState::ContinuePending, "", "5 received", "continue pending"},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(StatusText(c.State, c.Failure, c.Detail), c.Expected)
        << StateText(c.State) << " / " << c.Failure << " / " << c.Detail;
  }
}

// The words of a report are outside text (a failure's message): whatever they
// hold, the notify message keeps one variable per line, and STATUS= is one of
// them.
TEST(NotifyMessage, TheWordsStayOneLineOfTheirOwn) {
  TServiceStatus stopped{SERVICE_WIN32_OWN_PROCESS, 1, 7, 0, 0, 0, 5000};
  EXPECT_EQ(
      NotifyMessage(stopped, "stopped after a failure: sql connection failed"),
      "X_ZEL_STATUS=16 1 7 0 0 0 5000\nSTATUS=stopped after a failure: sql connection failed");
  EXPECT_EQ(NotifyMessage(stopped, "stopped after a failure: a\r\nREADY=1\x1b[2J"),
            "X_ZEL_STATUS=16 1 7 0 0 0 5000\n"
            "STATUS=stopped after a failure: a\\x0D\\x0AREADY=1\\x1B[2J");
  // A refresh is the words alone.
  EXPECT_EQ(NotifyTextMessage("running: 5 received"), "STATUS=running: 5 received");
  EXPECT_EQ(NotifyTextMessage("running\nREADY=1"), "STATUS=running\\x0AREADY=1");
}

// A refresh goes to the notify socket like a report, but when the manager
// reads nothing for a while and its queue is full, it is refused at once
// instead of holding up the sender.
TEST(NotifyWithoutWaiting, RefusedAtOnceWhenTheManagersQueueIsFull) {
  char folder[] = "/tmp/zel_notify_test.XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  {
    test::TUnixDatagramSink manager(std::string(folder) + "/notify");
    ::setenv("NOTIFY_SOCKET", manager.Path().c_str(), 1);
    EXPECT_EQ(NotifyWithoutWaiting("STATUS=running: 1 received"), 0);
    EXPECT_EQ(manager.Receive(std::chrono::milliseconds(1000)), "STATUS=running: 1 received");
    int refused = 0;
    int sent = 0;
    for (int i = 0; i < 10000 && refused == 0; ++i) {
      refused = NotifyWithoutWaiting("STATUS=running: 2 received");
      sent += refused == 0 ? 1 : 0;
    }
    EXPECT_EQ(refused, EAGAIN);
    EXPECT_GT(sent, 0);
    // Room again once the manager reads.
    EXPECT_TRUE(manager.Receive(std::chrono::milliseconds(1000)));
    EXPECT_EQ(NotifyWithoutWaiting("STATUS=running: 3 received"), 0);

    // An abstract socket name, as "@name".
    const std::string abstractName = "zel_notify_test_" + std::to_string(::getpid());
    const TUniqueFd abstract(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    abstractName.copy(address.sun_path + 1, abstractName.size());
    ASSERT_EQ(
        ::bind(abstract.Get(), reinterpret_cast<const sockaddr*>(&address),
               static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + abstractName.size())),
        0);
    ::setenv("NOTIFY_SOCKET", ("@" + abstractName).c_str(), 1);
    EXPECT_EQ(NotifyWithoutWaiting("STATUS=abstract"), 0);
    char received[64] = {};
    EXPECT_EQ(::recv(abstract.Get(), received, sizeof received, MSG_DONTWAIT), 15);
    EXPECT_EQ(std::string(received), "STATUS=abstract");

    ::setenv("NOTIFY_SOCKET", "vsock:2:1234", 1);
    EXPECT_EQ(NotifyWithoutWaiting("STATUS=x"), EAFNOSUPPORT);
    ::unsetenv("NOTIFY_SOCKET");
    EXPECT_NE(NotifyWithoutWaiting("STATUS=x"), 0);
  }
  ::rmdir(folder);
}

}  // namespace
}  // namespace zel
