// One connection from its upgrade request to its end, for either kind of stream. Its HTTP
// side (the request's admission, the answer to a refusal) and its WebSocket side (the upgrade,
// the writer of its queue, the reader of its messages) are compiled apart, each once for each
// kind of stream: plain_http.cpp, plain_websocket.cpp, tls_http.cpp, tls_websocket.cpp and
// tls_messages.cpp.
#pragma once

#include "service.h"

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace varosignal {

namespace beast = boost::beast;
namespace http = boost::beast::http;

// The WebSocket side of a connection whose request was admitted: answers the upgrade, enters
// the connection into its room and serves it there until it ends. Defined in websocket_side.h
// and instantiated for each kind of stream in its *_websocket.cpp.
template <class Stream>
net::awaitable<void> serve_websocket(Service& s, Stream stream, const http::request<http::empty_body>& req,
                                     std::uint64_t serial, const std::string& from, Admission& admitted,
                                     std::optional<JoinPlace>& place);

}  // namespace varosignal
