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
#include <string>
#include <variant>
#include <vector>

#include "base/async.h"
#include "base/clock.h"
#include "client/decoder.h"
#include "client/hdr_view.h"
#include "client/state_store.h"
#include "client/window_command.h"
#include "client/window_options.h"
#include "platform/hdr_surface.h"
#include "platform/window.h"
#include "varoclient/lib.h"
#include "varodesktop/hosts.h"
#include "varodesktop/input.h"
#include "varodesktop/zoom.h"
#include "varolink/error.h"
#include "varoproto/state.h"

namespace varopane_client {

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
    varoclient::SessionEvent event;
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

// What the live session keeps between frames.
struct Session {
  std::shared_ptr<varoclient::ClientSession> client;
  std::unique_ptr<Decoder> decoder;
  std::optional<uint64_t> bitrate;  // none: automatic
  uint32_t frame_rate = 60;
  uint32_t resolution = 100;
  bool fullscreen = false, clipboard = true, system_keys = false, capture_for_games = true, sound = true,
       data_saver = false, gamepads_wanted = true, virtual_display = false, hdr = false;
  varodesktop::ScaleMode scale = varodesktop::ScaleMode::Fit;
  varodesktop::KeyMapping key_mapping = varodesktop::KeyMapping::Position;
  varodesktop::input::InputTranslator input{varodesktop::KeyMapping::Position};
  varoproto::Viewport viewport;  // the viewport last sent (the hello's first)
  std::optional<std::pair<varoproto::Viewport, varo::Clock::time_point>> viewport_candidate;
  std::optional<varodesktop::input::HostCaps> caps;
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
  varo::Clock::time_point stats_at{};
  uint64_t bytes_total = 0;
  double fps = 0, kbps = 0;
  std::string status_text;
  bool statistics = false;
  varodesktop::Zoom zoom;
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
  // Clipboard sharing, while on.
  struct ClipboardWatch {
    std::shared_ptr<LocalClipboard> local;
    uint64_t seen = 0;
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
    std::optional<varodesktop::KeyMapping> key_mapping;
    std::optional<bool> hdr;
    std::optional<bool> virtual_display;
  } remembered;
  // Scripted key presses waiting for the view: (usage, down).
  std::vector<std::pair<uint16_t, bool>> key_queue;
  bool welcomed() const { return welcome.has_value(); }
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

// What the window is put away with (drawn by the put-away view when it exists).
struct PutAway {
  std::string host_name;
  varoproto::Viewport viewport;
  std::optional<std::string> status;
  std::optional<varo::Clock::time_point> place_after;
  double aspect = 16.0 / 9.0;
  bool was_fullscreen = false;
};

class App;

// The seams the App reaches the world through; the real ones by default.
struct AppWorld {
  varo::Clock* clock = &varo::real_clock();
  // Connects to a host of the book; the link client side by default.
  std::function<varo::awaitable<varolink::LinkResult<std::shared_ptr<varolink::LinkSession>>>(
      varodesktop::HostEntry, std::vector<uint8_t> secret, std::string name, varoclient::ConnectFlags)>
      connect;
  // Pairs through a pairing link; gives the link and the host's entry.
  std::function<varo::awaitable<varolink::LinkResult<std::pair<std::shared_ptr<varolink::LinkSession>, PairedHost>>>(
      std::string link, std::vector<uint8_t> secret, std::string name, varoclient::ConnectFlags)>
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
};

// The real seams on this machine.
AppWorld real_world();

// Shown name: the nickname when it holds more than white space, else the name.
std::string shown_host_name(const varodesktop::HostEntry& entry);

// The texts of a pairing that failed, by the host's refusal reason or the error itself.
std::string pairing_error_text(const varolink::LinkError& error);

class App final : public varoplatform::WindowApplication {
 public:
  App(varoplatform::Frame& creation, AppParts parts, AppWorld world = real_world());
  ~App() override;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  void update(varoplatform::Frame& frame) override;

  // Shows the connecting page for the host and starts the wake-and-connect task.
  void start_connect(const varodesktop::HostEntry& entry);
  // Reads a pasted pairing text; starts the pairing task when it holds a usable link.
  void spawn_pairing(const std::string& text);
  // Empties the channel and handles every message in order; shows only the newest picture.
  void drive_session(varoplatform::Frame& frame);
  void save_hosts();
  void save_session_choices();

  // For the window's loop and its tests.
  const Page& page() const { return page_; }
  Session* session();
  const varodesktop::HostBook& hosts() const { return hosts_; }
  const std::optional<std::string>& current_host() const { return current_host_; }
  const AppPoster& poster() const { return poster_; }
  uint64_t current_task() const { return task_number_; }
  // Stops connecting: the task is cancelled and whatever it would still post is dropped.
  void stop_connecting();
  const std::optional<PutAway>& put_away_state() const { return put_away_; }
  // Seconds since the App was made, on its clock.
  double seconds_since_start() const;

 private:
  friend struct AppAccess;
  void handle_connected(varoplatform::Frame& frame, AppMessage::Connected connected);
  void start_session(varoplatform::Frame& frame, std::shared_ptr<varolink::LinkSession> link,
                     std::optional<PairedHost> paired);
  void end_session(varoplatform::Frame& frame, const std::string& reason);
  void handle_session_event(varoplatform::Frame& frame, Session& s, varoclient::SessionEvent event);
  void show_newest_picture(varoplatform::Frame& frame, DecodedPicture picture);
  void run_scheduled(varoplatform::Frame& frame, double t);
  void update_session(varoplatform::Frame& frame, Session& s);
  void show_hosts(varoplatform::Frame& frame, Page::Hosts& page);
  void show_connecting(varoplatform::Frame& frame, Page::Connecting& page);
  void show_session(varoplatform::Frame& frame, Session& s, bool& disconnect);
  void check_hdr(varoplatform::Frame& frame, Session& s);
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
  varolink::util::Secret<32> identity_secret_;
  WindowOptions options_;
  varodesktop::HostBook hosts_;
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
  // The scheduled steps of the window options that fire once.
  struct Done {
    bool screenshot = false, exit = false, press_down = false, press_up = false, capture = false, close = false,
         resize = false, quality = false, zoom = false;
  } done_;
};

// The application factory the window command takes: the App with the real seams.
std::unique_ptr<varoplatform::WindowApplication> make_app(varoplatform::Frame& creation, AppParts parts);

}  // namespace varopane_client
