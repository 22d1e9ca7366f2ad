// The host's small pictures as the window shows them: pointer images (PNG) and display
// previews (JPEG), decoded into 8-bit RGBA. A peer's bytes: anything that does not decode, or
// decodes larger than the limit, is refused.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace varopane::client::images {

struct Rgba {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> pixels;  // width * height * 4
};

// Neither side may exceed this many pixels.
inline constexpr uint32_t kMaxSide = 4096;

// An 8-bit RGBA PNG (colour type 6) and nothing else.
std::optional<Rgba> decode_png(std::span<const uint8_t> bytes);
// A JPEG of any colour space, as RGBA.
std::optional<Rgba> decode_jpeg(std::span<const uint8_t> bytes);

}  // namespace varopane::client::images
