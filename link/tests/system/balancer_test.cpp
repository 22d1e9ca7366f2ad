// The signalling service as deployed beyond one machine: Debian's nginx with the tree's
// configuration (service/deploy/nginx) in front of three varopane-signal instances, TLS on
// both sides, all on loopback. Hosts and clients of the link meet and stream through it, a
// wake listener hears a wake request, rooms spread over the instances by their ids, an
// instance that dies hands only its own rooms on and finds them reachable when it is back, no
// request a client shapes takes an instance out, a foreign client is answered as one instance
// answers it, and the per-address limits count the clients nginx names rather than nginx itself.
#include "link/roles/client.h"
#include "link/roles/host.h"

#include "base/async.h"
#include "base/log.h"
#include "link/identity/derived_ids.h"
#include "link/identity/identity.h"
#include "link/identity/random.h"
#include "link/session/session.h"
#include "link/signal/wake_request.h"
#include "service_tls.h"
#include "testkit/balancer.h"
#include "testkit/signal_service.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>

namespace varolink {
namespace {

using namespace std::chrono_literals;
using varo::testkit::Balancer;
using varo::testkit::SignalService;
using varo::testkit::wait_until;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;

std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }
Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A WebSocket over TLS straight from this test, from a loopback address of its choice.
struct RawSocket {
  net::io_context ioc;
  net::ssl::context tls{net::ssl::context::tls_client};
  std::unique_ptr<websocket::stream<beast::ssl_stream<tcp::socket>>> ws;
  beast::error_code ec;

  RawSocket(const std::filesystem::path& ca, std::uint16_t port, const std::string& target,
            const std::string& authorization, const std::string& from = "127.0.0.1",
            const std::string& forwarded_for = {}) {
    tls.load_verify_file(ca.string());
    tls.set_verify_mode(net::ssl::verify_peer);
    ws = std::make_unique<websocket::stream<beast::ssl_stream<tcp::socket>>>(ioc, tls);
    tcp::socket& sock = beast::get_lowest_layer(*ws);
    sock.open(tcp::v4());
    sock.bind(tcp::endpoint(net::ip::make_address(from), 0));
    sock.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
    if (ec) return;
    SSL_set_tlsext_host_name(ws->next_layer().native_handle(), "localhost");
    ws->next_layer().set_verify_callback(net::ssl::host_name_verification("localhost"));
    ws->next_layer().handshake(net::ssl::stream_base::client, ec);
    if (ec) return;
    ws->set_option(websocket::stream_base::decorator([=](websocket::request_type& req) {
      if (!authorization.empty()) req.set(beast::http::field::authorization, authorization);
      if (!forwarded_for.empty()) req.set("X-Forwarded-For", forwarded_for);
    }));
    ws->handshake(res, "localhost:" + std::to_string(port), target, ec);
  }
  bool open() const { return !ec; }
  std::string read() {
    beast::flat_buffer b;
    ws->read(b, ec);
    return ec ? std::string() : beast::buffers_to_string(b.data());
  }
  websocket::response_type res;
};

// Sends `bytes` over TLS from `from` and reads the answer's status line: its status, or 0 when
// the connection ended with none.
int status_of_answer(const std::filesystem::path& ca, std::uint16_t port, const std::string& bytes,
                     const std::string& from = "127.0.0.1") {
  net::io_context ioc;
  net::ssl::context tls(net::ssl::context::tls_client);
  tls.load_verify_file(ca.string());
  tls.set_verify_mode(net::ssl::verify_peer);
  beast::ssl_stream<beast::tcp_stream> stream(ioc, tls);
  beast::error_code ec;
  tcp::socket& sock = beast::get_lowest_layer(stream).socket();
  sock.open(tcp::v4());
  sock.bind(tcp::endpoint(net::ip::make_address(from), 0));
  sock.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return 0;
  SSL_set_tlsext_host_name(stream.native_handle(), "localhost");
  stream.set_verify_callback(net::ssl::host_name_verification("localhost"));
  beast::get_lowest_layer(stream).expires_after(20s);
  stream.handshake(net::ssl::stream_base::client, ec);
  if (ec) return 0;
  net::write(stream, net::buffer(bytes), ec);
  if (ec) return 0;
  std::string head;
  net::read_until(stream, net::dynamic_buffer(head), "\r\n", ec);
  int status = 0;
  if (head.rfind("HTTP/1.1 ", 0) == 0) status = std::atoi(head.c_str() + 9);
  return status;
}

// An upgrade request as a client writes it, with `extra` header lines.
std::string upgrade_request(const std::string& target, const std::string& host, const std::string& extra = {}) {
  return "GET " + target + " HTTP/1.1\r\nHost: " + host +
         "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" + extra + "\r\n";
}

// One room's host: a Host on the service's relay alone that echoes its sessions' control
// messages, each answered with a frame as well.
struct RoomHost {
  Identity identity = Identity::generate();
  std::shared_ptr<Host> host;
  std::string room;
  varo::Task<void> events;

  ~RoomHost() {
    if (host) host->shutdown();
  }

  static varo::awaitable<void> serve(std::shared_ptr<LinkSession> session) {
    auto inbox = session->take_inbox();
    int frames = 0;
    for (;;) {
      auto item = co_await inbox->receive();
      if (!item) co_return;
      if (auto* c = std::get_if<Inbound::Control>(&item->item)) {
        const Bytes echo = bytes_of("echo " + text_of(c->bytes));
        (void)co_await session->send_control(echo);
        (void)session->send_frame(bytes_of("frame " + std::to_string(++frames)), true);
      }
    }
  }

  // The sessions' tasks live in this frame, and end with it.
  static varo::awaitable<void> run(varo::Executor ex, varo::Channel<HostEvent> events) {
    std::vector<varo::Task<void>> sessions;
    for (;;) {
      auto e = co_await events.receive();
      if (!e) co_return;
      if (auto* s = e->get<HostEvent::Session>()) sessions.push_back(varo::spawn(ex, serve(s->session)));
    }
  }

  bool start(varo::Runtime& rt, const std::string& service, const PairedList& paired) {
    room = derived::room_id(identity.device_id().bytes());
    HostConfig c;
    c.service_url = service;
    c.secret = Bytes(identity.secret().bytes().begin(), identity.secret().bytes().end());
    c.name = "Desk PC";
    c.paired = paired;
    c.force_relay = true;
    auto started = Host::start(rt.executor(), c);
    EXPECT_TRUE(started) << started.error().text();
    if (!started) return false;
    host = started->first;
    events = varo::spawn(rt.executor(), run(rt.executor(), std::move(started->second)));
    return true;
  }
  bool connected() const { return host && host->status().service_connected; }
};

class Balanced : public ::testing::Test {
 protected:
  static constexpr int kInstances = 3;

  void SetUp() override {
    ASSERT_FALSE(Balancer::program().empty()) << "nginx is not installed (scripts/install-deps)";
    ca = varo::testkit::make_test_authority(dir.path());
    ASSERT_FALSE(ca.ca_pem.empty()) << "openssl could not make the test authority";
    signal::testing::trust_test_authority(ca.ca_text());
    std::vector<std::uint16_t> ports;
    for (int i = 0; i < kInstances; ++i) {
      instances.push_back(start_instance(port_to_come_back_to()));
      ASSERT_TRUE(instances.back()->started()) << instances.back()->output();
      ports.push_back(instances.back()->port());
    }
    balancer = std::make_unique<Balancer>(Balancer::Config{VARO_SOURCE_DIR "/service/deploy/nginx/varopane-signal.conf",
                                                           ports, ca.cert_pem, ca.key_pem, ca.ca_pem});
    ASSERT_TRUE(balancer->started()) << balancer->output() << balancer->config();
    rt = std::make_unique<varo::Runtime>(4, "varopane-link");
  }

  // A free port below the range Linux hands out for outgoing connections (from 32768 unless
  // told otherwise), so that none takes it while its instance is down.
  static std::uint16_t port_to_come_back_to() {
    std::mt19937 rng(std::random_device{}());
    for (int attempt = 0; attempt < 200; ++attempt) {
      const auto port = static_cast<std::uint16_t>(std::uniform_int_distribution<int>(20000, 32000)(rng));
      net::io_context ioc;
      tcp::acceptor probe(ioc);
      beast::error_code ec;
      probe.open(tcp::v4(), ec);
      if (!ec) probe.bind(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
      if (!ec) return port;
    }
    return 0;
  }

  // An instance on `port` (0: a free one).
  std::unique_ptr<SignalService> start_instance(std::uint16_t port) {
    SignalService::Config c{varo::testkit::signal_service_binary(), ca.cert_pem, ca.key_pem,
                            {"--threads", "2", "--connections-per-address", "16", "--trust-forwarded-from",
                             Balancer::kBalancerAddress}};
    c.port = port;
    return std::make_unique<SignalService>(std::move(c));
  }

  // Kills the instance as a crash would; its port, to start it again on.
  std::uint16_t kill_instance(std::size_t i) {
    const std::uint16_t port = instances[i]->port();
    ::kill(instances[i]->pid(), SIGKILL);
    instances[i]->stop();
    instances[i].reset();
    return port;
  }

  bool all_connected() const {
    return std::all_of(hosts.begin(), hosts.end(), [](auto& h) { return h->connected(); });
  }

  // A join through the balancer from `from`: whether it opened, which it does only where the
  // room's host is.
  bool join_opens(const std::string& room, const std::string& from = "127.0.0.1") {
    RawSocket s(ca.ca_pem, balancer->port(), "/v1/rooms/" + room + "/join", "", from);
    return s.open();
  }

  void TearDown() override {
    for (auto& s : sessions_) s->close(CloseCode::ClosedByPeer, "bye");
    sessions_.clear();
    hosts.clear();
    rt.reset();
  }

  // The instance's own counts (GET /v1/status, asked on this machine), by name; -1 when
  // there is no answer.
  long count(std::size_t instance, const std::string& name) {
    if (!instances[instance]) return 0;
    // From an address of its own, so that the hosts' places do not crowd it out.
    auto r = varo::testkit::run_command("curl -s --max-time 5 --interface 127.0.0.9 --cacert " + ca.ca_pem.string() +
                                        " --resolve localhost:" + std::to_string(instances[instance]->port()) +
                                        ":127.0.0.1 https://localhost:" + std::to_string(instances[instance]->port()) +
                                        "/v1/status");
    std::smatch m;
    if (r.code != 0 || !std::regex_search(r.output, m, std::regex("\"" + name + "\":([0-9]+)"))) return -1;
    return std::stol(m[1]);
  }
  long total(const std::string& name) {
    long sum = 0;
    for (std::size_t i = 0; i < instances.size(); ++i)
      if (instances[i]) sum += count(i, name);
    return sum;
  }
  // The instance whose log has the room's host entering it; -1 when none.
  int instance_of(const std::string& room, std::size_t times = 1) {
    for (std::size_t i = 0; i < instances.size(); ++i)
      if (instances[i] && entries(i, room) >= times) return static_cast<int>(i);
    return -1;
  }
  std::size_t entries(std::size_t instance, const std::string& room) {
    const std::string out = instances[instance]->output(), line = "host entered room=" + room;
    std::size_t n = 0;
    for (auto at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) ++n;
    return n;
  }

  // The end of each live instance's log, for a failure's message.
  std::string tails() {
    std::string out;
    for (auto& i : instances)
      if (i) {
        const std::string o = i->output();
        out += "---- instance on " + std::to_string(i->port()) + "\n" + o.substr(o.size() > 3000 ? o.size() - 3000 : 0);
      }
    return out;
  }

  RoomHost& add_host(const PairedList& paired = {}) {
    hosts.push_back(std::make_unique<RoomHost>());
    EXPECT_TRUE(hosts.back()->start(*rt, balancer->url(), paired));
    return *hosts.back();
  }

  std::shared_ptr<LinkSession> connect(const RoomHost& to) {
    ConnectOptions o;
    o.service_url = balancer->url();
    o.identity_secret = Bytes(me.secret().bytes().begin(), me.secret().bytes().end());
    o.name = "Laptop";
    o.host_id = to.identity.device_id().hex();
    o.relay_only = true;
    auto r = rt->block_on(dial::connect(std::move(o)));
    EXPECT_TRUE(r) << r.error().text();
    if (!r) return nullptr;
    sessions_.push_back(*r);
    return *r;
  }

  // A control message to the host and its echo, with the frame the host sends along.
  static void round_trip(varo::Runtime& rt, LinkSession& session, Inbox& inbox, const std::string& text) {
    ASSERT_TRUE(rt.block_on(session.send_control(bytes_of(text))));
    std::optional<std::string> echo, frame;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while ((!echo || !frame) && std::chrono::steady_clock::now() < deadline) {
      auto item = inbox.receive_blocking_for(1s);
      if (!item) continue;
      if (auto* c = std::get_if<Inbound::Control>(&item->item)) echo = text_of(c->bytes);
      if (auto* f = std::get_if<Inbound::Frame>(&item->item)) frame = text_of(f->bytes);
    }
    EXPECT_EQ(echo, "echo " + text);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->rfind("frame ", 0), 0u);
  }

  varo::log::Capture log;
  varo::testkit::TempDir dir;
  varo::testkit::TestAuthority ca;
  std::vector<std::unique_ptr<SignalService>> instances;
  std::unique_ptr<Balancer> balancer;
  std::unique_ptr<varo::Runtime> rt;
  std::vector<std::unique_ptr<RoomHost>> hosts;
  Identity me = Identity::generate();

 private:
  std::vector<std::shared_ptr<LinkSession>> sessions_;
};

TEST_F(Balanced, HostAndClientMeetAndStreamAndAWakeListenerHearsItsRequest) {
  RoomHost& host = add_host({{me.device_id().hex(), "Laptop"}});
  ASSERT_TRUE(wait_until([&] { return host.connected(); }, 20s)) << balancer->output();
  auto session = connect(host);
  ASSERT_TRUE(session);
  auto inbox = session->take_inbox();
  round_trip(*rt, *session, *inbox, "first");
  round_trip(*rt, *session, *inbox, "second");
  // Both ends of the room are on one instance, and only the room's host and client on it.
  const int home = instance_of(host.room);
  ASSERT_GE(home, 0);
  EXPECT_EQ(count(home, "rooms"), 1);
  EXPECT_EQ(total("rooms"), 1);
  EXPECT_NE(instances[home]->output().find("member joined room=" + host.room), std::string::npos);

  // A wake key listens with the listen key, and the wake request with the token finds it on
  // the same instance, as the hash of "wake/<id>" sends both there.
  const std::string token = derived::wake_token(crypto::random_bytes<32>());
  const std::string id = *derived::wake_id(token);
  auto none = rt->block_on(wake_via_service(balancer->url(), token));
  EXPECT_TRUE(none && !*none);
  RawSocket listener(ca.ca_pem, balancer->port(), "/v1/wake/" + id + "/listen", "VaroWake " + *wake_listen_key(token));
  ASSERT_TRUE(listener.open()) << listener.ec.message() << "\n" << balancer->output();
  EXPECT_EQ(total("wake_listeners"), 1);
  auto told = rt->block_on(wake_via_service(balancer->url(), token));
  ASSERT_TRUE(told) << told.error().text();
  EXPECT_TRUE(*told);
  EXPECT_EQ(listener.read(), R"({"t":"wake"})");
}

TEST_F(Balanced, RoomsSpreadAndADeadInstanceMovesOnlyItsOwnRooms) {
  // Ten rooms, the first with a client that streams.
  hosts.reserve(10);
  RoomHost& streamed = add_host({{me.device_id().hex(), "Laptop"}});
  for (int i = 1; i < 10; ++i) add_host();
  ASSERT_TRUE(wait_until([&] {
    return std::all_of(hosts.begin(), hosts.end(), [](auto& h) { return h->connected(); });
  }, 30s)) << balancer->output();
  ASSERT_TRUE(wait_until([&] { return total("rooms") == 10; }, 10s));
  std::array<long, kInstances> before{};
  for (int i = 0; i < kInstances; ++i) before[i] = count(i, "rooms");
  // Every room on exactly one instance, and not all of them on one.
  for (auto& h : hosts) {
    int on = 0;
    for (std::size_t i = 0; i < instances.size(); ++i) on += entries(i, h->room) > 0;
    EXPECT_EQ(on, 1) << h->room;
  }
  EXPECT_LT(*std::max_element(before.begin(), before.end()), 10)
      << before[0] << " " << before[1] << " " << before[2];
  auto session = connect(streamed);
  ASSERT_TRUE(session);
  auto inbox = session->take_inbox();
  round_trip(*rt, *session, *inbox, "before");

  // The streamed room's instance dies. Its hosts and the client come back through the
  // balancer with their back-off and meet on another instance; the other rooms stay put.
  const int dead = instance_of(streamed.room);
  ASSERT_GE(dead, 0);
  std::vector<std::string> moved, stayed;
  for (auto& h : hosts) (instance_of(h->room) == dead ? moved : stayed).push_back(h->room);
  std::map<std::string, int> home;
  for (auto& r : stayed) home[r] = instance_of(r);
  ::kill(instances[dead]->pid(), SIGKILL);
  instances[dead]->stop();
  instances[dead].reset();
  ASSERT_TRUE(wait_until([&] { return log.has("rejoined the service: relay is back"); }, 30s));
  ASSERT_TRUE(wait_until([&] {
    return std::all_of(hosts.begin(), hosts.end(), [](auto& h) { return h->connected(); }) && total("rooms") == 10;
  }, 30s)) << std::count_if(hosts.begin(), hosts.end(), [](auto& h) { return h->connected(); })
           << " hosts connected, rooms " << count(0, "rooms") << " " << count(1, "rooms") << " " << count(2, "rooms")
           << " dead " << dead << "\n" << tails()
           << balancer->output();
  round_trip(*rt, *session, *inbox, "after");
  for (auto& r : moved) EXPECT_GE(instance_of(r), 0) << "room " << r << " did not come back";
  for (auto& r : stayed) {
    EXPECT_EQ(instance_of(r), home[r]);
    EXPECT_EQ(entries(home[r], r), 1u) << "room " << r << " was entered again";
  }
  long now_total = 0;
  for (int i = 0; i < kInstances; ++i)
    if (i != dead) {
      const long n = count(i, "rooms");
      EXPECT_GE(n, before[i]);
      now_total += n;
    }
  EXPECT_EQ(now_total, 10);
}

TEST_F(Balanced, EveryRoomIsReachedAgainOnceItsDeadInstanceIsBack) {
  // Ten rooms, each host paired with this client; the instance with the most of them dies.
  hosts.reserve(10);
  for (int i = 0; i < 10; ++i) add_host({{me.device_id().hex(), "Laptop"}});
  ASSERT_TRUE(wait_until([&] { return all_connected() && total("rooms") == 10; }, 30s)) << balancer->output();
  std::size_t dead = 0;
  for (std::size_t i = 1; i < instances.size(); ++i)
    if (count(i, "rooms") > count(dead, "rooms")) dead = i;
  std::vector<RoomHost*> moved;
  for (auto& h : hosts)
    if (instance_of(h->room) == static_cast<int>(dead)) moved.push_back(h.get());
  ASSERT_GE(moved.size(), 2u);  // ten rooms on three instances: one holds at least four
  auto session = connect(*moved.front());
  ASSERT_TRUE(session);
  auto inbox = session->take_inbox();
  round_trip(*rt, *session, *inbox, "before");

  const std::uint16_t port = kill_instance(dead);
  ASSERT_TRUE(wait_until([&] { return all_connected() && total("rooms") == 10; }, 30s)) << tails();
  ASSERT_TRUE(wait_until([&] { return log.has("rejoined the service: relay is back"); }, 30s));

  // The instance comes back, empty, on its old place in the hash. The hosts stay where they
  // went, and the joins of their rooms reach them there through it, from the first one on: it
  // answers that it has no host, and nginx asks the next instance of the ring.
  instances[dead] = start_instance(port);
  ASSERT_TRUE(instances[dead]->started()) << instances[dead]->output();
  const auto back = std::chrono::steady_clock::now();
  std::vector<long> reached_ms;
  int from = 6;
  for (RoomHost* h : moved) {
    ASSERT_TRUE(join_opens(h->room, "127.0.0." + std::to_string(from++))) << "room " << h->room << "\n" << tails();
    reached_ms.push_back(static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - back).count()));
    EXPECT_TRUE(wait_until([&] {
      return instances[dead]->output().find("refused a join of room=" + h->room + " from=") != std::string::npos;
    }, 5s)) << "the join of room " << h->room << " did not go through the instance that came back";
  }
  EXPECT_LT(reached_ms.back(), 10000);
  std::printf("restart to the first join that reached its host: %ld ms; to the last of %zu rooms: %ld ms\n",
              reached_ms.front(), moved.size(), reached_ms.back());
  RecordProperty("restart_to_first_join_ms", std::to_string(reached_ms.front()));

  // The room's session lives on, and a new one is made through the instance that came back.
  round_trip(*rt, *session, *inbox, "after");
  auto again = connect(*moved.front());
  ASSERT_TRUE(again);
  auto again_inbox = again->take_inbox();
  round_trip(*rt, *again, *again_inbox, "again");
}

TEST_F(Balanced, NoRequestAClientShapesTakesAnInstanceOut) {
  // Hosts until every instance holds a room.
  hosts.reserve(30);
  auto covered = [&] {
    std::set<int> on;
    for (auto& h : hosts) on.insert(instance_of(h->room));
    return on.count(0) && on.count(1) && on.count(2);
  };
  while (hosts.size() < 30 && !covered()) {
    for (int i = 0; i < 3; ++i) add_host();
    ASSERT_TRUE(wait_until([&] {
      return all_connected() && std::all_of(hosts.begin(), hosts.end(), [&](auto& h) { return instance_of(h->room) >= 0; });
    }, 30s)) << tails();
  }
  ASSERT_TRUE(covered());
  std::array<std::string, kInstances> room_on;
  for (auto& h : hosts) room_on[static_cast<std::size_t>(instance_of(h->room))] = h->room;

  const std::string nobody = "/v1/rooms/" + std::string(32, 'e') + "/join";
  const std::string here = "localhost:" + std::to_string(balancer->port());
  std::string filler;
  for (int i = 0; i < 12; ++i) filler += "X-Filler-" + std::to_string(i) + ": " + std::string(900, 'f') + "\r\n";
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"a Host that is not the service's name", upgrade_request(nobody, "evil.invalid")},
      {"a Host that is an address", upgrade_request(nobody, "127.0.0.1")},
      {"a head larger than an instance reads", upgrade_request(nobody, here, filler)},
      {"a request with a body an instance does not read",
       "POST " + nobody + " HTTP/1.1\r\nHost: " + here + "\r\nContent-Length: 16\r\n\r\n" + std::string(16, 'x')},
      {"an upgrade without its key",
       "GET /v1/rooms/" + room_on[0] + "/join HTTP/1.1\r\nHost: " + here +
           "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n\r\n"},
      {"bytes that are not HTTP", std::string("\x16\x03garbage\r\n\r\n")},
  };
  for (const Case& c : cases) {
    // Answered, by nginx or an instance, as a refusal: no instance failed to take it.
    const int status = status_of_answer(ca.ca_pem, balancer->port(), c.bytes, "127.0.0.7");
    EXPECT_GE(status, 400) << c.what;
    EXPECT_LT(status, 500) << c.what;
    // At once, a good join of a room on each instance: none of them was taken out.
    for (std::size_t i = 0; i < room_on.size(); ++i)
      EXPECT_TRUE(join_opens(room_on[i], "127.0.0.8")) << "after " << c.what << ", the room on instance " << i;
  }
}

TEST_F(Balanced, AForeignClientIsAnsweredAsOneInstanceAnswersIt) {
  const std::string python = ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
  ASSERT_EQ(varo::testkit::run_command(python + " -c 'import websockets' 2>&1").code, 0)
      << "python3-websockets is not installed (scripts/install-deps)";
  RoomHost& host = add_host();
  ASSERT_TRUE(wait_until([&] { return host.connected() && instance_of(host.room) >= 0; }, 20s)) << tails();
  const std::size_t home = static_cast<std::size_t>(instance_of(host.room));
  // The probe's outcomes by case, in its order.
  auto probe = [&](std::uint16_t port, const std::string& source, const std::string& fresh) {
    auto r = varo::testkit::run_command(python + " " VARO_SOURCE_DIR "/link/tests/system/foreign_client.py --url wss://localhost:" +
                                        std::to_string(port) + " --ca " + ca.ca_pem.string() + " --room " + host.room +
                                        " --source " + source + " --fresh-source " + fresh + " 2>&1");
    EXPECT_EQ(r.code, 0) << r.output;
    std::vector<std::pair<std::string, std::string>> out;
    std::istringstream lines(r.output);
    for (std::string line; std::getline(lines, line);) {
      const auto colon = line.rfind(": ");
      if (colon != std::string::npos) out.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    }
    return out;
  };
  const auto direct = probe(instances[home]->port(), "127.0.0.20", "127.0.0.21");
  // What one instance answers, so that the comparison below stands on something.
  const std::vector<std::pair<std::string, std::string>> one_instance = {
      {"join of a room without its host", "refused 404 host_offline"},
      {"join of the room", "opened"},
      {"join without an upgrade", "refused 404 not_found"},
      {"host with a bad authorization", "refused 403 forbidden"},
      {"host without an authorization", "refused 403 forbidden"},
      {"wake listener without a key", "refused 403 forbidden"},
      {"wake request with a wrong token", "refused 403 forbidden"},
      {"an id that is not one", "refused 404 not_found"},
      {"a role that is not one", "refused 404 not_found"},
      {"a kind that is not one", "refused 404 not_found"},
      {"a path beyond the room", "refused 404 not_found"},
      {"http/bytes that are not HTTP", "refused 400 bad_request"},
      {"http/a path that climbs out of the root", "refused 404 not_found"},
      {"http/a head larger than the service reads", "refused 431 header_too_large"},
      {"http/a request with a body", "refused 400 bad_request"},
      {"a text frame that is not JSON", "open"},
      {"a frame of an unknown kind", "open"},
      {"a text frame that is not UTF-8", "closed 1007"},
      {"a frame with a reserved opcode", "closed 1002"},
      {"a frame without its mask", "closed 1002"},
      {"a control frame in pieces", "closed 1002"},
      {"a message over the size limit", "closed 1009"},
      {"a burst of joins", "limited"},
      {"after the burst, a join from another address", "opened"},
  };
  ASSERT_EQ(direct, one_instance) << tails();
  const auto balanced = probe(balancer->port(), "127.0.0.30", "127.0.0.31");
  ASSERT_EQ(balanced.size(), direct.size());
  for (std::size_t i = 0; i < direct.size(); ++i) {
    const auto& [name, answer] = balanced[i];
    EXPECT_EQ(name, direct[i].first);
    // What nginx refuses before it routes (it is not HTTP it passes on) is a refusal of its own.
    if (name.rfind("http/", 0) == 0) EXPECT_EQ(answer.rfind("refused 4", 0), 0u) << name << ": " << answer;
    else EXPECT_EQ(answer, direct[i].second) << name;
  }
}

TEST_F(Balanced, PerAddressLimitsCountTheClientsTheBalancerNames) {
  // Sixteen connections each: a seventeenth from 127.0.0.3 is refused while 127.0.0.4 still
  // gets in, which could not be if the instances counted nginx's own address. Wake listeners
  // stay open without a host, on the one instance their channel hashes to.
  const std::string listen = "/v1/wake/" + std::string(32, 'c') + "/listen";
  const std::string key = "VaroWake " + std::string(64, 'a');
  std::vector<std::unique_ptr<RawSocket>> held;
  for (int i = 0; i < 16; ++i) {
    held.push_back(std::make_unique<RawSocket>(ca.ca_pem, balancer->port(), listen, key, "127.0.0.3"));
    ASSERT_TRUE(held.back()->open()) << i << ": " << held.back()->ec.message();
  }
  RawSocket over(ca.ca_pem, balancer->port(), listen, key, "127.0.0.3");
  EXPECT_EQ(over.ec, websocket::error::upgrade_declined);
  EXPECT_EQ(over.res.result_int(), 429u);
  RawSocket other(ca.ca_pem, balancer->port(), listen, key, "127.0.0.4");
  EXPECT_TRUE(other.open()) << other.ec.message();
  // What a client writes in X-Forwarded-For itself is replaced by nginx.
  RawSocket claims(ca.ca_pem, balancer->port(), listen, key, "127.0.0.3", "127.0.0.9");
  EXPECT_EQ(claims.res.result_int(), 429u);
  EXPECT_EQ(total("wake_listeners"), 17);
  int home = -1;
  for (std::size_t i = 0; i < instances.size(); ++i)
    if (count(i, "wake_listeners") == 17) home = static_cast<int>(i);
  ASSERT_GE(home, 0);
  // A connection to an instance that is not from the balancer is counted as itself, whatever
  // it claims: 127.0.0.3's places there are all taken, but through nobody's say-so.
  RawSocket direct(ca.ca_pem, instances[home]->port(), listen, key, "127.0.0.5", "127.0.0.3");
  EXPECT_TRUE(direct.open()) << direct.ec.message();
  EXPECT_EQ(count(home, "wake_listeners"), 18);
  // Once a client's connection goes, its place is given back.
  held.front()->ws->next_layer().next_layer().close();
  held.erase(held.begin());
  EXPECT_TRUE(wait_until([&] {
    held.push_back(std::make_unique<RawSocket>(ca.ca_pem, balancer->port(), listen, key, "127.0.0.3"));
    if (held.back()->open()) return true;
    held.pop_back();
    return false;
  }));
}

}  // namespace
}  // namespace varolink
