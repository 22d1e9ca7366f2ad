// The client window's application object: everything the window knows, from the paired hosts
// to the live session, driven once per frame on the window's thread. Whatever may wait (connect,
// wake, pairing, reconnect, the session's events, decoding, the keyboard hook) runs elsewhere
// and reports back through one channel, the App channel; each report asks for a new frame.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <algorithm>
#include <string_view>

#include "base/async.h"
#include "base/clock.h"
#include "client/window/corner_window.h"
#include "client/picture/decoder.h"
#include "client/book/texts.h"
#include "client/devices/gamepads.h"
#include "client/picture/hdr_view.h"
#include "client/window/host_list.h"
#include "client/window/page_record.h"
#include "client/devices/pen.h"
#include "client/window/this_pc.h"
#include "client/window/state_store.h"
#include "client/window/window_command.h"
#include "client/window/window_options.h"
#include "platform/gl/hdr_surface.h"
#include "platform/system/hosting.h"
#include "platform/gl/window.h"
#include "platform/x11/window_ops.h"
#include "client/session/client_session.h"
#include "client/book/hosts.h"
#include "client/book/input.h"
#include "client/book/zoom.h"
#include "link/identity/error.h"
#include "protocol/clipboard_sync.h"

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
  // The pop-ups over the session view (menu.cpp, quality.cpp) and what they leave to the App.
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

// What the window shows.
struct Page {
  struct Hosts {
    std::string pair_text;
    std::optional<std::string> notice;
  };
  struct Connecting {
    std::string message;
    std::optional<std::string> code;
    bool can_cancel = false;
  };
  struct SessionPage {
    std::unique_ptr<Session> session;
  };
  std::variant<Hosts, Connecting, SessionPage> value;
};

// What the window is put away with: kept while it sits in its corner, through the end of the
// session and reconnects, until it is taken up.
struct PutAway {
  std::optional<varoplatform::WindowRestore> restore;  // what entering the corner saved; none until placed
  std::optional<varoplatform::TextureId> picture;      // what the small window shows
  // The last picture of a session that ended while put away: the corner keeps showing it, and
  // frees it once a newer picture takes its place or the window is taken up.
  std::optional<varoplatform::TextureId> kept;
  std::string host_name;
  varoproto::Viewport viewport;
  std::vector<varoplatform::MonitorInfo> monitors;  // when it was put away
  std::optional<std::string> status;
  varo::Clock::time_point shown_at{};
  std::optional<varo::Clock::time_point> place_after;  // the corner move is pending since then
  double aspect = 16.0 / 9.0;
  bool was_fullscreen = false;
  // The corner window's own state: where it sits, a drag from press to release, a glide to a
  // new place, and the monitors seen at the last look (seconds since the App started).
  std::optional<varoplatform::ScreenRect> rect;
  struct Drag {
    std::vector<corner_window::Sample> samples;
    std::pair<double, double> press;
    varoplatform::ScreenRect window;
    bool moved = false, on_button = false;
  };
  std::optional<Drag> drag;
  struct Glide {
    varoplatform::ScreenRect from, to;
    double start = 0;
  };
  std::optional<Glide> glide;
  std::vector<varoplatform::MonitorInfo> watched;
  double watched_at = 0;
};

class App;
namespace menu {
struct MenuAction;
}
namespace quality {
struct QualityValues;
}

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

// The real seams on this machine.
AppWorld real_world();

// The texts drawn from what came from outside (client/book/texts.h).
using varopane::client::book::texts::pairing_error_text;
using varopane::client::book::texts::shown_host_name;

class App final : public varoplatform::WindowApplication {
 public:
  App(varoplatform::Frame& creation, AppParts parts, AppWorld world = real_world());
  ~App() override;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  void update(varoplatform::Frame& frame) override;

  // Shows the connecting page for the host and starts the wake-and-connect task.
  void start_connect(const varopane::client::book::HostEntry& entry);
  // Reads a pasted pairing text; starts the pairing task when it holds a usable link.
  void spawn_pairing(const std::string& text);
  // Empties the channel and handles every message in order; shows only the newest picture.
  void drive_session(varoplatform::Frame& frame);
  void save_hosts();
  void save_session_choices();

  // For the window's loop and its tests.
  const Page& page() const { return page_; }
  Session* session();
  const varopane::client::book::HostBook& hosts() const { return hosts_; }
  const std::optional<std::string>& current_host() const { return current_host_; }
  const AppPoster& poster() const { return poster_; }
  uint64_t current_task() const { return task_number_; }
  // Stops connecting: the task is cancelled and whatever it would still post is dropped.
  void stop_connecting();
  const std::optional<PutAway>& put_away_state() const { return put_away_; }
  // Seconds since the App was made, on its clock.
  double seconds_since_start() const;
  // Putting the window away in a corner, taking it up again, and quitting (put_away.cpp).
  void put_away(varoplatform::Frame& frame);
  void take_up(varoplatform::Frame& frame);
  void quit(varoplatform::Frame& frame);
  // Where the small window goes, on the monitors now; none without monitors.
  std::optional<varoplatform::ScreenRect> corner_rect(uint64_t window, double aspect);
  // Remembers the corner the small window was let go in, in put-away.json when it changed.
  void save_corner(const varoplatform::MonitorInfo& monitor, const varoplatform::ScreenRect& window);
  const std::optional<varopane::client::book::Corner>& corner() const { return corner_; }
  // What the pages drew in the last frame.
  const PageRecord& drawn() const { return drawn_; }

 private:
  friend struct AppAccess;
  void handle_connected(varoplatform::Frame& frame, AppMessage::Connected connected);
  void start_session(varoplatform::Frame& frame, std::shared_ptr<varolink::LinkSession> link,
                     std::optional<PairedHost> paired);
  // The session's end as the link reports it: reconnected, or back to the host list with its words.
  void session_ended(varoplatform::Frame& frame, const std::string& reason);
  // The window ends the session itself: its devices let go, the host told goodbye, a task still
  // running stopped, and back to the host list at once (the corner, if any, stays).
  void end_session(varoplatform::Frame& frame);
  // Frees the session's textures; the one the corner shows becomes the corner's own.
  void release_textures(varoplatform::Frame& frame, Session& s);
  void handle_session_event(varoplatform::Frame& frame, Session& s, varopane::client::session::SessionEvent event);
  void show_newest_picture(varoplatform::Frame& frame, DecodedPicture picture);
  void run_scheduled(varoplatform::Frame& frame, double t);
  void update_session(varoplatform::Frame& frame, Session& s);
  // The host list (host_list.cpp) and the connecting page (pairing.cpp).
  void show_pairing(varoplatform::Frame& frame, Page::Hosts& page, const std::optional<varopane::update::feed::StatusLine>& update_line,
                    HostListRequests& out);
  void show_host_row(const varopane::client::book::HostEntry& entry, float width, float indent, HostListRequests& out);
  void show_code_check(varoplatform::Frame& frame, const std::string& message, const std::optional<std::string>& code,
                       bool can_cancel, bool& cancel);
  // The pop-ups over the session (session_popups.cpp), the menu (menu.cpp), the quality page
  // with its grid and the window picker (quality.cpp).
  void show_session_popups(varoplatform::Frame& frame, Session& s, bool& disconnect);
  bool menu_row(bool checked, const std::string& label, const std::string& shortcut);
  void show_menu(std::vector<menu::MenuAction>& picked, const Session& s, bool full_screen, bool host_is_mac,
                 varopane::client::book::KeyMapping key_mapping);
  void show_quality(varoplatform::Frame& frame, quality::QualityValues& values);
  void show_quality_grid(bool choices_allowed, bool data_saver, std::optional<uint64_t>& bitrate, uint64_t stream_bitrate,
                         uint32_t& resolution, bool frame_rate_offered, uint32_t& frame_rate);
  void show_frame_rates(uint32_t& frame_rate);
  void bitrate_choice(bool enabled, std::optional<uint64_t>& bitrate, uint64_t stream_bitrate);
  void bitrate_steps(bool enabled, std::optional<uint64_t>& bitrate);
  void resolution_slider(bool enabled, uint32_t& resolution);
  void show_windows(varoplatform::Frame& frame, bool& done, bool& refresh, const std::optional<varoproto::WindowList>& windows,
                    float area_height, std::optional<uint64_t>& highlighted, std::optional<uint64_t>& chosen);
  void show_window_rows(std::span<const varoproto::WindowInfo> windows, std::optional<uint64_t>& highlighted,
                        std::span<const varoplatform::WindowEvent> events, std::optional<uint64_t>& chosen);
  void show_session(varoplatform::Frame& frame, Session& s, bool& disconnect);
  void check_hdr(varoplatform::Frame& frame, Session& s);
  // Whole milliseconds of the session's clock (the App's) since the session was made.
  uint64_t session_ms(const Session& s) const {
    auto d = now() - s.made;
    return d.count() < 0 ? 0 : uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  }
  void set_title(varoplatform::Frame& frame, std::string title);
  uint64_t next_task() {
    connect_began_ = now();
    return ++task_number_;
  }
  // Milliseconds since the current connect, pairing or reconnect began: the log times each step.
  double since_connect() const;
  varo::Clock::time_point now() const { return world_.clock->now(); }

  AppWorld world_;
  varo::Executor runtime_;
  std::unique_ptr<StateStore> store_;
  varolink::crypto::Secret<32> identity_secret_;
  WindowOptions options_;
  varopane::client::book::HostBook hosts_;
  std::optional<std::string> current_host_;
  std::optional<varo::Task<void>> task_;
  uint64_t task_number_ = 0;
  varo::Clock::time_point connect_began_{};
  std::vector<varo::Task<void>> pairing_tasks_;
  Page page_;
  varo::Channel<AppMessage> inbox_;
  AppPoster poster_;
  std::optional<PutAway> put_away_;
  std::optional<varo::Task<void>> relay_;
  varo::Clock::time_point started_;
  std::string title_ = "Varo Pane";
  bool closing_ = false;
  PageRecord drawn_;
  // The corner last saved, or read from put-away.json when the App was made.
  std::optional<varopane::client::book::Corner> corner_;
  // The "this PC" page (this_pc.cpp) beside the host list, and what it keeps between frames.
  ThisPcMemory this_pc_memory_;
  void this_pc_panel(varoplatform::Frame& frame, float x, float y, float width, float height);
  std::optional<varoplatform::HostingRequest> show_this_pc(varoplatform::Frame& frame, const varoplatform::HostingState& state,
                                                           ThisPcMemory& memory);
  void show_set_up(varoplatform::Frame& frame, const varoplatform::HostingState& state,
                   std::optional<varoplatform::HostingRequest>& slot, bool& put_aside, float width);
  void show_install_offer(const varoplatform::HostingState& state, std::optional<varoplatform::HostingRequest>& slot,
                          bool& put_aside);
  void show_host_status(const varoplatform::RunningHost& host);
  void show_connected_device(const std::string& name, std::optional<varoplatform::HostingRequest>& slot);
  void show_device_name(const varoplatform::PairedDevice& device);
  void show_remove_button(std::optional<std::string>& armed, const std::string& device_id, bool no_admin_prompt,
                          std::optional<std::string>& remove_request);
  void show_device_row(const varoplatform::PairedDevice& device, ThisPcMemory& memory, const varoplatform::RunningHost& host,
                       std::optional<varoplatform::HostingRequest>& slot);
  void show_idle_minutes(uint32_t minutes, std::optional<varoplatform::HostingRequest>& slot);
  void show_idle_choices(uint32_t minutes, std::optional<varoplatform::HostingRequest>& slot);
  // The corner window's frame while put away (corner_window.cpp).
  void corner_frame(varoplatform::Frame& frame);
  void show_put_away(varoplatform::Frame& frame, bool pointer_over, bool over_button);
  bool end_session_asked_ = false;
  // SIGINT or SIGTERM asked the window to end.
  std::shared_ptr<StopRequest> stop_;
  // The scheduled steps of the window options that fire once.
  struct Done {
    bool screenshot = false, exit = false, press_down = false, press_up = false, capture = false, close = false,
         resize = false, quality = false, zoom = false, resume = false, open_menu = false, show_quality = false,
         open_tray = false;
  } done_;
};

// The application factory the window command takes: the App with the real seams.
std::unique_ptr<varoplatform::WindowApplication> make_app(varoplatform::Frame& creation, AppParts parts);

}  // namespace varopane::client
