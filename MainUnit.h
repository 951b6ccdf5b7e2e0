// Tzel_logger: the service module, the one TService of the process. It holds
// the service definition and its handlers: ServiceExecute runs the service on
// the service thread, ServiceStop stops its work there.
//
// Threads: created and destroyed by the program entry on the main thread; the
// destructor runs only after every thread that can use the module has ended.
// The handlers run on the service thread only.
#pragma once

#include "service/Service.h"

namespace zel {

class Tzel_logger : public TService {
 public:
  explicit Tzel_logger(TServiceManager& manager);
  ~Tzel_logger() override;

  TControlHandler GetControlHandler() override;

  // OnExecute: runs the request loop until the service thread is told to
  // terminate.
  void ServiceExecute(TService& Sender);
  // OnStop: never declines the stop.
  void ServiceStop(TService& Sender);
};

}  // namespace zel
