// The service manager as the updater sees the host's service: whether it is installed, and
// stopping and starting it while watching that it keeps running.
#pragma once

#include <chrono>
#include <memory>

#include "base/error.h"

namespace varoplatform {

class ServiceControl {
 public:
  virtual ~ServiceControl() = default;
  virtual bool is_installed() = 0;
  // Waits until the service has stopped; false when `limit` passed first.
  [[nodiscard]] virtual varo::Result<bool> wait_stopped(std::chrono::milliseconds limit) = 0;
  // Starts the service, then watches it for `stay`: false when it stopped within that time.
  [[nodiscard]] virtual varo::Result<bool> start_and_wait_running(std::chrono::milliseconds stay) = 0;
  [[nodiscard]] virtual varo::Status stop() = 0;
  [[nodiscard]] virtual varo::Status start() = 0;
};

// This PC's service manager (systemd): the host service as the updater sees it.
std::unique_ptr<ServiceControl> system_service_control();

}  // namespace varoplatform
