// A pen the host injects with: a device that takes frames of a stylus (where it is on the
// desktop, whether it is near, touching, upside down as an eraser or with its barrel button
// held, how hard it presses, how it is turned and tilted). On Linux each pen is a tablet made
// through uinput; where none can be made, a client's pen stays a pointer.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace varoplatform {

namespace penflag {
// Pointer flags.
inline constexpr uint32_t kInRange = 0x2;
inline constexpr uint32_t kInContact = 0x4;
inline constexpr uint32_t kDown = 0x10000;
inline constexpr uint32_t kUpdate = 0x20000;
inline constexpr uint32_t kUp = 0x40000;
// Pen flags.
inline constexpr uint32_t kBarrel = 1;
inline constexpr uint32_t kInverted = 2;
inline constexpr uint32_t kEraser = 4;
}  // namespace penflag

struct PenInput {
  uint32_t pointer_flags = 0;
  uint32_t pen_flags = 0;
  int32_t x = 0, y = 0;   // desktop pixels from the desktop's top-left corner
  uint32_t pressure = 0;  // 0..1024
  uint16_t rotation = 0;  // degrees
  int8_t tilt_x = 0, tilt_y = 0;
  friend bool operator==(const PenInput&, const PenInput&) = default;
};

class PenDevice {
 public:
  virtual ~PenDevice() = default;
  virtual varo::Status inject(const PenInput& input) = 0;
};

class PenDevices {
 public:
  virtual ~PenDevices() = default;
  // A new pen device over a desktop of `width` by `height` pixels (where `PenInput` places
  // it); an error with the system's reason when none can be made.
  virtual varo::Result<std::unique_ptr<PenDevice>> create(int32_t width, int32_t height) = 0;
};

// This machine's pens: uinput tablets, made while /dev/uinput opens.
std::shared_ptr<PenDevices> system_pen_devices();

// Pens that record what they are given. Creation or injection can be refused.
class SimPenDevices final : public PenDevices, public std::enable_shared_from_this<SimPenDevices> {
 public:
  varo::Result<std::unique_ptr<PenDevice>> create(int32_t width, int32_t height) override;
  // The desktop size the last device was made for.
  std::pair<int32_t, int32_t> last_size() const;

  void refuse_create(std::optional<std::string> why);
  void refuse_inject(std::optional<std::string> why);
  // Every frame given to every device, in order, with the number of the device (from 1).
  std::vector<std::pair<int, PenInput>> frames() const;
  void clear();
  int created() const;
  int destroyed() const;

 private:
  friend class SimPen;
  mutable std::mutex mu_;
  std::optional<std::string> refuse_create_, refuse_inject_;
  std::vector<std::pair<int, PenInput>> frames_;
  int created_ = 0, destroyed_ = 0;
  std::pair<int32_t, int32_t> last_size_{};
};

}  // namespace varoplatform
