// The rules of a window's preview picture: the longest edge a request may ask for, the
// picture's size from the window's frame, and the JPEG quality steps with their byte limits.
#pragma once

#include "protocol/bytes.h"
#include "protocol/session_setup.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

namespace varoproto::window_previews {

// A request's `maxEdge` clamped into 64..320; 320 when it has none.
std::int64_t max_edge(std::optional<std::int64_t> asked);

// The largest window rectangle that is pictured, on either side.
inline constexpr std::int64_t kMaxWindowSide = 16384;

// The picture's size for a window whose rectangle is `rect` and whose visible frame is `frame`:
// the frame's proportions, scaled so its longest side is at most `edge` (never enlarged), each
// side rounded and at least 1. None for a rectangle over 16384 on a side or an empty frame.
std::optional<PixelSize> picture_size(PixelSize rect, PixelSize frame, std::int64_t edge);

// The JPEG qualities tried in turn, the size a picture should keep to, and the size beyond
// which the last try is not sent either (the client drops anything longer).
inline constexpr std::array<int, 4> kJpegQualities = {60, 45, 30, 15};
inline constexpr std::size_t kPreferredJpegBytes = 40000;
inline constexpr std::size_t kMaxJpegBytes = 65536;

// Encodes with `encode` at each quality until a result has at most 40000 bytes; when even the
// last is longer it is taken if it has at most 65536 bytes. None when nothing fits, or when the
// encoder fails (gives none).
std::optional<Bytes> encode_within_limits(const std::function<std::optional<Bytes>(int quality)>& encode);

}  // namespace varoproto::window_previews
