// Addresses of the link: IP and socket address values, which addresses may serve as path
// candidates, how a direct path is classed, and the one dual-stack UDP socket of a link.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

struct sockaddr;
struct sockaddr_in6;

namespace varolink {

// An IPv4 or IPv6 address. IPv4 uses the first four bytes of `bytes`; the rest stay zero.
class IpAddress {
 public:
  enum class Family : uint8_t { V4 = 4, V6 = 6 };

  IpAddress() = default;  // 0.0.0.0
  static IpAddress v4(std::array<uint8_t, 4> b);
  static IpAddress v6(std::array<uint8_t, 16> b);
  // A literal address ("10.0.0.1", "fd00::1"); none for anything else, names included.
  static std::optional<IpAddress> parse(std::string_view text);

  Family family() const { return family_; }
  bool is_v4() const { return family_ == Family::V4; }
  bool is_v6() const { return family_ == Family::V6; }
  // 4 or 16 bytes, network order.
  std::span<const uint8_t> bytes() const { return {bytes_.data(), is_v4() ? 4u : 16u}; }
  bool is_unspecified() const;
  // IPv6 ::ffff:a.b.c.d.
  bool is_v4_mapped() const;

  // Dotted IPv4, or canonical compressed lower-case IPv6 without brackets.
  std::string to_string() const;

  friend bool operator==(const IpAddress&, const IpAddress&) = default;
  friend auto operator<=>(const IpAddress&, const IpAddress&) = default;

 private:
  Family family_ = Family::V4;
  std::array<uint8_t, 16> bytes_{};
};

// A UDP socket address. Compared by family, address, port and, for IPv6, flow label and scope id.
class SocketAddress {
 public:
  SocketAddress() = default;  // 0.0.0.0:0
  SocketAddress(IpAddress ip, uint16_t port, uint32_t flowinfo = 0, uint32_t scope_id = 0);
  static SocketAddress v4(std::array<uint8_t, 4> b, uint16_t port) { return {IpAddress::v4(b), port}; }
  static SocketAddress v6(std::array<uint8_t, 16> b, uint16_t port, uint32_t flowinfo = 0,
                          uint32_t scope_id = 0) {
    return {IpAddress::v6(b), port, flowinfo, scope_id};
  }
  // The standard text: "192.168.1.20:52000" or "[2a01:0:7::20]:52000". A numeric "%scope" inside
  // the brackets is accepted. Names are not resolved here.
  static std::optional<SocketAddress> parse(std::string_view text);

  const IpAddress& ip() const { return ip_; }
  bool is_v4() const { return ip_.is_v4(); }
  bool is_v6() const { return ip_.is_v6(); }
  uint16_t port() const { return port_; }
  uint32_t flowinfo() const { return flowinfo_; }
  uint32_t scope_id() const { return scope_id_; }
  void set_port(uint16_t p) { port_ = p; }

  std::string to_string() const;

  // Fills an IPv6 socket address for the dual-stack socket: IPv4 goes out IPv4-mapped.
  void to_sockaddr_v6(sockaddr_in6& out) const;
  // Reads an AF_INET or AF_INET6 socket address as it stands (no unmapping); none otherwise.
  static std::optional<SocketAddress> from_sockaddr(const sockaddr* sa);

  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
  friend auto operator<=>(const SocketAddress&, const SocketAddress&) = default;

 private:
  IpAddress ip_;
  uint16_t port_ = 0;
  uint32_t flowinfo_ = 0;
  uint32_t scope_id_ = 0;
};

struct SocketAddressHash {
  size_t operator()(const SocketAddress& a) const;
};

// How a session's packets travel; the numeric values 0 to 4 are part of the contract.
enum class PathKind : uint8_t { Relay = 0, DirectLocal = 1, DirectIpv6 = 2, DirectInternet = 3, Loopback = 4 };

// The case name ("DirectLocal").
std::string_view to_string(PathKind k);
// The status text shown for the path in use ("direct (LAN)").
std::string_view label(PathKind k);

namespace addr {

// Whether a peer may be probed at `a`: refuses port 0, unspecified, multicast, link-local,
// documentation ranges, 100::/16 and, unless allowed, loopback. IPv4-mapped is judged as IPv4.
bool is_usable(const SocketAddress& a, bool allow_loopback);

// The kind of a direct path to `a`; never Relay.
PathKind path_kind(const SocketAddress& a);

// IPv4-mapped becomes plain IPv4 (same port); other IPv6 loses flow label and scope id.
SocketAddress unmap_v4(const SocketAddress& a);

struct LocalAddresses {
  std::optional<IpAddress> ipv4;
  std::optional<IpAddress> ipv6;
  friend bool operator==(const LocalAddresses&, const LocalAddresses&) = default;
};

// The primary addresses the routing table would pick as source for public destinations; a
// family without such a route has none (an interface's address is never taken instead: on a
// container bridge or a host-only adapter it would be a candidate no peer can reach).
// Blocking (creates and connects sockets; nothing is sent); never fails. Run it on the
// blocking pool.
LocalAddresses local_addresses();

// The source address a UDP socket bound to `bind` would use towards `target`; none on any
// failure or when the system gives the unspecified address.
std::optional<IpAddress> probe_local_ip(const SocketAddress& bind, const SocketAddress& target);

// The link's UDP socket: IPv6 dual-stack, 4 MiB receive and 2 MiB send buffers (a refused size
// keeps the default), bound to [::]:0, non-blocking, close-on-exec. The caller owns the
// descriptor. Linux reports no ICMP port-unreachable on an unconnected socket, so nothing has
// to be switched off for one dead candidate not to disturb the others.
varo::Result<int> bind_link_socket();

}  // namespace addr
}  // namespace varolink
