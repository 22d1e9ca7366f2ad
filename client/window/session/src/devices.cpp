// Local devices and input toggles of the live session.
#include "client/window/session/devices.h"

#include "base/log.h"
#include "client/devices/keyboard.h"
#include "client/devices/speaker.h"
#include "client/session/session_input.h"
#include "client/window/session/session_extras.h"

namespace varopane::client {

// Switches the live session's keyboard hook, mouse capture, microphone, speaker and gamepad poller
// on and off, and keeps the client's sound and microphone settings in step with them. The pointers
// in `s.devices` double as state: non-null means the device is held, so repeated calls are
// harmless and a failed start leaves null. The starters come from `AppWorld` and may be missing,
// which is checked before each is called. Device callbacks capture the client pointer or the
// poster rather than the session. `pause_for_corner` drops the sound devices and gamepads but
// keeps the keyboard, while `stop_local_devices` drops them all and lets held input go.
SessionDevices::SessionDevices() = default;
SessionDevices::~SessionDevices() = default;
SessionDevices::SessionDevices(SessionDevices&&) noexcept = default;
SessionDevices& SessionDevices::operator=(SessionDevices&&) noexcept = default;

namespace devices {
namespace {

constexpr const char* kTarget = "varopane::client::app";
namespace wc = varoplatform::window_command;


}  // namespace

// True means the hook is held, whether taken now or earlier. A failure is only logged here and
// stores nothing, so a later call tries again; telling the user is left to the caller.
bool take_keyboard(Session& s, const AppWorld& world, const AppPoster& poster, uint64_t window) {
  if (s.devices.keyboard) return true;
  if (!world.take_keys) {
    VARO_WARN(kTarget, "keyboard: no keyboard hook on this system");
    return false;
  }
  // The callback does nothing but post a `HookKey` message, so the key is handled with the other
  // app messages and not inside the hook.
  auto hook = world.take_keys([poster](uint16_t usage, bool down) { poster.post(AppMessage{AppMessage::HookKey{usage, down}}); },
                              window);
  if (!hook) {
    VARO_WARN(kTarget, "keyboard: {}", hook.error().text());
    return false;
  }
  (*hook)->set_all_keys(s.system_keys);
  s.devices.keyboard = std::move(*hook);
  return true;
}

void set_system_keys(Session& s, const AppWorld& world, const AppPoster& poster, uint64_t window, bool on,
                     varo::Clock::time_point now) {
  const bool old = s.system_keys;
  // Set before `take_keyboard`, which copies this flag into a newly created hook; the failure
  // branch below puts it back to false.
  s.system_keys = on;
  if (on && !take_keyboard(s, world, poster, window)) {
    s.system_keys = false;
    s.set_notice("The system's shortcuts stay on this computer: the keyboard could not be taken.", now);
    return;
  }
  // `take_keyboard` returns early for a hook already held, so that one learns the new setting
  // here. Switching off keeps the hook and only narrows what it takes.
  if (s.devices.keyboard) s.devices.keyboard->set_all_keys(on);
  if (old == on) return;
  VARO_INFO(kTarget, "system keys {}", on ? "on" : "off");
  s.set_notice(on ? "System shortcuts go to the host. Control+Alt+K takes them back."
                  : "System shortcuts stay on this computer (the Windows key still goes to the host).",
               now);
}

void set_mouse_captured(Session& s, varoplatform::Frame& frame, bool on, varo::Clock::time_point now) {
  // Lets callers release unconditionally: with nothing captured, no command is sent and no notice
  // replaces the current one.
  if (on == s.input.captured()) return;
  if (on) {
    frame.command(wc::Confine{true});
    frame.command(wc::CursorVisible{false});
    s.input.set_captured(true);
    frame.command(wc::CursorPosition{s.pointer_home_x, s.pointer_home_y});
    s.set_notice("The mouse is captured. Control+Alt+M lets it go.", now);
  } else {
    frame.command(wc::Confine{false});
    frame.command(wc::CursorVisible{true});
    s.input.set_captured(false);
    // Cleared on every release, so a later capture made by hand is not mistaken for one started
    // for a game.
    s.captured_for_game = false;
    s.local_pointer_hidden = false;
    s.set_notice("The mouse is free again.", now);
  }
  VARO_INFO(kTarget, "mouse {}", on ? "captured" : "released");
}

void set_microphone(Session& s, const AppWorld& world, bool on, varo::Clock::time_point now) {
  if (on == (s.devices.microphone != nullptr)) return;
  if (!on) {
    s.devices.microphone.reset();
    (void)s.client->set_microphone(false);
    s.set_notice("The microphone is off.", now);
    return;
  }
  auto client = s.client;
  // A missing starter is turned into an ordinary error, so both failures share the branch below.
  auto started = world.start_microphone
                     ? world.start_microphone([client](std::span<const int16_t> samples) { client->send_microphone(samples); })
                     : varo::Result<std::unique_ptr<sound::SoundThread>>(varo::Error("no microphone on this system"));
  if (!started) {
    s.set_notice("The microphone cannot be used: " + started.error().text(), now);
    return;
  }
  // Until the client accepts, the started thread belongs to this function alone. On refusal it is
  // destroyed on return and `s.devices.microphone` stays null, so the microphone still counts as
  // off.
  if (auto enabled = s.client->set_microphone(true); !enabled) {
    s.set_notice("The microphone cannot be used: " + enabled.error().text(), now);
    return;
  }
  s.devices.microphone = std::move(*started);
  s.set_notice("The microphone goes to the host.", now);
}

// Brings the speaker in line with `s.sound` and the host's "audio" offer, so it can be called
// again after either changes. A failed start leaves `s.sound` set, and the next call tries again.
void sync_speaker(Session& s, const AppWorld& world, varo::Clock::time_point now) {
  if (s.sound && s.offers("audio")) {
    if (s.devices.speaker) return;
    auto speaker = world.new_speaker ? world.new_speaker() : nullptr;
    if (!speaker) {
      s.set_notice("The host's sound cannot play: no speaker on this system", now);
      return;
    }
    auto client = s.client;
    // Playback pulls: the speaker passes in a block and `read_sound` fills it from the client.
    auto started = speaker->start([client](std::span<int16_t> block) { return client->read_sound(block); });
    if (!started) {
      s.set_notice("The host's sound cannot play: " + started.error().text(), now);
      return;
    }
    // Sound is switched on at the client only once the speaker runs, so a failed start leaves that
    // setting untouched.
    s.client->set_sound(true);
    s.devices.speaker = std::move(speaker);
  } else if (s.devices.speaker) {
    s.devices.speaker.reset();
    s.client->set_sound(false);
  }
}

void start_gamepads(Session& s, const AppWorld& world) {
  // Only ever starts the poller; clearing `gamepads_wanted` does not stop one that is running.
  if (!s.gamepads_wanted || !s.offers("gamepad") || s.devices.gamepad_poller || !world.start_gamepads) return;
  auto client = s.client;
  s.devices.gamepad_poller = world.start_gamepads([client](GamepadEvent e) {
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, GamepadEvent::Connected>) {
            client->send_gamepad_change(uint8_t(v.slot), true, v.name);
          } else if constexpr (std::is_same_v<T, GamepadEvent::Disconnected>) {
            client->send_gamepad_change(uint8_t(v.slot), false, std::nullopt);
          } else {
            // Whatever is neither a connect nor a disconnect is taken as a state report, so a
            // further event kind would need its own branch above.
            const auto& p = v.state;
            client->send_gamepad_state(uint8_t(v.slot), varoproto::PadState{p.buttons, p.left_trigger, p.right_trigger,
                                                                            p.left_x, p.left_y, p.right_x, p.right_y});
          }
        },
        e.value);
  });
}

// `s.sound` is left as it was, so a later `sync_speaker` brings the speaker back. Nothing here
// remembers that the microphone was on.
void pause_for_corner(Session& s) {
  s.devices.gamepad_poller.reset();
  if (s.devices.speaker) {
    s.devices.speaker.reset();
    s.client->set_sound(false);
  }
  if (s.devices.microphone) {
    s.devices.microphone.reset();
    (void)s.client->set_microphone(false);
  }
  s.video_paused = true;
  s.client->send(varoproto::ControlMessage::make<varoproto::Kind::VideoPaused>({.paused = true}));
  // The longer value, 6000 instead of 1000, needs both the session's data saver switch and a host
  // that offers it.
  const bool saver = s.data_saver && s.offers("dataSaver");
  s.client->send(varoproto::ControlMessage(varoproto::DisplayPreviewRequest{true, 640, saver ? 6000 : 1000}));
  s.previews_requested = true;
}

// Prefers the current display's preview and falls back to the stream's texture. With display 2
// current and previews for 0 and 1 only, the stream's texture is returned.
std::optional<varoplatform::TextureId> corner_picture(const Session& s) {
  if (s.displays && !s.previews.empty() && s.display)
    if (auto it = s.previews.find(*s.display); it != s.previews.end()) return it->second;
  return s.texture;
}

void stop_local_devices(Session& s, const AppWorld& world, varoplatform::Frame& frame, bool leave_full_screen,
                        varo::Clock::time_point now) {
  s.devices.speaker.reset();
  s.devices.microphone.reset();
  s.devices.gamepad_poller.reset();
  if (s.client) {
    varopane::client::session::SessionInputSink sink(*s.client);
    // The window stops taking the pen: its area is cleared first, so that what the pen did since
    // the last frame goes out before everything held is let go of, the pen with it.
    extras::forward_pen(s, frame.native_window(), world, std::nullopt, ViewRect{}, frame.viewport().pixels_per_point,
                        sink);
    // Needs the client, since the releases go out through the sink; without one this block is
    // skipped and the local clean-up below still runs.
    s.input.let_go(sink);
  }
  set_mouse_captured(s, frame, false, now);
  s.devices.keyboard.reset();
  if (leave_full_screen) {
    if (frame.viewport().fullscreen) frame.command(wc::Fullscreen{false});
    // The flag is cleared along with the command, so a second call does not ask for the
    // decorations again.
    if (s.decorations_hidden) {
      s.decorations_hidden = false;
      frame.command(wc::Decorations{true});
    }
  }
}

}  // namespace devices
}  // namespace varopane::client
