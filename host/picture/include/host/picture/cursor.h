// The pointer's shape as the client draws it: the shape's images turned into an RGBA PNG with
// its size and hot spot, monochrome shapes included (inverting pixels become white with a
// dark outline, since RGBA cannot invert).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/x11/display_capture.h"

namespace varopane::host {

struct PointerImage {
  std::vector<uint8_t> png;  // 8-bit RGBA
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t hot_x = 0;
  uint32_t hot_y = 0;
};

namespace cursor {

// A bitmap of a usable size (1 to 512 wide, 1 to 1024 high) with all its pixels; else none.
std::optional<varoplatform::PointerBitmap> read_bitmap(const std::optional<varoplatform::PointerBitmap>& bitmap);

// The image of a shape that the pointer source named; none when it cannot be made.
std::optional<PointerImage> pointer_shape(varoplatform::PointerSource& source, uint64_t shape);
std::optional<PointerImage> image_of(const varoplatform::PointerIcon& icon);

// Where the pointer lies on an area (a display, or the part of it that is streamed): fractions
// of its width and height, and those fractions as the wire's 0 to 65535, clamped.
struct PointerPlace {
  double nx = 0;
  double ny = 0;
  uint16_t x = 0;
  uint16_t y = 0;
  bool on_area = false;  // both fractions within 0 and 1, ends included
};
std::optional<PointerPlace> place_on(const varoplatform::DisplayOutput& area, int32_t x, int32_t y);

// RGBA bytes, top row first, as a PNG; none when the encoder fails.
std::optional<std::vector<uint8_t>> encode_png(const std::vector<uint8_t>& rgba, uint32_t width, uint32_t height);
// RGB bytes, top row first, as an 8-bit RGB PNG; none when the encoder fails.
std::optional<std::vector<uint8_t>> encode_png_rgb(const std::vector<uint8_t>& rgb, uint32_t width, uint32_t height);
// Grey bytes, top row first, as an 8-bit greyscale PNG; none when the encoder fails.
std::optional<std::vector<uint8_t>> encode_png_gray(const std::vector<uint8_t>& gray, uint32_t width, uint32_t height);

}  // namespace cursor
}  // namespace varopane::host