// The link end to end in three processes on loopback: varopane-signal, a host process running a
// Host, and this process as the client. Pairing through a pairing link, a session that starts on
// the relay and moves to the loopback path, traffic both ways, bye, refusals, a restarted service,
// a restarted host, and the link of the dead host's session rejoining beside the new one. Each
// step's time goes to the test log.
#include "link/roles/client.h"

#include "base/async.h"
#include "base/log.h"
#include "testkit/fork.h"
#include "testkit/signal_service.h"
#include "link/roles/host.h"
#include "link/identity/identity.h"
#include "link/roles/pairing.h"
#include "link/session/session.h"
#include "protocol/control.h"
#include "link/identity/random.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>

namespace varolink {
namespace {

using namespace std::chrono_literals;
using varo::testkit::Forked;
using varo::testkit::say;
using varo::testkit::SignalService;
using varo::testkit::wait_until;

std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

const std::string kBye = varoproto::ControlMessage(varoproto::ByeBody{"closed by the user"}).encode();

struct HostSetup {
  std::string service_url;
  Bytes secret;
  PairedList paired;
};

// The host's side of one session: echoes control messages (each answered with a frame as well)
// and datagrams, and reports what happened.
varo::awaitable<void> serve_session(std::shared_ptr<LinkSession> session, int report) {
  auto inbox = session->take_inbox();
  int frames = 0;
  for (;;) {
    auto next = inbox->receive();
    auto item = co_await std::move(next);
    if (!item) co_return;
    if (auto* c = std::get_if<Inbound::Control>(&item->item)) {
      const std::string text = text_of(c->bytes);
      if (text == kBye) {
        say(report, "bye");
        continue;
      }
      say(report, "control " + text);
      const Bytes echo = bytes_of("echo " + text);
      auto send = session->send_control(echo);
      (void)co_await std::move(send);
      const Bytes frame = bytes_of("frame " + std::to_string(++frames));
      (void)session->send_frame(frame, true);
    } else if (auto* d = std::get_if<Inbound::Datagram>(&item->item)) {
      session->send_datagram(d->bytes);
    } else if (auto* p = std::get_if<Inbound::Path>(&item->item)) {
      say(report, "path " + std::string(to_string(p->kind)));
    } else if (auto* e = std::get_if<Inbound::Ended>(&item->item)) {
      say(report, "ended " + e->reason);
    }
  }
}

// The host process: a Host in its room that saves newly paired devices and serves sessions.
void run_host(int report, const HostSetup& setup, bool pairing) {
  varo::Runtime rt(2, "varopane-link");
  HostConfig c;
  c.service_url = setup.service_url;
  c.secret = setup.secret;
  c.name = "Desk PC";
  c.paired = pairing ? PairedList{} : setup.paired;
  c.allow_loopback = true;
  c.loopback_only = true;
  c.auto_approve_pairing = pairing;
  auto started = Host::start(rt.executor(), c);
  if (!started) {
    say(report, "failed " + started.error().text());
    return;
  }
  auto [host, events] = *started;
  PairedList paired = c.paired;
  bool announced = false;
  std::vector<varo::Task<void>> sessions;
  for (;;) {
    auto e = events.receive_blocking();
    if (!e) return;
    if (auto* s = e->get<HostEvent::Status>()) {
      if (s->status.service_connected && !announced) {
        announced = true;
        say(report, pairing ? "link " + host->open_pairing() : "ready");
      }
    } else if (auto* p = e->get<HostEvent::Paired>()) {
      // What the host run does: the whole list back after each change.
      paired.push_back({p->device_id, p->name});
      host->set_paired(paired);
      say(report, "paired " + p->name);
    } else if (auto* s = e->get<HostEvent::Session>()) {
      say(report, "session");
      sessions.push_back(varo::spawn(rt.executor(), serve_session(s->session, report)));
    }
  }
}

// Forked before this process starts any thread: it starts and kills host processes on command,
// so that every host process comes from a process without threads.
void run_launcher(int commands, int report, const HostSetup& setup) {
  pid_t host = -1;
  auto stop_host = [&] {
    if (host <= 0) return;
    ::kill(host, SIGKILL);
    ::waitpid(host, nullptr, 0);
    host = -1;
  };
  std::FILE* in = ::fdopen(commands, "r");
  char line[64];
  while (in && std::fgets(line, sizeof line, in)) {
    const std::string command(line);
    if (command.rfind("start", 0) == 0) {
      stop_host();
      host = ::fork();
      if (host == 0) {
        run_host(report, setup, command == "start pair\n");
        ::_exit(0);
      }
    } else if (command.rfind("kill", 0) == 0) {
      stop_host();
      say(report, "killed");
    }
  }
  stop_host();
}

class ClientHostLink : public ::testing::Test {
 protected:
  void SetUp() override {
    started_ = last_step_ = std::chrono::steady_clock::now();
    svc = std::make_unique<SignalService>(SignalService::Config{varo::testkit::signal_service_binary(), {}, {}, {}});
    ASSERT_TRUE(svc->started()) << svc->output();
    auto secret = crypto::random_bytes<32>();
    setup.service_url = svc->url();
    setup.secret.assign(secret.begin(), secret.end());
    setup.paired = {{me.device_id().hex(), "Laptop"}};
    host_id = Identity::from_secret(setup.secret).value().device_id().hex();
    // A forked child has only the thread that forked it: a process whose threads (the blocking
    // pool's among them) already ran would hand its children a pool without threads.
    if (thread_count() > 1) GTEST_SKIP() << "needs a process of its own (as ctest runs each test)";
    int fds[2];
    // Close-on-exec, so that a service started later does not keep the command pipe open.
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    launcher = std::make_unique<Forked>([&](int report) {
      ::close(fds[1]);
      run_launcher(fds[0], report, setup);
    });
    ::close(fds[0]);
    commands_ = fds[1];
    rt = std::make_unique<varo::Runtime>(2, "varopane-link");
    step("service and launcher up");
  }

  void TearDown() override {
    // Sessions first: their links are released on the runtime, a second after each ends.
    for (auto& s : sessions_) s->close(CloseCode::ClosedByPeer, "bye");
    // A link on the test's clock is released as that clock moves.
    EXPECT_TRUE(wait_until([&] {
      stepped.advance(ClientLink::kReleaseDelay);
      return log.count("released the session's link") == sessions_.size();
    }));
    sessions_.clear();
    if (commands_ >= 0) ::close(commands_);
    if (launcher) launcher->wait(5s);
    rt.reset();
    RecordProperty("total_ms", std::to_string(ms_since(started_)));
  }

  static std::size_t thread_count() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
  }

  static long ms_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
  }

  void step(const std::string& name) {
    std::printf("step %-44s %6ld ms\n", name.c_str(), ms_since(last_step_));
    std::fflush(stdout);
    last_step_ = std::chrono::steady_clock::now();
  }

  void command(const std::string& text) {
    const std::string line = text + "\n";
    ASSERT_EQ(::write(commands_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }

  // The next report line that starts with `prefix` (earlier ones that did not match are kept
  // for later calls); empty when none came within `limit`.
  std::string host_line(const std::string& prefix, std::chrono::milliseconds limit = 10s) {
    for (auto it = lines_.begin(); it != lines_.end(); ++it) {
      if (it->rfind(prefix, 0) == 0) {
        std::string found = *it;
        lines_.erase(it);
        return found;
      }
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      std::string line = launcher->line(left);
      if (line.empty()) continue;
      if (line.rfind(prefix, 0) == 0) return line;
      lines_.push_back(line);
    }
    return {};
  }

  ConnectOptions options(const Identity& id) const {
    ConnectOptions o;
    o.service_url = svc->url();
    o.identity_secret = Bytes(id.secret().bytes().begin(), id.secret().bytes().end());
    o.name = "Laptop";
    o.host_id = host_id;
    o.allow_loopback = true;
    o.loopback_only = true;
    return o;
  }

  std::shared_ptr<LinkSession> connect(ConnectOptions o) {
    auto r = rt->block_on(dial::connect(std::move(o)));
    EXPECT_TRUE(r) << r.error().text();
    if (!r) return nullptr;
    sessions_.push_back(*r);
    return *r;
  }

  // The next inbox item before `deadline` (path changes are also kept in `paths`).
  std::optional<Inbound> next_item(Inbox& inbox, std::chrono::steady_clock::time_point deadline) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::nullopt;
    auto item = inbox.receive_blocking_for(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
    if (!item) return std::nullopt;
    if (auto* p = std::get_if<Inbound::Path>(&item->item)) paths.push_back(p->kind);
    return item;
  }

  // The next inbox item of kind T, skipping others.
  template <class T>
  std::optional<T> next(Inbox& inbox, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (auto item = next_item(inbox, deadline)) {
      if (auto* t = std::get_if<T>(&item->item)) return std::move(*t);
    }
    return std::nullopt;
  }

  bool wait_path(Inbox& inbox, PathKind kind) {
    if (!paths.empty() && paths.back() == kind) return true;
    for (;;) {
      auto p = next<Inbound::Path>(inbox);
      if (!p) return false;
      if (p->kind == kind) return true;
    }
  }

  // One control message to the host and its echo, with the frame the host sends along. The
  // two travel on streams of their own, so either may arrive first.
  void round_trip(LinkSession& session, Inbox& inbox, const std::string& text) {
    const Bytes message = bytes_of(text);
    auto sent = rt->block_on(session.send_control(message));
    ASSERT_TRUE(sent) << sent.error().text();
    EXPECT_EQ(host_line("control "), "control " + text);
    std::optional<Inbound::Control> echo;
    std::optional<Inbound::Frame> frame;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!echo || !frame) {
      auto item = next_item(inbox, deadline);
      if (!item) break;
      if (auto* c = std::get_if<Inbound::Control>(&item->item)) echo = std::move(*c);
      if (auto* f = std::get_if<Inbound::Frame>(&item->item)) frame = std::move(*f);
    }
    ASSERT_TRUE(echo);
    EXPECT_EQ(text_of(echo->bytes), "echo " + text);
    ASSERT_TRUE(frame);
    EXPECT_EQ(text_of(frame->bytes).rfind("frame ", 0), 0u);
  }

  varo::log::Capture log;
  std::unique_ptr<SignalService> svc;
  HostSetup setup;
  std::string host_id;
  Identity me = Identity::generate();
  std::unique_ptr<Forked> launcher;
  // Time for a link whose rejoins the test lets happen one by one; it outlives the runtime.
  varo::VirtualClock stepped{std::chrono::system_clock::now()};
  std::unique_ptr<varo::Runtime> rt;
  std::vector<PathKind> paths;

 private:
  int commands_ = -1;
  std::deque<std::string> lines_;
  std::vector<std::shared_ptr<LinkSession>> sessions_;
  std::chrono::steady_clock::time_point started_;
  std::chrono::steady_clock::time_point last_step_;
};

TEST_F(ClientHostLink, PairsThenTalksOverLoopbackAndSaysBye) {
  command("start pair");
  const std::string offer = host_line("link ");
  ASSERT_FALSE(offer.empty());
  auto link = pairing::parse_link(offer.substr(5));
  ASSERT_TRUE(link) << link.error().text();
  step("host offers its pairing link");

  const Bytes mine(me.secret().bytes().begin(), me.secret().bytes().end());
  auto pairing = dial::pairing_options(*link, mine, "Laptop");
  pairing.allow_loopback = pairing.loopback_only = true;
  auto first = connect(std::move(pairing));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->peer_strings(), std::make_pair(host_id, std::string("Desk PC")));
  EXPECT_EQ(host_line("paired "), "paired Laptop");
  EXPECT_EQ(host_line("session"), "session");
  // A close goes out once: sent on a direct path before the host has learnt the client's
  // address there, it would be dropped, so the host's side of the path settles first.
  EXPECT_EQ(host_line("path Loopback"), "path Loopback");
  first->close(CloseCode::ClosedByPeer, "bye");
  EXPECT_EQ(host_line("ended "), "ended closed_by_peer");
  ASSERT_TRUE(wait_until([&] { return log.count("released the session's link") == 1; }));
  step("paired through the link");

  // Paired now: a plain connect, on the relay first and then on the loopback path.
  auto session = connect(options(me));
  ASSERT_TRUE(session);
  auto inbox = session->take_inbox();
  ASSERT_TRUE(inbox);
  EXPECT_TRUE(log.has("session with host " + host_id.substr(0, 8) + " open (relay)"));
  ASSERT_TRUE(wait_path(*inbox, PathKind::Loopback));
  EXPECT_EQ(paths.front(), PathKind::Relay);
  EXPECT_FALSE(host_line("path Loopback").empty());
  step("connected, moved to the loopback path");

  round_trip(*session, *inbox, "first");
  round_trip(*session, *inbox, "second");
  // Datagrams may be lost; on loopback one of a few comes back.
  bool echoed = false;
  for (int i = 0; i < 5 && !echoed; ++i) {
    session->send_datagram(bytes_of("datagram"));
    auto d = next<Inbound::Datagram>(*inbox, 1s);
    echoed = d && text_of(d->bytes) == "datagram";
  }
  EXPECT_TRUE(echoed);
  step("control messages, frames and datagrams both ways");

  // The host may close as soon as it reads the bye, so the link's second counts from here.
  const auto released = log.count("released the session's link");
  const auto closed_at = std::chrono::steady_clock::now();
  const Bytes bye = bytes_of(kBye);
  ASSERT_TRUE(rt->block_on(session->send_control(bye)));
  EXPECT_EQ(host_line("bye"), "bye");
  session->close(CloseCode::ClosedByPeer, "bye");
  auto ended = next<Inbound::Ended>(*inbox);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->reason, "closed");
  EXPECT_EQ(host_line("ended "), "ended closed_by_peer");
  // The link (service socket, Mux, endpoint) goes a second after the end, not at once.
  ASSERT_TRUE(wait_until([&] { return log.count("released the session's link") == released + 1; }, 5s));
  EXPECT_GE(ms_since(closed_at), 1000);
  step("bye: the host sees close code 0");
}

TEST_F(ClientHostLink, RefusesUnpairedDeviceAndUnknownHost) {
  command("start");
  ASSERT_EQ(host_line("ready"), "ready");
  step("host up");

  const Identity stranger = Identity::generate();
  auto refused = rt->block_on(dial::connect(options(stranger)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "rejected by the host: not_paired");
  step("unpaired device refused");

  // Another host id names another room, where nobody is.
  auto other = options(me);
  other.host_id = Identity::generate().device_id().hex();
  auto offline = rt->block_on(dial::connect(std::move(other)));
  ASSERT_FALSE(offline);
  EXPECT_EQ(offline.error().text(), "the host is offline");
  step("unknown host id");
}

TEST_F(ClientHostLink, RejoinsAfterServiceRestartAndEndsWhenTheHostForgetsIt) {
  command("start");
  ASSERT_EQ(host_line("ready"), "ready");
  auto session = connect(options(me));
  ASSERT_TRUE(session);
  auto inbox = session->take_inbox();
  ASSERT_TRUE(wait_path(*inbox, PathKind::Loopback));
  step("connected on the loopback path");

  // The service dies and comes back on the same port; the session goes on meanwhile.
  const std::uint16_t port = svc->port();
  ::kill(svc->pid(), SIGKILL);
  svc.reset();
  ASSERT_TRUE(wait_until([&] { return log.has("lost the service socket (None): the relay is down, rejoining"); }));
  round_trip(*session, *inbox, "while the service is down");
  svc = std::make_unique<SignalService>(
      SignalService::Config{varo::testkit::signal_service_binary(), {}, {}, {"--port", std::to_string(port)}});
  ASSERT_TRUE(svc->started()) << svc->output();
  ASSERT_EQ(svc->port(), port);
  ASSERT_TRUE(wait_until([&] { return log.has("rejoined the service: relay is back"); }, 15s));
  round_trip(*session, *inbox, "after the rejoin");
  step("service restarted, client rejoined");

  // A new host process knows nothing of the session: the rejoin hears no_session and the
  // session ends as timed out.
  command("kill");
  ASSERT_EQ(host_line("killed"), "killed");
  ASSERT_TRUE(wait_until([&] { return log.has("lost the service socket (Some(4000)): the relay is down, rejoining"); }));
  command("start");
  ASSERT_EQ(host_line("ready"), "ready");
  auto ended = next<Inbound::Ended>(*inbox, 15s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->reason, "timed_out");
  EXPECT_EQ(*session->connection()->close_cause(),
            (quic::CloseCause{quic::CloseCause::Kind::Local, 1, "the host ended the session"}));
  step("host restarted: the session ended");
}

// A link left from the session with an earlier host process rejoins the room while the same
// device has a new session with the host that replaced it: the new session keeps its relay. The
// old link runs on the test's clock, so each of its rejoins comes when the test lets it.
TEST_F(ClientHostLink, AnOldLinksRejoinLeavesTheDevicesNewSessionItsRelay) {
  auto relayed = [&](varo::Clock* clock) {
    auto o = options(me);
    o.relay_only = true;
    o.clock = clock;
    return o;
  };
  // The next of the old link's sleeps is its pause before a rejoin, at most `pause` away.
  auto pausing = [&](varo::Clock::duration pause) {
    return wait_until([&] { return stepped.next_deadline() - stepped.now() <= pause; });
  };
  command("start");
  ASSERT_EQ(host_line("ready"), "ready");
  auto old = connect(relayed(&stepped));
  ASSERT_TRUE(old);
  auto old_inbox = old->take_inbox();
  round_trip(*old, *old_inbox, "to the first host");

  // The host dies without a word: the old link's QUIC connection still counts as open, and its
  // loop, told the room has no host, waits to rejoin. The host comes back, and the device opens
  // a new session with it, all of whose packets take the relay.
  command("kill");
  ASSERT_EQ(host_line("killed"), "killed");
  ASSERT_TRUE(wait_until([&] { return log.has("lost the service socket (Some(4000)): the relay is down, rejoining"); }));
  command("start");
  ASSERT_EQ(host_line("ready"), "ready");
  auto fresh = connect(relayed(nullptr));
  ASSERT_TRUE(fresh);
  auto fresh_inbox = fresh->take_inbox();
  round_trip(*fresh, *fresh_inbox, "to the new host");
  step("a new session beside the old link");

  // The old link's resumed hello finds the new session's relay in use: it is kicked, and the new
  // session's packets still reach it over the relay.
  ASSERT_TRUE(pausing(std::chrono::milliseconds(313)));
  stepped.advance(std::chrono::milliseconds(313));
  ASSERT_TRUE(wait_until([&] { return log.has("rejoining failed: rejected by the host: kicked"); }));
  EXPECT_FALSE(log.has("rejoined the service: relay is back"));
  round_trip(*fresh, *fresh_inbox, "after the old link's rejoin");
  step("the old link kicked, the new session on");

  // Once its session is over, the old link rejoins no more; a second later it is released.
  old->close(CloseCode::ClosedByPeer, "bye");
  ASSERT_TRUE(wait_until([&] { return old->connection()->close_cause().has_value(); }));
  ASSERT_TRUE(pausing(std::chrono::milliseconds(625)));
  stepped.advance(std::chrono::milliseconds(625));
  ASSERT_TRUE(wait_until([&] { return log.has("the session is over: not rejoining"); }));
  EXPECT_EQ(log.count("rejoining failed"), 1u);
  ASSERT_TRUE(wait_until([&] {
    stepped.advance(ClientLink::kReleaseDelay);
    return log.count("released the session's link") == 1;
  }));
  round_trip(*fresh, *fresh_inbox, "after the old link went");
  step("the old link ended without a rejoin");
}

}  // namespace
}  // namespace varolink
