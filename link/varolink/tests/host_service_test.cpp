// A host in its room at a real varopane-signal on loopback: scripted members that sign their
// hellos with real identities get the host's welcome or reject, and a second host with the
// same identity takes the room from the first.
#include "varolink/host.h"

#include "base/async.h"
#include "base/log.h"
#include "testkit/signal_service.h"
#include "varolink/identity.h"
#include "varolink/service_socket.h"
#include "varolink/signal.h"
#include "varolink/util.h"
#include "varolink/wire.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

namespace varolink {
namespace {

using namespace std::chrono_literals;
using varo::testkit::SignalService;

// Uses the system clock because the time goes into a signed hello as milliseconds since the epoch;
// a steady clock has no such fixed origin.
std::uint64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Waits for an event that satisfies `want`, dropping the others; false after `limit`.
bool wait_event(varo::Channel<HostEvent>& events, const std::function<bool(const HostEvent&)>& want,
                std::chrono::milliseconds limit = 10s) {
  // One deadline covers the whole wait, so a stream of unwanted events cannot extend it.
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    auto e = events.receive_blocking_for(left);
    if (!e) return false;
    // Events read on the way are gone for later waits, so a test must wait for things in the order
    // they happen.
    if (want(*e)) return true;
  }
}

bool is_status(const HostEvent& e, const std::function<bool(const HostStatus&)>& want) {
  // The pointer is null when the event is of another kind, and that counts as no match.
  auto* s = e.get<HostEvent::Status>();
  return s && want(s->status);
}

// A room member that says hello and reports what came back: the host's verdict, and whether
// the service then closed its socket (a kick).
struct Member {
  // Every member gets its own new identity, so one that is not listed in the host's config is
  // unknown to it.
  Identity id = Identity::generate();
  wire::HostReply reply;
  bool closed_after = false;
};

// The coroutine writes through the raw pointer, so the member must outlive it; the tests ensure
// this by running it under block_on. The address and host id are taken by value and live in the
// coroutine itself.
varo::awaitable<void> say_hello(signal::Url base, DeviceId host, Member* m) {
  auto c = co_await signal::connect_timeout(signal::room_url(base, util::room_id(host.bytes()), true), std::nullopt);
  EXPECT_TRUE(c) << (c ? "" : c.error().describe());
  // An ASSERT would use a plain return, which a coroutine does not allow, so the failure is
  // recorded above and the exit is written out here.
  if (!c) co_return;
  auto nonce = util::random_bytes<16>();
  auto hello = identity::sign_hello(m->id, host, "Tablet", nonce, now_ms(), std::nullopt, false);
  EXPECT_TRUE(co_await c->send_text(wire::msg_to_host(wire::Signal(hello))));
  for (;;) {
    ServiceFrame f = co_await c->next_frame();
    if (f.kind == ServiceFrame::Kind::Close || f.kind == ServiceFrame::Kind::End) {
      // A close counts only after a verdict; a socket lost before any reply leaves this false.
      m->closed_after = m->reply.kind != wire::HostReply::Kind::Ignored;
      co_return;
    }
    if (f.kind != ServiceFrame::Kind::Text) continue;
    auto frame = wire::FromService::read(f.data);
    if (!frame || !frame->get<wire::Msg>()) continue;
    auto signal = wire::signal_from_value(frame->get<wire::Msg>()->data);
    if (!signal) continue;
    // The same nonce that was signed into the hello is passed in to check the reply. After a
    // rejection the loop reads on, so the coroutine returns only once the socket closes.
    m->reply = wire::verify_host_reply(host, m->id.device_id(), nonce, *signal);
    if (m->reply.kind == wire::HostReply::Kind::Welcome) co_return;  // admitted: stays
  }
}

// The order matters: both members need the first host in the room, so the second host starts only
// after they are done.
TEST(HostInRoom, WelcomesPairedRejectsOthersAndIsReplaced) {
  SignalService svc({varo::testkit::signal_service_binary(), std::nullopt, std::nullopt, {}});
  ASSERT_TRUE(svc.started()) << svc.output();
  auto base = signal::check_service_url(svc.url());
  ASSERT_TRUE(base);
  // Set up before the host starts, or its first log line would be missed.
  varo::log::Capture log;
  varo::Runtime rt(2, "varopane-link");

  Member paired, stranger;
  // Drawn once and used by both config() calls, which is what gives the two hosts the same
  // identity.
  auto secret = util::random_bytes<32>();
  auto config = [&] {
    HostConfig c;
    c.service_url = svc.url();
    c.secret.assign(secret.begin(), secret.end());
    c.name = "Desk PC";
    c.paired = {{paired.id.device_id().hex(), "Tablet"}};
    c.force_relay = true;
    return c;
  };
  auto first = Host::start(rt.executor(), config());
  ASSERT_TRUE(first) << first.error().text();
  auto [host, events] = *first;
  const DeviceId me = host->device_id();
  EXPECT_TRUE(log.has("host " + host::id8(me) + " starting"));
  // The members must not say hello before the host is connected, or nobody would be in the room to
  // answer.
  ASSERT_TRUE(wait_event(events, [](const HostEvent& e) {
    return is_status(e, [](const HostStatus& s) { return s.service_connected && !s.service_error; });
  }));
  EXPECT_TRUE(log.has("connected to the service"));

  rt.block_on(say_hello(*base, me, &paired));
  EXPECT_EQ(paired.reply.kind, wire::HostReply::Kind::Welcome);
  EXPECT_EQ(paired.reply.text, "Desk PC");
  EXPECT_TRUE(log.has("welcomed device " + host::id8(paired.id.device_id())));

  rt.block_on(say_hello(*base, me, &stranger));
  EXPECT_EQ(stranger.reply.kind, wire::HostReply::Kind::Rejected);
  EXPECT_EQ(stranger.reply.text, "not_paired");
  EXPECT_TRUE(stranger.closed_after);  // kicked from the room
  EXPECT_TRUE(log.has("rejected device " + host::id8(stranger.id.device_id()) + " (not_paired)"));

  // Another host with the same identity takes the room: the first stops trying for good.
  auto second = Host::start(rt.executor(), config());
  ASSERT_TRUE(second);
  // These are still the first host's events; the second host's are not read.
  ASSERT_TRUE(wait_event(events, [](const HostEvent& e) {
    return is_status(e, [](const HostStatus& s) { return !s.service_connected && s.service_error == "replaced"; });
  }));
  // Exactly one line: a second one would mean the host had tried the room again.
  EXPECT_EQ(log.count("another host with this identity took the room: stopped"), 1u);

  second->first->shutdown();
  host->shutdown();
  // The repeated call must add nothing: the check below expects one line for each of the two
  // hosts.
  host->shutdown();
  EXPECT_TRUE(varo::testkit::wait_until([&] { return log.count("host stopped") == 2; }));
}

TEST(HostInRoom, StartRefusesBadSecretAndAddress) {
  varo::Runtime rt(1, "varopane-link");
  HostConfig c;
  c.service_url = "http://127.0.0.1:1";
  // One byte short of the 32 required.
  c.secret = Bytes(31, 1);
  c.force_relay = true;
  auto r = Host::start(rt.executor(), c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "invalid: an identity secret is 32 bytes");
  // Now the secret has the right length, so the address alone can cause the refusal.
  c.secret = Bytes(32, 1);
  c.service_url = "http://example.com";
  auto u = Host::start(rt.executor(), c);
  ASSERT_FALSE(u);
  // Compared with the checker's own error, so the test does not depend on its wording.
  EXPECT_EQ(u.error(), signal::check_service_url(c.service_url).error());
}

}  // namespace
}  // namespace varolink
