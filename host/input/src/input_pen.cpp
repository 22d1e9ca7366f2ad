// The pen: offering and withdrawing the pen device, states and samples turned into frames, and
// the frames handed to the device. The pen lock is taken before the state lock, never after.
#include <fmt/format.h>

#include "base/log.h"
#include "base/process_scope.h"
#include "base/saturate.h"
#include "host/system/desktop.h"
#include "host/input/input.h"

namespace varopane::host {
namespace {

// Keeps a model of the client's pen in pen_ and turns its changes into frames for a pen device.
// set_pen_offered must have accepted the pen first; then pen_state brings it near, down or away,
// and pen_samples moves it while it is in range. Their frames meet in inject_pen_frames, which
// places them on the target display, moves the shared pointer along and feeds the device if there
// is one. pen_mu_ guards pen_ throughout, and mu_ is taken inside it for the pointer.
constexpr const char* kTarget = "varopane::host::input";
namespace pf = varoplatform::penflag;

}  // namespace

namespace input {
namespace {
std::mutex pens_mu;
bool pens_kept = false;  // under pens_mu
// The slot is allocated once and never freed, so it can still be used while static objects are
// being destroyed.
std::shared_ptr<varoplatform::PenDevices>& pens_slot() {
  static auto* slot = new std::shared_ptr<varoplatform::PenDevices>();
  return *slot;
}

// The pen devices (uinput devices on a real host) go with the process's scope; false once it
// ends, and nothing is kept then.
bool keep_pens() {
  // The caller holds pens_mu. The clean-up is registered once, at the first need.
  if (pens_kept) return true;
  pens_kept = true;
  return varo::ProcessScope::keep("the pen devices", [] {
    // Declared before the lock, so it is destroyed after it: the devices are let go with pens_mu
    // already free.
    std::shared_ptr<varoplatform::PenDevices> last;
    std::lock_guard lock(pens_mu);
    last = std::exchange(pens_slot(), nullptr);
  });
}
}  // namespace

// Swaps in the new devices and hands back the ones before. A null argument withdraws them without
// registering anything.
std::shared_ptr<varoplatform::PenDevices> install_pen_devices(std::shared_ptr<varoplatform::PenDevices> pens) {
  std::lock_guard lock(pens_mu);
  if (pens && !keep_pens()) return nullptr;
  std::swap(pens_slot(), pens);
  return pens;
}

std::shared_ptr<varoplatform::PenDevices> installed_pen_devices() {
  std::lock_guard lock(pens_mu);
  // The system's devices are made at the first request, and not once the process is ending.
  // Callers must therefore expect null.
  if (!pens_slot() && !varo::ProcessScope::ending() && keep_pens()) pens_slot() = varoplatform::system_pen_devices();
  return pens_slot();
}
}  // namespace input

// Copies the present pen_ into a frame, so a frame for the old position must be built before pen_
// is overwritten. The caller holds pen_mu_.
varoplatform::PenInput InputInjector::pen_frame(uint32_t pointer_flags, uint32_t pen_flags, uint16_t pressure) const {
  varoplatform::PenInput f;
  f.pointer_flags = pointer_flags;
  f.pen_flags = pen_flags;
  f.pressure = pressure;
  // Position, twist and tilt travel as fractions and degrees until inject_pen_frames.
  f.x = pen_.x;
  f.y = pen_.y;
  f.rotation = pen_.twist;
  f.tilt_x = pen_.tilt_x;
  f.tilt_y = pen_.tilt_y;
  return f;
}

// A hovering eraser is just inverted; the eraser flag is added once it touches.
uint32_t InputInjector::pen_flags_now(bool touching) const {
  uint32_t flags = pen_.barrel ? pf::kBarrel : 0;
  if (pen_.eraser) flags |= touching ? (pf::kInverted | pf::kEraser) : pf::kInverted;
  return flags;
}

// A frame that changes neither contact nor range. Hovering reports pressure 0 whatever the last
// record said.
varoplatform::PenInput InputInjector::update_frame() const {
  const bool touching = pen_.contact;
  return pen_frame(touching ? (pf::kUpdate | pf::kInRange | pf::kInContact) : (pf::kUpdate | pf::kInRange),
                   pen_flags_now(touching), touching ? pen_.pressure : 0);
}

// Starts from a blank pen whether it offers or withdraws, so an earlier device doesn't outlive the
// call. True means a client's pen will be taken; outside inject mode that can be so with no device
// behind it.
bool InputInjector::set_pen_offered(bool offered) {
  std::lock_guard pen_lock(pen_mu_);
  std::unique_ptr<varoplatform::PenDevice> old = std::move(pen_.device);
  const bool was_offered = pen_.offered;
  const bool was_in_range = pen_.in_range;
  if (was_offered && was_in_range) {
    // An update without the in-range flag takes the pen away. It has to go out before pen_ is
    // cleared, since the frame takes its position from there.
    std::vector<varoplatform::PenInput> leave = {pen_frame(pf::kUpdate, 0, pen_.pressure)};
    inject_pen_frames(old.get(), leave);
  }
  pen_ = Pen{};
  old.reset();  // the device goes with its offer
  if (!offered) return false;
  if (mode_ == InputMode::move_only) return false;
  if (mode_ == InputMode::inject) {
    auto sink = input::installed_sink();
    const auto screen = sink ? sink->virtual_screen() : varoplatform::VirtualScreen{};
    auto pens = input::installed_pen_devices();
    auto made = pens ? pens->create(screen.width, screen.height)
                     : varo::Result<std::unique_ptr<varoplatform::PenDevice>>(varo::fail("the host is ending"));
    if (!made) {
      VARO_INFO(kTarget, "pen: uinput gave no pen to inject with ({}), so a client's pen stays a pointer",
                made.error().text());
      return false;
    }
    pen_.device = std::move(*made);
  }
  pen_.offered = true;
  // Sample times are counted from this moment.
  pen_.offered_at = clock_.now();
  return true;
}

bool InputInjector::pen_state(const varoproto::PenState& p) {
  std::lock_guard pen_lock(pen_mu_);
  if (!pen_.offered) return false;
  const char* where = !p.inRange ? "gone" : p.contact ? "down" : "over";
  (void)gate(fmt::format("pen {}{}{}", where, p.eraser ? ", eraser" : "", p.barrel ? ", barrel button" : ""));
  std::vector<varoplatform::PenInput> frames;
  // Replaces the receiver and, if the state carries an index, shows it that counter first. What
  // the receiver returns for it isn't used.
  auto take_index = [&] {
    pen_.receiver = varoproto::PenReceiver{};
    if (p.index) {
      varoproto::PenDatagram seen;
      seen.counter = *p.index;
      (void)pen_.receiver.accept(seen);
    }
  };
  if (p.inRange) {
    take_index();
    bool was_touching = pen_.in_range && pen_.contact;
    // Changing between tip and eraser takes the old tool away first, at its old position.
    // was_touching is then cleared, so a new tool that touches starts with a down rather than an
    // update.
    if (pen_.in_range && pen_.eraser != p.eraser) {
      frames.push_back(pen_frame(pf::kUpdate, 0, pen_.pressure));
      was_touching = false;
    }
    pen_.x = p.x, pen_.y = p.y, pen_.pressure = p.pressure, pen_.twist = p.twist;
    pen_.tilt_x = p.tiltX, pen_.tilt_y = p.tiltY;
    pen_.in_range = true, pen_.contact = p.contact, pen_.eraser = p.eraser, pen_.barrel = p.barrel;
    pen_.index = p.index;
    if (p.contact) {
      // Contact picks the flag: over to down is kDown, down to down kUpdate, down to over kUp,
      // over to over kUpdate. The lift keeps the in-range flag because the pen still hovers.
      frames.push_back(pen_frame((was_touching ? pf::kUpdate : pf::kDown) | pf::kInRange | pf::kInContact,
                                 pen_flags_now(true), pen_.pressure));
    } else {
      frames.push_back(pen_frame((was_touching ? pf::kUp : pf::kUpdate) | pf::kInRange, pen_flags_now(false), 0));
    }
  } else {
    // A second "gone" in a row adds no frame.
    if (pen_.in_range) frames.push_back(pen_frame(pf::kUpdate, 0, pen_.pressure));
    // The device and the time of the offer are carried over the reset: the pen has left, but the
    // offer stands.
    auto device = std::move(pen_.device);
    const auto offered_at = pen_.offered_at;
    pen_ = Pen{};
    pen_.offered = true;
    pen_.offered_at = offered_at;
    pen_.device = std::move(device);
    // Must follow the reset, which would otherwise throw the new receiver away.
    take_index();
  }
  inject_pen_frames(pen_.device.get(), frames);
  return true;
}

void InputInjector::pen_sample(uint16_t seq, const varoproto::PenRecord& record) {
  varoproto::PenDatagram d;
  d.seq = seq;
  d.record = record;
  pen_samples(d);
}

void InputInjector::pen_samples(const varoproto::PenDatagram& datagram) {
  std::lock_guard pen_lock(pen_mu_);
  if (!pen_.offered || !pen_.in_range) return;  // samples only move a pen a state brought near
  if (!datagram.counter) {
    const auto since = clock_.now() - pen_.offered_at;
    bool accepted = !pen_.sample_time;
    if (!accepted) {
      // The 16-bit difference survives the wrap: from 65535 to 2 it is 3 and accepted, from 10
      // back to 8 it is 65534 and refused.
      const uint16_t ahead = uint16_t(datagram.seq - pen_.sample_seq);
      accepted = datagram.seq != pen_.sample_seq && ahead < 32768;
      // A sender that started again is believed after a second of silence.
      if (!accepted) accepted = since >= *pen_.sample_time && since - *pen_.sample_time >= std::chrono::seconds(1);
    }
    if (!accepted) return;
    // Noted for accepted samples alone, so refused ones don't put off the second of silence.
    pen_.sample_seq = datagram.seq;
    pen_.sample_time = since;
  }
  std::vector<varoplatform::PenInput> frames;
  for (const auto& r : pen_.receiver.accept(datagram)) {
    pen_.x = r.x, pen_.y = r.y, pen_.pressure = r.pressure, pen_.twist = r.twist;
    pen_.tilt_x = r.tiltX, pen_.tilt_y = r.tiltY;
    frames.push_back(update_frame());
  }
  if (frames.empty()) return;
  inject_pen_frames(pen_.device.get(), frames);
  // Taken this late because inject_pen_frames locks mu_ itself.
  std::lock_guard lock(mu_);
  log_pointer_moves();
}

// Sends the present state again without changing it; with no device or a pen out of range there is
// nothing to repeat.
void InputInjector::repeat_pen() {
  std::lock_guard pen_lock(pen_mu_);
  if (!pen_.device || !pen_.in_range) return;
  std::vector<varoplatform::PenInput> frames = {update_frame()};
  inject_pen_frames(pen_.device.get(), frames);
}

// The caller holds pen_mu_. mu_ is held just for the pointer's arithmetic, not while the device
// takes the frame.
void InputInjector::inject_pen_frames(varoplatform::PenDevice* device, std::vector<varoplatform::PenInput>& frames) {
  const auto screen = [] {
    auto sink = input::installed_sink();
    return sink ? sink->virtual_screen() : varoplatform::VirtualScreen{};
  }();
  for (varoplatform::PenInput& f : frames) {
    int32_t x = 0, y = 0;
    {
      std::lock_guard lock(mu_);
      // Widened to double before subtracting, so far-apart edges can't overflow.
      const double w = double(target_.right) - target_.left, h = double(target_.bottom) - target_.top;
      // On a display from 1920 to 3840, 32768 of 65535 lands at about 2880.
      pointer_x_ = double(target_.left) + w * f.x / 65535.0;
      pointer_y_ = double(target_.top) + h * f.y / 65535.0;
      std::tie(pointer_x_, pointer_y_) = limit(pointer_x_, pointer_y_);
      x = varo::saturating_round<int32_t>(pointer_x_);
      y = varo::saturating_round<int32_t>(pointer_y_);
    }
    // Without a device the frame has still moved the pointer.
    if (!device) continue;
    desktop::follow_input_desktop();
    varoplatform::PenInput entry = f;
    // The device counts from the virtual screen's corner, which can be negative: with the corner
    // at -1920, x 100 becomes 2020.
    entry.x = x - screen.x;
    entry.y = y - screen.y;
    // Scales 0..65535 to 0..1024 with rounding: 65535 gives 1024, 32768 gives 512, and anything
    // under 32 gives 0.
    entry.pressure = (uint32_t(f.pressure) * 1024 + 32767) / 65535;
    if (auto taken = device->inject(entry); !taken)
      VARO_DEBUG(kTarget, "pen: uinput did not take the pen at {},{}: {}", x, y, taken.error().text());
  }
}

}  // namespace varopane::host
