// The session driver's rules that need no window: the settings a session starts with, and the
// viewport its hello announces.
#pragma once

#include <optional>

#include "client/window/common/window_options.h"
#include "client/window/session/session.h"

namespace varopane::client::driver {

// A fixed bitrate kept within what hosts take.
uint64_t clamp_bitrate(uint64_t bits_per_second);
// 25 to 100, to the nearest multiple of 5 (a remainder of 3 or 4 rounds up).
uint32_t clamp_resolution(uint32_t percent);

// The host's saved settings, each overridden by a window option that is given; the defaults
// for what neither gives. Fills the session's choices and makes its input translator.
void apply_settings(Session& session, const varopane::client::book::HostSettings* saved, const WindowOptions& options);

// The window's inner size in pixels scaled down to fit `max_stream` (neither side grows).
varoproto::Viewport fit_viewport(double width_px, double height_px, double scale, std::pair<int64_t, int64_t> max_stream,
                                 bool fullscreen);

// The hello's features: the client's, less "clipboard" and "gamepad" when those are off.
std::vector<std::string> hello_features(bool clipboard, bool gamepads);

}  // namespace varopane::client::driver
