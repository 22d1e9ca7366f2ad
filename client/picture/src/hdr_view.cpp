// The HDR picture window's steps over its surface.
#include "client/picture/hdr_view.h"

#include <algorithm>
#include <cstring>

#include "fmt/format.h"

namespace varopane::client {
namespace {

// Takes a full-range 10-bit code from the top of a P010 word to its studio-range code, rounding to
// nearest, and puts it back in the top ten bits. Luma 1023 becomes 64 + 876 = 940 and chroma 1023
// becomes 960, while neutral chroma 512 gives 64 + 448 and so stays 512.
uint16_t studio(uint16_t sample, bool chroma) {
  uint32_t v = sample >> 6;
  uint32_t out = 64 + (v * (chroma ? 896u : 876u) + 511) / 1023;
  return uint16_t(out << 6);
}

void copy_row(uint8_t* dst, const uint8_t* src, size_t bytes, bool to_studio, bool chroma) {
  if (!to_studio) {
    std::memcpy(dst, src, bytes);
    return;
  }
  // Samples are little-endian 16-bit words, so the bytes go in pairs; a lone last byte would be
  // left unwritten.
  for (size_t i = 0; i + 1 < bytes; i += 2) {
    uint16_t s = uint16_t(src[i] | (src[i + 1] << 8));
    uint16_t d = studio(s, chroma);
    dst[i] = uint8_t(d);
    dst[i + 1] = uint8_t(d >> 8);
  }
}

}  // namespace

// The surface must accept HDR10 before a view is made around it. The first black frame gives the
// window defined content before a picture has been written.
varo::Result<std::unique_ptr<HdrView>> HdrView::open(std::unique_ptr<varoplatform::HdrSurface> surface) {
  if (auto s = surface->use_hdr10(); !s) return std::move(s).error();
  std::unique_ptr<HdrView> view(new HdrView(std::move(surface)));
  auto [w, h] = view->surface_->client_size();
  // A client area with no extent counts as 1x1, so later sizes handed to the surface are at least
  // one pixel each way.
  view->size_ = {std::max(w, 1), std::max(h, 1)};
  if (auto s = view->show_black(); !s) return std::move(s).error();
  return view;
}

varo::Status HdrView::write_p010(const P010Picture& picture, uint64_t width, uint64_t height) {
  // The decoder's planes may be taller than the picture (1080 rows in 1088): the chroma plane
  // starts after the picture's own rows, and only the visible rows are copied.
  const uint64_t even_width = width & ~uint64_t(1);
  const uint64_t even_height = height & ~uint64_t(1);
  // Sizes are checked before the planes are touched. P010 needs two bytes a sample, and the
  // half-height chroma plane makes the total one and a half times the luma plane.
  const bool fits = picture.stride >= even_width * 2 && height <= picture.height && width <= picture.width &&
                    picture.stride <= UINT32_MAX && picture.height <= UINT32_MAX &&
                    picture.data.size() >= picture.stride * picture.height * 3 / 2;
  if (!fits || even_width == 0 || even_height == 0)
    return varo::fail(fmt::format("a P010 picture of {} bytes does not fit {}x{}", picture.data.size(), picture.stride,
                                  picture.height));
  std::pair<uint32_t, uint32_t> tex{uint32_t(even_width), uint32_t(even_height)};
  // The processor was made for the old texture size, so it goes first. Clearing texture_size_
  // before make_textures means a failure leaves present() showing black and the next picture
  // trying again.
  if (!texture_size_ || *texture_size_ != tex) {
    processor_for_.reset();
    surface_->drop_processor();
    texture_size_.reset();
    if (auto s = surface_->make_textures(tex.first, tex.second); !s) return s;
    texture_size_ = tex;
  }
  picture_size_ = {width, height};
  auto mapped = surface_->map_staging();
  if (!mapped) return std::move(mapped).error().context("the P010 texture cannot be written");
  const size_t row_bytes = std::min<size_t>(mapped->row_pitch, size_t(tex.first) * 2);
  const uint8_t* luma = picture.data.data();
  const uint8_t* chroma = picture.data.data() + picture.stride * picture.height;
  uint8_t* out = mapped->data;
  for (uint32_t y = 0; y < tex.second; ++y)
    copy_row(out + y * mapped->row_pitch, luma + y * picture.stride, row_bytes, picture.full_range, false);
  // In the staging texture chroma follows the rounded visible rows, while in the source it follows
  // the padded ones: row 1080 here against row 1088 there.
  uint8_t* out_chroma = out + mapped->row_pitch * tex.second;
  // There are half as many chroma rows, but each is as many bytes wide as a luma row, since U and
  // V alternate.
  for (uint32_t y = 0; y < tex.second / 2; ++y)
    copy_row(out_chroma + y * mapped->row_pitch, chroma + y * picture.stride, row_bytes, picture.full_range, true);
  surface_->unmap_and_copy();
  return varo::ok();
}

varo::Status HdrView::present(const varoplatform::PixelRect& source, const varoplatform::PixelRect& destination) {
  auto [w, h] = surface_->client_size();
  std::pair<int32_t, int32_t> now{std::max(w, 1), std::max(h, 1)};
  if (now != size_) {
    processor_for_.reset();
    surface_->drop_processor();
    if (auto s = surface_->resize(now.first, now.second); !s)
      return std::move(s).error().context("the swap chain cannot take the window's size");
    // Recorded after the resize has succeeded, so a failed one is tried again on the next call.
    size_ = now;
  }
  if (!texture_size_) return show_black();
  // A processor fits one pair of texture and window sizes; a change of either needs a new one.
  auto wanted = std::pair{*texture_size_, size_};
  if (processor_for_ && *processor_for_ != wanted) {
    processor_for_.reset();
    surface_->drop_processor();
  }
  if (!processor_for_) {
    if (auto s = surface_->make_processor(texture_size_->first, texture_size_->second, size_.first, size_.second); !s)
      return std::move(s).error().context("the video processor cannot read P010");
    processor_for_ = wanted;
  }
  varoplatform::PixelRect src = source;
  // The caller's rectangle is cut to the picture last written, which may be smaller than the one
  // it was worked out for. The comparison is made in 64 bits before narrowing.
  src.right = int32_t(std::min<int64_t>(src.right, int64_t(picture_size_.first)));
  src.bottom = int32_t(std::min<int64_t>(src.bottom, int64_t(picture_size_.second)));
  if (auto s = surface_->blit(src, destination); !s)
    return std::move(s).error().context("the video processor refused the picture");
  return surface_->present();
}

varo::Status HdrView::show_black() { return surface_->clear_black_and_present(); }

}  // namespace varopane::client
