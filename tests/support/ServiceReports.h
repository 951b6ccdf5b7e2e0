// Status reports as the service tests compare them: the state and check point
// of each report, in order, after checking the five fields that every report
// of this service carries unchanged. Shared by the in-process host tests and
// the end-to-end tests of the service shell.
//
// Thread rules: none of its own; use from the test thread.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <utility>
#include <vector>

#include "service/ServiceManager.h"

namespace zel {

// Failure messages name states in words.
inline void PrintTo(TServiceState state, std::ostream* out) {
  *out << StateText(state);
}

namespace test {

// What varies between two reports: the state and the check point.
using TReport = std::pair<TServiceState, std::uint32_t>;
using TReports = std::vector<TReport>;

// The reports of a normal start: start pending twice with a rising check
// point (the first report already counts as a repeat), then running.
inline const TReports NormalStart = {{TServiceState::StartPending, 1},
                                     {TServiceState::StartPending, 2},
                                     {TServiceState::Running, 0}};

inline TReports Concat(TReports first, const TReports& then) {
  first.insert(first.end(), then.begin(), then.end());
  return first;
}

// Expects the five fields that no report changes: an own-process service,
// nothing accepted while start pending and stop, pause-continue and shutdown
// otherwise, both exit codes 0 (a failure stop reports none either), and the
// wait hint of 5000 ms. Returns what is left: state and check point.
inline TReport CheckSharedFields(const TServiceStatus& status) {
  const auto state = static_cast<TServiceState>(status.CurrentState);
  EXPECT_EQ(status.ServiceType, SERVICE_WIN32_OWN_PROCESS);
  EXPECT_EQ(status.ControlsAccepted,
            state == TServiceState::StartPending
                ? 0u
                : SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE | SERVICE_ACCEPT_SHUTDOWN)
      << "in state " << StateText(state);
  EXPECT_EQ(status.Win32ExitCode, 0u);
  EXPECT_EQ(status.ServiceSpecificExitCode, 0u);
  EXPECT_EQ(status.WaitHint, 5000u);
  return {state, status.CheckPoint};
}

}  // namespace test
}  // namespace zel
