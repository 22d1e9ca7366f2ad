/*
 * Works out the corner window's geometry from the numbers handed in: its size, the monitor and
 * corner it belongs to, where a fling lands and each step of the glide there. corner_rect starts
 * from a remembered corner and landing from the speed at release; both take their size from
 * corner_size and keep a scaled margin inside the work area. corner_of goes the other way, turning
 * a resting rectangle into the corner that corner_rect can take later. Nothing is kept between
 * calls.
 */
#include <algorithm>
#include <cmath>

#include "client/window/corner_window.h"

namespace varopane::client::corner_window {

using varoplatform::MonitorInfo;
using varoplatform::ScreenRect;

// NaN, infinity and anything up to 0.1 become the default, so corner_size does not divide by zero.
double usable_aspect(double aspect) { return std::isfinite(aspect) && aspect > 0.1 ? aspect : kDefaultAspect; }

// The long side stays the same for either shape: if it comes to 400, aspect 2 gives 400 by 200 and
// aspect 0.5 gives 200 by 400.
std::pair<double, double> corner_size(double scale, double aspect) {
  const double a = usable_aspect(aspect), side = kLongSide * scale;
  if (a >= 1) return {side, std::round(side / a)};
  return {std::round(a * side), side};
}

std::optional<size_t> monitor_at(std::span<const MonitorInfo> monitors, double x, double y) {
  std::vector<varopane::client::book::corner::DisplayRect> rects;
  for (const auto& m : monitors) rects.push_back({m.bounds.x, m.bounds.y, m.bounds.width, m.bounds.height});
  return varopane::client::book::corner::display_at(x, y, rects);
}

namespace {

// Per axis: beyond the middle goes to the far side, else the near one.
double place(double start, double size, double window, double margin, double aim) {
  // With start 0, size 1920, window 320 and margin 16, an aim of 1200 gives 1584; an aim of
  // exactly 960 stays near, at 16.
  return aim > start + size / 2 ? start + size - window - margin : start + margin;
}

}  // namespace

std::optional<ScreenRect> corner_rect(std::span<const MonitorInfo> monitors, const std::optional<varopane::client::book::Corner>& remembered,
                                      const ScreenRect& window, double aspect) {
  std::optional<size_t> index;
  if (remembered)
    for (size_t i = 0; i < monitors.size() && !index; ++i)
      if (monitors[i].name == remembered->monitor) index = i;
  // A remembered monitor that is gone gives way to the one under the window's middle, yet the
  // remembered side still counts below.
  if (!index) index = monitor_at(monitors, window.x + window.width / 2, window.y + window.height / 2);
  if (!index) return std::nullopt;
  const MonitorInfo& m = monitors[*index];
  const auto [w, h] = corner_size(m.scale, aspect);
  const double margin = kMargin * m.scale;
  const bool right = remembered ? remembered->right : true, bottom = remembered ? remembered->bottom : true;
  const ScreenRect& a = m.work;
  return ScreenRect{right ? a.x + a.width - w - margin : a.x + margin, bottom ? a.y + a.height - h - margin : a.y + margin,
                    w, h};
}

varopane::client::book::Corner corner_of(const MonitorInfo& monitor, const ScreenRect& window) {
  const ScreenRect& a = monitor.work;
  return varopane::client::book::Corner{monitor.name, window.x + window.width / 2 > a.x + a.width / 2,
                             window.y + window.height / 2 > a.y + a.height / 2};
}

std::pair<double, double> fling_velocity(std::span<const Sample> samples, double now) {
  if (samples.empty()) return {0, 0};
  const Sample& first = samples.front();
  const Sample& last = samples.back();
  const double span = last.t - first.t;
  // Too short a span would blow up the division, and a last sample 50 ms old means the pointer
  // rested before release.
  if (span <= 0.01 || now - last.t >= 0.05) return {0, 0};
  return {(last.x - first.x) / span, (last.y - first.y) / span};
}

std::optional<Landing> landing(std::span<const MonitorInfo> monitors, const ScreenRect& window,
                               std::pair<double, double> velocity, double aspect) {
  const double aim_x = window.x + window.width / 2 + velocity.first * kLookAhead;
  const double aim_y = window.y + window.height / 2 + velocity.second * kLookAhead;
  auto index = monitor_at(monitors, aim_x, aim_y);
  if (!index) return std::nullopt;
  const MonitorInfo& m = monitors[*index];
  const auto [w, h] = corner_size(m.scale, aspect);
  const double margin = kMargin * m.scale;
  return Landing{*index, ScreenRect{place(m.work.x, m.work.width, w, margin, aim_x),
                                    place(m.work.y, m.work.height, h, margin, aim_y), w, h}};
}

ScreenRect glide(const ScreenRect& from, const ScreenRect& to, double p) {
  p = std::clamp(p, 0.0, 1.0);
  // Fast at first, then slowing: halfway in time e is 0.875, so 100 to 500 stands at 450.
  const double e = 1 - std::pow(1 - p, 3);
  auto mix = [&](double a, double b) { return std::round(a + (b - a) * e); };
  return ScreenRect{mix(from.x, to.x), mix(from.y, to.y), mix(from.width, to.width), mix(from.height, to.height)};
}

// Compares by position, so the same monitors in another order count as a change.
bool same_monitors(std::span<const MonitorInfo> a, std::span<const MonitorInfo> b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto &x = a[i], &y = b[i];
    if (!(x.scale == y.scale && x.bounds == y.bounds && x.work == y.work && x.name == y.name)) return false;
  }
  return true;
}

}  // namespace varopane::client::corner_window
