// The pad bus of a Linux machine: each plugged-in pad a uinput device that looks like a wired
// Xbox 360 pad, kept by serial for the whole process (sessions share the serials as they would
// share a bus).
#include <libevdev/libevdev.h>
#include <linux/input-event-codes.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <utility>

#include "base/process_scope.h"
#include "platform/input/pad_bus.h"
#include "uinput_device.h"

namespace varoplatform {

namespace {

uint32_t error_number(int errnum) {
  switch (errnum) {
    case EACCES:
    case EPERM: return padbus::kErrorAccessDenied;
    case ENOENT:
    case ENODEV:
    case ENXIO: return padbus::kErrorFileNotFound;
    default: return padbus::kErrorGenFailure;
  }
}

void enable_axis(libevdev* dev, unsigned code, int32_t minimum, int32_t maximum, int32_t fuzz, int32_t flat) {
  input_absinfo info{};
  info.minimum = minimum;
  info.maximum = maximum;
  info.fuzz = fuzz;
  info.flat = flat;
  libevdev_enable_event_code(dev, EV_ABS, code, &info);
}

// The device of one pad, as the wired pad's own driver describes it.
varo::Result<std::unique_ptr<UinputDevice>> make_pad(uint32_t serial, uint16_t vendor, uint16_t product, int* errnum) {
  libevdev* dev = libevdev_new();
  libevdev_set_name(dev, "Microsoft X-Box 360 pad");
  libevdev_set_phys(dev, uinput_phys("pad", serial).c_str());
  libevdev_set_id_bustype(dev, BUS_USB);
  libevdev_set_id_vendor(dev, vendor);
  libevdev_set_id_product(dev, product);
  libevdev_set_id_version(dev, 0x0110);
  for (unsigned key : {BTN_A, BTN_B, BTN_X, BTN_Y, BTN_TL, BTN_TR, BTN_SELECT, BTN_START, BTN_MODE, BTN_THUMBL,
                       BTN_THUMBR})
    libevdev_enable_event_code(dev, EV_KEY, key, nullptr);
  for (unsigned stick : {ABS_X, ABS_Y, ABS_RX, ABS_RY}) enable_axis(dev, stick, -32768, 32767, 16, 128);
  for (unsigned trigger : {ABS_Z, ABS_RZ}) enable_axis(dev, trigger, 0, 255, 0, 0);
  for (unsigned hat : {ABS_HAT0X, ABS_HAT0Y}) enable_axis(dev, hat, -1, 1, 0, 0);
  auto made = UinputDevice::make(*dev, errnum);
  libevdev_free(dev);
  return made;
}

class UinputPads final : public PadTargets {
 public:
  uint32_t plug_in(uint32_t serial, uint16_t vendor, uint16_t product) override {
    std::lock_guard lock(mu_);
    if (pads_.count(serial)) return padbus::kErrorAlreadyExists;
    if (vendor != padbus::kVendor || product != padbus::kProduct) return padbus::kErrorInvalidParameter;
    int errnum = 0;
    auto pad = make_pad(serial, vendor, product, &errnum);
    if (!pad) return error_number(errnum);
    pads_.emplace(serial, std::move(*pad));
    return 0;
  }
  uint32_t wait_ready(uint32_t serial) override {
    std::lock_guard lock(mu_);
    return pads_.count(serial) ? 0 : padbus::kErrorInvalidParameter;
  }
  uint32_t unplug(uint32_t serial) override {
    std::lock_guard lock(mu_);
    return pads_.erase(serial) ? 0 : padbus::kErrorDevNotExist;
  }
  uint32_t report(uint32_t serial, const PadReport& report) override {
    std::lock_guard lock(mu_);
    auto it = pads_.find(serial);
    if (it == pads_.end()) return padbus::kErrorDevNotExist;
    return it->second->write(pad_events(report)) == 0 ? 0 : padbus::kErrorGenFailure;
  }

 private:
  std::mutex mu_;
  std::map<uint32_t, std::unique_ptr<UinputDevice>> pads_;
};

class UinputPadBus final : public PadBus {
 public:
  std::vector<std::string> interfaces(uint32_t* error) override {
    *error = 0;
    const int e = uinput_open_error();
    if (e == ENOENT || e == ENODEV || e == ENXIO) return {};
    return {kUinputPath};
  }
  std::shared_ptr<PadBusConnection> open(const std::string& path, uint32_t* error) override {
    if (path != kUinputPath) {
      *error = padbus::kErrorFileNotFound;
      return nullptr;
    }
    if (const int e = uinput_open_error(); e != 0) {
      *error = error_number(e);
      return nullptr;
    }
    *error = 0;
    return std::make_shared<PadRequestDecoder>(pads_);
  }

 private:
  std::shared_ptr<UinputPads> pads_ = std::make_shared<UinputPads>();
};

}  // namespace

std::shared_ptr<PadBus> system_pad_bus() {
  // Pads outlive no session but are numbered across them. The slot is never freed; the bus
  // (and the uinput devices still open through it) goes with the process's scope, and a
  // session that asks later gets a bus of its own.
  static std::mutex mu;
  static auto* bus = [] {
    auto* slot = new std::shared_ptr<PadBus>(std::make_shared<UinputPadBus>());
    auto end = [slot] {
      std::shared_ptr<PadBus> last;
      std::lock_guard lock(mu);
      last = std::exchange(*slot, nullptr);
    };
    if (!varo::ProcessScope::keep("the pad bus", end)) end();
    return slot;
  }();
  std::lock_guard lock(mu);
  if (!*bus) return std::make_shared<UinputPadBus>();
  return *bus;
}

}  // namespace varoplatform
