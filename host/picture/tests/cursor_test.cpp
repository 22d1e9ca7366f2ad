// Pointer shapes into PNG images: colour and monochrome shapes, inverting pixels with their
// outline, sizes refused, and the pointer's place on an area.
#include <gtest/gtest.h>
#include <png.h>

#include "host/picture/cursor.h"

namespace varopane::host {
namespace {

using varoplatform::PointerBitmap;
using varoplatform::PointerIcon;

// Builds pointer icons by hand, passes them through cursor::image_of and decodes the resulting PNG
// with libpng, so the tests compare RGBA pixels rather than compressed bytes. A mask without
// colour stacks two halves, AND above XOR, and is therefore twice as high as the image. The last
// test needs no image and checks how cursor::place_on scales a position to 16 bits.
struct Decoded {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> rgba;
  std::array<uint8_t, 4> at(uint32_t x, uint32_t y) const {
    size_t i = (size_t(y) * width + x) * 4;
    return {rgba[i], rgba[i + 1], rgba[i + 2], rgba[i + 3]};
  }
};

Decoded decode(const std::vector<uint8_t>& png) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  Decoded d;
  // A failed read leaves width and height at 0, which the size assertions in the monochrome tests
  // catch before at() can index an empty vector.
  if (!png_image_begin_read_from_memory(&img, png.data(), png.size())) return d;
  img.format = PNG_FORMAT_RGBA;
  d.rgba.resize(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, d.rgba.data(), 0, nullptr)) return {};
  d.width = img.width;
  d.height = img.height;
  return d;
}

PointerBitmap bitmap(uint32_t w, uint32_t h, uint32_t fill) { return PointerBitmap{w, h, std::vector<uint32_t>(size_t(w) * h, fill)}; }

TEST(PointerShape, MonochromeArrowIsHalfTheMaskHigh) {
  PointerIcon icon;
  icon.hot_x = 1;
  icon.hot_y = 2;
  auto mask = bitmap(32, 64, 0);
  std::fill_n(mask.pixels.begin(), 32 * 32, 0xffffff);  // AND set, XOR clear: transparent
  // Row y is black from column 0 to y, so (0, 0) lies inside the triangle and (20, 5) outside it.
  for (uint32_t y = 0; y < 16; ++y)
    for (uint32_t x = 0; x <= y; ++x) mask.pixels[y * 32 + x] = 0;  // AND clear, XOR clear: black
  // 32 * 32 skips the AND half; the rest is row 5, column 1. The triangle cleared the AND pixel
  // there, so the set XOR pixel means white and not inverting.
  mask.pixels[32 * 32 + 5 * 32 + 1] = 0xffffff;                     // AND clear, XOR set: white
  icon.mask = mask;
  auto img = cursor::image_of(icon);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->width, 32u);
  EXPECT_EQ(img->height, 32u);
  EXPECT_EQ(img->hot_x, 1u);
  EXPECT_EQ(img->hot_y, 2u);
  auto d = decode(img->png);
  ASSERT_EQ(d.width, 32u);
  EXPECT_EQ(d.at(0, 0), (std::array<uint8_t, 4>{0, 0, 0, 255}));
  EXPECT_EQ(d.at(1, 5), (std::array<uint8_t, 4>{255, 255, 255, 255}));
  EXPECT_EQ(d.at(20, 5), (std::array<uint8_t, 4>{0, 0, 0, 0}));
}

TEST(PointerShape, InvertingIBeamIsWhiteWithADarkOutline) {
  PointerIcon icon;
  auto mask = bitmap(8, 16, 0);
  std::fill_n(mask.pixels.begin(), 64, 0xffffff);  // AND set everywhere
  // 64 skips the 8x8 AND half, leaving a bar in column 4, rows 2 to 5. The value 1 must count as
  // set just as 0xffffff does.
  for (uint32_t y = 2; y < 6; ++y) mask.pixels[64 + y * 8 + 4] = 1;  // XOR set: inverting
  icon.mask = mask;
  auto img = cursor::image_of(icon);
  ASSERT_TRUE(img);
  auto d = decode(img->png);
  ASSERT_EQ(d.height, 8u);
  for (uint32_t y = 2; y < 6; ++y) {
    EXPECT_EQ(d.at(4, y), (std::array<uint8_t, 4>{255, 255, 255, 255})) << y;
    EXPECT_EQ(d.at(3, y), (std::array<uint8_t, 4>{0, 0, 0, 200})) << y;
    EXPECT_EQ(d.at(5, y), (std::array<uint8_t, 4>{0, 0, 0, 200})) << y;
    EXPECT_EQ(d.at(2, y), (std::array<uint8_t, 4>{0, 0, 0, 0})) << y;  // one pixel wide
  }
  EXPECT_EQ(d.at(4, 1), (std::array<uint8_t, 4>{0, 0, 0, 200}));
  EXPECT_EQ(d.at(4, 6), (std::array<uint8_t, 4>{0, 0, 0, 200}));
  // This pixel touches the bar only at the corner of (4, 2), so it gets no outline.
  EXPECT_EQ(d.at(3, 1), (std::array<uint8_t, 4>{0, 0, 0, 0}));  // no diagonals
}

TEST(PointerShape, ColourAlphaComesFromTheMaskOnlyWhenAllAlphaIsZero) {
  PointerIcon icon;
  // The top byte is alpha, zero in every pixel here, so the mask has to decide. With colour
  // present the mask has the image's own height, not double.
  icon.colour = bitmap(4, 4, 0x00112233);
  icon.mask = bitmap(4, 4, 0);
  // Index 5 in a row of 4 is pixel (1, 1).
  icon.mask->pixels[5] = 0xffffff;  // transparent there
  auto d = decode(cursor::image_of(icon)->png);
  EXPECT_EQ(d.at(0, 0), (std::array<uint8_t, 4>{0x11, 0x22, 0x33, 255}));
  EXPECT_EQ(d.at(1, 1), (std::array<uint8_t, 4>{0x11, 0x22, 0x33, 0}));

  icon.colour->pixels[0] = 0x80445566;  // one alpha byte: the mask is ignored
  d = decode(cursor::image_of(icon)->png);
  EXPECT_EQ(d.at(0, 0), (std::array<uint8_t, 4>{0x44, 0x55, 0x66, 0x80}));
  EXPECT_EQ(d.at(1, 1), (std::array<uint8_t, 4>{0x11, 0x22, 0x33, 0}));
  // The mask is clear here and would give 255; the 0 shows that the pixel's own alpha is now used.
  EXPECT_EQ(d.at(2, 2), (std::array<uint8_t, 4>{0x11, 0x22, 0x33, 0}));
}

TEST(PointerShape, UnusableShapesGiveNone) {
  PointerIcon none;
  EXPECT_FALSE(cursor::image_of(none));  // neither colour nor mask
  PointerIcon wide;
  // One pixel wider than the 512 accepted below.
  wide.colour = bitmap(513, 4, 0xff000000);
  EXPECT_FALSE(cursor::image_of(wide));
  PointerIcon tall;
  tall.mask = bitmap(4, 1025, 0);
  EXPECT_FALSE(cursor::image_of(tall));
  PointerIcon short_pixels;
  // A 4x4 shape needs 16 pixels; 15 must be refused rather than read past the end.
  short_pixels.colour = PointerBitmap{4, 4, std::vector<uint32_t>(15, 0)};
  EXPECT_FALSE(cursor::image_of(short_pixels));
  PointerIcon big_ok;
  big_ok.colour = bitmap(512, 1024, 0xff000000);
  big_ok.hot_x = 900;  // outside the image: passed through
  auto img = cursor::image_of(big_ok);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->hot_x, 900u);
}

TEST(PointerPlace, FractionsOfTheArea) {
  varoplatform::DisplayOutput area;
  area.left = 100;
  area.top = 50;
  area.right = 300;
  area.bottom = 150;
  struct Case {
    int32_t x, y;
    uint16_t wx, wy;
    bool on;
  };
  // The area is 200 by 100. For x = 150 the fraction is 50 / 200, and 0.25 * 65535 = 16383.75
  // rounds to 16384. The right and bottom edges still count as on the area; 301 is clamped to
  // 65535 and reported as off it.
  for (auto c : {Case{100, 50, 0, 0, true}, Case{300, 150, 65535, 65535, true}, Case{301, 100, 65535, 32768, false},
                 Case{99, 100, 0, 32768, false}, Case{150, 75, 16384, 16384, true}}) {
    auto p = cursor::place_on(area, c.x, c.y);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->x, c.wx) << c.x;
    EXPECT_EQ(p->y, c.wy) << c.y;
    EXPECT_EQ(p->on_area, c.on) << c.x << "," << c.y;
  }
  // An area of no width has no fractions to give, so the result is empty.
  area.right = area.left;
  EXPECT_FALSE(cursor::place_on(area, 0, 0));
}

}  // namespace
}  // namespace varopane::host
