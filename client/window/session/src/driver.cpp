// The session driver's rules that need no window: the settings a session starts with, and the
// viewport its hello announces.
#include "client/window/session/driver.h"

#include <fmt/format.h>

#include <cmath>

#include "base/log.h"
#include "base/saturate.h"
#include "client/window/session/devices.h"
#include "client/window/session/session_view.h"
#include "client/session/session_input.h"
#include "protocol/session_setup.h"

namespace varopane::client {
namespace driver {

// Works out the values a session starts with and the picture size it asks for. apply_settings
// merges launch options over the host's saved settings and writes the result into the session,
// passing bitrate and resolution through the clamps so that out-of-range input is corrected, not
// refused. fit_viewport stands apart and depends on its arguments alone.
uint64_t clamp_bitrate(uint64_t bps) {
  return std::clamp<uint64_t>(bps, uint64_t(varopane::client::session::ClientSession::kMinBitrate),
                              uint64_t(varopane::client::session::ClientSession::kMaxBitrate));
}

// Rounds to the nearest step of 5 within 25 to 100: 72 becomes 70, 73 becomes 75.
uint32_t clamp_resolution(uint32_t percent) {
  uint32_t p = std::clamp<uint32_t>(percent, 25, 100);
  uint32_t rest = p % 5;
  p = rest >= 3 ? p + (5 - rest) : p - rest;
  return std::clamp<uint32_t>(p, 25, 100);
}

void apply_settings(Session& s, const varopane::client::book::HostSettings* saved, const WindowOptions& o) {
  varopane::client::book::HostSettings none;
  const varopane::client::book::HostSettings& h = saved ? *saved : none;
  // A launch option beats the saved value, which beats the fallback. The fallback's type decides
  // the type of the result.
  auto pick = [](const auto& option, const auto& stored, auto fallback) {
    if (option) return decltype(fallback)(*option);
    if (stored) return decltype(fallback)(*stored);
    return fallback;
  };
  // An empty bitrate means automatic, so an option that asks for automatic must override a saved
  // number and cannot go through pick.
  if (o.bitrate) {
    s.bitrate = o.bitrate->automatic ? std::nullopt : std::optional<uint64_t>(o.bitrate->bits_per_second);
  } else if (h.bitrate) {
    // A negative number cast to unsigned would become huge and clamp to the maximum; as 0 it
    // clamps to the minimum.
    s.bitrate = *h.bitrate > 0 ? std::optional<uint64_t>(uint64_t(*h.bitrate)) : std::optional<uint64_t>(0);
  } else {
    s.bitrate = std::nullopt;
  }
  if (s.bitrate) s.bitrate = clamp_bitrate(*s.bitrate);
  s.frame_rate = pick(o.frame_rate, h.frame_rate, uint32_t(60));
  s.resolution = clamp_resolution(pick(o.resolution, h.resolution, uint32_t(100)));
  s.fullscreen = pick(o.fullscreen, h.fullscreen, false);
  s.clipboard = pick(o.clipboard, h.clipboard, true);
  s.system_keys = pick(o.system_keys, h.system_keys, false);
  s.capture_for_games = pick(o.capture_for_games, h.capture_for_games, true);
  s.sound = pick(o.sound, h.sound, true);
  s.data_saver = pick(o.data_saver, h.data_saver, false);
  s.virtual_display = pick(o.virtual_display, h.virtual_display, false);
  s.hdr = pick(o.hdr, h.hdr, false);
  s.scale = pick(o.scale, h.scale, varopane::client::book::ScaleMode::Fit);
  s.key_mapping = pick(o.keys, h.key_mapping, varopane::client::book::KeyMapping::Position);
  s.gamepads_wanted = o.gamepads;
  // Must follow the key mapping above, which the translator is built with.
  s.input = varopane::client::book::input::InputTranslator(s.key_mapping);
}

// Shrinks both sides by one factor to keep the shape, and does not enlarge: 3840x2160 under a
// limit of 1920x1200 gives 0.5, so 1920x1080. A side of zero is left out of the division.
varoproto::Viewport fit_viewport(double w, double h, double scale, std::pair<int64_t, int64_t> max_stream,
                                 bool fullscreen) {
  double f = 1;
  if (w > 0) f = std::min(f, double(max_stream.first) / w);
  if (h > 0) f = std::min(f, double(max_stream.second) / h);
  varoproto::Viewport v;
  // Whole pixels, the fraction dropped.
  v.width = varo::saturating_truncate<int64_t>(w * f);
  v.height = varo::saturating_truncate<int64_t>(h * f);
  v.scale = scale;
  v.layout = fullscreen ? "fullscreen" : "window";
  return v;
}

std::vector<std::string> hello_features(bool clipboard, bool gamepads) {
  return varoproto::setup::client_features(clipboard, gamepads);
}

}  // namespace driver

}  // namespace varopane::client
