// The put-away corner's geometry: the small window's size on a monitor, which corner it goes
// to, where a fling lands, how it glides there, and whether the monitors changed. Screen pixels
// throughout; nothing here touches a window.
#pragma once

#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "platform/x11/window_ops.h"
#include "client/book/corner.h"

namespace varopane::client::corner_window {

inline constexpr double kDefaultAspect = 16.0 / 9.0;
inline constexpr double kLongSide = 320;   // times the monitor's scale
inline constexpr double kMargin = 20;      // times the monitor's scale, from the work area's edges
inline constexpr double kLookAhead = 0.35; // seconds of a fling's speed added to the window's centre
inline constexpr double kSampleWindow = 0.1;
inline constexpr double kAnimation = 0.3;

// The aspect used: the given one when finite and above 0.1, else 16/9.
double usable_aspect(double aspect);
// The small window's width and height on a monitor of that scale.
std::pair<double, double> corner_size(double scale, double aspect);

// Where the small window goes: on the remembered corner's monitor (by name) when it is there,
// else on the monitor nearest the window's centre; in the remembered corner, else the bottom
// right one. None without monitors.
std::optional<varoplatform::ScreenRect> corner_rect(std::span<const varoplatform::MonitorInfo> monitors,
                                                    const std::optional<varopane::client::book::Corner>& remembered,
                                                    const varoplatform::ScreenRect& window, double aspect);

// The monitor that holds the point, else the nearest; none without monitors.
std::optional<size_t> monitor_at(std::span<const varoplatform::MonitorInfo> monitors, double x, double y);

// The corner a window rectangle lies in on a monitor (its middle against the work area's).
varopane::client::book::Corner corner_of(const varoplatform::MonitorInfo& monitor, const varoplatform::ScreenRect& window);

struct Sample {
  double x = 0, y = 0, t = 0;  // screen pixels, seconds
};
// Pixels a second over the samples: zero without samples, when they span 0.01 s or less, or
// when the last one is 0.05 s old or more at `now`.
std::pair<double, double> fling_velocity(std::span<const Sample> samples, double now);

// Where a let-go window lands: the monitor under its centre moved on by the speed for 0.35 s,
// and on each axis the far side when that aim lies beyond the work area's middle, else the near
// side. None without monitors; the index is the monitor's.
struct Landing {
  size_t monitor = 0;
  varoplatform::ScreenRect rect;
};
std::optional<Landing> landing(std::span<const varoplatform::MonitorInfo> monitors, const varoplatform::ScreenRect& window,
                               std::pair<double, double> velocity, double aspect);

// The glide's rectangle at progress p (0..1), ease-out cubic, each value rounded.
varoplatform::ScreenRect glide(const varoplatform::ScreenRect& from, const varoplatform::ScreenRect& to, double p);

// Pair by pair the same scale, bounds, work area and name (a not-a-number never matches).
bool same_monitors(std::span<const varoplatform::MonitorInfo> a, std::span<const varoplatform::MonitorInfo> b);

}  // namespace varopane::client::corner_window
