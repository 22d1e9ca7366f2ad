// Putting the window away into a corner during a session, taking it up again, quitting, and the
// corner it goes to, remembered in put-away.json.
#include <fmt/format.h>

#include "client/window/app.h"
#include "base/log.h"
#include "client/window/session/devices.h"
#include "client/window/session/session_extras.h"
#include "client/devices/keyboard.h"
#include "client/window/session/menu.h"
#include "client/window/session/quality.h"
#include "client/session/session_input.h"

namespace varopane::client {

namespace {
constexpr const char* kTarget = "varopane::client::app";
constexpr const char* kCornerFile = "put-away.json";
}  // namespace

// Quiets the session first, then fills put_away_, which corner_frame works from. The window is not
// moved here: place_after starts the wait after which corner_frame calls enter_corner. Without a
// session, or when already put away, nothing happens.
void App::put_away(varoplatform::Frame& frame) {
  namespace wc = varoplatform::window_command;
  Session* s = session();
  if (!s || put_away_) return;
  // Read before the command below leaves full screen, so that take_up knows whether to go back to
  // it.
  const bool was_fullscreen = frame.viewport().fullscreen;
  s->menu_open = s->quality_open = s->windows_open = false;
  s->tray_open = false;
  s->tray_reveal = 0;
  s->tray_drag.reset();
  s->switcher_hold.opened_tray = false;
  s->switcher_hold.target.reset();
  s->switcher_hold.used = true;
  s->in_corner = true;
  varopane::client::session::SessionInputSink sink(*s->client);
  quality::send_quality(*s, true, now(), sink);
  // Nothing held goes on towards the host while the window sits in the corner.
  s->input.set_suspended(true, sink);
  s->input_withheld = true;
  // The pen stays here too: its area is cleared, and what it left behind is let go of.
  extras::forward_pen(*s, frame.native_window(), world_, std::nullopt, ViewRect{}, frame.viewport().pixels_per_point,
                      sink);
  devices::set_mouse_captured(*s, frame, false, now());
  s->capture_request.reset();
  // The keyboard's keys stay with this computer, the Windows keys too.
  if (s->devices.keyboard) s->devices.keyboard->set_taking(false);
  s->hook_active = false;
  s->hook_modifiers = 0;
  s->hdr_view.reset();
  s->hdr_shown = false;
  // Sound, microphone and pads stop, and the host sends small previews in place of the stream.
  devices::pause_for_corner(*s);

  if (was_fullscreen) frame.command(wc::Fullscreen{false});
  // Lifts the lower limit on the size, which could otherwise stop the window from shrinking to its
  // corner; take_up sets 480 by 320 again.
  frame.command(wc::MinInnerSize{1, 1});
  VARO_INFO(kTarget, "put away in a corner");

  // The small window's shape: the shown display's, 16:9 while magnified, else the picture's.
  double aspect = 16.0 / 9.0;
  // Points into the session's own display list, so it must not outlive this call.
  const varoproto::DisplayInfo* shown = nullptr;
  if (s->displays)
    for (const auto& d : s->displays->displays)
      if (d.id == s->displays->current) shown = &d;
  if (shown && shown->width > 0 && shown->height > 0) {
    aspect = double(float(shown->width / shown->height));
  } else if (s->zoom.scale > 1.0001) {
    aspect = 16.0 / 9.0;
  } else if (s->picture_width && s->picture_height) {
    aspect = double(float(double(s->picture_width) / double(s->picture_height)));
  }

  PutAway p;
  // May be empty; show_put_away then writes a line of text in place of the picture.
  p.picture = devices::corner_picture(*s);
  p.host_name = s->welcome ? s->welcome->hostName : "";
  p.viewport = s->viewport;
  if (world_.window_ops) p.monitors = world_.window_ops->monitors();
  p.shown_at = now();
  p.place_after = now();
  p.aspect = aspect;
  p.was_fullscreen = was_fullscreen;
  put_away_ = std::move(p);
  save_session_choices();
  frame.repaint_after(std::chrono::milliseconds(0));
}

// Undoes put_away in the window and, if the session still lives, in the session too. The state is
// moved out first, so put_away_ is already empty while the rest runs from the local p.
void App::take_up(varoplatform::Frame& frame) {
  namespace wc = varoplatform::window_command;
  if (!put_away_) return;
  PutAway p = std::move(*put_away_);
  put_away_.reset();
  // The texture goes with this state, so it has to be freed before p is dropped.
  if (p.kept) frame.free_texture(*p.kept);
  const uint64_t window = frame.native_window();
  // restore is filled when corner_frame calls enter_corner; if that has not happened, there is no
  // earlier place to return to.
  if (window && p.restore && world_.window_ops) world_.window_ops->bring_to_front(window, *p.restore);
  frame.command(wc::MinInnerSize{480, 320});
  if (Session* s = session()) {
    s->in_corner = false;
    // Ends the small previews and asks for the video again, the counterpart of pause_for_corner.
    s->client->send(varoproto::ControlMessage(varoproto::DisplayPreviewRequest{false, 0, 0}));
    s->previews_requested = false;
    s->video_paused = false;
    s->client->send(varoproto::ControlMessage::make<varoproto::Kind::VideoPaused>({.paused = false}));
    devices::sync_speaker(*s, world_, now());
    devices::start_gamepads(*s, world_);
    varopane::client::session::SessionInputSink sink(*s->client);
    // Input flows to the host again only from here, after the video has been asked for and the
    // speaker and gamepads have been seen to.
    s->input.set_suspended(false, sink);
    s->input_withheld = false;
    if (p.was_fullscreen) frame.command(wc::Fullscreen{true});
  } else {
    // The session ended while the window was in the corner, so only the frame is put back and full
    // screen is not entered again.
    frame.command(wc::Decorations{true});
  }
  VARO_INFO(kTarget, "taken up again");
  frame.repaint_after(std::chrono::milliseconds(0));
}

// Devices are stopped and choices saved while the client is still open; closing it comes after,
// then the running task is aborted and the window told to close.
void App::quit(varoplatform::Frame& frame) {
  if (Session* s = session(); s && s->client) {
    devices::stop_local_devices(*s, world_, frame, false, now());
    save_session_choices();
    s->client->close();
  }
  if (task_) task_->abort();
  task_.reset();
  closing_ = true;
  frame.command(varoplatform::window_command::Close{});
}

std::optional<varoplatform::ScreenRect> App::corner_rect(uint64_t window, double aspect) {
  if (!world_.window_ops) return std::nullopt;
  auto monitors = world_.window_ops->monitors();
  // A window of 0 passes an empty rectangle; its place matters only when corner_ names no monitor
  // in the list.
  const varoplatform::ScreenRect at = window ? world_.window_ops->window_rect(window) : varoplatform::ScreenRect{};
  return corner_window::corner_rect(monitors, corner_, at, aspect);
}

void App::save_corner(const varoplatform::MonitorInfo& monitor, const varoplatform::ScreenRect& window) {
  varopane::client::book::Corner c = corner_window::corner_of(monitor, window);
  // Flinging back to the same corner writes nothing to disk.
  if (corner_ == c) return;
  // Set before the write, so a failed write costs only a warning and the corner still holds for
  // this run.
  corner_ = c;
  auto written = store_->write(kCornerFile, varopane::client::book::corner::to_json(c));
  if (!written) VARO_WARN(kTarget, "the corner is not remembered: {}", written.error().text());
}

}  // namespace varopane::client
