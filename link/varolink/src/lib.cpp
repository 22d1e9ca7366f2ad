// Waking a host through the signalling service's wake path.
#include "varolink/lib.h"

#include "varolink/labels.h"
#include "varolink/service_socket.h"
#include "varolink/signal.h"
#include "varolink/util.h"

namespace varolink {

LinkResult<std::string> wake_listen_key(std::string_view wake_token) {
  auto id = util::wake_id(wake_token);  // the same check of the token, and its error text
  if (!id) return id.error();
  auto bytes = util::hex32(wake_token);
  util::Digest d = util::labelled_hash(labels::wake_listen_key, {ByteView(*bytes)});
  std::string out = util::to_hex(d);
  util::wipe(d.data(), d.size());
  util::wipe(bytes->data(), bytes->size());
  return out;
}

varo::awaitable<LinkResult<bool>> wake_via_service(std::string service_url, std::string wake_token,
                                                   varo::Clock& clock) {
  auto base = signal::check_service_url(service_url);
  if (!base) co_return base.error();
  auto id = util::wake_id(wake_token);
  if (!id) co_return id.error();
  auto url = signal::wake_url(*base, *id);
  auto sock = co_await signal::connect_timeout(std::move(url), "VaroWake " + wake_token, clock);
  if (sock) {
    // Dropping the socket closes the connection without any WebSocket message.
    sock->close();
    co_return true;
  }
  if (sock.error().kind == ServiceError::Kind::Refused && sock.error().status == 404) co_return false;
  co_return from_service_reply(sock.error());
}

}  // namespace varolink
