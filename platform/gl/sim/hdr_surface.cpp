// The simulated HDR surface: textures in memory, every step counted.
#include "platform/gl/hdr_surface.h"

namespace varoplatform {

// Stands in for a display's HDR surface with plain memory: resizes, blits and presents are only
// noted in record_, while picture bytes really move. make_textures sizes the buffers, map_staging
// lends out the staging one, and unmap_and_copy carries it into the recorded texture.
bool monitor_hdr(uint64_t) { return false; }

varo::Status SimHdrSurface::use_hdr10() {
  if (!hdr10_) return varo::fail("the swap chain cannot show HDR10");
  return varo::ok();
}

varo::Status SimHdrSurface::resize(int32_t, int32_t) {
  ++record_.resizes;
  return varo::ok();
}

varo::Status SimHdrSurface::make_textures(uint32_t width, uint32_t height) {
  ++record_.texture_pairs;
  record_.texture_width = width;
  record_.texture_height = height;
  // Rows padded the way a driver pads them, so that copies must mind the pitch.
  record_.row_pitch = (size_t(width) * 2 + 255) / 256 * 256;
  // Half as many rows again follow the first height rows: at 100 by 50 the pitch is 256, which is
  // 200 bytes rounded up, and the buffer is 256 * 75 = 19200 bytes.
  staging_.assign(record_.row_pitch * (size_t(height) + height / 2), 0);
  record_.texture = staging_;
  return varo::ok();
}

varo::Result<MappedTexture> SimHdrSurface::map_staging() {
  if (staging_.empty()) return varo::fail("no texture");
  mapped_ = true;
  return MappedTexture{staging_.data(), record_.row_pitch};
}

void SimHdrSurface::unmap_and_copy() {
  // Without a map since the last copy nothing is copied, so the texture keeps its earlier content.
  if (!mapped_) return;
  mapped_ = false;
  record_.texture = staging_;
}

varo::Status SimHdrSurface::make_processor(uint32_t in_width, uint32_t in_height, int32_t out_width,
                                           int32_t out_height) {
  ++record_.processors;
  record_.processor_in_width = in_width;
  record_.processor_in_height = in_height;
  record_.processor_out_width = out_width;
  record_.processor_out_height = out_height;
  return varo::ok();
}

varo::Status SimHdrSurface::blit(const PixelRect& source, const PixelRect& destination) {
  record_.blits.emplace_back(source, destination);
  return varo::ok();
}

varo::Status SimHdrSurface::present() {
  ++record_.presents;
  return varo::ok();
}

varo::Status SimHdrSurface::clear_black_and_present() {
  ++record_.black_frames;
  ++record_.presents;
  return varo::ok();
}

}  // namespace varoplatform
