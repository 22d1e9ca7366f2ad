// A decoded 8-bit 4:2:0 picture as its two planes (NV12), and its conversion to RGBA on the
// processor: BT.709 at studio levels in exact integer arithmetic, the same numbers the window's
// shader computes on the graphics side.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace varoplatform {

// The luma plane from the first byte (`height` rows or more of `stride` bytes), then from
// `chroma_offset` the chroma plane: (height + 1) / 2 rows of `stride` bytes, U and V
// alternating, one pair for each two pixels across and two rows down.
struct YuvPlanes {
  std::vector<uint8_t> bytes;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t stride = 0;
  uint64_t chroma_offset = 0;
};

// Whether the planes' bytes hold every pixel and chroma pair the size asks for.
bool planes_fit(const YuvPlanes& planes);

// One row: Y at x, U and V of the pair x belongs to, into red, green, blue, alpha 255. With
// `high_bytes` each sample is a 16-bit little-endian word of which the high byte counts (P010).
// D = 1192 Y - 19072; red (D + 1836 V') >> 10, green (D - 546 V' - 218 U') >> 10,
// blue (D + 2163 U') >> 10, clamped (U' = U - 128, V' = V - 128).
void yuv_row_to_rgba(const uint8_t* y_row, const uint8_t* chroma_row, uint32_t width, uint8_t* out);
void yuv16_row_to_rgba(const uint8_t* y_row, const uint8_t* chroma_row, uint32_t width, uint8_t* out);

// The whole picture as width * height RGBA pixels; none when the planes do not fit.
std::optional<std::vector<uint8_t>> yuv_to_rgba(const YuvPlanes& planes);

}  // namespace varoplatform
