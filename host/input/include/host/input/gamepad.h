// A client's game controllers as virtual Xbox 360 pads on the host: `PadGamepads` keeps the
// four slots (who is connected, the last sequence number and state) and hands plug-ins,
// unplugs and states to a `PadDriver`: the bus driver, or in dry-run one that only logs.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "host/neighbours/neighbours.h"
#include "platform/input/pad_bus.h"
#include "protocol/pad_slots.h"

namespace varopane::host {

class PadDriver {
 public:
  virtual ~PadDriver() = default;
  // Success, or the error's text.
  virtual varo::Status plug_in(uint8_t slot) = 0;
  virtual void unplug(uint8_t slot) = 0;
  // Failures are logged by the driver.
  virtual void submit(uint8_t slot, const varoproto::PadState& state) = 0;
};

// The bus's error texts.
std::string pad_bus_error_text(uint32_t error);

// Pads on a `PadBus`: four targets, each with the serial the bus gave it.
class BusPadDriver final : public PadDriver {
 public:
  // Connects to the first interface that opens and answers the version check; the error's
  // text ("bus not found", "bus version mismatch", ...) when none does.
  static varo::Result<std::unique_ptr<BusPadDriver>> connect(varoplatform::PadBus& bus);
  ~BusPadDriver() override;

  varo::Status plug_in(uint8_t slot) override;
  void unplug(uint8_t slot) override;
  void submit(uint8_t slot, const varoproto::PadState& state) override;

 private:
  explicit BusPadDriver(std::shared_ptr<varoplatform::PadBusConnection> bus) : bus_(std::move(bus)) {}
  uint32_t request(uint32_t code, std::initializer_list<uint32_t> words);
  uint32_t unplug_serial(uint32_t serial);

  std::shared_ptr<varoplatform::PadBusConnection> bus_;
  std::array<uint32_t, 4> serials_{};  // 0: no target
};

class DryRunPadDriver final : public PadDriver {
 public:
  explicit DryRunPadDriver(varo::Clock& clock) : clock_(clock) {}
  varo::Status plug_in(uint8_t slot) override;
  void unplug(uint8_t slot) override;
  void submit(uint8_t slot, const varoproto::PadState& state) override;

 private:
  struct Logged {
    varoproto::PadState state;
    varo::Clock::time_point at;
  };
  varo::Clock& clock_;
  std::array<std::optional<Logged>, 4> logged_;
};

// "buttons [A Up] triggers 255/0 left stick (0, 0) right stick (0, 0)".
std::string pad_state_text(const varoproto::PadState& state);

class PadGamepads final : public Gamepads {
 public:
  // None where no controllers are offered: move-only, or no bus in inject mode (a line says
  // which). Dry-run logs what the pads would do.
  static std::unique_ptr<PadGamepads> open(InputMode mode, varoplatform::PadBus& bus, varo::Clock& clock);
  PadGamepads(std::unique_ptr<PadDriver> driver, varo::Clock& clock);

  void change(const varoproto::GamepadChange& change) override;
  bool update(uint8_t slot, uint16_t seq, const varoproto::PadState& state) override;
  void release_silent() override;
  void unplug_all() override;

 private:
  varoproto::PadSlots::Time now() const { return clock_.now() - base_; }
  std::unique_ptr<PadDriver> driver_;
  varo::Clock& clock_;
  varo::Clock::time_point base_;
  varoproto::PadSlots slots_;
  std::array<bool, 4> plug_failed_{};
};

}  // namespace varopane::host