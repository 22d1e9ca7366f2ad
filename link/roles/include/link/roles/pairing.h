// Pairing links: varopane://pair?v=1&host=HOSTID&secret=SECRET&svc=SERVICE&name=NAME, the
// text a host offers while its pairing window is open and a client reads to pair with it.
#pragma once

#include "link/identity/device_id.h"
#include "link/identity/error.h"
#include "link/identity/secret.h"

#include <string>
#include <string_view>

namespace varolink::pairing {

struct PairLink {
  DeviceId host_id;
  crypto::Secret<16> secret;  // wiped when dropped
  std::string service_url;  // as decoded from the link
  std::string name;         // cleaned for showing
};

// Reads a pairing link. Failures are Invalid "not a Varo Pane pairing link: <reason>", or the
// device-id and service-URL checks' own errors; no failure text holds the secret.
LinkResult<PairLink> parse_link(std::string_view text);

// The link a host offers: the fields in the order v, host, secret, svc, name, with svc and name
// percent-encoded (everything but ASCII letters, digits and - . _ ~).
std::string link_text(const DeviceId& host, const crypto::Secret<16>& secret, std::string_view service_url,
                      std::string_view name);

// RFC 3986 percent-encoding with the unreserved characters left as they are.
std::string percent_encode(std::string_view text);

}  // namespace varolink::pairing
