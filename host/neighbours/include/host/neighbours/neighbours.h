// What the host session needs of its neighbours: the host's run options, the displays, input
// injection, controllers, the virtual display, the privacy covers and the keep-awake count.
// Each is an interface here, so the session's logic is the same over the real backends and a
// test's recording stand-ins; the counters and marks that several sessions share are real.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "host/picture/picture.h"
#include "platform/sound/sound.h"
#include "platform/x11/windows.h"
#include "protocol/datagram.h"
#include "protocol/records.h"

namespace varoplatform {
class Clipboard;
class EncoderRegistry;
class DisplayCapture;
class Graphics;
class PointerSource;
}

namespace varopane::host {

enum class InputMode { inject, move_only, dry_run };
// "inject", "move-only", "dry-run".
const char* input_mode_word(InputMode mode);

enum class CaptureSource { display, test_pattern };

// The host's options as the host run builds them from its command line; read only.
struct RunOptions {
  std::string name;                  // --name, else this PC's name
  std::optional<uint32_t> display;   // --display
  uint32_t fps = 60;                 // --fps, 1..240
  int64_t max_bitrate = 40'000'000;  // --max-bitrate
  bool max_bitrate_given = false;
  CaptureSource source = CaptureSource::display;  // --source
  InputMode input = InputMode::inject;            // --input
  bool software_encoder = false;                  // --software-encoder
  bool memory_frames = false;                     // --memory-frames
  std::optional<uint32_t> encoder_speed;          // --encoder-speed (50 when absent)
  RateControl rate_control = RateControl::ldvbr;  // --rate-control
  double scroll_speed = 1.0;                      // --scroll-speed
  bool literal_keys = false;                      // --literal-keys
  bool follow_pointer = true;                     // off with --no-follow-pointer
  bool follow_focus = true;                       // off with --no-follow-focus
  bool audio = true;                              // off with --no-audio
  std::optional<std::string> audio_device;        // --audio-device
  bool mic = true;                                // off with --no-mic
  std::optional<std::string> mic_device;          // --mic-device
  bool clipboard = true;                          // off with --no-clipboard
  std::optional<std::string> wake_token;          // 64 hex digits
};

// One display of the host, in desktop pixels.
struct HostDisplay {
  uint32_t id = 0;  // 0: the "No display" placeholder
  std::string device_name;
  std::string friendly_name;
  std::string adapter_name;
  int32_t left = 0, top = 0, right = 0, bottom = 0;
  double scale = 1.0;
  uint32_t adapter_index = 0;
  uint32_t output_index = 0;
  uint32_t rotation = 1;
  uint32_t refresh_hz = 0;  // 0: unknown
  bool primary = false;
  bool hdr = false;  // advanced colour is on (no X11 display has it)

  int64_t width() const { return int64_t(right) - left; }
  int64_t height() const { return int64_t(bottom) - top; }
  friend bool operator==(const HostDisplay&, const HostDisplay&) = default;
};

// The stand-in used when no display is known: 1920x1080 at (0, 0), 60 Hz, primary.
HostDisplay placeholder_display();

// The session's input injection. Positions are fractions of the display, 0..65535.
class Injector {
 public:
  virtual ~Injector() = default;
  virtual InputMode mode() const = 0;
  virtual void set_display(const HostDisplay& display, bool recentre) = 0;
  virtual void set_displays(const std::vector<HostDisplay>& displays) = 0;
  virtual void set_keyboard_mode(bool apple) = 0;
  // True when pens are offered (a pen device exists, or dry-run).
  virtual bool set_pen_offered(bool offered) = 0;
  virtual void mouse_button(const varoproto::MouseButtonEvent& event) = 0;
  virtual void key(const varoproto::KeyEvent& event) = 0;
  virtual void type_text(const std::string& text) = 0;
  virtual void gesture(const varoproto::GestureEvent& event) = 0;
  // The id of the display the pointer went onto through an edge, if it did.
  virtual std::optional<uint32_t> move_pointer(double dx, double dy) = 0;
  virtual void place_pointer(uint16_t x, uint16_t y) = 0;
  virtual void move_pointer_raw(int16_t dx, int16_t dy) = 0;
  virtual void scroll(double dx, double dy) = 0;
  virtual void wheel(int16_t dx, int16_t dy) = 0;
  // False, doing nothing, when no pen is offered.
  virtual bool pen_state(const varoproto::PenState& pen) = 0;
  virtual void pen_samples(const varoproto::PenDatagram& pen) = 0;
  virtual void repeat_pen() = 0;
  virtual void restart_after_switch() = 0;
  // The pointer in desktop pixels: the real one, or in dry-run the tracked one.
  virtual std::pair<int32_t, int32_t> pointer_position() = 0;
  // The zero move a session makes at its start so the PC notices someone is here.
  virtual void nudge() = 0;
  virtual void release_all() = 0;
};

// The session's virtual controllers (four slots).
class Gamepads {
 public:
  virtual ~Gamepads() = default;
  virtual void change(const varoproto::GamepadChange& change) = 0;
  virtual bool update(uint8_t slot, uint16_t seq, const varoproto::PadState& state) = 0;
  virtual void release_silent() = 0;
  virtual void unplug_all() = 0;
};

// The virtual display driver's controller.
class VirtualDisplay {
 public:
  virtual ~VirtualDisplay() = default;
  // Makes the virtual display (or reshapes it) at this size and rate; the display as listed.
  [[nodiscard]] virtual varo::Result<HostDisplay> show_size(uint32_t width, uint32_t height, uint32_t hz) = 0;
  // Switches the virtual display off and removes its "on" marker.
  virtual varo::Status switch_off() = 0;
};

// The counters and marks the privacy covers and the lock share with every session.
namespace privacy {
struct Marks {
  std::atomic<int64_t> live_sessions{0};
  std::atomic<int64_t> screen_sessions{0};
  std::atomic<bool> lock_owed{false};
  std::atomic<bool> shutting_down{false};
  std::atomic<uint64_t> lock_ticket{0};
  std::mutex settings_mu;
  bool cover_screens = false;    // under settings_mu
  bool lock_when_ended = false;  // under settings_mu
  uint32_t idle_minutes = 0;     // under settings_mu; 0: never ended for idleness
};
Marks& process_marks();
}  // namespace privacy

// The keep-awake count.
namespace power {
struct Marks {
  std::atomic<int64_t> watching_clients{0};
  std::atomic<uint64_t> pokes{0};  // wake-ups sent to the keep-awake thread
};
Marks& process_marks();
}  // namespace power

// The platform services a session calls, real or a test's stand-in.
class HostServices {
 public:
  virtual ~HostServices() = default;
  // The displays, primary first; an error when they cannot be read.
  virtual varo::Result<std::vector<HostDisplay>> list_displays() = 0;
  virtual std::unique_ptr<Injector> make_injector(InputMode mode, const HostDisplay& display, double scroll_speed) = 0;
  // None when no virtual controllers can be made.
  virtual std::unique_ptr<Gamepads> open_gamepads(InputMode mode) = 0;
  virtual std::shared_ptr<VirtualDisplay> find_virtual_display() = 0;
  // The playback device a client's microphone would play into.
  virtual std::optional<std::string> microphone_device(const RunOptions& options) = 0;
  // Starts the privacy covers once; whether the picture can leave them out.
  virtual bool start_covers() = 0;
  // Asks the covers to look at the counts again.
  virtual void refresh_covers() = 0;
  // Wakes the keep-awake thread so it applies the count.
  virtual void wake_keep_awake() = 0;
  // Locks this PC; false when it did not.
  virtual bool lock_pc() = 0;
  // Where the pointer is and its shapes, for the session's pointer thread; none when the
  // platform cannot tell.
  virtual std::unique_ptr<varoplatform::PointerSource> pointer_source() = 0;
  // This PC's wake address (token absent); none when no adapter qualifies.
  virtual std::optional<varoproto::WakeInfo> wake_info() = 0;
  // The host's clipboard, one for the run these services serve (what a session writes outlives
  // it); none where there is no clipboard to share.
  virtual std::shared_ptr<varoplatform::Clipboard> clipboard() { return nullptr; }
  // The desktop's top-level windows for one session; none where there are none to reach.
  virtual std::shared_ptr<varoplatform::WindowSystem> open_windows() { return nullptr; }
};

// Everything `session::start` is given besides the link.
struct SessionNeighbours {
  std::shared_ptr<const RunOptions> options = std::make_shared<RunOptions>();
  std::shared_ptr<HostServices> services;
  std::shared_ptr<varoplatform::EncoderRegistry> encoders;  // none: the GPU encoders libavcodec finds, then libx265
  std::shared_ptr<varoplatform::DisplayCapture> display_capture;  // none: the test pattern streams
  // The graphics adapters streams take shared devices from; none: pictures go through memory.
  std::shared_ptr<varoplatform::Graphics> graphics;
  varo::Clock* clock = &varo::real_clock();
  privacy::Marks* privacy = &privacy::process_marks();
  power::Marks* power = &power::process_marks();
  varoplatform::sound::SoundBackend sound;  // the sound devices; empty: PulseAudio
};

namespace privacy {
// The body of "varopane-lock": after 1.5 s on `clock`, locks the PC unless a newer lock thread
// started, the host is shutting down, no lock is owed any more, or a session is live again.
void lock_watch(uint64_t ticket, bool dry_run, Marks& marks, HostServices& services, varo::Clock& clock);
}  // namespace privacy

}  // namespace varopane::host