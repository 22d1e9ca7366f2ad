// The client window's application object: everything the window knows, from the paired hosts
// to the live session, driven once per frame on the window's thread. Whatever may wait (connect,
// wake, pairing, reconnect, the session's events, decoding, the keyboard hook) runs elsewhere
// and reports back through one channel, the App channel; each report asks for a new frame.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/async.h"
#include "base/clock.h"
#include "client/book/corner.h"
#include "client/book/hosts.h"
#include "client/book/texts.h"
#include "client/window/common/page_record.h"
#include "client/window/common/window_options.h"
#include "client/window/corner_window.h"
#include "client/window/host_list.h"
#include "client/window/session/session.h"
#include "client/window/state_store.h"
#include "client/window/this_pc.h"
#include "client/window/window_command.h"
#include "platform/gl/window.h"
#include "platform/system/hosting.h"
#include "platform/x11/window_ops.h"

namespace varopane::client {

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
  // The pop-ups over the session (session_popups.cpp), the menu (menu_page.cpp), the quality page
  // with its grid and the window picker (quality_page.cpp).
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
  // The session page (session_page.cpp).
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
