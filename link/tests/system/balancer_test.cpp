// The signalling service as deployed beyond one machine: Debian's nginx with the tree's
// configuration (service/deploy/nginx) in front of three varopane-signal instances, TLS on
// both sides, all on loopback. Hosts and clients of the link meet and stream through it, a
// wake listener hears a wake request, rooms spread over the instances by their ids, an
// instance that dies hands only its own rooms on, and the per-address limits count the
// clients nginx names rather than nginx itself.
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
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <gtest/gtest.h>
#include <signal.h>

#include <array>
#include <regex>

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
      instances.push_back(std::make_unique<SignalService>(SignalService::Config{
          varo::testkit::signal_service_binary(), ca.cert_pem, ca.key_pem,
          {"--threads", "2", "--connections-per-address", "16", "--trust-forwarded-from", Balancer::kBalancerAddress}}));
      ASSERT_TRUE(instances.back()->started()) << instances.back()->output();
      ports.push_back(instances.back()->port());
    }
    balancer = std::make_unique<Balancer>(Balancer::Config{VARO_SOURCE_DIR "/service/deploy/nginx/varopane-signal.conf",
                                                           ports, ca.cert_pem, ca.key_pem, ca.ca_pem});
    ASSERT_TRUE(balancer->started()) << balancer->output() << balancer->config();
    rt = std::make_unique<varo::Runtime>(4, "varopane-link");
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
