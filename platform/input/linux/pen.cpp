// The pens of a Linux machine: a tablet made through uinput for each pen a client offers, its
// area the desktop's. Where /dev/uinput does not open, no pen is made and the reason says why.
#include <libevdev/libevdev.h>
#include <linux/input-event-codes.h>

#include <atomic>

#include "platform/input/pen.h"
#include "uinput_device.h"

namespace varoplatform {

namespace {

class UinputPen final : public PenDevice {
 public:
  UinputPen(std::unique_ptr<UinputDevice> device, int32_t width, int32_t height)
      : device_(std::move(device)), width_(width), height_(height) {}
  varo::Status inject(const PenInput& input) override {
    if (const int e = device_->write(pen_events(input, width_, height_)); e != 0)
      return varo::fail(varo::system_error("the pen's events were not taken", e));
    return varo::ok();
  }

 private:
  std::unique_ptr<UinputDevice> device_;
  int32_t width_, height_;
};

void enable_axis(libevdev* dev, unsigned code, int32_t minimum, int32_t maximum, int32_t resolution) {
  input_absinfo info{};
  info.minimum = minimum;
  info.maximum = maximum;
  info.resolution = resolution;
  libevdev_enable_event_code(dev, EV_ABS, code, &info);
}

class UinputPens final : public PenDevices {
 public:
  varo::Result<std::unique_ptr<PenDevice>> create(int32_t width, int32_t height) override {
    if (width <= 0 || height <= 0) return varo::fail("the desktop's size is not known");
    static std::atomic<uint32_t> made{0};
    libevdev* dev = libevdev_new();
    libevdev_set_name(dev, "Varo Pane pen");
    libevdev_set_phys(dev, uinput_phys("pen", ++made).c_str());
    libevdev_set_id_bustype(dev, BUS_VIRTUAL);
    libevdev_enable_property(dev, INPUT_PROP_DIRECT);  // on the screen, not beside it
    // Positions in desktop pixels, about 96 to the inch.
    enable_axis(dev, ABS_X, 0, width - 1, 4);
    enable_axis(dev, ABS_Y, 0, height - 1, 4);
    enable_axis(dev, ABS_PRESSURE, 0, kPenPressureMax, 0);
    enable_axis(dev, ABS_TILT_X, -kPenTiltMax, kPenTiltMax, 0);
    enable_axis(dev, ABS_TILT_Y, -kPenTiltMax, kPenTiltMax, 0);
    for (unsigned key : {BTN_TOOL_PEN, BTN_TOOL_RUBBER, BTN_TOUCH, BTN_STYLUS})
      libevdev_enable_event_code(dev, EV_KEY, key, nullptr);
    auto device = UinputDevice::make(*dev);
    libevdev_free(dev);
    if (!device) return varo::fail(device.error());
    return std::unique_ptr<PenDevice>(std::make_unique<UinputPen>(std::move(*device), width, height));
  }
};

}  // namespace

std::shared_ptr<PenDevices> system_pen_devices() { return std::make_shared<UinputPens>(); }

}  // namespace varoplatform
