// Tzel_logger: the service module's definition and handlers.
#include "MainUnit.h"

namespace zel {

Tzel_logger::Tzel_logger(TServiceManager& manager) : TService(manager) {
  Name = "zel_logger";
  DisplayName = "ZEL_logger";
  AllowStop = true;
  AllowPause = true;
  WaitHint = 5000;
  OnExecute = [this](TService& Sender) { ServiceExecute(Sender); };
  OnStop = [this](TService& Sender) { ServiceStop(Sender); };
}

// The program entry destroys the module only after the dispatcher, the service
// entry and the service thread have ended, so whatever the handlers started can
// be released here.
Tzel_logger::~Tzel_logger() = default;

TControlHandler Tzel_logger::GetControlHandler() {
  return &ControlHandler;
}

void Tzel_logger::ServiceExecute(TService& /*Sender*/) {
  RunRequestLoop(true);
}

void Tzel_logger::ServiceStop(TService& /*Sender*/) {}

}  // namespace zel
