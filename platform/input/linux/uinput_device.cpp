// Devices made through /dev/uinput with libevdev.
#include "uinput_device.h"

#include <fcntl.h>
#include <libevdev/libevdev-uinput.h>
#include <libevdev/libevdev.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

namespace varoplatform {

// Opens /dev/uinput and creates, feeds and destroys input devices through libevdev.
// UinputDevice::make gives the descriptor and the libevdev handle to one object, which holds both
// until its destructor. Failures are reported as positive errno values.
int uinput_open_error() {
  const int fd = ::open(kUinputPath, O_RDWR | O_CLOEXEC);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

std::string uinput_phys(const std::string& what, uint32_t number) {
  return fmt::format("varopane/{}-{}-{}", what, ::getpid(), number);
}

varo::Result<std::unique_ptr<UinputDevice>> UinputDevice::make(const libevdev& description, int* errnum) {
  const int fd = ::open(kUinputPath, O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    if (errnum) *errnum = errno;
    return varo::fail(varo::system_error(kUinputPath, errno));
  }
  libevdev_uinput* device = nullptr;
  // libevdev returns a negative errno, so the sign is turned below; nothing owns the descriptor
  // yet, so this path closes it.
  if (const int e = libevdev_uinput_create_from_device(&description, fd, &device); e < 0) {
    ::close(fd);
    if (errnum) *errnum = -e;
    return varo::fail(varo::system_error("the uinput device refused the new device", -e));
  }
  if (errnum) *errnum = 0;
  return std::unique_ptr<UinputDevice>(new UinputDevice(device, fd));
}

UinputDevice::~UinputDevice() {
  // Destroyed before the close, because libevdev still needs the descriptor here and leaves
  // closing it to the caller.
  libevdev_uinput_destroy(device_);
  ::close(fd_);
}

int UinputDevice::write(const std::vector<EvdevEvent>& events) {
  // Events before a failure stay written; the rest, the closing SYN_REPORT included, are not sent.
  for (const EvdevEvent& e : events)
    if (const int r = libevdev_uinput_write_event(device_, e.type, e.code, e.value); r < 0) return -r;
  return 0;
}

}  // namespace varoplatform
