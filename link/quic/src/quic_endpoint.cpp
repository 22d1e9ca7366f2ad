// The QUIC endpoint: routes packets to connections by connection id, accepts new ones when
// serving, and lets connections go when they end or when its owner drops it.
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include "base/log.h"
#include "quic_impl.h"
#include "link/identity/random.h"

namespace varolink::quic {

EndpointImpl::EndpointImpl(asio::any_io_executor ex, std::shared_ptr<PacketIo> io, varo::Clock& clock)
    : strand_(asio::make_strand(ex)), io_(std::move(io)), clock_(&clock), accept_notify_(strand_),
      gone_notify_(strand_) {
  fill_random(reset_secret_.data(), reset_secret_.size());
}

void EndpointImpl::start() {
  asio::post(strand_, [self = shared_from_this()] { self->arm_readable(); });
}

void EndpointImpl::arm_readable() {
  if (stopped_) return;
  std::weak_ptr<EndpointImpl> weak = shared_from_this();
  io_->wake_when_readable([weak] {
    auto self = weak.lock();
    if (!self) return;
    auto read = [self] { self->on_readable(); };
    // From the I/O's own receive loop the packets are read at once when the strand is free (no
    // hand-over to another turn of the context); from inside the strand, never nested.
    if (self->strand_.running_in_this_thread()) asio::post(self->strand_, std::move(read));
    else asio::dispatch(self->strand_, std::move(read));
  });
}

void EndpointImpl::on_readable() {
  auto& packets = read_batch_;
  packets.clear();
  packets.reserve(kPacketsPerRead);
  const size_t n = io_->try_receive_many(packets, kPacketsPerRead);
  for (auto& packet : packets) handle_packet(packet);
  packets.clear();
  if (n < kPacketsPerRead) {
    arm_readable();
    return;
  }
  // More may be waiting: let timers and callers in first.
  asio::post(strand_, [self = shared_from_this()] { self->on_readable(); });
}

void EndpointImpl::handle_packet(const ReceivedPacket& packet) {
  const auto& data = packet.bytes;
  ngtcp2_version_cid vc;
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data.data(), data.size(), kCidLength);
  if (rv != 0) return;
  auto it = routes_.find(cid_view(vc.dcid, vc.dcidlen));
  if (it != routes_.end()) {
    auto conn = it->second.lock();
    if (conn) conn->on_packet(packet.from, data);
    return;
  }
  if (closed_ || !chooser_) return;
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data.data(), data.size()) != 0) return;
  if (pending_handshakes() >= kMaxPendingAccepts) return;
  auto config = chooser_(packet.from);
  if (!config || config->role != TlsConfig::Role::Server || !config->native) {
    VARO_DEBUG(kTarget, "no server configuration for {}: packet dropped", packet.from.to_string());
    return;
  }
  auto conn = std::make_shared<ConnImpl>(shared_from_this(), config, false, packet.from);
  if (!conn->init_server(hd)) return;
  conns_.insert(conn);
  route(cid_key(hd.dcid.data, hd.dcid.datalen), conn);
  conn->on_packet(packet.from, data);
}

size_t EndpointImpl::pending_handshakes() const {
  size_t n = accepted_.size();
  for (auto& c : conns_)
    if (!c->client() && !c->ready()) ++n;
  return n;
}

void EndpointImpl::remove(const std::shared_ptr<ConnImpl>& conn) {
  for (auto& key : conn->cids()) {
    auto it = routes_.find(key);
    if (it != routes_.end() && it->second.lock() == conn) routes_.erase(it);
  }
  // The client's first destination id is routed too; drop whatever still points here.
  for (auto it = routes_.begin(); it != routes_.end();) {
    auto c = it->second.lock();
    if (!c || c == conn) it = routes_.erase(it);
    else ++it;
  }
  conns_.erase(conn);
  if (conns_.empty()) gone_notify_.notify();
}

Task<int> EndpointImpl::shut_down(uint64_t code, std::string reason) {
  close(code, reason);
  while (!conns_.empty()) co_await gone_notify_.wait();
  co_return 0;
}

void EndpointImpl::announce(const std::shared_ptr<ConnImpl>& conn) {
  if (closed_) {
    conn->close_app(0, "closed");
    return;
  }
  accepted_.push_back(conn);
  accept_notify_.notify();
}

Task<varo::Result<std::shared_ptr<ConnImpl>, CloseCause>> EndpointImpl::connect(
    SocketAddress peer, std::shared_ptr<const TlsConfig> config) {
  CloseCause refused{CloseCause::Kind::LocalError, 0, ""};
  if (closed_) {
    refused.reason = "the endpoint is closed";
    co_return refused;
  }
  if (!config || config->role != TlsConfig::Role::Client || !config->native) {
    refused.reason = "not a client configuration";
    co_return refused;
  }
  auto conn = std::make_shared<ConnImpl>(shared_from_this(), config, true, peer);
  if (!conn->init_client()) {
    refused.reason = "the connection could not be set up";
    co_return refused;
  }
  conns_.insert(conn);
  conn->flush();
  bool ok = co_await conn->wait_ready();
  if (!ok) {
    if (!conn->ended()) conn->close_app(0, "cancelled");
    co_return conn->cause().value_or(CloseCause{CloseCause::Kind::Local, 0, "cancelled"});
  }
  co_return conn;
}

Task<varo::Result<std::shared_ptr<ConnImpl>>> EndpointImpl::accept() {
  for (;;) {
    if (!accepted_.empty()) {
      auto c = accepted_.front();
      accepted_.pop_front();
      co_return c;
    }
    if (closed_) co_return varo::fail("the endpoint is closed");
    co_await accept_notify_.wait();
    bool stop = co_await cancelled();
    if (stop) co_return varo::fail("cancelled");
  }
}

// A connection in its closing period holds its endpoint, so waiting that period out would keep
// both alive past their owner, and for ever when the context stops before the period's timer
// fires.
void EndpointImpl::abandon(uint64_t code, const std::string& reason) {
  stopped_ = true;
  close(code, reason);
  auto conns = conns_;
  for (auto& c : conns) c->drop_now();
  forget();
}

void EndpointImpl::forget() {
  stopped_ = true;
  closed_ = true;
  chooser_ = nullptr;
  failure_observer_ = nullptr;
  routes_.clear();
  auto conns = std::move(conns_);
  conns_.clear();
  auto accepted = std::move(accepted_);
  accepted_.clear();
}

void EndpointImpl::close(uint64_t code, const std::string& reason) {
  closed_ = true;
  chooser_ = nullptr;
  auto conns = conns_;
  for (auto& c : conns) c->close_app(code, reason);
  for (auto& c : accepted_) c->close_app(code, reason);
  accepted_.clear();
  accept_notify_.notify();
}

}  // namespace varolink::quic
