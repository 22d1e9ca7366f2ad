// STUN Binding (RFC 5389) as the link uses it: the 20-byte request, reading the mapped address
// out of a success response, and turning a configured server text into one socket address.
// The query itself (send, wait, retry) is `Mux::stun_query`.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "link/net/addr.h"

namespace varolink::stun {

using TransactionId = std::array<uint8_t, 12>;

inline constexpr std::array<uint8_t, 4> kMagicCookie{0x21, 0x12, 0xA4, 0x42};

// A fresh transaction id from the system's secure random source.
TransactionId new_transaction_id();

// Binding Request: type 0x0001, length 0, the cookie, the id; no attributes.
std::array<uint8_t, 20> binding_request(const TransactionId& id);

// The transaction id of a datagram shaped like a Binding Success Response (at least 20 bytes,
// type 0x0101, the cookie), else none. Says nothing about whether the rest can be read.
std::optional<TransactionId> success_response_id(std::span<const uint8_t> data);

// The mapped address of a Binding Success Response to `expected` (XOR-MAPPED-ADDRESS or
// MAPPED-ADDRESS, whichever comes first), as it stands (not unmapped); none for anything else.
std::optional<SocketAddress> parse_binding_response(std::span<const uint8_t> data, const TransactionId& expected);

// "host:port", "1.2.3.4:port" or "[v6]:port" to one address of the wanted family; none when the
// text is a literal of the other family, the name does not resolve or has no such address.
// Blocking (the system resolver): run it on the blocking pool.
std::optional<SocketAddress> resolve_server(std::string_view server, bool want_ipv6);

}  // namespace varolink::stun
