// Address values and rules of the link, local address discovery and the link's UDP socket.
#include "link/net/addr.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace varolink {

// Only the first four bytes are written. The other twelve keep the zeros of the member
// initialiser, and the defaulted comparisons depend on that because they compare all sixteen.
IpAddress IpAddress::v4(std::array<uint8_t, 4> b) {
  IpAddress a;
  a.family_ = Family::V4;
  std::copy(b.begin(), b.end(), a.bytes_.begin());
  return a;
}

IpAddress IpAddress::v6(std::array<uint8_t, 16> b) {
  IpAddress a;
  a.family_ = Family::V6;
  a.bytes_ = b;
  return a;
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  std::string s(text);
  std::array<uint8_t, 16> b{};
  if (text.find(':') == std::string_view::npos) {
    if (inet_pton(AF_INET, s.c_str(), b.data()) != 1) return std::nullopt;
    return v4({b[0], b[1], b[2], b[3]});
  }
  if (inet_pton(AF_INET6, s.c_str(), b.data()) != 1) return std::nullopt;
  return v6(b);
}

bool IpAddress::is_unspecified() const {
  for (uint8_t x : bytes())
    if (x != 0) return false;
  return true;
}

bool IpAddress::is_v4_mapped() const {
  if (!is_v6()) return false;
  for (int i = 0; i < 10; ++i)
    if (bytes_[i] != 0) return false;
  return bytes_[10] == 0xFF && bytes_[11] == 0xFF;
}

std::string IpAddress::to_string() const {
  // glibc's inet_ntop writes the RFC 5952 form: lower case, longest zero run compressed
  // (first one on a tie, never a single group), ::ffff:a.b.c.d for mapped addresses.
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(is_v4() ? AF_INET : AF_INET6, bytes_.data(), buf, sizeof buf);
  return buf;
}

// Flow label and scope id are dropped for IPv4, so two values with the same IPv4 address and port
// compare and hash equal whatever the caller passed.
SocketAddress::SocketAddress(IpAddress ip, uint16_t port, uint32_t flowinfo, uint32_t scope_id)
    : ip_(ip), port_(port), flowinfo_(ip.is_v6() ? flowinfo : 0), scope_id_(ip.is_v6() ? scope_id : 0) {}

namespace {

std::optional<uint16_t> parse_port(std::string_view t) {
  // Five characters bound the number well below overflow, but "70000" still gets through to the
  // range test. from_chars takes no sign or space for an unsigned value, and comparing the end
  // pointer refuses trailing text such as "53x".
  if (t.empty() || t.size() > 5) return std::nullopt;
  unsigned v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || p != t.data() + t.size() || v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

}  // namespace

std::optional<SocketAddress> SocketAddress::parse(std::string_view text) {
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    // The size test comes first so that reading the character after the bracket stays in range.
    // "[::1]:" passes here with an empty port text, which parse_port then refuses.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return std::nullopt;
    // For "[2a01:0:7::20]:52000" the bracket closes at index 13, so the host is the 12 characters
    // from index 1 and the port text starts at index 15.
    std::string_view host = text.substr(1, close - 1);
    uint32_t scope = 0;
    if (size_t pct = host.find('%'); pct != std::string_view::npos) {
      std::string_view z = host.substr(pct + 1);
      host = host.substr(0, pct);
      // Numeric only: peers send these texts, and a name would mean a lookup on their behalf.
      auto [p, ec] = std::from_chars(z.data(), z.data() + z.size(), scope);
      if (z.empty() || ec != std::errc() || p != z.data() + z.size()) return std::nullopt;
    }
    auto ip = IpAddress::parse(host);
    auto port = parse_port(text.substr(close + 2));
    if (!ip || !ip->is_v6() || !port) return std::nullopt;
    return SocketAddress(*ip, *port, 0, scope);
  }
  // The last colon splits off the port. Unbracketed IPv6 such as "::1:80" would split into "::1"
  // and "80", and the is_v4 test below turns it away.
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto ip = IpAddress::parse(text.substr(0, colon));
  auto port = parse_port(text.substr(colon + 1));
  if (!ip || !ip->is_v4() || !port) return std::nullopt;
  return SocketAddress(*ip, *port);
}

// The flow label is not written, so parsing this text again gives an equal address only when the
// label is zero.
std::string SocketAddress::to_string() const {
  std::string port = std::to_string(port_);
  if (is_v4()) return ip_.to_string() + ":" + port;
  std::string s = "[" + ip_.to_string();
  if (scope_id_ != 0) s += "%" + std::to_string(scope_id_);
  return s + "]:" + port;
}

void SocketAddress::to_sockaddr_v6(sockaddr_in6& out) const {
  std::memset(&out, 0, sizeof out);
  out.sin6_family = AF_INET6;
  out.sin6_port = htons(port_);
  if (is_v4()) {
    out.sin6_addr.s6_addr[10] = 0xFF;
    out.sin6_addr.s6_addr[11] = 0xFF;
    std::memcpy(out.sin6_addr.s6_addr + 12, ip_.bytes().data(), 4);
  } else {
    std::memcpy(out.sin6_addr.s6_addr, ip_.bytes().data(), 16);
    out.sin6_flowinfo = htonl(flowinfo_);
    out.sin6_scope_id = scope_id_;
  }
}

// The structure is copied out rather than read through a cast pointer, which avoids alignment and
// aliasing trouble. The whole family structure is read, so the caller's storage must be at least
// that large.
std::optional<SocketAddress> SocketAddress::from_sockaddr(const sockaddr* sa) {
  if (sa == nullptr) return std::nullopt;
  if (sa->sa_family == AF_INET) {
    sockaddr_in in;
    std::memcpy(&in, sa, sizeof in);
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), &in.sin_addr, 4);
    return SocketAddress::v4(b, ntohs(in.sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    sockaddr_in6 in;
    std::memcpy(&in, sa, sizeof in);
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), &in.sin6_addr, 16);
    return SocketAddress::v6(b, ntohs(in.sin6_port), ntohl(in.sin6_flowinfo), in.sin6_scope_id);
  }
  return std::nullopt;
}

// Mixes the same fields that equality compares, so equal addresses land in the same bucket; a
// field added to one must be added to the other. The multiplication wraps modulo 2^64 on purpose.
size_t SocketAddressHash::operator()(const SocketAddress& a) const {
  uint64_t h = 1469598103934665603ull;
  auto mix = [&h](uint64_t v) { h = (h ^ v) * 1099511628211ull; };
  mix(static_cast<uint8_t>(a.ip().family()));
  for (uint8_t b : a.ip().bytes()) mix(b);
  mix(a.port());
  mix(a.flowinfo());
  mix(a.scope_id());
  return static_cast<size_t>(h);
}

std::string_view to_string(PathKind k) {
  switch (k) {
    case PathKind::Relay: return "Relay";
    case PathKind::DirectLocal: return "DirectLocal";
    case PathKind::DirectIpv6: return "DirectIpv6";
    case PathKind::DirectInternet: return "DirectInternet";
    case PathKind::Loopback: return "Loopback";
  }
  // Reached only by a number outside the enumerators, for example one cast from an integer.
  return "Relay";
}

std::string_view label(PathKind k) {
  switch (k) {
    case PathKind::Relay: return "relay";
    case PathKind::DirectLocal: return "direct (LAN)";
    case PathKind::DirectIpv6: return "direct (IPv6)";
    case PathKind::DirectInternet: return "direct (internet)";
    case PathKind::Loopback: return "loopback";
  }
  return "relay";
}

namespace addr {

namespace {

// The IPv4 address an IPv4-mapped IPv6 address carries, or the address itself.
IpAddress judged_ip(const IpAddress& ip) {
  if (!ip.is_v4_mapped()) return ip;
  auto b = ip.bytes();
  return IpAddress::v4({b[12], b[13], b[14], b[15]});
}

bool v4_usable(std::span<const uint8_t> b, bool allow_loopback) {
  if (b[0] == 0 || b[0] >= 224) return false;
  if (b[0] == 169 && b[1] == 254) return false;
  if (b[0] == 192 && b[1] == 0 && b[2] == 2) return false;
  if (b[0] == 198 && b[1] == 51 && b[2] == 100) return false;
  if (b[0] == 203 && b[1] == 0 && b[2] == 113) return false;
  if (b[0] == 127 && !allow_loopback) return false;
  return true;
}

bool is_v6_loopback(std::span<const uint8_t> b) {
  for (int i = 0; i < 15; ++i)
    if (b[i] != 0) return false;
  return b[15] == 1;
}

// The mask keeps the top two bits of the second byte, giving fe80::/10: 0xBF masks to 0x80 and
// matches, 0xC0 does not.
bool is_v6_link_local(std::span<const uint8_t> b) { return b[0] == 0xFE && (b[1] & 0xC0) == 0x80; }

bool v6_usable(const IpAddress& ip, bool allow_loopback) {
  auto b = ip.bytes();
  if (is_v6_link_local(b)) return false;
  if (b[0] == 0xFF) return false;  // first group above 0xFEFF
  if (ip.is_unspecified()) return false;
  // The links' synthetic addresses lie in this prefix, so one of them can never become a real
  // probe target.
  if (b[0] == 0x01 && b[1] == 0x00) return false;
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0D && b[3] == 0xB8) return false;
  if (is_v6_loopback(b) && !allow_loopback) return false;
  return true;
}

}  // namespace

bool is_usable(const SocketAddress& a, bool allow_loopback) {
  if (a.port() == 0) return false;
  IpAddress ip = judged_ip(a.ip());
  return ip.is_v4() ? v4_usable(ip.bytes(), allow_loopback) : v6_usable(ip, allow_loopback);
}

PathKind path_kind(const SocketAddress& a) {
  IpAddress ip = judged_ip(a.ip());
  auto b = ip.bytes();
  if (ip.is_v4()) {
    if (b[0] == 127) return PathKind::Loopback;
    if (b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168) ||
        (b[0] == 169 && b[1] == 254))
      return PathKind::DirectLocal;
    return PathKind::DirectInternet;
  }
  if (is_v6_loopback(b)) return PathKind::Loopback;
  // fc00::/7 holds the unique local addresses; masking the lowest bit makes 0xFC and 0xFD match
  // alike.
  if ((b[0] & 0xFE) == 0xFC || is_v6_link_local(b)) return PathKind::DirectLocal;
  return PathKind::DirectIpv6;
}

// A dual-stack socket reports IPv4 senders in mapped form. Bringing them to plain IPv4 makes them
// equal to the same address parsed from text, which address-keyed lookups need.
SocketAddress unmap_v4(const SocketAddress& a) {
  if (a.ip().is_v4_mapped()) return SocketAddress(judged_ip(a.ip()), a.port());
  if (a.is_v6()) return SocketAddress(a.ip(), a.port());
  return a;
}

namespace {

// Well-known public resolvers; only used to ask the routing table, nothing is sent to them.
const SocketAddress kResolverV4 = SocketAddress::v4({1, 1, 1, 1}, 53);
const SocketAddress kResolverV6 =
    SocketAddress::v6({0x26, 0x06, 0x47, 0x00, 0x47, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0x11, 0x11}, 53);

// Unlike to_sockaddr_v6, this keeps IPv4 as AF_INET, to suit a socket of that family. The returned
// length belongs to the structure filled, not to the storage.
socklen_t fill(const SocketAddress& a, sockaddr_storage& ss) {
  std::memset(&ss, 0, sizeof ss);
  if (a.is_v4()) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    in->sin_port = htons(a.port());
    std::memcpy(&in->sin_addr, a.ip().bytes().data(), 4);
    return sizeof(sockaddr_in);
  }
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
  a.to_sockaddr_v6(*in6);
  return sizeof(sockaddr_in6);
}

}  // namespace

// Connecting a UDP socket sends nothing; it makes the system choose a route and source address,
// which getsockname then reads. Both arguments should be of one family, because the socket's
// family follows `bind`.
std::optional<IpAddress> probe_local_ip(const SocketAddress& bind, const SocketAddress& target) {
  int fd = ::socket(bind.is_v4() ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return std::nullopt;
  std::optional<IpAddress> out;
  sockaddr_storage ss;
  socklen_t len = fill(bind, ss);
  // The steps are nested so that a failure at any of them still reaches the close below with `out`
  // empty.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0) {
    len = fill(target, ss);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0) {
      sockaddr_storage local;
      socklen_t llen = sizeof local;
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen) == 0) {
        auto a = SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&local));
        if (a && !a->ip().is_unspecified()) out = a->ip();
      }
    }
  }
  ::close(fd);
  return out;
}

LocalAddresses local_addresses() {
  LocalAddresses out;
  out.ipv4 = probe_local_ip(SocketAddress::v4({0, 0, 0, 0}, 0), kResolverV4);
  auto v6 = probe_local_ip(SocketAddress::v6({}, 0), kResolverV6);
  // A link-local address means nothing without its scope id, which IpAddress does not carry, so it
  // is left out along with loopback. Unique local addresses are kept.
  if (v6 && v6->is_v6() && !is_v6_loopback(v6->bytes()) && !is_v6_link_local(v6->bytes()))
    out.ipv6 = v6;
  return out;
}

varo::Result<int> bind_link_socket() {
  int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return varo::fail(varo::system_error("socket", errno));
  auto failed = [fd](const char* what) {
    // errno is saved first because close may overwrite it.
    int e = errno;
    ::close(fd);
    return varo::fail(varo::system_error(what, e));
  };
  int off = 0;
  // Must come before bind, as Linux refuses the change on a bound socket. It is set explicitly
  // because the default is a system setting, and without it the mapped addresses from
  // to_sockaddr_v6 could not be sent to.
  if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) return failed("IPV6_V6ONLY");
  // Linux quietly caps a request at the system limit instead of failing, so the real buffers may
  // be smaller than asked for.
  int rcv = 4 * 1024 * 1024;
  int snd = 2 * 1024 * 1024;
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &snd, sizeof snd);
  // The port stays zero, so the system picks a free one; it can be read back with getsockname.
  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  any.sin6_addr = in6addr_any;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return failed("bind");
  // The current flags are read first so that adding O_NONBLOCK leaves the others as they were.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return failed("non-blocking mode");
  return fd;
}

}  // namespace addr
}  // namespace varolink
