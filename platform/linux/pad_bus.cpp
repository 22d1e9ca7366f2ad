// The pad bus of a Linux machine: none yet, so controllers are not offered.
#include "platform/pad_bus.h"

namespace varoplatform {

namespace {
class NoPadBus final : public PadBus {
 public:
  std::vector<std::string> interfaces(uint32_t* error) override {
    *error = 0;
    return {};
  }
  std::shared_ptr<PadBusConnection> open(const std::string&, uint32_t* error) override {
    *error = padbus::kErrorFileNotFound;
    return nullptr;
  }
};
}  // namespace

std::shared_ptr<PadBus> system_pad_bus() { return std::make_shared<NoPadBus>(); }

}  // namespace varoplatform
