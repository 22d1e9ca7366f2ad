// Pointer shapes into RGBA PNG images: colour shapes keep their alpha or take it from the
// mask; monochrome shapes are read from their AND and XOR masks.
#include "host/picture/cursor.h"

#include <png.h>

#include <cmath>

namespace varopane::host::cursor {

namespace {

// The top byte is ignored, so a mask pixel that carries only alpha counts as clear.
bool set(uint32_t pixel) { return (pixel & 0xffffff) != 0; }

void put(std::vector<uint8_t>& rgba, size_t i, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  rgba[i * 4] = r;
  rgba[i * 4 + 1] = g;
  rgba[i * 4 + 2] = b;
  rgba[i * 4 + 3] = a;
}

}  // namespace

// Rejects a bitmap whose pixel count differs from width times height, so `image_of` can index it
// by position. The height may reach twice the greatest width, since a monochrome mask stacks two
// halves.
std::optional<varoplatform::PointerBitmap> read_bitmap(const std::optional<varoplatform::PointerBitmap>& bitmap) {
  if (!bitmap) return std::nullopt;
  if (bitmap->width < 1 || bitmap->width > 512 || bitmap->height < 1 || bitmap->height > 1024) return std::nullopt;
  if (bitmap->pixels.size() != size_t(bitmap->width) * bitmap->height) return std::nullopt;
  return bitmap;
}

std::optional<PointerImage> image_of(const varoplatform::PointerIcon& icon) {
  auto mask = read_bitmap(icon.mask);
  auto colour = read_bitmap(icon.colour);
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> rgba;
  if (colour) {
    width = colour->width;
    height = colour->height;
    size_t n = size_t(width) * height;
    rgba.resize(n * 4);
    bool any_alpha = false;
    // One non-zero alpha anywhere makes the whole image use its own alpha. If all are zero the
    // shape would come out invisible, so the mask decides instead.
    for (uint32_t p : colour->pixels) any_alpha = any_alpha || (p >> 24) != 0;
    for (size_t i = 0; i < n; ++i) {
      uint32_t p = colour->pixels[i];
      uint8_t a;
      if (any_alpha)
        a = uint8_t(p >> 24);
      else
        a = (!mask || i >= mask->pixels.size() || !set(mask->pixels[i])) ? 255 : 0;
      put(rgba, i, uint8_t(p >> 16), uint8_t(p >> 8), uint8_t(p), a);
    }
  } else {
    // Without a colour bitmap, the upper half of the mask holds the AND bits and the lower half
    // the XOR bits. A 32 by 64 mask gives a 32 by 32 image with n = 1024, and pixel 5 takes its
    // XOR bit from 1029. A mask one row high leaves no image.
    if (!mask) return std::nullopt;
    width = mask->width;
    height = mask->height / 2;
    size_t n = size_t(width) * height;
    if (n == 0) return std::nullopt;
    rgba.resize(n * 4);
    std::vector<bool> inverted(n, false);
    for (size_t i = 0; i < n; ++i) {
      bool and_bit = set(mask->pixels[i]);
      std::optional<bool> xor_bit;
      if (i + n < mask->pixels.size()) xor_bit = set(mask->pixels[i + n]);
      // AND 1 with XOR 0 is transparent, 0 with 0 black, 0 with 1 white, and 1 with 1 inverts the
      // screen.
      if (!xor_bit || !*xor_bit) {
        if (and_bit)
          put(rgba, i, 0, 0, 0, 0);
        else
          put(rgba, i, 0, 0, 0, 255);
      } else {
        put(rgba, i, 255, 255, 255, 255);
        inverted[i] = and_bit;
      }
    }
    // Pixels that invert the screen cannot be expressed in RGBA: they are drawn white, and a
    // dark outline on their transparent sides keeps them visible on white.
    for (uint32_t y = 0; y < height; ++y) {
      for (uint32_t x = 0; x < width; ++x) {
        size_t i = size_t(y) * width + x;
        if (rgba[i * 4 + 3] != 0) continue;
        // The x tests keep a neighbour from wrapping into the next row, the y tests keep the index
        // inside the image. Reading `inverted` rather than `rgba` stops the outline from growing
        // on its own pixels.
        bool next_to = (x > 0 && inverted[i - 1]) || (x + 1 < width && inverted[i + 1]) ||
                       (y > 0 && inverted[i - width]) || (y + 1 < height && inverted[i + width]);
        if (next_to) put(rgba, i, 0, 0, 0, 200);
      }
    }
  }
  auto png = encode_png(rgba, width, height);
  if (!png) return std::nullopt;
  return PointerImage{std::move(*png), width, height, icon.hot_x, icon.hot_y};
}

std::optional<PointerImage> pointer_shape(varoplatform::PointerSource& source, uint64_t shape) {
  auto icon = source.icon(shape);
  if (!icon) return std::nullopt;
  return image_of(*icon);
}

// Maps a desktop position to fractions of the area and to 16-bit steps. With left -1920 and right
// 0, x = -480 gives nx 0.75 and p.x 49151. The fractions may leave 0 to 1, while p.x and p.y are
// clamped.
std::optional<PointerPlace> place_on(const varoplatform::DisplayOutput& area, int32_t x, int32_t y) {
  // Subtracting as doubles avoids integer overflow for far-apart edges.
  double width = double(area.right) - area.left, height = double(area.bottom) - area.top;
  if (width <= 0 || height <= 0) return std::nullopt;
  PointerPlace p;
  p.nx = (double(x) - area.left) / width;
  p.ny = (double(y) - area.top) / height;
  p.on_area = p.nx >= 0 && p.nx <= 1 && p.ny >= 0 && p.ny <= 1;
  auto wire = [](double f) { return f > 1 ? uint16_t(65535) : uint16_t(std::floor(std::max(f, 0.0) * 65535 + 0.5)); };
  p.x = wire(p.nx);
  p.y = wire(p.ny);
  return p;
}

namespace {

std::optional<std::vector<uint8_t>> encode_png_as(const std::vector<uint8_t>& pixels, uint32_t width, uint32_t height,
                                                  int channels) {
  // The exact size check keeps every row pointer below inside `pixels`.
  if (width == 0 || height == 0 || pixels.size() != size_t(width) * height * channels) return std::nullopt;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return std::nullopt;
  png_infop info = png_create_info_struct(png);
  // Declared ahead of `setjmp`, so an error jump still returns through its destructor and drops
  // the partial output.
  std::vector<uint8_t> out;
  // libpng reports errors by long jump; nothing with a destructor lives between here and there.
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return std::nullopt;
  }
  // The empty flush function is needed: given null, libpng would use its default, which treats the
  // vector as a FILE.
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t len) {
        auto* v = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(p));
        v->insert(v->end(), data, data + len);
      },
      [](png_structp) {});
  png_set_IHDR(png, info, width, height, 8,
               channels == 4 ? PNG_COLOR_TYPE_RGBA : channels == 3 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // Rows are packed without padding: in an RGB image 10 pixels wide, row 2 starts at byte 60.
  for (uint32_t y = 0; y < height; ++y)
    png_write_row(png, const_cast<png_bytep>(pixels.data() + size_t(y) * width * channels));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace

std::optional<std::vector<uint8_t>> encode_png(const std::vector<uint8_t>& rgba, uint32_t width, uint32_t height) {
  return encode_png_as(rgba, width, height, 4);
}

std::optional<std::vector<uint8_t>> encode_png_rgb(const std::vector<uint8_t>& rgb, uint32_t width, uint32_t height) {
  return encode_png_as(rgb, width, height, 3);
}

std::optional<std::vector<uint8_t>> encode_png_gray(const std::vector<uint8_t>& gray, uint32_t width, uint32_t height) {
  return encode_png_as(gray, width, height, 1);
}

}  // namespace varopane::host::cursor
