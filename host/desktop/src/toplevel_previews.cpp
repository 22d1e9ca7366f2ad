// Display previews: one desktop image from the capture layer, scaled by libswscale's area
// filter (the counterpart of a halftone stretch), encoded by libturbojpeg.
#include "host/desktop/toplevel.h"

#include <turbojpeg.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cmath>

#include "base/scope_guard.h"
#include "host/system/desktop.h"
#include "platform/x11/display_capture.h"
#include "protocol/displays.h"

namespace varopane::host::toplevel {

// Makes a small JPEG of one display area. display_preview_jpeg settles the size, has copy_display
// take one desktop image and scale it to packed RGB, and passes that to encode_jpeg. copy_display
// holds a duplication and one frame only while it runs, and guards give back the frame and the
// scaler on each way out. picture_changed compares two such RGB buffers, and elapsed_ms measures
// the time between two moments.
varo::Result<std::vector<uint8_t>> copy_display(varoplatform::DisplayCapture& capture, const Rect& r, uint32_t width,
                                                uint32_t height) {
  // The screen a service's host copies is the one the person at the PC sees.
  desktop::follow_input_desktop();
  if (width == 0 || height == 0 || r.width() <= 0 || r.height() <= 0) return varo::fail("the screen could not be copied");
  auto outputs = capture.outputs();
  if (!outputs) return std::move(outputs).error().context("the screen could not be copied");
  const varoplatform::DisplayOutput* on = nullptr;
  // The area has to lie wholly inside one output; where several hold it, as mirrored ones do, the
  // last is taken.
  for (auto& o : *outputs)
    if (r.left >= o.left && r.top >= o.top && r.right <= o.right && r.bottom <= o.bottom) on = &o;
  if (!on) return varo::fail("the screen could not be copied: no display holds that area");
  auto dup = capture.duplicate(*on, false);
  if (!dup) return std::move(dup).error().context("the screen could not be copied");
  // A new duplication hands out the current image first; a few short waits cover a system that
  // takes a moment.
  std::optional<varoplatform::DesktopImage> image;
  // Ten waits of 100 ms at most, so a desktop that gives no image fails after about a second.
  for (int attempt = 0; attempt < 10 && !image; ++attempt) {
    auto got = (*dup)->acquire_next_frame(std::chrono::milliseconds(100));
    if (!got) return std::move(got).error().context("the screen could not be copied");
    // A frame without an image is released before the next acquire; the one with an image stays
    // held for the guard below.
    if (got->kind == varoplatform::AcquireKind::frame && got->frame.image) image = got->frame.image;
    else if (got->kind == varoplatform::AcquireKind::frame) (*dup)->release_frame();
  }
  if (!image) return varo::fail("the screen could not be copied: no desktop image came");
  // The scaler reads the pixels straight from the frame, so it is released only when the function
  // returns.
  varo::ScopeGuard release([&] { (*dup)->release_frame(); });
  if (image->format != varoplatform::DesktopFormat::bgra8) return varo::fail("the screen could not be copied: not 8-bit");

  // From desktop to image coordinates: an area starting at 2000 on an output whose left is 1920
  // starts at column 80.
  int sx = r.left - on->left, sy = r.top - on->top;
  int sw = int(r.width()), sh = int(r.height());
  // The image can be smaller than the output's rectangle, so the area is checked against it before
  // pixels are addressed.
  if (sx + sw > int(image->width) || sy + sh > int(image->height)) return varo::fail("the screen could not be copied");
  SwsContext* sws = sws_getContext(sw, sh, AV_PIX_FMT_BGR0, int(width), int(height), AV_PIX_FMT_RGB24, SWS_AREA,
                                   nullptr, nullptr, nullptr);
  if (!sws) return varo::fail("the screen could not be copied: no scaler");
  varo::ScopeGuard free_sws([&] { sws_freeContext(sws); });
  std::vector<uint8_t> rgb(size_t(width) * height * 3);
  // Four bytes a pixel: with a stride of 7680, row 10 and column 80 start at 10 * 7680 + 80 * 4 =
  // 77120.
  const uint8_t* src[4] = {image->data + size_t(sy) * image->stride + size_t(sx) * 4, nullptr, nullptr, nullptr};
  int src_stride[4] = {int(image->stride), 0, 0, 0};
  uint8_t* dst[4] = {rgb.data(), nullptr, nullptr, nullptr};
  int dst_stride[4] = {int(width) * 3, 0, 0, 0};
  if (sws_scale(sws, src, src_stride, 0, sh, dst, dst_stride) != int(height))
    return varo::fail("the screen could not be copied");
  return rgb;
}

varo::Result<std::vector<uint8_t>> encode_jpeg(const std::vector<uint8_t>& rgb, uint32_t width, uint32_t height,
                                               int quality) {
  // JPEG stores each side in 16 bits, hence 65535. The buffer may be longer than the picture
  // needs, but not shorter, as the encoder reads width * height * 3 bytes.
  if (width == 0 || height == 0 || width > 65535 || height > 65535 || rgb.size() < size_t(width) * height * 3)
    return varo::Error("the picture's size is not one JPEG takes").context("JPEG encoding failed");
  tjhandle tj = tjInitCompress();
  if (!tj) return varo::Error(tjGetErrorStr2(nullptr)).context("JPEG encoding failed");
  varo::ScopeGuard destroy([&] { tjDestroy(tj); });
  // Starting from null makes libturbojpeg allocate the buffer itself, so it has to go back through
  // tjFree, after a failure too.
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  if (tjCompress2(tj, rgb.data(), int(width), 0, int(height), TJPF_RGB, &buf, &size, TJSAMP_420,
                  std::clamp(quality, 1, 100), 0) != 0) {
    std::string why = tjGetErrorStr2(tj);
    if (buf) tjFree(buf);
    return varo::Error(why).context("JPEG encoding failed");
  }
  std::vector<uint8_t> out(buf, buf + size);
  tjFree(buf);
  return out;
}

varo::Result<PreviewImage> display_preview_jpeg(varoplatform::DisplayCapture& capture, const Rect& r,
                                                uint32_t wanted_width) {
  namespace displays = varoproto::displays;
  // As a session's "displayPreviews" with that width asks for it.
  const auto settings = displays::preview_settings({true, int64_t(wanted_width), std::nullopt});
  // The scaler, the encoder and the result all get this one size; a mismatch would make
  // encode_jpeg misread the rows.
  const auto size = displays::preview_size(settings->width, {r.width(), r.height()});
  auto rgb = copy_display(capture, r, uint32_t(size.width), uint32_t(size.height));
  if (!rgb) return std::move(rgb).error();
  auto jpeg = encode_jpeg(*rgb, uint32_t(size.width), uint32_t(size.height));
  if (!jpeg) return std::move(jpeg).error();
  return PreviewImage{std::move(*jpeg), uint32_t(size.width), uint32_t(size.height)};
}

// Buffers of different sizes count as changed; otherwise the share of pixels that differ clearly
// decides, so small noise is passed over.
bool picture_changed(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  if (a.size() != b.size()) return true;
  size_t n = a.size() / 3 * 3;
  uint64_t changed = 0;
  for (size_t i = 0; i < n; i += 3) {
    for (size_t c = 0; c < 3; ++c) {
      // A channel has to differ by 25 or more, and the break counts a pixel once however many
      // channels do.
      if (std::abs(int(a[i + c]) - int(b[i + c])) > 24) {
        ++changed;
        break;
      }
    }
  }
  // n counts bytes, three a pixel, so the limit is 0.3% of the pixels: at 320x180 n is 172800,
  // where 172 changed pixels are not enough and 173 are.
  return changed * 1000 > n;
}

double elapsed_ms(std::chrono::steady_clock::time_point since, std::chrono::steady_clock::time_point now) {
  // Moments given in the wrong order count as no time passed, not a negative one.
  if (since > now) return 0;
  return std::chrono::duration<double, std::milli>(now - since).count();
}

}  // namespace varopane::host::toplevel
