// The host's admission of room members: the hello decision table, the pairing window with its
// approval, denial and time-outs, the room's kick rules and the status events, on a virtual
// clock with clients that sign their hellos with real identities.
#include "link/roles/host.h"

#include "base/async.h"
#include "base/clock.h"
#include "base/json.h"
#include "base/log.h"
#include "testkit/testkit.h"
#include "link/identity/identity.h"
#include "link/net/mux.h"
#include "link/roles/pairing.h"
#include "link/identity/hex.h"
#include "link/identity/random.h"
#include "link/identity/derived_ids.h"
#include "link/identity/wire.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

namespace varolink {
namespace {

using namespace std::chrono_literals;

// What the host put on its outbox, read back: the frame kind, its peer and, for msg frames,
// the host's reply as the client judges it.
struct Sent {
  std::string t;
  std::string peer;
  std::optional<wire::Signal> signal;
};

Sent read_frame(const std::string& text) {
  auto v = varo::json::parse(text);
  EXPECT_TRUE(v) << text;
  Sent s;
  if (!v) return s;
  if (auto* t = v->find("t")) s.t = *t->if_string();
  if (auto* p = v->find("peer")) s.peer = *p->if_string();
  if (auto* d = v->find("data")) s.signal = wire::signal_from_value(*d);
  return s;
}

struct Client {
  Identity id = Identity::generate();
  std::string name = "Laptop";

  wire::Hello hello(const DeviceId& host, std::uint64_t ts, std::optional<std::array<std::uint8_t, 32>> pair = {},
                    bool resume = false) {
    last_nonce = crypto::random_bytes<16>();
    return identity::sign_hello(id, host, name, last_nonce, ts, pair, resume);
  }
  std::array<std::uint8_t, 16> last_nonce{};
};

class HostFixture : public ::testing::Test {
 protected:
  void SetUp() override { make_host({}); }

  void make_host(PairedList paired, bool auto_approve = false) {
    host.reset();
    auto mux = Mux::bind(rt.executor(), std::nullopt, RelayQueue(kRelayQueueSize), clock);
    ASSERT_TRUE(mux);
    HostConfig config;
    config.service_url = " http://127.0.0.1:1 ";
    config.name = "Desk PC";
    config.paired = std::move(paired);
    config.auto_approve_pairing = auto_approve;
    config.pairing_window = 600s;
    config.pairing_request_timeout = 60s;
    config.clock = &clock;
    auto identity = std::make_shared<Identity>(Identity::generate());
    auto [h, ev] = Host::assemble(std::move(config), HostParts{rt.executor(), identity, *mux});
    host = h;
    events = ev;
  }

  std::uint64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock.wall_now().time_since_epoch()).count();
  }

  static std::string peer_text(std::uint32_t n) { return fmt::format("{:08x}", n); }
  static wire::PeerNumber peer_of(std::uint32_t n) { return *hex::hex_u32(peer_text(n)); }

  void join(std::uint32_t peer) { host->handle_frame(fmt::format(R"({{"t":"join","peer":"{}"}})", peer_text(peer))); }
  void leave(std::uint32_t peer) { host->handle_frame(fmt::format(R"({{"t":"leave","peer":"{}"}})", peer_text(peer))); }
  void say(std::uint32_t peer, const wire::Hello& hello) {
    auto data = varo::json::write(wire::signal_to_value(wire::Signal(hello)));
    host->handle_frame(fmt::format(R"({{"t":"msg","peer":"{}","data":{}}})", peer_text(peer), data));
  }

  std::vector<Sent> drain() {
    std::vector<Sent> out;
    while (auto t = host->outbox().try_receive()) out.push_back(read_frame(*t));
    return out;
  }
  std::vector<HostEvent> drain_events() {
    std::vector<HostEvent> out;
    while (auto e = events.try_receive()) out.push_back(std::move(*e));
    return out;
  }

  // The client's verdict on the one msg frame among `sent`.
  wire::HostReply verdict(const std::vector<Sent>& sent, Client& c) {
    for (const auto& s : sent)
      if (s.t == "msg" && s.signal) return wire::verify_host_reply(host->device_id(), c.id.device_id(), c.last_nonce, *s.signal);
    return {};
  }
  static std::vector<std::string> kinds(const std::vector<Sent>& sent) {
    std::vector<std::string> out;
    for (const auto& s : sent) out.push_back(s.t);
    return out;
  }

  std::array<std::uint8_t, 32> proof_from(const std::string& link_text, const Client& c) {
    auto link = pairing::parse_link(link_text);
    EXPECT_TRUE(link);
    return wire::pairing_proof(link->secret, host->device_id(), c.id.device_id());
  }

  // Advances the virtual clock once `sleepers` tasks are parked on it.
  void advance(varo::Clock::duration d, std::size_t sleepers) {
    ASSERT_TRUE(clock.wait_for_sleepers(sleepers));
    clock.advance(d);
  }

  varo::VirtualClock clock{std::chrono::system_clock::now()};
  // One thread: what the virtual clock wakes runs in the order it was woken, so a timer woken by
  // one advance has done its work before any timer the next advance wakes (a joiner's wait that
  // ends while a pairing request is pending must see it pending, not already timed out).
  varo::Runtime rt{1, "varopane-test"};
  std::shared_ptr<Host> host;
  varo::Channel<HostEvent> events;
  varo::log::Capture log;
};

TEST_F(HostFixture, HelloDecisionTable) {
  Client paired, stranger;
  make_host({{paired.id.device_id().hex(), "Laptop"}});
  const DeviceId& me = host->device_id();
  const std::string pid = host::id8(paired.id.device_id());
  const std::string sid = host::id8(stranger.id.device_id());

  struct Case {
    const char* what;
    std::function<wire::Hello()> hello;
    Client* client;
    wire::HostReply::Kind kind;
    std::string text;                 // host name or reject reason
    std::vector<std::string> frames;  // kinds of the frames sent
    std::string log_line;
  };
  std::uint32_t peer = 0x100;
  std::vector<Case> cases = {
      {"paired", [&] { return paired.hello(me, now_ms()); }, &paired, wire::HostReply::Kind::Welcome, "Desk PC",
       {"admit", "msg"}, "welcomed device " + pid},
      {"paired, exactly two minutes early", [&] { return paired.hello(me, now_ms() + 120000); }, &paired,
       wire::HostReply::Kind::Welcome, "Desk PC", {"admit", "msg"}, "welcomed device " + pid},
      {"unpaired", [&] { return stranger.hello(me, now_ms()); }, &stranger, wire::HostReply::Kind::Rejected,
       "not_paired", {"msg", "kick"}, "rejected device " + sid + " (not_paired)"},
      {"pairing proof without a window",
       [&] { return stranger.hello(me, now_ms(), std::array<std::uint8_t, 32>{}); }, &stranger,
       wire::HostReply::Kind::Rejected, "pairing_closed", {"msg", "kick"}, "rejected device " + sid + " (pairing_closed)"},
      {"wrong signature",
       [&] {
         auto h = paired.hello(me, now_ms());
         h.sig[0] = h.sig[0] == '0' ? '1' : '0';
         return h;
       },
       &paired, wire::HostReply::Kind::Ignored, "", {"kick"}, "ignored a hello (BadSignature)"},
      {"signed for another host", [&] { return paired.hello(stranger.id.device_id(), now_ms()); }, &paired,
       wire::HostReply::Kind::Ignored, "", {"kick"}, "ignored a hello (BadSignature)"},
      {"stale", [&] { return paired.hello(me, now_ms() - 120001); }, &paired, wire::HostReply::Kind::Ignored, "",
       {"kick"}, "ignored a hello (Stale)"},
      {"stale and wrongly signed: the signature is checked first",
       [&] {
         auto h = paired.hello(me, now_ms() - 120001);
         h.sig[0] = h.sig[0] == '0' ? '1' : '0';
         return h;
       },
       &paired, wire::HostReply::Kind::Ignored, "", {"kick"}, "ignored a hello (BadSignature)"},
      {"version 2",
       [&] {
         auto h = paired.hello(me, now_ms());
         h.v = 2;
         return h;
       },
       &paired, wire::HostReply::Kind::Ignored, "", {"kick"}, "ignored a hello (Malformed)"},
      {"short id",
       [&] {
         auto h = paired.hello(me, now_ms());
         h.id.pop_back();
         return h;
       },
       &paired, wire::HostReply::Kind::Ignored, "", {"kick"}, "ignored a hello (Malformed)"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    log.clear();
    ++peer;
    join(peer);
    say(peer, c.hello());
    auto sent = drain();
    EXPECT_EQ(kinds(sent), c.frames);
    for (const auto& s : sent) EXPECT_EQ(s.peer, peer_text(peer));
    auto v = verdict(sent, *c.client);
    EXPECT_EQ(v.kind, c.kind);
    EXPECT_EQ(v.text, c.text);
    EXPECT_TRUE(log.has(c.log_line)) << c.log_line;
  }
}

TEST_F(HostFixture, ReplayedAndRepeatedHellos) {
  Client c;
  make_host({{c.id.device_id().hex(), "Laptop"}});
  auto hello = c.hello(host->device_id(), now_ms());
  join(1);
  say(1, hello);
  EXPECT_EQ(kinds(drain()), (std::vector<std::string>{"admit", "msg"}));
  // The same member again: already accepted, dropped without a word.
  say(1, hello);
  EXPECT_TRUE(drain().empty());
  // Another member replaying the hello: refused and kicked.
  join(2);
  say(2, hello);
  auto sent = drain();
  EXPECT_EQ(kinds(sent), (std::vector<std::string>{"kick"}));
  EXPECT_TRUE(log.has("ignored a replayed hello"));
  // A hello from a member the room never announced gets nothing.
  say(3, c.hello(host->device_id(), now_ms()));
  EXPECT_TRUE(drain().empty());
  EXPECT_EQ(host->links().size(), 1u);

  // Resuming without an open session: "no_session" and a kick, without a log line.
  log.clear();
  join(4);
  say(4, c.hello(host->device_id(), now_ms(), std::nullopt, /*resume=*/true));
  auto resumed = drain();
  EXPECT_EQ(kinds(resumed), (std::vector<std::string>{"msg", "kick"}));
  EXPECT_EQ(verdict(resumed, c).text, "no_session");
  EXPECT_TRUE(log.events().empty());

  // The welcomed device never connects: its link goes after the device wait.
  advance(30s, 4);  // three joiner timers and the device timer
  EXPECT_TRUE(varo::testkit::wait_until([&] { return host->links().empty(); }));
}

TEST_F(HostFixture, LeaveAndLostServiceWithdrawTheRequest) {
  Client a, b;
  std::string link = host->open_pairing();
  join(1);
  say(1, a.hello(host->device_id(), now_ms(), proof_from(link, a)));
  ASSERT_TRUE(host->has_pending_request());
  (void)drain_events();
  leave(1);
  EXPECT_FALSE(host->has_pending_request());
  auto ev = drain_events();
  ASSERT_EQ(ev.size(), 1u);
  ASSERT_TRUE(ev[0].get<HostEvent::PairingEnded>());
  EXPECT_TRUE(drain().empty());  // no reject
  EXPECT_TRUE(host->status().pairing_open);

  // The claimant may ask again from a new member; the connection's end withdraws it too.
  join(2);
  say(2, a.hello(host->device_id(), now_ms(), proof_from(link, a)));
  ASSERT_TRUE(host->has_pending_request());
  (void)drain_events();
  host->forget_room();
  EXPECT_FALSE(host->has_pending_request());
  ev = drain_events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_TRUE(ev[0].get<HostEvent::PairingEnded>());
  // A hello from a member of the old room is dropped: the room is forgotten.
  say(2, a.hello(host->device_id(), now_ms(), proof_from(link, a)));
  EXPECT_TRUE(drain().empty());
  EXPECT_FALSE(host->has_pending_request());
}

TEST_F(HostFixture, PairingWindowApproveAndPairedEventOrder) {
  Client c;
  c.name = "  Pho\u202Ene\x07 ";
  std::string link = host->open_pairing();
  EXPECT_TRUE(link.starts_with("varopane://pair?v=1&host=" + host->device_id().hex() + "&secret="));
  EXPECT_TRUE(link.ends_with("&svc=http%3A%2F%2F127.0.0.1%3A1&name=Desk%20PC"));
  EXPECT_TRUE(host->status().pairing_open);
  join(7);
  say(7, c.hello(host->device_id(), now_ms(), proof_from(link, c)));
  EXPECT_TRUE(drain().empty());  // waits for the user's answer
  auto ev = drain_events();
  ASSERT_EQ(ev.size(), 2u);
  ASSERT_TRUE(ev[0].get<HostEvent::Status>());
  EXPECT_TRUE(ev[0].get<HostEvent::Status>()->status.pairing_open);
  auto* req = ev[1].get<HostEvent::PairingRequest>();
  ASSERT_TRUE(req);
  EXPECT_EQ(req->device_id, c.id.device_id().hex());
  EXPECT_EQ(req->name, "Phone");
  EXPECT_EQ(req->code, derived::pair_code(host->device_id().bytes(), c.id.device_id().bytes()));
  const std::string id8 = host::id8(c.id.device_id());
  EXPECT_TRUE(log.has("device " + id8 + " asks to pair: waiting for approval"));

  // The waiting member is never kicked by the joiner timer.
  advance(5s, 3);  // joiner timer, pairing window, pairing request
  EXPECT_TRUE(varo::testkit::wait_until([&] { return clock.sleeper_count() == 2; }));
  EXPECT_TRUE(drain().empty());

  host->approve_pairing("  " + c.id.device_id().hex() + "\n");
  auto sent = drain();
  EXPECT_EQ(kinds(sent), (std::vector<std::string>{"admit", "msg"}));
  EXPECT_EQ(verdict(sent, c).kind, wire::HostReply::Kind::Welcome);
  EXPECT_TRUE(log.has("pairing with " + id8 + " approved"));
  EXPECT_TRUE(log.has("welcomed device " + id8 + " (pairing)"));
  auto links = host->links();
  ASSERT_EQ(links.size(), 1u);
  EXPECT_TRUE(links[0]->pairing);
  EXPECT_EQ(links[0]->name, "Phone");
}

TEST_F(HostFixture, PairingDenyTimeoutAndContest) {
  Client a, b;
  std::string link = host->open_pairing();
  (void)drain_events();
  const std::string aid = host::id8(a.id.device_id());

  // A wrong proof while the window is open.
  join(1);
  say(1, a.hello(host->device_id(), now_ms(), std::array<std::uint8_t, 32>{}));
  auto sent = drain();
  EXPECT_EQ(verdict(sent, a).text, "bad_pairing");

  // A's request times out: "pairing_timeout", PairingEnded, the window keeps its claimant.
  join(2);
  say(2, a.hello(host->device_id(), now_ms(), proof_from(link, a)));
  ASSERT_TRUE(drain().empty());
  (void)drain_events();
  advance(5s, 4);  // two joiner timers, window, request: the refused member is kicked again
  ASSERT_TRUE(varo::testkit::wait_until([&] { return host->outbox().size() >= 1; }));
  sent = drain();
  EXPECT_EQ(kinds(sent), (std::vector<std::string>{"kick"}));
  EXPECT_EQ(sent[0].peer, peer_text(1));
  advance(55s, 2);
  ASSERT_TRUE(varo::testkit::wait_until([&] { return !host->has_pending_request(); }));
  ASSERT_TRUE(varo::testkit::wait_until([&] { return host->outbox().size() >= 2; }));
  sent = drain();
  EXPECT_EQ(kinds(sent), (std::vector<std::string>{"msg", "kick"}));
  EXPECT_EQ(verdict(sent, a).text, "pairing_timeout");
  EXPECT_TRUE(log.has("pairing request timed out"));
  auto ev = drain_events();
  ASSERT_FALSE(ev.empty());
  ASSERT_TRUE(ev[0].get<HostEvent::PairingEnded>());
  EXPECT_EQ(ev[0].get<HostEvent::PairingEnded>()->device_id, a.id.device_id().hex());

  // A asks again, then B presents the same link: contested, the window goes and A is refused.
  join(3);
  say(3, a.hello(host->device_id(), now_ms(), proof_from(link, a)));
  ASSERT_TRUE(host->has_pending_request());
  join(4);
  say(4, b.hello(host->device_id(), now_ms(), proof_from(link, b)));
  sent = drain();
  EXPECT_EQ(kinds(sent), (std::vector<std::string>{"msg", "kick", "msg", "kick"}));
  EXPECT_EQ(sent[0].peer, peer_text(4));
  EXPECT_EQ(verdict({sent[0]}, b).text, "pairing_contested");
  EXPECT_EQ(sent[2].peer, peer_text(3));
  EXPECT_EQ(verdict({sent[2]}, a).text, "pairing_contested");
  EXPECT_TRUE(log.has("device " + host::id8(b.id.device_id()) +
                      " presented a pairing link another device had claimed: pairing cancelled"));
  EXPECT_FALSE(host->status().pairing_open);

  // Deny: the device is refused and the whole window goes.
  link = host->open_pairing();
  join(5);
  say(5, a.hello(host->device_id(), now_ms(), proof_from(link, a)));
  (void)drain_events();
  host->deny_pairing(a.id.device_id().hex());
  sent = drain();
  EXPECT_EQ(verdict(sent, a).text, "pairing_denied");
  EXPECT_TRUE(log.has("pairing with " + aid + " denied"));
  ev = drain_events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_TRUE(ev[0].get<HostEvent::PairingEnded>());
  ASSERT_TRUE(ev[1].get<HostEvent::Status>());
  EXPECT_FALSE(ev[1].get<HostEvent::Status>()->status.pairing_open);
  join(6);
  say(6, b.hello(host->device_id(), now_ms(), proof_from(link, b)));
  EXPECT_EQ(verdict(drain(), b).text, "pairing_closed");
}

TEST_F(HostFixture, WindowTimesOutAndReopeningRevokesTheOldLink) {
  Client a;
  std::string first = host->open_pairing();
  join(1);
  say(1, a.hello(host->device_id(), now_ms(), proof_from(first, a)));
  ASSERT_TRUE(host->has_pending_request());
  std::string second = host->open_pairing();
  auto sent = drain();
  EXPECT_EQ(verdict(sent, a).text, "pairing_closed");  // the waiting device of the first window
  (void)drain_events();

  // The first window's timer leaves the second alone; the second's ends it.
  join(2);
  say(2, a.hello(host->device_id(), now_ms(), proof_from(first, a)));
  EXPECT_EQ(verdict(drain(), a).text, "bad_pairing");
  advance(600s, 5);  // both windows, the withdrawn request, two joiner timers
  ASSERT_TRUE(varo::testkit::wait_until([&] { return events.size() >= 1; }));
  auto ev = drain_events();
  ASSERT_TRUE(ev.back().get<HostEvent::Status>());
  EXPECT_FALSE(ev.back().get<HostEvent::Status>()->status.pairing_open);
  join(3);
  say(3, a.hello(host->device_id(), now_ms(), proof_from(second, a)));
  EXPECT_EQ(verdict(drain(), a).text, "pairing_closed");
}

TEST_F(HostFixture, AutoApprovalAndJoinerKick) {
  Client a;
  make_host({}, /*auto_approve=*/true);
  std::string link = host->open_pairing();
  join(1);
  say(1, a.hello(host->device_id(), now_ms(), proof_from(link, a)));
  auto sent = drain();
  EXPECT_EQ(kinds(sent), (std::vector<std::string>{"admit", "msg"}));
  EXPECT_EQ(verdict(sent, a).kind, wire::HostReply::Kind::Welcome);

  // A silent joiner is kicked after its wait; one that left is not.
  join(2);
  join(3);
  leave(3);
  advance(5s, 5);  // window, device timer, three joiner timers
  ASSERT_TRUE(varo::testkit::wait_until([&] { return host->outbox().size() >= 1; }));
  sent = drain();
  ASSERT_EQ(kinds(sent), (std::vector<std::string>{"kick"}));
  EXPECT_EQ(sent[0].peer, peer_text(2));
  EXPECT_TRUE(log.has("kicked a joiner without an accepted hello"));
}

TEST_F(HostFixture, AJoinersWaitKeepsItsHostWhenTheLastOwnerLetsGo) {
  // The runtime is held up while a member joins and the host's last owner lets go, so the
  // joiner's wait takes its first step after that: it must still have its host, which goes once
  // the wait has ended.
  std::promise<void> holding, go;
  boost::asio::post(rt.executor(), [&holding, done = go.get_future()]() mutable {
    holding.set_value();
    done.wait();
  });
  holding.get_future().wait();
  join(1);
  std::weak_ptr<Host> weak = host;
  host.reset();
  go.set_value();
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  EXPECT_FALSE(weak.expired());
  clock.advance(5s);
  EXPECT_TRUE(varo::testkit::wait_until([&] { return weak.expired(); }));
}

TEST_F(HostFixture, CandidatesGoToTheLinkAndStrangersAreKicked) {
  Client c;
  make_host({{c.id.device_id().hex(), "Laptop"}});
  join(1);
  say(1, c.hello(host->device_id(), now_ms()));
  (void)drain();
  auto links = host->links();
  ASSERT_EQ(links.size(), 1u);
  auto rx = links[0]->take_cand_queue_rx();
  ASSERT_TRUE(rx);
  EXPECT_FALSE(links[0]->take_cand_queue_rx());  // only one path task gets it

  auto cands = [&](std::uint32_t peer) {
    wire::Cands m;
    m.round = 2;
    m.list = {"192.0.2.1:5000"};
    m.mac = std::string(64, '0');
    auto data = varo::json::write(wire::signal_to_value(wire::Signal(m)));
    host->handle_frame(fmt::format(R"({{"t":"msg","peer":"{}","data":{}}})", peer_text(peer), data));
  };
  cands(1);
  auto got = rx->try_receive();
  ASSERT_TRUE(got);
  auto* sig = std::get_if<wire::Signal>(&*got);
  ASSERT_TRUE(sig && sig->get<wire::Cands>());
  EXPECT_EQ(sig->get<wire::Cands>()->round, 2u);
  EXPECT_TRUE(drain().empty());

  // A joiner without a link sending candidates, or anything unreadable, is kicked.
  join(2);
  cands(2);
  host->handle_frame(R"({"t":"msg","peer":"00000002","data":{"t":"welcome"}})");
  host->handle_frame(R"({"t":"surprise"})");
  EXPECT_EQ(kinds(drain()), (std::vector<std::string>{"kick", "kick"}));
  EXPECT_TRUE(log.has("ignored an unknown service frame"));

  // The member leaves: its link, with no connection yet, goes.
  leave(1);
  EXPECT_TRUE(host->links().empty());
}

TEST_F(HostFixture, StatusAndPairedSet) {
  auto ev = drain_events();
  EXPECT_TRUE(ev.empty());
  host->update_state();
  host->update_state();
  ev = drain_events();
  ASSERT_EQ(ev.size(), 1u);  // a second call without a change sends nothing
  Client a;
  host->set_paired({{"xyz", "Bad"}, {a.id.device_id().hex(), "Old"}, {" " + a.id.device_id().hex(), "New"}});
  EXPECT_EQ(log.count("ignored a paired device with a malformed id"), 1u);
  auto map = Host::load_paired({{a.id.device_id().hex(), "Old"}, {a.id.device_id().hex(), "New"}});
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map.begin()->second, "New");
  host->set_asleep(true);
  host->set_asleep(true);
  EXPECT_EQ(log.count("the computer is going to sleep"), 1u);
}

}  // namespace
}  // namespace varolink
