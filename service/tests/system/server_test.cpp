// The service's rules that members see: kicks, a host that leaves, oversized messages, the
// connection rate and caps, queues that overflow, the idle limit, shutdown and the command
// line. The service runs in-process on a loopback port (as a child process where the test
// needs a descriptor limit of its own).
#include "service/server.h"

#include "base/log.h"
#include "base/scope_guard.h"
#include "testkit/signal_service.h"
#include "testkit/testkit.h"
#include "link/identity/identity.h"
#include "link/signal/service_socket.h"
#include "link/signal/signal.h"
#include "link/identity/hex.h"
#include "link/identity/derived_ids.h"
#include "link/identity/wire.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace varosignal {
namespace {

using namespace varolink;
using namespace std::chrono_literals;
namespace net = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;
using varo::testkit::wait_until;

std::uint64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A service on 127.0.0.1 and a free port, served by a thread of its own.
class Running {
 public:
  explicit Running(Options o = {}) {
    auto s = Server::open(o);
    EXPECT_TRUE(s) << (s ? "" : s.error().text());
    if (!s) return;
    server_ = std::move(*s);
    thread_ = std::thread([this] { server_->run(); });
  }
  ~Running() { stop(); }
  // Stops the service and waits until run() has returned.
  void stop() {
    if (!server_ || !thread_.joinable()) return;
    server_->stop();
    thread_.join();
  }
  std::uint16_t port() const { return server_->port(); }
  signal::Url base() const {
    return *signal::check_service_url("http://127.0.0.1:" + std::to_string(server_->port()));
  }
  Server& server() { return *server_; }

 private:
  std::unique_ptr<Server> server_;
  std::thread thread_;
};

// The next frame that is not a text (or the first text when `text` is set).
varo::awaitable<ServiceFrame> next_of(ServiceSocket& s, bool text) {
  for (;;) {
    ServiceFrame f = co_await s.next_frame();
    if ((f.kind == ServiceFrame::Kind::Text) == text) co_return f;
    if (f.kind == ServiceFrame::Kind::End) co_return f;
  }
}

struct Room {
  Identity host = Identity::generate();
  std::string id = derived::room_id(host.device_id().bytes());
};

TEST(SignalService, KickAndHostLeavingCloseMembersWithTheirCodes) {
  Running svc;
  Room room;
  varo::Runtime rt(2, "test-service");
  rt.block_on([&]() -> varo::awaitable<void> {
    auto h = co_await signal::connect_timeout(signal::room_url(svc.base(), room.id, false),
                                              identity::host_authorization(room.host, now_seconds()));
    EXPECT_TRUE(h);
    auto a = co_await signal::connect_timeout(signal::room_url(svc.base(), room.id, true), std::nullopt);
    auto b = co_await signal::connect_timeout(signal::room_url(svc.base(), room.id, true), std::nullopt);
    EXPECT_TRUE(a && b);
    if (!h || !a || !b) co_return;
    auto joined = wire::FromService::read((co_await next_of(*a, true)).data);
    EXPECT_TRUE(joined && joined->get<wire::Joined>());
    if (!joined || !joined->get<wire::Joined>()) co_return;
    auto number = hex::hex_u32(joined->get<wire::Joined>()->peer);
    EXPECT_TRUE(number);

    // The host kicks a: 4003; the host learns that a left.
    EXPECT_TRUE(co_await h->send_text(wire::kick(*number)));
    ServiceFrame kicked = co_await next_of(*a, false);
    EXPECT_EQ(kicked.kind, ServiceFrame::Kind::Close);
    EXPECT_EQ(kicked.code, std::optional<std::uint16_t>(4003));
    bool saw_leave = false;
    for (int i = 0; i < 4 && !saw_leave; ++i) {
      auto f = wire::FromService::read((co_await next_of(*h, true)).data);
      if (f && f->get<wire::Leave>()) saw_leave = f->get<wire::Leave>()->peer == hex::to_hex(*number);
    }
    EXPECT_TRUE(saw_leave);

    // The host goes: b, still waiting, is told the room has no host.
    h->close();
    ServiceFrame gone = co_await next_of(*b, false);
    EXPECT_EQ(gone.kind, ServiceFrame::Kind::Close);
    EXPECT_EQ(gone.code, std::optional<std::uint16_t>(4000));
  }());
}

TEST(SignalService, MessageOverTheLimitClosesOnlyItsSender) {
  Options o;
  o.limits.max_message_bytes = 2048;
  Running svc(o);
  Room room;
  varo::Runtime rt(2, "test-service");
  rt.block_on([&]() -> varo::awaitable<void> {
    auto h = co_await signal::connect_timeout(signal::room_url(svc.base(), room.id, false),
                                              identity::host_authorization(room.host, now_seconds()));
    auto a = co_await signal::connect_timeout(signal::room_url(svc.base(), room.id, true), std::nullopt);
    EXPECT_TRUE(h && a);
    if (!h || !a) co_return;
    EXPECT_TRUE(co_await a->send_binary(std::vector<std::uint8_t>(4096, 1)));
    // The connection ends (with a close frame, or a reset when unread bytes remain).
    ServiceFrame f = co_await next_of(*a, false);
    EXPECT_TRUE(f.kind == ServiceFrame::Kind::Close || f.kind == ServiceFrame::Kind::End);
    // The host is still served.
    EXPECT_TRUE(co_await h->send_text("ping"));
    for (;;) {
      ServiceFrame t = co_await next_of(*h, true);
      if (t.kind != ServiceFrame::Kind::Text || t.data == "pong") {
        EXPECT_EQ(t.data, "pong");
        break;
      }
    }
  }());
}

TEST(SignalService, ConnectionsBeyondTheRateAreRefused) {
  Options o;
  o.limits.connections_per_second = 1;
  o.limits.connection_burst = 3;
  Running svc(o);
  varo::Runtime rt(1, "test-service");
  std::vector<ServiceError> refusals;
  for (int i = 0; i < 5; ++i) {
    auto r = rt.block_on(signal::connect_timeout(signal::room_url(svc.base(), std::string(32, 'b'), true), std::nullopt));
    ASSERT_FALSE(r);
    refusals.push_back(r.error());
  }
  EXPECT_EQ(refusals[0], ServiceError::refused(404, "host_offline"));
  EXPECT_EQ(refusals[2], ServiceError::refused(404, "host_offline"));
  EXPECT_EQ(refusals[3], ServiceError::refused(429, "rate_limited"));
  EXPECT_EQ(from_service_reply(refusals[3]).text(),
            "the service is unreachable: the service is limiting requests (rate_limited)");
}

// Whether accept runs out of descriptors, for the test of the accept loop's rest. The
// executable's definition stands in for the C library's and passes every other call on. (Using
// up the real descriptors would also starve the sanitizers, which need some to check types.)
std::atomic<bool> accept_out_of_descriptors{false};

}  // namespace
}  // namespace varosignal

extern "C" int accept(int fd, sockaddr* addr, socklen_t* len) {
  if (varosignal::accept_out_of_descriptors) {
    errno = EMFILE;
    return -1;
  }
  using Real = int (*)(int, sockaddr*, socklen_t*);
  static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "accept"));
  return real(fd, addr, len);
}

namespace varosignal {
namespace {

// ---- raw clients, for what the service's own client never does ------------------------------

// A TCP connection from a chosen loopback address that says nothing: a connection in its
// upgrade, as the service sees it.
struct Silent {
  int fd = -1;
  explicit Silent(std::uint16_t port, const std::string& from = "127.0.0.1") {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in me{};
    me.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &me.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me), 0);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  }
  ~Silent() { ::close(fd); }
  Silent(const Silent&) = delete;
  Silent& operator=(const Silent&) = delete;
  // True when the service ended the connection within `wait`.
  bool cut(std::chrono::milliseconds wait = 5s) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
    char c;
    return ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
  }
};

// A blocking WebSocket client, plain or over TLS; `receive_buffer` shrinks its socket's window,
// so that what the service writes to a client that does not read stays in the service's queue.
struct RawWs {
  net::io_context ioc;
  std::optional<websocket::stream<tcp::socket>> plain;
  std::optional<websocket::stream<boost::beast::ssl_stream<tcp::socket>>> secure;
  // Calls `f` with the stream in use.
  template <class F>
  auto with(F f) {
    return plain ? f(*plain) : f(*secure);
  }
  RawWs(std::uint16_t port, const std::string& path, std::optional<std::string> auth = std::nullopt,
        int receive_buffer = 0, net::ssl::context* tls = nullptr) {
    if (tls) secure.emplace(ioc, *tls);
    else plain.emplace(ioc);
    with([&](auto& ws) {
      auto& sock = boost::beast::get_lowest_layer(ws);
      sock.open(tcp::v4());
      if (receive_buffer) sock.set_option(net::socket_base::receive_buffer_size(receive_buffer));
      sock.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
      sock.set_option(tcp::no_delay(true));
      if (auth)
        ws.set_option(websocket::stream_base::decorator(
            [a = *auth](websocket::request_type& req) { req.set(boost::beast::http::field::authorization, a); }));
    });
    if (secure) secure->next_layer().handshake(net::ssl::stream_base::client);
    with([&](auto& ws) { ws.handshake("127.0.0.1", path); });
  }
  int fd() {
    return with([](auto& ws) { return boost::beast::get_lowest_layer(ws).native_handle(); });
  }
  // Whether the service has sent something not read yet: to a flooder, which is sent nothing
  // but its close, the close.
  bool sent_to() {
    pollfd p{fd(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }
  std::uint16_t close_code() {
    return with([](auto& ws) { return static_cast<std::uint16_t>(ws.reason().code); });
  }
  // The next message, or nothing once the connection has ended (`why` then says how).
  std::optional<std::string> read(boost::system::error_code* why = nullptr, bool* text = nullptr) {
    boost::beast::flat_buffer b;
    boost::system::error_code ec;
    bool got_text = with([&](auto& ws) {
      ws.read(b, ec);
      return ws.got_text();
    });
    if (ec) {
      if (why) *why = ec;
      return std::nullopt;
    }
    if (text) *text = got_text;
    return boost::beast::buffers_to_string(b.data());
  }
  bool write(const std::string& data, bool text = true) {
    boost::system::error_code ec;
    with([&](auto& ws) {
      ws.text(text);
      ws.write(net::buffer(data), ec);
    });
    return !ec;
  }
  bool write_binary(const std::string& bytes) { return write(bytes, false); }
  // The next binary message; nothing once the connection has ended.
  std::optional<std::string> read_binary() {
    for (;;) {
      bool text = false;
      auto m = read(nullptr, &text);
      if (!m || !text) return m;
    }
  }
};

std::string peer_of_joined(const std::string& joined) {
  auto f = wire::FromService::read(joined);
  if (!f || !f->get<wire::Joined>()) return {};
  return f->get<wire::Joined>()->peer;
}

// Limits under which the close of a flooder waits for its answer however long the service
// takes to read what was already on its way (a receive window grows to megabytes): with the
// usual limit a slow machine, or a sanitizer, drops the connection first and the flooder reads
// no close code. Nor do a host and members who send nothing meanwhile go idle.
Options patient(Options o) {
  o.limits.handshake_limit = std::chrono::seconds(3600);
  o.limits.idle_limit = std::chrono::seconds(3600);
  return o;
}

// Sends `message` until the service closes the connection, at most 400 times: far more than a
// test's queue cap and every buffer on the way to a host that does not read. Then reads to the
// end; `why` says how it ended. How many messages came before the end.
int flood(RawWs& flooder, const std::string& message, boost::system::error_code* why = nullptr) {
  for (int i = 0; i < 400 && !flooder.sent_to() && flooder.write(message); ++i) {
  }
  boost::system::error_code ec;
  int read = 0;
  while (flooder.read(&ec)) ++read;
  if (why) *why = ec;
  return read;
}

TEST(SignalService, QueueOverflowClosesTheMemberThatFloodsIt) {
  Options o = patient({});
  o.limits.max_queued_bytes = 256 * 1024;
  Running svc(o);
  Room room;
  RawWs host(svc.port(), "/v1/rooms/" + room.id + "/host", identity::host_authorization(room.host, now_seconds()),
             4096);
  RawWs quiet(svc.port(), "/v1/rooms/" + room.id + "/join");
  std::string quiet_peer = peer_of_joined(quiet.read().value_or(""));
  RawWs flooder(svc.port(), "/v1/rooms/" + room.id + "/join");
  ASSERT_FALSE(peer_of_joined(flooder.read().value_or("")).empty());
  ASSERT_FALSE(quiet_peer.empty());

  // The host does not read; the flooder sends far more than every buffer on the way holds.
  const std::string big = R"({"t":"msg","data":")" + std::string(60000, 'x') + R"("})";
  boost::system::error_code why;
  EXPECT_EQ(flood(flooder, big, &why), 0);
  EXPECT_EQ(why, websocket::error::closed);
  EXPECT_EQ(flooder.close_code(), 1008);

  // The host is still served, and so is the quiet member.
  ASSERT_TRUE(host.write("ping"));
  ASSERT_TRUE(host.write(R"({"t":"msg","peer":")" + quiet_peer + R"(","data":"still here"})"));
  bool pong = false;
  while (!pong) {
    auto t = host.read(&why);
    ASSERT_TRUE(t) << "the host was closed: " << why.message() << " " << host.close_code();
    pong = *t == "pong";
  }
  EXPECT_EQ(quiet.read().value_or(""), R"({"data":"still here","t":"msg"})");
}

TEST(SignalService, RoomThatFillsDuringAnUpgradeAnswersRoomFull) {
  Options o;
  o.limits.members_per_room = 1;
  o.limits.connection_burst = 1000;
  Running svc(o);
  const std::string request_tail =
      " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  // The answer's head and whatever came with it.
  auto answer = [](tcp::socket& s) {
    std::string got;
    char buf[1024];
    boost::system::error_code ec;
    while (got.find("\r\n\r\n") == std::string::npos || (got.starts_with("HTTP/1.1 429") && got.back() != '}')) {
      std::size_t n = s.read_some(net::buffer(buf), ec);
      if (ec) break;
      got.append(buf, n);
    }
    return got;
  };
  // Two joins whose requests arrive together: one takes the place, the other hears why not.
  for (int trial = 0; trial < 10; ++trial) {
    Room room;
    RawWs host(svc.port(), "/v1/rooms/" + room.id + "/host",
               identity::host_authorization(room.host, now_seconds()));
    net::io_context ioc;
    tcp::socket a(ioc), b(ioc);
    tcp::endpoint ep(net::ip::make_address("127.0.0.1"), svc.port());
    a.connect(ep);
    b.connect(ep);
    std::string req = "GET /v1/rooms/" + room.id + "/join" + request_tail;
    net::write(a, net::buffer(req));
    net::write(b, net::buffer(req));
    std::vector<std::string> heads{answer(a), answer(b)};
    std::sort(heads.begin(), heads.end());
    EXPECT_TRUE(heads[0].starts_with("HTTP/1.1 101")) << heads[0];
    EXPECT_TRUE(heads[1].starts_with("HTTP/1.1 429")) << heads[1];
    EXPECT_NE(heads[1].find(R"({"error":"room_full"})"), std::string::npos) << heads[1];
  }
}

TEST(SignalService, ConnectionCapsRefuseAtOnceAndLogOncePerAddress) {
  struct Case {
    const char* name;
    std::size_t total, per_address;
    std::vector<std::string> held;  // connections the service keeps
    std::string refused_from;       // then one from here is cut, three times
    std::string logged;
  };
  for (const Case& c : std::vector<Case>{
           {"per address", 100, 2, {"127.0.0.1", "127.0.0.1", "127.0.0.2"}, "127.0.0.1",
            "refused connections from 127.0.0.1: 2 open from that address"},
           {"in all", 2, 100, {"127.0.0.1", "127.0.0.2"}, "127.0.0.3", "refused connections: 2 connections open"},
       }) {
    SCOPED_TRACE(c.name);
    varo::log::Capture log;
    Options o;
    o.limits.max_connections = c.total;
    o.limits.connections_per_address = c.per_address;
    o.limits.handshake_limit = 60s;  // a connection let in would stay far longer than the test waits
    Running svc(o);
    std::vector<std::unique_ptr<Silent>> held;
    for (const auto& from : c.held) held.push_back(std::make_unique<Silent>(svc.port(), from));
    ASSERT_TRUE(wait_until([&] { return svc.server().counters().connections == c.held.size(); }));
    for (int i = 0; i < 3; ++i) {
      Silent extra(svc.port(), c.refused_from);
      EXPECT_TRUE(extra.cut());
    }
    EXPECT_EQ(svc.server().counters().connections, c.held.size());
    EXPECT_EQ(log.count(c.logged), 1u);
    // A place that comes free is taken again.
    held.front().reset();
    ASSERT_TRUE(wait_until([&] { return svc.server().counters().connections == c.held.size() - 1; }));
    Silent again(svc.port(), c.held.front());
    EXPECT_TRUE(wait_until([&] { return svc.server().counters().connections == c.held.size(); }));
  }
}

TEST(SignalService, IdleConnectionIsClosedAndABusyOneIsNot) {
  Options o;
  o.limits.idle_limit = 1s;
  Running svc(o);
  const std::string wake = "/v1/wake/" + std::string(32, 'c') + "/listen";
  const std::string key = "VaroWake " + std::string(64, 'd');
  RawWs idle(svc.port(), wake, key);
  RawWs busy(svc.port(), wake, key);
  std::atomic<bool> idle_ended{false};
  std::thread reader([&] {
    boost::system::error_code why;
    EXPECT_FALSE(idle.read(&why));
    idle_ended = true;
  });
  // The busy one keeps talking until the idle one is gone, and for longer than the limit.
  auto start = std::chrono::steady_clock::now();
  while (!idle_ended || std::chrono::steady_clock::now() - start < 1500ms) {
    ASSERT_TRUE(busy.write("ping"));
    ASSERT_EQ(busy.read().value_or("closed"), "pong");
    std::this_thread::sleep_for(200ms);
    ASSERT_LT(std::chrono::steady_clock::now() - start, 20s) << "the idle connection was never closed";
  }
  reader.join();
  EXPECT_TRUE(wait_until([&] { return svc.server().counters().wake_listeners == 1; }));
}

TEST(SignalService, StopEndsConnectionsStillInTheirUpgrade) {
  Options o;
  o.limits.handshake_limit = 60s;
  Running svc(o);
  Room room;
  RawWs host(svc.port(), "/v1/rooms/" + room.id + "/host", identity::host_authorization(room.host, now_seconds()));
  Silent upgrading(svc.port());
  ASSERT_TRUE(wait_until([&] { return svc.server().counters().connections == 2; }));
  svc.stop();
  // Every connection ended while the service ran, so none outlives its rooms.
  EXPECT_EQ(svc.server().counters().connections, 0u);
  EXPECT_EQ(svc.server().counters().rooms, 0u);
  EXPECT_TRUE(upgrading.cut());
  boost::system::error_code why;
  EXPECT_FALSE(host.read(&why));
  EXPECT_EQ(host.close_code(), 1001);
}

TEST(SignalService, OutOfDescriptorsRestsInsteadOfSpinning) {
  Options o;
  o.limits.accept_pause = 1s;
  Running svc(o);
  varo::log::Capture log;
  accept_out_of_descriptors = true;
  varo::ScopeGuard restore([] { accept_out_of_descriptors = false; });
  Silent client(svc.port());
  ASSERT_TRUE(wait_until([&] { return svc.server().counters().accept_failures >= 1; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_LE(svc.server().counters().accept_failures, 2u) << "the accept loop spins";
  EXPECT_EQ(log.count("accept failed: Too many open files; resting 1000 ms"), 1u);
  restore.run_now();
  // After its rest the loop takes the connection that waited.
  EXPECT_TRUE(wait_until([&] { return svc.server().counters().connections == 1; }));
}

TEST(SignalService, ConnectionCapStaysBelowTheDescriptorLimit) {
  ASSERT_TRUE(varo::testkit::have_program("prlimit")) << "prlimit (util-linux) is missing";
  varo::testkit::SignalService svc({varo::testkit::signal_service_binary(), std::nullopt, std::nullopt,
                                    {"--max-connections", "1000", "--connections-per-address", "1000",
                                     "--connection-burst", "1000", "--threads", "2"},
                                    {"prlimit", "--nofile=64:64"}});
  ASSERT_TRUE(svc.started()) << svc.output();
  EXPECT_NE(svc.output().find("serving at most 24 connections: the process may open 64 descriptors"),
            std::string::npos)
      << svc.output();
  {
    std::vector<std::unique_ptr<Silent>> many;
    for (int i = 0; i < 80; ++i) many.push_back(std::make_unique<Silent>(svc.port()));
    // The connections over the cap are cut, not left in the backlog to make accept fail.
    std::vector<bool> cut(many.size());
    auto count = [&] {
      for (std::size_t i = 0; i < many.size(); ++i)
        if (!cut[i]) cut[i] = many[i]->cut(0ms);
      return std::count(cut.begin(), cut.end(), true);
    };
    wait_until([&] { return count() >= 56; }, 5s);
    EXPECT_EQ(count(), 56);
  }
  EXPECT_EQ(svc.output().find("accept failed"), std::string::npos) << svc.output();
  varo::Runtime rt(1, "test-service");
  auto base = signal::check_service_url(svc.url());
  ASSERT_TRUE(base);
  EXPECT_TRUE(wait_until([&] {
    auto r = rt.block_on(signal::connect_timeout(signal::room_url(*base, std::string(32, 'e'), true), std::nullopt));
    return !r && r.error() == ServiceError::refused(404, "host_offline");
  }));
}

// ---- several threads ------------------------------------------------------------------------
// A room's plain connections are served on one loop, chosen by its id; TLS connections stay on
// the loop that accepted them, taken in turn, so the TLS connections of a room made one after
// another sit on different threads.

Options threaded(std::size_t threads = 4) {
  Options o;
  o.threads = threads;
  return o;
}

// A service certificate and a client context that trusts it.
struct Tls {
  varo::testkit::TempDir dir;
  varo::testkit::TestAuthority ca = varo::testkit::make_test_authority(dir.path());
  net::ssl::context client{net::ssl::context::tls_client};
  Tls() {
    client.load_verify_file(ca.ca_pem.string());
    client.set_verify_mode(net::ssl::verify_peer);
  }
  Options options(std::size_t threads) {
    Options o = threaded(threads);
    o.cert_file = ca.cert_pem.string();
    o.key_file = ca.key_pem.string();
    return o;
  }
};

// A host on a thread of its own that sends every packet back to the member it came from, until
// the service ends its connection; the close code it was given then.
struct EchoHost {
  RawWs ws;
  std::atomic<int> echoed{0};
  std::uint16_t code = 0;
  std::thread thread;
  EchoHost(std::uint16_t port, const Room& room, net::ssl::context* tls = nullptr)
      : ws(port, "/v1/rooms/" + room.id + "/host", identity::host_authorization(room.host, now_seconds()), 0, tls) {}
  void start() {
    thread = std::thread([this] {
      while (auto p = ws.read_binary()) {
        if (!ws.write_binary(*p)) break;
        ++echoed;
      }
      code = ws.close_code();
    });
  }
  // Ends a host still reading at the end of a test: the socket's shutdown wakes its read.
  ~EchoHost() {
    ::shutdown(ws.fd(), SHUT_RDWR);
    if (thread.joinable()) thread.join();
  }
};

// A member on a thread of its own: sends a numbered packet, and waits for it to come back when
// the host echoes (else for the answer to a "ping"), until the service ends its connection or it
// has sent `rounds`. Counts the rounds that came back whole.
struct Member {
  RawWs ws;
  std::string peer;
  std::atomic<int> rounds{0};
  std::atomic<int> wrong{0};
  std::uint16_t code = 0;
  std::thread thread;
  Member(std::uint16_t port, const Room& room, net::ssl::context* tls = nullptr)
      : ws(port, "/v1/rooms/" + room.id + "/join", std::nullopt, 0, tls) {
    peer = peer_of_joined(ws.read().value_or(""));
  }
  void start(bool echo, int limit = INT32_MAX) {
    thread = std::thread([this, echo, limit] {
      for (int i = 0; i < limit; ++i) {
        std::string packet = peer + ":" + std::to_string(i) + std::string(300 + i % 700, 'p');
        if (!ws.write_binary(packet)) break;
        if (echo) {
          auto back = ws.read_binary();
          if (!back) break;
          if (*back != packet) ++wrong;
        } else {
          if (!ws.write("ping")) break;
          std::optional<std::string> t;
          while ((t = ws.read()) && *t != "pong") {
          }
          if (!t) break;
        }
        ++rounds;
      }
      code = ws.close_code();
    });
  }
  void join() {
    if (thread.joinable()) thread.join();
  }
  ~Member() {
    ::shutdown(ws.fd(), SHUT_RDWR);
    join();
  }
};

// `n` members of `room`, each joined before the next.
std::vector<std::unique_ptr<Member>> members_of(std::uint16_t port, const Room& room, int n,
                                                net::ssl::context* tls = nullptr) {
  std::vector<std::unique_ptr<Member>> members;
  for (int i = 0; i < n; ++i) members.push_back(std::make_unique<Member>(port, room, tls));
  return members;
}

TEST(SignalServiceThreads, RelayBetweenConnectionsOnDifferentThreads) {
  Tls tls;
  ASSERT_FALSE(tls.ca.cert_pem.empty()) << "the openssl command failed";
  Running svc(tls.options(4));
  Room room;
  EchoHost host(svc.port(), room, &tls.client);
  auto members = members_of(svc.port(), room, 3, &tls.client);
  host.start();
  for (auto& m : members) {
    ASSERT_FALSE(m->peer.empty());
    m->start(true, 300);
  }
  for (auto& m : members) {
    m->join();
    // Every packet came back to its own sender, whole and in order.
    EXPECT_EQ(m->rounds, 300);
    EXPECT_EQ(m->wrong, 0);
  }
  EXPECT_EQ(host.echoed, 900);
}

TEST(SignalServiceThreads, HostReplacedWhileMembersSend) {
  Tls tls;
  ASSERT_FALSE(tls.ca.cert_pem.empty()) << "the openssl command failed";
  Running svc(tls.options(4));
  Room room;
  EchoHost first(svc.port(), room, &tls.client);
  auto members = members_of(svc.port(), room, 3, &tls.client);
  first.start();
  for (auto& m : members) m->start(false);
  ASSERT_TRUE(wait_until([&] {
    return std::all_of(members.begin(), members.end(), [](auto& m) { return m->rounds >= 20; });
  }));

  // The same identity opens the room again: the old host and every member are told why.
  EchoHost second(svc.port(), room, &tls.client);
  for (auto& m : members) {
    m->join();
    EXPECT_EQ(m->code, 4002);
  }
  first.thread.join();
  EXPECT_EQ(first.code, 4001);
  // The room is the new host's, and relays.
  second.start();
  Member late(svc.port(), room, &tls.client);
  ASSERT_FALSE(late.peer.empty());
  late.start(true, 10);
  late.join();
  EXPECT_EQ(late.rounds, 10);
  EXPECT_EQ(late.wrong, 0);
}

TEST(SignalServiceThreads, StopDuringTrafficClosesEveryConnectionAndReturns) {
  Running svc(threaded(4));
  std::vector<std::unique_ptr<EchoHost>> hosts;
  std::vector<std::unique_ptr<Member>> members;
  for (int r = 0; r < 3; ++r) {
    Room room;
    hosts.push_back(std::make_unique<EchoHost>(svc.port(), room));
    for (int i = 0; i < 2; ++i) members.push_back(std::make_unique<Member>(svc.port(), room));
    hosts.back()->start();
  }
  for (auto& m : members) m->start(true);
  ASSERT_TRUE(wait_until([&] {
    return std::all_of(members.begin(), members.end(), [](auto& m) { return m->rounds >= 20; });
  }));
  // From this thread, while every loop relays.
  svc.stop();
  EXPECT_EQ(svc.server().counters().connections, 0u);
  EXPECT_EQ(svc.server().counters().rooms, 0u);
  for (auto& m : members) {
    m->join();
    EXPECT_EQ(m->code, 1001);
    EXPECT_EQ(m->wrong, 0);
  }
  for (auto& h : hosts) {
    h->thread.join();
    EXPECT_EQ(h->code, 1001);
  }
}

TEST(SignalServiceThreads, QueueCapsHoldWhileFloodersSendFromSeveralThreads) {
  struct Case {
    const char* name;
    std::size_t per_connection, total;
  };
  for (const Case& c : std::vector<Case>{{"per connection", 256 * 1024, 256 * 1024 * 1024},
                                         {"in all", 4 * 1024 * 1024, 384 * 1024}}) {
    SCOPED_TRACE(c.name);
    Options o = patient(threaded(4));
    o.limits.max_queued_bytes = c.per_connection;
    o.limits.max_total_queued_bytes = c.total;
    Running svc(o);
    Room room;
    // The host does not read, and its small window keeps what it is sent in the service.
    RawWs host(svc.port(), "/v1/rooms/" + room.id + "/host", identity::host_authorization(room.host, now_seconds()),
               4096);
    RawWs quiet(svc.port(), "/v1/rooms/" + room.id + "/join");
    std::string quiet_peer = peer_of_joined(quiet.read().value_or(""));
    ASSERT_FALSE(quiet_peer.empty());
    std::vector<std::unique_ptr<RawWs>> flooders;
    for (int i = 0; i < 3; ++i) {
      flooders.push_back(std::make_unique<RawWs>(svc.port(), "/v1/rooms/" + room.id + "/join"));
      ASSERT_FALSE(peer_of_joined(flooders.back()->read().value_or("")).empty());
    }
    const std::string big = R"({"t":"msg","data":")" + std::string(60000, 'x') + R"("})";
    std::vector<std::thread> sending;
    std::vector<std::uint16_t> codes(flooders.size());
    // Each floods until it is closed, so the last one left overflows the queue too.
    for (std::size_t i = 0; i < flooders.size(); ++i)
      sending.emplace_back([&, i] {
        flood(*flooders[i], big);
        codes[i] = flooders[i]->close_code();
      });
    for (auto& t : sending) t.join();
    for (auto code : codes) EXPECT_EQ(code, 1008);
    // What waited for the host never passed the cap, and did reach it (less one message).
    const std::size_t cap = std::min(c.per_connection, c.total);
    EXPECT_LE(svc.server().counters().queued_bytes_peak, cap);
    EXPECT_GT(svc.server().counters().queued_bytes_peak, cap - big.size() - 64);
    // The host and the quiet member are still served.
    ASSERT_TRUE(host.write(R"({"t":"msg","peer":")" + quiet_peer + R"(","data":"still here"})"));
    EXPECT_EQ(quiet.read().value_or(""), R"({"data":"still here","t":"msg"})");
  }
}

TEST(SignalService, AddressGroups) {
  struct Case {
    std::string a, b;
    bool same;
  };
  for (const Case& c : std::vector<Case>{{"192.0.2.1", "192.0.2.1", true},
                                         {"192.0.2.1", "192.0.2.2", false},
                                         {"::ffff:192.0.2.1", "192.0.2.1", true},
                                         {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:ffff", true},
                                         {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
                                         {"::1", "::2", true}}) {
    EXPECT_EQ(address_group(c.a) == address_group(c.b), c.same) << c.a << " " << c.b;
  }
  EXPECT_EQ(address_group("2001:db8:1:2:3:4:5:6"), "2001:db8:1:2::/64");
}

TEST(SignalService, PlainWebSocketOnlyOnLoopback) {
  Options o;
  o.address = "0.0.0.0";
  auto s = Server::open(o);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().text().find("loopback only"), std::string::npos);
}

TEST(SignalServiceOptions, ReadsTheCommandLine) {
  auto o = parse_options({"--address", "::1", "--port", "8080", "--members-per-room", "4",
                          "--connections-per-address", "9", "--queue-budget-mib", "3"});
  ASSERT_TRUE(o);
  EXPECT_EQ(o->address, "::1");
  EXPECT_EQ(o->port, 8080);
  EXPECT_EQ(o->limits.members_per_room, 4u);
  EXPECT_EQ(o->limits.connections_per_address, 9u);
  EXPECT_EQ(o->limits.max_total_queued_bytes, 3u * 1024 * 1024);
  EXPECT_EQ(o->threads, default_threads());
  EXPECT_EQ(parse_options({"--threads", "3"})->threads, 3u);
  struct Bad {
    std::vector<std::string> args;
    std::string says;
  };
  for (const auto& bad : std::vector<Bad>{{{"--port", "70000"}, "--port takes a number"},
                                          {{"--port"}, "--port needs a value"},
                                          {{"--cert", "c.pem"}, "--cert and --key go together"},
                                          {{"--threads", "0"}, "--threads takes a number from 1 to 256"},
                                          {{"--threads", "many"}, "--threads takes a number"},
                                          {{"--verbose"}, "unknown option"},
                                          {{"--threads", std::string(20000, '7')}, "\"... (20000 bytes)"},
                                          {{std::string(20000, '-')}, "\"... (20000 bytes)"}}) {
    auto r = parse_options(bad.args);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find(bad.says), std::string::npos) << r.error().text().substr(0, 200);
    EXPECT_LT(r.error().text().size(), 200u) << "a long word is cut where the message quotes it";
  }
  // The address is read when the service opens; a long one is cut there too.
  Options long_address;
  long_address.address = std::string(20000, 'A');
  auto opened = Server::open(long_address);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().text(), "\"" + std::string(60, 'A') + "\"... (20000 bytes) is not an IP address");
}


TEST(SignalService, ForwardedClientIsTheEntryTheBalancerWrote) {
  struct Case {
    std::string header;
    std::optional<std::string> client;
  };
  for (const Case& c : std::vector<Case>{{"198.51.100.7", "198.51.100.7"},
                                         {"10.0.0.1, 198.51.100.7", "198.51.100.7"},
                                         {"10.0.0.1,\t198.51.100.7 ", "198.51.100.7"},
                                         {"::ffff:198.51.100.7", "198.51.100.7"},
                                         {"2001:db8::1", "2001:db8::1"},
                                         {"198.51.100.7, ", std::nullopt},
                                         {"", std::nullopt},
                                         {"unknown", std::nullopt},
                                         {"198.51.100.7:5000", std::nullopt}}) {
    EXPECT_EQ(forwarded_client(c.header), c.client) << c.header;
  }
  auto o = parse_options({"--trust-forwarded-from", "10.0.0.2", "--trust-forwarded-from", "::ffff:10.0.0.3"});
  ASSERT_TRUE(o);
  EXPECT_EQ(o->trusted_balancers, (std::vector<std::string>{"10.0.0.2", "10.0.0.3"}));
  for (std::string bad : {"balancer.internal", "10.0.0.1,10.0.0.2", "10.0.0.0/24"}) {
    auto r = parse_options({"--trust-forwarded-from", bad});
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().text().find("--trust-forwarded-from takes the balancer's IP address"), std::string::npos);
  }
}

// An upgrade from `from` with an X-Forwarded-For header (none when empty); the answer's status
// (101 for an open socket, held in `held`).
unsigned upgrade_from(std::uint16_t port, const std::string& from, const std::string& forwarded,
                      std::vector<std::unique_ptr<websocket::stream<tcp::socket>>>& held, net::io_context& ioc) {
  auto ws = std::make_unique<websocket::stream<tcp::socket>>(ioc);
  ws->next_layer().open(tcp::v4());
  ws->next_layer().bind(tcp::endpoint(net::ip::make_address(from), 0));
  boost::system::error_code ec;
  ws->next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return 0;
  ws->set_option(websocket::stream_base::decorator([forwarded](websocket::request_type& req) {
    req.set(boost::beast::http::field::authorization, "VaroWake " + std::string(64, 'a'));
    if (!forwarded.empty()) req.set("X-Forwarded-For", forwarded);
  }));
  websocket::response_type res;
  ws->handshake(res, "127.0.0.1", "/v1/wake/" + std::string(32, 'c') + "/listen", ec);
  if (!ec) held.push_back(std::move(ws));
  // An answer that is not an upgrade declines it; no answer at all is 0.
  return ec && ec != websocket::error::upgrade_declined ? 0 : res.result_int();
}

TEST(SignalService, ATrustedBalancerNamesTheClientsTheLimitsCount) {
  Options o;
  o.trusted_balancers = {"127.0.0.2"};
  o.limits.connections_per_address = 2;
  Running svc(o);
  net::io_context ioc;
  std::vector<std::unique_ptr<websocket::stream<tcp::socket>>> held;
  // Through the balancer, each client has its own two places, counted by the last entry.
  EXPECT_EQ(upgrade_from(svc.port(), "127.0.0.2", "198.51.100.7", held, ioc), 101u);
  EXPECT_EQ(upgrade_from(svc.port(), "127.0.0.2", "203.0.113.1, 198.51.100.7", held, ioc), 101u);
  EXPECT_EQ(upgrade_from(svc.port(), "127.0.0.2", "198.51.100.7", held, ioc), 429u);
  EXPECT_EQ(upgrade_from(svc.port(), "127.0.0.2", "198.51.100.8", held, ioc), 101u);
  // A balancer that names no client is refused; nothing is counted against the balancer itself.
  EXPECT_EQ(upgrade_from(svc.port(), "127.0.0.2", "", held, ioc), 400u);
  EXPECT_EQ(upgrade_from(svc.port(), "127.0.0.2", "nobody", held, ioc), 400u);
  EXPECT_EQ(upgrade_from(svc.port(), "127.0.0.2", "198.51.100.9", held, ioc), 101u);
  // A client that is not the balancer is counted as itself, whatever it claims.
  EXPECT_EQ(upgrade_from(svc.port(), "127.0.0.3", "198.51.100.10", held, ioc), 101u);
  EXPECT_EQ(upgrade_from(svc.port(), "127.0.0.3", "198.51.100.11", held, ioc), 101u);
  EXPECT_EQ(upgrade_from(svc.port(), "127.0.0.3", "198.51.100.12", held, ioc), 0u);
  EXPECT_EQ(held.size(), 6u);
  EXPECT_TRUE(wait_until([&] { return svc.server().counters().wake_listeners == 6; }));
  // A client's place is given back when it goes.
  held.front()->next_layer().close();
  held.erase(held.begin());
  EXPECT_TRUE(wait_until([&] { return upgrade_from(svc.port(), "127.0.0.2", "198.51.100.7", held, ioc) == 101u; }));
}

TEST(SignalService, AnswersItsCountsOnThisMachine) {
  Options o;
  o.trusted_balancers = {"127.0.0.2"};
  Running svc(o);
  net::io_context ioc;
  std::vector<std::unique_ptr<websocket::stream<tcp::socket>>> held;
  ASSERT_EQ(upgrade_from(svc.port(), "127.0.0.1", "", held, ioc), 101u);
  ASSERT_TRUE(wait_until([&] { return svc.server().counters().wake_listeners == 1; }));
  auto get = [&](const std::string& from, const std::string& forwarded) {
    tcp::socket sock(ioc);
    sock.open(tcp::v4());
    sock.bind(tcp::endpoint(net::ip::make_address(from), 0));
    sock.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), svc.port()));
    boost::beast::http::request<boost::beast::http::empty_body> req{boost::beast::http::verb::get, "/v1/status", 11};
    req.set(boost::beast::http::field::host, "127.0.0.1");
    if (!forwarded.empty()) req.set("X-Forwarded-For", forwarded);
    boost::beast::http::write(sock, req);
    boost::beast::flat_buffer b;
    boost::beast::http::response<boost::beast::http::string_body> res;
    boost::system::error_code ec;
    boost::beast::http::read(sock, b, res, ec);
    return std::to_string(res.result_int()) + " " + res.body();
  };
  // The listener and the asking connection itself (an earlier asker may not be counted out yet).
  EXPECT_EQ(get("127.0.0.1", ""), R"(200 {"rooms":0,"wake_listeners":1,"connections":2})");
  EXPECT_EQ(get("127.0.0.2", "").rfind(R"(200 {"rooms":0,"wake_listeners":1,"connections":)", 0), 0u);
  // What comes through a balancer is a client's request, and no status is a client's.
  EXPECT_EQ(get("127.0.0.2", "198.51.100.7"), R"(404 {"error":"not_found"})");
  EXPECT_EQ(get("127.0.0.1", "198.51.100.7"), R"(404 {"error":"not_found"})");
}
}  // namespace
}  // namespace varosignal
