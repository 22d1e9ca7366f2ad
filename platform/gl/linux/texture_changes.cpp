// The texture changes a window frame hands to its drawing thread (see texture_changes.h).
#include "texture_changes.h"

namespace varoplatform::gl {

void add_change(std::vector<TextureChange>& changes, TextureChange c) {
  if (!c.release) {
    // Pixels not yet drawn are replaced by newer ones of the same size.
    for (auto it = changes.rbegin(); it != changes.rend(); ++it) {
      if (it->id != c.id) continue;
      if (!it->release && it->width == c.width && it->height == c.height && it->yuv.has_value() == c.yuv.has_value()) {
        it->rgba = std::move(c.rgba);
        it->yuv = std::move(c.yuv);
        return;
      }
      break;
    }
  }
  changes.push_back(std::move(c));
}

}  // namespace varoplatform::gl
