// One end of a benchmark's link on loopback, through the same multiplexer the program uses: the
// link socket, a Mux over it and one MuxLink whose direct path is the other end's port. The
// socket is made before a fork; each process starts the end it keeps and abandons the other.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "base/async.h"
#include "link/net/addr.h"
#include "link/net/mux.h"

namespace bench {

class MuxEnd {
 public:
  MuxEnd() {
    auto fd = varolink::addr::bind_link_socket();
    if (!fd) {
      std::fprintf(stderr, "link socket: %s\n", fd.error().text().c_str());
      std::exit(1);
    }
    fd_ = *fd;
    sockaddr_in6 a{};
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin6_port);
  }
  ~MuxEnd() { close(); }
  MuxEnd(const MuxEnd&) = delete;
  MuxEnd& operator=(const MuxEnd&) = delete;

  uint16_t port() const { return port_; }
  // The other process keeps this end.
  void abandon() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Binds the Mux on `executor`; QUIC packets for `synthetic_peer` go to 127.0.0.1:`peer_port`
  // and packets from there reach the endpoint as coming from `synthetic_peer`.
  std::shared_ptr<varolink::PacketIo> start(varo::Executor executor, uint16_t peer_port,
                                            varolink::SocketAddress synthetic_peer) {
    auto mux = varolink::Mux::bind(executor, fd_, varolink::RelayQueue(varolink::kRelayQueueSize));
    fd_ = -1;  // the Mux owns it now
    if (!mux) {
      std::fprintf(stderr, "mux: %s\n", mux.error().text().c_str());
      std::exit(1);
    }
    mux_ = *mux;
    link_ = std::make_shared<varolink::MuxLink>(synthetic_peer);
    mux_->add_link(link_);
    link_->set_direct(*mux_, varolink::SocketAddress::v4({127, 0, 0, 1}, peer_port));
    return mux_;
  }

  void close() {
    if (mux_) {
      mux_->remove_link(link_);
      mux_->close();
    }
    mux_.reset();
    abandon();
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::shared_ptr<varolink::Mux> mux_;
  std::shared_ptr<varolink::MuxLink> link_;
};

}  // namespace bench
