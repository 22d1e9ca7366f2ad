// Zoom steps, panning after the host's pointer, and the streamed region's fit.
#include "client/book/zoom.h"

#include <cmath>

namespace varopane::client::book {
namespace {

constexpr double kMoved = 1e-9;

// A clamp into lo..hi that turns NaN into lo, so a broken input never leaves a NaN behind in
// the view (it would travel on in every region request).
double clamp(double v, double lo, double hi) {
  if (std::isnan(v) || v < lo) return lo;
  return v > hi ? hi : v;
}

bool moved(double a, double b) { return !(std::fabs(a - b) <= kMoved); }

}  // namespace

bool Zoom::zoom_by(double power, double ax, double ay, double px, double py) {
  double s = clamp(scale * std::pow(1.25, power), 1, kMaxScale);
  if (s <= kUnzoomed) s = 1;
  const double v = 1 / s;
  px = clamp(px, 0, 1);
  py = clamp(py, 0, 1);
  const double ox = clamp(ax - v * px, 0, 1 - v);
  const double oy = clamp(ay - v * py, 0, 1 - v);
  const bool changed = moved(s, scale) || moved(ox, origin_x) || moved(oy, origin_y);
  scale = s;
  origin_x = ox;
  origin_y = oy;
  return changed;
}

bool Zoom::reset() {
  const bool changed = moved(scale, 1) || moved(origin_x, 0) || moved(origin_y, 0);
  *this = Zoom{};
  return changed;
}

bool Zoom::follow(double prev_x, double prev_y, double x, double y) {
  if (!zoomed()) return false;
  const double v = 1 / scale;
  const double m = 1 - v;
  const double t = 0.04 * v;
  const auto axis = [&](double origin, double prev, double now) {
    origin = clamp(origin + (now - prev) * m, 0, m);
    if (now < origin + t) origin = now - t;
    else if (now > origin + v - t) origin = now - v + t;
    return clamp(origin, 0, m);
  };
  const double ox = axis(origin_x, prev_x, x);
  const double oy = axis(origin_y, prev_y, y);
  const bool changed = moved(ox, origin_x) || moved(oy, origin_y);
  origin_x = ox;
  origin_y = oy;
  return changed;
}

std::optional<varoproto::Region> Zoom::overview() const {
  if (!zoomed()) return std::nullopt;
  const double b = 1.5 / scale;
  if (b >= 0.999) return std::nullopt;
  return varoproto::Region{clamp(origin_x - 0.25 / scale, 0, 1 - b), clamp(origin_y - 0.25 / scale, 0, 1 - b), b, b};
}

bool Zoom::overview_hit(const varoproto::Region& region) const {
  if (std::optional<varoproto::Region> wanted = overview()) {
    const double v = 1 / scale;
    // Covering the view means starting at or before its top-left (the overview itself starts
    // a quarter view before it) and ending at or after its bottom-right.
    return region.x <= origin_x + 0.0005 && region.y <= origin_y + 0.0005 &&
           region.x + region.width + 0.0005 >= origin_x + v && region.y + region.height + 0.0005 >= origin_y + v &&
           region.width <= 1.34 * wanted->width;
  }
  return region.width >= 0.999;
}

}  // namespace varopane::client::book
