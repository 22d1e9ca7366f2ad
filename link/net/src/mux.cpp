// The UDP multiplexer: the receive loop, dispatch of each datagram to STUN, a path task or QUIC,
// sends for QUIC over the chosen direct path or the relay, and the tables that route them.
#include "link/net/mux.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/error.h"
#include "base/log.h"
#include "link/net/relay.h"

namespace asio = boost::asio;

namespace varolink {

namespace {

constexpr const char* kTarget = "varolink::mux";

SocketAddress synthetic(uint64_t low) {
  std::array<uint8_t, 16> b{0x01, 0x00};
  for (int i = 0; i < 8; ++i) b[15 - i] = static_cast<uint8_t>(low >> (8 * i));
  return SocketAddress::v6(b, 1);
}

// Sends one datagram without waiting; the errno of a failure, 0 on success.
int send_to(int fd, const SocketAddress& to, std::span<const uint8_t> bytes) {
  sockaddr_in6 sa;
  to.to_sockaddr_v6(sa);
  ssize_t n = ::sendto(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sa),
                       sizeof sa);
  return n < 0 ? errno : 0;
}

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103  // linux/udp.h: the size the kernel cuts a send into
#endif

// A run of packets of one size (the last may be shorter) leaves as one segmented send: the
// kernel takes it through the stack once and cuts it into datagrams at the end, the receiver
// sees the same datagrams as before. Per packet the stack is most of a burst's cost: 34 packets
// of 1200 bytes reached the other end of the loopback in about 300 us one by one, 15-60 us cut.
constexpr size_t kMaxSegments = 64;           // the kernel's limit for one send
constexpr size_t kMaxSegmentedBytes = 65000;  // under the largest UDP payload

// Sends a run of datagrams to one address in as few system calls as the kernel allows, runs of
// one size cut by the kernel while `segmenting` holds (cleared for good when the kernel cannot
// cut; a refused cut send goes again datagram by datagram). Sets `sent` to how many went;
// returns the errno that stopped the run, 0 when all went. A datagram the kernel refuses for
// another reason than a full socket counts as sent (dropped).
int send_many_to(int fd, const SocketAddress& to, std::span<const std::span<const uint8_t>> packets,
                 size_t& sent, std::atomic<bool>& segmenting) {
  sockaddr_in6 sa;
  to.to_sockaddr_v6(sa);
  constexpr size_t kBatch = 64;
  iovec iov[kBatch];
  mmsghdr msgs[kBatch];
  size_t counts[kBatch];
  alignas(cmsghdr) char control[kBatch][CMSG_SPACE(sizeof(uint16_t))];
  sent = 0;
  bool one_by_one = false;  // for the rest of this call
  while (sent < packets.size()) {
    const bool cut = !one_by_one && segmenting.load(std::memory_order_relaxed);
    size_t n = 0, used = 0, at = sent;
    while (at < packets.size() && n < kBatch && used < kBatch) {
      const size_t size = packets[at].size();
      size_t count = 0, bytes = 0;
      msgs[n] = {};
      msgs[n].msg_hdr.msg_name = &sa;
      msgs[n].msg_hdr.msg_namelen = sizeof sa;
      msgs[n].msg_hdr.msg_iov = &iov[used];
      for (;;) {
        auto p = packets[at++];
        iov[used++] = {const_cast<uint8_t*>(p.data()), p.size()};
        bytes += p.size();
        ++count;
        if (!cut || p.size() < size || at == packets.size() || used == kBatch || count == kMaxSegments) break;
        if (packets[at].size() > size || bytes + packets[at].size() > kMaxSegmentedBytes) break;
      }
      msgs[n].msg_hdr.msg_iovlen = count;
      if (count > 1) {
        msgs[n].msg_hdr.msg_control = control[n];
        msgs[n].msg_hdr.msg_controllen = sizeof control[n];
        cmsghdr* c = CMSG_FIRSTHDR(&msgs[n].msg_hdr);
        c->cmsg_level = IPPROTO_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        const auto segment = static_cast<uint16_t>(size);
        std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
      }
      counts[n++] = count;
    }
    int got = ::sendmmsg(fd, msgs, static_cast<unsigned>(n), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (got < 0) {
      int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK) return e;
      if (e == EINTR) continue;
      if (counts[0] > 1) {
        // One datagram of the run too large for the path (a path MTU probe) fails alone when
        // sent alone; any other refusal means the kernel or the device cannot cut sends at all.
        one_by_one = true;
        if (e != EMSGSIZE) {
          segmenting.store(false, std::memory_order_relaxed);
          VARO_DEBUG(kTarget, "segmented send to {}: {}; sending datagram by datagram", to.to_string(),
                     varo::errno_text(e));
        }
        continue;
      }
      ++sent;  // the first one failed for good: drop it and go on with the rest
      VARO_TRACE(kTarget, "direct send to {}: {}", to.to_string(), varo::errno_text(e));
      continue;
    }
    for (int i = 0; i < got; ++i) sent += counts[i];
  }
  return 0;
}

}  // namespace

SocketAddress mux_local_address() { return synthetic(0); }
SocketAddress client_link_address() { return synthetic(1); }
SocketAddress host_link_address(uint64_t n) { return synthetic(n); }

// The socket and the strand that serialises every asynchronous operation on it. Sends go
// straight to the descriptor (a system call is safe from any thread).
struct Mux::LinkSocket {
  LinkSocket(asio::any_io_executor ex) : strand(asio::make_strand(ex)), sock(strand) {}
  ~LinkSocket() {
    boost::system::error_code ec;
    sock.close(ec);
  }
  asio::strand<asio::any_io_executor> strand;
  asio::ip::udp::socket sock;
  int fd = -1;
  std::atomic<bool> stopped{false};
  std::atomic<bool> segmenting{false};  // runs of packets may leave as one cut send
};

// ---- MuxLink ----

std::optional<SocketAddress> MuxLink::direct() const {
  std::lock_guard lock(direct_mu_);
  return direct_;
}

bool MuxLink::set_direct(Mux& mux, std::optional<SocketAddress> address) {
  {
    std::lock_guard lock(direct_mu_);
    direct_ = address;
  }
  bool was = relay_too_.exchange(false);
  if (address) mux.learn_address(*this, *address);
  return was;
}

std::optional<RelayPeer> MuxLink::relay() const {
  std::lock_guard lock(relay_mu_);
  return relay_;
}

std::vector<SocketAddress> MuxLink::addresses() const {
  std::lock_guard lock(addresses_mu_);
  return addresses_;
}

std::optional<path::ProbeId> MuxLink::probe_id() const {
  std::lock_guard lock(probe_mu_);
  return probe_id_;
}

// ---- Mux life cycle ----

Mux::Mux(varo::Executor executor, RelayQueue relay_out, varo::Clock& clock)
    : executor_(std::move(executor)), relay_out_(std::move(relay_out)), clock_(&clock) {}

Mux::~Mux() { close(); }

varo::Result<std::shared_ptr<Mux>> Mux::bind(varo::Executor executor, std::optional<int> socket, RelayQueue relay_out,
                                             varo::Clock& clock) {
  std::shared_ptr<Mux> mux(new Mux(executor, std::move(relay_out), clock));
  if (!socket) return mux;
  int fd = *socket;
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    int e = errno;
    ::close(fd);
    return varo::fail(varo::system_error("non-blocking mode", e));
  }
  auto core = std::make_shared<LinkSocket>(executor);
  boost::system::error_code ec;
  core->sock.assign(asio::ip::udp::v6(), fd, ec);
  if (ec) {
    ::close(fd);
    return varo::fail(varo::Error(ec.message()).context("register the link socket"));
  }
  core->fd = fd;
  // Turning cutting off for plain sends is how to ask the kernel whether it can cut at all.
  int no_segment = 0;
  core->segmenting = ::setsockopt(fd, IPPROTO_UDP, UDP_SEGMENT, &no_segment, sizeof no_segment) == 0;
  mux->socket_ = core;
  asio::co_spawn(core->strand, run_receive_loop(core, mux, mux->clock_), asio::detached);
  return mux;
}

void Mux::close() {
  if (stop_.exchange(true)) return;
  auto core = socket();
  if (!core) return;
  core->stopped.store(true);
  asio::post(core->strand, [core] {
    boost::system::error_code ec;
    core->sock.cancel(ec);
  });
}

std::shared_ptr<Mux::LinkSocket> Mux::socket() const {
  std::shared_lock lock(socket_mu_);
  return socket_;
}

bool Mux::has_socket() const { return socket() != nullptr; }

std::optional<uint16_t> Mux::local_port() const {
  auto core = socket();
  if (!core) return std::nullopt;
  sockaddr_in6 sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(core->fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return std::nullopt;
  auto a = SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&sa));
  if (!a) return std::nullopt;
  return a->port();
}

std::string Mux::debug_text() const { return "Mux { local: " + mux_local_address().to_string() + " }"; }

// Reads bursts with recvmmsg and hands the QUIC packets of a burst to the endpoint at once:
// one lock of the inbox and at most one wake-up of the endpoint per burst, not per packet.
asio::awaitable<void> Mux::run_receive_loop(std::shared_ptr<LinkSocket> core, std::weak_ptr<Mux> weak,
                                            varo::Clock* clock) {
  constexpr size_t kBurst = 32;
  constexpr size_t kSlot = 4096;  // QUIC packets of the link are 1200 bytes; probes and STUN less
  std::vector<uint8_t> buf(kBurst * kSlot);
  std::array<sockaddr_storage, kBurst> from{};
  std::array<iovec, kBurst> iov{};
  std::array<mmsghdr, kBurst> msgs{};
  std::vector<ReceivedPacket> quic_batch;
  quic_batch.reserve(kBurst);
  // The kernel writes only each message's length, address length and flags; the rest is set
  // once here.
  for (size_t i = 0; i < kBurst; ++i) {
    iov[i] = {buf.data() + i * kSlot, kSlot};
    msgs[i].msg_hdr.msg_name = &from[i];
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  while (!core->stopped.load()) {
    auto [ec] = co_await core->sock.async_wait(asio::socket_base::wait_read, asio::as_tuple(asio::use_awaitable));
    if (core->stopped.load()) break;
    if (ec) {
      VARO_TRACE(kTarget, "udp receive: {}", ec.message());
      co_await clock->sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    // Drain what is queued, a bounded number at a time so a flood cannot starve the strand.
    for (int round = 0; round < 8 && !core->stopped.load(); ++round) {
      for (size_t i = 0; i < kBurst; ++i) msgs[i].msg_hdr.msg_namelen = sizeof from[i];
      int n = ::recvmmsg(core->fd, msgs.data(), kBurst, MSG_DONTWAIT, nullptr);
      if (n < 0) {
        int e = errno;
        if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR) break;
        VARO_TRACE(kTarget, "udp receive: {}", varo::errno_text(e));
        // A refused send (ICMP) costs nothing; anything else gets a short pause.
        if (e != ECONNREFUSED) co_await clock->sleep_for(std::chrono::milliseconds(5));
        break;
      }
      auto mux = weak.lock();
      if (!mux) co_return;
      for (int i = 0; i < n; ++i) {
        if (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) continue;  // larger than any packet of ours
        auto source = SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&from[i]));
        if (!source) continue;
        mux->dispatch(addr::unmap_v4(*source), std::span<const uint8_t>(buf.data() + i * kSlot, msgs[i].msg_len),
                      &quic_batch);
      }
      mux->offer_received_many(quic_batch);
      if (static_cast<size_t>(n) < kBurst) break;
    }
  }
}

// ---- receiving ----

void Mux::dispatch(const SocketAddress& from, std::span<const uint8_t> data) { dispatch(from, data, nullptr); }

void Mux::dispatch(const SocketAddress& from, std::span<const uint8_t> data, std::vector<ReceivedPacket>* quic_batch) {
  if (auto id = stun::success_response_id(data)) {
    complete_stun(*id, from, data);
    return;
  }
  if (auto probe_id = path::probe_shape(data)) {
    std::shared_ptr<MuxLink> link;
    {
      std::shared_lock lock(by_probe_id_mu_);
      auto it = by_probe_id_.find(*probe_id);
      if (it != by_probe_id_.end()) link = it->second;
    }
    if (!link) return;
    std::optional<ProbeQueue> queue;
    {
      std::lock_guard lock(link->probe_mu_);
      queue = link->probe_sender_;
    }
    if (queue) {
      ProbeEntry entry{from, {}};
      std::copy(data.begin(), data.end(), entry.bytes.begin());
      (void)queue->try_send(std::move(entry));
    }
    return;
  }
  std::shared_ptr<MuxLink> link;
  {
    std::shared_lock lock(by_address_mu_);
    auto it = by_address_.find(from);
    if (it != by_address_.end()) link = it->second;
  }
  if (!link) return;
  if (quic_batch) quic_batch->push_back(ReceivedPacket{link->quic_address(), std::vector<uint8_t>(data.begin(), data.end())});
  else offer_received(link->quic_address(), data);
}

void Mux::complete_stun(const stun::TransactionId& id, const SocketAddress& from, std::span<const uint8_t> data) {
  std::optional<varo::Channel<SocketAddress>> reply;
  {
    std::lock_guard lock(stun_mu_);
    auto it = stun_pending_.find(id);
    if (it == stun_pending_.end() || it->second.server != from) return;
    reply = it->second.reply;
    stun_pending_.erase(it);
  }
  // An unreadable answer closes the slot unfilled: the waiting query sees it closed.
  if (auto mapped = stun::parse_binding_response(data, id)) reply->try_send(addr::unmap_v4(*mapped));
  reply->close();
}

void Mux::offer_received_many(std::vector<ReceivedPacket>& packets) {
  if (packets.empty()) return;
  std::function<void()> waker;
  {
    std::lock_guard lock(inbox_mu_);
    for (auto& p : packets) {
      if (inbox_.size() >= kReceiveQueue) break;
      inbox_.push_back(std::move(p));
    }
    waker = std::move(read_waker_);
    read_waker_ = nullptr;
  }
  packets.clear();
  if (waker) waker();
}

void Mux::offer_received(const SocketAddress& quic_address, std::span<const uint8_t> data) {
  std::function<void()> waker;
  {
    std::lock_guard lock(inbox_mu_);
    if (inbox_.size() >= kReceiveQueue) return;
    inbox_.push_back(ReceivedPacket{quic_address, std::vector<uint8_t>(data.begin(), data.end())});
    waker = std::move(read_waker_);
    read_waker_ = nullptr;
  }
  if (waker) waker();
}

size_t Mux::try_receive_many(std::vector<ReceivedPacket>& out, size_t max) {
  std::lock_guard lock(inbox_mu_);
  size_t n = 0;
  for (; n < max && !inbox_.empty(); ++n) {
    out.push_back(std::move(inbox_.front()));
    inbox_.pop_front();
  }
  return n;
}

std::optional<ReceivedPacket> Mux::try_receive() {
  std::lock_guard lock(inbox_mu_);
  if (inbox_.empty()) return std::nullopt;
  ReceivedPacket p = std::move(inbox_.front());
  inbox_.pop_front();
  return p;
}

void Mux::wake_when_readable(std::function<void()> waker) {
  {
    std::lock_guard lock(inbox_mu_);
    if (inbox_.empty()) {
      read_waker_ = std::move(waker);
      return;
    }
  }
  waker();
}

void Mux::deliver_relayed(const RelayPeer& from, std::span<const uint8_t> payload) {
  std::shared_ptr<MuxLink> link;
  {
    std::shared_lock lock(routes_mu_);
    auto it = routes_.find(from);
    if (it != routes_.end()) link = it->second;
  }
  if (!link) return;
  for (ByteView record : relay::records(payload)) offer_received(link->quic_address(), record);
}

// ---- sending ----

void Mux::send_raw(const SocketAddress& to, std::span<const uint8_t> bytes) {
  auto core = socket();
  if (!core) return;
  (void)send_to(core->fd, to, bytes);
}

SendStatus Mux::try_send(const SocketAddress& to, std::span<const uint8_t> contents, std::optional<size_t> segment_size) {
  std::shared_ptr<MuxLink> link;
  {
    std::shared_lock lock(links_mu_);
    auto it = links_.find(to);
    if (it != links_.end()) link = it->second;
  }
  if (!link) return SendStatus::Sent;
  size_t step = segment_size ? std::max<size_t>(*segment_size, 1) : std::max<size_t>(contents.size(), 1);
  size_t at = 0;
  do {
    auto segment = contents.subspan(at, std::min(step, contents.size() - at));
    at += segment.size();
    auto direct = link->direct();
    auto core = socket();
    if (direct && core) {
      int e = send_to(core->fd, *direct, segment);
      if (e == EAGAIN || e == EWOULDBLOCK) return SendStatus::WouldBlock;
      if (e != 0) VARO_TRACE(kTarget, "direct send to {}: {}", direct->to_string(), varo::errno_text(e));
      if (!link->relay_too()) continue;
    }
    if (auto route = link->relay())
      (void)relay_out_.try_send(RelayPacket{std::vector<uint8_t>(segment.begin(), segment.end()), *route});
  } while (at < contents.size());
  return SendStatus::Sent;
}

SendStatus Mux::try_send_many(const SocketAddress& to, std::span<const std::span<const uint8_t>> packets,
                              size_t& sent) {
  sent = 0;
  std::shared_ptr<MuxLink> link;
  {
    std::shared_lock lock(links_mu_);
    auto it = links_.find(to);
    if (it != links_.end()) link = it->second;
  }
  if (!link) {
    sent = packets.size();
    return SendStatus::Sent;
  }
  auto direct = link->direct();
  auto core = socket();
  if (!direct || !core || link->relay_too()) return PacketIo::try_send_many(to, packets, sent);
  int e = send_many_to(core->fd, *direct, packets, sent, core->segmenting);
  return e == 0 ? SendStatus::Sent : SendStatus::WouldBlock;
}

void Mux::wake_when_writable(std::function<void()> waker) {
  auto core = socket();
  if (!core) {
    waker();
    return;
  }
  asio::post(core->strand, [core, waker = std::move(waker)]() mutable {
    core->sock.async_wait(asio::socket_base::wait_write,
                          [core, waker = std::move(waker)](const boost::system::error_code&) { waker(); });
  });
}

// ---- tables ----

void Mux::add_link(const std::shared_ptr<MuxLink>& link) {
  std::unique_lock lock(links_mu_);
  links_[link->quic_address()] = link;
}

void Mux::set_relay_peer(const std::shared_ptr<MuxLink>& link, std::optional<RelayPeer> route) {
  std::lock_guard link_lock(link->relay_mu_);
  std::unique_lock lock(routes_mu_);
  if (link->relay_) {
    auto it = routes_.find(*link->relay_);
    if (it != routes_.end() && it->second == link) routes_.erase(it);
  }
  if (route) routes_[*route] = link;
  link->relay_ = route;
}

void Mux::attach_path(const std::shared_ptr<MuxLink>& link, path::ProbeId id, ProbeQueue probes) {
  {
    std::lock_guard lock(link->probe_mu_);
    link->probe_sender_ = std::move(probes);
    link->probe_id_ = id;
  }
  std::unique_lock lock(by_probe_id_mu_);
  by_probe_id_[id] = link;
}

void Mux::learn_address(MuxLink& link, const SocketAddress& address) {
  auto chosen = link.direct();
  std::lock_guard addresses_lock(link.addresses_mu_);
  // A link that is not (or no longer) in the Mux learns nothing: no table may point at it.
  // Looked up under the link's address lock: `remove_link` takes the link out of `links_`
  // before it empties the address list under that lock, so either it finds what is added here
  // or this finds the link gone.
  std::shared_ptr<MuxLink> self;
  {
    std::shared_lock lock(links_mu_);
    auto it = links_.find(link.quic_address());
    if (it != links_.end() && it->second.get() == &link) self = it->second;
  }
  if (!self) return;
  std::unique_lock lock(by_address_mu_);
  auto& list = link.addresses_;
  if (auto it = std::find(list.begin(), list.end(), address); it != list.end()) {
    list.erase(it);
  } else if (list.size() >= kMaxAddresses) {
    auto victim = std::find_if(list.begin(), list.end(), [&](const SocketAddress& a) { return !chosen || a != *chosen; });
    if (victim != list.end()) {
      auto mapped = by_address_.find(*victim);
      if (mapped != by_address_.end() && mapped->second.get() == &link) by_address_.erase(mapped);
      list.erase(victim);
    }
  }
  list.push_back(address);
  by_address_[address] = self;
}

void Mux::remove_link(const std::shared_ptr<MuxLink>& link) {
  {
    std::unique_lock lock(links_mu_);
    auto it = links_.find(link->quic_address());
    if (it != links_.end() && it->second == link) links_.erase(it);
  }
  set_relay_peer(link, std::nullopt);
  std::vector<SocketAddress> addresses;
  {
    std::lock_guard lock(link->addresses_mu_);
    addresses.swap(link->addresses_);
  }
  {
    std::unique_lock lock(by_address_mu_);
    for (const auto& a : addresses) {
      auto it = by_address_.find(a);
      if (it != by_address_.end() && it->second == link) by_address_.erase(it);
    }
  }
  std::optional<path::ProbeId> id;
  {
    std::lock_guard lock(link->probe_mu_);
    id = std::exchange(link->probe_id_, std::nullopt);
    link->probe_sender_.reset();
  }
  if (id) {
    std::unique_lock lock(by_probe_id_mu_);
    auto it = by_probe_id_.find(*id);
    if (it != by_probe_id_.end() && it->second == link) by_probe_id_.erase(it);
  }
}

// ---- STUN ----

varo::awaitable<std::optional<SocketAddress>> Mux::stun_query(SocketAddress server) {
  auto self = shared_from_this();
  if (!socket()) co_return std::nullopt;
  server = addr::unmap_v4(server);
  const auto id = stun::new_transaction_id();
  varo::Channel<SocketAddress> slot(1);
  uint64_t query;
  {
    std::lock_guard lock(stun_mu_);
    query = ++next_query_;
    // A colliding id replaces the older entry and closes its slot.
    auto [it, fresh] = stun_pending_.try_emplace(id, StunPending{server, slot, query});
    if (!fresh) {
      it->second.reply.close();
      it->second = StunPending{server, slot, query};
    }
  }
  const auto request = stun::binding_request(id);
  std::optional<SocketAddress> result;
  for (int attempt = 0; attempt < 2 && !result; ++attempt) {
    send_raw(server, request);
    auto outcome = co_await varo::race(slot.receive(), clock_->sleep_for(kStunAttemptWait));
    if (outcome.index() == 0) result = std::get<0>(outcome);
  }
  {
    std::lock_guard lock(stun_mu_);
    auto it = stun_pending_.find(id);
    if (it != stun_pending_.end() && it->second.query == query) stun_pending_.erase(it);
  }
  co_return result;
}

}  // namespace varolink
