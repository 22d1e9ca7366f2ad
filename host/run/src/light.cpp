// The light command: one frame through the capture layer, read as scRGB or sRGB.
#include "host/run/light.h"

#include <fmt/format.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <ostream>

#include "base/scope_guard.h"
#include "base/text.h"
#include "host/system/command_options.h"
#include "host/desktop/displays.h"
#include "platform/x11/display_capture.h"
#include "platform/x11/display_config.h"

namespace varopane::host::light {

// Prints how bright one display's desktop image is, in nits. The run checks its words before it
// touches the display, reports the HDR state and white level, then takes a single frame and copies
// it into a tightly packed buffer, so the frame can be given back before any pixel is read. From
// there each pixel goes through one of two converters, picked by the buffer's format flag, and
// comes out as nits per channel. The asked points are printed first, then the brightest sample of
// a grid of every fourth column and row.
float half_to_float(uint16_t h) {
  bool negative = h & 0x8000;
  int exponent = (h >> 10) & 0x1f;
  int fraction = h & 0x3ff;
  float v;
  // Exponent 0 has no implied leading 1, so zero and the tiny values below 2^-14 come out here.
  // Otherwise the 1 is added and the bias of 15 taken off: 0x4100 has exponent 16 and fraction
  // 256, giving 1.25 x 2 = 2.5.
  if (exponent == 0) v = std::ldexp(float(fraction) / 1024.0f, -14);
  else if (exponent == 31) v = std::numeric_limits<float>::infinity();
  else v = std::ldexp(1.0f + float(fraction) / 1024.0f, exponent - 15);
  return negative ? -v : v;
}

Nits scrgb_pixel_nits(const Pixels& p, uint32_t x, uint32_t y) {
  // Widened before the multiplication, so a large image cannot wrap the offset in 32 bits.
  size_t i = (size_t(y) * p.width + x) * 8;
  auto channel = [&](size_t c) {
    // The low byte comes first: 00 3C reads as 0x3C00, which is 1.0 and so 80 nits.
    uint16_t h = uint16_t(p.bytes[i + c * 2] | (p.bytes[i + c * 2 + 1] << 8));
    return half_to_float(h) * 80.0f;
  };
  return Nits{channel(0), channel(1), channel(2)};
}

Nits srgb_pixel_nits(const Pixels& p, uint32_t x, uint32_t y) {
  size_t i = (size_t(y) * p.width + x) * 4;
  auto channel = [](uint8_t byte) {
    double v = byte / 255.0;
    // The curve is linear near black: byte 10 (0.039) takes the first branch, byte 11 (0.043) the
    // power. Byte 128 gives about 0.216, so 17 nits, far less than half of white.
    double linear = v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    return float(linear * 80.0);
  };
  // The bytes lie blue first, so red is read from offset 2; alpha is not used.
  return Nits{channel(p.bytes[i + 2]), channel(p.bytes[i + 1]), channel(p.bytes[i])};
}

namespace {

Nits pixel_nits(const Pixels& p, uint32_t x, uint32_t y) {
  return p.fp16 ? scrgb_pixel_nits(p, x, y) : srgb_pixel_nits(p, x, y);
}

const char* kUsage = "light DISPLAY [X,Y ...]";

struct Point {
  int32_t x = 0, y = 0;
};

varo::Result<Point> parse_point(const std::string& word) {
  auto comma = word.find(',');
  if (comma == std::string::npos) return varo::fail(kUsage);
  auto x = main::parse_i32(varo::trim_white_space(std::string_view(word).substr(0, comma)));
  auto y = main::parse_i32(varo::trim_white_space(std::string_view(word).substr(comma + 1)));
  if (!x || !y) return varo::fail(kUsage);
  return Point{*x, *y};
}

}  // namespace

// The caller carries the best sample from row to row. As it starts at luminance 0 in the corner, a
// wholly black image reports 0 nits at the display's top left.
Sample brightest_in_row(const Pixels& p, uint32_t y, Sample best) {
  for (uint32_t x = 0; x < p.width; x += 4) {
    float l = pixel_nits(p, x, y).luminance();
    if (l > best.luminance) best = Sample{x, l, y};
  }
  return best;
}

varo::Status run(std::span<const std::string> args, const tools::ToolPlatform& platform) {
  if (args.empty()) return varo::fail(kUsage);
  auto id = main::parse_u32(args[0]);
  if (!id) return varo::fail(kUsage);
  std::vector<Point> points;
  for (size_t i = 1; i < args.size(); ++i) {
    auto p = parse_point(args[i]);
    if (!p) return std::move(p).error();
    points.push_back(*p);
  }
  auto list = tools::list_displays_of(platform);
  if (!list) return std::move(list).error();
  const HostDisplay* d = displays::find(*list, *id);
  if (!d) return varo::fail("no display " + std::to_string(*id));

  auto& config = *platform.config;
  // These two values stand when the display has no target or its query fails; neither stops the
  // command.
  const char* hdr = "off";
  std::string white = "unknown";
  if (auto target = config.find_target(d->device_name)) {
    if (auto flags = config.advanced_colour(*target); flags && (*flags & varoplatform::colour_flags::enabled))
      hdr = "on";
  }
  if (auto target = config.find_target(d->device_name)) {
    if (auto level = config.sdr_white_level(*target))
      white = fmt::format("{:.0f} nits", varoplatform::sdr_white_nits(*level));
  }
  auto& print = tools::out(platform);
  print << fmt::format("{} {}: HDR {}, SDR white {}\n", d->id, d->friendly_name, hdr, white);

  auto output = platform.capture->find_output(d->adapter_index, d->output_index);
  if (!output) return std::move(output).error();
  // 16-bit floats first; the system falls back to 8 bits where it has no other.
  auto dup = platform.capture->duplicate(*output, true);
  if (!dup) {
    auto sdr = platform.capture->duplicate(*output, false);
    if (!sdr) return std::move(sdr).error().context("the display cannot be duplicated");
    dup = std::move(sdr);
  }
  auto& duplication = **dup;

  varo::Clock& clock = *platform.clock;
  auto began = clock.now();
  std::optional<varoplatform::DesktopImage> image;
  // Each wait lasts up to 500 ms, and a failed one is tried again until 5 seconds have passed
  // since the first; the last reason then goes into the error.
  while (!image) {
    auto got = duplication.acquire_next_frame(std::chrono::milliseconds(500));
    std::string why;
    if (!got) why = got.error().text();
    else if (got->kind == varoplatform::AcquireKind::timeout) why = "the wait timed out";
    else if (got->kind == varoplatform::AcquireKind::access_lost) why = "the duplication was lost";
    if (!why.empty()) {
      if (clock.now() - began < std::chrono::seconds(5)) continue;
      return varo::fail("no desktop image (nothing on the display changed in 5 s?): " + why);
    }
    // A frame can arrive without an image; it is given back before the next one is asked for.
    if (!got->frame.image) {
      duplication.release_frame();
      continue;
    }
    image = got->frame.image;
  }
  // Covers an early exit, such as a failed allocation below; the normal path releases as soon as
  // the copy is done.
  varo::ScopeGuard release([&] { duplication.release_frame(); });

  Pixels px;
  px.width = image->width;
  px.height = image->height;
  px.fp16 = image->format == varoplatform::DesktopFormat::rgba16f;
  size_t row = size_t(px.width) * (px.fp16 ? 8 : 4);
  px.bytes.resize(row * px.height);
  // Copied row by row because the source stride may be longer than a row, while the pixel readers
  // index by width alone.
  for (uint32_t y = 0; y < px.height; ++y) std::memcpy(px.bytes.data() + y * row, image->data + y * image->stride, row);
  release.run_now();

  print << fmt::format("desktop image: {}x{}, {}\n", px.width, px.height, px.fp16 ? "FP16 (scRGB)" : "8-bit (SDR)");
  for (auto& p : points) {
    // Points are desktop coordinates, made relative to the display: with its left edge at 1920, x
    // 2000 becomes column 80. The 64-bit difference cannot overflow, and the range check must come
    // before the casts to unsigned below.
    int64_t x = int64_t(p.x) - d->left, y = int64_t(p.y) - d->top;
    if (x < 0 || y < 0 || x >= int64_t(px.width) || y >= int64_t(px.height)) {
      print << fmt::format("({}, {}): not on this display\n", p.x, p.y);
      continue;
    }
    Nits n = pixel_nits(px, uint32_t(x), uint32_t(y));
    print << fmt::format("({}, {}): {:.0f} nits (red {:.0f}, green {:.0f}, blue {:.0f})\n", p.x, p.y, n.luminance(),
                         n.red, n.green, n.blue);
  }
  Sample best;
  for (uint32_t y = 0; y < px.height; y += 4) best = brightest_in_row(px, y, best);
  print << fmt::format("brightest: {:.0f} nits at ({}, {})\n", best.luminance, int64_t(d->left) + best.x,
                       int64_t(d->top) + best.y);
  return varo::ok();
}

varo::Status light_command(std::span<const std::string> args) { return tools::finish(run(args, tools::linux_platform())); }

}  // namespace varopane::host::light
