// A screenshot read back from a PNG file, as RGBA rows, for the tests that look at pixels. A
// test's own picture type derives from it to add its ways of looking.
#pragma once

#include <png.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

namespace varopane::client::testing {

struct Screenshot {
  unsigned width = 0, height = 0;
  std::vector<uint8_t> rgba;
};

// The file as RGBA, or none when it cannot be read as a PNG.
template <class T = Screenshot>
std::optional<T> read_screenshot(const std::filesystem::path& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return std::nullopt;
  image.format = PNG_FORMAT_RGBA;
  Screenshot out;
  out.width = image.width;
  out.height = image.height;
  out.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) return std::nullopt;
  return T{std::move(out)};
}

}  // namespace varopane::client::testing
