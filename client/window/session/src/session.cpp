// The App channel's poster: a post never waits, and asks the window for a new frame.
#include "client/window/session/session.h"

namespace varopane::client {

void AppPoster::post(AppMessage message) const {
  (void)channel_.try_send(std::move(message));  // an unbounded channel refuses only once closed
  if (repainter_) repainter_->repaint();
}

}  // namespace varopane::client
