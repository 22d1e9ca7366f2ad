// The desktop conversion into NV12. A picture of the desktop's own size is our own arithmetic,
// held to BT.709's formulas; a scaled one goes through libswscale, sharing each picture's rows
// among its threads, and must give exactly what the library's plain call gives on one thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

extern "C" {
#include <libswscale/swscale.h>
}

#include "base/clock.h"
#include "host/picture/duplication.h"

namespace varopane::host {
namespace {

// The library's own single-threaded result for the source rectangle.
std::vector<uint8_t> reference(const std::vector<uint8_t>& desk, size_t stride, const capture::SourceRect& r,
                               uint32_t out_w, uint32_t out_h) {
  int sw = r.right - r.left, sh = r.bottom - r.top;
  SwsContext* c = sws_getContext(sw, sh, AV_PIX_FMT_BGRA, int(out_w), int(out_h), AV_PIX_FMT_NV12, SWS_BILINEAR,
                                 nullptr, nullptr, nullptr);
  EXPECT_NE(c, nullptr);
  if (!c) return {};
  sws_setColorspaceDetails(c, sws_getCoefficients(SWS_CS_ITU709), 1, sws_getCoefficients(SWS_CS_ITU709), 0, 0,
                           1 << 16, 1 << 16);
  std::vector<uint8_t> out(size_t(out_w) * out_h * 3 / 2);
  const uint8_t* src[4] = {desk.data() + size_t(r.top) * stride + size_t(r.left) * 4, nullptr, nullptr, nullptr};
  int src_stride[4] = {int(stride), 0, 0, 0};
  uint8_t* dst[4] = {out.data(), out.data() + size_t(out_w) * out_h, nullptr, nullptr};
  int dst_stride[4] = {int(out_w), int(out_w), 0, 0};
  sws_scale(c, src, src_stride, 0, sh, dst, dst_stride);
  sws_freeContext(c);
  return out;
}

TEST(DesktopConversion, ThreadedScalerGivesTheLibrarysSingleThreadBytes) {
  struct Case {
    uint32_t in_w, in_h, out_w, out_h;
    std::optional<varoproto::Region> region;
  };
  const Case cases[] = {
      {1280, 720, 640, 360, std::nullopt},                                        // scaled down
      {333, 201, 320, 180, std::nullopt},                                         // odd source
      {334, 201, 320, 180, std::nullopt},                                         // odd height
      {333, 200, 320, 180, std::nullopt},                                         // odd width
      {1366, 768, 1280, 720, std::nullopt},                                       // a laptop's desktop
      {640, 360, 320, 180, varoproto::Region{0.1, 0.1, 0.333, 0.517}},            // an odd region
      {640, 360, 320, 180, varoproto::Region{0.25, 0.1, 0.5, 0.6}},               // a region
      {640, 360, 640, 360, varoproto::Region{0.5, 0.5, 0.5, 0.5}},                // a region scaled up
  };
  std::mt19937 rng(11);
  varo::Clock& clock = varo::real_clock();
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.in_w << "x" << c.in_h << " to " << c.out_w << "x" << c.out_h
                                    << (c.region ? " with a region" : ""));
    // Noise with smooth patches, and rows longer than the pixels, as shared segments may be.
    size_t stride = size_t(c.in_w) * 4 + 64;
    std::vector<uint8_t> desk(stride * c.in_h);
    for (size_t i = 0; i < desk.size(); ++i) desk[i] = (i / 4096) % 3 == 0 ? uint8_t(i / 97) : uint8_t(rng());

    // The copy keeps rows without their padding. (With an odd width the scaler reads the
    // pixel after each row's last one: the next row's first, and after the last row zeros.)
    std::vector<uint8_t> packed;
    for (uint32_t y = 0; y < c.in_h; ++y)
      packed.insert(packed.end(), desk.begin() + std::ptrdiff_t(y * stride),
                    desk.begin() + std::ptrdiff_t(y * stride + size_t(c.in_w) * 4));
    packed.resize(packed.size() + 64, 0);

    DuplicationState s;
    s.clock = &clock;
    s.width = c.out_w;
    s.height = c.out_h;
    ASSERT_TRUE(capture::prepare_conversion(s, c.in_w, c.in_h, varoplatform::DesktopFormat::bgra8).ok());
    varoplatform::DesktopImage img;
    img.width = c.in_w;
    img.height = c.in_h;
    img.stride = stride;
    img.data = desk.data();
    ASSERT_TRUE(capture::copy_desktop(s, img).ok());
    // The same copy twice: a second conversion of one copy gives the same picture.
    for (int round = 0; round < 2; ++round) {
      auto got = capture::convert_copy(s, c.region);
      ASSERT_TRUE(got.ok()) << got.error().text();
      auto* conv = std::get_if<capture::Converted>(&*got);
      ASSERT_NE(conv, nullptr);
      auto& bytes = std::get<std::vector<uint8_t>>(conv->pixels);
      auto want = reference(packed, size_t(c.in_w) * 4, capture::source_rect(c.in_w, c.in_h, c.region), c.out_w,
                            c.out_h);
      ASSERT_EQ(bytes.size(), want.size());
      size_t first_diff = 0;
      while (first_diff < want.size() && bytes[first_diff] == want[first_diff]) ++first_diff;
      size_t diffs = 0;
      int most = 0;
      for (size_t i = 0; i < want.size(); ++i)
        if (bytes[i] != want[i]) {
          ++diffs;
          most = std::max(most, std::abs(int(bytes[i]) - int(want[i])));
        }
      EXPECT_EQ(first_diff, want.size()) << "first differing byte " << first_diff << " of " << diffs << ", by at most " << most;
    }
  }
}

// BT.709 with studio levels from full-range RGB, in doubles: luma of a pixel and the chroma of
// the mean of a 2x2 block, rounded.
struct Nv12Reference {
  static constexpr double kr = 0.2126, kb = 0.0722, kg = 1 - kr - kb;
  static int luma(double r, double g, double b) { return int(std::lround(16 + 219 * (kr * r + kg * g + kb * b) / 255)); }
  static std::pair<int, int> chroma(double r, double g, double b) {
    const double y = kr * r + kg * g + kb * b;
    return {int(std::lround(128 + 224 * (b - y) / (2 * (1 - kb)) / 255)),
            int(std::lround(128 + 224 * (r - y) / (2 * (1 - kr)) / 255))};
  }
};

std::vector<uint8_t> convert_once(uint32_t in_w, uint32_t in_h, uint32_t out_w, uint32_t out_h, const uint8_t* desk,
                                  size_t stride, const std::optional<varoproto::Region>& region) {
  DuplicationState s;
  s.clock = &varo::real_clock();
  s.width = out_w;
  s.height = out_h;
  EXPECT_TRUE(capture::prepare_conversion(s, in_w, in_h, varoplatform::DesktopFormat::bgra8).ok());
  varoplatform::DesktopImage img;
  img.width = in_w;
  img.height = in_h;
  img.stride = stride;
  img.data = desk;
  EXPECT_TRUE(capture::copy_desktop(s, img).ok());
  auto got = capture::convert_copy(s, region);
  EXPECT_TRUE(got.ok()) << got.error().text();
  if (!got.ok()) return {};
  auto* conv = std::get_if<capture::Converted>(&*got);
  EXPECT_NE(conv, nullptr);
  if (!conv) return {};
  return std::get<std::vector<uint8_t>>(conv->pixels);
}

TEST(DesktopConversion, APictureOfTheDesktopsSizeFollowsBt709StudioLevels) {
  // Colours whose levels the standard names, one 2x2 block each: black, white, red, green, blue.
  {
    const uint32_t rgb[] = {0x000000, 0xffffff, 0xff0000, 0x00ff00, 0x0000ff};
    const int want[][3] = {{16, 128, 128}, {235, 128, 128}, {63, 102, 240}, {173, 42, 26}, {32, 240, 118}};
    const uint32_t w = 2 * std::size(rgb), h = 2;
    std::vector<uint8_t> desk(size_t(w) * h * 4);
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x) {
        uint8_t* p = desk.data() + (size_t(y) * w + x) * 4;
        const uint32_t c = rgb[x / 2];
        p[0] = uint8_t(c), p[1] = uint8_t(c >> 8), p[2] = uint8_t(c >> 16), p[3] = 0xff;
      }
    auto out = convert_once(w, h, w, h, desk.data(), size_t(w) * 4, std::nullopt);
    ASSERT_EQ(out.size(), size_t(w) * h * 3 / 2);
    for (size_t i = 0; i < std::size(rgb); ++i) {
      SCOPED_TRACE(testing::Message() << "colour " << std::hex << rgb[i]);
      EXPECT_EQ(out[2 * i], want[i][0]);
      EXPECT_EQ(out[w + 2 * i + 1], want[i][0]);
      EXPECT_EQ(out[size_t(w) * h + 2 * i], want[i][1]);
      EXPECT_EQ(out[size_t(w) * h + 2 * i + 1], want[i][2]);
    }
  }
  // Noise, at sizes that leave a tail after each run of 16 pixels, a region of the picture's
  // own size on a larger desktop, and a 1080p desktop that is shared among threads.
  struct Case {
    uint32_t in_w, in_h, out_w, out_h;
    std::optional<varoproto::Region> region;
  };
  const Case cases[] = {
      {646, 362, 646, 362, std::nullopt},
      {18, 4, 18, 4, std::nullopt},
      {1280, 720, 640, 360, varoproto::Region{0.25, 0.25, 0.5, 0.5}},
      {1920, 1080, 1920, 1080, std::nullopt},
  };
  std::mt19937 rng(5);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.in_w << "x" << c.in_h << (c.region ? " with a region" : ""));
    const size_t stride = size_t(c.in_w) * 4 + 32;
    std::vector<uint8_t> desk(stride * c.in_h);
    for (auto& b : desk) b = uint8_t(rng());
    auto out = convert_once(c.in_w, c.in_h, c.out_w, c.out_h, desk.data(), stride, c.region);
    ASSERT_EQ(out.size(), size_t(c.out_w) * c.out_h * 3 / 2);
    const auto r = capture::source_rect(c.in_w, c.in_h, c.region);
    auto px = [&](uint32_t x, uint32_t y) { return desk.data() + size_t(r.top + y) * stride + size_t(r.left + x) * 4; };
    int worst = 0;
    for (uint32_t y = 0; y < c.out_h; ++y)
      for (uint32_t x = 0; x < c.out_w; ++x) {
        const uint8_t* p = px(x, y);
        worst = std::max(worst, std::abs(out[size_t(y) * c.out_w + x] - Nv12Reference::luma(p[2], p[1], p[0])));
      }
    for (uint32_t y = 0; y < c.out_h / 2; ++y)
      for (uint32_t x = 0; x < c.out_w / 2; ++x) {
        double sum[3] = {0, 0, 0};
        for (int k = 0; k < 4; ++k) {
          const uint8_t* p = px(2 * x + (k & 1), 2 * y + (k >> 1));
          for (int ch = 0; ch < 3; ++ch) sum[ch] += p[2 - ch];
        }
        auto [u, v] = Nv12Reference::chroma(sum[0] / 4, sum[1] / 4, sum[2] / 4);
        const uint8_t* uv = out.data() + size_t(c.out_w) * c.out_h + size_t(y) * c.out_w + 2 * x;
        worst = std::max({worst, std::abs(uv[0] - u), std::abs(uv[1] - v)});
      }
    EXPECT_LE(worst, 1) << "a level off the formulas by more than rounding";
  }
}

}  // namespace
}  // namespace varopane::host