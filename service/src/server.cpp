// The service's accept side, its stop and its public face. Connections are spread over a few
// event loops of one thread each (`Options::threads`); a connection's reads, writes and timers
// all run on its own loop. Rooms, joins in progress and wake listeners are split into shards,
// one per loop, by the hash of their id, the same hash that picks the loop their plain
// connections are served on: what a room relays takes only its shard's lock, which other loops
// rarely want. The connection counts and rate buckets sit behind the service lock. These locks
// are held only for map work (parsing, WebSocket framing, TLS, log lines and wake-ups of other
// loops happen outside them), and a thread holds at most one of them. Each connection's send
// queue has a lock of its own, taken after a shard's or the service's lock when both are held.
//
// What one client may take is bounded: connections per address group and in all (below the
// descriptor limit), bytes queued per connection and in all.
#include "service/server.h"

#include "service.h"

#include "base/log.h"
#include "base/text.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <malloc.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <functional>
#include <thread>

namespace varosignal {

namespace {

// Leaves room for the listening socket, the log and what a TLS reload opens, and for each
// event loop's own descriptors (its epoll, wake-up and timer descriptors).
constexpr std::size_t kSpareDescriptors = 32;
constexpr std::size_t kDescriptorsPerLoop = 4;

// Raises the soft descriptor limit to the hard one; gives the limit in force.
std::size_t raise_descriptor_limit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return SIZE_MAX;
  if (r.rlim_cur < r.rlim_max) {
    rlimit want = r;
    want.rlim_cur = r.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &want) == 0) r = want;
  }
  return r.rlim_cur == RLIM_INFINITY ? SIZE_MAX : static_cast<std::size_t>(r.rlim_cur);
}

std::vector<std::unique_ptr<net::io_context>> make_loops(std::size_t n) {
  std::vector<std::unique_ptr<net::io_context>> loops;
  for (std::size_t i = 0; i < std::max<std::size_t>(n, 1); ++i) loops.push_back(std::make_unique<net::io_context>(1));
  return loops;
}

bool out_of_descriptors(const boost::system::error_code& ec) {
  return ec == net::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system ||
         ec == net::error::no_buffer_space || ec == net::error::no_memory;
}

}  // namespace

std::size_t default_threads() {
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
}

std::string address_group(const std::string& address) {
  boost::system::error_code ec;
  auto a = net::ip::make_address(address, ec);
  if (ec) return address;
  if (a.is_v4()) return a.to_string();
  auto v6 = a.to_v6();
  if (v6.is_v4_mapped()) return net::ip::make_address_v4(net::ip::v4_mapped, v6).to_string();
  auto bytes = v6.to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return net::ip::address_v6(bytes).to_string() + "/64";
}

std::optional<std::string> forwarded_client(std::string_view header) {
  auto comma = header.rfind(',');
  std::string_view last = comma == std::string_view::npos ? header : header.substr(comma + 1);
  while (!last.empty() && (last.front() == ' ' || last.front() == '\t')) last.remove_prefix(1);
  while (!last.empty() && (last.back() == ' ' || last.back() == '\t')) last.remove_suffix(1);
  boost::system::error_code ec;
  auto a = net::ip::make_address(std::string(last), ec);
  if (ec) return std::nullopt;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6()).to_string();
  return a.to_string();
}

bool Sparse::due(const std::string& key, std::chrono::steady_clock::time_point now) {
  std::lock_guard lk(mu_);
  if (said_.size() > 4096) {
    for (auto it = said_.begin(); it != said_.end();)
      it = now - it->second >= std::chrono::minutes(1) ? said_.erase(it) : std::next(it);
  }
  auto [it, fresh] = said_.try_emplace(key, now);
  if (fresh) return true;
  if (now - it->second < std::chrono::minutes(1)) return false;
  it->second = now;
  return true;
}

Service::Service(const Options& o)
    : options(o),
      loops(make_loops(o.threads)),
      rooms(loops.size(), o.limits),
      acceptor(*loops[0]),
      accept_pause(*loops[0]) {}

Service::~Service() {
  // Connections still held by a room belong to the loops, which go first.
  rooms.clear();
}

// Under the service lock.
void Service::publish() {
  std::lock_guard lk(counters_mu);
  published.connections = connections;
  published.max_connections = max_connections;
  published.accept_failures = accept_failures;
}

// Token bucket per address group. Under the service lock.
bool Service::admit_connection(const std::string& group) {
  auto now = std::chrono::steady_clock::now();
  if (buckets.size() > 65536) {
    for (auto it = buckets.begin(); it != buckets.end();) {
      double age = std::chrono::duration<double>(now - it->second.last).count();
      if (it->second.tokens + age * options.limits.connections_per_second >= options.limits.connection_burst)
        it = buckets.erase(it);
      else
        ++it;
    }
  }
  auto [it, fresh] = buckets.try_emplace(group);
  Bucket& b = it->second;
  if (fresh) {
    b.tokens = options.limits.connection_burst;
  } else {
    double age = std::chrono::duration<double>(now - b.last).count();
    b.tokens = std::min(options.limits.connection_burst, b.tokens + age * options.limits.connections_per_second);
  }
  b.last = now;
  if (b.tokens < 1) return false;
  b.tokens -= 1;
  return true;
}

// On the first loop. A failed accept rests when descriptors ran out; false: the loop ends.
net::awaitable<bool> Service::accept_failed(const boost::system::error_code& ec) {
  if (stopping || ec == net::error::operation_aborted) co_return false;
  std::size_t open;
  {
    Locked lk(mu);
    ++accept_failures;
    open = connections;
    publish();
  }
  auto now = std::chrono::steady_clock::now();
  if (!out_of_descriptors(ec)) {
    if (said.due("accept " + ec.message(), now)) VARO_WARN(kLog, "accept failed: {}", ec.message());
    co_return true;
  }
  // The waiting connection stays in the backlog: trying again at once would only spin.
  if (said.due("accept " + ec.message(), now))
    VARO_WARN(kLog, "accept failed: {}; resting {} ms before the next ({} connections open)", ec.message(),
              options.limits.accept_pause.count(), open);
  accept_pause.expires_after(options.limits.accept_pause);
  co_await accept_pause.async_wait(net::as_tuple(net::use_awaitable));
  co_return !stopping;
}

bool Service::trusts(const std::string& from) const {
  auto peer = forwarded_client(from);
  return peer && std::find(options.trusted_balancers.begin(), options.trusted_balancers.end(), *peer) !=
                     options.trusted_balancers.end();
}

// Counts a new connection in, or says why not: none when it is over a cap.
std::optional<std::uint64_t> Service::take_place(int fd, const std::string& group) {
  std::size_t open = 0;
  bool all = false;
  {
    Locked lk(mu);
    if (connections >= max_connections) {
      all = true;
      open = connections;
    } else if (!group.empty() && per_group[group] >= options.limits.connections_per_address) {
      open = per_group[group];
    } else {
      if (!group.empty()) ++per_group[group];
      ++connections;
      std::uint64_t serial = next_serial++;
      live[serial] = Live{fd, false};
      publish();
      return serial;
    }
  }
  if (all) {
    if (said.due("all", std::chrono::steady_clock::now()))
      VARO_WARN(kLog, "refused connections: {} connections open", open);
  } else if (said.due("group " + group, std::chrono::steady_clock::now())) {
    VARO_WARN(kLog, "refused connections from {}: {} open from that address", group, open);
  }
  return std::nullopt;
}

// On the first loop; each connection it takes is served on the next loop in turn.
net::awaitable<void> Service::accept_loop() {
  for (;;) {
    net::io_context& loop = *loops[next_loop++ % loops.size()];
    auto [ec, sock] = co_await acceptor.async_accept(loop, net::as_tuple(net::use_awaitable));
    if (stopping) co_return;
    if (ec) {
      if (!co_await accept_failed(ec)) co_return;
      continue;
    }
    boost::system::error_code rec;
    std::string from = sock.remote_endpoint(rec).address().to_string();
    if (rec) continue;  // gone already
    // A balancer's connections count against the address of the client each one names.
    std::string group = trusts(from) ? std::string() : address_group(from);
    auto serial = take_place(sock.native_handle(), group);
    if (!serial) continue;  // dropping the socket closes it
    net::co_spawn(loop, serve(std::move(sock), *serial, std::move(from), std::move(group)), net::detached);
  }
}

void Service::connection_ended(std::uint64_t serial, const std::string& group) {
  bool none;
  {
    Locked lk(mu);
    live.erase(serial);
    --connections;
    leave_group(group);
    publish();
    none = connections == 0;
  }
  // Give back what the busy times took, so a quiet service is back to its resting size.
  if (none) malloc_trim(0);
}

// Under the service lock.
void Service::leave_group(const std::string& group) {
  auto it = group.empty() ? per_group.end() : per_group.find(group);
  if (it != per_group.end() && --it->second == 0) per_group.erase(it);
}

std::optional<std::string> Service::take_forwarded(const std::string& group) {
  std::size_t open = 0;
  {
    Locked lk(mu);
    std::size_t& mine = per_group[group];
    if (mine >= options.limits.connections_per_address) {
      open = mine;
    } else if (!admit_connection(group)) {
      if (mine == 0) per_group.erase(group);
      return "rate_limited";
    } else {
      ++mine;
      return std::nullopt;
    }
  }
  if (said.due("group " + group, std::chrono::steady_clock::now()))
    VARO_WARN(kLog, "refused connections from {} through the balancer: {} open from that address", group, open);
  return "too_many_connections";
}

Service::GroupPlace::~GroupPlace() {
  if (!service) return;
  Locked lk(service->mu);
  service->leave_group(group);
}

net::awaitable<void> Service::serve(tcp::socket sock, std::uint64_t serial, std::string from, std::string group) {
  Ended ended{this, serial, group};
  bool allowed = true;  // a balancer's connections draw on their clients' buckets, once read
  if (!group.empty()) {
    Locked lk(mu);
    allowed = admit_connection(group);
  }
  if (tls) co_await serve_tls(std::move(sock), serial, std::move(from), allowed);
  else co_await serve_plain(std::move(sock), serial, std::move(from), allowed, std::move(ended));
}

// The loop a request's room or wake id is served on: the segment before the last of its path.
net::io_context& Service::room_loop(std::string_view target) {
  target = target.substr(0, target.find('?'));
  auto last = target.rfind('/');
  auto before = last == std::string_view::npos || last == 0 ? std::string_view::npos : target.rfind('/', last - 1);
  std::string_view id = before == std::string_view::npos ? target : target.substr(before + 1, last - before - 1);
  return *loops[rooms.index_of(id)];
}

// Ends the connections' TCP at once, under the service lock: every read and write on them
// fails, so their coroutines run to their end (and out of their rooms) while the rooms still
// exist. Only while stopping, when no connection is accepted any more.
void Service::cut(bool upgraded_too) {
  for (auto& [serial, l] : live)
    if (upgraded_too || !l.upgraded) ::shutdown(l.fd, SHUT_RDWR);
}

std::size_t Service::open_connections() {
  Locked lk(mu);
  return connections;
}

// On the first loop: waits up to 2 s for the close handshakes, cuts what is left, and lets
// the loops end once the last connection has.
net::awaitable<void> Service::finish_stop() {
  net::steady_timer timer(*loops[0]);
  for (int i = 0; i < 40 && open_connections() > 0; ++i) {
    timer.expires_after(std::chrono::milliseconds(50));
    co_await timer.async_wait(net::as_tuple(net::use_awaitable));
  }
  if (std::size_t left = open_connections(); left > 0) {
    VARO_INFO(kLog, "cutting {} connections that did not close in time", left);
    Locked lk(mu);
    cut(true);
  }
  while (open_connections() > 0) {
    timer.expires_after(std::chrono::milliseconds(10));
    co_await timer.async_wait(net::as_tuple(net::use_awaitable));
  }
  // Each loop's run() returns once the last of its work has ended.
  for (auto& g : keep_running) g.reset();
}

// On the first loop.
void Service::begin_stop() {
  {
    Locked lk(mu);
    if (stopping) return;
    stopping = true;
    // Connections still in their upgrade hold no room: they end now.
    cut(false);
  }
  // An upgrade that enters a shard after its turn here sees `stopping` and stays out.
  std::size_t closing = rooms.close_all(1001);
  VARO_INFO(kLog, "shutting down: closing {} connections", closing);
  boost::system::error_code ec;
  acceptor.close(ec);
  accept_pause.cancel();
  if (signals) signals->cancel(ec);
  net::co_spawn(*loops[0], finish_stop(), net::detached);
}

struct Server::Impl : Service {
  using Service::Service;
};

varo::Result<std::unique_ptr<Server>> Server::open(const Options& options) {
  if (options.threads < 1) return varo::fail("the service needs at least one thread");
  auto impl = std::make_unique<Impl>(options);
  // Every connection is one descriptor: the cap stays below the limit, so that accept never
  // runs out of them.
  std::size_t descriptors = raise_descriptor_limit();
  std::size_t spare = kSpareDescriptors + kDescriptorsPerLoop * impl->loops.size();
  std::size_t room = descriptors > spare + 16 ? descriptors - spare : descriptors / 4;
  impl->max_connections = std::max<std::size_t>(1, std::min(options.limits.max_connections, room));
  if (impl->max_connections < options.limits.max_connections)
    VARO_WARN(kLog, "serving at most {} connections: the process may open {} descriptors", impl->max_connections,
              descriptors);
  {
    std::lock_guard lk(impl->mu);
    impl->publish();
  }
  boost::system::error_code ec;
  auto address = net::ip::make_address(options.address, ec);
  if (ec) return varo::fail(varo::quote(options.address) + " is not an IP address");
  if (options.cert_file) {
    try {
      impl->tls.emplace(net::ssl::context::tls_server);
      SSL_CTX* native = impl->tls->native_handle();
      SSL_CTX_set_min_proto_version(native, TLS1_3_VERSION);
      impl->tls->use_certificate_chain_file(*options.cert_file);
      impl->tls->use_private_key_file(*options.key_file, net::ssl::context::pem);
      SSL_CTX_set_alpn_select_cb(
          native,
          [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen,
             void*) -> int {
            static const unsigned char ours[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
            unsigned char* chosen = nullptr;
            if (SSL_select_next_proto(&chosen, outlen, ours, sizeof(ours), in, inlen) != OPENSSL_NPN_NEGOTIATED)
              return SSL_TLSEXT_ERR_NOACK;
            *out = chosen;
            return SSL_TLSEXT_ERR_OK;
          },
          nullptr);
    } catch (const std::exception& e) {
      return varo::fail(std::string("the certificate or key could not be loaded: ") + e.what());
    }
  } else if (!address.is_loopback()) {
    return varo::fail("plain WebSocket is served on loopback only: give --cert and --key for " + varo::shown(options.address));
  }
  tcp::endpoint ep(address, options.port);
  impl->acceptor.open(ep.protocol(), ec);
  if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return varo::fail("could not listen on " + varo::shown(options.address) + ":" + std::to_string(options.port) + ": " + ec.message());
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() = default;

std::uint16_t Server::port() const { return impl_->acceptor.local_endpoint().port(); }
std::string Server::address() const { return impl_->acceptor.local_endpoint().address().to_string(); }

void Server::catch_signals() {
  Impl& s = *impl_;
  if (s.signals) return;
  s.signals.emplace(*s.loops[0], SIGTERM, SIGINT);
  s.signals->async_wait([&s](boost::system::error_code ec, int sig) {
    if (ec) return;
    VARO_INFO(kLog, "signal {} received", sig);
    s.begin_stop();
  });
}

void Server::run() {
  Impl& s = *impl_;
  VARO_INFO(kLog, "listening on {}:{} ({}, {} threads)", address(), port(), s.tls ? "TLS" : "plain, loopback only",
            s.loops.size());
  for (auto& loop : s.loops) s.keep_running.push_back(net::make_work_guard(*loop));
  net::co_spawn(*s.loops[0], s.accept_loop(), net::detached);
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < s.loops.size(); ++i) threads.emplace_back([loop = s.loops[i].get()] { loop->run(); });
  s.loops[0]->run();
  for (auto& t : threads) t.join();
  VARO_INFO(kLog, "stopped");
}

void Server::stop() {
  net::post(*impl_->loops[0], [s = impl_.get()] { s->begin_stop(); });
}

Counters Server::counters() const {
  std::lock_guard lk(impl_->counters_mu);
  Counters c = impl_->published;
  c.rooms = impl_->rooms.rooms_open.load();
  c.wake_listeners = impl_->rooms.wake_listeners.load();
  c.queued_bytes_peak = impl_->queued.peak.load();
  return c;
}

}  // namespace varosignal
