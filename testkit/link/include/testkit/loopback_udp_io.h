// A real loopback UDP socket in place of the multiplexer for QUIC tests and benchmarks: it
// talks to one peer and shows it to the endpoint under a synthetic address, as the Mux does.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>

#include "link/net/packet_io.h"

namespace varolink::testing {

class LoopbackUdpIo : public PacketIo {
 public:
  // Binds 127.0.0.1 on a free port; the socket is not yet tied to an executor (so it can be
  // made before a fork and used by one process after it).
  LoopbackUdpIo() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    int size = 4 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    socklen_t len = sizeof(a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~LoopbackUdpIo() override { close(); }
  // Closes the socket; call it before the executor's context goes.
  void close() {
    if (socket_) {
      boost::system::error_code ec;
      socket_->close(ec);
      socket_.reset();
    } else if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = -1;
  }
  LoopbackUdpIo(const LoopbackUdpIo&) = delete;
  LoopbackUdpIo& operator=(const LoopbackUdpIo&) = delete;

  uint16_t port() const { return port_; }
  // Closes the descriptor without use (the other process of a fork owns it).
  void abandon() {
    ::close(fd_);
    fd_ = -1;
  }

  // Ties the socket to an executor and to its peer: the real loopback port, when known (else
  // learnt from the first packet), and the synthetic address the endpoint sees for it.
  void start(boost::asio::any_io_executor ex, std::optional<uint16_t> peer_port, SocketAddress synthetic_peer) {
    socket_.emplace(ex, boost::asio::ip::udp::v4(), fd_);
    peer_port_ = peer_port;
    synthetic_peer_ = synthetic_peer;
  }

  static SocketAddress local_synthetic() { return SocketAddress::v6({1, 0}, 1); }
  static SocketAddress client_synthetic() { return SocketAddress::v6({1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 1); }
  static SocketAddress host_synthetic() { return SocketAddress::v6({1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7}, 1); }

  SocketAddress local_address() const override { return local_synthetic(); }

  SendStatus try_send(const SocketAddress& to, std::span<const uint8_t> contents,
                      std::optional<size_t> = std::nullopt) override {
    std::lock_guard lock(mu_);
    if (to != synthetic_peer_ || !peer_port_) return SendStatus::Sent;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(*peer_port_);
    ssize_t n = ::sendto(fd_, contents.data(), contents.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return SendStatus::WouldBlock;
    if (n >= 0) ++packets_sent_;
    return SendStatus::Sent;
  }
  // Datagrams that left this socket so far.
  size_t packets_sent() const { return packets_sent_.load(); }

  void wake_when_writable(std::function<void()> waker) override {
    socket_->async_wait(boost::asio::socket_base::wait_write, [w = std::move(waker)](auto) { w(); });
  }

  std::optional<ReceivedPacket> try_receive() override {
    std::lock_guard lock(mu_);
    uint8_t buf[65536];
    for (;;) {
      sockaddr_in from{};
      socklen_t len = sizeof(from);
      ssize_t n = ::recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) return std::nullopt;
      uint16_t port = ntohs(from.sin_port);
      if (!peer_port_) peer_port_ = port;
      if (port != *peer_port_) continue;
      return ReceivedPacket{synthetic_peer_, std::vector<uint8_t>(buf, buf + n)};
    }
  }

  void wake_when_readable(std::function<void()> waker) override {
    socket_->async_wait(boost::asio::socket_base::wait_read, [w = std::move(waker)](auto) { w(); });
  }

 private:
  std::mutex mu_;
  std::atomic<size_t> packets_sent_{0};
  int fd_ = -1;
  uint16_t port_ = 0;
  std::optional<boost::asio::ip::udp::socket> socket_;
  std::optional<uint16_t> peer_port_;
  SocketAddress synthetic_peer_;
};

}  // namespace varolink::testing
