// The desktop conversion into NV12, held to BT.709's formulas: at the desktop's own size, and
// scaled, where a picture converted in bands on the copy's team must be the picture converted
// in one piece (a seam at each band's edge once showed as grey dashes down a black edge).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "base/clock.h"
#include "host/picture/duplication.h"
#include "host/picture/scaler.h"

namespace varopane::host {
namespace {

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


// A desktop with what shows a seam or a wrong filter: a black band down the left edge, a sharp
// vertical edge into white, a gradient across, bands of colour down, and a patch of noise.
std::vector<uint8_t> edge_and_gradients(uint32_t w, uint32_t h, size_t stride) {
  std::vector<uint8_t> desk(stride * h, 0);
  std::mt19937 rng(7);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = desk.data() + size_t(y) * stride + size_t(x) * 4;
      uint8_t b, g, r;
      if (x < w / 16) {
        b = g = r = 0;
      } else if (x < w / 8) {
        b = g = r = 255;
      } else if (x < w / 2) {
        r = uint8_t(255 * (x - w / 8) / (w / 2 - w / 8));
        g = uint8_t(255 - r);
        b = uint8_t(255 * y / h);
      } else if (x < 3 * w / 4) {
        const uint32_t band = 8 * y / h;
        r = uint8_t(band * 36), g = uint8_t(255 - band * 30), b = uint8_t((band & 1) * 255);
      } else {
        r = uint8_t(rng()), g = uint8_t(rng()), b = uint8_t(rng());
      }
      p[0] = b, p[1] = g, p[2] = r, p[3] = 0xff;
    }
  return desk;
}

struct ScaledCase {
  uint32_t in_w, in_h, out_w, out_h;
  std::optional<varoproto::Region> region;
};

// The sizes the window asks for on a 1080p desktop (its picture area, title bar and border
// taken off), odd sources and regions, and a region scaled up.
const ScaledCase kScaledCases[] = {
    {1920, 1080, 1840, 1036, std::nullopt}, {1920, 1080, 1156, 650, std::nullopt},
    {1920, 1080, 1280, 720, std::nullopt},  {1920, 1079, 1156, 650, std::nullopt},
    {1366, 768, 1280, 720, std::nullopt},   {333, 201, 320, 180, std::nullopt},
    {640, 360, 320, 180, varoproto::Region{0.1, 0.1, 0.333, 0.517}},
    {640, 360, 640, 360, varoproto::Region{0.5, 0.5, 0.5, 0.5}},
};

TEST(DesktopConversion, AScaledPictureInBandsIsThePictureInOnePiece) {
  for (const auto& c : kScaledCases) {
    SCOPED_TRACE(testing::Message() << c.in_w << "x" << c.in_h << " to " << c.out_w << "x" << c.out_h
                                    << (c.region ? " with a region" : ""));
    const size_t stride = size_t(c.in_w) * 4 + 64;
    auto desk = edge_and_gradients(c.in_w, c.in_h, stride);
    const auto r = capture::source_rect(c.in_w, c.in_h, c.region);
    const uint8_t* from = desk.data() + size_t(r.top) * stride + size_t(r.left) * 4;
    Nv12Scaler scaler(uint32_t(r.right - r.left), uint32_t(r.bottom - r.top), c.out_w, c.out_h);
    const size_t luma = size_t(c.out_w) * c.out_h;
    std::vector<uint8_t> whole(luma * 3 / 2);
    scaler.convert_pairs(from, stride, whole.data(), whole.data() + luma, 0, scaler.row_pairs());

    // Bands of one pair and of an eighth of the picture, last to first.
    for (uint32_t band : {1u, (scaler.row_pairs() + 7) / 8}) {
      SCOPED_TRACE(testing::Message() << "bands of " << band << " row pairs");
      std::vector<uint8_t> banded(whole.size(), 0x55);
      for (uint32_t first = (scaler.row_pairs() - 1) / band * band;; first -= band) {
        scaler.convert_pairs(from, stride, banded.data(), banded.data() + luma, first, band);
        if (first == 0) break;
      }
      size_t i = 0;
      while (i < whole.size() && banded[i] == whole[i]) ++i;
      EXPECT_EQ(i, whole.size()) << "first difference at row " << (i < luma ? i / c.out_w : (i - luma) / c.out_w)
                                 << (i < luma ? " of luma" : " of chroma") << ", column " << i % c.out_w;
    }

    // The capture's own path, its team sharing the bands, gives the same picture.
    auto got = convert_once(c.in_w, c.in_h, c.out_w, c.out_h, desk.data(), stride, c.region);
    EXPECT_TRUE(got == whole) << "the capture's conversion differs from the one in one piece";
  }
}

// The AVX2 path keeps its rows as pixels where the SSE2 path keeps planes, and has tails of its
// own for widths that are not a multiple of 4 or 16: both must give the same bytes. Besides the
// window's sizes: filters wide enough for the general pass across (to 330x190), growing, odd
// widths and a picture narrower than one vector. The alpha bytes are noise, which neither path
// may let into the levels.
TEST(DesktopConversion, AScaledPictureIsTheSameInAvx2AsInSse2) {
  if (!__builtin_cpu_supports("avx2")) GTEST_SKIP() << "this processor has no AVX2";
  struct Size {
    uint32_t in_w, in_h, out_w, out_h;
  };
  std::vector<Size> sizes = {{1920, 1080, 330, 190}, {211, 120, 640, 362}, {1921, 1081, 1841, 1037},
                             {1920, 1080, 14, 10},   {333, 201, 322, 181}};
  for (const auto& c : kScaledCases) sizes.push_back({c.in_w, c.in_h, c.out_w, c.out_h});
  std::mt19937 rng(11);
  for (const auto& c : sizes) {
    SCOPED_TRACE(testing::Message() << c.in_w << "x" << c.in_h << " to " << c.out_w << "x" << c.out_h);
    const size_t stride = size_t(c.in_w) * 4 + 32;
    auto desk = edge_and_gradients(c.in_w, c.in_h, stride);
    for (size_t i = 3; i < desk.size(); i += 4) desk[i] = uint8_t(rng());
    const size_t luma = size_t(c.out_w) * c.out_h;
    auto convert = [&](Nv12Scaler::Instructions which) {
      Nv12Scaler scaler(c.in_w, c.in_h, c.out_w, c.out_h, which);
      std::vector<uint8_t> out(luma + size_t(c.out_w) * (c.out_h / 2), 0x55);
      scaler.convert_pairs(desk.data(), stride, out.data(), out.data() + luma, 0, scaler.row_pairs());
      return out;
    };
    const auto widest = convert(Nv12Scaler::Instructions::widest), sse2 = convert(Nv12Scaler::Instructions::sse2);
    size_t i = 0;
    while (i < widest.size() && widest[i] == sse2[i]) ++i;
    EXPECT_EQ(i, widest.size()) << "first difference at row " << (i < luma ? i / c.out_w : (i - luma) / c.out_w)
                                << (i < luma ? " of luma" : " of chroma") << ", column " << i % c.out_w;
  }
}

// The triangle filter as wide as the scale, in doubles: the weights of source pixels for
// output pixel o, edges clamped.
std::vector<std::pair<uint32_t, double>> triangle(uint32_t src, uint32_t dst, uint32_t o) {
  const double ratio = double(src) / dst, radius = std::max(ratio, 1.0), c = (o + 0.5) * ratio - 0.5;
  std::vector<std::pair<uint32_t, double>> w;
  double sum = 0;
  for (int64_t i = int64_t(std::floor(c - radius)); i <= int64_t(std::ceil(c + radius)); ++i) {
    const double weight = 1 - std::abs(double(i) - c) / radius;
    if (weight <= 0) continue;
    w.emplace_back(uint32_t(std::clamp<int64_t>(i, 0, src - 1)), weight);
    sum += weight;
  }
  for (auto& [i, weight] : w) weight /= sum;
  return w;
}

TEST(DesktopConversion, AScaledPictureFollowsTheFilterAndBt709AndKeepsItsEdgesClean) {
  for (const auto& c : kScaledCases) {
    SCOPED_TRACE(testing::Message() << c.in_w << "x" << c.in_h << " to " << c.out_w << "x" << c.out_h
                                    << (c.region ? " with a region" : ""));
    const size_t stride = size_t(c.in_w) * 4;
    auto desk = edge_and_gradients(c.in_w, c.in_h, stride);
    auto out = convert_once(c.in_w, c.in_h, c.out_w, c.out_h, desk.data(), stride, c.region);
    ASSERT_EQ(out.size(), size_t(c.out_w) * c.out_h * 3 / 2);
    const auto r = capture::source_rect(c.in_w, c.in_h, c.region);
    const uint32_t sw = uint32_t(r.right - r.left), sh = uint32_t(r.bottom - r.top);
    std::vector<std::vector<std::pair<uint32_t, double>>> across(c.out_w), down(c.out_h);
    for (uint32_t x = 0; x < c.out_w; ++x) across[x] = triangle(sw, c.out_w, x);
    for (uint32_t y = 0; y < c.out_h; ++y) down[y] = triangle(sh, c.out_h, y);
    // The scaled pixel (x, y) as R, G, B in doubles.
    auto scaled = [&](uint32_t x, uint32_t y) {
      std::array<double, 3> rgb{0, 0, 0};
      for (auto [sy, wy] : down[y])
        for (auto [sx, wx] : across[x]) {
          const uint8_t* p = desk.data() + size_t(r.top + sy) * stride + size_t(r.left + sx) * 4;
          for (int ch = 0; ch < 3; ++ch) rgb[ch] += wy * wx * p[2 - ch];
        }
      return rgb;
    };
    int worst = 0;
    // Every 7th row and column, and every pixel of the left edge.
    for (uint32_t y = 0; y < c.out_h; ++y)
      for (uint32_t x = 0; x < c.out_w; x += (y % 7 == 0 || x == 0) ? 1 : c.out_w) {
        auto [R, G, B] = scaled(x, y);
        worst = std::max(worst, std::abs(out[size_t(y) * c.out_w + x] - Nv12Reference::luma(R, G, B)));
      }
    for (uint32_t y = 0; y < c.out_h / 2; y += 3)
      for (uint32_t x = 0; x < c.out_w / 2; x += 5) {
        std::array<double, 3> mean{0, 0, 0};
        for (int k = 0; k < 4; ++k) {
          auto px = scaled(2 * x + (k & 1), 2 * y + (k >> 1));
          for (int ch = 0; ch < 3; ++ch) mean[ch] += px[ch] / 4;
        }
        auto [u, v] = Nv12Reference::chroma(mean[0], mean[1], mean[2]);
        const uint8_t* uv = out.data() + size_t(c.out_w) * c.out_h + size_t(y) * c.out_w + 2 * x;
        worst = std::max({worst, std::abs(uv[0] - u), std::abs(uv[1] - v)});
      }
    EXPECT_LE(worst, 1) << "a level off the filter and the formulas by more than rounding";
    if (!c.region) {
      // The black band down the left: black in every row.
      for (uint32_t y = 0; y < c.out_h; ++y) ASSERT_EQ(out[size_t(y) * c.out_w], 16) << "row " << y;
    }
  }
}

}  // namespace
}  // namespace varopane::host