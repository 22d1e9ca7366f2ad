// What the host tells the live session: its welcome and stream, the encoded frames, its
// pointer, displays, notices, clipboard text, figures and its reason for ending.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/log.h"
#include "base/text.h"
#include "client/window/app.h"
#include "client/window/session/devices.h"
#include "client/devices/keyboard.h"
#include "client/window/session/images.h"
#include "link/net/addr.h"
#include "link/identity/wire.h"
#include "protocol/displays.h"
#include "protocol/session_setup.h"

namespace varopane::client {
namespace {

constexpr const char* kTarget = "varopane::client::app";
// The most characters of a sentence or a title the host sends that the window shows.
constexpr std::size_t kHostSentenceChars = 120;

bool offers(const varoproto::HostWelcome& w, std::string_view feature) {
  return std::find(w.features.begin(), w.features.end(), feature) != w.features.end();
}

// Counts characters, not bytes, of a UTF-8 text.
size_t characters(std::string_view text) {
  return size_t(std::count_if(text.begin(), text.end(), [](char c) { return (uint8_t(c) & 0xC0) != 0x80; }));
}

// The log says when the stream turns to the test pattern and back.
void log_source(const std::optional<varoproto::StreamDescription>& before, const varoproto::StreamDescription& now) {
  const bool was = before && before->source == "test-pattern", is = now.source == "test-pattern";
  if (is && !was) VARO_INFO(kTarget, "the host streams its test pattern, not its desktop");
  if (was && !is) VARO_INFO(kTarget, "the host streams its display again");
}

}  // namespace

void App::handle_session_event(varoplatform::Frame& frame, Session& s, varopane::client::session::SessionEvent event) {
  using E = varopane::client::session::SessionEvent;
  std::visit(
      [&](auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, E::Welcome>) {
          auto& w = e.welcome;
          // The host names itself: a peer's text, made fit to show before it goes anywhere.
          w.hostName = varolink::wire::clean_name(w.hostName);
          VARO_INFO(kTarget, "welcome from {} ({}), input {}, features [{}]", w.hostName,
                    w.platform ? varo::quote(*w.platform) : std::string("platform not given"),
                    varo::quote(w.inputMode), varo::quote_list(w.features));
          VARO_INFO(kTarget, "welcome {:.0f} ms after the connect began", since_connect());
          set_title(frame, "Varo Pane - " + w.hostName);
          auto caps = varopane::client::book::input::HostCaps::from_welcome(w);
          s.input.configure(caps);
          if (caps.clipboard && s.clipboard && world_.clipboard) {
            if (auto local = world_.clipboard()) {
              Session::ClipboardWatch watch;
              watch.looker = std::make_shared<ClipboardLooker>(local, [r = frame.repainter()] { r->repaint(); });
              watch.local = std::move(local);
              s.clipboard_watch = std::move(watch);
            }
          }
          s.caps = caps;
          log_source(s.stream, w.stream);
          s.stream = w.stream;
          if (s.data_saver && offers(w, "dataSaver"))
            s.client->send(varoproto::ControlMessage::make<varoproto::Kind::DataSaver>({.enabled = true}));
          if (s.virtual_display && offers(w, "virtualDisplay"))
            s.client->send(varoproto::ControlMessage(varoproto::VirtualDisplayState{true, std::nullopt}));
          if (s.frame_rate != 60 && offers(w, "frameRate")) {
            s.client->send(varoproto::ControlMessage::make<varoproto::Kind::FrameRate>(
                {.fps = std::clamp<uint32_t>(s.frame_rate, 1, 120)}));
            s.frame_rate_asked = true;
          }
          if (s.hdr && offers(w, "hdr"))
            s.client->send(varoproto::ControlMessage::make<varoproto::Kind::Hdr>({.enabled = true}));
          if (offers(w, "quality")) {
            std::optional<int64_t> bitrate;
            if (s.bitrate) bitrate = int64_t(std::min<uint64_t>(*s.bitrate, INT64_MAX));
            const auto q = varoproto::setup::requested_quality(bitrate, double(s.resolution));
            if (q.bitrate || q.scale) {
              std::optional<uint64_t> asked;
              if (q.bitrate) asked = uint64_t(*q.bitrate);
              s.client->set_quality(asked, q.scale);
            }
          }
          s.welcome = std::move(w);
          // The hook is taken at every welcome: with system shortcuts off it still takes the
          // Windows keys for the host.
          devices::take_keyboard(s, world_, poster_, frame.native_window());
          devices::set_system_keys(s, world_, poster_, frame.native_window(), s.system_keys, now());
          // The session's devices, as the user wants them and the host takes them; a session
          // that starts in the corner starts paused.
          if (!s.in_corner) devices::sync_speaker(s, world_, now());
          if (s.in_corner) {
            if (s.devices.keyboard) s.devices.keyboard->set_taking(false);
            devices::pause_for_corner(s);
          } else {
            devices::start_gamepads(s, world_);
          }
        } else if constexpr (std::is_same_v<T, E::Stream>) {
          if (std::exchange(s.frame_rate_asked, false) && e.stream.fps < int64_t(s.frame_rate))
            s.set_notice(fmt::format("The host gives {} frames a second: its display or the data saver allows no more.",
                                     e.stream.fps),
                         now());
          log_source(s.stream, e.stream);
          s.stream = e.stream;
        } else if constexpr (std::is_same_v<T, E::Frame>) {
          if (s.decoder) s.decoder->push(std::move(e.frame));
        } else if constexpr (std::is_same_v<T, E::Pointer>) {
          s.host_draws_pointer = e.in_picture;
          if (s.input.captured() && s.host_pointer)
            s.zoom.follow(s.host_pointer->x / 65535.0, s.host_pointer->y / 65535.0, e.x / 65535.0, e.y / 65535.0);
          s.host_pointer = Session::HostPointer{e.x, e.y, e.on_display};
          s.cursor = e.shape;
          bool shown = e.on_display || e.x == 0 || e.y == 0 || e.x == 65535 || e.y == 65535;
          if (shown == s.host_pointer_shown) return;
          s.host_pointer_shown = shown;
          s.capture_timer.reset();
          if (shown) {
            s.capture_armed = false;
            // Only a capture made for the game ends with it; one the user made stays.
            if (s.input.captured() && s.captured_for_game) s.capture_request = false;
          } else {
            s.capture_armed = s.capture_for_games && !s.input.captured();
          }
        } else if constexpr (std::is_same_v<T, E::Stats>) {
          s.host_stats = e.stats;
        } else if constexpr (std::is_same_v<T, E::Displays>) {
          for (auto it = s.previews.begin(); it != s.previews.end();) {
            bool kept = std::any_of(e.displays.displays.begin(), e.displays.displays.end(),
                                    [&](const auto& d) { return d.id == it->first; });
            if (kept) {
              ++it;
            } else {
              frame.free_texture(it->second);
              it = s.previews.erase(it);
            }
          }
          if (s.displays && s.displays->current != e.displays.current) {
            s.capture_armed = false;
            s.capture_timer.reset();
            s.host_pointer_shown = true;
            if (s.input.captured()) s.capture_request = false;
          }
          if (!s.display || (s.displays && s.displays->current != e.displays.current)) s.display = e.displays.current;
          // The host's names for its displays: a peer's texts, cut and escaped before they are drawn.
          for (auto& d : e.displays.displays) d.name = varo::shown(d.name);
          s.displays = std::move(e.displays);
        } else if constexpr (std::is_same_v<T, E::VirtualDisplay>) {
          s.set_notice(varo::shown(varoproto::displays::virtual_display_notice(e.state), kHostSentenceChars), now());
        } else if constexpr (std::is_same_v<T, E::Windows>) {
          // Titles and program names as the host's windows give them: cut and escaped.
          for (auto& w : e.windows.windows) {
            w.title = varo::shown(w.title, kHostSentenceChars);
            w.app = varo::shown(w.app);
          }
          s.windows = std::move(e.windows);
        } else if constexpr (std::is_same_v<T, E::Clipboard>) {
          if (!s.clipboard_watch || s.in_corner) return;
          auto& watch = *s.clipboard_watch;
          // This PC's text as last read: reading it here could keep the frame waiting.
          auto local = watch.looker->last_text();
          std::optional<std::string_view> local_view;
          if (local) local_view = *local;
          auto take = watch.sync.incoming(e.content.text, local_view);
          if (!take) return;
          if (auto written = watch.local->write_text(*take); !written) {
            VARO_WARN(kTarget, "clipboard: {}", written.error().text());
            return;
          }
          VARO_INFO(kTarget, "clipboard: took {} character(s) from the host", characters(*take));
          // The looker sees the change this write made and reads the text back, which the
          // echo memory then keeps from going back to the host.
          watch.offer_pending = false;
        } else if constexpr (std::is_same_v<T, E::Path>) {
          VARO_INFO(kTarget, "path {}", varolink::to_string(e.kind));
        } else if constexpr (std::is_same_v<T, E::Bye>) {
          s.bye_reason = e.reason;
        } else if constexpr (std::is_same_v<T, E::Cursor>) {
          // A pointer image comes once per shape; later messages name the shape alone.
          const auto& shape = e.shape;
          if (!shape.png) return;
          // An image that is not one is dropped without a word: the pointer keeps its last one.
          auto image = images::decode_png(*shape.png);
          if (!image) return;
          std::optional<varoplatform::TextureId> existing;
          if (auto it = s.cursors.find(shape.id); it != s.cursors.end()) existing = it->second.texture;
          auto texture = frame.upload_texture(existing, image->pixels, image->width, image->height);
          if (!texture) return;
          const double sx = shape.width > 0 ? image->width / shape.width : 1.0;
          const double sy = shape.height > 0 ? image->height / shape.height : 1.0;
          s.cursors[shape.id] = CursorImage{*texture, double(image->width), double(image->height), shape.hotX * sx,
                                            shape.hotY * sy};
        } else if constexpr (std::is_same_v<T, E::DisplayPreview>) {
          const auto& preview = e.preview;
          auto image = images::decode_jpeg(preview.jpeg);
          if (!image) return;
          std::optional<varoplatform::TextureId> existing;
          if (auto it = s.previews.find(preview.id); it != s.previews.end()) existing = it->second;
          if (auto texture = frame.upload_texture(existing, image->pixels, image->width, image->height))
            s.previews[preview.id] = *texture;
        }
        // Window previews and text focus wait for the views that show them.
      },
      event.event);
}

}  // namespace varopane::client
