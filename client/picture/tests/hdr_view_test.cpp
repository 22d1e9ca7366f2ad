// The HDR picture window's steps over a simulated surface: what it copies from the decoder's
// planes (also when they are taller than the picture), when it refuses a picture, and when it
// makes textures and processors again.
#include <gtest/gtest.h>

#include "client/picture/hdr_view.h"

namespace varopane::client {
namespace {

using varoplatform::PixelRect;
using varoplatform::SimHdrSurface;

// A P010 picture whose every sample tells its plane, row and column: luma 16 * (row * 64 + column),
// chroma 16 * (0x300 + row * 64 + column) (values kept within 10 bits by wrapping).
P010Picture picture(uint64_t width, uint64_t height, uint64_t stride, bool full_range = false) {
  P010Picture p;
  p.width = width;
  p.height = height;
  p.stride = stride;
  p.full_range = full_range;
  // Filling with 0xEE marks row padding: written samples have their low six bits clear and 0xEEEE
  // does not, so a padding sample copied by mistake cannot match an expected value.
  p.data.assign(stride * height * 3 / 2, 0xEE);
  // The column bound keeps writes inside the row when a test asks for a stride too short for the
  // width: a stride of 126 holds 63 samples, not 64.
  for (uint64_t y = 0; y < height; ++y)
    for (uint64_t x = 0; x < std::min(width, stride / 2); ++x) {
      // The ten bits sit at the top of the 16-bit word, stored low byte first: row 1, column 2
      // gives 66, shifted to 0x1080, so the bytes are 0x80, 0x10.
      uint16_t v = uint16_t(((y * 64 + x) % 1024) << 6);
      p.data[y * stride + x * 2] = uint8_t(v);
      p.data[y * stride + x * 2 + 1] = uint8_t(v >> 8);
    }
  for (uint64_t y = 0; y < height / 2; ++y)
    for (uint64_t x = 0; x < std::min(width, stride / 2); ++x) {
      uint16_t v = uint16_t(((0x300 + y * 64 + x) % 1024) << 6);
      // Chroma follows all the luma rows at the same stride with half as many rows; x counts
      // single 16-bit samples, not pairs.
      p.data[stride * height + y * stride + x * 2] = uint8_t(v);
      p.data[stride * height + y * stride + x * 2 + 1] = uint8_t(v >> 8);
    }
  return p;
}

uint16_t sample_at(const SimHdrSurface::Record& r, bool chroma, uint32_t row, uint32_t column) {
  // Both the pitch and the chroma start come from the recorded texture, whose height can be
  // smaller than that of the decoder's planes.
  size_t offset = (chroma ? r.row_pitch * r.texture_height : 0) + row * r.row_pitch + column * 2;
  return uint16_t(r.texture[offset] | (r.texture[offset + 1] << 8));
}

// The surface pointer is borrowed: ownership went into HdrView::open, so use it only while the
// view is alive.
struct Opened {
  SimHdrSurface* surface;
  std::unique_ptr<HdrView> view;
};
Opened open_view(int32_t w = 1280, int32_t h = 720) {
  auto surface = std::make_unique<SimHdrSurface>(w, h);
  SimHdrSurface* s = surface.get();
  auto view = HdrView::open(std::move(surface));
  // An ASSERT would not compile here, because it returns void from a function that has a result.
  EXPECT_TRUE(view.ok());
  return {s, view.ok() ? std::move(*view) : nullptr};
}

TEST(HdrView, OpensWithABlackFrameAndPresentsBlackUntilAPicture) {
  auto [s, view] = open_view();
  EXPECT_EQ(s->record().black_frames, 1);
  ASSERT_TRUE(view->present({0, 0, 10, 10}, {0, 0, 10, 10}).ok());
  EXPECT_EQ(s->record().black_frames, 2);
  EXPECT_TRUE(s->record().blits.empty());

  auto refused = HdrView::open(std::make_unique<SimHdrSurface>(100, 100, false));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "the swap chain cannot show HDR10");
}

TEST(HdrView, VisibleRowsOfATallerDecoderPictureLandInPlace) {
  auto [s, view] = open_view();
  // 1080 visible rows in a decoder picture of 1088: the chroma plane starts after 1088 rows.
  P010Picture p = picture(1920, 1088, 3840);
  // Locating chroma by the visible height would read luma row 1080, whose first sample is 512,
  // where the checks below expect 768.
  ASSERT_TRUE(view->write_p010(p, 1920, 1080).ok());
  const auto& r = s->record();
  EXPECT_EQ(r.texture_width, 1920u);
  EXPECT_EQ(r.texture_height, 1080u);
  for (auto [row, col] : {std::pair{0u, 0u}, {1079u, 1919u}, {500u, 7u}})
    EXPECT_EQ(sample_at(r, false, row, col), uint16_t(((row * 64 + col) % 1024) << 6)) << row << "," << col;
  for (auto [row, col] : {std::pair{0u, 0u}, {539u, 1919u}, {100u, 3u}})
    EXPECT_EQ(sample_at(r, true, row, col), uint16_t(((0x300 + row * 64 + col) % 1024) << 6)) << row << "," << col;
}

TEST(HdrView, PicturesThatDoNotFitAreRefusedAndTheLastOneStays) {
  auto [s, view] = open_view();
  ASSERT_TRUE(view->write_p010(picture(64, 32, 128), 64, 32).ok());
  // Taken before the refusals, so that every case is compared with the last accepted picture.
  auto kept = s->record().texture;
  struct Case {
    const char* name;
    P010Picture p;
    uint64_t width, height;
    // The message names the stride and the plane height, not the requested size: asking for 64x34
    // still reports 128x32. The full size here is 128 * 32 * 3 / 2 = 6144 bytes.
    std::string error;
  } cases[] = {
      {"one byte short", [] { auto p = picture(64, 32, 128); p.data.pop_back(); return p; }(), 64, 32,
       "a P010 picture of 6143 bytes does not fit 128x32"},
      {"stride below the width", picture(64, 32, 126), 64, 32, "a P010 picture of 6048 bytes does not fit 126x32"},
      {"taller than its planes", picture(64, 32, 128), 64, 34, "a P010 picture of 6144 bytes does not fit 128x32"},
      {"wider than its planes", picture(64, 32, 128), 66, 32, "a P010 picture of 6144 bytes does not fit 128x32"},
      {"nothing to show", picture(64, 32, 128), 1, 32, "a P010 picture of 6144 bytes does not fit 128x32"},
  };
  for (const auto& c : cases) {
    auto st = view->write_p010(c.p, c.width, c.height);
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(st.error().text(), c.error) << c.name;
    EXPECT_EQ(s->record().texture, kept) << c.name;
  }
}

TEST(HdrView, OddSizesFullRangeAndKeptObjects) {
  auto [s, view] = open_view(800, 600);
  P010Picture full = picture(65, 33, 256, true);
  ASSERT_TRUE(view->write_p010(full, 65, 33).ok());
  // This reference is read again after each later step, so the counts below accumulate over the
  // whole test.
  const auto& r = s->record();
  EXPECT_EQ(r.texture_width, 64u);
  EXPECT_EQ(r.texture_height, 32u);
  // Full range moved into studio range: luma 64 + (v * 876 + 511) / 1023, chroma with 896.
  uint32_t luma = (1 * 64 + 2) % 1024, chroma = (0x300 + 1 * 64 + 2) % 1024;
  // Luma 66 becomes 64 + (57816 + 511) / 1023 = 121; adding 511 rounds to the nearest value.
  EXPECT_EQ(sample_at(r, false, 1, 2), uint16_t((64 + (luma * 876 + 511) / 1023) << 6));
  // Chroma 834 becomes 64 + (747264 + 511) / 1023 = 794.
  EXPECT_EQ(sample_at(r, true, 1, 2), uint16_t((64 + (chroma * 896 + 511) / 1023) << 6));
  EXPECT_EQ(sample_at(r, false, 0, 0), uint16_t(64 << 6));

  ASSERT_TRUE(view->present({0, 0, 100, 100}, {0, 0, 800, 600}).ok());
  ASSERT_EQ(r.blits.size(), 1u);
  // The source is cut to the odd size given to write_p010, although the textures were rounded down
  // to 64x32.
  EXPECT_EQ(r.blits[0].first, (PixelRect{0, 0, 65, 33}));  // cut to the picture
  EXPECT_EQ(r.processors, 1);
  ASSERT_TRUE(view->write_p010(picture(64, 32, 128), 64, 32).ok());
  ASSERT_TRUE(view->present({0, 0, 64, 32}, {0, 0, 800, 600}).ok());
  EXPECT_EQ(r.texture_pairs, 1);  // same even size: same textures
  EXPECT_EQ(r.processors, 1);

  s->set_client_size(1024, 768);  // the window was resized
  // The new client size is picked up while presenting: the surface is resized and the processor is
  // made again for the new output width.
  ASSERT_TRUE(view->present({0, 0, 64, 32}, {0, 0, 1024, 768}).ok());
  EXPECT_EQ(r.resizes, 1);
  EXPECT_EQ(r.processors, 2);
  EXPECT_EQ(r.processor_out_width, 1024);
  ASSERT_TRUE(view->write_p010(picture(128, 64, 256), 128, 64).ok());
  ASSERT_TRUE(view->present({0, 0, 128, 64}, {0, 0, 1024, 768}).ok());
  // A new picture size replaces both the textures and the processor, whereas the window resize
  // replaced only the processor.
  EXPECT_EQ(r.texture_pairs, 2);
  EXPECT_EQ(r.processors, 3);
  EXPECT_EQ(r.processor_in_width, 128u);
  EXPECT_FALSE(varoplatform::monitor_hdr(0));
}

}  // namespace
}  // namespace varopane::client
