// A plain connection (loopback only) up to its upgrade: its request is read on the loop that
// accepted it, and the connection moves to the loop of its room before it is admitted.
#include "http_side.h"

#include <boost/beast/core/tcp_stream.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace varosignal {

net::awaitable<void> Service::serve_plain(tcp::socket sock, std::uint64_t serial, std::string from, bool allowed,
                                          Ended ended) {
  boost::system::error_code ec;
  sock.set_option(tcp::no_delay(true), ec);
  beast::tcp_stream stream(std::move(sock));
  stream.expires_after(options.limits.handshake_limit);
  beast::flat_buffer buffer;
  auto req = co_await read_request(stream, buffer);
  if (!req) co_return;
  // A room's plain connections are served on one loop, so that what its members relay to
  // each other stays on one thread. Nothing may wait in the buffer: the new loop starts afresh.
  net::io_context& home = room_loop(req->target());
  if (&home != &net::query(stream.get_executor(), net::execution::context) && buffer.size() == 0) {
    tcp::socket moved(home);
    auto protocol = stream.socket().local_endpoint(ec).protocol();
    auto fd = ec ? -1 : stream.release_socket().release(ec);
    if (ec || fd < 0) co_return;
    moved.assign(protocol, fd, ec);
    if (ec) co_return;
    beast::tcp_stream there(std::move(moved));
    there.expires_after(options.limits.handshake_limit);
    net::co_spawn(home, serve_request(*this, std::move(there), std::move(*req), serial, std::move(from), allowed,
                                      std::move(ended)),
                  net::detached);
    co_return;
  }
  co_await serve_request(*this, std::move(stream), std::move(*req), serial, std::move(from), allowed,
                         std::move(ended));
}

}  // namespace varosignal
