// The texture changes a window frame hands to its drawing thread, in the order it made them.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/core/yuv.h"

namespace varoplatform::gl {

// New pixels for a texture (a new size makes new storage), or the texture let go.
struct TextureChange {
  uint64_t id = 0;
  bool release = false;
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;
  std::optional<YuvPlanes> yuv;  // in place of rgba: the planes, converted as they are drawn
};

// Adds a change after those before it. New pixels replace the texture's latest change when that
// change holds pixels of the same size and form (RGBA or planes) not yet drawn; after a release or a new size they are
// added, so the texture is made again or its storage resized before they go up.
void add_change(std::vector<TextureChange>& changes, TextureChange c);

}  // namespace varoplatform::gl
