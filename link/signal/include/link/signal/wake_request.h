// Asking the signalling service to wake a sleeping host through the wake keys that listen for
// it: one WebSocket upgrade on the host's wake address, nothing sent on the socket.
//
// A wake key is set up with the service's address, the wake id (the channel, which names the
// address and is no secret) and the listen key. It listens on "/v1/wake/<wake id>/listen" with
// the Authorization "VaroWake <listen key>"; the service tells a listener only when an asker's
// wake token gives that listen key, so knowing the id alone hears nothing, and the listen key
// does not give away the token that asks.
#pragma once

#include "base/async.h"
#include "base/clock.h"
#include "link/identity/error.h"

#include <string>
#include <string_view>

namespace varolink {

// true: the service took the request (the wake keys listening for this host were told);
// false: no wake key listens (404); otherwise the LinkError of the failure. The address is
// checked and the token read before anything goes out.
varo::awaitable<LinkResult<bool>> wake_via_service(std::string service_url, std::string wake_token,
                                                   varo::Clock& clock = varo::real_clock());

}  // namespace varolink
