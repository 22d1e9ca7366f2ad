// STUN Binding request and response handling, and resolving the configured STUN servers.
#include "link/net/stun.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <string>

#include "base/bytes.h"
#include "link/identity/random.h"

namespace varolink::stun {

namespace {

// Builds the 20-byte request that asks a STUN server which address it sees, and reads that address
// out of the reply. The id from new_transaction_id goes into binding_request and must be kept,
// because parse_binding_response rejects a reply with another id and also unmasks IPv6 addresses
// with it. success_response_id checks just the header, so a reply can be matched to its request
// first. resolve_server separately turns configured text into an address of the wanted family.
constexpr uint16_t kXorMappedAddress = 0x0020;
constexpr uint16_t kMappedAddress = 0x0001;

}  // namespace

TransactionId new_transaction_id() { return crypto::random_bytes<12>(); }

std::array<uint8_t, 20> binding_request(const TransactionId& id) {
  std::array<uint8_t, 20> r{0x00, 0x01, 0x00, 0x00};
  std::copy(kMagicCookie.begin(), kMagicCookie.end(), r.begin() + 4);
  std::copy(id.begin(), id.end(), r.begin() + 8);
  return r;
}

std::optional<TransactionId> success_response_id(std::span<const uint8_t> data) {
  if (data.size() < 20 || data[0] != 0x01 || data[1] != 0x01) return std::nullopt;
  if (!std::equal(kMagicCookie.begin(), kMagicCookie.end(), data.begin() + 4)) return std::nullopt;
  TransactionId id;
  std::copy(data.begin() + 8, data.begin() + 20, id.begin());
  return id;
}

std::optional<SocketAddress> parse_binding_response(std::span<const uint8_t> data, const TransactionId& expected) {
  auto id = success_response_id(data);
  // 24 bytes are the 20-byte header plus one attribute header; anything shorter cannot hold an
  // address.
  if (!id || *id != expected || data.size() < 24) return std::nullopt;
  // The length field is not trusted: attributes are read up to the end of the datagram.
  varo::BeReader attributes(data.subspan(20));
  while (attributes.remaining() >= 4) {
    uint16_t type = *attributes.u16();
    size_t len = *attributes.u16();
    auto value = attributes.take(len);
    if (!value) return std::nullopt;
    // Eight bytes cover the reserved byte, family, port and an IPv4 address, so the unchecked
    // reads below stay in range. The first such attribute decides the result.
    if ((type == kXorMappedAddress || type == kMappedAddress) && len >= 8) {
      bool x = type == kXorMappedAddress;
      varo::BeReader v(*value);
      v.u8();  // reserved
      uint8_t family = *v.u8();
      uint16_t port = *v.u16();
      // The mask is the first half of the magic cookie: 0x8055 on the wire gives port 0xA147.
      if (x) port ^= 0x2112;
      auto address = v.rest();
      if (family == 1) {
        std::array<uint8_t, 4> b;
        for (size_t i = 0; i < 4; ++i) b[i] = address[i] ^ (x ? kMagicCookie[i] : 0);
        return SocketAddress::v4(b, port);
      }
      if (family == 2) {
        if (len < 20) return std::nullopt;
        std::array<uint8_t, 16> b;
        for (size_t i = 0; i < 16; ++i) {
          // IPv6 is masked with the cookie and then the 12 id bytes, so i = 4 uses expected[0].
          uint8_t mask = i < 4 ? kMagicCookie[i] : expected[i - 4];
          b[i] = address[i] ^ (x ? mask : 0);
        }
        return SocketAddress::v6(b, port);
      }
      return std::nullopt;
    }
    // Values are padded to a multiple of four bytes.
    if (!attributes.take((4 - len % 4) % 4)) return std::nullopt;
  }
  return std::nullopt;
}

std::optional<SocketAddress> resolve_server(std::string_view server, bool want_ipv6) {
  if (auto literal = SocketAddress::parse(server)) {
    if (literal->is_v6() != want_ipv6) return std::nullopt;
    return literal;
  }
  // The last colon is taken because an IPv6 host contains colons itself. Refusing position 0 keeps
  // host non-empty for front() and back().
  size_t colon = server.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string host(server.substr(0, colon));
  std::string port(server.substr(colon + 1));
  if (host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = want_ipv6 ? AF_INET6 : AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  // This lookup blocks the calling thread until it finishes.
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &list) != 0) return std::nullopt;
  std::optional<SocketAddress> out;
  for (addrinfo* i = list; i != nullptr && !out; i = i->ai_next) {
    auto a = SocketAddress::from_sockaddr(i->ai_addr);
    if (a && a->is_v6() == want_ipv6) out = a;
  }
  freeaddrinfo(list);
  return out;
}

}  // namespace varolink::stun
