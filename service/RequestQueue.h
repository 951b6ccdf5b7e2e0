// TRequestQueue: the service thread's first-in, first-out queue of requests:
// control requests from the service manager and stop-on-error requests from
// other threads.
//
// The queue accepts requests only while it is open: from just before the
// control callback is registered until the service thread has ended. A request
// posted while it is closed has nowhere to go and is dropped.
//
// Threads: Post from any thread; Open, Close, Take and WaitForRequest from the
// thread that owns the queue (the service entry thread opens it, the service
// thread takes from it and closes it).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "base/Mutex.h"

namespace zel {

struct TServiceRequest {
  enum class TKind : std::uint8_t {
    Control,      // a control code from the service manager
    StopOnError,  // StopOnError called off the service thread, with its reason
  };
  TKind Kind = TKind::Control;
  std::uint32_t Code = 0;
  std::string Reason;  // StopOnError: the failure that asks for the stop

  friend bool operator==(const TServiceRequest&, const TServiceRequest&) = default;
};

class TRequestQueue {
 public:
  TRequestQueue() = default;
  TRequestQueue(const TRequestQueue&) = delete;
  TRequestQueue& operator=(const TRequestQueue&) = delete;

  // Starts accepting requests; what is queued already stays.
  void Open() ZEL_EXCLUDES(FLock);
  // Stops accepting requests and drops those still queued.
  void Close() ZEL_EXCLUDES(FLock);

  // Queues a request and wakes a waiting taker. Returns false when the queue is
  // closed and the request was dropped.
  bool Post(const TServiceRequest& request) ZEL_EXCLUDES(FLock);

  using TClock = std::chrono::steady_clock;

  // The next request. With `wait`, blocks until there is one; without, returns
  // nothing when the queue is empty.
  std::optional<TServiceRequest> Take(bool wait) ZEL_EXCLUDES(FLock);
  // The next request, waiting for one until `deadline`; nothing when none has
  // come by then.
  std::optional<TServiceRequest> TakeUntil(TClock::time_point deadline) ZEL_EXCLUDES(FLock);

  // Blocks until a request is queued, without taking it; returns at once when
  // one is queued already, so a request posted just before the wait still
  // counts.
  void WaitForRequest() ZEL_EXCLUDES(FLock);
  // The same, but only until `deadline`; returns whether a request is queued.
  bool WaitForRequestUntil(TClock::time_point deadline) ZEL_EXCLUDES(FLock);

 private:
  TMutex FLock;
  std::condition_variable FPosted;
  bool FOpen ZEL_GUARDED_BY(FLock) = false;
  std::deque<TServiceRequest> FItems ZEL_GUARDED_BY(FLock);
};

}  // namespace zel
