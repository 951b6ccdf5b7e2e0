// THangWatch: ends a database call that hangs. A driver waits for its
// server's answer on the connection's socket, and a server that stopped
// answering (a backend stopped, a host gone without a reset) keeps it waiting
// for as long as TCP lets it, whatever time-out the statement had: the
// drivers' own time-outs ask the server to stop (PostgreSQL's
// statement_timeout) or are not implemented (MariaDB's query time-out).
//
// A watch thread looks at the call in progress, if any, four times per
// limit; once one has lasted longer than the limit, it shuts the
// connection's sockets down (shutdown(2)), which ends the driver's wait at
// once: the call fails as a lost connection, the layer closes the
// connection, and the next call opens a new one. The connection's sockets are
// the stream sockets that appeared while its driver connected (Sockets and
// the set taken before the connect).
//
// Thread rules: Begin, End, SetSockets and ForgetSockets on the connection's
// thread; the watch thread is the object's own. The sockets are forgotten
// before they are closed, and shut down only under the same lock, so a
// socket number is never touched after it went.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <set>
#include <thread>
#include <vector>

#include "base/Mutex.h"

namespace zel {

class THangWatch {
 public:
  // Starts the watch thread; a call lasting longer than `limit` is ended.
  explicit THangWatch(std::chrono::milliseconds limit);
  ~THangWatch();
  THangWatch(const THangWatch&) = delete;
  THangWatch& operator=(const THangWatch&) = delete;

  // The stream sockets of the process now (from /proc/self/fd).
  static std::set<int> StreamSockets();

  // The connection's sockets: those of `after` not in `before`.
  void SetSockets(const std::set<int>& before, const std::set<int>& after) ZEL_EXCLUDES(FLock);
  // Call before the sockets are closed.
  void ForgetSockets() ZEL_EXCLUDES(FLock);

  // A call begins and ends; cheap (no lock, no system call). A call that
  // begins inside another is part of it: Begin returns false and the outer
  // call's End ends both.
  bool Begin() noexcept;
  void End() noexcept;
  // How many calls were ended so far.
  std::uint64_t Ended() const { return FEnded.load(); }
  std::chrono::milliseconds Limit() const { return FLimit; }

 private:
  void Main();

  const std::chrono::milliseconds FLimit;
  // When the call in progress began (steady clock, nanoseconds), 0 for none.
  std::atomic<std::int64_t> FCallBegan{0};
  std::atomic<std::uint64_t> FEnded{0};
  TMutex FLock;
  std::condition_variable FWake;
  std::vector<int> FSockets ZEL_GUARDED_BY(FLock);
  std::int64_t FCut ZEL_GUARDED_BY(FLock) = 0;  // the call whose sockets were shut down
  bool FStopping ZEL_GUARDED_BY(FLock) = false;
  std::thread FThread;  // last: it uses everything above
};

// Marks one call for a watch, if there is one, while it lives; inside
// another marked call it marks nothing.
class THangWatchCall {
 public:
  explicit THangWatchCall(THangWatch* watch) noexcept
      : FWatch(watch != nullptr && watch->Begin() ? watch : nullptr) {}
  ~THangWatchCall() {
    if (FWatch != nullptr) {
      FWatch->End();
    }
  }
  THangWatchCall(const THangWatchCall&) = delete;
  THangWatchCall& operator=(const THangWatchCall&) = delete;

 private:
  THangWatch* FWatch;
};

}  // namespace zel
