// The WebSocket side of a plain connection, with the writing and reading of its messages,
// compiled here once.
#include "websocket_side.h"
#include "websocket_messages.h"

namespace varosignal {

template net::awaitable<void> serve_websocket<beast::tcp_stream>(Service&, beast::tcp_stream,
                                                                const http::request<http::empty_body>&,
                                                                std::uint64_t, const std::string&, Admission&,
                                                                std::optional<JoinPlace>&);
template void ConnT<beast::tcp_stream>::write_next();
template net::awaitable<void> read_messages<beast::tcp_stream>(Service&,
                                                              const std::shared_ptr<ConnT<beast::tcp_stream>>&);

}  // namespace varosignal
