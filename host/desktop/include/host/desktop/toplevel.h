// Small pictures of the host's displays (and, with toplevel_windows.h, of its windows) for the
// client: a display's area scaled down with libswscale's area filter into RGB, its JPEG
// (libturbojpeg) and the change test that lets an unchanged picture be skipped. The size rules
// are the protocol's (protocol/displays.h, protocol/window_previews.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "base/error.h"

namespace varoplatform {
class DisplayCapture;
}

namespace varopane::host::toplevel {

// A rectangle in desktop pixels; right and bottom exclusive.
struct Rect {
  int32_t left = 0, top = 0, right = 0, bottom = 0;
  int64_t width() const { return int64_t(right) - left; }
  int64_t height() const { return int64_t(bottom) - top; }
};

struct PreviewImage {
  std::vector<uint8_t> jpeg;
  uint32_t width = 0, height = 0;
};

// The area `r` of the desktop as RGB bytes (3 a pixel, rows top to bottom) of width x height,
// scaled with an area filter. The area must lie on one output of `capture`. The calling thread
// follows the input desktop first.
[[nodiscard]] varo::Result<std::vector<uint8_t>> copy_display(varoplatform::DisplayCapture& capture, const Rect& r,
                                                              uint32_t width, uint32_t height);

// RGB bytes as JPEG at `quality` (1..100); "JPEG encoding failed" with the encoder's reason.
[[nodiscard]] varo::Result<std::vector<uint8_t>> encode_jpeg(const std::vector<uint8_t>& rgb, uint32_t width,
                                                             uint32_t height, int quality = 60);

// The display's preview as a session sends it for a request of `wanted_width`: copy_display at
// the preview size of varoproto::displays, then encode_jpeg.
[[nodiscard]] varo::Result<PreviewImage> display_preview_jpeg(varoplatform::DisplayCapture& capture, const Rect& r,
                                                              uint32_t wanted_width);

// Whether B differs noticeably from A: different lengths, or more than one pixel in a thousand
// with a channel off by more than 24.
bool picture_changed(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b);

// Milliseconds since `since` (0 when it lies ahead).
double elapsed_ms(std::chrono::steady_clock::time_point since,
                  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

}  // namespace varopane::host::toplevel
