// The session driver: empties the App channel every frame, turns connect outcomes into
// sessions, task progress into the connecting page's text, and ends or reconnects sessions.
#include "client/window/app.h"
#include "client/window/session/driver.h"

#include <fmt/format.h>

#include <cmath>

#include "base/log.h"
#include "base/saturate.h"
#include "client/window/session/devices.h"
#include "client/window/session/session_view.h"
#include "client/window/tasks.h"
#include "client/session/session_input.h"
#include "protocol/session_setup.h"

namespace varopane::client {

namespace {

constexpr const char* kTarget = "varopane::client::app";

// A clock set before 1970 gives a negative count, which is turned into 0, so the time handed to
// mark_connected is not negative.
int64_t seconds_since_1970() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return s < 0 ? 0 : int64_t(s);
}

}  // namespace

// Takes messages in arrival order until try_receive has none left, without waiting. A return
// inside the visitor leaves that one message, not the loop. Pictures are just remembered in the
// loop and the last one is uploaded after it, so a burst of them costs one upload.
void App::drive_session(varoplatform::Frame& frame) {
  std::optional<DecodedPicture> newest;
  while (auto message = inbox_.try_receive()) {
    std::visit(
        [&](auto& m) {
          using T = std::decay_t<decltype(m)>;
          if constexpr (std::is_same_v<T, AppMessage::Connected>) {
            handle_connected(frame, std::move(m));
          } else if constexpr (std::is_same_v<T, AppMessage::Waking> || std::is_same_v<T, AppMessage::Reconnecting>) {
            auto* page = std::get_if<Page::Connecting>(&page_.value);
            const auto* entry = current_host_ ? hosts_.get(*current_host_) : nullptr;
            // Progress from a task that is no longer the current one must not overwrite the page
            // of its successor. The page and the host entry are checked too, since either may have
            // gone while the message waited.
            if (m.task != task_number_ || !page || !entry) return;
            if constexpr (std::is_same_v<T, AppMessage::Waking>) {
              page->message = fmt::format("Waking {}", shown_host_name(*entry));
            } else {
              page->message = fmt::format("The connection was lost. Connecting to {} again ({} of {})",
                                          shown_host_name(*entry), m.attempt, std::size(app::kReconnectPauses));
            }
            page->can_cancel = true;
          } else if constexpr (std::is_same_v<T, AppMessage::Session>) {
            auto& event = m.event.event;
            if (auto* ended = std::get_if<varopane::client::session::SessionEvent::Ended>(&event)) {
              // Handled here and not in handle_session_event, because session_ended replaces the
              // page that owns the Session, so no reference to it may be used afterwards. An end
              // that comes when there is no session, as after end_session, is ignored.
              if (session()) session_ended(frame, ended->reason);
              return;
            }
            if (auto* wake = std::get_if<varopane::client::session::SessionEvent::Wake>(&event)) {
              if (current_host_ && hosts_.set_wake(*current_host_, wake->wake)) save_hosts();
              return;
            }
            // A welcome is used twice: here for the host book, then by handle_session_event below.
            // The platform view points into the message, so it has to be used before the event is
            // moved on.
            if (auto* welcome = std::get_if<varopane::client::session::SessionEvent::Welcome>(&event); welcome && current_host_) {
              std::optional<std::string_view> platform;
              if (welcome->welcome.platform) platform = *welcome->welcome.platform;
              if (hosts_.mark_connected(*current_host_, seconds_since_1970(), platform)) save_hosts();
            }
            if (Session* s = session()) handle_session_event(frame, *s, std::move(m.event));
          } else if constexpr (std::is_same_v<T, AppMessage::Decoded>) {
            Session* s = session();
            if (auto* status = std::get_if<DecoderEvent::Status>(&m.event.value)) {
              if (!s) return;
              VARO_DEBUG(kTarget, "decoder: {}", status->text);
              s->decoder_text = status->text;
              // The decoder sent a status in place of a picture. A keyframe can be decoded without
              // the frames before it, so decoding can start afresh from there.
              s->client->request_keyframe();
              return;
            }
            auto& picture = std::get<DecoderEvent::Picture>(m.event.value).picture;
            if (s) {
              // A picture with the same frame time as the last one is a repeat: it is left out of
              // the figures and does not replace newest.
              if (s->last_frame_time == picture.frame_time) return;
              s->last_frame_time = picture.frame_time;
              ++s->pictures;
              // These are running sums beside the picture count: pictures decoded in 4, 5 and 6 ms
              // add 15 here and 3 to pictures. When host_time_now has no value, the picture still
              // counts but adds 0 to the age.
              s->decode_ms_total += picture.decode_ms;
              s->age_ms_total += s->client->host_time_now(int64_t(picture.frame_time)).value_or(0);
            }
            newest = std::move(picture);  // an earlier picture of this frame is never shown
          } else if constexpr (std::is_same_v<T, AppMessage::HookKey>) {
            // Keys are queued on the session in the order they came; with no session they are
            // dropped.
            if (Session* s = session()) s->hooked_keys.emplace_back(m.usage, m.pressed);
          }
        },
        message->value);
  }
  // A later message of the same pass may have ended the session, so show_newest_picture looks it
  // up again instead of being given one.
  if (newest) show_newest_picture(frame, std::move(*newest));
}

void App::handle_connected(varoplatform::Frame& frame, AppMessage::Connected connected) {
  auto& outcome = connected.outcome;
  if (connected.task != task_number_) {
    // The user stopped this task, or started another, before its outcome came.
    if (auto* link = std::get_if<std::shared_ptr<varolink::LinkSession>>(&outcome.result))
      (*link)->close(varolink::CloseCode::ClosedByPeer, "the client stopped connecting");
    VARO_DEBUG(kTarget, "an outcome of task {} came after it was stopped; dropped", connected.task);
    return;
  }
  // The task has delivered its outcome. Dropping its handle keeps end_session from aborting a
  // finished task later.
  task_.reset();
  if (auto* failure = std::get_if<std::string>(&outcome.result)) {
    std::string text = varopane::client::book::texts::could_not_connect(*failure);
    VARO_INFO(kTarget, "{}", text);
    // The corner gets a copy first, because the next line moves the text into the page.
    if (put_away_) put_away_->status = text;
    page_ = Page{Page::Hosts{"", std::move(text)}};
    return;
  }
  start_session(frame, std::get<std::shared_ptr<varolink::LinkSession>>(std::move(outcome.result)),
                std::move(outcome.paired));
}

void App::start_session(varoplatform::Frame& frame, std::shared_ptr<varolink::LinkSession> link,
                        std::optional<PairedHost> paired) {
  VARO_INFO(kTarget, "connected {:.0f} ms after the connect began", since_connect());
  // The host is stored before the lookup below, so that a host paired just now is found there.
  // Without a pairing, current_host_ stays as it was.
  if (paired) {
    current_host_ = paired->host_id;
    hosts_.upsert(paired->host_id, paired->name, paired->service_url);
    save_hosts();
  }
  auto s = std::make_unique<Session>();
  const varopane::client::book::HostEntry* entry = current_host_ ? hosts_.get(*current_host_) : nullptr;
  driver::apply_settings(*s, entry && !entry->settings.empty() ? &entry->settings : nullptr, options_);

  // While the corner is up, the new session takes over its viewport and leaves the window's size
  // alone. Setting in_corner also makes the welcome handler pause the devices.
  if (put_away_) {
    s->viewport = put_away_->viewport;
    s->in_corner = true;
  } else {
    if (s->fullscreen) frame.command(varoplatform::window_command::Fullscreen{true});
    const auto& vp = frame.viewport();
    s->viewport = view::viewport_for(*s, vp.inner_width, vp.inner_height, vp.pixels_per_point, options_.max_stream,
                                     s->fullscreen);
  }
  varopane::client::session::HelloParams hello;
  hello.device_name = options_.name;
  hello.platform = "linux";  // a desktop client, as hosts know it
  hello.viewport = s->viewport;
  hello.features = driver::hello_features(s->clipboard, s->gamepads_wanted);
  auto started = varopane::client::session::ClientSession::start(runtime_, std::move(link), std::move(hello));
  if (!started) {
    page_ = Page{Page::Hosts{"", "The session could not start."}};
    return;
  }
  s->client = started->session;
  // The callback holds its own copy of the poster instead of a pointer to this App. Pictures
  // return as Decoded messages, which drive_session handles.
  AppPoster poster = poster_;
  s->decoder = world_.start_decoder([poster](DecoderEvent e) { poster.post(AppMessage{AppMessage::Decoded{std::move(e)}}); });
  // Started after the decoder because it is given the decoder's preparer, or null when there is no
  // decoder.
  relay_ = varo::spawn(runtime_, app::relay_task(poster_, std::move(started->events),
                                                 s->decoder ? s->decoder->preparer() : nullptr));
  s->stats_at = now();
  s->made = now();
  s->heard_at = now();
  if (put_away_) put_away_->status.reset();
  // A session shows each picture as it comes, not at the screen's next blank.
  frame.command(varoplatform::window_command::WaitForBlank{false});
  // Done last: s is moved into the page here, so every field has to be set before this line.
  page_ = Page{Page::SessionPage{std::move(s)}};
}

// Call this before the page is replaced, since the texture ids are held by the Session and go away
// with it.
void App::release_textures(varoplatform::Frame& frame, Session& s) {
  // The session's textures go with it, also when a reconnect follows: the next session makes
  // its own. The one the corner shows stays with the corner.
  std::optional<varoplatform::TextureId> keep;
  if (put_away_ && put_away_->picture) keep = put_away_->picture;
  auto release = [&](varoplatform::TextureId texture) {
    // An empty keep differs from every id, so without a corner picture all textures are freed.
    if (texture != keep) frame.free_texture(texture);
  };
  if (s.texture) release(*s.texture);
  for (auto& [id, texture] : s.previews) release(texture);
  for (auto& [id, image] : s.cursors) release(image.texture);
  // The ids are forgotten once freed, so a second call finds nothing to free twice.
  s.texture.reset();
  s.previews.clear();
  s.cursors.clear();
  if (keep) {
    // After several reconnects the corner may hold an older picture. With kept 5 and keep 9,
    // texture 5 is freed and 9 remembered; if both are 9, nothing is freed.
    if (put_away_->kept && *put_away_->kept != *keep) frame.free_texture(*put_away_->kept);
    put_away_->kept = keep;
  }
}

// The devices, choices and textures are dealt with while the Session still exists; assigning the
// page at the end destroys it, and s with it.
void App::end_session(varoplatform::Frame& frame) {
  Session* s = session();
  if (!s) return;
  devices::stop_local_devices(*s, world_, frame, !put_away_, now());
  save_session_choices();
  if (s->client) s->client->close();
  if (task_) task_->abort();
  task_.reset();
  frame.command(varoplatform::window_command::WaitForBlank{true});
  release_textures(frame, *s);
  VARO_INFO(kTarget, "the session was ended here");
  set_title(frame, "Varo Pane");
  page_ = Page{Page::Hosts{}};
}

void App::session_ended(varoplatform::Frame& frame, const std::string& reason) {
  Session* s = session();
  if (!s) return;
  devices::stop_local_devices(*s, world_, frame, !put_away_, now());
  // What was chosen during the session is kept for the host, also for the session a reconnect
  // makes, which starts from the saved settings.
  save_session_choices();
  const varopane::client::book::HostEntry* entry = current_host_ ? hosts_.get(*current_host_) : nullptr;
  frame.command(varoplatform::window_command::WaitForBlank{true});
  release_textures(frame, *s);
  // Connecting again needs a timeout, no goodbye from the host and a known entry. A timeout after
  // the host gave its reason goes to the text below instead.
  if (reason == "timed_out" && !s->bye_reason && entry) {
    const std::string name = shown_host_name(*entry);
    if (put_away_) put_away_->status = "Reconnecting…";
    VARO_INFO(kTarget, "the connection to {} was lost: connecting again", name);
    // This destroys the Session, so s must not be used from here on. The entry lives in hosts_,
    // not in the page, and can still be passed to the task.
    page_ = Page{Page::Connecting{fmt::format("The connection was lost. Connecting to {} again", name), std::nullopt,
                                  true}};
    // The number from next_task goes with the task, so messages of an earlier one no longer match
    // task_number_ and are dropped. The secret's bytes are copied for the task to own.
    app::TaskContext context{world_, poster_, next_task(),
                             std::vector<uint8_t>(identity_secret_.bytes().begin(), identity_secret_.bytes().end()),
                             options_.name, varopane::client::session::ConnectFlags{options_.loopback, options_.relay}};
    task_ = varo::spawn(runtime_, app::reconnect_task(std::move(context), *entry));
    set_title(frame, "Varo Pane");
    return;
  }
  // The host's own reason wins over the one the connection reports. The text is built before the
  // page, and the Session with it, is replaced.
  std::string text = s->bye_reason ? varopane::client::book::texts::host_ended_text(*s->bye_reason)
                                   : varopane::client::book::texts::ended_text(reason);
  VARO_INFO(kTarget, "{}", text);
  if (put_away_) put_away_->status = text;
  set_title(frame, "Varo Pane");
  page_ = Page{Page::Hosts{"", std::move(text)}};
}

}  // namespace varopane::client
