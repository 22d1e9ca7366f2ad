// The host's input injection: the `InputInjector` applies one client's keys, text, pointer,
// buttons, wheel, scroll and gestures, and one process-wide thread, "varopane-input", carries
// out every batch and pointer placement of every session in submission order, into the sink
// the process installed (XTest on a real host, a recording sink in tests).
#pragma once

#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "host/neighbours/neighbours.h"
#include "platform/x11/input.h"
#include "platform/system/desktop.h"
#include "platform/system/machine_values.h"
#include "platform/input/pen.h"
#include "protocol/datagram.h"

namespace varopane::host {

namespace input {

using varoplatform::InputRecord;

// A key as injected: scan code (set 1) and whether it carries the E0 prefix.
struct ScanKey {
  uint16_t scan = 0;
  bool extended = false;
  friend auto operator<=>(const ScanKey&, const ScanKey&) = default;
};

enum class ModifierClass { ctrl, shift, alt, win };

// The sink "varopane-input" injects into; returns the one it replaces. With none, batches are
// taken by nobody and count as shortfalls. The sink and the thread end with the process's
// scope (base/process_scope.h).
std::shared_ptr<varoplatform::InputSink> install_sink(std::shared_ptr<varoplatform::InputSink> sink);
std::shared_ptr<varoplatform::InputSink> installed_sink();

// The pen devices injectors make their pens with (the system's when none is installed; none
// once the process's scope has ended them); returns the one it replaces.
std::shared_ptr<varoplatform::PenDevices> install_pen_devices(std::shared_ptr<varoplatform::PenDevices> pens);
std::shared_ptr<varoplatform::PenDevices> installed_pen_devices();

// Queues a batch and returns at once. The failure report reads `clock`.
void send_inputs(std::vector<InputRecord> records, varo::Clock& clock = varo::real_clock());
// Queues a batch and waits for it at most 0.5 s.
void send_inputs_wait(std::vector<InputRecord> records, varo::Clock& clock = varo::real_clock());
// Moves the real pointer to (x, y), letting go of a program's confinement when the point lies
// outside it and the confinement is not that of a hidden pointer on `target` (a game's).
void place_pointer(varoplatform::InputRect target, varoplatform::InputPoint at);
// Where the real pointer is, asked of the input thread; none after 0.5 s or when unknown.
std::optional<varoplatform::InputPoint> query_cursor();
// Waits until every request queued before it has been carried out, at most `timeout`.
bool drain(std::chrono::milliseconds timeout = std::chrono::seconds(5));

// One call of the sink, with the rate-limited report of shortfalls (a line at most every 5 s
// per process). Returns the number of records taken.
uint32_t send_input(std::span<const InputRecord> records, varo::Clock& clock);
// The normalised absolute position (0..65535 over the whole desktop) of a point.
varoplatform::InputPoint normalise(varoplatform::InputPoint at, varoplatform::VirtualScreen screen);

// The key of a HID keyboard usage; none when it has no PC key. `swap` exchanges Ctrl and the
// Command (GUI) keys.
std::optional<ScanKey> scan_of_usage(int64_t usage, bool swap);
// The modifier keys a wire mask implies, in pressing order.
std::vector<ScanKey> modifier_scan_codes(bool swap, uint32_t mask);
std::optional<ModifierClass> class_of(ScanKey key);
// Whether a key of `cls` is held, or implied by the wire mask.
bool held_modifiers(const std::set<ScanKey>& held, bool swap, uint32_t mask, ModifierClass cls);
// Lets services raise Ctrl+Alt+Del; called once at start by a host that is the system account.
void allow_service_sas(varoplatform::MachineValues& values);
// The library the first Ctrl+Alt+Del looks in (the system's when none is installed);
// installing one forgets the answer made so far.
void install_sas_library(std::shared_ptr<varoplatform::SasLibrary> library);
// The entry that raises the sequence, made once per library: none, after one warning, when the
// library or its entry is missing.
std::optional<std::function<void(bool)>> load_send_sas();

// "{} points in {} ms".
std::string push_summary(double total, std::chrono::milliseconds took);

}  // namespace input

// One display of the layout the injector knows.
struct DisplaySlot {
  int32_t left = 0, top = 0, right = 0, bottom = 0;
  uint32_t id = 0;
  double scale = 1.0;
};

class InputInjector final : public Injector {
 public:
  InputInjector(InputMode mode, double scroll_speed, const HostDisplay& display, varo::Clock& clock);
  ~InputInjector() override;

  InputMode mode() const override { return mode_; }
  void set_display(const HostDisplay& display, bool recentre) override;
  void set_displays(const std::vector<HostDisplay>& displays) override;
  void set_keyboard_mode(bool apple) override;
  bool set_pen_offered(bool offered) override;
  void mouse_button(const varoproto::MouseButtonEvent& event) override;
  void key(const varoproto::KeyEvent& event) override;
  void type_text(const std::string& text) override;
  void gesture(const varoproto::GestureEvent& event) override;
  std::optional<uint32_t> move_pointer(double dx, double dy) override;
  void place_pointer(uint16_t x, uint16_t y) override;
  void move_pointer_raw(int16_t dx, int16_t dy) override;
  void scroll(double dx, double dy) override;
  void wheel(int16_t dx, int16_t dy) override;
  bool pen_state(const varoproto::PenState& pen) override;
  void pen_samples(const varoproto::PenDatagram& pen) override;
  void repeat_pen() override;
  // A pen datagram without recovery information.
  void pen_sample(uint16_t seq, const varoproto::PenRecord& record);
  void restart_after_switch() override;
  std::pair<int32_t, int32_t> pointer_position() override;
  void nudge() override;
  void release_all() override;

  // The tracked pointer, for tests and the pointer thread in dry-run.
  std::pair<double, double> tracked_pointer() const;

 private:
  using time_point = varo::Clock::time_point;
  struct Rect {
    int32_t left = 0, top = 0, right = 0, bottom = 0;
  };

  // The mode gate: false (after the line) when the event is not injected.
  bool gate(const std::string& description) const;
  void log_pointer_moves();  // under mu_
  void submit(std::vector<varoplatform::InputRecord> records) const;
  void submit_place() const;  // with mu_ not held; reads a copy taken by the caller
  void place(Rect rect, double x, double y) const;
  void clear_push();  // under mu_
  std::pair<double, double> limit(double x, double y) const;  // under mu_
  std::optional<DisplaySlot> next_display(double zx, double zy) const;  // under mu_

  const InputMode mode_;
  const double scroll_speed_;
  varo::Clock& clock_;

  // The pen, under pen_mu_. Its position is kept as fractions of the target display.
  struct Pen {
    bool offered = false;
    std::unique_ptr<varoplatform::PenDevice> device;  // none in dry-run
    time_point offered_at{};
    uint16_t sample_seq = 0;
    std::optional<varo::Clock::duration> sample_time;  // since offered_at
    varoproto::PenReceiver receiver;
    std::optional<uint16_t> index;
    uint16_t x = 0, y = 0, pressure = 0, twist = 0;
    int8_t tilt_x = 0, tilt_y = 0;
    bool in_range = false, contact = false, eraser = false, barrel = false;
  };
  // Frames from the stored pen (under pen_mu_).
  varoplatform::PenInput pen_frame(uint32_t pointer_flags, uint32_t pen_flags, uint16_t pressure) const;
  uint32_t pen_flags_now(bool touching) const;
  varoplatform::PenInput update_frame() const;
  // Moves the tracked pointer to each frame and hands it to the device (under pen_mu_; takes
  // mu_ for each frame).
  void inject_pen_frames(varoplatform::PenDevice* device, std::vector<varoplatform::PenInput>& frames);

  // The pen lock comes before mu_ whenever both are taken.
  mutable std::mutex pen_mu_;
  Pen pen_;

  mutable std::mutex mu_;
  std::vector<DisplaySlot> layout_;
  Rect target_;
  double target_scale_ = 1.0;
  double pointer_x_ = 0, pointer_y_ = 0;
  uint32_t moves_ = 0;
  time_point moves_said_at_;
  std::optional<time_point> push_start_, push_last_;
  double push_total_ = 0;
  int8_t push_dir_x_ = 0, push_dir_y_ = 0;
  std::optional<time_point> switched_at_;
  bool switch_pending_ = false;
  std::set<uint8_t> held_buttons_;
  std::set<input::ScanKey> held_keys_;
  double scroll_rest_x_ = 0, scroll_rest_y_ = 0;
  double zoom_rest_ = 0;
  double swipe_total_ = 0;
  bool swipe_fired_ = false;
  std::optional<input::ScanKey> swallowed_key_;
  bool swap_ctrl_command_ = true;
};

}  // namespace varopane::host
namespace varoplatform {
class DesktopService;
class MachineValues;
}  // namespace varoplatform

namespace varopane::host::main {
// The host run's first steps as the system account: its threads follow the desktop that
// receives input, and services are allowed to raise Ctrl+Alt+Del. Does nothing for any other
// host.
void start_as_system_account(std::shared_ptr<varoplatform::DesktopService> desktops,
                             varoplatform::MachineValues& values);
}  // namespace varopane::host::main
