// `light DISPLAY [X,Y ...]`: how bright a display's desktop image is, in nits: its HDR state and
// SDR white level, the pixels at given points and the brightest of a coarse grid, read from one
// desktop image in 16-bit floats (scRGB) where the display gives them, else 8-bit sRGB.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "host/desktop/tools.h"

namespace varopane::host::light {

// One desktop image, tightly packed: 8 bytes a pixel (R, G, B, A halves) or 4 (B, G, R, A).
struct Pixels {
  uint32_t width = 0, height = 0;
  bool fp16 = false;
  std::vector<uint8_t> bytes;
};

struct Nits {
  float red = 0, green = 0, blue = 0;
  // BT.709 luminance.
  float luminance() const { return 0.2126f * red + 0.7152f * green + 0.0722f * blue; }
};

// The brightest sample so far: its column, luminance and row.
struct Sample {
  uint32_t x = 0;
  float luminance = 0;
  uint32_t y = 0;
};

// IEEE half precision; exponent 31 reads as infinity of its sign, a NaN included.
float half_to_float(uint16_t h);
// An FP16 pixel: each channel x 80 (scRGB 1.0 is 80 nits).
Nits scrgb_pixel_nits(const Pixels& p, uint32_t x, uint32_t y);
// An 8-bit pixel through the sRGB curve, white being 80 nits.
Nits srgb_pixel_nits(const Pixels& p, uint32_t x, uint32_t y);
// Every fourth column of row y; a sample replaces the best only when strictly brighter.
Sample brightest_in_row(const Pixels& p, uint32_t y, Sample best);

[[nodiscard]] varo::Status run(std::span<const std::string> args, const tools::ToolPlatform& platform);
[[nodiscard]] varo::Status light_command(std::span<const std::string> args);

}  // namespace varopane::host::light
