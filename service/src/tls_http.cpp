// A connection over TLS up to its upgrade: its handshake, its request and its admission, on
// the loop that accepted it, where it stays.
#include "http_side.h"

#include <boost/asio/ssl/stream_base.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl.hpp>

namespace varosignal {

net::awaitable<void> Service::serve_tls(tcp::socket sock, std::uint64_t serial, std::string from, bool allowed) {
  boost::system::error_code ec;
  sock.set_option(tcp::no_delay(true), ec);
  beast::tcp_stream stream(std::move(sock));
  stream.expires_after(options.limits.handshake_limit);
  beast::ssl_stream<beast::tcp_stream> secure(std::move(stream), *tls);
  auto [hec] = co_await secure.async_handshake(net::ssl::stream_base::server, net::as_tuple(net::use_awaitable));
  if (hec) {
    VARO_DEBUG(kLog, "TLS handshake with {} failed: {}", from, hec.message());
    co_return;
  }
  beast::flat_buffer buffer;
  auto req = co_await read_request(secure, buffer);
  if (!req) co_return;
  co_await serve_request(*this, std::move(secure), std::move(*req), serial, std::move(from), allowed, std::nullopt);
}

}  // namespace varosignal
