// Small helpers for the multiplexer tests: byte literals, a plain loopback UDP socket that
// plays a peer or a STUN server, and STUN success responses built by hand.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <utility>
#include <vector>

#include "link/net/addr.h"
#include "link/net/stun.h"

namespace varolink::test {

// Lets a test exchange real datagrams over loopback and answer a STUN request. A test passes
// address() to the code it drives, reads what arrives with receive, and can send back the bytes of
// binding_success with send_to.
inline std::vector<uint8_t> bytes(std::initializer_list<uint8_t> b) { return std::vector<uint8_t>(b); }

// An IPv4 UDP socket on 127.0.0.1 with a system-chosen port.
class LoopbackSocket {
 public:
  LoopbackSocket() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // The bind asked for port 0, so the port the kernel picked has to be read back.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~LoopbackSocket() { ::close(fd_); }
  // A copy would close the same descriptor twice.
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;

  SocketAddress address() const { return SocketAddress::v4({127, 0, 0, 1}, port_); }

  void send_to(const SocketAddress& to, const std::vector<uint8_t>& data) const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(to.port());
    // An IPv4-mapped IPv6 address is reduced to its four bytes first; the copy below takes just
    // the first four, so `to` must be IPv4 in one form or the other.
    const SocketAddress plain = addr::unmap_v4(to);
    std::memcpy(&a.sin_addr, plain.ip().bytes().data(), 4);
    ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }

  std::optional<std::pair<SocketAddress, std::vector<uint8_t>>> receive(std::chrono::milliseconds limit) const {
    pollfd p{fd_, POLLIN, 0};
    // A timeout and a poll error both come back as nullopt.
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
    // Larger than a UDP datagram can be, so nothing is cut off.
    std::vector<uint8_t> buf(65536);
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    return std::make_pair(*SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&from)), std::move(buf));
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A Binding Success Response to `id` carrying `mapped` in XOR-MAPPED-ADDRESS.
inline std::vector<uint8_t> binding_success(const stun::TransactionId& id, const SocketAddress& mapped) {
  std::vector<uint8_t> b{0x01, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
  b.insert(b.end(), id.begin(), id.end());
  const bool v6 = mapped.is_v6();
  // Four bytes of reserved, family and port, then 4 or 16 of address.
  const uint16_t len = v6 ? 20 : 8;
  b.insert(b.end(), {0x00, 0x20, 0x00, uint8_t(len), 0x00, uint8_t(v6 ? 2 : 1)});
  // XORed with the top half of the magic cookie: port 0x1234 is sent as 0x3326.
  uint16_t port = mapped.port() ^ 0x2112;
  b.push_back(uint8_t(port >> 8));
  b.push_back(uint8_t(port));
  auto ip = mapped.ip().bytes();
  // The first four address bytes are XORed with the cookie, the other twelve of an IPv6 address
  // with the transaction id.
  for (size_t i = 0; i < ip.size(); ++i) b.push_back(ip[i] ^ (i < 4 ? stun::kMagicCookie[i] : id[i - 4]));
  // The length leaves out the 20-byte header: 12 for IPv4, 24 for IPv6. Both fit the low byte, so
  // b[2] stays zero.
  b[3] = uint8_t(b.size() - 20);
  return b;
}

}  // namespace varolink::test
