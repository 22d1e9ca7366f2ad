// The service's network side and room bookkeeping. Connections are spread over a few event
// loops of one thread each (`Options::threads`); a connection's reads, writes and timers all run
// on its own loop. Rooms, joins in progress and wake listeners are split into shards, one per
// loop, by the hash of their id, the same hash that picks the loop their plain connections are
// served on: what a room relays takes only its shard's lock, which other loops rarely want. The
// connection counts and rate buckets sit behind the service lock. These locks are held only for
// map work (parsing, WebSocket framing, TLS, log lines and wake-ups of other loops happen
// outside them), and a thread holds at most one of them. Each connection's send queue has a
// lock of its own, taken after a shard's or the service's lock when both are held.
//
// What one client may take is bounded: connections per address group and in all (below the
// descriptor limit), bytes queued per connection and in all. A queue that overflows is charged
// to the member whose traffic fills it, never to the host that receives it.
#include "service/server.h"

#include "service/authorize.h"

#include "base/bytes.h"
#include "base/json.h"
#include "base/log.h"
#include "link/identity/hex.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <fmt/format.h>
#include <malloc.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cctype>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <unordered_map>

namespace varosignal {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using varo::json::Value;

namespace {

constexpr const char* kLog = "varosignal";

// Close codes the room members read.
constexpr std::uint16_t kNoHost = 4000;
constexpr std::uint16_t kReplaced = 4001;
constexpr std::uint16_t kEvicted = 4002;
constexpr std::uint16_t kKicked = 4003;

std::string peer_hex(std::uint32_t n) { return fmt::format("{:08x}", n); }
std::string peer_bytes(std::uint32_t n) {
  const auto be = varo::to_be(n);
  return std::string(be.begin(), be.end());
}
std::optional<std::uint32_t> peer_of(std::string_view bytes) {
  if (bytes.size() < 4) return std::nullopt;
  return varo::from_be<std::uint32_t>(std::span(varo::as_bytes(bytes)).first<4>());
}
std::optional<std::uint32_t> peer_of_hex(std::string_view hex) {
  auto b = varolink::hex::hex_u32(hex);
  if (!b) return std::nullopt;
  return varo::from_be<std::uint32_t>(*b);
}

struct Conn;

// What the holder of a shard's or the service's lock leaves for after its release: writers to
// start on their own loops (a post may wake another thread) and log lines. One per thread; a
// thread never holds two of these locks.
struct AfterUnlock {
  bool locked = false;
  std::vector<std::shared_ptr<Conn>> writers;
  std::vector<std::function<void()>> work;
};
thread_local AfterUnlock t_after;

// Runs `f` once the lock held is released (at once when none is held).
void later(std::function<void()> f) {
  if (t_after.locked) t_after.work.push_back(std::move(f));
  else f();
}

struct Outgoing {
  enum class Kind { Text, Binary, Close };
  Kind kind;
  std::string data;
  std::uint16_t code = 0;
  std::uint64_t from = 0;  // the connection whose traffic this is; 0 for the service's own
};

// What waits to be written, over all connections.
struct QueueBudget {
  std::atomic<std::size_t> now{0};
  std::atomic<std::size_t> peak{0};
  // Counts `n` more bytes in when they stay within `cap`.
  bool take(std::size_t n, std::size_t cap) {
    std::size_t total = now.load();
    do {
      if (total + n > cap) return false;
    } while (!now.compare_exchange_weak(total, total + n));
    std::size_t high = peak.load();
    while (total + n > high && !peak.compare_exchange_weak(high, total + n)) {
    }
    return true;
  }
};

// The caps a queue is held to.
struct QueueCaps {
  std::size_t per_connection;
  std::size_t total;
};

// One upgraded connection, as the rooms see it. Sends are queued and written by one writer
// chain on the connection's own loop; what waits in the queue is counted per sending connection
// and against the service's total. The queue and its counts are under `mu`; who the connection
// is (role, room, number, serial, remote) is fixed before it enters its room.
struct Conn : std::enable_shared_from_this<Conn> {
  virtual ~Conn() {
    std::lock_guard lk(mu);
    drop_queue();
  }
  // Starts the writer on the connection's own loop; called once per `writing` raised.
  virtual void start_writer() = 0;

  Role role = Role::Member;
  std::string room;  // room id or wake id
  std::string listen_key;  // a wake listener's
  std::uint32_t number = 0;
  std::uint64_t serial = 0;
  std::string remote;
  QueueBudget* budget = nullptr;  // the service's count over all connections
  bool admitted = false;  // under its shard's lock

  // Set once, when a close is queued or a write failed: nothing more goes out or comes in.
  std::atomic<bool> closing{false};

  // Queues `data` (moved from only then) when it fits both caps, or takes nothing when the
  // connection is closing; false when it does not fit.
  bool offer(Outgoing::Kind kind, std::string& data, std::uint64_t from, const QueueCaps& caps) {
    std::lock_guard lk(mu);
    if (closing) return true;
    const std::size_t n = data.size();
    if (queued_bytes + n > caps.per_connection) return false;
    if (!budget->take(n, caps.total)) return false;
    queued_bytes += n;
    if (n) queued_from[from] += n;
    queue.push_back({kind, std::move(data), 0, from});
    want_writer();
    return true;
  }
  // Whose bytes fill this queue most, counting `extra` more as `sender`'s.
  std::uint64_t biggest_sender(std::uint64_t sender, std::size_t extra) {
    std::lock_guard lk(mu);
    std::uint64_t hog = sender;
    auto mine = queued_from.find(sender);
    std::size_t most = (mine == queued_from.end() ? 0 : mine->second) + extra;
    for (auto& [s, bytes] : queued_from)
      if (s != 0 && bytes > most) {
        hog = s;
        most = bytes;
      }
    return hog;
  }
  // Takes back what one connection queued here (it was closed for flooding).
  void forget(std::uint64_t from) {
    std::lock_guard lk(mu);
    for (auto it = queue.begin(); it != queue.end();) {
      if (it->from == from && it->kind != Outgoing::Kind::Close) {
        uncount(from, it->data.size());
        it = queue.erase(it);
      } else {
        ++it;
      }
    }
  }
  void close(std::uint16_t code) {
    std::lock_guard lk(mu);
    if (closing.exchange(true)) return;
    queue.push_back({Outgoing::Kind::Close, {}, code});
    want_writer();
  }
  // Lets the writer run: until then what is queued waits (the upgrade's answer goes first).
  void release_writer() {
    std::lock_guard lk(mu);
    writing = false;
    if (!queue.empty()) want_writer();
  }
  void count_dropped() {
    std::lock_guard lk(mu);
    ++dropped;
  }

 protected:
  // The writer's side: the next message, or none (and the writer ends) when the queue is empty.
  std::optional<Outgoing> next() {
    std::lock_guard lk(mu);
    if (queue.empty()) {
      writing = false;
      return std::nullopt;
    }
    Outgoing m = std::move(queue.front());
    queue.pop_front();
    uncount(m.from, m.data.size());
    return m;
  }
  // The writer ends for good: its close was sent, or a write failed.
  void writer_done() {
    std::lock_guard lk(mu);
    closing = true;
    drop_queue();
    writing = false;
  }

 private:
  void want_writer() {
    if (writing) return;
    writing = true;
    if (t_after.locked) t_after.writers.push_back(shared_from_this());
    else start_writer();
  }
  void drop_queue() {
    while (!queue.empty()) {
      uncount(queue.front().from, queue.front().data.size());
      queue.pop_front();
    }
  }
  void uncount(std::uint64_t from, std::size_t n) {
    if (n == 0) return;
    queued_bytes -= n;
    budget->now.fetch_sub(n);
    auto it = queued_from.find(from);
    if (it != queued_from.end() && (it->second -= n) == 0) queued_from.erase(it);
  }

  std::mutex mu;
  std::deque<Outgoing> queue;
  std::size_t queued_bytes = 0;
  std::unordered_map<std::uint64_t, std::size_t> queued_from;
  bool writing = true;  // held until release_writer()
  std::uint64_t dropped = 0;
};

template <class Stream>
struct ConnT final : Conn {
  websocket::stream<Stream> ws;
  Outgoing current;  // what the writer writes now; the writer's alone
  explicit ConnT(Stream&& s) : ws(std::move(s)) {}

  void start_writer() override {
    net::post(ws.get_executor(), [self = self_ptr()] { self->write_next(); });
  }

 private:
  std::shared_ptr<ConnT> self_ptr() { return std::static_pointer_cast<ConnT>(shared_from_this()); }

  void write_next() {
    auto m = next();
    if (!m) return;
    current = std::move(*m);
    if (current.kind == Outgoing::Kind::Close) {
      websocket::close_reason why;
      why.code = current.code;
      ws.async_close(why, [self = self_ptr()](boost::system::error_code) { self->writer_done(); });
      return;
    }
    ws.text(current.kind == Outgoing::Kind::Text);
    ws.async_write(net::buffer(current.data), [self = self_ptr()](boost::system::error_code ec, std::size_t) {
      if (ec) self->writer_done();
      else self->write_next();
    });
  }
};

struct Room {
  std::shared_ptr<Conn> host;
  std::map<std::uint32_t, std::shared_ptr<Conn>> members;
};

// The rooms and wake listeners whose ids hash to one loop, and the upgraded connections in
// them, behind a lock of their own.
struct Shard {
  std::mutex mu;
  std::unordered_map<std::string, Room> rooms;
  // Joins let through but not yet in their room, by room id: they hold their place.
  std::unordered_map<std::string, std::size_t> joining;
  // Wake listeners by wake id and then listen key.
  std::unordered_map<std::string, std::map<std::string, std::set<std::shared_ptr<Conn>>>> listeners;
  std::unordered_map<std::uint64_t, std::shared_ptr<Conn>> upgraded;
  std::mt19937 rng{std::random_device{}()};
};

struct Bucket {
  double tokens = 0;
  std::chrono::steady_clock::time_point last;
};

// Says a thing about one address at most once a minute, so a flood cannot flood the log.
class Sparse {
 public:
  bool due(const std::string& key, std::chrono::steady_clock::time_point now) {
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

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> said_;
};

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

std::vector<std::unique_ptr<Shard>> make_shards(std::size_t n) {
  std::vector<std::unique_ptr<Shard>> shards;
  for (std::size_t i = 0; i < n; ++i) shards.push_back(std::make_unique<Shard>());
  return shards;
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

struct Server::Impl {
  explicit Impl(const Options& o)
      : options(o),
        loops(make_loops(o.threads)),
        shards(make_shards(loops.size())),
        acceptor(*loops[0]),
        accept_pause(*loops[0]) {}
  ~Impl() {
    // Connections still held by a room belong to the loops, which go first.
    for (auto& shard : shards) {
      std::lock_guard lk(shard->mu);
      shard->rooms.clear();
      shard->listeners.clear();
      shard->upgraded.clear();
    }
  }

  Options options;
  std::optional<net::ssl::context> tls;
  std::size_t max_connections = 0;  // options' cap, below the descriptor limit
  // Raised under `mu`, once; read without it where a late answer is caught later.
  std::atomic<bool> stopping{false};

  // The service lock and what it guards.
  std::mutex mu;
  // Every connection from its accept to its end: its socket, and whether it is in a room.
  struct Live {
    int fd = -1;
    bool upgraded = false;
  };
  std::unordered_map<std::uint64_t, Live> live;
  std::uint64_t next_serial = 1;
  std::size_t connections = 0;
  std::size_t accept_failures = 0;
  std::unordered_map<std::string, std::size_t> per_group;
  std::map<std::string, Bucket> buckets;

  // Counted as the shards change, for the published counters.
  std::atomic<std::size_t> rooms_open{0};
  std::atomic<std::size_t> wake_listeners{0};

  QueueBudget queued;
  Sparse said;

  std::mutex counters_mu;
  Counters published;

  // The event loops, one thread each; the first also accepts, catches signals and stops.
  std::vector<std::unique_ptr<net::io_context>> loops;
  std::vector<std::unique_ptr<Shard>> shards;  // one per loop
  std::vector<net::executor_work_guard<net::io_context::executor_type>> keep_running;  // first loop's thread
  std::size_t next_loop = 0;  // the accept loop's
  tcp::acceptor acceptor;
  net::steady_timer accept_pause;
  std::optional<net::signal_set> signals;

  // Holds a shard's or the service lock; on release starts the writers and runs the work left
  // for after it.
  class Locked {
   public:
    explicit Locked(std::mutex& mu) : lk_(mu) {
      assert(!t_after.locked);
      t_after.locked = true;
    }
    ~Locked() {
      t_after.locked = false;
      lk_.unlock();
      for (auto& c : t_after.writers) c->start_writer();
      t_after.writers.clear();
      // A task may leave more for later; with the lock released it runs at once.
      auto work = std::move(t_after.work);
      t_after.work.clear();
      for (auto& f : work) f();
    }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

   private:
    std::unique_lock<std::mutex> lk_;
  };

  QueueCaps caps() const { return {options.limits.max_queued_bytes, options.limits.max_total_queued_bytes}; }

  // Under the service lock.
  void publish() {
    std::lock_guard lk(counters_mu);
    published.connections = connections;
    published.max_connections = max_connections;
    published.accept_failures = accept_failures;
  }

  // Token bucket per address group. Under the service lock.
  bool admit_connection(const std::string& group) {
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

  static bool out_of_descriptors(const boost::system::error_code& ec) {
    return ec == net::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system ||
           ec == net::error::no_buffer_space || ec == net::error::no_memory;
  }

  // On the first loop. A failed accept rests when descriptors ran out; false: the loop ends.
  net::awaitable<bool> accept_failed(const boost::system::error_code& ec) {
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

  // Counts a new connection in, or says why not: none when it is over a cap.
  std::optional<std::uint64_t> take_place(int fd, const std::string& group) {
    std::size_t open = 0;
    bool all = false;
    {
      Locked lk(mu);
      if (connections >= max_connections) {
        all = true;
        open = connections;
      } else if (std::size_t& mine = per_group[group]; mine >= options.limits.connections_per_address) {
        open = mine;
      } else {
        ++mine;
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
  net::awaitable<void> accept_loop() {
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
      std::string group = address_group(from);
      auto serial = take_place(sock.native_handle(), group);
      if (!serial) continue;  // dropping the socket closes it
      net::co_spawn(loop, serve(std::move(sock), *serial, std::move(from), std::move(group)), net::detached);
    }
  }

  void connection_ended(std::uint64_t serial, const std::string& group) {
    bool none;
    {
      Locked lk(mu);
      live.erase(serial);
      --connections;
      auto it = per_group.find(group);
      if (it != per_group.end() && --it->second == 0) per_group.erase(it);
      publish();
      none = connections == 0;
    }
    // Give back what the busy times took, so a quiet service is back to its resting size.
    if (none) malloc_trim(0);
  }

  // Counts a connection out when the last coroutine that serves it ends.
  struct Ended {
    Impl* impl;
    std::uint64_t serial;
    std::string group;
    Ended(Impl* i, std::uint64_t s, std::string g) : impl(i), serial(s), group(std::move(g)) {}
    Ended(Ended&& o) noexcept : impl(std::exchange(o.impl, nullptr)), serial(o.serial), group(std::move(o.group)) {}
    Ended& operator=(Ended&&) = delete;
    ~Ended() {
      if (impl) impl->connection_ended(serial, group);
    }
  };

  net::awaitable<void> serve(tcp::socket sock, std::uint64_t serial, std::string from, std::string group) {
    Ended ended{this, serial, group};
    boost::system::error_code ec;
    bool allowed;
    {
      Locked lk(mu);
      allowed = admit_connection(group);
    }
    sock.set_option(tcp::no_delay(true), ec);
    beast::tcp_stream stream(std::move(sock));
    stream.expires_after(options.limits.handshake_limit);
    if (tls) {
      beast::ssl_stream<beast::tcp_stream> secure(std::move(stream), *tls);
      auto [hec] = co_await secure.async_handshake(net::ssl::stream_base::server, net::as_tuple(net::use_awaitable));
      if (hec) {
        VARO_DEBUG(kLog, "TLS handshake with {} failed: {}", from, hec.message());
        co_return;
      }
      co_await serve_http(std::move(secure), serial, from, allowed);
      co_return;
    }
    beast::flat_buffer buffer;
    auto req = co_await read_request(stream, buffer);
    if (!req) co_return;
    // A room's plain connections are served on one loop, so that what its members relay to
    // each other stays on one thread. Nothing may wait in the buffer: the new loop starts afresh.
    net::io_context& home = room_loop(req->target());
    if (&home != &net::query(stream.get_executor(), net::execution::context) && buffer.size() == 0) {
      tcp::socket moved(home);
      auto protocol = stream.socket().local_endpoint(ec).protocol();
      auto fd = ec ? -1 : stream.release_socket().release(ec);
      if (ec || fd < 0) co_return;
      moved.assign(protocol, fd, ec);
      if (ec) co_return;
      beast::tcp_stream there(std::move(moved));
      there.expires_after(options.limits.handshake_limit);
      net::co_spawn(home, serve_request(std::move(there), std::move(*req), serial, std::move(from), allowed,
                                        std::move(ended)),
                    net::detached);
      co_return;
    }
    co_await serve_request(std::move(stream), std::move(*req), serial, std::move(from), allowed, std::move(ended));
  }

  // The loop, and the shard, of a room or wake id.
  std::size_t index_of(std::string_view id) const { return std::hash<std::string_view>{}(id) % loops.size(); }
  Shard& shard_of(std::string_view id) { return *shards[index_of(id)]; }

  // The loop a request's room or wake id is served on: the segment before the last of its path.
  net::io_context& room_loop(std::string_view target) {
    target = target.substr(0, target.find('?'));
    auto last = target.rfind('/');
    auto before = last == std::string_view::npos || last == 0 ? std::string_view::npos : target.rfind('/', last - 1);
    std::string_view id = before == std::string_view::npos ? target : target.substr(before + 1, last - before - 1);
    return *loops[index_of(id)];
  }

  template <class Stream>
  static net::awaitable<void> refuse(Stream& stream, unsigned version, http::status status, std::string_view code) {
    http::response<http::string_body> res{status, version};
    res.set(http::field::content_type, "application/json");
    res.keep_alive(false);
    res.body() = std::string(R"({"error":")") + std::string(code) + "\"}";
    res.prepare_payload();
    co_await http::async_write(stream, res, net::as_tuple(net::use_awaitable));
  }

  // Holds a place in a room for a join between its check and its entry. Made under its shard's
  // lock; given back under it by `release_locked`, or by its end, which takes the lock.
  struct JoinPlace {
    Shard* shard = nullptr;
    std::string room;
    JoinPlace() = default;
    JoinPlace(Shard& s, std::string r) : shard(&s), room(std::move(r)) { ++shard->joining[room]; }
    JoinPlace(const JoinPlace&) = delete;
    JoinPlace& operator=(const JoinPlace&) = delete;
    ~JoinPlace() {
      if (!shard) return;
      Locked lk(shard->mu);
      release_locked();
    }
    void release_locked() {
      if (!shard) return;
      auto it = shard->joining.find(room);
      if (it != shard->joining.end() && --it->second == 0) shard->joining.erase(it);
      shard = nullptr;
    }
  };

  static std::size_t joining_count(const Shard& shard, const std::string& room) {
    auto it = shard.joining.find(room);
    return it == shard.joining.end() ? 0 : it->second;
  }

  // The upgrade request; none when it could not be read.
  template <class Stream>
  static net::awaitable<std::optional<http::request<http::empty_body>>> read_request(Stream& stream,
                                                                                    beast::flat_buffer& buffer) {
    http::request_parser<http::empty_body> parser;
    parser.header_limit(8192);
    parser.body_limit(0);
    auto [rec, n] = co_await http::async_read(stream, buffer, parser, net::as_tuple(net::use_awaitable));
    (void)n;
    if (rec) co_return std::nullopt;
    co_return parser.release();
  }

  template <class Stream>
  net::awaitable<void> serve_http(Stream stream, std::uint64_t serial, std::string from, bool allowed) {
    beast::flat_buffer buffer;
    auto req = co_await read_request(stream, buffer);
    if (!req) co_return;
    co_await serve_request(std::move(stream), std::move(*req), serial, std::move(from), allowed, std::nullopt);
  }

  // Admits, upgrades and serves a connection whose request has been read. `ended`, when given,
  // counts the connection out at the end.
  template <class Stream>
  net::awaitable<void> serve_request(Stream stream, http::request<http::empty_body> req, std::uint64_t serial,
                                     std::string from, bool allowed, std::optional<Ended> ended) {
    (void)ended;
    std::optional<JoinPlace> place;
    auto admitted = co_await admit(stream, req, from, allowed, place);
    if (!admitted) co_return;
    auto conn = co_await upgrade(std::move(stream), req, serial, from, *admitted, place);
    if (!conn) co_return;
    co_await read_messages(conn);
    Shard& shard = shard_of(conn->room);
    Locked lk(shard.mu);
    leave(shard, conn);
    shard.upgraded.erase(serial);
  }

  // Under the shard's lock: why a join of room `id` is refused now, or a place held for it.
  std::optional<std::pair<http::status, std::string_view>> check_join(Shard& shard, const std::string& id,
                                                                      std::optional<JoinPlace>& place) {
    auto it = shard.rooms.find(id);
    if (it == shard.rooms.end() || !it->second.host)
      return std::pair{http::status::not_found, "host_offline"};
    if (it->second.members.size() + joining_count(shard, id) >= options.limits.members_per_room)
      return std::pair{http::status::too_many_requests, "room_full"};
    place.emplace(shard, id);
    return std::nullopt;
  }

  // Under the shard's lock: tells the wake keys listening on `id` with `key`; how many.
  std::size_t tell_listeners(Shard& shard, const std::string& id, const std::string& key) {
    auto* set = listeners_of(shard, id, key);
    if (!set) return 0;
    for (auto& l : *set) deliver(shard, l, nullptr, Outgoing::Kind::Text, R"({"t":"wake"})");
    return set->size();
  }

  // The request's admission: none after the refusal has been answered. A join keeps a place in
  // its room from here, so the room cannot fill while the upgrade is written.
  template <class Stream>
  net::awaitable<std::optional<Admission>> admit(Stream& stream, const http::request<http::empty_body>& req,
                                                 const std::string& from, bool allowed,
                                                 std::optional<JoinPlace>& place) {
    unsigned version = req.version();
    if (!allowed) {
      if (said.due("rate " + address_group(from), std::chrono::steady_clock::now()))
        VARO_WARN(kLog, "refused {}: too many connections from that address", from);
      co_await refuse(stream, version, http::status::too_many_requests, "rate_limited");
      co_return std::nullopt;
    }
    if (stopping) {
      co_await refuse(stream, version, http::status::service_unavailable, "shutting_down");
      co_return std::nullopt;
    }

    auto decided = authorize(Request{req.target(), req[http::field::authorization], websocket::is_upgrade(req)},
                             unix_now(), options.limits.authorization_skew);
    if (auto* refusal = std::get_if<Refusal>(&decided)) {
      if (!refusal->what.empty()) VARO_WARN(kLog, "refused {} from={}: {}", refusal->what, from, refusal->why);
      co_await refuse(stream, version, http::int_to_status(refusal->status), refusal->code);
      co_return std::nullopt;
    }
    auto admitted = std::get<Admission>(std::move(decided));
    const std::string& id = admitted.id;
    if (admitted.role == Role::Member) {
      std::optional<std::pair<http::status, std::string_view>> no;
      {
        Shard& shard = shard_of(id);
        Locked lk(shard.mu);
        no = check_join(shard, id, place);
      }
      if (no) {
        if (no->first == http::status::not_found)
          VARO_INFO(kLog, "refused a join of room={} from={}: no host", id, from);
        else
          VARO_WARN(kLog, "refused a join of room={} from={}: the room is full", id, from);
        co_await refuse(stream, version, no->first, no->second);
        co_return std::nullopt;
      }
    } else if (admitted.role == Role::WakeAsker) {
      std::size_t told;
      {
        Shard& shard = shard_of(id);
        Locked lk(shard.mu);
        told = tell_listeners(shard, id, admitted.listen_key);
      }
      if (told == 0) {
        VARO_INFO(kLog, "wake request for wake={} from={}: no wake key listens", id, from);
        co_await refuse(stream, version, http::status::not_found, "no_listener");
        co_return std::nullopt;
      }
      VARO_INFO(kLog, "wake request for wake={} from={}: told {} wake keys", id, from, told);
    }
    co_return admitted;
  }

  // Answers the upgrade and enters the connection into its room: none when the upgrade failed
  // or the room's host went while it was written.
  template <class Stream>
  net::awaitable<std::shared_ptr<ConnT<Stream>>> upgrade(Stream stream, const http::request<http::empty_body>& req,
                                                         std::uint64_t serial, const std::string& from,
                                                         Admission& admitted, std::optional<JoinPlace>& place) {
    beast::get_lowest_layer(stream).expires_never();
    auto conn = std::make_shared<ConnT<Stream>>(std::move(stream));
    conn->role = admitted.role;
    conn->room = admitted.id;
    conn->listen_key = std::move(admitted.listen_key);
    conn->remote = from;
    conn->serial = serial;
    conn->budget = &queued;
    websocket::stream_base::timeout t{};
    t.handshake_timeout = options.limits.handshake_limit;
    t.idle_timeout = options.limits.idle_limit;
    t.keep_alive_pings = false;
    conn->ws.set_option(t);
    conn->ws.read_message_max(options.limits.max_message_bytes);
    conn->ws.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, "varopane-signal"); }));
    // The connection enters its room before its upgrade is answered, so that whoever reads the
    // answer finds it there; what the room sends it waits until the answer is written.
    bool entered = false;
    Shard& shard = shard_of(conn->room);
    {
      Locked lk(shard.mu);
      if (place) place->release_locked();
      // The host may have gone since the join was let through, or the service begun to stop
      // (which closes what it then finds in the shards).
      if (!stopping && enter(shard, conn)) {
        entered = true;
        shard.upgraded[serial] = conn;
      }
    }
    if (entered) {
      Locked lk(mu);
      if (auto l = live.find(serial); l != live.end()) l->second.upgraded = true;
    }
    auto [aec] = co_await conn->ws.async_accept(req, net::as_tuple(net::use_awaitable));
    if (entered && aec) {
      Locked lk(shard.mu);
      leave(shard, conn);
      shard.upgraded.erase(serial);
    }
    if (aec) co_return nullptr;
    if (!entered) {
      co_await conn->ws.async_close(websocket::close_reason(kNoHost), net::as_tuple(net::use_awaitable));
      co_return nullptr;
    }
    conn->release_writer();
    co_return conn;
  }

  // Reads the connection's messages until it ends and hands each to its room.
  template <class Stream>
  net::awaitable<void> read_messages(const std::shared_ptr<ConnT<Stream>>& conn) {
    for (;;) {
      beast::flat_buffer msg;
      auto [ec, len] = co_await conn->ws.async_read(msg, net::as_tuple(net::use_awaitable));
      (void)len;
      if (ec) {
        if (ec == websocket::error::message_too_big)
          VARO_WARN(kLog, "closed a {} of room={} for a message over {} bytes", role_name(conn->role), conn->room,
                    options.limits.max_message_bytes);
        break;
      }
      // A connection on its way out is read until its close, but nothing of it goes on.
      if (conn->closing) continue;
      std::string data = beast::buffers_to_string(msg.data());
      if (conn->ws.got_text()) on_text(conn, data);
      else on_binary(conn, std::move(data));
    }
  }

  static std::set<std::shared_ptr<Conn>>* listeners_of(Shard& shard, const std::string& id,
                                                       const std::string& key) {
    auto it = shard.listeners.find(id);
    if (it == shard.listeners.end()) return nullptr;
    auto k = it->second.find(key);
    if (k == it->second.end() || k->second.empty()) return nullptr;
    return &k->second;
  }

  static std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  // Under the shard's lock.
  void close_flooder(const std::shared_ptr<Conn>& c, const Conn& receiver) {
    if (c->closing) return;
    later([role = c->role, room = c->room, n = c->number, remote = c->remote, to = receiver.role] {
      VARO_WARN(kLog, "closing a {} of room={} peer={} from={}: its traffic overflows the {}'s queue", role_name(role),
                room, peer_hex(n), remote, role_name(to));
    });
    c->close(1008);
  }

  // Queues a frame for `to`, under the lock of the shard it is in. `from` is the connection
  // whose traffic it is (null for the service's own frames). When it does not fit, a member's
  // queue (its host's traffic) closes the member that does not keep up; a host's queue closes
  // the member holding most of it, and takes back what that member queued. Relayed packets that
  // still do not fit are dropped, as a full path drops datagrams.
  void deliver(Shard& shard, const std::shared_ptr<Conn>& to, const Conn* from, Outgoing::Kind kind,
               std::string data) {
    if (to->closing) return;
    std::uint64_t sender = from ? from->serial : 0;
    for (int round = 0; round < 2; ++round) {
      if (to->offer(kind, data, sender, caps())) return;
      if (to->role != Role::Host || from == to.get()) break;
      std::uint64_t hog = to->biggest_sender(sender, data.size());
      if (hog == sender || hog == to->serial) break;
      auto it = shard.upgraded.find(hog);
      if (it != shard.upgraded.end()) close_flooder(it->second, *to);
      to->forget(hog);
    }
    if (kind == Outgoing::Kind::Binary) {
      to->count_dropped();
      return;
    }
    if (to->role == Role::Host && from && from != to.get()) {
      // What the flooder queued goes with it, so the host's queue is free for the others.
      auto it = shard.upgraded.find(from->serial);
      if (it != shard.upgraded.end()) close_flooder(it->second, *to);
      to->forget(from->serial);
      return;
    }
    later([role = to->role, room = to->room, n = to->number] {
      VARO_WARN(kLog, "closing a {} that does not keep up room={} peer={}", role_name(role), room, peer_hex(n));
    });
    to->close(1008);
  }

  // Puts an upgraded connection into its room, under the shard's lock; false when it no longer
  // can be.
  bool enter(Shard& shard, const std::shared_ptr<Conn>& c) {
    switch (c->role) {
      case Role::Host: {
        auto [at, fresh] = shard.rooms.try_emplace(c->room);
        if (fresh) ++rooms_open;
        Room& room = at->second;
        if (room.host) {
          later([id = c->room, remote = c->remote] {
            VARO_INFO(kLog, "host of room={} replaced by a host from={}", id, remote);
          });
          room.host->close(kReplaced);
          for (auto& [n, m] : room.members) m->close(kEvicted);
          room.members.clear();
        }
        room.host = c;
        later([id = c->room, remote = c->remote] { VARO_INFO(kLog, "host entered room={} from={}", id, remote); });
        return true;
      }
      case Role::Member: {
        auto it = shard.rooms.find(c->room);
        if (it == shard.rooms.end() || !it->second.host ||
            it->second.members.size() >= options.limits.members_per_room)
          return false;
        Room& room = it->second;
        std::uint32_t n;
        do n = static_cast<std::uint32_t>(shard.rng());
        while (n == 0 || room.members.count(n));
        c->number = n;
        room.members[n] = c;
        std::string hex = peer_hex(n);
        deliver(shard, c, nullptr, Outgoing::Kind::Text, R"({"peer":")" + hex + R"(","t":"joined"})");
        deliver(shard, room.host, c.get(), Outgoing::Kind::Text, R"({"peer":")" + hex + R"(","t":"join"})");
        later([id = c->room, hex, remote = c->remote] {
          VARO_INFO(kLog, "member joined room={} peer={} from={}", id, hex, remote);
        });
        return true;
      }
      case Role::WakeListener:
        if (shard.listeners[c->room][c->listen_key].insert(c).second) ++wake_listeners;
        later([id = c->room, remote = c->remote] {
          VARO_INFO(kLog, "wake key listening wake={} from={}", id, remote);
        });
        return true;
      case Role::WakeAsker:
        return true;
    }
    return false;
  }

  // Under the shard's lock.
  void leave(Shard& shard, const std::shared_ptr<Conn>& c) {
    switch (c->role) {
      case Role::Host: {
        auto it = shard.rooms.find(c->room);
        if (it == shard.rooms.end() || it->second.host != c) break;
        later([id = c->room] { VARO_INFO(kLog, "host left room={}", id); });
        for (auto& [n, m] : it->second.members) m->close(kNoHost);
        shard.rooms.erase(it);
        --rooms_open;
        break;
      }
      case Role::Member: {
        auto it = shard.rooms.find(c->room);
        if (it == shard.rooms.end()) break;
        auto m = it->second.members.find(c->number);
        if (m == it->second.members.end() || m->second != c) break;
        it->second.members.erase(m);
        std::string hex = peer_hex(c->number);
        later([id = c->room, hex] { VARO_INFO(kLog, "member left room={} peer={}", id, hex); });
        if (it->second.host)
          deliver(shard, it->second.host, nullptr, Outgoing::Kind::Text,
                  R"({"peer":")" + hex + R"(","t":"leave"})");
        break;
      }
      case Role::WakeListener: {
        auto it = shard.listeners.find(c->room);
        if (it == shard.listeners.end()) break;
        auto k = it->second.find(c->listen_key);
        if (k != it->second.end()) {
          if (k->second.erase(c)) --wake_listeners;
          if (k->second.empty()) it->second.erase(k);
        }
        if (it->second.empty()) shard.listeners.erase(it);
        break;
      }
      case Role::WakeAsker:
        break;
    }
  }

  // A text from a member or host: JSON is read and written outside the shard's lock; the room
  // is looked up and the frame queued under it.
  void on_text(const std::shared_ptr<Conn>& c, const std::string& text) {
    Shard& shard = shard_of(c->room);
    if (text == "ping") {
      Locked lk(shard.mu);
      deliver(shard, c, c.get(), Outgoing::Kind::Text, "pong");
      return;
    }
    if (c->role != Role::Host && c->role != Role::Member) return;
    auto v = varo::json::parse(text);
    const Value* t = v ? v->find("t") : nullptr;
    if (!t || !t->if_string()) {
      VARO_DEBUG(kLog, "dropped an unreadable frame from a {} of room={}", role_name(c->role), c->room);
      return;
    }
    const std::string& kind = *t->if_string();
    const Value* data = v->find("data");
    if (c->role == Role::Member) {
      if (kind != "msg" || !data) {
        VARO_DEBUG(kLog, "dropped a {} frame from member peer={} of room={}", kind, peer_hex(c->number), c->room);
        return;
      }
      Value out = Value::object();
      out.set("data", *data);
      out.set("peer", peer_hex(c->number));
      out.set("t", "msg");
      std::string frame = varo::json::write(out);
      Locked lk(shard.mu);
      auto it = shard.rooms.find(c->room);
      if (it == shard.rooms.end() || !it->second.host || it->second.members.count(c->number) == 0) return;
      deliver(shard, it->second.host, c.get(), Outgoing::Kind::Text, std::move(frame));
      return;
    }
    const Value* peer = v->find("peer");
    std::optional<std::uint32_t> n;
    if (peer && peer->if_string()) n = peer_of_hex(*peer->if_string());
    std::string frame;
    if (kind == "msg" && data) {
      Value out = Value::object();
      out.set("data", *data);
      out.set("t", "msg");
      frame = varo::json::write(out);
    }
    host_frame(shard, c, kind, n, std::move(frame));
  }

  // A host's frame for one member of its room: the message `frame` when the kind is "msg".
  void host_frame(Shard& shard, const std::shared_ptr<Conn>& c, const std::string& kind,
                  std::optional<std::uint32_t> n, std::string frame) {
    Locked lk(shard.mu);
    auto it = shard.rooms.find(c->room);
    if (it == shard.rooms.end() || it->second.host != c) return;
    Room& room = it->second;
    auto m = n ? room.members.find(*n) : room.members.end();
    if (m == room.members.end()) {
      later([kind, id = c->room] {
        VARO_DEBUG(kLog, "dropped a {} frame of the host of room={} for no member", kind, id);
      });
      return;
    }
    if (kind == "msg") {
      if (!frame.empty()) deliver(shard, m->second, c.get(), Outgoing::Kind::Text, std::move(frame));
    } else if (kind == "kick") {
      later([id = c->room, hex = peer_hex(*n)] { VARO_INFO(kLog, "host of room={} kicked peer={}", id, hex); });
      m->second->close(kKicked);
    } else if (kind == "admit") {
      m->second->admitted = true;
    } else {
      later([kind, id = c->room] { VARO_DEBUG(kLog, "dropped a {} frame of the host of room={}", kind, id); });
    }
  }

  // A relayed packet: a member's goes to its host with the member's number in front; the
  // host's goes to the member its first four bytes name, without them.
  void on_binary(const std::shared_ptr<Conn>& c, std::string data) {
    Shard& shard = shard_of(c->room);
    if (c->role == Role::Member) {
      data.insert(0, peer_bytes(c->number));
      Locked lk(shard.mu);
      auto it = shard.rooms.find(c->room);
      if (it == shard.rooms.end() || !it->second.host || it->second.members.count(c->number) == 0) return;
      deliver(shard, it->second.host, c.get(), Outgoing::Kind::Binary, std::move(data));
    } else if (c->role == Role::Host) {
      auto n = peer_of(data);
      if (!n) return;
      data.erase(0, 4);
      Locked lk(shard.mu);
      auto it = shard.rooms.find(c->room);
      if (it == shard.rooms.end() || it->second.host != c) return;
      auto m = it->second.members.find(*n);
      if (m == it->second.members.end()) return;
      deliver(shard, m->second, c.get(), Outgoing::Kind::Binary, std::move(data));
    }
  }

  // Ends the connections' TCP at once, under the service lock: every read and write on them
  // fails, so their coroutines run to their end (and out of their rooms) while the rooms still
  // exist. Only while stopping, when no connection is accepted any more.
  void cut(bool upgraded_too) {
    for (auto& [serial, l] : live)
      if (upgraded_too || !l.upgraded) ::shutdown(l.fd, SHUT_RDWR);
  }

  std::size_t open_connections() {
    Locked lk(mu);
    return connections;
  }

  // On the first loop: waits up to 2 s for the close handshakes, cuts what is left, and lets
  // the loops end once the last connection has.
  net::awaitable<void> finish_stop() {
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
  void begin_stop() {
    {
      Locked lk(mu);
      if (stopping) return;
      stopping = true;
      // Connections still in their upgrade hold no room: they end now.
      cut(false);
    }
    // An upgrade that enters a shard after its turn here sees `stopping` and stays out.
    std::size_t closing = 0;
    for (auto& shard : shards) {
      Locked lk(shard->mu);
      closing += shard->upgraded.size();
      for (auto& [serial, c] : shard->upgraded) c->close(1001);
    }
    VARO_INFO(kLog, "shutting down: closing {} connections", closing);
    boost::system::error_code ec;
    acceptor.close(ec);
    accept_pause.cancel();
    if (signals) signals->cancel(ec);
    net::co_spawn(*loops[0], finish_stop(), net::detached);
  }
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
  if (ec) return varo::fail("\"" + options.address + "\" is not an IP address");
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
    return varo::fail("plain WebSocket is served on loopback only: give --cert and --key for " + options.address);
  }
  tcp::endpoint ep(address, options.port);
  impl->acceptor.open(ep.protocol(), ec);
  if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return varo::fail("could not listen on " + options.address + ":" + std::to_string(options.port) + ": " + ec.message());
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
  c.rooms = impl_->rooms_open.load();
  c.wake_listeners = impl_->wake_listeners.load();
  c.queued_bytes_peak = impl_->queued.peak.load();
  return c;
}

}  // namespace varosignal
