// The HTTP side of a connection: its upgrade request read, admitted or refused with an answer
// the client reads. Included by plain_http.cpp and tls_http.cpp.
#pragma once

#include "connection.h"

#include "base/log.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace varosignal {

namespace websocket = boost::beast::websocket;

inline std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

template <class Stream>
net::awaitable<void> refuse(Stream& stream, unsigned version, http::status status, std::string_view code) {
  http::response<http::string_body> res{status, version};
  res.set(http::field::content_type, "application/json");
  res.keep_alive(false);
  res.body() = std::string(R"({"error":")") + std::string(code) + "\"}";
  res.prepare_payload();
  co_await http::async_write(stream, res, net::as_tuple(net::use_awaitable));
}

// The counts an operator on this machine reads (GET /v1/status), as JSON.
template <class Stream>
net::awaitable<void> answer_status(Service& s, Stream& stream, unsigned version) {
  std::size_t connections;
  {
    std::lock_guard lk(s.counters_mu);
    connections = s.published.connections;
  }
  http::response<http::string_body> res{http::status::ok, version};
  res.set(http::field::content_type, "application/json");
  res.keep_alive(false);
  res.body() = "{\"rooms\":" + std::to_string(s.rooms.rooms_open.load()) +
               ",\"wake_listeners\":" + std::to_string(s.rooms.wake_listeners.load()) +
               ",\"connections\":" + std::to_string(connections) + "}";
  res.prepare_payload();
  co_await http::async_write(stream, res, net::as_tuple(net::use_awaitable));
}

inline bool from_this_machine(const std::string& from) {
  boost::system::error_code ec;
  auto a = net::ip::make_address(from, ec);
  return !ec && a.is_loopback();
}

// The status for a request that arrived whole enough to be answered but could not be read;
// none when there is nobody to answer (the client went, or its time ran out).
inline std::optional<http::status> unreadable_status(const boost::system::error_code& ec) {
  if (ec.category() != http::make_error_code(http::error::bad_method).category()) return std::nullopt;
  switch (static_cast<http::error>(ec.value())) {
    case http::error::end_of_stream:
    case http::error::partial_message:
    case http::error::short_read:
    case http::error::need_more:
      return std::nullopt;
    case http::error::header_limit:
      return http::status::request_header_fields_too_large;
    default:
      return http::status::bad_request;
  }
}

// After a refusal written while the client may still be sending: reads what comes for a short
// while and drops it, so that closing with unread bytes does not reset the connection before
// the client (or a balancer, which would count the reset against this instance) reads it.
template <class Stream>
net::awaitable<void> drain(Stream& stream) {
  beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(1));
  std::array<char, 4096> sink;
  for (std::size_t taken = 0; taken < 64 * 1024;) {
    auto [ec, n] = co_await stream.async_read_some(net::buffer(sink), net::as_tuple(net::use_awaitable));
    if (ec) break;
    taken += n;
  }
}

// The upgrade request; none when it could not be read. One that is not HTTP, or too large, is
// answered with its refusal first: nothing a client sends ends its connection unanswered.
template <class Stream>
net::awaitable<std::optional<http::request<http::empty_body>>> read_request(Stream& stream,
                                                                           beast::flat_buffer& buffer) {
  http::request_parser<http::empty_body> parser;
  parser.header_limit(8192);
  parser.body_limit(0);
  auto [rec, n] = co_await http::async_read(stream, buffer, parser, net::as_tuple(net::use_awaitable));
  (void)n;
  if (!rec) co_return parser.release();
  if (auto status = unreadable_status(rec)) {
    VARO_DEBUG(kLog, "refused a request that could not be read: {}", rec.message());
    co_await refuse(stream, 11, *status, *status == http::status::bad_request ? "bad_request" : "header_too_large");
    co_await drain(stream);
  }
  co_return std::nullopt;
}

// The request's admission: none after the refusal (or the status) has been answered. A join
// keeps a place in its room from here, so the room cannot fill while the upgrade is written. A
// request through a trusted balancer takes a place in its client's address group, and `from`
// becomes that client.
template <class Stream>
net::awaitable<std::optional<Admission>> admit(Service& s, Stream& stream, const http::request<http::empty_body>& req,
                                               std::string& from, bool allowed, std::optional<JoinPlace>& place,
                                               std::optional<Service::GroupPlace>& forwarded) {
  unsigned version = req.version();
  // Asked on this machine itself, not through a balancer (which names a client).
  if (req.method() == http::verb::get && req.target() == "/v1/status" && !websocket::is_upgrade(req) &&
      from_this_machine(from) && req.find("X-Forwarded-For") == req.end()) {
    co_await answer_status(s, stream, version);
    co_return std::nullopt;
  }
  if (s.trusts(from)) {
    auto client = forwarded_client(req["X-Forwarded-For"]);
    if (!client) {
      if (s.said.due("unnamed " + from, std::chrono::steady_clock::now()))
        VARO_WARN(kLog, "refused a request from the balancer {}: it names no client in X-Forwarded-For", from);
      co_await refuse(stream, version, http::status::bad_request, "no_client_address");
      co_return std::nullopt;
    }
    std::string group = address_group(*client);
    if (auto over = s.take_forwarded(group)) {
      co_await refuse(stream, version, http::status::too_many_requests, *over);
      co_return std::nullopt;
    }
    forwarded.emplace(&s, std::move(group));
    from = *client;
  }
  if (!allowed) {
    if (s.said.due("rate " + address_group(from), std::chrono::steady_clock::now()))
      VARO_WARN(kLog, "refused {}: too many connections from that address", from);
    co_await refuse(stream, version, http::status::too_many_requests, "rate_limited");
    co_return std::nullopt;
  }
  if (s.stopping) {
    co_await refuse(stream, version, http::status::service_unavailable, "shutting_down");
    co_return std::nullopt;
  }

  auto decided = authorize(Request{req.target(), req[http::field::authorization], websocket::is_upgrade(req)},
                           unix_now(), s.options.limits.authorization_skew);
  if (auto* refusal = std::get_if<Refusal>(&decided)) {
    if (!refusal->what.empty()) VARO_WARN(kLog, "refused {} from={}: {}", refusal->what, from, refusal->why);
    co_await refuse(stream, version, http::int_to_status(refusal->status), refusal->code);
    co_return std::nullopt;
  }
  auto admitted = std::get<Admission>(std::move(decided));
  const std::string& id = admitted.id;
  if (admitted.role == Role::Member) {
    std::optional<JoinRefusal> no;
    {
      Shard& shard = s.rooms.shard_of(id);
      Locked lk(shard.mu);
      no = s.rooms.check_join(shard, id, place);
    }
    if (no) {
      if (*no == JoinRefusal::NoHost) {
        VARO_INFO(kLog, "refused a join of room={} from={}: no host", id, from);
        co_await refuse(stream, version, http::status::not_found, "host_offline");
      } else {
        VARO_WARN(kLog, "refused a join of room={} from={}: the room is full", id, from);
        co_await refuse(stream, version, http::status::too_many_requests, "room_full");
      }
      co_return std::nullopt;
    }
  } else if (admitted.role == Role::WakeAsker) {
    std::size_t told;
    {
      Shard& shard = s.rooms.shard_of(id);
      Locked lk(shard.mu);
      told = s.rooms.tell_listeners(shard, id, admitted.listen_key);
    }
    if (told == 0) {
      VARO_INFO(kLog, "wake request for wake={} from={}: no wake key listens", id, from);
      co_await refuse(stream, version, http::status::not_found, "no_listener");
      co_return std::nullopt;
    }
    VARO_INFO(kLog, "wake request for wake={} from={}: told {} wake keys", id, from, told);
  }
  co_return admitted;
}

// Admits, upgrades and serves a connection whose request has been read. `ended`, when given,
// counts the connection out at the end.
template <class Stream>
net::awaitable<void> serve_request(Service& s, Stream stream, http::request<http::empty_body> req,
                                   std::uint64_t serial, std::string from, bool allowed,
                                   std::optional<Service::Ended> ended) {
  (void)ended;
  std::optional<JoinPlace> place;
  std::optional<Service::GroupPlace> forwarded;  // held until the connection ends
  auto admitted = co_await admit(s, stream, req, from, allowed, place, forwarded);
  if (!admitted) co_return;
  co_await serve_websocket(s, std::move(stream), req, serial, from, *admitted, place);
}

}  // namespace varosignal
