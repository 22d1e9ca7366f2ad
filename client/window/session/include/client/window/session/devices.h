// The live session's use of this computer's devices: the keyboard hook that takes system
// shortcuts, the captured mouse, the microphone, the speaker and the gamepads; each switched on
// and off here, with what the host and the user are told, and all let go when the session ends.
#pragma once

#include "client/window/session/session.h"

namespace varopane::client::devices {

// Makes sure the keyboard hook is held; false (logged) when it cannot be taken.
bool take_keyboard(Session& s, const AppWorld& world, const AppPoster& poster, uint64_t window);
// All system shortcuts to the host (on), or only the Windows keys (off).
void set_system_keys(Session& s, const AppWorld& world, const AppPoster& poster, uint64_t window, bool on,
                     varo::Clock::time_point now);
// Captures the mouse (hidden, confined, kept at the pointer's home) or lets it go.
void set_mouse_captured(Session& s, varoplatform::Frame& frame, bool on, varo::Clock::time_point now);
void set_microphone(Session& s, const AppWorld& world, bool on, varo::Clock::time_point now);
// Starts or stops the speaker to match the session's sound switch and what the host offers.
void sync_speaker(Session& s, const AppWorld& world, varo::Clock::time_point now);
// Starts the gamepad poller when wanted and offered; never stops it.
void start_gamepads(Session& s, const AppWorld& world);
// The window goes into its corner: the pads, the speaker (with "audio" off) and the microphone
// (with "mic" off) stop, the video pauses and the host sends small previews in its place.
void pause_for_corner(Session& s);
// What the corner shows: once previews come with the display list, the shown display's
// preview when there is one, else the live picture; none when neither exists.
std::optional<varoplatform::TextureId> corner_picture(const Session& s);
// The session's end: every device let go, the pen no longer taken, every key, button and the pen
// released on the host, the mouse freed; with `leave_full_screen` the window's frame comes back.
void stop_local_devices(Session& s, const AppWorld& world, varoplatform::Frame& frame, bool leave_full_screen,
                        varo::Clock::time_point now);

}  // namespace varopane::client::devices
