// A connection's messages: the writer of its queue, one message at a time on the connection's
// own loop until the queue is empty or its close has been sent, and the reader that hands what
// comes in to its room.
#pragma once

#include "websocket_side.h"

#include <utility>

namespace varosignal {

template <class Stream>
void ConnT<Stream>::write_next() {
  auto m = next();
  if (!m) return;
  current = std::move(*m);
  if (current.kind == Outgoing::Kind::Close) {
    websocket::close_reason why;
    why.code = current.code;
    ws.async_close(why, [self = self_ptr()](boost::system::error_code) { self->writer_done(); });
    return;
  }
  ws.text(current.kind == Outgoing::Kind::Text);
  ws.async_write(net::buffer(current.data), [self = self_ptr()](boost::system::error_code ec, std::size_t) {
    if (ec) self->writer_done();
    else self->write_next();
  });
}

// Reads the connection's messages until it ends and hands each to its room.
template <class Stream>
net::awaitable<void> read_messages(Service& s, const std::shared_ptr<ConnT<Stream>>& conn) {
  for (;;) {
    beast::flat_buffer msg;
    auto [ec, len] = co_await conn->ws.async_read(msg, net::as_tuple(net::use_awaitable));
    (void)len;
    if (ec) {
      if (ec == websocket::error::message_too_big)
        VARO_WARN(kLog, "closed a {} of room={} for a message over {} bytes", role_name(conn->role), conn->room,
                  s.options.limits.max_message_bytes);
      break;
    }
    // A connection on its way out is read until its close, but nothing of it goes on.
    if (conn->closing) continue;
    std::string data = beast::buffers_to_string(msg.data());
    if (conn->ws.got_text()) s.rooms.on_text(conn, data);
    else s.rooms.on_binary(conn, std::move(data));
  }
}

}  // namespace varosignal
