// TRequestQueue: a mutex and condition variable queue, standing in for the
// service thread's message queue.
#include "service/RequestQueue.h"

namespace zel {

// Keeps a deque and an open flag under one mutex; posting appends and signals, and blocked callers
// sleep until the deque has an item. Takes remove the front item, while the plain waits leave it
// for a later take.
void TRequestQueue::Open() {
  TMutexLock lock(FLock);
  FOpen = true;
}

void TRequestQueue::Close() {
  TMutexLock lock(FLock);
  FOpen = false;
  FItems.clear();
}

bool TRequestQueue::Post(const TServiceRequest& request) {
  {
    TMutexLock lock(FLock);
    if (!FOpen) {
      return false;
    }
    FItems.push_back(request);
  }
  // Signalled after the lock is released, so a woken thread need not wait for the poster to let
  // go.
  FPosted.notify_all();
  return true;
}

std::optional<TServiceRequest> TRequestQueue::Take(bool wait) {
  TMutexLock lock(FLock);
  while (FItems.empty()) {
    if (!wait) {
      return std::nullopt;
    }
    FLock.Wait(FPosted);
  }
  const TServiceRequest request = FItems.front();
  FItems.pop_front();
  return request;
}

std::optional<TServiceRequest> TRequestQueue::TakeUntil(TClock::time_point deadline) {
  TMutexLock lock(FLock);
  while (FItems.empty()) {
    // A timeout alone is not enough: a request posted right at the deadline is still returned.
    if (FLock.WaitUntil(FPosted, deadline) == std::cv_status::timeout && FItems.empty()) {
      return std::nullopt;
    }
  }
  const TServiceRequest request = FItems.front();
  FItems.pop_front();
  return request;
}

void TRequestQueue::WaitForRequest() {
  TMutexLock lock(FLock);
  while (FItems.empty()) {
    FLock.Wait(FPosted);
  }
}

// The deque is checked before the clock, so a past deadline still yields true when something is
// queued.
bool TRequestQueue::WaitForRequestUntil(TClock::time_point deadline) {
  TMutexLock lock(FLock);
  while (FItems.empty()) {
    if (FLock.WaitUntil(FPosted, deadline) == std::cv_status::timeout) {
      return !FItems.empty();
    }
  }
  return true;
}

}  // namespace zel
