// Waking a host through the signalling service's wake path.
#include "link/signal/wake_request.h"

#include "link/signal/service_socket.h"
#include "link/signal/signal.h"
#include "link/identity/derived_ids.h"

namespace varolink {

varo::awaitable<LinkResult<bool>> wake_via_service(std::string service_url, std::string wake_token,
                                                   varo::Clock& clock) {
  auto base = signal::check_service_url(service_url);
  if (!base) co_return base.error();
  auto id = derived::wake_id(wake_token);
  if (!id) co_return id.error();
  auto url = signal::wake_url(*base, *id);
  auto sock = co_await signal::connect_timeout(std::move(url), "VaroWake " + wake_token, clock);
  if (sock) {
    // Dropping the socket closes the connection without any WebSocket message.
    sock->close();
    co_return true;
  }
  if (sock.error().kind() == ServiceError::Kind::Refused && sock.error().status() == 404) co_return false;
  co_return from_service_reply(sock.error());
}

}  // namespace varolink
