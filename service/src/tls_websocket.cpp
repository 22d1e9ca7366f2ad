// The WebSocket side of a connection over TLS, compiled here once; the writing and reading of
// its messages are compiled apart, in tls_messages.cpp (together they took twice as long as
// any other file of the service).
#include "websocket_side.h"

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace varosignal {

template net::awaitable<void> serve_websocket<beast::ssl_stream<beast::tcp_stream>>(
    Service&, beast::ssl_stream<beast::tcp_stream>, const http::request<http::empty_body>&, std::uint64_t,
    const std::string&, Admission&, std::optional<JoinPlace>&);

}  // namespace varosignal
