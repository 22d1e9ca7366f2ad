// The HDR picture window: HDR10 pictures shown by a surface of their own beneath the main
// window, which stays transparent where the picture shows. The view keeps its textures until
// the picture's size changes, its processor until the texture or window size changes.
#pragma once

#include <memory>
#include <optional>

#include "base/error.h"
#include "client/picture/decoder.h"
#include "platform/gl/hdr_surface.h"

namespace varopane::client {

class HdrView {
 public:
  // Puts the surface into HDR10 and shows a black first frame.
  [[nodiscard]] static varo::Result<std::unique_ptr<HdrView>> open(std::unique_ptr<varoplatform::HdrSurface> surface);

  // Copies the visible width x height of the decoder's picture into the texture (studio range).
  // Refused, leaving the previous picture, with "a P010 picture of {bytes} bytes does not fit
  // {stride}x{height}" when the picture's own planes do not hold what is asked.
  [[nodiscard]] varo::Status write_p010(const P010Picture& picture, uint64_t width, uint64_t height);
  // Scales the source part of the picture into the destination part of the window and shows it.
  [[nodiscard]] varo::Status present(const varoplatform::PixelRect& source, const varoplatform::PixelRect& destination);
  [[nodiscard]] varo::Status show_black();

 private:
  explicit HdrView(std::unique_ptr<varoplatform::HdrSurface> surface) : surface_(std::move(surface)) {}

  std::unique_ptr<varoplatform::HdrSurface> surface_;
  std::pair<int32_t, int32_t> size_{0, 0};
  std::optional<std::pair<uint32_t, uint32_t>> texture_size_;
  std::pair<uint64_t, uint64_t> picture_size_{0, 0};
  std::optional<std::pair<std::pair<uint32_t, uint32_t>, std::pair<int32_t, int32_t>>> processor_for_;
};

}  // namespace varopane::client
