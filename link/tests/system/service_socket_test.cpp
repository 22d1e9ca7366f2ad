// The service socket and its loop against the real varopane-signal on loopback (ws and wss with
// a test authority), and against small fake servers for what a real service never does.
#include "link/identity/identity.h"
#include "link/identity/hex.h"
#include "link/identity/random.h"
#include "link/identity/derived_ids.h"
#include "link/signal/wake_request.h"
#include "link/net/relay.h"
#include "link/signal/service_socket.h"
#include "link/signal/signal.h"
#include "link/signal/signal_run.h"
#include "link/identity/wire.h"

#include "service_tls.h"
#include "testkit/signal_service.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace varolink {
namespace {

using namespace std::chrono_literals;
using varo::testkit::SignalService;
namespace net = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;

// Wall-clock time rather than a steady clock, because the number goes into a signature that
// another process checks against its own time. A value 3600 seconds behind is expected to be
// turned away in the refusal test.
std::uint64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// EXPECT rather than ASSERT, since ASSERT returns without a value and this function has to return
// a Url. Addresses the tests mean to be refused must not come through here.
signal::Url base_of(const std::string& text) {
  auto u = signal::check_service_url(text);
  EXPECT_TRUE(u) << text;
  return *u;
}

// The room name follows from the host's device id, so a host can open only the room that belongs
// to its own key: a stranger's signature for this room gets 403 below.
std::string room_of(const Identity& host) { return derived::room_id(host.device_id().bytes()); }

// The next text frame that reads as a FromService, skipping keep-alive answers.
varo::awaitable<std::optional<wire::FromService>> next_service_frame(ServiceSocket& s) {
  // Text that does not parse as a FromService is skipped, and so is any frame that is neither text
  // nor an end. Close and End both give nullopt, so a caller cannot tell them apart here and must
  // read frames itself when the close code matters.
  for (;;) {
    ServiceFrame f = co_await s.next_frame();
    if (f.kind == ServiceFrame::Kind::Text) {
      auto r = wire::FromService::read(f.data);
      if (r) co_return std::move(*r);
      continue;
    }
    if (f.kind == ServiceFrame::Kind::Close || f.kind == ServiceFrame::Kind::End) co_return std::nullopt;
  }
}

// Members are destroyed in reverse order, so the service goes first and the directory given to the
// test authority goes last. Keep `dir` on top.
struct Service {
  varo::testkit::TempDir dir;
  std::optional<varo::testkit::TestAuthority> ca;
  std::unique_ptr<SignalService> svc;

  explicit Service(bool tls, std::vector<std::string> extra = {}) {
    SignalService::Config c;
    c.binary = varo::testkit::signal_service_binary();
    c.extra_args = std::move(extra);
    // The authority has to be trusted in this process before the first wss connection, so it
    // happens here and not in the tests. Without tls, `ca` stays empty and the service gets no
    // certificate.
    if (tls) {
      ca = varo::testkit::make_test_authority(dir.path());
      EXPECT_FALSE(ca->ca_pem.empty()) << "openssl could not make the test authority";
      signal::testing::trust_test_authority(ca->ca_text());
      c.cert = ca->cert_pem;
      c.key = ca->key_pem;
    }
    svc = std::make_unique<SignalService>(c);
    // A constructor cannot use ASSERT to stop the test, so a failed start is only recorded here.
    // That is why each test asserts started() again before it connects.
    EXPECT_TRUE(svc->started()) << svc->output();
  }
  signal::Url base() const { return base_of(svc->url()); }
};

// ---- two members through a room ---------------------------------------------------------------

class RoomTraffic : public ::testing::TestWithParam<bool> {};

// Runs once over ws and once over wss. The first half drives both sockets by hand, frame by frame;
// the second half gives them to run_socket and talks to them only through channels.
TEST_P(RoomTraffic, MembersExchangeMessagesAndRelayedPackets) {
  Service s(GetParam());
  ASSERT_TRUE(s.svc->started());
  Identity host = Identity::generate();
  std::string room = room_of(host);
  varo::Runtime rt(2, "test-signal");

  // The captures live in the lambda object, not in the coroutine's frame. This works because
  // block_on waits for the end within the same expression that holds the lambda; handing such a
  // lambda to something that returns early would leave the references dangling.
  rt.block_on([&]() -> varo::awaitable<void> {
    // The host has to come first: a member that asks for a room without a host is refused with
    // 404. The last argument of room_url is false for the host and true for a member, and the
    // member sends no authorization.
    auto h = co_await signal::connect_timeout(signal::room_url(s.base(), room, false),
                                              identity::host_authorization(host, now_seconds()));
    EXPECT_TRUE(h) << (h ? "" : h.error().text());
    // ASSERT expands to a plain return, which a coroutine may not contain. Inside these lambdas
    // each fatal check is therefore an EXPECT followed by co_return.
    if (!h) co_return;
    auto c = co_await signal::connect_timeout(signal::room_url(s.base(), room, true), std::nullopt);
    EXPECT_TRUE(c) << (c ? "" : c.error().text());
    if (!c) co_return;

    // One member's arrival produces two frames: Joined to the member itself and Join to the host.
    // Both must name the same peer, as that is how the host addresses its answers.
    auto joined = co_await next_service_frame(*c);
    EXPECT_TRUE(joined && joined->get<wire::Joined>());
    auto join = co_await next_service_frame(*h);
    EXPECT_TRUE(join && join->get<wire::Join>());
    if (!joined || !join || !join->get<wire::Join>() || !joined->get<wire::Joined>()) co_return;
    std::string peer = join->get<wire::Join>()->peer;
    EXPECT_EQ(peer, joined->get<wire::Joined>()->peer);
    // The peer travels as hex text in JSON but as four raw bytes in front of relayed packets, so
    // both forms are needed below.
    auto number = hex::hex_u32(peer);
    EXPECT_TRUE(number);
    if (!number) co_return;

    // A msg from the member reaches the host with the member's peer; the host's reaches it.
    varo::json::Value hello = varo::json::Value::object();
    // This object has the type of a candidates message but lacks its list and mac. It must still
    // come through unchanged, which shows that the service passes the data on without reading it
    // as a signal.
    hello.set("t", "cands");
    hello.set("round", 7);
    EXPECT_TRUE(co_await c->send_text(wire::msg_to_host(hello)));
    auto at_host = co_await next_service_frame(*h);
    EXPECT_TRUE(at_host && at_host->get<wire::Msg>());
    if (at_host && at_host->get<wire::Msg>()) {
      EXPECT_EQ(at_host->get<wire::Msg>()->peer, peer);
      EXPECT_EQ(varo::json::write(at_host->get<wire::Msg>()->data), varo::json::write(hello));
    }
    wire::Cands cands;
    cands.round = 3;
    cands.list = {"1.2.3.4:5"};
    cands.mac = "00";
    // The other direction uses a complete typed signal and reads it back with signal_from_value,
    // so writing and reading are both covered by the comparison.
    EXPECT_TRUE(co_await h->send_text(wire::msg_to_peer(*number, wire::Signal(cands))));
    auto at_member = co_await next_service_frame(*c);
    EXPECT_TRUE(at_member && at_member->get<wire::Msg>());
    if (at_member && at_member->get<wire::Msg>()) {
      auto sig = wire::signal_from_value(at_member->get<wire::Msg>()->data);
      EXPECT_TRUE(sig && sig->get<wire::Cands>() && *sig->get<wire::Cands>() == cands);
    }

    // Relayed packets, both ways, through each side's run_socket.
    varo::Channel<RelayPacket> host_relay(2048), member_relay(2048);
    varo::Channel<std::string> host_text, member_text;
    varo::Watch<bool> host_stop(false), member_stop(false);
    varo::Channel<std::string> at_host_bin, at_member_bin;
    auto ex = co_await net::this_coro::executor;
    // The handler keeps a copy of the channel, and copies share one queue: what is sent here comes
    // out of the outer variable's receive(). The bytes are copied into a string because a span
    // owns nothing.
    signal::BinaryHandler to_host = [at_host_bin](std::span<const std::uint8_t> b) mutable {
      at_host_bin.try_send(std::string(b.begin(), b.end()));
    };
    signal::BinaryHandler to_member = [at_member_bin](std::span<const std::uint8_t> b) mutable {
      at_member_bin.try_send(std::string(b.begin(), b.end()));
    };
    signal::TextHandler ignore = [](std::string_view) {};
    // The sockets are moved into the loops here, so `h` and `c` must not be used from this point
    // on. Anything further goes through the relay channels and the stop watches.
    auto host_run = signal::run_socket(std::move(*h), host_relay, host_text, host_stop, ignore, to_host);
    auto member_run = signal::run_socket(std::move(*c), member_relay, member_text, member_stop, ignore, to_member);
    auto host_loop = varo::spawn(ex, std::move(host_run));
    auto member_loop = varo::spawn(ex, std::move(member_run));
    member_relay.try_send(RelayPacket{{1, 2, 3}, RelayPeer::bare()});
    member_relay.try_send(RelayPacket{{4, 5}, RelayPeer::bare()});
    // Four peer bytes, then each packet behind a two-byte big-endian length: 00 03 01 02 03 and 00
    // 02 04 05. The explicit 9 is needed because the literal contains zero bytes, and a string
    // built without it would end at the first one.
    std::string expect_host = std::string(reinterpret_cast<const char*>(number->data()), 4) +
                              std::string("\x00\x03\x01\x02\x03\x00\x02\x04\x05", 9);
    std::string got;
    // In one frame that is 4 + 9 = 13 bytes. In two frames it is 4 + 5 = 9 and then 4 + 4 = 8, of
    // which the second prefix is cut off, so 9 + 4 = 13 again.
    while (got.size() < expect_host.size()) {
      auto m = co_await at_host_bin.receive();
      if (!m) break;
      // Two packets may leave in one frame or two; the prefix comes with each frame.
      got += got.empty() ? *m : m->substr(4);
    }
    EXPECT_EQ(got, expect_host);

    // The host has to name the member a packet is for, while the member sends its own as bare. The
    // received frame is parsed from its first byte, so no peer prefix may stand before the record
    // on the member's side.
    std::vector<std::uint8_t> big(1000, 0xab);
    host_relay.try_send(RelayPacket{big, RelayPeer::peer(*number)});
    auto m = co_await at_member_bin.receive();
    EXPECT_TRUE(m);
    if (m) {
      auto recs = relay::records(as_bytes(*m));
      EXPECT_EQ(recs.size(), 1u);
      if (recs.size() == 1) {
        EXPECT_TRUE(std::equal(recs[0].begin(), recs[0].end(), big.begin(), big.end()));
      }
    }

    member_stop.set(true);
    co_await member_loop.join();
    // The fallback in value_or is deliberately a different end from the expected one, so a loop
    // that left no result fails the comparison instead of passing. The other tests choose their
    // fallbacks the same way.
    EXPECT_EQ(member_loop.take_result().value_or(SocketEnd::ended(1)), SocketEnd::stopped());
    host_stop.set(true);
    co_await host_loop.join();
    EXPECT_EQ(host_loop.take_result().value_or(SocketEnd::ended(1)), SocketEnd::stopped());
  }());
}

TEST(ServiceProgram, EndsCleanlyOnSigterm) {
  Service s(false);
  ASSERT_TRUE(s.svc->started());
  // stop() gives the exit status, and 0 means the program handled the signal and left by itself.
  // The output is read after that, so the last line it wrote is included.
  EXPECT_EQ(s.svc->stop(), 0);
  EXPECT_NE(s.svc->output().find("shutting down"), std::string::npos) << s.svc->output();
}

INSTANTIATE_TEST_SUITE_P(OverWsAndWss, RoomTraffic, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Wss" : "Ws"; });

// ---- refusals from the real service -----------------------------------------------------------

TEST(ServiceRefusals, ReachTheSocketAsRefusedWithStatusAndCode) {
  // With room for a single member, the second one to connect already meets the limit.
  Service s(true, {"--members-per-room", "1"});
  ASSERT_TRUE(s.svc->started());
  Identity host = Identity::generate();
  Identity stranger = Identity::generate();
  std::string room = room_of(host);
  varo::Runtime rt(2, "test-signal");
  rt.block_on([&]() -> varo::awaitable<void> {
    // No host yet: 404 host_offline.
    auto r = co_await signal::connect_timeout(signal::room_url(s.base(), room, true), std::nullopt);
    EXPECT_FALSE(r);
    if (!r) {
      // The status and the code are checked first as the socket reports them, then as the link
      // error made from them. host_offline has an error of its own, whereas room_full below ends
      // up as text in a general rejection.
      EXPECT_EQ(r.error(), ServiceError::refused(404, "host_offline"));
      EXPECT_EQ(from_service_reply(r.error()), LinkError::host_offline());
    }

    // A host that signs for someone else's room, or signs nothing: 403.
    for (auto auth : {std::optional<std::string>(identity::host_authorization(stranger, now_seconds())),
                      std::optional<std::string>("VaroPane garbage"), std::optional<std::string>()}) {
      auto f = co_await signal::connect_timeout(signal::room_url(s.base(), room, false), auth);
      EXPECT_FALSE(f);
      if (!f) {
        EXPECT_EQ(f.error().status(), 403);
      }
    }
    // A signature from long ago does not open the room either.
    auto stale = co_await signal::connect_timeout(signal::room_url(s.base(), room, false),
                                                  identity::host_authorization(host, now_seconds() - 3600));
    // The right key signed this one, so the age of the timestamp is the sole difference from the
    // connection that succeeds next.
    EXPECT_FALSE(stale);

    // The owner gets in; one member fills the room; the next is told room_full.
    auto h = co_await signal::connect_timeout(signal::room_url(s.base(), room, false),
                                              identity::host_authorization(host, now_seconds()));
    // `h` and `first` stay in scope to the end of the coroutine on purpose: one keeps the room
    // open and the other keeps its only place taken while `second` tries.
    EXPECT_TRUE(h);
    auto first = co_await signal::connect_timeout(signal::room_url(s.base(), room, true), std::nullopt);
    EXPECT_TRUE(first);
    auto second = co_await signal::connect_timeout(signal::room_url(s.base(), room, true), std::nullopt);
    EXPECT_FALSE(second);
    if (!second) {
      EXPECT_EQ(second.error(), ServiceError::refused(429, "room_full"));
      EXPECT_EQ(from_service_reply(second.error()).text(), "rejected by the host: room_full");
    }
  }());
}

TEST(ServiceRefusals, ReplacedHostGets4001AndItsMembersAreEvicted) {
  Service s(false);
  ASSERT_TRUE(s.svc->started());
  Identity host = Identity::generate();
  std::string room = room_of(host);
  varo::Runtime rt(2, "test-signal");
  rt.block_on([&]() -> varo::awaitable<void> {
    auto first = co_await signal::connect_timeout(signal::room_url(s.base(), room, false),
                                                  identity::host_authorization(host, now_seconds()));
    EXPECT_TRUE(first);
    auto member = co_await signal::connect_timeout(signal::room_url(s.base(), room, true), std::nullopt);
    EXPECT_TRUE(member);
    if (!first || !member) co_return;
    EXPECT_TRUE(co_await next_service_frame(*member));  // joined
    auto ex = co_await net::this_coro::executor;
    varo::Watch<bool> stop(false);
    // The first host runs in its own loop so that it is reading when the replacement arrives and
    // can report the close code as its end. No handlers are given, as nothing but that end is
    // looked at.
    auto loop = varo::spawn(ex, signal::run_socket(std::move(*first), varo::Channel<RelayPacket>(16),
                                                   varo::Channel<std::string>(), stop, {}, {}));
    // The same identity connects again while its first connection is still up. The newcomer is let
    // in and the older one is closed with 4001.
    auto second = co_await signal::connect_timeout(signal::room_url(s.base(), room, false),
                                                   identity::host_authorization(host, now_seconds()));
    EXPECT_TRUE(second);
    co_await loop.join();
    EXPECT_EQ(loop.take_result().value_or(SocketEnd::stopped()), SocketEnd::ended(4001));
    ServiceFrame f;
    // Text frames may still be queued ahead of the close, so they are passed over. The member's
    // code is 4002, which sets an evicted member apart from a replaced host.
    do f = co_await member->next_frame();
    while (f.kind == ServiceFrame::Kind::Text);
    EXPECT_EQ(f.kind, ServiceFrame::Kind::Close);
    EXPECT_EQ(f.code, std::optional<std::uint16_t>(4002));
  }());
}

TEST(ServiceRefusals, TlsWithAnUntrustedCertificateIsUnreachable) {
  varo::testkit::TempDir dir;
  auto ca = varo::testkit::make_test_authority(dir.path());
  ASSERT_FALSE(ca.ca_pem.empty());
  // The "other" authority is never trusted.
  SignalService svc({varo::testkit::signal_service_binary(), ca.other_pem, ca.other_key, {}});
  ASSERT_TRUE(svc.started());
  varo::Runtime rt(1, "test-signal");
  // The room id only has to be well formed, since the connection fails in the TLS handshake before
  // any request for a room is sent.
  auto r = rt.block_on(signal::connect_timeout(signal::room_url(base_of(svc.url()), std::string(32, 'a'), true),
                                               std::nullopt));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ServiceError::Kind::Unreachable);
  // Only the start of the text is compared, because what follows describes the TLS failure itself
  // and is not fixed by this test.
  EXPECT_TRUE(r.error().detail().starts_with("TLS with localhost: ")) << r.error().text();
}

// ---- a fake server that answers the upgrade with fixed bytes ----------------------------------

// Accepts one connection, reads the request's head, writes `answer`, then holds the connection
// open until the client goes (or `hold` passes) - as a service that sends no length would.
// Every byte that came in is kept.
class RawServer {
 public:
  explicit RawServer(std::string answer, std::chrono::milliseconds hold = 5s)
      : acceptor_(ioc_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
    // Port 0 lets the system pick a free port, and the real number is read back here. The acceptor
    // already listens before the thread starts, so a client may connect at once and wait in the
    // backlog.
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this, answer, hold] {
      boost::system::error_code ec;
      tcp::socket s(ioc_);
      acceptor_.accept(s, ec);
      if (ec) return;
      accepted_ = true;
      char buf[4096];
      // A request head ends at the first empty line, and it may arrive in several pieces, so the
      // search covers everything received so far. The lock is taken after the blocking read, which
      // lets request() work while the server waits for bytes.
      for (;;) {
        std::size_t n = s.read_some(net::buffer(buf), ec);
        if (ec) return;
        std::lock_guard lk(mu_);
        received_.append(buf, n);
        if (received_.find("\r\n\r\n") != std::string::npos) break;
      }
      // An empty answer makes a server that takes the request and stays silent, which the time-out
      // test relies on.
      if (!answer.empty()) net::write(s, net::buffer(answer), ec);
      auto end = std::chrono::steady_clock::now() + hold;
      // Non-blocking reads let the loop look at its deadline between attempts. would_block means
      // nothing has come yet; any other error, such as the client closing, ends the hold early.
      s.non_blocking(true);
      while (std::chrono::steady_clock::now() < end) {
        std::size_t n = s.read_some(net::buffer(buf), ec);
        if (ec && ec != net::error::would_block) break;
        if (!ec) {
          std::lock_guard lk(mu_);
          received_.append(buf, n);
        }
        std::this_thread::sleep_for(5ms);
      }
    });
  }
  ~RawServer() { finish(); }
  std::uint16_t port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The request's head and anything after it, as far as it has come.
  std::string request() const {
    std::lock_guard lk(mu_);
    return received_;
  }
  // Stops accepting, waits for the connection to end; everything it received.
  std::string finish() {
    boost::system::error_code ec;
    acceptor_.close(ec);
    // A test may call finish() and the destructor calls it again, so the second call has to find
    // the thread already joined and skip it.
    if (thread_.joinable()) thread_.join();
    return request();
  }
  bool accepted() const { return accepted_; }

 private:
  net::io_context ioc_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  // The thread uses members declared after it. It is started in the constructor's body, when they
  // all exist, and joined by finish() before any is destroyed.
  std::thread thread_;
  mutable std::mutex mu_;
  std::string received_;
  std::atomic<bool> accepted_{false};
};

TEST(UpgradeRefusal, CodeComesFromTheBodyBytesThatCameWithTheHead) {
  struct Case {
    const char* name;
    std::string answer;
    ServiceError want;
  };
  const std::string json = R"({"error":"room_full"})";
  // The JSON text is 21 bytes long, which is the hexadecimal 15 of the chunked case. Where no code
  // can be read, the status still arrives with an empty code: plain text, an error that is the
  // number 5, a chunked body, no body.
  std::vector<Case> cases = {
      {"sized", "HTTP/1.1 429 Too Many Requests\r\nContent-Length: " + std::to_string(json.size()) + "\r\n\r\n" + json,
       ServiceError::refused(429, "room_full")},
      {"unsized, connection held open",
       "HTTP/1.1 429 Too Many Requests\r\nContent-Type: application/json\r\n\r\n" + json + "\n",
       ServiceError::refused(429, "room_full")},
      {"plain text", "HTTP/1.1 404 Not Found\r\nContent-Length: 12\r\n\r\nhost_offline", ServiceError::refused(404, "")},
      {"error not a string", "HTTP/1.1 404 Not Found\r\nContent-Length: 11\r\n\r\n{\"error\":5}",
       ServiceError::refused(404, "")},
      {"chunked", "HTTP/1.1 429 Too Many Requests\r\nTransfer-Encoding: chunked\r\n\r\n15\r\n" + json + "\r\n0\r\n\r\n",
       ServiceError::refused(429, "")},
      {"no body", "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", ServiceError::refused(403, "")},
  };
  varo::Runtime rt(1, "test-signal");
  for (const auto& c : cases) {
    // A RawServer takes one connection, so each case gets a new one. It holds the connection for 5
    // seconds by default, which is why an answer within 4 seconds proves that the client did not
    // wait for the end.
    RawServer server(c.answer);
    auto start = std::chrono::steady_clock::now();
    auto r = rt.block_on(signal::connect_timeout(
        signal::room_url(base_of(server.url()), std::string(32, 'a'), true), std::string("VaroWake x")));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.want) << c.name << ": " << r.error().text();
    // The answer is taken as it stands: nobody waits for the held connection to close.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s) << c.name;
    // The line breaks on both sides make this match a whole header line and not part of another
    // value. The server answers after it has the full head, so the request is complete by now.
    EXPECT_NE(server.request().find("\r\nAuthorization: VaroWake x\r\n"), std::string::npos) << server.request();
    EXPECT_EQ(server.request().find("User-Agent"), std::string::npos);
  }
}

TEST(UpgradeRefusal, BadAuthorizationIsRefusedBeforeTheRequest) {
  // The line break in the authorization value would start a header of its own if it were written
  // out. The hold is short because nothing is going to arrive.
  RawServer server("", 200ms);
  varo::Runtime rt(1, "test-signal");
  auto r = rt.block_on(signal::connect_timeout(signal::room_url(base_of(server.url()), std::string(32, 'a'), false),
                                               std::string("VaroPane a\nInjected: yes")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ServiceError::unreachable("bad authorization"));
  // The connection was made and dropped: not one byte of the request went out.
  EXPECT_TRUE(varo::testkit::wait_until([&] { return server.accepted(); }));
  // finish() rather than request(): it joins the thread first, so an empty string means no byte
  // came at all and not merely none so far. Acceptance is awaited before it, as finish() closes
  // the acceptor.
  EXPECT_EQ(server.finish(), "");
}

TEST(ConnectLimit, SilentUpgradeTimesOutAfterTenSecondsOnTheClock) {
  RawServer server("", 10s);
  varo::VirtualClock vc;
  varo::Runtime rt(1, "test-signal");
  // Spawned rather than run with block_on, because this thread has to move the clock while the
  // connection attempt waits.
  auto task = varo::spawn(rt.executor(), signal::connect_timeout(signal::room_url(base_of(server.url()),
                                                                                  std::string(32, 'a'), true),
                                                                 std::nullopt, vc));
  // The clock may move only once the time-out is registered with it; otherwise the 9 seconds would
  // pass before the limit began to count. The request is awaited too, so it is the upgrade that
  // stalls and not the TCP connection.
  ASSERT_TRUE(vc.wait_for_sleepers(1));
  ASSERT_TRUE(varo::testkit::wait_until([&] { return !server.request().empty(); }));
  vc.advance(9s);
  // Virtual time stands at 9 of 10 seconds. The 100 ms are real time, giving a task that ended too
  // early the chance to show it.
  EXPECT_FALSE(task.join_blocking_for(100ms));
  vc.advance(1s);
  ASSERT_TRUE(task.join_blocking_for(5s));
  auto r = task.take_result();
  // Two layers: the outer value says that the task finished with a result, the inner one that the
  // connection attempt failed.
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error(), ServiceError::timed_out());
  EXPECT_EQ(from_service_reply(r->error()).text(), "the service is unreachable: timed out");
}

// ---- a fake WebSocket service for the loop's own timing ---------------------------------------

// Upgrades one connection and reads until it ends, never sending anything of its own.
class SilentWsServer {
 public:
  SilentWsServer() : acceptor_(ioc_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] {
      boost::system::error_code ec;
      tcp::socket s(ioc_);
      acceptor_.accept(s, ec);
      if (ec) return;
      websocket::stream<tcp::socket> ws(std::move(s));
      ws.accept(ec);
      if (ec) return;
      for (;;) {
        boost::beast::flat_buffer b;
        ws.read(b, ec);
        // A close frame from the client comes out of read() as error::closed, with its code in
        // reason(). A connection that just drops gives another error and leaves close_seen_ false.
        if (ec) {
          if (ec == websocket::error::closed) {
            close_seen_ = true;
            close_code_ = static_cast<int>(ws.reason().code);
          }
          break;
        }
        // The keep-alive is an ordinary text message "ping", not a WebSocket ping frame. It is
        // counted and left unanswered, which is what makes this server silent.
        if (ws.got_text() && boost::beast::buffers_to_string(b.data()) == "ping") ++pings_;
      }
      // Set last, so a test that sees done_ can rely on close_seen_ and close_code_ being final.
      done_ = true;
    });
  }
  ~SilentWsServer() {
    boost::system::error_code ec;
    acceptor_.close(ec);
    // The thread leaves its read loop when the client's side ends, so this join waits for that.
    // Tests declare the server before the runtime and the socket, which are then destroyed first.
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::atomic<int> pings_{0};
  std::atomic<bool> close_seen_{false};
  // -1 stands for no close frame seen, because 0 is already the value of close_code::none.
  std::atomic<int> close_code_{-1};
  std::atomic<bool> done_{false};

 private:
  net::io_context ioc_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

TEST(RunSocket, SilentServiceEndsTheLoopAtTheSixtySecondTick) {
  SilentWsServer server;
  varo::VirtualClock vc;
  varo::Runtime rt(2, "test-signal");
  // The connection is made on the real clock. The virtual one is handed to run_socket alone, so
  // the first deadline is counted from `start`.
  auto sock = rt.block_on(signal::connect_timeout(signal::room_url(base_of(server.url()), std::string(32, 'a'), true),
                                                  std::nullopt));
  ASSERT_TRUE(sock);
  varo::Watch<bool> stop(false);
  auto start = vc.now();
  auto loop = varo::spawn(rt.executor(), signal::run_socket(std::move(*sock), varo::Channel<RelayPacket>(16),
                                                            varo::Channel<std::string>(), stop, {}, {}, vc));
  // Pings are due at 20 and 40 seconds. Each must reach the server before the clock moves on, and
  // the loop must be asleep again before the next step, or two ticks could run into one.
  for (int tick = 1; tick <= 2; ++tick) {
    ASSERT_TRUE(vc.wait_for_sleepers(1));
    EXPECT_EQ(vc.next_deadline() - start, tick * 20s);
    vc.advance(20s);
    ASSERT_TRUE(varo::testkit::wait_until([&] { return server.pings_ == tick; })) << tick;
  }
  ASSERT_TRUE(vc.wait_for_sleepers(1));
  EXPECT_FALSE(loop.is_finished());
  // This brings the clock to 60 seconds with nothing heard from the service. The loop ends without
  // a close code instead of sending a third ping, so the count stays at 2.
  vc.advance(20s);
  ASSERT_TRUE(loop.join_blocking_for(5s));
  EXPECT_EQ(loop.take_result().value_or(SocketEnd::stopped()), SocketEnd::ended());
  EXPECT_EQ(server.pings_, 2);
}

TEST(RunSocket, StopSendsACloseFrameWithoutACode) {
  SilentWsServer server;
  varo::Runtime rt(2, "test-signal");
  auto sock = rt.block_on(signal::connect_timeout(signal::room_url(base_of(server.url()), std::string(32, 'a'), true),
                                                  std::nullopt));
  ASSERT_TRUE(sock);
  varo::Watch<bool> stop(false);
  varo::Channel<std::string> text_out;
  auto loop = varo::spawn(rt.executor(), signal::run_socket(std::move(*sock), varo::Channel<RelayPacket>(16),
                                                            text_out, stop, {}, {}));
  text_out.close();  // a closed queue does not end the loop
  // The 200 ms are real time in which the loop could wrongly end because of the closed queue.
  EXPECT_FALSE(loop.join_blocking_for(200ms));
  stop.set(true);
  ASSERT_TRUE(loop.join_blocking_for(5s));
  EXPECT_EQ(loop.take_result().value_or(SocketEnd::ended()), SocketEnd::stopped());
  ASSERT_TRUE(varo::testkit::wait_until([&] { return server.done_.load(); }));
  EXPECT_TRUE(server.close_seen_);
  // The value none means that the close frame carried no code at all, which differs from a normal
  // closure with code 1000.
  EXPECT_EQ(server.close_code_, static_cast<int>(websocket::close_code::none));
}

// Upgrades one connection, sends `texts`, then closes with `code` once `binaries` binary
// messages have come in, noting their sizes.
class ScriptedWsServer {
 public:
  ScriptedWsServer(std::vector<std::string> texts, std::uint16_t code, int binaries)
      : acceptor_(ioc_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this, texts, code, binaries] {
      boost::system::error_code ec;
      tcp::socket s(ioc_);
      acceptor_.accept(s, ec);
      if (ec) return;
      websocket::stream<tcp::socket> ws(std::move(s));
      ws.accept(ec);
      for (const auto& t : texts) {
        ws.text(true);
        ws.write(net::buffer(t), ec);
      }
      // The thread reads the size without the lock because it is the only writer; the lock around
      // push_back is for sizes(), which runs on the test's thread. Text messages such as pings are
      // read but not counted.
      while (!ec && static_cast<int>(sizes_.size()) < binaries) {
        boost::beast::flat_buffer b;
        ws.read(b, ec);
        if (!ec && !ws.got_text()) {
          std::lock_guard lk(mu_);
          sizes_.push_back(b.size());
        }
      }
      // With `binaries` at 0 the close follows directly after the texts.
      ws.close(websocket::close_reason(code), ec);
      boost::beast::flat_buffer rest;
      while (!ec) ws.read(rest, ec);
    });
  }
  ~ScriptedWsServer() {
    boost::system::error_code ec;
    acceptor_.close(ec);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::size_t> sizes() {
    std::lock_guard lk(mu_);
    return sizes_;
  }

 private:
  net::io_context ioc_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::size_t> sizes_;
};

TEST(RunSocket, QueuedPacketsLeaveInBatchesOfAtMost256) {
  ScriptedWsServer server({}, 4001, 2);
  varo::Runtime rt(2, "test-signal");
  auto sock = rt.block_on(signal::connect_timeout(signal::room_url(base_of(server.url()), std::string(32, 'a'), true),
                                                  std::nullopt));
  ASSERT_TRUE(sock);
  varo::Channel<RelayPacket> relay_out(2048);
  // All 300 packets are queued before the loop starts, so the first batch can fill up. The
  // channel's capacity of 2048 leaves room for them, and none is refused here.
  for (int i = 0; i < 300; ++i) relay_out.try_send(RelayPacket{std::vector<std::uint8_t>(100, 7), RelayPeer::bare()});
  auto loop = varo::spawn(rt.executor(), signal::run_socket(std::move(*sock), relay_out, varo::Channel<std::string>(),
                                                            varo::Watch<bool>(false), {}, {}));
  ASSERT_TRUE(loop.join_blocking_for(10s));
  EXPECT_EQ(loop.take_result().value_or(SocketEnd::stopped()), SocketEnd::ended(4001));
  // Each packet takes 100 bytes plus a two-byte length, 102 in all, and bare packets carry no peer
  // prefix. The 300 leave as 256 and 44: messages of 26112 and 4488 bytes.
  EXPECT_EQ(server.sizes(), (std::vector<std::size_t>{256 * 102, 44 * 102}));
}

TEST(RunSocket, OnlyTheExactPongIsSwallowed) {
  ScriptedWsServer server({"pong", "pong ", "PONG", R"({"t":"leave","peer":"0a0b0c0d"})"}, 4001, 0);
  varo::Runtime rt(2, "test-signal");
  auto sock = rt.block_on(signal::connect_timeout(signal::room_url(base_of(server.url()), std::string(32, 'a'), true),
                                                  std::nullopt));
  ASSERT_TRUE(sock);
  std::mutex mu;
  std::vector<std::string> texts;
  // The handler runs on a runtime thread and writes to locals by reference, hence the mutex. The
  // loop is joined before the texts are compared, so none can be added later.
  signal::TextHandler on_text = [&](std::string_view t) {
    std::lock_guard lk(mu);
    texts.emplace_back(t);
  };
  auto loop = varo::spawn(rt.executor(), signal::run_socket(std::move(*sock), varo::Channel<RelayPacket>(16),
                                                            varo::Channel<std::string>(), varo::Watch<bool>(false),
                                                            on_text, {}));
  ASSERT_TRUE(loop.join_blocking_for(10s));
  EXPECT_EQ(loop.take_result().value_or(SocketEnd::stopped()), SocketEnd::ended(4001));
  EXPECT_EQ(close_code_text(4001), "Some(4001)");
  EXPECT_EQ(close_code_text(std::nullopt), "None");
  std::lock_guard lk(mu);
  EXPECT_EQ(texts, (std::vector<std::string>{"pong ", "PONG", R"({"t":"leave","peer":"0a0b0c0d"})"}));
}

// ---- waking through the service ---------------------------------------------------------------

TEST(WakeViaService, AnswersWhetherAWakeKeyListens) {
  Service s(false);
  ASSERT_TRUE(s.svc->started());
  std::array<std::uint8_t, 32> secret = crypto::random_bytes<32>();
  std::string token = derived::wake_token(secret);
  // The extra slashes check that a service address with trailing slashes still leads to the right
  // path.
  std::string svc = s.svc->url() + "//";
  varo::Runtime rt(2, "test-signal");
  rt.block_on([&]() -> varo::awaitable<void> {
    auto none = co_await wake_via_service(svc, token);
    // No listener is a successful answer that holds false, not an error; the check needs both
    // parts to tell the two apart.
    EXPECT_TRUE(none && !*none);
    co_return;

  }());

  // Wake keys listen on the wake id's channel, each with what it was given.
  const std::string id = *derived::wake_id(token);
  auto listen_key = wake_listen_key(token);
  ASSERT_TRUE(listen_key);
  // The listen key has the token's length but another value, and the same token gives the same key
  // each time. A wake key can thus be handed this value without learning the token.
  EXPECT_EQ(listen_key->size(), 64u);
  EXPECT_NE(*listen_key, token);
  EXPECT_EQ(wake_listen_key(token).value(), *listen_key);
  EXPECT_EQ(wake_listen_key(std::string(63, 'a')).error(), LinkError::invalid("a wake token is 64 hex digits"));
  net::io_context ioc;
  // Returns the stream by pointer because listening lasts only as long as the connection: the
  // caller has to keep the result. Only the handshake reports through `ec`; a failed connect
  // throws.
  auto listen = [&](const std::string& authorization, boost::system::error_code& ec) {
    auto ws = std::make_unique<websocket::stream<tcp::socket>>(ioc);
    ws->next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), s.svc->port()));
    // The decorator adds the header to the upgrade request, so it must be set before the
    // handshake.
    ws->set_option(websocket::stream_base::decorator(
        [authorization](websocket::request_type& req) { req.set(boost::beast::http::field::authorization, authorization); }));
    ws->handshake("127.0.0.1", "/v1/wake/" + id + "/listen", ec);
    return ws;
  };
  boost::system::error_code ec;
  auto key = listen("VaroWake " + *listen_key, ec);
  ASSERT_FALSE(ec) << ec.message();
  // Knowing the id is not enough to listen, and a guessed key (here the token itself, which a
  // wake key is never given) listens to nothing.
  listen("VaroWake " + id, ec);
  // upgrade_declined means that the service answered with something other than a switch to
  // WebSocket. The token in the next step does get a connection, so a wrong key shows only in what
  // it fails to hear.
  EXPECT_EQ(ec, websocket::error::upgrade_declined);
  auto guess = listen("VaroWake " + token, ec);
  ASSERT_FALSE(ec) << ec.message();

  auto told = rt.block_on(wake_via_service(svc, token));
  ASSERT_TRUE(told);
  EXPECT_TRUE(*told);
  boost::beast::flat_buffer b;
  key->read(b);
  EXPECT_EQ(boost::beast::buffers_to_string(b.data()), R"({"t":"wake"})");
  // The guess hears its own pong first: no wake came before it.
  guess->text(true);
  guess->write(net::buffer(std::string("ping")));
  boost::beast::flat_buffer g;
  guess->read(g);
  EXPECT_EQ(boost::beast::buffers_to_string(g.data()), "pong");

  // Another token's id is not this one's: the service will not tell its keys.
  std::string other = derived::wake_token(crypto::random_bytes<32>());
  // The right key is still listening at this point, so false here means that nobody listens for
  // this other token.
  auto wrong = rt.block_on(wake_via_service(svc, other));
  ASSERT_TRUE(wrong);
  EXPECT_FALSE(*wrong);
}

TEST(WakeViaService, RefusesBadAddressesAndTokensBeforeConnecting) {
  varo::Runtime rt(1, "test-signal");
  std::string token(64, 'a');
  auto bad_url = rt.block_on(wake_via_service("http://192.168.1.10:8080", token));
  ASSERT_FALSE(bad_url);
  EXPECT_EQ(bad_url.error().kind(), LinkError::Kind::Invalid);
  // The first token is one digit short. The second has the full 64 characters but ends in "g",
  // which is not a hex digit, so length and alphabet are both tested.
  for (std::string t : {std::string(63, 'a'), std::string(63, 'a') + "g"}) {
    auto bad = rt.block_on(wake_via_service("http://127.0.0.1:9", t));
    ASSERT_FALSE(bad);
    // The exact error matters: an attempt to connect would have failed with a different one, so
    // this shows that the token is checked first.
    EXPECT_EQ(bad.error(), LinkError::invalid("a wake token is 64 hex digits"));
  }
}

}  // namespace
}  // namespace varolink
