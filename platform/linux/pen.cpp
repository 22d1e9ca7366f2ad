// The pens of a Linux machine: a uinput tablet is not built yet, so none can be made.
#include "platform/pen.h"

namespace varoplatform {

namespace {
class NoPens final : public PenDevices {
 public:
  varo::Result<std::unique_ptr<PenDevice>> create() override {
    return varo::fail("no pen device can be made on this system yet");
  }
};
}  // namespace

std::shared_ptr<PenDevices> system_pen_devices() { return std::make_shared<NoPens>(); }

}  // namespace varoplatform
