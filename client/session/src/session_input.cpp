// The window's input sink on a live session.
#include "client/session/session_input.h"

namespace varopane::client::session {

// Passes the window's pointer, control and pen input straight on to the session, unpacking pen
// samples into plain arguments and keeping no state of its own.
void SessionInputSink::send_pointer(const varopane::client::book::input::PointerDatagram& datagram) {
  std::visit([&](const auto& body) { session_.send_pointer(PointerInput(body)); }, datagram);
}

void SessionInputSink::send(varoproto::ControlMessage message) { session_.send(std::move(message)); }

void SessionInputSink::send_pen_state(const varopane::client::book::input::PenSample& p, bool in_range) {
  // Contact is reported only in range: a sample with contact set but in_range false goes out as
  // not touching.
  session_.send_pen_state(p.x, p.y, p.pressure, p.tilt_x, p.tilt_y, p.twist, in_range, in_range && p.contact,
                          p.eraser, p.barrel);
}

void SessionInputSink::send_pen_sample(const varopane::client::book::input::PenSample& p) {
  session_.send_pen_sample(p.x, p.y, p.pressure, p.tilt_x, p.tilt_y, p.twist);
}

}  // namespace varopane::client::session
