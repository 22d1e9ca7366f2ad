// The live session as the window keeps it between frames, and what reaches it: the App
// channel's messages and poster, this PC's clipboard and its looker, the session's local
// devices, and the seams the window reaches the world through.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "base/async.h"
#include "base/clock.h"
#include "client/book/hosts.h"
#include "client/book/input.h"
#include "client/book/zoom.h"
#include "client/devices/gamepads.h"
#include "client/devices/pen.h"
#include "client/picture/decoder.h"
#include "client/picture/hdr_view.h"
#include "client/session/client_session.h"
#include "link/identity/error.h"
#include "platform/gl/hdr_surface.h"
#include "platform/gl/window.h"
#include "platform/system/hosting.h"
#include "platform/x11/window_ops.h"
#include "protocol/clipboard_sync.h"
#include "update/feed.h"

namespace varopane::client {

// What a pairing adds to the host book.
struct PairedHost {
  std::string host_id;
  std::string name;
  std::string service_url;
};

// The outcome of a connect, wake, reconnect or pairing task.
struct ConnectOutcome {
  std::variant<std::string, std::shared_ptr<varolink::LinkSession>> result;  // failure text or link
  std::optional<PairedHost> paired;
};

// What is posted to the App channel. The three task reports carry the number of the task that
// posted them: a report of a task that is no longer the current one is dropped.
struct AppMessage {
  struct Connected {
    uint64_t task = 0;
    ConnectOutcome outcome;
  };
  struct Waking {
    uint64_t task = 0;
  };
  struct Reconnecting {
    uint64_t task = 0;
    uint64_t attempt = 0;
  };
  struct Session {
    varopane::client::session::SessionEvent event;
  };
  struct Decoded {
    DecoderEvent event;
  };
  struct HookKey {
    uint16_t usage = 0;
    bool pressed = false;
  };
  std::variant<Connected, Waking, Reconnecting, Session, Decoded, HookKey> value;
};

// The sending end of the App channel with the window's repaint handle; copied into every task
// and callback. A post never waits; a post after the window closed goes nowhere.
class AppPoster {
 public:
  AppPoster(varo::Channel<AppMessage> channel, std::shared_ptr<varoplatform::Repainter> repainter)
      : channel_(std::move(channel)), repainter_(std::move(repainter)) {}
  void post(AppMessage message) const;

 private:
  mutable varo::Channel<AppMessage> channel_;  // shared with every copy
  std::shared_ptr<varoplatform::Repainter> repainter_;
};

// The window's own copy of this PC's clipboard, as the session's clipboard sharing uses it.
class LocalClipboard {
 public:
  virtual ~LocalClipboard() = default;
  virtual uint64_t change_number() = 0;
  virtual std::optional<std::string> read_text() = 0;
  [[nodiscard]] virtual varo::Status write_text(const std::string& text) = 0;
};

// Looks at a clipboard on a thread of its own: its change number every 50 ms, and its text
// whenever the number moved (and once at the start). The window takes what was read, or asks
// for a read at once and waits a bounded time for it.
class ClipboardLooker {
 public:
  struct Read {
    uint64_t number = 0;
    std::optional<std::string> text;
  };
  // `wake` is called on the looker's thread after each read.
  ClipboardLooker(std::shared_ptr<LocalClipboard> local, std::function<void()> wake);
  ~ClipboardLooker();
  ClipboardLooker(const ClipboardLooker&) = delete;
  ClipboardLooker& operator=(const ClipboardLooker&) = delete;
  // The newest read not taken yet.
  std::optional<Read> take();
  // A read begun after this call, waited for at most `limit`; taken.
  std::optional<Read> read_now(std::chrono::milliseconds limit);
  // The text of the last read, taken or not.
  std::optional<std::string> last_text() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

// A rectangle of the window in points.
struct ViewRect {
  float x = 0, y = 0, width = 0, height = 0;
  bool contains(float px, float py) const { return px >= x && py >= y && px < x + width && py < y + height; }
  friend bool operator==(const ViewRect&, const ViewRect&) = default;
};

namespace keyboard {
class KeyboardHook;
}
namespace sound {
class Speaker;
class SoundThread;
}
namespace gamepads {
class Poller;
}

// A Ctrl+Alt hold in progress: the displays tray shown while Ctrl and Alt are held.
struct SwitcherHold {
  std::optional<uint64_t> since;   // milliseconds on the session's clock; none: no hold
  std::optional<uint32_t> target;  // the display picked with the arrows
  bool used = false;               // the hold served a shortcut: it opens no tray
  bool key_pressed = false;        // another key was pressed since the last frame
  bool cancel_tray = false;
  bool opened_tray = false;
};

// The host's pointer image of one shape.
struct CursorImage {
  varoplatform::TextureId texture = 0;
  double width = 0, height = 0, hot_x = 0, hot_y = 0;  // the image's pixels
};

// The session's own devices and chrome; released with the session (see devices.cpp).
struct SessionDevices {
  SessionDevices();
  ~SessionDevices();
  SessionDevices(SessionDevices&&) noexcept;
  SessionDevices& operator=(SessionDevices&&) noexcept;
  std::unique_ptr<keyboard::KeyboardHook> keyboard;
  std::unique_ptr<sound::Speaker> speaker;
  std::unique_ptr<sound::SoundThread> microphone;
  std::unique_ptr<gamepads::Poller> gamepad_poller;
};

// What the live session keeps between frames.
struct Session {
  std::shared_ptr<varopane::client::session::ClientSession> client;
  std::unique_ptr<Decoder> decoder;
  std::optional<uint64_t> bitrate;  // none: automatic
  uint32_t frame_rate = 60;
  uint32_t resolution = 100;
  bool fullscreen = false, clipboard = true, system_keys = false, capture_for_games = true, sound = true,
       data_saver = false, gamepads_wanted = true, virtual_display = false, hdr = false;
  varopane::client::book::ScaleMode scale = varopane::client::book::ScaleMode::Fit;
  varopane::client::book::KeyMapping key_mapping = varopane::client::book::KeyMapping::Position;
  varopane::client::book::input::InputTranslator input{varopane::client::book::KeyMapping::Position};
  // The pen: its reader over the window (opened once, on the first frame that knows the window)
  // and which of its reports belong to the host.
  std::unique_ptr<varoplatform::PenReader> pen_reader;
  bool pen_opened = false;
  ViewRect pen_picture;  // where the picture was drawn when the pen last went to the host (points)
  pen::PenState pen;
  varoproto::Viewport viewport;  // the viewport last sent (the hello's first)
  std::optional<std::pair<varoproto::Viewport, varo::Clock::time_point>> viewport_candidate;
  std::optional<varopane::client::book::input::HostCaps> caps;
  std::optional<varoproto::HostWelcome> welcome;
  std::optional<varoproto::StreamDescription> stream;
  std::optional<varoproto::DisplayList> displays;
  std::optional<varoplatform::TextureId> texture;
  uint64_t picture_width = 0, picture_height = 0;
  std::optional<std::string> decoder_text;
  std::optional<std::string> bye_reason;
  std::vector<std::pair<uint16_t, bool>> hooked_keys;
  std::unique_ptr<HdrView> hdr_view;
  bool hdr_shown = false;
  bool hdr_failed = false;
  std::optional<bool> screen_hdr;
  varo::Clock::time_point screen_checked{};
  // The figures since they were last taken, and the last second's.
  uint32_t pictures = 0;
  double decode_ms_total = 0, age_ms_total = 0;
  // The time of the last picture decoded: a frame of the same time is the host's repeat of a
  // still picture (pushing its encoder's held frame out), no new picture to count or show.
  std::optional<uint64_t> last_frame_time;
  varo::Clock::time_point stats_at{};
  uint64_t bytes_total = 0;
  double fps = 0, kbps = 0;
  std::string status_text;
  bool statistics = false;
  varopane::client::book::Zoom zoom;
  bool in_corner = false;
  std::optional<varoproto::StatsReport> host_stats;
  std::optional<varoproto::WindowList> windows;
  bool frame_rate_asked = false;
  struct HostPointer {
    uint16_t x = 0, y = 0;
    bool visible = false;
  };
  std::optional<HostPointer> host_pointer;
  uint32_t cursor = 0;
  bool host_draws_pointer = false;
  bool host_pointer_shown = true;
  bool capture_armed = false;
  std::optional<bool> capture_request;  // true: capture the mouse, false: release it
  std::map<uint32_t, varoplatform::TextureId> previews;
  // Clipboard sharing, while on. This PC's clipboard is looked at and read by the looker's
  // thread, never on the window's: an owner that is slow to answer waits there.
  struct ClipboardWatch {
    std::shared_ptr<LocalClipboard> local;
    std::shared_ptr<ClipboardLooker> looker;
    std::optional<uint64_t> seen;  // none until the looker's first read
    std::optional<ClipboardLooker::Read> unsent;  // a change read while the window had no focus
    bool offer_pending = true;
    varoproto::ClipboardSync sync;
  };
  std::optional<ClipboardWatch> clipboard_watch;
  std::optional<std::string> notice;
  varo::Clock::time_point notice_time{};
  bool decorations_hidden = false;
  bool minimised = false;
  bool pointer_over_picture = false;
  bool input_withheld = false;
  // Choices changed during the session and not yet saved for the host.
  struct Remembered {
    std::optional<uint32_t> frame_rate;
    std::optional<std::pair<std::optional<uint64_t>, uint32_t>> quality;
    std::optional<varopane::client::book::KeyMapping> key_mapping;
    std::optional<bool> hdr;
    std::optional<bool> virtual_display;
    std::optional<bool> sound, data_saver, capture_for_games;
  } remembered;
  // The pop-ups over the session view (the App's menu and quality pages) and what they leave
  // to the App.
  bool menu_open = false, quality_open = false, windows_open = false;
  bool put_away_requested = false;
  std::optional<uint64_t> highlighted_window;
  // The quality chosen on the quality page and not sent yet, and what was sent last.
  std::optional<varo::Clock::time_point> quality_changed_at;
  std::optional<std::pair<std::optional<uint64_t>, uint32_t>> quality_sent;
  // The mouse was captured because a game hid the pointer, not by the user.
  bool captured_for_game = false;
  // Where the title bar drew its menu button last (points); the pop-ups hang from it.
  struct ButtonPlace {
    float x = 0, y = 0, width = 0, height = 0;
  };
  std::optional<ButtonPlace> menu_button;
  // Scripted key presses waiting for the view: (usage, down).
  std::vector<std::pair<uint16_t, bool>> key_queue;
  // The chrome: title bar, pop-up pages, displays tray and the Ctrl+Alt hold.
  std::optional<ViewRect> title_rect;
  bool tray_open = false;
  float tray_reveal = 0;
  std::optional<std::pair<float, float>> tray_drag;  // reveal at the drag's start, points dragged
  bool previews_requested = false;
  bool video_paused = false;
  std::optional<uint32_t> display;  // the display shown
  SwitcherHold switcher_hold;
  // Local devices and what the view keeps of the input.
  SessionDevices devices;
  bool hook_active = false;
  uint8_t hook_modifiers = 0;  // bit n: usage 224 + n down, as the hook saw it
  float pointer_home_x = 0, pointer_home_y = 0;
  std::optional<std::pair<float, float>> pointer_at;  // the local pointer's last place in the window
  std::optional<uint64_t> capture_timer;  // milliseconds on the session's clock
  double zoom_steps = 0;
  std::map<uint32_t, CursorImage> cursors;
  bool move_started = false;  // a title bar drag handed to the window manager
  bool scripted_mic = false;
  bool speaker_trouble_told = false;  // why the speaker cannot play was said  // "--mic-after" switched this session's microphone on
  bool local_pointer_hidden = false;  // over the picture the host's pointer stands in for ours
  varo::Clock::time_point made{};  // on the App's clock: the session's milliseconds count from here
  // What has come from the host: the count last seen and when it last moved; a link silent for
  // long is probed, then told to the user.
  uint64_t heard = 0;
  varo::Clock::time_point heard_at{};
  std::optional<varo::Clock::time_point> probed_at;
  bool silent = false;
  bool silence_in_corner = false;  // the corner's status says the link is silent
  // The part of the picture last asked of the host while zoomed (none: the whole picture) and
  // when; asked at most every 120 ms.
  std::optional<varoproto::Region> region_sent;
  std::optional<varo::Clock::time_point> region_at;
  bool welcomed() const { return welcome.has_value(); }
  // Whether the host's welcome offers the feature; nothing is offered before the welcome.
  bool offers(std::string_view feature) const {
    return welcome && std::find(welcome->features.begin(), welcome->features.end(), feature) != welcome->features.end();
  }
  void set_notice(std::string text, varo::Clock::time_point now) {
    notice = std::move(text);
    notice_time = now;
  }
};

// The seams the App reaches the world through; the real ones by default.
struct AppWorld {
  varo::Clock* clock = &varo::real_clock();
  // Connects to a host of the book; the link client side by default.
  std::function<varo::awaitable<varolink::LinkResult<std::shared_ptr<varolink::LinkSession>>>(
      varopane::client::book::HostEntry, std::vector<uint8_t> secret, std::string name, varopane::client::session::ConnectFlags)>
      connect;
  // Pairs through a pairing link; gives the link and the host's entry.
  std::function<varo::awaitable<varolink::LinkResult<std::pair<std::shared_ptr<varolink::LinkSession>, PairedHost>>>(
      std::string link, std::vector<uint8_t> secret, std::string name, varopane::client::session::ConnectFlags)>
      pair;
  // Sends the magic packet; true when it went out.
  std::function<bool(const varoproto::WakeInfo&)> magic_packet;
  // Asks the service to wake the host with the wake token; true when it accepted.
  std::function<varo::awaitable<bool>(std::string service_url, std::string token)> service_wake;
  // Whether the window's screen is in HDR, and a surface for the HDR picture window.
  std::function<bool(uint64_t window)> monitor_hdr;
  std::function<std::unique_ptr<varoplatform::HdrSurface>(uint64_t window)> hdr_surface;
  // This PC's clipboard for a session that shares it; none: clipboard sharing stays off.
  std::function<std::shared_ptr<LocalClipboard>()> clipboard;
  // Makes a session's decoder.
  std::function<std::unique_ptr<Decoder>(DecoderSink)> start_decoder;
  // The native window operations of the put-away corner; none: the window is not moved.
  std::shared_ptr<varoplatform::WindowOps> window_ops;
  // The hosting controller of the host on this PC; none: the "this PC" page is not shown.
  std::shared_ptr<varoplatform::HostingControl> hosting;
  // The self-updater's shared record (its thread started with the window); none: the host list
  // has no update line.
  std::shared_ptr<varopane::update::feed::SelfUpdate> update_feed;
  // The session's local devices: the keyboard hook, the speaker, the microphone and the pads.
  std::function<varo::Result<std::unique_ptr<keyboard::KeyboardHook>>(std::function<void(uint16_t, bool)> sink,
                                                                      uint64_t window)>
      take_keys;
  std::function<std::unique_ptr<sound::Speaker>()> new_speaker;
  std::function<varo::Result<std::unique_ptr<sound::SoundThread>>(std::function<void(std::span<const int16_t>)> sink)>
      start_microphone;
  std::function<std::unique_ptr<gamepads::Poller>(GamepadSink sink)> start_gamepads;
  // The tablets' pens over the window; none, or a failure: the pen stays with this PC.
  std::function<varo::Result<std::unique_ptr<varoplatform::PenReader>>(uint64_t window)> open_pen;
};

}  // namespace varopane::client
