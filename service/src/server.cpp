// The service's network side and room bookkeeping, on one thread: every connection is a
// coroutine on one io_context, so rooms need no locks.
#include "service/server.h"

#include "base/json.h"
#include "base/log.h"
#include "varolink/identity.h"
#include "varolink/util.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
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

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <set>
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

enum class Role { Host, Member, WakeListener, WakeAsker };

const char* role_name(Role r) {
  switch (r) {
    case Role::Host: return "host";
    case Role::Member: return "member";
    case Role::WakeListener: return "wake listener";
    case Role::WakeAsker: return "wake request";
  }
  return "?";
}

std::string peer_hex(std::uint32_t n) { return fmt::format("{:08x}", n); }
std::string peer_bytes(std::uint32_t n) {
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                     static_cast<char>(n)};
}
std::optional<std::uint32_t> peer_of(std::string_view bytes) {
  if (bytes.size() < 4) return std::nullopt;
  auto b = [&](int i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])); };
  return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}
std::optional<std::uint32_t> peer_of_hex(std::string_view hex) {
  auto b = varolink::util::hex_u32(hex);
  if (!b) return std::nullopt;
  return peer_of(std::string_view(reinterpret_cast<const char*>(b->data()), 4));
}

bool is_id(std::string_view s) {
  if (s.size() != 32) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

struct Outgoing {
  enum class Kind { Text, Binary, Close };
  Kind kind;
  std::string data;
  std::uint16_t code = 0;
};

struct Registry;

// One upgraded connection, as the rooms see it. Sends are queued and written by one writer
// coroutine; a connection whose queue is full drops relayed packets and is closed on text.
struct Conn : std::enable_shared_from_this<Conn> {
  virtual ~Conn() = default;
  virtual void start_writer() = 0;

  Role role = Role::Member;
  std::string room;  // room id or wake id
  std::uint32_t number = 0;
  bool admitted = false;
  std::string remote;
  std::size_t max_queued = 0;

  std::deque<Outgoing> queue;
  std::size_t queued_bytes = 0;
  bool writing = false;
  bool closing = false;
  std::uint64_t dropped = 0;

  void send_text(std::string s) {
    if (closing) return;
    if (queued_bytes + s.size() > max_queued) {
      VARO_WARN(kLog, "closing a {} that does not keep up room={} peer={}", role_name(role), room, peer_hex(number));
      close(1008);
      return;
    }
    queued_bytes += s.size();
    queue.push_back({Outgoing::Kind::Text, std::move(s)});
    start_writer();
  }
  void send_binary(std::string s) {
    if (closing) return;
    if (queued_bytes + s.size() > max_queued) {
      ++dropped;  // relayed packets are datagrams: dropping them is what a full path does
      return;
    }
    queued_bytes += s.size();
    queue.push_back({Outgoing::Kind::Binary, std::move(s)});
    start_writer();
  }
  void close(std::uint16_t code) {
    if (closing) return;
    closing = true;
    queue.push_back({Outgoing::Kind::Close, {}, code});
    start_writer();
  }
};

template <class Stream>
struct ConnT final : Conn {
  websocket::stream<Stream> ws;
  explicit ConnT(Stream&& s) : ws(std::move(s)) {}

  void start_writer() override {
    if (writing) return;
    writing = true;
    auto self = std::static_pointer_cast<ConnT>(shared_from_this());
    net::co_spawn(ws.get_executor(), write_loop(self), net::detached);
  }

  static net::awaitable<void> write_loop(std::shared_ptr<ConnT> self) {
    while (!self->queue.empty()) {
      Outgoing m = std::move(self->queue.front());
      self->queue.pop_front();
      self->queued_bytes -= m.data.size();
      if (m.kind == Outgoing::Kind::Close) {
        websocket::close_reason why;
        why.code = m.code;
        co_await self->ws.async_close(why, net::as_tuple(net::use_awaitable));
        self->queue.clear();
        self->queued_bytes = 0;
        break;
      }
      self->ws.text(m.kind == Outgoing::Kind::Text);
      auto [ec, n] = co_await self->ws.async_write(net::buffer(m.data), net::as_tuple(net::use_awaitable));
      (void)n;
      if (ec) {
        self->queue.clear();
        self->queued_bytes = 0;
        self->closing = true;
        break;
      }
    }
    self->writing = false;
  }
};

struct Room {
  std::shared_ptr<Conn> host;
  std::map<std::uint32_t, std::shared_ptr<Conn>> members;
};

struct Bucket {
  double tokens = 0;
  std::chrono::steady_clock::time_point last;
};

}  // namespace

struct Server::Impl {
  Options options;
  net::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  std::optional<net::ssl::context> tls;
  std::optional<net::signal_set> signals;
  bool stopping = false;

  std::unordered_map<std::string, Room> rooms;
  std::unordered_map<std::string, std::set<std::shared_ptr<Conn>>> listeners;
  std::set<std::shared_ptr<Conn>> upgraded;
  std::size_t connections = 0;
  std::map<std::string, Bucket> buckets;
  std::mt19937 rng{std::random_device{}()};

  mutable std::mutex counters_mu;
  Counters published;

  void publish() {
    std::lock_guard lk(counters_mu);
    published.connections = connections;
    published.rooms = rooms.size();
    std::size_t n = 0;
    for (auto& [id, set] : listeners) n += set.size();
    published.wake_listeners = n;
  }

  // Token bucket per source address.
  bool admit_connection(const std::string& from) {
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
    auto [it, fresh] = buckets.try_emplace(from);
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

  net::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(net::as_tuple(net::use_awaitable));
      if (ec) {
        if (stopping || ec == net::error::operation_aborted) co_return;
        VARO_WARN(kLog, "accept failed: {}", ec.message());
        continue;
      }
      if (connections >= options.limits.max_connections) {
        VARO_WARN(kLog, "refused a connection: {} connections open", connections);
        continue;  // dropping the socket closes it
      }
      ++connections;
      net::co_spawn(ioc, serve(std::move(sock)), net::detached);
    }
  }

  void connection_ended() {
    --connections;
    publish();
    // Give back what the busy times took, so a quiet service is back to its resting size.
    if (connections == 0) malloc_trim(0);
  }

  net::awaitable<void> serve(tcp::socket sock) {
    struct Ended {
      Impl* impl;
      ~Ended() { impl->connection_ended(); }
    } ended{this};
    boost::system::error_code ec;
    std::string from = sock.remote_endpoint(ec).address().to_string();
    bool allowed = admit_connection(from);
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
      co_await serve_http(std::move(secure), from, allowed);
    } else {
      co_await serve_http(std::move(stream), from, allowed);
    }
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

  template <class Stream>
  net::awaitable<void> serve_http(Stream stream, std::string from, bool allowed) {
    beast::flat_buffer buffer;
    http::request_parser<http::empty_body> parser;
    parser.header_limit(8192);
    parser.body_limit(0);
    auto [rec, n] = co_await http::async_read(stream, buffer, parser, net::as_tuple(net::use_awaitable));
    (void)n;
    if (rec) co_return;
    auto& req = parser.get();
    unsigned version = req.version();
    if (!allowed) {
      VARO_WARN(kLog, "refused {}: too many connections from that address", from);
      co_await refuse(stream, version, http::status::too_many_requests, "rate_limited");
      co_return;
    }
    if (stopping) {
      co_await refuse(stream, version, http::status::service_unavailable, "shutting_down");
      co_return;
    }

    // The path's last four segments: v1, rooms|wake, the id, and what the caller wants.
    std::string_view target = req.target();
    target = target.substr(0, target.find('?'));
    std::vector<std::string_view> parts;
    for (std::size_t pos = 0; pos <= target.size();) {
      std::size_t slash = target.find('/', pos);
      if (slash == std::string_view::npos) slash = target.size();
      if (slash > pos) parts.push_back(target.substr(pos, slash - pos));
      pos = slash + 1;
    }
    if (parts.size() < 4 || parts[parts.size() - 4] != "v1" || !is_id(parts[parts.size() - 2]) ||
        !websocket::is_upgrade(req)) {
      co_await refuse(stream, version, http::status::not_found, "not_found");
      co_return;
    }
    std::string kind(parts[parts.size() - 3]);
    std::string id(parts[parts.size() - 2]);
    std::string what(parts[parts.size() - 1]);
    std::string auth(req[http::field::authorization]);

    Role role;
    if (kind == "rooms" && what == "host") {
      role = Role::Host;
      varolink::DeviceId key;
      std::uint64_t when = 0;
      bool good = varolink::identity::verify_host_authorization(auth, &key, &when) &&
                  varolink::util::room_id(key.bytes()) == id && fresh(when);
      if (!good) {
        VARO_WARN(kLog, "refused a host of room={} from={}: its authorization does not hold", id, from);
        co_await refuse(stream, version, http::status::forbidden, "forbidden");
        co_return;
      }
    } else if (kind == "rooms" && what == "join") {
      role = Role::Member;
      auto it = rooms.find(id);
      if (it == rooms.end() || !it->second.host) {
        VARO_INFO(kLog, "refused a join of room={} from={}: no host", id, from);
        co_await refuse(stream, version, http::status::not_found, "host_offline");
        co_return;
      }
      if (it->second.members.size() >= options.limits.members_per_room) {
        VARO_WARN(kLog, "refused a join of room={} from={}: the room is full", id, from);
        co_await refuse(stream, version, http::status::too_many_requests, "room_full");
        co_return;
      }
    } else if (kind == "wake" && (what == "listen" || what == "ask")) {
      role = what == "listen" ? Role::WakeListener : Role::WakeAsker;
      constexpr std::string_view scheme = "VaroWake ";
      auto wid = auth.starts_with(scheme) ? varolink::util::wake_id(std::string_view(auth).substr(scheme.size()))
                                           : varolink::LinkResult<std::string>(varolink::LinkError::invalid("none"));
      if (!wid || *wid != id) {
        VARO_WARN(kLog, "refused a {} for wake={} from={}: no matching wake token", role_name(role), id, from);
        co_await refuse(stream, version, http::status::forbidden, "forbidden");
        co_return;
      }
      if (role == Role::WakeAsker) {
        auto it = listeners.find(id);
        if (it == listeners.end() || it->second.empty()) {
          VARO_INFO(kLog, "wake request for wake={} from={}: no wake key listens", id, from);
          co_await refuse(stream, version, http::status::not_found, "no_listener");
          co_return;
        }
        for (auto& l : it->second) l->send_text(R"({"t":"wake"})");
        VARO_INFO(kLog, "wake request for wake={} from={}: told {} wake keys", id, from, it->second.size());
      }
    } else {
      co_await refuse(stream, version, http::status::not_found, "not_found");
      co_return;
    }

    beast::get_lowest_layer(stream).expires_never();
    auto conn = std::make_shared<ConnT<Stream>>(std::move(stream));
    conn->role = role;
    conn->room = id;
    conn->remote = from;
    conn->max_queued = options.limits.max_queued_bytes;
    websocket::stream_base::timeout t{};
    t.handshake_timeout = options.limits.handshake_limit;
    t.idle_timeout = options.limits.idle_limit;
    t.keep_alive_pings = false;
    conn->ws.set_option(t);
    conn->ws.read_message_max(options.limits.max_message_bytes);
    conn->ws.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, "varopane-signal"); }));
    auto [aec] = co_await conn->ws.async_accept(req, net::as_tuple(net::use_awaitable));
    if (aec) co_return;
    // The room may have changed while the upgrade was written.
    if (stopping || !enter(conn)) {
      co_await conn->ws.async_close(websocket::close_reason(kNoHost), net::as_tuple(net::use_awaitable));
      co_return;
    }
    upgraded.insert(conn);
    publish();

    for (;;) {
      beast::flat_buffer msg;
      auto [ec, len] = co_await conn->ws.async_read(msg, net::as_tuple(net::use_awaitable));
      (void)len;
      if (ec) {
        if (ec == websocket::error::message_too_big)
          VARO_WARN(kLog, "closed a {} of room={} for a message over {} bytes", role_name(role), id,
                    options.limits.max_message_bytes);
        break;
      }
      std::string data = beast::buffers_to_string(msg.data());
      if (conn->ws.got_text()) on_text(conn, data);
      else on_binary(conn, std::move(data));
    }
    leave(conn);
    upgraded.erase(conn);
  }

  bool fresh(std::uint64_t when) const {
    auto now = static_cast<std::int64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    auto skew = options.limits.authorization_skew.count();
    auto t = static_cast<std::int64_t>(std::min<std::uint64_t>(when, INT64_MAX / 2));
    return t >= now - skew && t <= now + skew;
  }

  // Puts an upgraded connection into its room; false when it no longer can be.
  bool enter(const std::shared_ptr<Conn>& c) {
    switch (c->role) {
      case Role::Host: {
        Room& room = rooms[c->room];
        if (room.host) {
          VARO_INFO(kLog, "host of room={} replaced by a host from={}", c->room, c->remote);
          room.host->close(kReplaced);
          for (auto& [n, m] : room.members) m->close(kEvicted);
          room.members.clear();
        }
        room.host = c;
        VARO_INFO(kLog, "host entered room={} from={}", c->room, c->remote);
        return true;
      }
      case Role::Member: {
        auto it = rooms.find(c->room);
        if (it == rooms.end() || !it->second.host || it->second.members.size() >= options.limits.members_per_room)
          return false;
        Room& room = it->second;
        std::uint32_t n;
        do n = static_cast<std::uint32_t>(rng());
        while (n == 0 || room.members.count(n));
        c->number = n;
        room.members[n] = c;
        std::string hex = peer_hex(n);
        c->send_text(R"({"peer":")" + hex + R"(","t":"joined"})");
        room.host->send_text(R"({"peer":")" + hex + R"(","t":"join"})");
        VARO_INFO(kLog, "member joined room={} peer={} from={}", c->room, hex, c->remote);
        return true;
      }
      case Role::WakeListener:
        listeners[c->room].insert(c);
        VARO_INFO(kLog, "wake key listening wake={} from={}", c->room, c->remote);
        return true;
      case Role::WakeAsker:
        return true;
    }
    return false;
  }

  void leave(const std::shared_ptr<Conn>& c) {
    switch (c->role) {
      case Role::Host: {
        auto it = rooms.find(c->room);
        if (it == rooms.end() || it->second.host != c) break;
        VARO_INFO(kLog, "host left room={}", c->room);
        for (auto& [n, m] : it->second.members) m->close(kNoHost);
        rooms.erase(it);
        break;
      }
      case Role::Member: {
        auto it = rooms.find(c->room);
        if (it == rooms.end()) break;
        auto m = it->second.members.find(c->number);
        if (m == it->second.members.end() || m->second != c) break;
        it->second.members.erase(m);
        std::string hex = peer_hex(c->number);
        VARO_INFO(kLog, "member left room={} peer={}", c->room, hex);
        if (it->second.host) it->second.host->send_text(R"({"peer":")" + hex + R"(","t":"leave"})");
        break;
      }
      case Role::WakeListener: {
        auto it = listeners.find(c->room);
        if (it == listeners.end()) break;
        it->second.erase(c);
        if (it->second.empty()) listeners.erase(it);
        break;
      }
      case Role::WakeAsker:
        break;
    }
    publish();
  }

  void on_text(const std::shared_ptr<Conn>& c, const std::string& text) {
    if (text == "ping") {
      c->send_text("pong");
      return;
    }
    if (c->role != Role::Host && c->role != Role::Member) return;
    auto it = rooms.find(c->room);
    if (it == rooms.end()) return;
    Room& room = it->second;
    auto v = varo::json::parse(text);
    const Value* t = v ? v->find("t") : nullptr;
    if (!t || !t->if_string()) {
      VARO_DEBUG(kLog, "dropped an unreadable frame from a {} of room={}", role_name(c->role), c->room);
      return;
    }
    const std::string& kind = *t->if_string();
    if (c->role == Role::Member) {
      if (room.members.count(c->number) == 0 || !room.host) return;
      const Value* data = v->find("data");
      if (kind != "msg" || !data) {
        VARO_DEBUG(kLog, "dropped a {} frame from member peer={} of room={}", kind, peer_hex(c->number), c->room);
        return;
      }
      Value out = Value::object();
      out.set("data", *data);
      out.set("peer", peer_hex(c->number));
      out.set("t", "msg");
      room.host->send_text(varo::json::write(out));
      return;
    }
    if (room.host != c) return;
    const Value* peer = v->find("peer");
    std::optional<std::uint32_t> n;
    if (peer && peer->if_string()) n = peer_of_hex(*peer->if_string());
    auto m = n ? room.members.find(*n) : room.members.end();
    if (m == room.members.end()) {
      VARO_DEBUG(kLog, "dropped a {} frame of the host of room={} for no member", kind, c->room);
      return;
    }
    if (kind == "msg") {
      const Value* data = v->find("data");
      if (!data) return;
      Value out = Value::object();
      out.set("data", *data);
      out.set("t", "msg");
      m->second->send_text(varo::json::write(out));
    } else if (kind == "kick") {
      VARO_INFO(kLog, "host of room={} kicked peer={}", c->room, peer_hex(*n));
      m->second->close(kKicked);
    } else if (kind == "admit") {
      m->second->admitted = true;
    } else {
      VARO_DEBUG(kLog, "dropped a {} frame of the host of room={}", kind, c->room);
    }
  }

  void on_binary(const std::shared_ptr<Conn>& c, std::string data) {
    auto it = rooms.find(c->room);
    if (it == rooms.end()) return;
    Room& room = it->second;
    if (c->role == Role::Member) {
      if (!room.host || room.members.count(c->number) == 0) return;
      room.host->send_binary(peer_bytes(c->number) + data);
    } else if (c->role == Role::Host && room.host == c) {
      auto n = peer_of(data);
      if (!n) return;
      auto m = room.members.find(*n);
      if (m == room.members.end()) return;
      m->second->send_binary(data.substr(4));
    }
  }

  net::awaitable<void> finish_stop() {
    net::steady_timer timer(ioc);
    for (int i = 0; i < 40 && connections > 0; ++i) {
      timer.expires_after(std::chrono::milliseconds(50));
      co_await timer.async_wait(net::as_tuple(net::use_awaitable));
    }
    ioc.stop();
  }

  void begin_stop() {
    if (stopping) return;
    stopping = true;
    VARO_INFO(kLog, "shutting down: closing {} connections", upgraded.size());
    boost::system::error_code ec;
    acceptor.close(ec);
    for (auto& c : upgraded) c->close(1001);
    if (signals) signals->cancel(ec);
    // Waits up to 2 s for the close handshakes; connections still in their upgrade end with
    // the context.
    net::co_spawn(ioc, finish_stop(), net::detached);
  }
};

varo::Result<std::unique_ptr<Server>> Server::open(const Options& options) {
  auto impl = std::make_unique<Impl>();
  impl->options = options;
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
  s.signals.emplace(s.ioc, SIGTERM, SIGINT);
  s.signals->async_wait([&s](boost::system::error_code ec, int sig) {
    if (ec) return;
    VARO_INFO(kLog, "signal {} received", sig);
    s.begin_stop();
  });
}

void Server::run() {
  Impl& s = *impl_;
  VARO_INFO(kLog, "listening on {}:{} ({})", address(), port(), s.tls ? "TLS" : "plain, loopback only");
  net::co_spawn(s.ioc, s.accept_loop(), net::detached);
  s.ioc.run();
  VARO_INFO(kLog, "stopped");
}

void Server::stop() {
  net::post(impl_->ioc, [s = impl_.get()] { s->begin_stop(); });
}

Counters Server::counters() const {
  std::lock_guard lk(impl_->counters_mu);
  return impl_->published;
}

}  // namespace varosignal
