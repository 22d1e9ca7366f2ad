// A host in its room at a real varopane-signal on loopback: scripted members that sign their
// hellos with real identities get the host's welcome or reject, and a second host with the
// same identity takes the room from the first.
#include "link/roles/host.h"

#include "base/async.h"
#include "base/log.h"
#include "testkit/signal_service.h"
#include "link/identity/identity.h"
#include "link/quic/identity_tls.h"
#include "link/net/mux.h"
#include "link/roles/pairing.h"
#include "link/quic/quic.h"
#include "link/net/relay.h"
#include "link/session/session.h"
#include "link/signal/signal_run.h"
#include "link/signal/service_socket.h"
#include "link/signal/signal.h"
#include "link/identity/random.h"
#include "link/identity/derived_ids.h"
#include "link/identity/wire.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>
#include <optional>
#include <tuple>

namespace varolink {
namespace {

using namespace std::chrono_literals;
using varo::testkit::SignalService;

std::uint64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Waits for an event that satisfies `want`, dropping the others; false after `limit`.
bool wait_event(varo::Channel<HostEvent>& events, const std::function<bool(const HostEvent&)>& want,
                std::chrono::milliseconds limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    auto e = events.receive_blocking_for(left);
    if (!e) return false;
    if (want(*e)) return true;
  }
}

bool is_status(const HostEvent& e, const std::function<bool(const HostStatus&)>& want) {
  auto* s = e.get<HostEvent::Status>();
  return s && want(s->status);
}

// Joins the host's room and says a hello signed by `id` with `nonce`.
varo::awaitable<varo::Result<ServiceSocket>> send_hello(
    const signal::Url& base, const DeviceId& host, const Identity& id,
    const std::array<std::uint8_t, 16>& nonce, const std::optional<std::array<std::uint8_t, 32>>& pair) {
  signal::Url room = signal::room_url(base, derived::room_id(host.bytes()), true);
  auto c = co_await signal::connect_timeout(std::move(room), std::nullopt);
  if (!c) co_return varo::fail(c.error().text());
  std::string hello =
      wire::msg_to_host(wire::Signal(identity::sign_hello(id, host, "Tablet", nonce, now_ms(), pair, false)));
  varo::Status sent = co_await c->send_text(std::move(hello));
  if (!sent) co_return varo::fail(sent.error());
  co_return std::move(*c);
}

// The host's next verdict on that hello (a welcome or a reject, checked against the host's
// key); none once the service closes the socket.
varo::awaitable<std::optional<wire::HostReply>> next_verdict(ServiceSocket& c, const DeviceId& host,
                                                             const DeviceId& own,
                                                             const std::array<std::uint8_t, 16>& nonce) {
  for (;;) {
    ServiceFrame f = co_await c.next_frame();
    if (f.kind == ServiceFrame::Kind::Close || f.kind == ServiceFrame::Kind::End) co_return std::nullopt;
    if (f.kind != ServiceFrame::Kind::Text) continue;
    auto frame = wire::FromService::read(f.data);
    if (!frame || !frame->get<wire::Msg>()) continue;
    auto signal = wire::signal_from_value(frame->get<wire::Msg>()->data);
    if (!signal) continue;
    auto verdict = wire::verify_host_reply(host, own, nonce, *signal);
    if (verdict.kind != wire::HostReply::Kind::Ignored) co_return verdict;
  }
}

// A room member that says hello and reports what came back: the host's verdict, and whether
// the service then closed its socket (a kick).
struct Member {
  Identity id = Identity::generate();
  wire::HostReply reply;
  bool closed_after = false;
};

varo::awaitable<void> say_hello(signal::Url base, DeviceId host, Member* m) {
  const auto nonce = crypto::random_bytes<16>();
  const DeviceId own = m->id.device_id();
  auto c = co_await send_hello(base, host, m->id, nonce, std::nullopt);
  EXPECT_TRUE(c) << (c ? "" : c.error().text());
  if (!c) co_return;
  auto verdict = co_await next_verdict(*c, host, own, nonce);
  if (!verdict) co_return;
  m->reply = *verdict;
  if (verdict->kind == wire::HostReply::Kind::Welcome) co_return;  // admitted: stays
  auto after = co_await next_verdict(*c, host, own, nonce);
  m->closed_after = !after;
}

bool in_room(const HostEvent& e) {
  return is_status(e, [](const HostStatus& s) { return s.service_connected && !s.service_error; });
}

// Each test's own signalling service on loopback, the captured log, the runtime, and a host
// configuration that meets peers at that service through its relay only.
class HostInRoom : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(svc.started()) << svc.output();
    auto checked = signal::check_service_url(svc.url());
    ASSERT_TRUE(checked);
    base = *checked;
    config.service_url = svc.url();
    config.force_relay = true;
  }

  // Starts a host with `config` into `host` and `events`.
  void start_host() {
    auto started = Host::start(rt.executor(), config);
    ASSERT_TRUE(started) << started.error().text();
    std::tie(host, events) = *started;
  }

  SignalService svc{{varo::testkit::signal_service_binary(), std::nullopt, std::nullopt, {}}};
  varo::log::Capture log;
  varo::Runtime rt{2, "varopane-link"};
  std::optional<signal::Url> base;
  std::optional<varo::VirtualClock> clock;  // set by the tests that drive the host's time
  HostConfig config;
  std::shared_ptr<Host> host;
  varo::Channel<HostEvent> events;
};

TEST_F(HostInRoom, WelcomesPairedRejectsOthersAndIsReplaced) {
  Member paired, stranger;
  auto secret = crypto::random_bytes<32>();
  config.secret.assign(secret.begin(), secret.end());
  config.name = "Desk PC";
  config.paired = {{paired.id.device_id().hex(), "Tablet"}};
  ASSERT_NO_FATAL_FAILURE(start_host());
  const DeviceId me = host->device_id();
  EXPECT_TRUE(varo::testkit::wait_until([&] { return log.has("host " + host::id8(me) + " starting"); }));
  ASSERT_TRUE(wait_event(events, in_room));
  EXPECT_TRUE(varo::testkit::wait_until([&] { return log.has("connected to the service"); }));

  rt.block_on(say_hello(*base, me, &paired));
  EXPECT_EQ(paired.reply.kind, wire::HostReply::Kind::Welcome);
  EXPECT_EQ(paired.reply.text, "Desk PC");
  EXPECT_TRUE(varo::testkit::wait_until([&] { return log.has("welcomed device " + host::id8(paired.id.device_id())); }));

  rt.block_on(say_hello(*base, me, &stranger));
  EXPECT_EQ(stranger.reply.kind, wire::HostReply::Kind::Rejected);
  EXPECT_EQ(stranger.reply.text, "not_paired");
  EXPECT_TRUE(stranger.closed_after);  // kicked from the room
  EXPECT_TRUE(varo::testkit::wait_until([&] { return log.has("rejected device " + host::id8(stranger.id.device_id()) + " (not_paired)"); }));

  // Sleep closes the socket; waking connects again.
  host->set_asleep(true);
  ASSERT_TRUE(wait_event(events, [](const HostEvent& e) {
    return is_status(e, [](const HostStatus& s) { return !s.service_connected; });
  }));
  EXPECT_TRUE(varo::testkit::wait_until([&] { return log.has("closed the service socket while the computer sleeps"); }));
  EXPECT_TRUE(varo::testkit::wait_until([&] { return log.has("the computer is going to sleep"); }));
  host->set_asleep(false);
  ASSERT_TRUE(wait_event(events, [](const HostEvent& e) {
    return is_status(e, [](const HostStatus& s) { return s.service_connected; });
  }));
  EXPECT_TRUE(varo::testkit::wait_until([&] { return log.has("the computer woke"); }));

  // Another host with the same identity takes the room: the first stops trying for good.
  auto second = Host::start(rt.executor(), config);
  ASSERT_TRUE(second);
  ASSERT_TRUE(wait_event(events, [](const HostEvent& e) {
    return is_status(e, [](const HostStatus& s) { return !s.service_connected && s.service_error == "replaced"; });
  }));
  EXPECT_EQ(log.count("another host with this identity took the room: stopped"), 1u);

  second->first->shutdown();
  host->shutdown();
  host->shutdown();
  EXPECT_TRUE(varo::testkit::wait_until([&] { return log.count("host stopped") == 2; }));
}

// A client that joins the room, says a (pairing) hello, and once welcomed opens its QUIC
// connection through the service's relay and writes the control stream's marker.
struct QuicClient {
  Identity id = Identity::generate();
  std::optional<std::array<std::uint8_t, 32>> pair;
  std::array<std::uint8_t, 16> nonce{};
  std::shared_ptr<Mux> mux;
  std::shared_ptr<quic::Endpoint> endpoint;
  varo::Watch<bool> stop{false};
  varo::Task<SocketEnd> loop;
  std::shared_ptr<quic::Connection> conn;
  std::uint8_t marker = LinkSession::kControlStreamMarker;
  // The rounds of the candidate lists the host sent, in order.
  std::shared_ptr<std::vector<std::uint64_t>> cands_rounds = std::make_shared<std::vector<std::uint64_t>>();
  std::shared_ptr<std::mutex> cands_mu = std::make_shared<std::mutex>();
  std::vector<std::uint64_t> rounds() const {
    std::lock_guard lk(*cands_mu);
    return *cands_rounds;
  }

  ~QuicClient() {
    stop.set(true);
    if (conn) conn->close(0, "done");
  }

  // Closes the connection and lets the endpoint finish its closing period, so nothing of it
  // outlives the runtime.
  varo::awaitable<void> finish() {
    stop.set(true);
    if (conn) conn->close(0, "done");
    if (endpoint) (void)co_await varo::race(endpoint->shut_down(0, "done"), varo::real_clock().sleep_for(3s));
  }

  // Until the welcome: false for anything else.
  varo::awaitable<bool> join(signal::Url base, DeviceId host, ServiceSocket* out) {
    nonce = crypto::random_bytes<16>();
    const DeviceId own = id.device_id();
    auto c = co_await send_hello(base, host, id, nonce, pair);
    if (!c) co_return false;
    auto verdict = co_await next_verdict(*c, host, own, nonce);
    if (!verdict || verdict->kind != wire::HostReply::Kind::Welcome) co_return false;
    *out = std::move(*c);
    co_return true;
  }

  // Joins with a welcome, then opens the QUIC connection through the relay.
  varo::awaitable<bool> connect(varo::Executor ex, signal::Url base, DeviceId host) {
    ServiceSocket s;
    if (!co_await join(base, host, &s)) co_return false;
    co_return co_await open(ex, std::move(s), host);
  }

  varo::awaitable<bool> open(varo::Executor ex, ServiceSocket socket, DeviceId host) {
    RelayQueue relay(kRelayQueueSize);
    auto m = Mux::bind(ex, std::nullopt, relay);
    if (!m) co_return false;
    mux = *m;
    auto link = std::make_shared<MuxLink>(client_link_address());
    mux->add_link(link);
    mux->set_relay_peer(link, RelayPeer::bare());
    varo::Channel<std::string> texts;
    auto the_mux = mux;
    signal::TextHandler on_text = [rounds = cands_rounds, mu = cands_mu](std::string_view text) {
      auto frame = wire::FromService::read(text);
      if (!frame || !frame->get<wire::Msg>()) return;
      auto signal = wire::signal_from_value(frame->get<wire::Msg>()->data);
      if (!signal || !signal->get<wire::Cands>()) return;
      std::lock_guard lk(*mu);
      rounds->push_back(signal->get<wire::Cands>()->round);
    };
    signal::BinaryHandler on_binary = [the_mux](std::span<const std::uint8_t> bytes) {
      the_mux->deliver_relayed(RelayPeer::bare(), bytes);
    };
    loop = varo::spawn(ex, signal::run_socket(std::move(socket), relay, texts, stop, on_text, on_binary));
    endpoint = std::make_shared<quic::Endpoint>(ex, mux);
    auto tls = identity::client_tls_config(id, host);
    if (!tls) co_return false;
    auto c = co_await endpoint->connect(client_link_address(), *tls);
    if (!c) co_return false;
    conn = *c;
    auto stream = co_await conn->open_bidi();
    if (!stream) co_return false;
    co_return bool(co_await conn->write(*stream, ByteView(&marker, 1)));
  }

  // The close code and reason the host ended the connection with, within 10 seconds.
  varo::awaitable<std::optional<quic::CloseCause>> closed() {
    auto r = co_await varo::race(conn->closed(), varo::real_clock().sleep_for(10s));
    if (r.index() != 0) co_return std::nullopt;
    co_return std::get<0>(r);
  }
};

TEST_F(HostInRoom, PairsOverQuicReplacesOlderSessionAndShutsDown) {
  auto secret = crypto::random_bytes<32>();
  config.secret.assign(secret.begin(), secret.end());
  config.name = "Desk PC";
  ASSERT_NO_FATAL_FAILURE(start_host());
  const DeviceId me = host->device_id();
  ASSERT_TRUE(wait_event(events, in_room));

  auto first = std::make_unique<QuicClient>();
  auto link = pairing::parse_link(host->open_pairing());
  ASSERT_TRUE(link);
  first->pair = wire::pairing_proof(link->secret, me, first->id.device_id());
  const std::string device_hex = first->id.device_id().hex();
  const std::string id8 = host::id8(first->id.device_id());

  // The pairing hello waits for approval; the console's answer lets it in.
  auto join_first = [&]() -> varo::awaitable<std::optional<ServiceSocket>> {
    ServiceSocket s;
    if (!co_await first->join(*base, me, &s)) co_return std::nullopt;
    co_return std::optional<ServiceSocket>(std::move(s));
  };
  auto joined = varo::spawn(rt.executor(), join_first());
  ASSERT_TRUE(wait_event(events, [&](const HostEvent& e) {
    auto* r = e.get<HostEvent::PairingRequest>();
    return r && r->device_id == device_hex && r->name == "Tablet";
  }));
  host->approve_pairing(device_hex);
  ASSERT_TRUE(joined.join_blocking_for(10s));
  auto sock = joined.take_result();
  ASSERT_TRUE(sock && sock->has_value());
  ASSERT_TRUE(rt.block_on(first->open(rt.executor(), std::move(**sock), me)));

  // Paired comes before Session.
  std::vector<std::string> order;
  ASSERT_TRUE(wait_event(events, [&](const HostEvent& e) {
    if (auto* p = e.get<HostEvent::Paired>()) {
      EXPECT_EQ(p->device_id, device_hex);
      EXPECT_EQ(p->name, "Tablet");
      order.push_back("paired");
    }
    if (e.get<HostEvent::Session>()) order.push_back("session");
    return !order.empty() && order.back() == "session";
  }));
  EXPECT_EQ(order, (std::vector<std::string>{"paired", "session"}));
  EXPECT_TRUE(varo::testkit::wait_until([&] { return log.has("paired device " + id8); }));
  EXPECT_TRUE(varo::testkit::wait_until([&] { return log.has("session with " + id8 + " open"); }));
  EXPECT_EQ(host->status().sessions, 1u);

  // The same device again: its older session is closed with code 3.
  auto second = std::make_unique<QuicClient>();
  second->id = Identity::from_secret(first->id.secret().view()).value();
  ASSERT_TRUE(rt.block_on(second->connect(rt.executor(), *base, me)));
  auto old_end = rt.block_on(first->closed());
  ASSERT_TRUE(old_end);
  EXPECT_EQ(old_end->code, 3u);
  EXPECT_EQ(old_end->reason, "replaced by a newer session");
  EXPECT_TRUE(varo::testkit::wait_until([&] { return log.has("session with " + id8 + " ended"); }));

  // Shutdown closes the live session with code 4.
  host->shutdown();
  auto last_end = rt.block_on(second->closed());
  ASSERT_TRUE(last_end);
  EXPECT_EQ(last_end->code, 4u);
  EXPECT_EQ(last_end->reason, "host shut down");
  EXPECT_TRUE(varo::testkit::wait_until([&] { return log.has("host stopped"); }));
  rt.block_on(first->finish());
  rt.block_on(second->finish());
}

TEST_F(HostInRoom, WrongControlStreamAndForgottenDeviceAreClosed) {
  auto client = std::make_unique<QuicClient>();
  config.secret = Bytes(32, 7);
  config.name = "Desk PC";
  config.paired = {{client->id.device_id().hex(), "Tablet"}};
  ASSERT_NO_FATAL_FAILURE(start_host());
  const DeviceId me = host->device_id();
  const std::string id8 = host::id8(client->id.device_id());
  ASSERT_TRUE(wait_event(events, in_room));

  // A first byte other than the marker: closed with 1 "no control stream".
  client->marker = 0xD0;
  ASSERT_TRUE(rt.block_on(client->connect(rt.executor(), *base, me)));
  auto end = rt.block_on(client->closed());
  ASSERT_TRUE(end);
  EXPECT_EQ(end->code, 1u);
  EXPECT_EQ(end->reason, "no control stream");
  EXPECT_TRUE(varo::testkit::wait_until([&] { return log.has("session with " + id8 + " failed: no control stream"); }));

  // A live session of a device that is then forgotten: closed with 2 "no longer paired".
  auto again = std::make_unique<QuicClient>();
  again->id = Identity::from_secret(client->id.secret().view()).value();
  ASSERT_TRUE(rt.block_on(again->connect(rt.executor(), *base, me)));
  ASSERT_TRUE(wait_event(events, [](const HostEvent& e) { return e.get<HostEvent::Session>() != nullptr; }));
  host->set_paired({});
  end = rt.block_on(again->closed());
  ASSERT_TRUE(end);
  EXPECT_EQ(end->code, 2u);
  EXPECT_EQ(end->reason, "no longer paired");
  EXPECT_TRUE(varo::testkit::wait_until([&] { return host->status().sessions == 0; }));
  host->shutdown();
  EXPECT_TRUE(varo::testkit::wait_until([&] { return log.has("host stopped"); }));
  rt.block_on(client->finish());
  rt.block_on(again->finish());
}

// With no direct path answering, each session's path task offers the host's candidates again
// once the configured path time limit has passed since its last offer (not after 15 s).
TEST_F(HostInRoom, PathTaskOffersCandidatesAgainAfterThePathTimeLimit) {
  auto client = std::make_unique<QuicClient>();
  clock.emplace(std::chrono::system_clock::now());
  config.secret = Bytes(32, 3);
  config.paired = {{client->id.device_id().hex(), "Tablet"}};
  config.force_relay = false;
  config.loopback_only = true;
  config.allow_loopback = true;
  config.path_time_limit = 4s;
  config.clock = &*clock;
  ASSERT_NO_FATAL_FAILURE(start_host());
  const DeviceId me = host->device_id();
  ASSERT_TRUE(wait_event(events, in_room));
  ASSERT_TRUE(rt.block_on(client->connect(rt.executor(), *base, me)));
  ASSERT_TRUE(wait_event(events, [](const HostEvent& e) { return e.get<HostEvent::Session>() != nullptr; }));
  ASSERT_TRUE(varo::testkit::wait_until([&] { return client->rounds().size() == 1; }));

  auto step = [&](int quarter_seconds) {
    for (int i = 0; i < quarter_seconds; ++i) {
      clock->advance(250ms);
      std::this_thread::sleep_for(20ms);
    }
  };
  step(15);  // 3.75 s after the first offer
  EXPECT_EQ(client->rounds(), std::vector<std::uint64_t>{1});
  step(2);  // 4.25 s
  EXPECT_TRUE(varo::testkit::wait_until([&] { return client->rounds().size() == 2; }, 5s));
  EXPECT_EQ(client->rounds(), (std::vector<std::uint64_t>{1, 2}));

  host->shutdown();
  // The stop's waits run on this clock.
  for (int i = 0; i < 40 && !log.has("host stopped"); ++i) step(1);
  EXPECT_TRUE(log.has("host stopped"));
  rt.block_on(client->finish());
}

TEST_F(HostInRoom, RefusedAuthorizationRetriesEveryMinute) {
  // A clock a day behind signs authorizations the service no longer takes.
  clock.emplace(std::chrono::system_clock::now() - 24h);
  config.secret = Bytes(32, 9);
  config.clock = &*clock;
  ASSERT_NO_FATAL_FAILURE(start_host());
  ASSERT_TRUE(wait_event(events, [](const HostEvent& e) {
    return is_status(e, [](const HostStatus& s) { return s.service_error == "forbidden" && !s.service_connected; });
  }));
  const std::string line = "the service refused the host's signed authorization (is the clock right?)";
  EXPECT_EQ(log.count(line), 1u);
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(59s);
  EXPECT_EQ(log.count(line), 1u);
  clock->advance(1s);
  EXPECT_TRUE(varo::testkit::wait_until([&] { return log.count(line) == 2; }));
  EXPECT_EQ(host->status().service_error, "forbidden");

  host->shutdown();
  ASSERT_TRUE(clock->wait_for_sleepers(2));  // the minute's wait and the stop's 250 ms
  clock->advance(250ms);
  EXPECT_TRUE(varo::testkit::wait_until([&] { return log.has("host stopped"); }));
}

TEST_F(HostInRoom, QuicAttemptThatStallsFailsOnTime) {
  auto client = std::make_unique<QuicClient>();
  config.secret = Bytes(32, 5);
  config.paired = {{client->id.device_id().hex(), "Tablet"}};
  config.connect_wait = 300ms;
  ASSERT_NO_FATAL_FAILURE(start_host());
  const DeviceId me = host->device_id();
  ASSERT_TRUE(wait_event(events, in_room));

  // Only the client's first QUIC packet reaches the host; nothing follows it.
  ServiceSocket sock;
  auto join = [&]() -> varo::awaitable<bool> { co_return co_await client->join(*base, me, &sock); };
  ASSERT_TRUE(rt.block_on(join()));
  RelayQueue relay(kRelayQueueSize);
  auto mux = Mux::bind(rt.executor(), std::nullopt, relay);
  ASSERT_TRUE(mux);
  auto link = std::make_shared<MuxLink>(client_link_address());
  (*mux)->add_link(link);
  (*mux)->set_relay_peer(link, RelayPeer::bare());
  auto endpoint = std::make_shared<quic::Endpoint>(rt.executor(), *mux);
  auto tls = identity::client_tls_config(client->id, me);
  ASSERT_TRUE(tls);
  auto attempt = varo::spawn(rt.executor(), endpoint->connect(client_link_address(), *tls));
  ASSERT_TRUE(varo::testkit::wait_until([&] { return relay.size() >= 1; }));
  auto first = relay.try_receive();
  ASSERT_TRUE(first);
  std::vector<RelayPacket> one{*first};
  auto frames = relay::pack_frames(one);
  ASSERT_EQ(frames.size(), 1u);
  auto send = [&]() -> varo::awaitable<bool> { co_return bool(co_await sock.send_binary(frames[0])); };
  ASSERT_TRUE(rt.block_on(send()));

  const std::string id8 = host::id8(client->id.device_id());
  EXPECT_TRUE(varo::testkit::wait_until([&] { return log.has("session with " + id8 + " failed: handshake timed out"); }));
  // Still in the room: the link stays and may be handshaken again.
  auto links = host->links();
  ASSERT_EQ(links.size(), 1u);
  EXPECT_FALSE(links[0]->handshaking.load());
  EXPECT_EQ(log.count("session with " + id8), 1u);
  attempt.abort();
  auto shut = [&]() -> varo::awaitable<void> {
    (void)co_await varo::race(endpoint->shut_down(0, "done"), varo::real_clock().sleep_for(3s));
  };
  rt.block_on(shut());
  host->shutdown();
  EXPECT_TRUE(varo::testkit::wait_until([&] { return log.has("host stopped"); }));
}

TEST(HostStart, RefusesBadSecretAndAddress) {
  varo::Runtime rt(1, "varopane-link");
  HostConfig c;
  c.service_url = "http://127.0.0.1:1";
  c.secret = Bytes(31, 1);
  c.force_relay = true;
  auto r = Host::start(rt.executor(), c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "invalid: an identity secret is 32 bytes");
  c.secret = Bytes(32, 1);
  c.service_url = "http://example.com";
  auto u = Host::start(rt.executor(), c);
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error(), signal::check_service_url(c.service_url).error());
}

}  // namespace
}  // namespace varolink
