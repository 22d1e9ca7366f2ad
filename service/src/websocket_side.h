// The WebSocket side of a connection: the upgrade's answer and its life in its room. The
// writer of its queue and the reader of its messages are declared here and defined in
// websocket_messages.h. Included by plain_websocket.cpp, tls_websocket.cpp and
// tls_messages.cpp, which instantiate them for their kind of stream.
#pragma once

#include "connection.h"

#include "base/log.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace varosignal {

namespace websocket = boost::beast::websocket;

template <class Stream>
struct ConnT final : Conn {
  websocket::stream<Stream> ws;
  Outgoing current;  // what the writer writes now; the writer's alone
  explicit ConnT(Stream&& s) : ws(std::move(s)) {}

  void start_writer() override {
    net::post(ws.get_executor(), [self = self_ptr()] { self->write_next(); });
  }

 private:
  std::shared_ptr<ConnT> self_ptr() { return std::static_pointer_cast<ConnT>(shared_from_this()); }

  // Writes the next message of the queue, and so on until it is empty. In
  // websocket_messages.h, instantiated for each kind of stream in its file.
  void write_next();
};

// Reads the connection's messages until it ends and hands each to its room. In
// websocket_messages.h, instantiated for each kind of stream in its file.
template <class Stream>
net::awaitable<void> read_messages(Service& s, const std::shared_ptr<ConnT<Stream>>& conn);

// Answers the upgrade and enters the connection into its room: none when the upgrade failed
// or the room's host went while it was written.
template <class Stream>
net::awaitable<std::shared_ptr<ConnT<Stream>>> upgrade(Service& s, Stream stream,
                                                       const http::request<http::empty_body>& req,
                                                       std::uint64_t serial, const std::string& from,
                                                       Admission& admitted, std::optional<JoinPlace>& place) {
  beast::get_lowest_layer(stream).expires_never();
  auto conn = std::make_shared<ConnT<Stream>>(std::move(stream));
  conn->role = admitted.role;
  conn->room = admitted.id;
  conn->listen_key = std::move(admitted.listen_key);
  conn->remote = from;
  conn->serial = serial;
  conn->budget = &s.queued;
  websocket::stream_base::timeout t{};
  t.handshake_timeout = s.options.limits.handshake_limit;
  t.idle_timeout = s.options.limits.idle_limit;
  t.keep_alive_pings = false;
  conn->ws.set_option(t);
  conn->ws.read_message_max(s.options.limits.max_message_bytes);
  conn->ws.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.set(http::field::server, "varopane-signal"); }));
  // The connection enters its room before its upgrade is answered, so that whoever reads the
  // answer finds it there; what the room sends it waits until the answer is written.
  bool entered = false;
  Shard& shard = s.rooms.shard_of(conn->room);
  {
    Locked lk(shard.mu);
    if (place) place->release_locked();
    // The host may have gone since the join was let through, or the service begun to stop
    // (which closes what it then finds in the shards).
    if (!s.stopping && s.rooms.enter(shard, conn)) {
      entered = true;
      shard.upgraded[serial] = conn;
    }
  }
  if (entered) {
    Locked lk(s.mu);
    if (auto l = s.live.find(serial); l != s.live.end()) l->second.upgraded = true;
  }
  auto [aec] = co_await conn->ws.async_accept(req, net::as_tuple(net::use_awaitable));
  if (entered && aec) {
    Locked lk(shard.mu);
    s.rooms.leave(shard, conn);
    shard.upgraded.erase(serial);
  }
  if (aec) co_return nullptr;
  if (!entered) {
    co_await conn->ws.async_close(websocket::close_reason(kNoHost), net::as_tuple(net::use_awaitable));
    co_return nullptr;
  }
  conn->release_writer();
  co_return conn;
}

template <class Stream>
net::awaitable<void> serve_websocket(Service& s, Stream stream, const http::request<http::empty_body>& req,
                                     std::uint64_t serial, const std::string& from, Admission& admitted,
                                     std::optional<JoinPlace>& place) {
  auto conn = co_await upgrade(s, std::move(stream), req, serial, from, admitted, place);
  if (!conn) co_return;
  co_await read_messages(s, conn);
  Shard& shard = s.rooms.shard_of(conn->room);
  Locked lk(shard.mu);
  s.rooms.leave(shard, conn);
  shard.upgraded.erase(serial);
}

}  // namespace varosignal
