// PNG through libpng's simplified reader, JPEG through TurboJPEG.
#include "client/window/session/images.h"

#include <png.h>
#include <turbojpeg.h>

#include <cstring>
#include <memory>

namespace varopane::client::images {

// Turns PNG or JPEG bytes in memory into tightly packed 8-bit RGBA, or nothing when decoding
// fails. Both decoders read the header first and check the sides against kMaxSide before
// allocating pixels, so a small file cannot claim a huge buffer.
std::optional<Rgba> decode_png(std::span<const uint8_t> bytes) {
  // Only 8-bit RGBA is a pointer image: the header chunk, which comes first, says so in its
  // bit depth and colour type bytes.
  constexpr size_t kBitDepth = 24, kColourType = 25;
  if (bytes.size() <= kColourType || bytes[kBitDepth] != 8 || bytes[kColourType] != PNG_COLOR_TYPE_RGB_ALPHA)
    return std::nullopt;
  png_image image;
  // libpng expects a cleared structure with the version set before the first call.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return std::nullopt;
  if (image.width == 0 || image.height == 0 || image.width > kMaxSide || image.height > kMaxSide) {
    // A successful begin leaves libpng state behind that must be freed when the read is not
    // finished.
    png_image_free(&image);
    return std::nullopt;
  }
  image.format = PNG_FORMAT_RGBA;
  // The size follows from the format set above: 100x50 at four bytes a pixel is 20000.
  Rgba out{image.width, image.height, std::vector<uint8_t>(PNG_IMAGE_SIZE(image))};
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  return out;
}

std::optional<Rgba> decode_jpeg(std::span<const uint8_t> bytes) {
  std::unique_ptr<void, int (*)(tjhandle)> handle(tjInitDecompress(), tjDestroy);
  if (!handle) return std::nullopt;
  int width = 0, height = 0, subsampling = 0, colourspace = 0;
  if (tjDecompressHeader3(handle.get(), bytes.data(), static_cast<unsigned long>(bytes.size()), &width, &height,
                          &subsampling, &colourspace) != 0)
    return std::nullopt;
  if (width <= 0 || height <= 0 || width > int(kMaxSide) || height > int(kMaxSide)) return std::nullopt;
  // Widened before multiplying, so the product is not computed in int.
  Rgba out{uint32_t(width), uint32_t(height), std::vector<uint8_t>(size_t(width) * size_t(height) * 4)};
  // A pitch of 0 means rows without padding, matching the buffer.
  if (tjDecompress2(handle.get(), bytes.data(), static_cast<unsigned long>(bytes.size()), out.pixels.data(), width, 0,
                    height, TJPF_RGBA, 0) != 0)
    return std::nullopt;
  return out;
}

}  // namespace varopane::client::images
