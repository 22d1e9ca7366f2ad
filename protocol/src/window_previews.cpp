// Window preview edge, picture size and the JPEG quality ladder.
#include "protocol/window_previews.h"

#include <algorithm>
#include <cmath>

namespace varoproto::window_previews {

// Bounds the size and weight of window previews: the edge limit feeds picture_size, and
// encode_within_limits tries JPEG qualities in turn until a picture is small enough.
std::int64_t max_edge(std::optional<std::int64_t> asked) {
  return asked ? std::clamp<std::int64_t>(*asked, 64, 320) : 320;
}

std::optional<PixelSize> picture_size(PixelSize rect, PixelSize frame, std::int64_t edge) {
  if (rect.width > kMaxWindowSide || rect.height > kMaxWindowSide) return std::nullopt;
  if (frame.width <= 0 || frame.height <= 0) return std::nullopt;
  const double longest = static_cast<double>(std::max(frame.width, frame.height));
  // The cap of 1.0 prevents enlarging. A 1920 by 1080 frame with edge 320 gets a factor of 1/6,
  // giving 320 by 180.
  const double factor = std::min(1.0, static_cast<double>(edge) / longest);
  auto side = [&](std::int64_t v) {
    return std::max<std::int64_t>(static_cast<std::int64_t>(std::round(static_cast<double>(v) * factor)), 1);
  };
  return PixelSize{side(frame.width), side(frame.height)};
}

std::optional<Bytes> encode_within_limits(const std::function<std::optional<Bytes>(int quality)>& encode) {
  std::optional<Bytes> last;
  for (int quality : kJpegQualities) {
    last = encode(quality);
    if (!last) return std::nullopt;
    if (last->size() <= kPreferredJpegBytes) return last;
  }
  // No quality met the preferred size, so the last attempt is held to kMaxJpegBytes instead.
  if (last->size() <= kMaxJpegBytes) return last;
  return std::nullopt;
}

}  // namespace varoproto::window_previews
