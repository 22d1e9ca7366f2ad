// The messages of a TLS connection, written from its queue and read for its room, compiled
// here once.
#include "websocket_messages.h"

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace varosignal {

template void ConnT<beast::ssl_stream<beast::tcp_stream>>::write_next();
template net::awaitable<void> read_messages<beast::ssl_stream<beast::tcp_stream>>(
    Service&, const std::shared_ptr<ConnT<beast::ssl_stream<beast::tcp_stream>>>&);

}  // namespace varosignal
