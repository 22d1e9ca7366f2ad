// The Linux services of a host session and the stand-ins for neighbours still to come.
#include "host/session/host_services.h"

#include <algorithm>
#include <mutex>

#include "base/log.h"
#include "host/desktop/displays.h"
#include "host/input/gamepad.h"
#include "host/input/input.h"
#include "host/desktop/power.h"
#include "host/desktop/privacy.h"
#include "host/desktop/privacy_covers.h"
#include "host/session/session.h"
#include "host/sound/sound.h"
#include "host/desktop/virtual_display.h"
#include "platform/x11/clipboard.h"
#include "platform/x11/display_config.h"
#include "platform/x11/display_capture.h"
#include "platform/core/graphics.h"
#include "platform/x11/windows.h"

namespace varopane::host {

namespace {

// Used for the input warning alone; the other warnings in this class name their target in place.
constexpr const char* kTarget = "varopane::host::input";

// Turns platform calls that may fail into answers a session can live with: an empty list, a null
// pointer or a dry-run injector. A null capture is allowed and switches off displays, the virtual
// display, the pointer source and the window list, while input and the clipboard need only the X
// display name. The clipboard is the one thing opened here and kept in the object for later calls.
class LinuxHostServices final : public HostServices {
 public:
  LinuxHostServices(std::shared_ptr<varoplatform::DisplayCapture> capture, std::string x_display)
      : capture_(std::move(capture)), x_display_(std::move(x_display)) {}

  // Having no capture counts as success with no displays, and displays_from_outputs also turns a
  // failed listing into an empty one. A caller of this override therefore has to test for an empty
  // list, not just for an error.
  varo::Result<std::vector<HostDisplay>> list_displays() override {
    if (!capture_) return std::vector<HostDisplay>{};
    return displays_from_outputs(*capture_);
  }
  std::unique_ptr<Injector> make_injector(InputMode mode, const HostDisplay& display, double scroll_speed) override {
    // The sink is held outside this object and shared by later injectors, so it is opened only
    // when none is installed. Dry-run never opens one.
    if (mode != InputMode::dry_run && !input::installed_sink()) {
      auto sink = varoplatform::open_x11_input(x_display_);
      if (!sink) {
        // The session runs in dry-run then, and tells the client so in its welcome.
        VARO_WARN(kTarget, "input: input cannot be injected here ({}); it is only logged, as in dry-run",
                  sink.error().text());
        // The mode is replaced here, not passed on, so the injector itself knows it is in dry-run.
        // No sink was installed, so the next call with a live mode tries to open one again.
        return std::make_unique<InputInjector>(InputMode::dry_run, scroll_speed, display, varo::real_clock());
      }
      input::install_sink(std::move(*sink));
    }
    return std::make_unique<InputInjector>(mode, scroll_speed, display, varo::real_clock());
  }
  std::unique_ptr<Gamepads> open_gamepads(InputMode mode) override {
    return PadGamepads::open(mode, *varoplatform::system_pad_bus(), varo::real_clock());
  }
  // The capture is shared with the tool platform, and the display configuration is opened for the
  // same X display name. A null result covers both a missing capture and a failed search, and
  // neither is logged.
  std::shared_ptr<VirtualDisplay> find_virtual_display() override {
    if (!capture_) return nullptr;
    tools::ToolPlatform platform;
    platform.capture = capture_;
    platform.graphics = varoplatform::cpu_graphics();
    platform.config = varoplatform::x11_display_config(x_display_);
    auto found = DriverVirtualDisplay::find(std::move(platform));
    if (!found) return nullptr;
    return std::make_shared<DriverVirtualDisplay>(std::move(*found));
  }
  std::optional<std::string> microphone_device(const RunOptions& options) override {
    return sound::microphone_device(options);
  }
  bool start_covers() override { return privacy::start_covers(); }
  void refresh_covers() override { privacy::notify_covers(false); }
  void wake_keep_awake() override { power::poke(); }
  bool lock_pc() override { return privacy::lock_pc(); }
  std::unique_ptr<varoplatform::PointerSource> pointer_source() override {
    if (!capture_) return nullptr;
    auto source = varoplatform::x11_pointer_source(x_display_);
    if (!source) {
      VARO_WARN("varopane::host::session", "session: the pointer cannot be followed: {}", source.error().text());
      return nullptr;
    }
    return std::move(*source);
  }
  std::optional<varoproto::WakeInfo> wake_info() override { return session::wake_info(); }
  std::shared_ptr<varoplatform::Clipboard> clipboard() override {
    // One for the host's run, which these services serve: a text a client wrote stays on the
    // clipboard after its session, and goes with the run (its thread and X connections too).
    std::lock_guard lock(clipboard_mu_);
    // The flag is kept apart from the pointer so that a failed opening is remembered too. After a
    // failure the first call warns and returns null, and later calls return null without another
    // try or warning. The lock is held during the opening, so two callers at once cannot open two
    // clipboards.
    if (!clipboard_tried_) {
      clipboard_tried_ = true;
      auto opened = varoplatform::open_x11_clipboard(x_display_);
      if (opened)
        clipboard_ = std::move(*opened);
      else
        VARO_WARN("varopane::host::clipboard", "clipboard: the clipboard cannot be shared here: {}", opened.error().text());
    }
    return clipboard_;
  }
  // Opens a new window system at each call, unlike clipboard(), so every failed call logs its own
  // warning.
  std::shared_ptr<varoplatform::WindowSystem> open_windows() override {
    if (!capture_) return nullptr;
    auto opened = varoplatform::ewmh_window_system(x_display_);
    if (!opened) {
      VARO_WARN("varopane::host::session", "session: the host's windows cannot be listed: {}", opened.error().text());
      return nullptr;
    }
    return std::move(*opened);
  }

 private:
  // May be null, so each method that needs it tests it first.
  std::shared_ptr<varoplatform::DisplayCapture> capture_;
  std::string x_display_;
  // Guards the two clipboard members below. The other members are set in the constructor and not
  // reassigned afterwards.
  std::mutex clipboard_mu_;
  bool clipboard_tried_ = false;
  std::shared_ptr<varoplatform::Clipboard> clipboard_;
};

}  // namespace

// Borrows the capture for the length of the call and makes its own graphics for the listing. A
// failed listing and a host without displays look the same to the caller: both give an empty
// vector.
std::vector<HostDisplay> displays_from_outputs(varoplatform::DisplayCapture& capture) {
  auto graphics = varoplatform::cpu_graphics();
  auto listed = displays::list(capture, *graphics);
  if (!listed) return {};
  return std::move(*listed);
}

// The class is local to this file, so this is the way to get one, and callers see only the
// HostServices interface. Keep one object for the whole run: a second one would open its own
// clipboard.
std::shared_ptr<HostServices> linux_host_services(std::shared_ptr<varoplatform::DisplayCapture> capture,
                                                 std::string x_display) {
  return std::make_shared<LinuxHostServices>(std::move(capture), std::move(x_display));
}

}  // namespace varopane::host
