// The window's input sink on a live session: pointer datagrams through the session's numbered
// unreliable sends, control messages onto its control queue.
#pragma once

#include "client/session/client_session.h"
#include "client/book/input.h"

namespace varopane::client::session {

class SessionInputSink final : public varopane::client::book::input::InputSink {
 public:
  // The session must outlive the sink (the window makes one where it sends).
  explicit SessionInputSink(ClientSession& session) : session_(session) {}

  void send_pointer(const varopane::client::book::input::PointerDatagram& datagram) override;
  void send(varoproto::ControlMessage message) override;
  void send_pen_state(const varopane::client::book::input::PenSample& sample, bool in_range) override;
  void send_pen_sample(const varopane::client::book::input::PenSample& sample) override;

 private:
  ClientSession& session_;
};

}  // namespace varopane::client::session
