// The window's input sink on a live session: pointer datagrams through the session's numbered
// unreliable sends, control messages onto its control queue.
#pragma once

#include "client/session/client_session.h"
#include "client/book/input.h"

namespace varoclient {

class SessionInputSink final : public varodesktop::input::InputSink {
 public:
  // The session must outlive the sink (the window makes one where it sends).
  explicit SessionInputSink(ClientSession& session) : session_(session) {}

  void send_pointer(const varodesktop::input::PointerDatagram& datagram) override;
  void send(varoproto::ControlMessage message) override;
  void send_pen_state(const varodesktop::input::PenSample& sample, bool in_range) override;
  void send_pen_sample(const varodesktop::input::PenSample& sample) override;

 private:
  ClientSession& session_;
};

}  // namespace varoclient
