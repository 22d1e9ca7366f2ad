// The four controller slots, the bus driver's requests and the dry-run driver's lines.
#include "host/input/gamepad.h"

#include <fmt/format.h>

#include "base/log.h"

namespace varopane::host {
namespace {

// Plug-ins, unplugs and states are checked against four slots, and what remains goes to a
// `PadDriver` that either sends requests to the pad bus or logs them. `change` must have marked a
// slot occupied before `update` accepts states for it. A failed plug-in leaves the slot occupied
// but flagged in `plug_failed_`, so its states are still tracked while the driver is left alone.
// The bus driver keeps its own table from slot to serial. Nothing here takes a lock, so calls on
// one object must not overlap.
constexpr const char* kTarget = "varopane::host::gamepad";
namespace pb = varoplatform::padbus;

varoplatform::PadReport report_of(const varoproto::PadState& s) {
  return {s.buttons, s.leftTrigger, s.rightTrigger, s.thumbLX, s.thumbLY, s.thumbRX, s.thumbRY};
}

}  // namespace

std::string pad_bus_error_text(uint32_t error) {
  switch (error) {
    case pb::kErrorDevNotExist: return "target not ready";
    default: return fmt::format("win error: {}", error);
  }
}

// ---- The bus driver

varo::Result<std::unique_ptr<BusPadDriver>> BusPadDriver::connect(varoplatform::PadBus& bus) {
  uint32_t error = 0;
  const auto paths = bus.interfaces(&error);
  if (error) return varo::fail(fmt::format("win error: {}", error));
  // `PadGamepads::open` compares against this exact text to choose its information line over the
  // warning, so the two must change together.
  if (paths.empty()) return varo::fail("bus not found");
  // Holds the latest failure while the loop goes on to the next interface; with several failing,
  // the caller sees the text of the last one tried.
  std::string last;
  for (const std::string& path : paths) {
    auto connection = bus.open(path, &error);
    if (!connection) {
      last = fmt::format("bus access failed: win error: {}", error);
      continue;
    }
    // The same layout that `request` builds, a size word of 8 and then one value, written out by
    // hand because no driver object exists yet.
    const uint8_t version[8] = {8, 0, 0, 0, pb::kBusVersion, 0, 0, 0};
    if (connection->request(pb::kVersion, version) == 0)
      return std::unique_ptr<BusPadDriver>(new BusPadDriver(std::move(connection)));
    last = "bus version mismatch";
  }
  return varo::fail(last);
}

BusPadDriver::~BusPadDriver() {
  // Every pad goes with its owner.
  for (uint32_t& serial : serials_) {
    if (serial) unplug_serial(serial);
    serial = 0;
  }
}

uint32_t BusPadDriver::request(uint32_t code, std::initializer_list<uint32_t> words) {
  std::vector<uint8_t> bytes;
  // Words go out lowest byte first whatever the machine's own order, so 20 becomes the bytes 20,
  // 0, 0, 0. The first word of each list is the whole request's size in bytes: two words make 8,
  // four make 16 and five make 20. Adding a word means raising it by 4.
  for (uint32_t w : words)
    for (int i = 0; i < 4; ++i) bytes.push_back(uint8_t(w >> (8 * i)));
  return bus_->request(code, bytes);
}

uint32_t BusPadDriver::unplug_serial(uint32_t serial) { return request(pb::kUnplug, {8, serial}); }

varo::Status BusPadDriver::plug_in(uint8_t slot) {
  if (slot > 3) return varo::fail("user index out of range");
  uint32_t serial = 0;
  // Serials are tried upwards until the bus accepts one, and every refusal, whatever its error,
  // leads to the next. Zero is left out because it marks an empty slot in `serials_`.
  for (uint32_t tried = 1; tried <= 0xFFFE; ++tried) {
    const uint32_t ids = uint32_t(pb::kVendor) | uint32_t(pb::kProduct) << 16;
    if (request(pb::kPlugIn, {16, tried, 0, ids}) == 0) {
      serial = tried;
      break;
    }
  }
  if (!serial) return varo::fail("no free slot");
  // The target already exists on the bus here, so a failed wait has to unplug it; otherwise a pad
  // would stay behind whose serial no slot remembers. An invalid-parameter answer is accepted as
  // if the pad were ready.
  if (uint32_t e = request(pb::kWaitReady, {8, serial}); e != 0 && e != pb::kErrorInvalidParameter) {
    unplug_serial(serial);
    return varo::fail(pad_bus_error_text(e));
  }
  // An older target of this slot goes only once the new one is ready, so a failed plug-in leaves
  // it in place.
  if (serials_[slot]) unplug_serial(serials_[slot]);
  serials_[slot] = serial;
  return varo::ok();
}

void BusPadDriver::unplug(uint8_t slot) {
  if (slot > 3 || !serials_[slot]) return;
  unplug_serial(serials_[slot]);  // a failure is not reported: the slot is left empty either way
  serials_[slot] = 0;
}

void BusPadDriver::submit(uint8_t slot, const varoproto::PadState& state) {
  if (slot > 3 || !serials_[slot]) return;
  const varoplatform::PadReport r = report_of(state);
  // Buttons fill the low 16 bits, then one byte for each trigger: A (0x1000) with the left trigger
  // at 255 and the right at 0 gives 0x00FF1000.
  const uint32_t buttons_triggers = uint32_t(r.buttons) | uint32_t(r.lt) << 16 | uint32_t(r.rt) << 24;
  // The inner cast to 16 bits keeps a negative axis from spilling its sign into the other half: x
  // = -1 and y = 0 give 0x0000FFFF, not 0xFFFFFFFF.
  const uint32_t left = uint32_t(uint16_t(r.lx)) | uint32_t(uint16_t(r.ly)) << 16;
  const uint32_t right = uint32_t(uint16_t(r.rx)) | uint32_t(uint16_t(r.ry)) << 16;
  if (uint32_t e = request(pb::kReport, {20, serials_[slot], buttons_triggers, left, right}); e != 0)
    VARO_DEBUG(kTarget, "gamepad: controller {} did not take its state: {}", slot, pad_bus_error_text(e));
}

// ---- The dry-run driver

std::string pad_state_text(const varoproto::PadState& s) {
  struct Name {
    uint16_t bit;
    const char* name;
  };
  static constexpr Name kNames[] = {{0x1000, "A"},     {0x2000, "B"},    {0x4000, "X"},    {0x8000, "Y"},
                                    {0x0100, "LB"},    {0x0200, "RB"},   {0x0020, "Back"}, {0x0010, "Start"},
                                    {0x0400, "Guide"}, {0x0040, "LS"},   {0x0080, "RS"},   {0x0001, "Up"},
                                    {0x0002, "Down"},  {0x0004, "Left"}, {0x0008, "Right"}};
  std::string buttons;
  // Names come out in table order, not bit order, so 0x1001 reads "A Up".
  for (const Name& n : kNames) {
    if (!(s.buttons & n.bit)) continue;
    if (!buttons.empty()) buttons += ' ';
    buttons += n.name;
  }
  return fmt::format("buttons [{}] triggers {}/{} left stick ({}, {}) right stick ({}, {})", buttons, s.leftTrigger,
                     s.rightTrigger, s.thumbLX, s.thumbLY, s.thumbRX, s.thumbRY);
}

varo::Status DryRunPadDriver::plug_in(uint8_t slot) {
  // Forgetting the last line lets the first state after a plug-in be logged at once.
  if (slot < 4) logged_[slot].reset();
  VARO_INFO(kTarget, "input (dry-run, not injected): controller {} would appear as an Xbox 360 controller", slot);
  return varo::ok();
}

void DryRunPadDriver::unplug(uint8_t slot) {
  if (slot < 4) logged_[slot].reset();
  VARO_INFO(kTarget, "input (dry-run, not injected): controller {} would go", slot);
}

void DryRunPadDriver::submit(uint8_t slot, const varoproto::PadState& s) {
  if (slot > 3) return;
  const auto now = clock_.now();
  if (const auto& last = logged_[slot]) {
    const auto& o = last->state;
    const bool sticks_zero = !s.thumbLX && !s.thumbLY && !s.thumbRX && !s.thumbRY;
    const bool were_zero = !o.thumbLX && !o.thumbLY && !o.thumbRX && !o.thumbRY;
    // Triggers and sticks are compared only by whether they rest at zero. A trigger going from 100
    // to 200 waits out the 250 ms, while a button press or a stick returning to rest is logged
    // immediately.
    const bool alike = s.buttons == o.buttons && (s.leftTrigger == 0) == (o.leftTrigger == 0) &&
                       (s.rightTrigger == 0) == (o.rightTrigger == 0) && sticks_zero == were_zero;
    if (alike && now >= last->at && now - last->at < std::chrono::milliseconds(250)) return;
  }
  VARO_INFO(kTarget, "input (dry-run, not injected): controller {} {}", slot, pad_state_text(s));
  // Stored only when a line was written, so both the comparison and the 250 ms refer to the last
  // logged state, not the last received one.
  logged_[slot] = Logged{s, now};
}

// ---- The slots

std::unique_ptr<PadGamepads> PadGamepads::open(InputMode mode, varoplatform::PadBus& bus, varo::Clock& clock) {
  switch (mode) {
    case InputMode::move_only: return nullptr;
    case InputMode::dry_run: return std::make_unique<PadGamepads>(std::make_unique<DryRunPadDriver>(clock), clock);
    case InputMode::inject: break;
  }
  auto driver = BusPadDriver::connect(bus);
  if (!driver) {
    if (driver.error().text() == "bus not found")
      VARO_INFO(kTarget, "gamepad: no virtual pad bus on this PC, so a client's controllers stay with the client");
    else
      VARO_WARN(kTarget, "gamepad: the virtual pad bus did not answer ({}); not offering controllers",
                driver.error().text());
    return nullptr;
  }
  return std::make_unique<PadGamepads>(std::move(*driver), clock);
}

PadGamepads::PadGamepads(std::unique_ptr<PadDriver> driver, varo::Clock& clock)
    : driver_(std::move(driver)), clock_(clock), base_(clock.now()) {}

void PadGamepads::change(const varoproto::GamepadChange& c) {
  if (c.id > 3) return;
  auto& slot = slots_.slots[c.id];
  // A repeated connect or disconnect changes nothing, so a slot is not plugged in twice.
  if (c.connected == slot.occupied) return;
  if (c.connected) {
    slot.occupied = true;
    slot.last = now();
    // A new controller may start at any sequence number; a leftover one could make its first
    // states look old.
    slot.last_seq.reset();
    slot.state = varoproto::PadState{};
    const std::string name = c.name.value_or("a controller");
    if (auto plugged = driver_->plug_in(c.id); plugged) {
      plug_failed_[c.id] = false;
      VARO_INFO(kTarget, "gamepad: controller {} ({}) plugged in", c.id, name);
    } else {
      plug_failed_[c.id] = true;
      VARO_WARN(kTarget, "gamepad: controller {} ({}) could not be made: {}", c.id, name, plugged.error().text());
    }
    return;
  }
  slot = varoproto::PadSlots::Slot{};
  if (!plug_failed_[c.id]) driver_->unplug(c.id);
  plug_failed_[c.id] = false;
  VARO_INFO(kTarget, "gamepad: controller {} unplugged", c.id);
}

bool PadGamepads::update(uint8_t index, uint16_t seq, const varoproto::PadState& state) {
  if (index > 3) return false;
  auto& slot = slots_.slots[index];
  if (!slot.occupied) return false;
  // The difference wraps at 16 bits: after 65535, number 2 gives 3 and is taken. After 10, number
  // 9 gives -1 and a repeated 10 gives 0, and both are dropped.
  if (slot.last_seq && int16_t(uint16_t(seq - *slot.last_seq)) <= 0) return false;
  slot.last_seq = seq;
  // Set before the equality check, so an unchanged state still counts as hearing from the
  // controller although nothing is submitted.
  slot.last = now();
  if (slot.state == state) return false;
  slot.state = state;
  if (!plug_failed_[index]) driver_->submit(index, state);
  return true;
}

void PadGamepads::release_silent() {
  for (const auto& e : slots_.stale(now())) {
    VARO_INFO(kTarget, "gamepad: controller {} not heard from for {} ms: everything released", e.slot, 1000);
    if (!plug_failed_[e.slot]) driver_->submit(e.slot, varoproto::PadState{});
  }
}

void PadGamepads::unplug_all() {
  for (const auto& e : slots_.release_all()) {
    if (!plug_failed_[e.slot]) driver_->unplug(e.slot);
    VARO_INFO(kTarget, "gamepad: controller {} unplugged (the session ended)", e.slot);
  }
  // Cleared only after the loop, which needs the flags to skip pads that were never made.
  plug_failed_ = {};
}

}  // namespace varopane::host
