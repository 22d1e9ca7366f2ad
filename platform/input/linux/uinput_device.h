// One input device made through the kernel's uinput device (/dev/uinput), destroyed with its
// owner, and what the devices of this machine are called.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/input/evdev_frames.h"

struct libevdev;
struct libevdev_uinput;

namespace varoplatform {

inline constexpr const char* kUinputPath = "/dev/uinput";

class UinputDevice {
 public:
  // Makes the device `description` describes. The error carries errno as its last word's
  // reason: /dev/uinput missing, not ours to write, or the device refused.
  static varo::Result<std::unique_ptr<UinputDevice>> make(const libevdev& description, int* errnum = nullptr);
  ~UinputDevice();
  UinputDevice(const UinputDevice&) = delete;
  UinputDevice& operator=(const UinputDevice&) = delete;

  // Writes the events in order; the first failure's errno, or 0.
  int write(const std::vector<EvdevEvent>& events);

 private:
  UinputDevice(libevdev_uinput* device, int fd) : device_(device), fd_(fd) {}
  libevdev_uinput* device_;
  int fd_;
};

// 0 when /dev/uinput opens for writing here, else errno.
int uinput_open_error();

// The phys text of this process's devices: "varopane/<what>-<pid>-<number>".
std::string uinput_phys(const std::string& what, uint32_t number);

}  // namespace varoplatform
