// The window's input sink on a live session.
#include "varoclient/session_input.h"

namespace varoclient {

void SessionInputSink::send_pointer(const varodesktop::input::PointerDatagram& datagram) {
  std::visit([&](const auto& body) { session_.send_pointer(PointerInput(body)); }, datagram);
}

void SessionInputSink::send(varoproto::ControlMessage message) { session_.send(std::move(message)); }

}  // namespace varoclient
