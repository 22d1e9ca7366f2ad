// The newest decoded picture of a frame becomes the session's texture (its planes or RGBA,
// replaced in place) or goes to the HDR picture window; the pictures before it in the same
// frame are never uploaded.
#include "base/log.h"
#include "client/window/app.h"

namespace varopane::client {

void App::show_newest_picture(varoplatform::Frame& frame, DecodedPicture picture) {
  Session* s = session();
  if (!s) return;
  if (!picture.p010) {
    // The planes are converted while drawn; an HDR picture tone-mapped here comes as RGBA.
    const size_t bytes = picture.yuv ? picture.yuv->bytes.size() : picture.rgba.size();
    auto texture = picture.yuv ? frame.hand_over_yuv(s->texture, std::move(*picture.yuv))
                               : frame.hand_over_texture(s->texture, std::move(picture.rgba), uint32_t(picture.width),
                                                         uint32_t(picture.height));
    if (!texture) {
      VARO_WARN("varopane::client::app", "a picture of {}x{} with {} bytes was not shown", picture.width,
                picture.height, bytes);
      return;
    }
    if (s->picture_width == 0) VARO_INFO("varopane::client::app", "first picture shown {:.0f} ms after the connect began", since_connect());
    s->texture = *texture;
    s->decoder_text.reset();
    s->picture_width = picture.width;
    s->picture_height = picture.height;
    return;
  }
  if (!s->hdr_view) return;
  auto written = s->hdr_view->write_p010(*picture.p010, picture.width, picture.height);
  if (!written) {
    VARO_WARN("varopane::client::app", "HDR: {}", written.error().text());
    return;
  }
  s->hdr_shown = true;
  s->decoder_text.reset();
  s->picture_width = picture.width;
  s->picture_height = picture.height;
}

}  // namespace varopane::client
