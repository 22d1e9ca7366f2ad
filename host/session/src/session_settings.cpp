// The client's stream settings: pause, data saver, frame rate, HDR, viewport, quality and
// region, each stored under the main lock and then served by a stream request, an in-place
// change or a resent "stream"; and the rules that turn them into a stream's size, rate and
// bitrate.
#include <cmath>

#include <fmt/core.h>

#include "base/log.h"
#include "host/session/session.h"
#include "host/sound/sound.h"
#include "protocol/session_setup.h"

namespace varopane::host::session {

namespace {

constexpr const char* kTarget = "varopane::host::session";
constexpr uint32_t kStream = 1;
// Requested when the stream must be made anew: on resume, and on a setting that cannot be changed
// in place. A pause requests kStream instead.
constexpr uint32_t kRebuild = 257;

// Cuts towards zero. The bounds lie a little inside the int64 range, so the cast is defined for
// whatever passes them; NaN becomes 0.
int64_t to_int(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9.2e18) return std::numeric_limits<int64_t>::max();
  if (v <= -9.2e18) return std::numeric_limits<int64_t>::min();
  return int64_t(v);
}

// Clearing the lowest bit makes the value even: 1081 gives 1080. Anything that ends below 64,
// negative values included, becomes 64.
int64_t even_at_least_64(int64_t v) { return std::max<int64_t>(v & ~int64_t(1), 64); }

// On overflow the signs of the operands choose which end of the range is returned.
int64_t mul_sat(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return (a < 0) != (b < 0) ? INT64_MIN : INT64_MAX;
  return r;
}

// The long side to 4096, then the area to 9,216,000 pixels.
Size limit(double a, double b) {
  double k = std::min(4096.0 / std::max(a, b), 1.0);
  a *= k;
  b *= k;
  // Both factors are at most 1, so a picture is never enlarged here. 5120 by 2880 first becomes
  // 4096 by 2304, which is 9,437,184 pixels; the second factor of about 0.988 then gives 4046 by
  // 2276 after rounding down to even.
  double k2 = std::min(std::sqrt(9'216'000.0 / (a * b)), 1.0);
  return {even_at_least_64(to_int(a * k2)), even_at_least_64(to_int(b * k2))};
}

}  // namespace

// Takes session.mu itself, so callers copy the display and the data saver flag out first. The
// limits apply in turn: a client's 120 on a 60 Hz display becomes 60, and 30 with the data saver.
// A refresh rate of 0 counts as 1, and the result is from 1 to 120.
uint32_t effective_frame_rate(HostSession& session, const HostDisplay& display, bool data_saver) {
  uint64_t f;
  {
    std::lock_guard lk(session.mu);
    f = session.state.client_frame_rate ? *session.state.client_frame_rate : session.options().fps;
  }
  if (session.options().source != CaptureSource::test_pattern) f = std::min<uint64_t>(f, std::max(display.refresh_hz, 1u));
  if (data_saver) f = std::min<uint64_t>(f, 30);
  return f == 0 ? 1 : uint32_t(std::min<uint64_t>(f, 120));
}

// Works from the viewport to the display: the wanted size is scaled, fitted to the shape of what
// is captured, limited, and kept from exceeding the source. The handlers below call it to learn
// whether a setting changes the size, so it must give the same result for the same input.
Size stream_size(const RunOptions& options, int64_t vw, int64_t vh, const HostDisplay& display, bool data_saver,
                 const std::optional<varoproto::Region>& region, std::optional<double> scale) {
  int64_t w, h;
  // The data saver takes three quarters of the viewport and ignores the client's scale: 1920 by
  // 1080 becomes 1440 by 810.
  if (data_saver) {
    w = mul_sat(vw, 3) / 4;
    h = mul_sat(vh, 3) / 4;
  } else if (scale) {
    w = to_int(double(std::max<int64_t>(vw, 64)) * *scale);
    h = to_int(double(std::max<int64_t>(vh, 64)) * *scale);
  } else {
    w = vw;
    h = vh;
  }
  // At least 64 each way, so the ratio below never divides by zero.
  double a = double(std::max<int64_t>(w, 64)), b = double(std::max<int64_t>(h, 64));
  // The test pattern has no display to match, so the fitting and the data saver's pixel limit
  // below do not apply to it.
  if (options.source == CaptureSource::test_pattern) return limit(a, b);
  double dw = double(display.width()) * (region ? region->width : 1.0);
  double dh = std::max(double(display.height()) * (region ? region->height : 1.0), 1.0);
  // Shrinks the side that is too long for the source's shape. A 1920 by 1200 viewport on a 2560 by
  // 1440 display has ratio 1.6 against 1.78, so the height becomes 1080. A source of zero width is
  // left out, as its ratio would be a zero divisor.
  if (dw / dh > 0) {
    if (a / b > dw / dh)
      a = b * dw / dh;
    else
      b = a / (dw / dh);
  }
  Size out = limit(a, b);
  // Sending more pixels than the source has would gain nothing. For a region of 800 by 600 pixels,
  // a 1920 by 1080 viewport is fitted to 1440 by 1080 and then brought down to 800 by 600.
  if (double(out.width) > dw || double(out.height) > dh)
    out = {even_at_least_64(to_int(dw)), even_at_least_64(to_int(dh))};
  // The area is brought to at most about 921,600 pixels by shrinking both sides alike: 1440 by 810
  // comes to about 1280 by 720.
  if (data_saver && mul_sat(out.width, out.height) > 921'600) {
    double f = std::sqrt(921'600.0 / (double(out.width) * double(out.height)));
    out = {even_at_least_64(to_int(double(out.width) * f)), even_at_least_64(to_int(double(out.height) * f))};
  }
  return out;
}

// The test pattern counts as HDR without asking; a failed listing counts as no HDR.
bool any_display_hdr_on(HostSession& session) {
  if (session.options().source == CaptureSource::test_pattern) return true;
  auto listed = session.neighbours.services->list_displays();
  if (!listed) return false;
  for (auto& d : *listed)
    if (d.hdr) return true;
  return false;
}

// Takes no lock itself, though it rewrites state that the handlers here guard with session.mu. The
// size, rate and bits per pixel it stores are what update_requested_bitrate later calculates from.
void apply_build_bitrate(SessionState& st, uint64_t width, uint64_t height, uint64_t fps, bool data_saver) {
  st.bits_per_pixel = data_saver ? 0.03 : 0.08;
  if (data_saver) {
    st.floor = 250'000;
    // Only the value in force is dropped; bitrate_request stays, so a build without the data saver
    // takes it up again.
    st.client_bitrate.reset();
  } else {
    st.floor = 1'000'000;
    st.client_bitrate = st.bitrate_request;
  }
  st.width = width;
  st.height = height;
  st.frame_rate = fps;
  int64_t target;
  // A client's bitrate is capped by the ceiling but not raised to the floor. Otherwise the size
  // decides: 1920 by 1080 at 60 frames and 0.08 bits gives 9,953,280, held between the floor and
  // max_bitrate.
  if (st.client_bitrate) {
    target = std::min<int64_t>(int64_t(std::min<uint64_t>(*st.client_bitrate, INT64_MAX)), st.ceiling);
  } else {
    uint64_t pixels = width * fps * height;
    target = std::min(std::max(to_int(double(pixels) * st.bits_per_pixel), st.floor), st.max_bitrate);
  }
  // A bitrate that was below its target keeps the same share of the new one, so a rebuild does not
  // jump back to full rate: 6 of 10 Mbit/s becomes 3 when the new target is 5.
  if (st.target > 0 && st.bitrate < st.target) {
    int64_t lower = st.floor;
    // A client may ask for less than the floor, so the lower bound follows its request down.
    if (st.client_bitrate)
      lower = std::min({st.floor, int64_t(std::min<uint64_t>(*st.client_bitrate, INT64_MAX)), st.ceiling});
    int64_t kept = to_int(double(st.bitrate) / double(st.target) * double(target));
    st.bitrate = std::min(std::max(kept, lower), target);
  } else {
    st.bitrate = target;
  }
  st.target = target;
}

// Sets a new target for the stream as it was last built, with no change to its size or rate.
void update_requested_bitrate(SessionState& st, double now) {
  st.client_bitrate = st.bitrate_request;
  int64_t target;
  if (st.client_bitrate) {
    target = std::min<int64_t>(int64_t(std::min<uint64_t>(*st.client_bitrate, INT64_MAX)), st.ceiling);
  } else {
    uint64_t pixels = st.width * st.height * st.frame_rate;
    target = std::min(std::max(to_int(double(pixels) * st.bits_per_pixel), st.floor), st.max_bitrate);
  }
  st.target = target;
  // Within three seconds of the last refusal the bitrate may fall but not rise: at 4 Mbit/s with a
  // new target of 8 it stays at 4. `now` must come from the same clock as last_refusal.
  st.bitrate = now - st.last_refusal > 3.0 ? target : std::min(st.bitrate, target);
}

// The lock is held while sending, so the description cannot change between the check and the send.
// Before there is a description, nothing is sent.
void send_stream_description(HostSession& session) {
  std::lock_guard lk(session.mu);
  if (session.state.description)
    send_control(session, varoproto::ControlMessage::make<varoproto::Kind::Stream>(*session.state.description));
}

// While the virtual display is on, a frame rate that asks for another refresh rate, or a
// viewport that gives it another size, remakes it (which rebuilds the stream); each looks at
// its own part of the shape only. `failed` words the warning when that did not work.
enum class Reshape { not_needed, done, failed };
enum class ShapePart { rate, size };
Reshape reshape_virtual_display(HostSession& session, ShapePart part, std::string_view failed) {
  bool differs;
  {
    std::lock_guard lk(session.mu);
    auto& st = session.state;
    if (!st.virtual_display_state || !session.virtual_display) return Reshape::not_needed;
    // Built from the stored viewport and frame rate, so a handler must store the new value before
    // it calls this.
    auto shape = virtual_shape(st.viewport, st.client_frame_rate.value_or(session.options().fps));
    auto& v = *st.virtual_display_state;
    differs = part == ShapePart::rate ? shape.hz != v.refresh_hz : shape.width != v.width || shape.height != v.height;
  }
  if (!differs) return Reshape::not_needed;
  // Called after the lock is released. Callers treat a failure like success and stop there,
  // without requesting a rebuild of their own.
  if (auto shown = show_virtual_display(session); !shown) {
    VARO_WARN(kTarget, "virtual display: {}: {}", failed, shown.error().text());
    return Reshape::failed;
  }
  return Reshape::done;
}

// Sets the session's flag and, while a stream runs with a flag of its own, that one too.
void on_keyframe(HostSession& session) {
  session.key_frame_request->store(true);
  std::lock_guard lk(session.mu);
  if (session.state.running_stream && session.state.running_stream->key_request)
    session.state.running_stream->key_request->store(true);
}

void on_video_paused(HostSession& session, bool paused) {
  bool changed;
  {
    std::lock_guard lk(session.mu);
    // Compared and stored under one lock, so a repeated pause or resume does nothing more.
    changed = session.state.video_paused != paused;
    session.state.video_paused = paused;
  }
  if (!changed) return;
  if (paused) {
    VARO_INFO(kTarget, "session: video paused by the client; capture and encoding stop");
    session.stream_switch.request(kStream);
  } else {
    VARO_INFO(kTarget, "session: video resumed by the client");
    session.stream_switch.request(kRebuild);
  }
}

void on_data_saver(HostSession& session, bool enabled) {
  bool changed, live;
  {
    std::lock_guard lk(session.mu);
    changed = session.state.data_saver != enabled;
    session.state.data_saver = enabled;
    live = session.state.live();
  }
  if (!changed) return;
  VARO_INFO(kTarget, "session: data saver {}", enabled ? "on" : "off");
  {
    // The sound's bitrate changes at once and needs no rebuild. Its own lock is taken after the
    // main one is released, so the two are not nested here.
    std::lock_guard lk(session.sound_mu);
    if (session.sound_capture)
      session.sound_capture->set_bitrate(enabled ? sound::kDataSaverSoundBitrate : sound::kSoundBitrate);
  }
  // Without a live stream the stored flag is enough.
  if (live) session.stream_switch.request(kRebuild);
}

void on_frame_rate(HostSession& session, uint32_t value) {
  uint32_t f = std::clamp<uint32_t>(value, 1, 120);
  HostDisplay display;
  bool data_saver;
  {
    std::lock_guard lk(session.mu);
    display = session.state.display;
    data_saver = session.state.data_saver;
  }
  // The effective rates are compared, not the requested ones: going from 60 to 120 on a 60 Hz
  // display changes nothing, so the client only gets the description again.
  uint32_t before = effective_frame_rate(session, display, data_saver);
  bool live;
  {
    std::lock_guard lk(session.mu);
    session.state.client_frame_rate = f;
    live = session.state.live();
  }
  uint32_t after = effective_frame_rate(session, display, data_saver);
  VARO_INFO(kTarget, "session: {} frames a second asked for", f);
  // Remaking the virtual display already rebuilds the stream, so a second request here would be
  // one too many.
  if (reshape_virtual_display(session, ShapePart::rate, "could not change its rate") != Reshape::not_needed) return;
  if (after != before && live)
    session.stream_switch.request(kRebuild);
  else
    send_stream_description(session);
}

void on_hdr(HostSession& session, bool enabled) {
  bool changed, live;
  {
    std::lock_guard lk(session.mu);
    if (!session.state.hdr_offered) {
      VARO_INFO(kTarget, "session: HDR asked for by a client that was not offered it; ignored");
      return;
    }
    changed = session.state.hdr_wanted != enabled;
    session.state.hdr_wanted = enabled;
    live = session.state.live();
  }
  VARO_INFO(kTarget, "session: HDR {}", enabled ? "asked for" : "no longer asked for");
  // An unchanged wish is still answered, with the current description.
  if (changed && live)
    session.stream_switch.request(kRebuild);
  else
    send_stream_description(session);
}

void on_viewport(HostSession& session, const varoproto::Viewport& viewport) {
  {
    // Stored first because the reshape check reads the viewport from the state.
    std::lock_guard lk(session.mu);
    session.state.viewport = viewport;
  }
  if (reshape_virtual_display(session, ShapePart::size, "could not reshape it") != Reshape::not_needed) return;
  bool live, same;
  {
    std::lock_guard lk(session.mu);
    auto& st = session.state;
    auto size = stream_size(session.options(), viewport.width, viewport.height, st.display, st.data_saver, st.region,
                            st.scale_request);
    st.viewport = viewport;
    live = st.live();
    same = st.description && st.description->width == size.width && st.description->height == size.height;
  }
  if (!live) return;
  // If the new viewport leads to the same stream size, a key frame is enough. With a switch
  // pending, the description just compared may be about to be replaced, so a rebuild is requested.
  if (same && !session.stream_switch.pending())
    on_keyframe(session);
  else
    session.stream_switch.request(kRebuild);
}

void on_quality(HostSession& session, const varoproto::StreamQuality& quality) {
  auto applied = varoproto::setup::applied_quality(quality);
  std::optional<uint64_t> bitrate;
  if (applied.bitrate) bitrate = uint64_t(*applied.bitrate);
  std::optional<double> scale = applied.scale;

  std::optional<uint64_t> old_bitrate;
  std::optional<double> old_scale;
  bool same = false, live, data_saver;
  {
    std::lock_guard lk(session.mu);
    auto& st = session.state;
    if (!st.quality_offered) {
      VARO_INFO(kTarget, "session: a quality from a client that did not say it has the feature; ignored");
      return;
    }
    // The old values are kept for the comparison below, where going from no value to some value,
    // or back, also counts as a change.
    old_bitrate = st.bitrate_request;
    old_scale = st.scale_request;
    st.bitrate_request = bitrate;
    st.scale_request = scale;
    // Without a viewport or a description there is nothing to compare, and `same` stays false,
    // which leads to a rebuild on a live stream.
    if (st.viewport && st.description) {
      auto size = stream_size(session.options(), st.viewport->width, st.viewport->height, st.display, st.data_saver,
                              st.region, scale);
      same = st.description->width == size.width && st.description->height == size.height;
    }
    live = st.live();
    data_saver = st.data_saver;
  }
  bool bitrate_changed = old_bitrate != bitrate;
  bool scale_changed = old_scale != scale;
  if (!bitrate_changed && !scale_changed) {
    if (live) send_stream_description(session);
    return;
  }
  std::string what;
  if (bitrate) what = fmt::format("{} kbps", *bitrate / 1000);
  if (scale) what += fmt::format("{}scale {:.2f}", what.empty() ? "" : ", ", *scale);
  if (what.empty()) what = "left to the host";
  VARO_INFO(kTarget, "session: quality {}{}", what,
            data_saver ? " (the data saver is on: kept for later)" : !live ? " (no stream now: kept for the next)" : "");
  if (!live) return;
  // While the data saver is on, neither the size nor the bitrate follows these wishes, so a
  // rebuild would change nothing.
  if (data_saver) {
    send_stream_description(session);
    return;
  }
  // A new scale can still end in the same size, for instance when the display's own size is the
  // limit; then no rebuild is needed.
  if (!bitrate_changed) {
    if (same)
      send_stream_description(session);
    else
      session.stream_switch.request(kRebuild);
    return;
  }
  // With the size unchanged, the running encoder takes the new bitrate directly and the stream is
  // not interrupted.
  if (same) {
    {
      std::lock_guard lk(session.mu);
      auto& st = session.state;
      update_requested_bitrate(st, seconds_now(session));
      if (st.description) st.description->bitrate = st.bitrate;
      // The encoder takes 32 bits, so the 64-bit value is clamped before the cast; the lower end
      // keeps it from being 0.
      if (st.running_stream)
        st.running_stream->encoder->set_bitrate(uint32_t(std::clamp<int64_t>(st.bitrate, 1, UINT32_MAX)));
      VARO_INFO(kTarget, "session: the stream now aims for {} kbps{}", st.bitrate / 1000,
                st.bitrate < st.target
                    ? fmt::format(" (held under {} kbps by a dropped send; it climbs there)", st.target / 1000)
                    : std::string());
    }
    send_stream_description(session);
    return;
  }
  {
    // Both values changed the stream, so the target is updated before the rebuild is requested.
    std::lock_guard lk(session.mu);
    update_requested_bitrate(session.state, seconds_now(session));
  }
  session.stream_switch.request(kRebuild);
}

void on_region(HostSession& session, const varoproto::Region& asked) {
  auto region = varoproto::datagram::clamp_region(asked);
  // The test pattern is not cut from a display, so a region is neither stored nor answered.
  if (session.options().source == CaptureSource::test_pattern) return;
  bool changed, same = false, live;
  {
    std::lock_guard lk(session.mu);
    auto& st = session.state;
    changed = st.region != region;
    st.region = region;
    if (st.viewport && st.description) {
      auto size = stream_size(session.options(), st.viewport->width, st.viewport->height, st.display, st.data_saver,
                              region, st.scale_request);
      same = st.description->width == size.width && st.description->height == size.height;
    }
    live = st.live();
  }
  if (!changed || !live) return;
  // Moving the region in place works only if the stream keeps its size and no switch is on its
  // way.
  if (!same || session.stream_switch.pending()) {
    session.stream_switch.request(kRebuild);
    return;
  }
  std::optional<varoproto::StreamDescription> told;
  {
    std::lock_guard lk(session.mu);
    auto& st = session.state;
    // A region moved in place counts as a new generation although the stream goes on. The
    // description is copied under the lock and sent after it, before the source is moved.
    st.generations += 1;
    if (st.description) {
      st.description->region = region;
      st.description->generation = int64_t(st.generations);
      told = st.description;
    }
  }
  if (told) send_control(session, varoproto::ControlMessage::make<varoproto::Kind::Stream>(*told));
  session.key_frame_request->store(true);
  std::lock_guard lk(session.mu);
  if (auto& running = session.state.running_stream) {
    if (running->source) capture::set_region(*running->source, region);
    // The pointer thread reads these edges as its area, so they change under the same lock as the
    // source's region; otherwise its fractions would refer to the old picture.
    auto area = captured_area(session.state.display, region);
    running->left = area.left;
    running->top = area.top;
    running->right = area.right;
    running->bottom = area.bottom;
  }
}

void on_select_display(HostSession& session, uint32_t id) {
  choose_display(session, id, true, "");
  // Only a session that injects input on a real display has a keyboard to bring along.
  if (session.options().source == CaptureSource::test_pattern || session.injector->mode() != InputMode::inject) return;
  HostDisplay display;
  {
    // Read after choose_display, so that a switch that failed shows as a different id and leaves
    // the keyboard where it is.
    std::lock_guard lk(session.mu);
    display = session.state.display;
  }
  // The switch took place, or it was that display already: the keyboard goes along.
  if (display.id == id) keyboard_to_display(session, display);
}

}  // namespace varopane::host::session
