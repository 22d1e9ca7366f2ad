// The updater's view of the host service, over the service manager's operations.
#include "platform/system/service_control.h"

#include "platform/system/service_manager.h"

namespace varoplatform {
namespace {

// Passes each ServiceControl call straight to the free function of the same name in the service
// namespace, keeping no state of its own and handing results and errors back unchanged.
class ManagedService : public ServiceControl {
 public:
  // The service:: prefix matters: without it, the name would find this member and call itself.
  bool is_installed() override { return service::is_installed(); }
  varo::Result<bool> wait_stopped(std::chrono::milliseconds limit) override { return service::wait_stopped(limit); }
  varo::Result<bool> start_and_wait_running(std::chrono::milliseconds stay) override {
    return service::start_and_wait_running(stay);
  }
  varo::Status stop() override { return service::stop(); }
  varo::Status start() override { return service::start(); }
};

}  // namespace

std::unique_ptr<ServiceControl> system_service_control() { return std::make_unique<ManagedService>(); }

}  // namespace varoplatform
