// The service's rules that members see: kicks, a host that leaves, oversized messages, the
// connection rate, and the command line. The service runs in-process on a loopback port.
#include "service/server.h"

#include "varolink/identity.h"
#include "varolink/service_socket.h"
#include "varolink/signal.h"
#include "varolink/util.h"
#include "varolink/wire.h"

#include <gtest/gtest.h>

#include <thread>

namespace varosignal {
namespace {

using namespace varolink;

// Whole seconds since the Unix epoch, read just before each host connects because the host's
// authorization is made for a moment in time.
std::uint64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A service on 127.0.0.1 and a free port, served by a thread of its own.
class Running {
 public:
  // If open fails, the failure is recorded and server_ stays null with no thread started.
  explicit Running(Options o = {}) {
    auto s = Server::open(o);
    EXPECT_TRUE(s) << (s ? "" : s.error().text());
    if (!s) return;
    server_ = std::move(*s);
    // The thread captures this, so the object must stay where it was built until the destructor
    // has joined.
    thread_ = std::thread([this] { server_->run(); });
  }
  ~Running() {
    // Without a server there is no thread, and joining one that never started would throw.
    if (!server_) return;
    // stop() has to come before join(): run() keeps serving until told to stop, so the join would
    // otherwise wait forever.
    server_->stop();
    thread_.join();
  }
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
    // With `text` set, a Close frame is skipped like any other non-text frame.
    if ((f.kind == ServiceFrame::Kind::Text) == text) co_return f;
    // End is handed back even to a caller that wants a text, as nothing can follow it; such
    // callers must check what they got.
    if (f.kind == ServiceFrame::Kind::End) co_return f;
  }
}

// `id` is derived from `host`, so `host` must stay declared first: members are initialised in that
// order.
struct Room {
  Identity host = Identity::generate();
  std::string id = util::room_id(host.device_id().bytes());
};

TEST(SignalService, KickAndHostLeavingCloseMembersWithTheirCodes) {
  Running svc;
  Room room;
  varo::Runtime rt(2, "test-service");
  rt.block_on([&]() -> varo::awaitable<void> {
    // The host connects before any member, since a join to a room without a host is refused with
    // 404. The last argument of room_url is false for the host and true for a member.
    auto h = co_await signal::connect_timeout(signal::room_url(svc.base(), room.id, false),
                                              identity::host_authorization(room.host, now_seconds()));
    EXPECT_TRUE(h);
    auto a = co_await signal::connect_timeout(signal::room_url(svc.base(), room.id, true), std::nullopt);
    auto b = co_await signal::connect_timeout(signal::room_url(svc.base(), room.id, true), std::nullopt);
    EXPECT_TRUE(a && b);
    // ASSERT macros use a plain return, which a coroutine may not contain, so checks here are
    // EXPECT followed by an explicit co_return.
    if (!h || !a || !b) co_return;
    auto joined = wire::FromService::read((co_await next_of(*a, true)).data);
    EXPECT_TRUE(joined && joined->get<wire::Joined>());
    if (!joined || !joined->get<wire::Joined>()) co_return;
    // The peer arrives as hex text; the kick takes it as a number, and the leave below is compared
    // after turning it back into hex.
    auto number = util::hex_u32(joined->get<wire::Joined>()->peer);
    EXPECT_TRUE(number);

    // The host kicks a: 4003; the host learns that a left.
    EXPECT_TRUE(co_await h->send_text(wire::kick(*number)));
    ServiceFrame kicked = co_await next_of(*a, false);
    EXPECT_EQ(kicked.kind, ServiceFrame::Kind::Close);
    EXPECT_EQ(kicked.code, std::optional<std::uint16_t>(4003));
    bool saw_leave = false;
    // The host may be sent other texts before the leave, such as news of the joins, so up to four
    // are read.
    for (int i = 0; i < 4 && !saw_leave; ++i) {
      auto f = wire::FromService::read((co_await next_of(*h, true)).data);
      if (f && f->get<wire::Leave>()) saw_leave = f->get<wire::Leave>()->peer == util::to_hex(*number);
    }
    EXPECT_TRUE(saw_leave);

    // The host goes: b, still waiting, is told the room has no host.
    h->close();
    // A code of 4000 and not 4003 also shows that kicking a left b connected.
    ServiceFrame gone = co_await next_of(*b, false);
    EXPECT_EQ(gone.kind, ServiceFrame::Kind::Close);
    EXPECT_EQ(gone.code, std::optional<std::uint16_t>(4000));
  }());
}

TEST(SignalService, MessageOverTheLimitClosesOnlyItsSender) {
  Options o;
  // Half of the 4096 bytes that a sends below, so a single message breaks the limit.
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
      // next_of returns a non-text here only at End; the comparison then fails and the loop still
      // stops.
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
  // The first three attempts use up the burst; the fourth finds nothing left unless about a second
  // has gone by.
  o.limits.connection_burst = 3;
  Running svc(o);
  varo::Runtime rt(1, "test-service");
  std::vector<ServiceError> refusals;
  for (int i = 0; i < 5; ++i) {
    // No host ever opens this room, so even an attempt within the rate ends in an error, and each
    // of the five yields a refusal to compare.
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

TEST(SignalService, PlainWebSocketOnlyOnLoopback) {
  Options o;
  // This address listens on every interface, and no certificate is set, so open itself must fail.
  o.address = "0.0.0.0";
  auto s = Server::open(o);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().text().find("loopback only"), std::string::npos);
}

TEST(SignalServiceOptions, ReadsTheCommandLine) {
  auto o = parse_options({"--address", "::1", "--port", "8080", "--members-per-room", "4"});
  ASSERT_TRUE(o);
  EXPECT_EQ(o->address, "::1");
  EXPECT_EQ(o->port, 8080);
  EXPECT_EQ(o->limits.members_per_room, 4u);
  struct Bad {
    std::vector<std::string> args;
    std::string says;
  };
  // 70000 is above the highest port, 65535; the lone --cert is well formed by itself and fails
  // only for want of its partner.
  for (const auto& bad : std::vector<Bad>{{{"--port", "70000"}, "--port takes a number"},
                                          {{"--port"}, "--port needs a value"},
                                          {{"--cert", "c.pem"}, "--cert and --key go together"},
                                          {{"--verbose"}, "unknown option"}}) {
    auto r = parse_options(bad.args);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find(bad.says), std::string::npos) << r.error().text();
  }
}

}  // namespace
}  // namespace varosignal
