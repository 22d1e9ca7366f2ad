// The desktop conversion into NV12: libswscale sharing each picture's rows among its threads
// must give exactly what the library's plain call gives on one thread, for whole desktops,
// regions, odd sizes and scaled sizes alike.
#include <gtest/gtest.h>

#include <random>

extern "C" {
#include <libswscale/swscale.h>
}

#include "base/clock.h"
#include "host/duplication.h"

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
      {640, 360, 640, 360, std::nullopt},                                         // one to one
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

}  // namespace
}  // namespace varopane::host