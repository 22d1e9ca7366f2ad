// The test pattern's drawing (8-bit NV12 with BT.601 levels, 10-bit P010 with BT.2020 and PQ
// levels) and its thread, which paces pictures at the frame rate and never sends a burst.
#include "host/picture/pattern.h"

#include <algorithm>
#include <cstring>
#include <cmath>
#include <thread>

#include "protocol/clock_sync.h"

namespace varopane::host::pattern {

namespace {

std::atomic<bool> noise_on{false};

const std::vector<Rgb8> kBars8 = {{235, 235, 235}, {235, 235, 16}, {16, 235, 235}, {16, 235, 16},
                                  {235, 16, 235},  {235, 16, 16},  {16, 16, 235},  {24, 24, 24}};
const std::vector<RgbF> kBarsHdr = {{1, 1, 1}, {1, 1, 0}, {0, 1, 1}, {0, 1, 0},
                                    {1, 0, 1}, {1, 0, 0}, {0, 0, 1}, {0.1, 0.1, 0.1}};
constexpr Ycc10 kA = {573, 512, 512};
constexpr Ycc10 kB = {703, 512, 512};
constexpr Ycc10 kK = {64, 512, 512};

// The shapes both pictures share.
struct Geometry {
  uint32_t w, h;
  uint64_t n;
  uint32_t s, c;
  int64_t box_right;
  uint32_t box_top;

  Geometry(uint32_t width, uint32_t height, uint64_t number) : w(width), h(height), n(number) {
    s = std::max(h / 6, 16u);
    c = std::max(w / 40, 8u);
    box_right = int64_t((8 * n) % (uint64_t(w) + s));
    box_top = h / 2 - s / 2;
  }
  bool in_box(uint32_t x, uint32_t y) const {
    return int64_t(x) >= box_right - int64_t(s) && int64_t(x) < box_right && y >= box_top && y < box_top + s;
  }
  bool in_number(uint32_t x, uint32_t y) const { return y >= c && y < 2 * c && x >= c && x < 33 * c; }
  bool bit(uint32_t x) const { return (n >> (31 - (x - c) / c)) & 1; }
  uint32_t bar(uint32_t x) const { return uint32_t(8ull * x / w); }
};

int32_t round_half_away(double v) { return int32_t(v < 0 ? -std::floor(-v + 0.5) : std::floor(v + 0.5)); }

void put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}

}  // namespace

void set_noise(bool on) { noise_on = on; }
bool noise() { return noise_on; }

std::vector<Ycc8> to_ycbcr8(const std::vector<Rgb8>& rgb) {
  std::vector<Ycc8> out;
  for (auto& [r8, g8, b8] : rgb) {
    float r = r8, g = g8, b = b8;
    float y = 0.257f * r + 0.504f * g + 0.098f * b + 16;
    float cb = -0.148f * r - 0.291f * g + 0.439f * b + 128;
    float cr = 0.439f * r - 0.368f * g - 0.071f * b + 128;
    auto q = [](float v) { return uint8_t(std::clamp(round_half_away(v), 0, 255)); };
    out.push_back({q(y), q(cb), q(cr)});
  }
  return out;
}

std::vector<Ycc10> to_pq10(const std::vector<RgbF>& rgb) {
  constexpr double m1 = 0.1593017578125, m2 = 78.84375;
  auto pq = [](double v) {
    double l = std::clamp(v * 152.25 / 10000, 0.0, 1.0);
    double p = std::pow(l, m1);
    return std::pow((0.8359375 + 18.8515625 * p) / (1 + 18.6875 * p), m2);
  };
  std::vector<Ycc10> out;
  for (auto& [r, g, b] : rgb) {
    double er = pq(r), eg = pq(g), eb = pq(b);
    double y = 0.2627 * er + 0.678 * eg + 0.0593 * eb;
    double cb = (eb - y) / 1.8814;
    double cr = (er - y) / 1.4746;
    auto q = [](double v) { return uint16_t(std::clamp(round_half_away(v), 0, 65535)); };
    out.push_back({q(y * 876 + 64), q(cb * 896 + 512), q(cr * 896 + 512)});
  }
  return out;
}

// Drawn a row at a time from tables per column (the bars do not change down the picture), with
// the box and the number written over them: a 1080p picture takes a fraction of the time a
// pixel-by-pixel test took, which left the encoder's threads more of the machine.
std::vector<uint8_t> draw_sdr(uint32_t w, uint32_t h, uint64_t n) {
  std::vector<uint8_t> out(size_t(w) * h * 3 / 2, 0);
  if (w == 0 || h == 0) return out;
  auto bars = to_ycbcr8(kBars8);
  Geometry g(w, h, n);
  uint32_t phase = uint32_t((n / 2) % 40);
  std::vector<int16_t> bar_y(w);
  for (uint32_t x = 0; x < w; ++x) bar_y[x] = bars[g.bar(x)][0];
  // The columns of the box and of the number, clipped to the picture.
  const uint32_t box_from = uint32_t(std::clamp<int64_t>(g.box_right - int64_t(g.s), 0, w));
  const uint32_t box_to = uint32_t(std::clamp<int64_t>(g.box_right, 0, w));
  const uint32_t num_from = std::min(g.c, w), num_to = uint32_t(std::min<uint64_t>(33ull * g.c, w));
  for (uint32_t y = 0; y < h; ++y) {
    uint8_t* row = out.data() + size_t(y) * w;
    int ramp = int((40ull * y / h + phase) % 40) - 20;
    for (uint32_t x = 0; x < w; ++x) row[x] = uint8_t(std::clamp(bar_y[x] + ramp, 16, 235));
    if (y >= g.c && y < 2 * g.c)
      for (uint32_t x = num_from; x < num_to; ++x) row[x] = g.bit(x) ? 235 : 16;
    if (y >= g.box_top && y < g.box_top + g.s)
      for (uint32_t x = box_from; x < box_to; ++x) row[x] = 235;
  }
  if (noise()) {
    uint64_t s = ((n + 1) * 0x9E3779B97F4A7C15ull) | 1;
    for (size_t i = 0, end = size_t(w) * h; i < end; ++i) {
      s ^= s << 13;
      s ^= s >> 7;
      out[i] = uint8_t(std::clamp(int(out[i]) + int(s & 15) - 8, 16, 235));
      s ^= s << 17;
    }
  }
  uint8_t* uv = out.data() + size_t(w) * h;
  // One chroma row of bars, copied to every row; the box and the number are neutral.
  std::vector<uint8_t> chroma(w);
  for (uint32_t k = 0; k < w / 2; ++k) {
    chroma[2 * k] = bars[g.bar(2 * k)][1];
    chroma[2 * k + 1] = bars[g.bar(2 * k)][2];
  }
  for (uint32_t r = 0; r < h / 2; ++r) {
    uint8_t* row = uv + size_t(r) * w;
    std::memcpy(row, chroma.data(), w);
    const uint32_t y = 2 * r;
    for (uint32_t k = 0; k < w / 2; ++k) {
      const uint32_t x = 2 * k;
      bool in_rows = (y >= g.c && y < 2 * g.c) || (y >= g.box_top && y < g.box_top + g.s);
      if (!in_rows) break;
      if (g.in_box(x, y) || g.in_number(x, y)) row[2 * k] = row[2 * k + 1] = 128;
    }
  }
  return out;
}

std::vector<uint8_t> draw_hdr(uint32_t w, uint32_t h, uint64_t n) {
  std::vector<uint8_t> out(size_t(w) * h * 3, 0);
  if (w == 0 || h == 0) return out;
  auto bars = to_pq10(kBarsHdr);
  Geometry g(w, h, n);
  uint32_t q = std::max(h / 4, 16u);
  uint32_t three_quarters = uint32_t(3ull * h / 4);
  uint32_t patch_top = three_quarters - q / 2;
  int64_t left0 = int64_t(w / 2) - q - q / 4, left1 = int64_t(w / 2) - q / 4;
  int64_t right0 = int64_t(w / 2) + q / 4, right1 = right0 + q;
  auto colour = [&](uint32_t x, uint32_t y) -> Ycc10 {
    if (g.in_box(x, y)) return kA;
    if (g.in_number(x, y)) return g.bit(x) ? kA : kK;
    if (y >= patch_top && y < patch_top + q) {
      if (int64_t(x) >= left0 && int64_t(x) < left1) return kA;
      if (int64_t(x) >= right0 && int64_t(x) < right1) return kB;
    }
    return bars[g.bar(x)];
  };
  for (uint32_t y = 0; y < h; ++y) {
    uint8_t* row = out.data() + size_t(y) * w * 2;
    for (uint32_t x = 0; x < w; ++x) put16(row + 2 * x, uint16_t(colour(x, y)[0] * 64));
  }
  uint8_t* uv = out.data() + size_t(w) * h * 2;
  for (uint32_t r = 0; r < h / 2; ++r) {
    uint8_t* row = uv + size_t(r) * w * 2;
    for (uint32_t k = 0; k < w / 2; ++k) {
      auto c = colour(2 * k, 2 * r);
      put16(row + 4 * k, uint16_t(c[1] * 64));
      put16(row + 4 * k + 2, uint16_t(c[2] * 64));
    }
  }
  return out;
}

NextPicture next_picture(uint64_t sent, uint32_t frame_rate, std::chrono::nanoseconds elapsed) {
  uint64_t r = std::max(frame_rate, 1u);
  uint64_t n = sent + 1;
  // next = start + n / r seconds, in nanoseconds; long double keeps it exact enough for years.
  long double next_ns = (long double)n * 1e9L / r;
  long double now_ns = elapsed.count();
  if (next_ns > now_ns) return {n, std::chrono::nanoseconds(int64_t(next_ns - now_ns))};
  long double due = std::floor(now_ns * r / 1e9L);
  if (due < 0) due = 0;
  if (due >= 18446744073709551615.0L) return {UINT64_MAX, std::chrono::nanoseconds(0)};
  return {uint64_t(due), std::chrono::nanoseconds(0)};
}

void thread_main(PatternStart start) {
  // The stream opens the sink a moment after this thread starts: the first picture is drawn
  // then, rather than drawn for nobody and followed a whole frame interval later.
  while (!start.cells->stop.load() && !start.sink.is_open()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto t0 = MonoClock::now();
  uint64_t n = 0;
  while (!start.cells->stop.load()) {
    Picture p;
    p.pixels = start.hdr ? draw_hdr(start.width, start.height, n) : draw_sdr(start.width, start.height, n);
    int64_t wall = varoproto::clock::now_micros();
    p.time_us = wall > 0 ? uint64_t(wall) : 0;
    p.captured_at = MonoClock::now();
    start.sink.send(std::move(p));
    auto next = next_picture(n, start.frame_rate, MonoClock::now() - t0);
    n = next.number;
    // Sleep in short steps so that a stop is seen within a few milliseconds even at 1 fps.
    auto until = MonoClock::now() + next.wait;
    while (!start.cells->stop.load()) {
      auto left = until - MonoClock::now();
      if (left <= std::chrono::nanoseconds(0)) break;
      std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(left, std::chrono::milliseconds(20)));
    }
  }
}

}  // namespace varopane::host::pattern
