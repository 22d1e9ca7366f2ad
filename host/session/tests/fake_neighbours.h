// Recording stand-ins for the host session's neighbours: every call lands in one ordered
// journal, and the answers are scripted (a move crossing onto another display, no pen by
// default, covers unavailable, a list of displays, a wake address).
#pragma once

#include <fmt/core.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "host/neighbours/neighbours.h"
#include "platform/x11/display_capture.h"
#include "platform/x11/sim_windows.h"

namespace varopane::host::test {

// Session threads add entries while the test reads them, so each access takes the lock. Entries
// match only as whole strings: "key 4 true" is not found by "key 4".
class Journal {
 public:
  void add(std::string entry) {
    std::lock_guard lk(mu_);
    entries_.push_back(std::move(entry));
  }
  // The copy lets a test walk the entries while the session goes on adding more.
  std::vector<std::string> entries() const {
    std::lock_guard lk(mu_);
    return entries_;
  }
  size_t count(const std::string& entry) const {
    std::lock_guard lk(mu_);
    return size_t(std::count(entries_.begin(), entries_.end(), entry));
  }
  // Position of the first entry equal to `entry`, or -1.
  long index(const std::string& entry) const {
    std::lock_guard lk(mu_);
    auto it = std::find(entries_.begin(), entries_.end(), entry);
    return it == entries_.end() ? -1 : long(it - entries_.begin());
  }

 private:
  // Mutable, so that the const readers can lock it.
  mutable std::mutex mu_;
  std::vector<std::string> entries_;
};

// Most calls become one line of text in the journal, but set_displays, repeat_pen and
// restart_after_switch leave no trace, so a test cannot wait for them there. The journal is held
// by reference and must outlive the injector.
class FakeInjector final : public Injector {
 public:
  FakeInjector(Journal& j, InputMode mode, bool pens) : j_(j), mode_(mode), pens_(pens) {}
  InputMode mode() const override { return mode_; }
  // Only the id is recorded; a display with the same id but a new size gives the same entry.
  void set_display(const HostDisplay& d, bool) override { j_.add(fmt::format("injector display {}", d.id)); }
  void set_displays(const std::vector<HostDisplay>&) override {}
  void set_keyboard_mode(bool apple) override { j_.add(fmt::format("injector apple {}", apple)); }
  // A pen is granted only when the session offers it and the test allows it. The result is kept,
  // and pen_state depends on it.
  bool set_pen_offered(bool offered) override {
    pen_ = offered && pens_;
    return pen_;
  }
  void mouse_button(const varoproto::MouseButtonEvent& e) override {
    // The button is written as its number and the state as a word, as in "button 0 true".
    j_.add(fmt::format("button {} {}", int(e.button), e.down));
  }
  void key(const varoproto::KeyEvent& e) override { j_.add(fmt::format("key {} {}", e.usage, e.down)); }
  void type_text(const std::string& t) override { j_.add("text " + t); }
  void gesture(const varoproto::GestureEvent& g) override {
    j_.add(fmt::format("gesture {} {} {}", int(g.kind), g.value, g.phase));
  }
  std::optional<uint32_t> move_pointer(double dx, double dy) override {
    j_.add(fmt::format("move {} {}", dx, dy));
    return std::nullopt;
  }
  void place_pointer(uint16_t x, uint16_t y) override { j_.add(fmt::format("place {} {}", x, y)); }
  void move_pointer_raw(int16_t dx, int16_t dy) override { j_.add(fmt::format("raw {} {}", dx, dy)); }
  void scroll(double dx, double dy) override { j_.add(fmt::format("scroll {} {}", dx, dy)); }
  void wheel(int16_t dx, int16_t dy) override { j_.add(fmt::format("wheel {} {}", dx, dy)); }
  bool pen_state(const varoproto::PenState& p) override {
    // Without a granted pen the state is refused and nothing is recorded. pen_samples has no such
    // check and records its sequence number either way.
    if (!pen_) return false;
    j_.add(fmt::format("pen {} {}", p.x, p.y));
    return true;
  }
  void pen_samples(const varoproto::PenDatagram& p) override { j_.add(fmt::format("pen samples {}", p.seq)); }
  void repeat_pen() override {}
  void restart_after_switch() override {}
  std::pair<int32_t, int32_t> pointer_position() override { return position; }
  void nudge() override { j_.add("nudge"); }
  void release_all() override { j_.add("release all"); }

 private:
  Journal& j_;
  InputMode mode_;
  bool pens_;
  bool pen_ = false;

 public:
  // Public so that a test can put the pointer elsewhere. The default is the middle of a 1920 by
  // 1080 display at the origin.
  std::pair<int32_t, int32_t> position{960, 540};
};

class FakeGamepads final : public Gamepads {
 public:
  explicit FakeGamepads(Journal& j) : j_(j) {}
  void change(const varoproto::GamepadChange& c) override {
    j_.add(fmt::format("gamepad {} {}", c.id, c.connected));
  }
  // The pad's state is left out of the entry and the update always succeeds; a test sees only slot
  // and sequence number, as in "pad 1 7".
  bool update(uint8_t slot, uint16_t seq, const varoproto::PadState&) override {
    j_.add(fmt::format("pad {} {}", slot, seq));
    return true;
  }
  void release_silent() override {}
  void unplug_all() override { j_.add("gamepads unplugged"); }

 private:
  Journal& j_;
};

// A virtual display driver whose monitor joins the services' display list, or fails.
class FakeVirtualDisplay final : public VirtualDisplay {
 public:
  // The list and its mutex belong to the caller and must outlive this object. The mutex has to be
  // the one the list's other users lock, which is displays_mu in FakeServices.
  FakeVirtualDisplay(Journal& j, std::vector<HostDisplay>& displays, std::mutex& mu)
      : j_(j), displays_(displays), mu_(mu) {}
  varo::Result<HostDisplay> show_size(uint32_t width, uint32_t height, uint32_t hz) override {
    // The request is recorded before the scripted failure, so a test sees the attempt even when it
    // fails. A failure leaves the list unchanged.
    j_.add(fmt::format("virtual display {}x{} {}", width, height, hz));
    if (fail) return varo::fail("the driver's monitor did not come");
    std::lock_guard lk(mu_);
    // The earlier monitor goes first, so a reshape replaces it and the list never gains a second
    // entry with id 50 from here.
    std::erase_if(displays_, [](auto& d) { return d.id == 50; });
    HostDisplay d;
    d.id = 50;
    d.friendly_name = "VDDMonitor";
    d.left = 4000;
    // The monitor starts at 4000, so a width of 1280 puts its right edge at 5280. The top edge
    // keeps its default.
    d.right = 4000 + int32_t(width);
    d.bottom = int32_t(height);
    d.refresh_hz = hz;
    displays_.push_back(d);
    return d;
  }
  varo::Status switch_off() override {
    j_.add("virtual display off");
    std::lock_guard lk(mu_);
    // With no monitor in the list this removes nothing and still succeeds. The fail flag has no
    // effect on it.
    std::erase_if(displays_, [](auto& d) { return d.id == 50; });
    return varo::ok();
  }
  bool fail = false;

 private:
  Journal& j_;
  std::vector<HostDisplay>& displays_;
  std::mutex& mu_;
};

// The scripted fields are plain values read without a lock, apart from the display list, so a test
// sets them before the session calls that read them. The journal is declared first and therefore
// destroyed last, after the virtual display that may refer to it.
struct FakeServices final : HostServices {
  Journal journal;
  std::vector<HostDisplay> displays;
  bool displays_fail = false;
  bool pens = false;
  bool gamepads = true;
  bool covers = false;
  std::optional<varoproto::WakeInfo> wake = varoproto::WakeInfo{"02:00:00:00:00:01", "192.0.2.7", std::nullopt};

  varo::Result<std::vector<HostDisplay>> list_displays() override {
    // The scripted failure comes before the lock and leaves the list alone, so clearing the flag
    // brings the same displays back.
    if (displays_fail) return varo::fail("no displays here");
    std::lock_guard lk(displays_mu);
    // The caller gets a copy made under the lock, so a virtual display coming or going later does
    // not change it.
    return displays;
  }
  std::mutex displays_mu;  // the list may change while a session reads it
  std::shared_ptr<varoplatform::SimWindowSystem> windows;
  std::shared_ptr<varoplatform::WindowSystem> windows_over;  // set: the session's windows instead
  std::shared_ptr<varoplatform::WindowSystem> open_windows() override {
    if (windows_over) return windows_over;
    return windows;
  }
  std::shared_ptr<FakeVirtualDisplay> virtual_display;
  // Set: the session's injector and controllers are these instead of the recording ones.
  std::function<std::unique_ptr<Injector>(InputMode, const HostDisplay&)> injector_with;
  std::function<std::unique_ptr<Gamepads>(InputMode)> gamepads_with;
  std::unique_ptr<Injector> make_injector(InputMode mode, const HostDisplay& d, double) override {
    // This entry is written even when injector_with supplies the injector, unlike "gamepads
    // opened", which stands only for the recording controllers.
    journal.add(fmt::format("injector on display {}", d.id));
    if (injector_with) return injector_with(mode, d);
    // The value of pens is copied here, so changing it later affects only injectors made
    // afterwards.
    return std::make_unique<FakeInjector>(journal, mode, pens);
  }
  std::unique_ptr<Gamepads> open_gamepads(InputMode mode) override {
    // The replacement is asked first, so it is used even when gamepads is false. Otherwise false
    // gives a null pointer, which stands for a host without controllers.
    if (gamepads_with) return gamepads_with(mode);
    if (!gamepads) return nullptr;
    journal.add("gamepads opened");
    return std::make_unique<FakeGamepads>(journal);
  }
  std::shared_ptr<VirtualDisplay> find_virtual_display() override {
    journal.add("virtual display looked for");
    return virtual_display;
  }
  std::optional<std::string> microphone_device(const RunOptions& o) override {
    // A device is named only when the options turn the microphone on; setting mic_device alone is
    // not enough.
    return o.mic ? mic_device : std::nullopt;
  }
  std::optional<std::string> mic_device;  // what a client's microphone would play into
  bool start_covers() override { return covers; }
  void refresh_covers() override { journal.add("covers refreshed"); }
  void wake_keep_awake() override { journal.add("keep-awake woken"); }
  bool lock_pc() override {
    journal.add("lock pc");
    return true;
  }
  std::function<std::unique_ptr<varoplatform::PointerSource>()> pointer;
  // Without a scripted function there is no pointer source; with one, each call makes a new
  // source.
  std::unique_ptr<varoplatform::PointerSource> pointer_source() override { return pointer ? pointer() : nullptr; }
  std::optional<varoproto::WakeInfo> wake_info() override { return wake; }
  std::shared_ptr<varoplatform::Clipboard> board;  // none: the clipboard is not shared
  std::shared_ptr<varoplatform::Clipboard> clipboard() override { return board; }
};

}  // namespace varopane::host::test
