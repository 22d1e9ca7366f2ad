// No service manager yet on Linux: the service comes with its own manager, which is not built.
#include "platform/service_control.h"

namespace varoplatform {
namespace {

class NoServiceManager : public ServiceControl {
 public:
  bool is_installed() override { return false; }
  varo::Result<bool> wait_stopped(std::chrono::milliseconds) override { return varo::fail(text()); }
  varo::Result<bool> start_and_wait_running(std::chrono::milliseconds) override { return varo::fail(text()); }
  varo::Status stop() override { return varo::fail(text()); }
  varo::Status start() override { return varo::fail(text()); }

 private:
  static std::string text() { return "the Varo Pane service is not installed on this PC"; }
};

}  // namespace

std::unique_ptr<ServiceControl> system_service_control() { return std::make_unique<NoServiceManager>(); }

}  // namespace varoplatform
