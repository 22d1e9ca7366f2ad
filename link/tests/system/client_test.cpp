// The client's side of the link against a real varopane-signal on loopback and a scripted host
// in the room: hello limits and answers, retries after evictions, refused certificates either
// way, the link loop's rejoins; and the texts of every link error the window shows.
#include "link/roles/client.h"

#include "base/async.h"
#include "base/log.h"
#include "testkit/signal_service.h"
#include "link/roles/host.h"
#include "link/identity/identity.h"
#include "link/quic/identity_tls.h"
#include "link/net/mux.h"
#include "link/roles/pairing.h"
#include "link/quic/quic.h"
#include "link/session/session.h"
#include "link/signal/signal_run.h"
#include "link/identity/hex.h"
#include "link/identity/secret.h"
#include "link/identity/random.h"
#include "link/identity/derived_ids.h"
#include "link/identity/wire.h"

#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace varolink {
namespace {

using namespace std::chrono_literals;
using varo::testkit::SignalService;
using varo::testkit::wait_until;

// Real wall-clock time in milliseconds since the Unix epoch. The scripted host uses it for its
// authorization and for checking hellos even when the client runs on a VirtualClock, which is why
// the tests start those clocks at the current system time.
std::uint64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A host in its room, scripted by the test: how it answers each hello, how many members' joins
// it answers by taking its room over again (the service then evicts them with 4002), and which
// identity its QUIC side shows and expects.
class ScriptedHost {
 public:
  // What on_frame keeps of a hello that passed check_hello. The pair flag records only that a
  // pairing proof came with it, not its content.
  struct HelloSeen {
    DeviceId device;
    bool resume = false;
    bool pair = false;
    std::string name;
  };

  // Does no network work; start() does. The room id is derived from the signer there, so the
  // signer has to be settled before start() is called.
  ScriptedHost(varo::Runtime& rt, std::string service_url)
      : rt_(rt), executor_(rt.executor()), service_url_(std::move(service_url)) {}
  ~ScriptedHost() { stop(); }

  Identity signer = Identity::generate();
  // This and the next two settings are read when a hello is welcomed, so a test can change them
  // between two connects. They are not under the mutex: set them only while no hello is on its
  // way.
  std::optional<Bytes> tls_secret;         // the identity its certificate shows; the signer's when absent
  std::optional<DeviceId> expect_client;   // the certificate it accepts; the greeted device's when absent
  // Works by not storing a server config, so set it before the first welcome: a config stored by
  // an earlier welcome would stay in use.
  bool refuse_quic = false;                // welcomes, but never completes a QUIC handshake

  // How each hello is answered, in order: "welcome" (also when none is left), "ignore", "kick",
  // or a reject reason.
  void answer(std::vector<std::string> answers) {
    // Appends to the queue. Each accepted hello takes one entry, and entries left over apply to
    // later hellos, even those of another connect.
    std::lock_guard lk(mu_);
    answers_.insert(answers_.end(), answers.begin(), answers.end());
  }
  // Sets the count rather than adding to it; on_frame counts it down by one for each join.
  void evict_on_joins(int count) { evictions_left_ = count; }

  // Enters the room first and blocks on it, so that a refused host socket shows as a false result
  // before any mux or endpoint exists. It uses block_on, so call it from the test's thread, not
  // from a task of the runtime.
  bool start() {
    auto base = signal::check_service_url(service_url_);
    if (!base) return false;
    host_url_ = signal::room_url(*base, derived::room_id(signer.device_id().bytes()), false);
    auto first = rt_.block_on(open_host_socket());
    if (!first) return false;
    auto mux = Mux::bind(executor_, std::nullopt, relay_);
    if (!mux) return false;
    mux_ = *mux;
    endpoint_ = std::make_shared<quic::Endpoint>(executor_, mux_);
    // Asked when a client's QUIC arrives, and answers with the config made for the latest welcome.
    // It is null until a first welcome has stored one. The lock is needed because on_frame
    // replaces the config from the service task.
    endpoint_->serve([this](const SocketAddress&) -> std::shared_ptr<const TlsConfig> {
      std::lock_guard lk(mu_);
      return server_config_;
    });
    // From here the service task owns the host socket; later sockets reach it through the
    // replacements channel.
    service_ = varo::spawn(executor_, run_service(std::move(*first)));
    accept_ = varo::spawn(executor_, accept_loop());
    return true;
  }

  // Enters the room again: the service replaces the old host socket and evicts every member.
  void take_room_again() {
    // Detached because on_frame calls this from inside the service task, which has to go on
    // running the old socket while the new one is being opened.
    varo::spawn(executor_, enter_again()).detach();
  }

  // A signal to a member, as the host would send it.
  void send(const wire::PeerNumber& peer, const wire::Signal& signal) { (void)texts_.try_send(wire::msg_to_peer(peer, signal)); }
  void send_text(std::string text) { (void)texts_.try_send(std::move(text)); }

  std::vector<HelloSeen> hellos() const {
    std::lock_guard lk(mu_);
    return hellos_;
  }
  std::optional<wire::PeerNumber> last_peer() const {
    std::lock_guard lk(mu_);
    return last_peer_;
  }
  // The rounds of the candidate lists that members sent, in order.
  std::vector<std::uint64_t> cands_rounds() const {
    std::lock_guard lk(mu_);
    return cands_rounds_;
  }
  // Counts each join the service reports, including those of members that are about to be evicted.
  int joins() const { return joins_.load(); }
  int leaves() const { return leaves_.load(); }
  std::size_t connections() const {
    std::lock_guard lk(mu_);
    return connections_.size();
  }

  // Runs twice in a normal test, from TearDown and from the destructor; the moved-out endpoint
  // makes the second call return at once. It also returns early if start() failed before the
  // endpoint was made.
  void stop() {
    if (!endpoint_) return;
    // The service task can be in either of two waits: inside run_socket, which the stop flag ends,
    // or waiting for a replacement socket, which closing the channel ends. Both are needed for the
    // join below to finish.
    stop_.set(true);
    replacements_.close();
    service_.join_blocking_for(5s);
    accept_.abort();
    auto endpoint = std::move(endpoint_);
    {
      std::lock_guard lk(mu_);
      // Drops the host's own references to the connections before the endpoint is shut down.
      connections_.clear();
    }
    rt_.block_on(shut_down(endpoint));
    if (mux_) mux_->close();
  }

 private:
  // Static and given the endpoint by value, so the coroutine holds its own reference and needs
  // nothing from the host object. The race limits the wait for the peers to 3 seconds.
  static varo::awaitable<void> shut_down(std::shared_ptr<quic::Endpoint> endpoint) {
    auto shut = endpoint->shut_down(0, "done");
    auto wait = varo::real_clock().sleep_for(3s);
    (void)co_await varo::race(std::move(shut), std::move(wait));
  }

  // Signs a new authorization with the current time for each entry, given in seconds rather than
  // milliseconds. A refusal is recorded as a test failure here, and the empty result lets the
  // caller carry on without a socket.
  varo::awaitable<std::optional<ServiceSocket>> open_host_socket() {
    auto seconds = now_ms() / 1000;
    auto open = signal::connect_timeout(*host_url_, identity::host_authorization(signer, seconds));
    auto opened = co_await std::move(open);
    EXPECT_TRUE(opened) << (opened ? "" : opened.error().text());
    if (!opened) co_return std::nullopt;
    co_return std::optional<ServiceSocket>(std::move(*opened));
  }

  varo::awaitable<void> enter_again() {
    auto open = open_host_socket();
    auto socket = co_await std::move(open);
    // If stop() has closed the channel meanwhile, the new socket is not taken over and goes away
    // with this coroutine.
    if (socket) (void)replacements_.try_send(std::move(*socket));
  }

  // Runs one host socket after another. The handlers and the relay, text and stop objects are the
  // same for all of them, so an eviction changes the socket but not the host's mux, links or
  // counters.
  varo::awaitable<void> run_service(ServiceSocket first) {
    std::optional<ServiceSocket> socket(std::move(first));
    signal::TextHandler on_text = [this](std::string_view text) { on_frame(text); };
    auto mux = mux_;
    signal::BinaryHandler on_binary = [mux](std::span<const std::uint8_t> bytes) {
      // A relayed frame is the member's 4-byte peer number followed by the datagram: of a 10-byte
      // frame, 6 bytes go to the mux. Shorter frames carry no full number and are dropped.
      if (bytes.size() < 4) return;
      wire::PeerNumber n{bytes[0], bytes[1], bytes[2], bytes[3]};
      mux->deliver_relayed(RelayPeer::peer(n), bytes.subspan(4));
    };
    for (;;) {
      auto run = signal::run_socket(std::move(*socket), relay_, texts_, stop_, on_text, on_binary);
      SocketEnd end = co_await std::move(run);
      // Only a requested stop ends the task here. After any other end it waits for a replacement,
      // so a socket lost without take_room_again() leaves the host out of its room until stop()
      // closes the channel.
      if (end.kind == SocketEnd::Kind::Stopped) co_return;
      // Replaced by our own new socket: carry on with that one.
      auto next = replacements_.receive();
      auto replacement = co_await std::move(next);
      if (!replacement) co_return;
      socket.emplace(std::move(*replacement));
    }
  }

  // Handles one text frame from the service. Joins and leaves are counted, candidate lists have
  // their round noted, and hellos get the next scripted answer. Whatever cannot be read, and
  // messages without a peer, are dropped silently.
  void on_frame(std::string_view text) {
    auto frame = wire::FromService::read(text);
    if (!frame) return;
    if (const auto* join = frame->get<wire::Join>()) {
      ++joins_;
      // With evict_on_joins(4), the first four joins each take the room over and bring the count
      // to 0; the fifth member is left in the room and its hello is answered.
      if (evictions_left_.load() > 0) {
        --evictions_left_;
        // Its hello may come before the eviction does; the host leaves it unanswered.
        if (auto n = hex::hex_u32(join->peer)) {
          std::lock_guard lk(mu_);
          // Has to be noted before the room is taken over. A hello that still arrives from this
          // member would otherwise use up a scripted answer and appear in hellos().
          doomed_.push_back(*n);
        }
        // Called after the lock above has been released; it only starts a task and returns.
        take_room_again();
      }
      return;
    }
    if (frame->get<wire::Leave>()) {
      ++leaves_;
      return;
    }
    const auto* msg = frame->get<wire::Msg>();
    if (!msg || !msg->peer) return;
    auto peer = hex::hex_u32(*msg->peer);
    auto signal = wire::signal_from_value(msg->data);
    // Looked at before hellos, and recorded whoever the sender is; the host does not answer with
    // candidates of its own, so no direct path comes about.
    if (peer && signal && signal->get<wire::Cands>()) {
      std::lock_guard lk(mu_);
      cands_rounds_.push_back(signal->get<wire::Cands>()->round);
      return;
    }
    if (!peer || !signal || !signal->get<wire::Hello>()) return;
    auto checked = wire::check_hello(signer.device_id(), *signal->get<wire::Hello>(), now_ms());
    // A hello that fails the check gets no answer, is not recorded and leaves the queue of answers
    // as it was.
    if (!checked) return;
    std::string answer = "welcome";
    {
      std::lock_guard lk(mu_);
      // This comes before anything is recorded, so a doomed member changes neither hellos(),
      // last_peer() nor the answers still queued.
      if (std::find(doomed_.begin(), doomed_.end(), *peer) != doomed_.end()) return;
      hellos_.push_back({checked->device, checked->resume, checked->pair.has_value(), checked->name});
      last_peer_ = *peer;
      if (!answers_.empty()) {
        answer = answers_.front();
        answers_.pop_front();
      }
    }
    if (answer == "ignore") return;
    if (answer == "kick") {
      send_text(wire::kick(*peer));
      return;
    }
    if (answer != "welcome") {
      // The signed reject has to be queued before the kick. A kicked client's socket is closed,
      // and without the reject it would report "kicked" instead of the reason.
      send(*peer, wire::Signal(identity::sign_reject(signer, checked->device, answer, checked->nonce)));
      send_text(wire::kick(*peer));
      return;
    }
    // Admitted: QUIC from this member arrives on a link of its own over the relay.
    auto link = std::make_shared<MuxLink>(host_link_address(++links_));
    mux_->add_link(link);
    mux_->set_relay_peer(link, RelayPeer::peer(*peer));
    std::optional<Identity> shown;
    if (tls_secret) shown.emplace(Identity::from_secret(*tls_secret).value());
    // With no overrides this is the matching case: the signer's certificate is shown and the
    // greeted device's is accepted. A test sets either override to make one side of the handshake
    // fail while the signed welcome stays valid.
    auto config = identity::server_tls_config(shown ? *shown : signer, expect_client.value_or(checked->device));
    {
      std::lock_guard lk(mu_);
      // Stored before the welcome is sent, because the client starts QUIC as soon as it is
      // welcomed and the endpoint then asks for this config.
      if (config && !refuse_quic) server_config_ = *config;
    }
    // Admit goes first in the shared queue, so the service learns of the admission before the
    // client can react to its welcome with relayed packets.
    send_text(wire::admit(*peer));
    send(*peer, wire::Signal(identity::sign_welcome(signer, checked->device, "Scripted PC", checked->nonce)));
  }

  varo::awaitable<void> accept_loop() {
    // Its own reference, so that stop() moving the member away does not pull the endpoint from
    // under a waiting accept.
    auto endpoint = endpoint_;
    for (;;) {
      auto next = endpoint->accept();
      auto accepted = co_await std::move(next);
      if (!accepted) co_return;
      std::lock_guard lk(mu_);
      // Keeping the connection here holds it open until stop(); the tests also read the count to
      // see whether any handshake got through.
      connections_.push_back(*accepted);
    }
  }

  varo::Runtime& rt_;
  varo::Executor executor_;
  std::string service_url_;
  std::optional<signal::Url> host_url_;
  // Shared by the mux, which puts outgoing relay packets in, and by run_socket, which sends them
  // over the current host socket.
  RelayQueue relay_{kRelayQueueSize};
  varo::Channel<std::string> texts_;
  varo::Channel<ServiceSocket> replacements_;
  varo::Watch<bool> stop_{false};
  std::shared_ptr<Mux> mux_;
  std::shared_ptr<quic::Endpoint> endpoint_;
  varo::Task<void> service_;
  varo::Task<void> accept_;
  // The counters are atomic because the test's thread sets or reads them while on_frame changes
  // them on the runtime.
  std::atomic<int> evictions_left_{0};
  std::atomic<int> joins_{0};
  std::atomic<int> leaves_{0};
  std::uint64_t links_ = 0;

  // Guards the fields below it, which the test's thread, the service task and the endpoint's
  // callback share. It is mutable so that the const getters can lock it and return copies.
  mutable std::mutex mu_;
  std::deque<std::string> answers_;
  std::vector<HelloSeen> hellos_;
  std::vector<std::uint64_t> cands_rounds_;
  std::optional<wire::PeerNumber> last_peer_;
  std::vector<wire::PeerNumber> doomed_;
  std::shared_ptr<const TlsConfig> server_config_;
  std::vector<std::shared_ptr<quic::Connection>> connections_;
};

// The service, a runtime and a scripted host in its room; the client's identity.
class ClientLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(svc.started()) << svc.output();
    ASSERT_TRUE(host.start());
    // Opening the socket is not proof that the service has put the host in its room. Without this
    // wait a client could be told that the host is offline.
    ASSERT_TRUE(wait_until([&] { return svc.output().find("host entered room") != std::string::npos; }));
  }
  // Stops the host while the runtime and the service are still there for a clean shutdown.
  void TearDown() override { host.stop(); }

  // A valid set of options for this host, over the relay alone; tests change single fields. It
  // reads the host's signer, so the id always fits the scripted host.
  ConnectOptions options() const {
    ConnectOptions o;
    o.service_url = svc.url();
    o.identity_secret = Bytes(me.secret().bytes().begin(), me.secret().bytes().end());
    o.name = "Laptop";
    o.host_id = host.signer.device_id().hex();
    o.relay_only = true;
    return o;
  }

  // For tests that call join_room or the link loop directly, below dial::connect. The URL names
  // the same room as the host's, but with the flag for a member instead of the host.
  JoinArgs join_args(std::optional<crypto::Secret<16>> pairing = std::nullopt) const {
    auto base = signal::check_service_url(svc.url()).value();
    return JoinArgs{"Laptop", signal::room_url(base, derived::room_id(host.signer.device_id().bytes()), true),
                    std::make_shared<const Identity>(Identity::from_secret(me.secret().view()).value()),
                    host.signer.device_id(), std::move(pairing)};
  }

  // Connects and, on success, closes the session again and waits until its link is released.
  LinkResult<void> connect_and_close(ConnectOptions o) {
    auto session = rt.block_on(dial::connect(std::move(o)));
    if (!session) return std::move(session).error();
    auto s = *session;
    // Earlier sessions of the same test may have logged this line already, so the end is
    // recognised by one more than the count taken before closing.
    const auto released = log.count("released the session's link");
    auto inbox = s->take_inbox();
    s->close(CloseCode::ClosedByPeer, "bye");
    for (;;) {
      // The inbox may hold other items first; they are skipped until Ended comes. The 5 seconds
      // apply to each item, not to the whole loop.
      auto item = inbox->receive_blocking_for(5s);
      if (!item) {
        ADD_FAILURE() << "the session did not end";
        break;
      }
      if (std::holds_alternative<Inbound::Ended>(item->item)) break;
    }
    // Taken after the session's end, which is not yet the end of its link: the client holds on to
    // that a little longer, so the leave is still to come.
    const int left = host.leaves();
    EXPECT_TRUE(wait_until([&] { return host.leaves() > left; }, 5s)) << "the link loop did not leave the room";
    EXPECT_TRUE(wait_until([&] { return log.count("released the session's link") == released + 1; }, 5s));
    return LinkResult<void>::success();
  }

  varo::log::Capture log;
  SignalService svc{{varo::testkit::signal_service_binary(), std::nullopt, std::nullopt, {}}};
  varo::Runtime rt{2, "varopane-link"};
  // The declaration order matters: the host needs the runtime and the service's URL when it is
  // built. Members are destroyed in reverse, so the host goes first and the log capture last.
  ScriptedHost host{rt, svc.url()};
  Identity me = Identity::generate();
};

TEST_F(ClientLinkTest, EvictionsWhileJoiningAreRetriedFourTimes) {
  // Five evictions in a row: four retries, then the eviction is the answer.
  host.evict_on_joins(5);
  auto failed = connect_and_close(options());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "closed: evicted by the service (4002)") << svc.output();
  EXPECT_EQ(log.count("evicted while joining: trying again"), 4u);
  // One first attempt and four retries. No hello is recorded, since each of these members was
  // doomed at its join.
  EXPECT_EQ(host.joins(), 5);
  EXPECT_TRUE(host.hellos().empty());

  // Four evictions and then a welcome: a session over the relay.
  log.clear();
  host.evict_on_joins(4);
  auto joined = connect_and_close(options());
  ASSERT_TRUE(joined) << joined.error().text();
  EXPECT_EQ(log.count("evicted while joining: trying again"), 4u);
  // Clearing the log does not reset the host's counters: 5 joins from the first part, 4 evicted
  // ones and the 1 that was welcomed.
  EXPECT_EQ(host.joins(), 10);
  const std::string id8 = host::id8(host.signer.device_id());
  EXPECT_TRUE(log.has("welcomed by host " + id8));
  EXPECT_TRUE(log.has("session with host " + id8 + " open (relay)"));
  EXPECT_EQ(host.connections(), 1u);
}

TEST_F(ClientLinkTest, RefusedCertificatesEitherWay) {
  // The host signs its welcome with the expected key but shows another certificate.
  host.tls_secret = Bytes(32, 0x42);
  auto wrong_host = rt.block_on(dial::connect(options()));
  ASSERT_FALSE(wrong_host);
  EXPECT_EQ(wrong_host.error(), LinkError::rejected("the host's identity did not match"));
  EXPECT_TRUE(wait_until([&] { return host.leaves() == 1; })) << "the failed connect kept its service socket";

  // The host expects some other device's certificate.
  host.tls_secret.reset();
  host.expect_client = Identity::generate().device_id();
  auto refused = rt.block_on(dial::connect(options()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "rejected by the host: the host refused this device's certificate");
  // Covers both attempts: neither handshake got as far as an accepted connection.
  EXPECT_EQ(host.connections(), 0u);
}

TEST_F(ClientLinkTest, QuicThatNeverCompletesTimesOutOrIsAbandoned) {
  host.refuse_quic = true;
  // Abandoned by its caller while QUIC waits: the link loop leaves the room all the same.
  auto abandoned = varo::spawn(rt.executor(), dial::connect(options()));
  // Aborting only after the welcome makes sure that the connect is waiting for QUIC and no longer
  // for the service or the hello.
  ASSERT_TRUE(wait_until([&] { return log.contains("welcomed by host"); }));
  abandoned.abort();
  ASSERT_TRUE(abandoned.join_blocking_for(5s));
  EXPECT_TRUE(wait_until([&] { return host.leaves() == 1; }));

  // Left to itself, the connect gives up after 15 seconds.
  varo::VirtualClock clock(std::chrono::system_clock::now());
  auto o = options();
  o.clock = &clock;
  auto connect = varo::spawn(rt.executor(), dial::connect(std::move(o)));
  // Two, because the abandoned attempt has logged the same line once.
  ASSERT_TRUE(wait_until([&] { return log.count("welcomed by host") == 2; }));
  // Advancing before the timers are set would lose the time: the limit would then count from the
  // later moment and 15 seconds would not reach it.
  ASSERT_TRUE(clock.wait_for_sleepers(2));  // the QUIC limit and the socket's keep-alive
  clock.advance(14s);
  // The wait is in real time and gives a connect that ended too early the chance to show. After 14
  // of the 15 seconds it must still be pending.
  EXPECT_FALSE(connect.join_blocking_for(300ms));
  clock.advance(1s);
  ASSERT_TRUE(connect.join_blocking_for(5s));
  auto r = connect.take_result();
  // Two layers: the outer one says that the task delivered a result, the inner one is what connect
  // itself returned.
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error(), LinkError::timed_out());
  EXPECT_TRUE(wait_until([&] { return host.leaves() == 2; }));
  EXPECT_EQ(host.connections(), 0u);
}

// With no direct path answering, the client's path task offers its candidates again once the
// path span has passed since its last offer: the span given in the options, not 15 s.
TEST_F(ClientLinkTest, PathTaskOffersCandidatesAgainAfterThePathSpan) {
  varo::VirtualClock clock(std::chrono::system_clock::now());
  auto o = options();
  // Without relay_only the client starts its path task. The host only notes the candidates it
  // gets, so the offers stay unanswered.
  o.relay_only = false;
  o.allow_loopback = true;
  o.loopback_only = true;
  o.path_span = 4s;
  o.clock = &clock;
  auto connect = varo::spawn(rt.executor(), dial::connect(std::move(o)));
  ASSERT_TRUE(connect.join_blocking_for(10s));
  auto r = connect.take_result();
  ASSERT_TRUE(r && *r);
  auto session = **r;
  auto inbox = session->take_inbox();
  // Time is moved only once the first offer has arrived, so that the span is measured from it.
  ASSERT_TRUE(wait_until([&] { return host.cands_rounds().size() == 1; }));

  // Takes a number of quarter-second steps, not a time to reach. The short real sleep after each
  // step lets the client's tasks wake and set their next timers; one big jump could pass several
  // of them at once.
  auto step_to = [&](int quarter_seconds) {
    for (int i = 0; i < quarter_seconds; ++i) {
      clock.advance(250ms);
      std::this_thread::sleep_for(20ms);
    }
  };
  step_to(15);  // 3.75 s after the first offer
  EXPECT_EQ(host.cands_rounds(), std::vector<std::uint64_t>{1});
  step_to(2);  // 4.25 s
  EXPECT_TRUE(wait_until([&] { return host.cands_rounds().size() == 2; }, 5s));
  // The repeated offer is a new round, not round 1 sent again.
  EXPECT_EQ(host.cands_rounds(), (std::vector<std::uint64_t>{1, 2}));

  // Closed by hand instead of through connect_and_close(), because the link is released on the
  // virtual clock and someone has to move it.
  session->close(CloseCode::ClosedByPeer, "bye");
  for (;;) {
    auto item = inbox->receive_blocking_for(5s);
    ASSERT_TRUE(item) << "the session did not end";
    if (std::holds_alternative<Inbound::Ended>(item->item)) break;
  }
  // 12 steps make 3 seconds, past the 2 the client waits.
  step_to(12);  // the client lets its link go 2 s after the end, on this clock
  EXPECT_TRUE(wait_until([&] { return log.count("released the session's link") == 1; }, 10s));
}

TEST_F(ClientLinkTest, HelloAnswersAndLimits) {
  // A reject, and a kick by the service.
  host.answer({"not_paired", "kick"});
  auto rejected = rt.block_on(dial::join_room(join_args(), false));
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().text(), "rejected by the host: not_paired");
  auto kicked = rt.block_on(dial::join_room(join_args(), false));
  ASSERT_FALSE(kicked);
  EXPECT_EQ(kicked.error(), LinkError::rejected("kicked"));

  // Unanswered hellos run out after 10 seconds, pairing hellos after 75; a resumed hello never
  // carries the pairing proof and keeps the short limit.
  varo::VirtualClock clock(std::chrono::system_clock::now());
  host.answer({"ignore", "ignore", "ignore"});
  // Joins with an unanswered hello and walks the clock through the steps. The join must still be
  // pending before each step, and the last step must end it with a timeout, so the steps have to
  // add up to exactly the limit that is being tested.
  auto run = [&](JoinArgs args, bool resume, std::vector<std::chrono::seconds> steps) {
    const std::size_t seen = host.hellos().size();
    auto join = varo::spawn(rt.executor(), dial::join_room(args, resume, clock));
    // The hello must have arrived and its timer must be set before the clock moves; otherwise the
    // steps would not count against the limit.
    EXPECT_TRUE(wait_until([&] { return host.hellos().size() == seen + 1; }));
    EXPECT_TRUE(clock.wait_for_sleepers(1));
    for (auto step : steps) {
      EXPECT_FALSE(join.is_finished());
      clock.advance(step);
    }
    EXPECT_TRUE(join.join_blocking_for(5s));
    auto r = join.take_result();
    EXPECT_TRUE(r && !*r && r->error() == LinkError::timed_out());
  };
  crypto::Secret<16> secret(crypto::random_bytes<16>());
  // 9 + 1 is the short limit of 10 seconds.
  run(join_args(), false, {9s, 1s});
  // 10 + 64 + 1 is the pairing limit of 75 seconds. The first step alone would already end an
  // ordinary hello.
  run(join_args(secret), false, {10s, 64s, 1s});
  // Given the same secret as the run before, but resumed: it times out after 10 seconds, and its
  // hello shows no proof below.
  run(join_args(secret), true, {9s, 1s});
  auto hellos = host.hellos();
  // Entries 0 and 1 are the rejected and the kicked join; 2 to 4 are the three runs above, in
  // order.
  ASSERT_EQ(hellos.size(), 5u);
  EXPECT_FALSE(hellos[2].pair);
  EXPECT_TRUE(hellos[3].pair);
  EXPECT_FALSE(hellos[3].resume);
  EXPECT_FALSE(hellos[4].pair);
  EXPECT_TRUE(hellos[4].resume);
  EXPECT_EQ(hellos[4].name, "Laptop");
}

TEST_F(ClientLinkTest, LinkLoopRejoinsAfterEvictionAndEndsOnNoSession) {
  auto joined = rt.block_on(dial::join_room(join_args(), false));
  ASSERT_TRUE(joined) << joined.error().text();
  EXPECT_EQ(joined->second, "Scripted PC");

  RelayQueue relay(kRelayQueueSize);
  auto mux = Mux::bind(rt.executor(), std::nullopt, relay).value();
  auto link = std::make_shared<MuxLink>(client_link_address());
  mux->add_link(link);
  LinkLoop loop{join_args(), std::move(joined->first), mux, link};
  // The mux fills this queue and the loop sends from it, so both must hold the same one for
  // relayed packets to leave.
  loop.relay_out = relay;
  loop.end_reason_cell = std::make_shared<EndNote>();
  // Copies of the loop's handles, taken before the loop is moved into its task. They share state
  // with the originals, which is how the test sees what the loop delivers and closes.
  auto path_signals = loop.path_signals;
  auto text_out = loop.text_out;
  auto end_note = loop.end_reason_cell;
  auto task = varo::spawn(rt.executor(), dial::run_link_loop(std::move(loop)));
  // Set by the loop when it starts serving its socket: the client's packets then go out over the
  // relay to the host.
  ASSERT_TRUE(wait_until([&] { return link->relay() == RelayPeer::bare(); }));

  // Only cands reach the path task; other signals and frames are nobody's business here.
  auto peer = *host.last_peer();
  auto other = Identity::generate();
  host.send(peer, wire::Signal(identity::sign_welcome(other, me.device_id(), "Other", crypto::random_bytes<16>())));
  host.send_text(R"({"data":{"t":"nonsense"},"peer":")" + hex::to_hex(peer) + R"(","t":"msg"})");
  wire::Cands cands{7, {"127.0.0.1:5000"}, std::string(64, 'a')};
  // Sent last on purpose. Frames arrive in order, so if the candidates are the first thing in the
  // channel, the two before them were dropped.
  host.send(peer, wire::Signal(cands));
  auto first = path_signals.receive_blocking_for(5s);
  ASSERT_TRUE(first);
  ASSERT_TRUE(std::holds_alternative<wire::Signal>(*first));
  EXPECT_EQ(*std::get<wire::Signal>(*first).get<wire::Cands>(), cands);
  EXPECT_EQ(path_signals.size(), 0u);

  // Evicted: the loop rejoins with a resumed hello; a refusal other than no_session is retried.
  host.answer({"not_paired", "welcome"});
  host.take_room_again();
  EXPECT_TRUE(wait_until([&] { return log.has("lost the service socket (Some(4002)): the relay is down, rejoining"); }));
  EXPECT_TRUE(wait_until([&] { return log.has("rejoining failed: rejected by the host: not_paired"); }));
  EXPECT_TRUE(wait_until([&] { return log.has("rejoined the service: relay is back"); }));
  // After a rejoin the loop asks the path task to send its candidates again.
  auto resend = path_signals.receive_blocking_for(5s);
  ASSERT_TRUE(resend);
  EXPECT_TRUE(std::holds_alternative<path::ResendRequest>(*resend));
  EXPECT_TRUE(wait_until([&] { return link->relay() == RelayPeer::bare(); }));
  auto hellos = host.hellos();
  // The first join, the refused rejoin and the accepted one.
  ASSERT_EQ(hellos.size(), 3u);
  EXPECT_TRUE(hellos[1].resume && hellos[2].resume);

  // The host has no session for this device any more: the loop ends; with no QUIC connection
  // yet, nothing is closed and no end reason is set.
  host.answer({"no_session"});
  host.take_room_again();
  ASSERT_TRUE(task.join_blocking_for(10s));
  // One loss for each time the host took its room again.
  EXPECT_EQ(log.count("lost the service socket (Some(4002))"), 2u);
  EXPECT_FALSE(path_signals.receive_blocking_for(1s));
  EXPECT_TRUE(text_out.is_closed());
  EXPECT_TRUE(relay.is_closed());
  EXPECT_FALSE(end_note->get());
  // With the loop gone, the link has no relay peer left to send to.
  EXPECT_EQ(link->relay(), std::nullopt);
  mux->close();
}

TEST_F(ClientLinkTest, StopEndsTheLoopInEveryPhase) {
  // Joins the room and returns a loop that has not been started, so that the caller can copy its
  // stop flag first. The mux comes along because the test has to close it at the end.
  auto socket_phase = [&]() {
    auto joined = rt.block_on(dial::join_room(join_args(), false));
    EXPECT_TRUE(joined);
    auto mux = Mux::bind(rt.executor(), std::nullopt, RelayQueue(kRelayQueueSize)).value();
    auto link = std::make_shared<MuxLink>(client_link_address());
    mux->add_link(link);
    LinkLoop loop{join_args(), std::move(joined->first), mux, link};
    return std::pair{std::move(loop), mux};
  };

  // Stopped in the socket phase: the loop leaves the room at once and does not rejoin.
  auto [loop, mux] = socket_phase();
  auto stop = loop.stop;
  auto task = varo::spawn(rt.executor(), dial::run_link_loop(std::move(loop)));
  ASSERT_TRUE(wait_until([&] { return host.joins() == 1; }));
  stop.set(true);
  ASSERT_TRUE(task.join_blocking_for(5s));
  EXPECT_TRUE(wait_until([&] { return host.leaves() == 1; }));

  // A closed flag (its owner gone) counts as stop; so does a stop while the rejoin waits.
  auto [again, mux2] = socket_phase();
  auto flag = again.stop;
  auto second = varo::spawn(rt.executor(), dial::run_link_loop(std::move(again)));
  ASSERT_TRUE(wait_until([&] { return host.joins() == 2; }));
  host.answer({"ignore"});
  host.take_room_again();
  // The joins of the two phases sent a hello each; the third is the rejoin's, which stays
  // unanswered. Waiting for it makes sure that the flag is closed while the rejoin waits.
  ASSERT_TRUE(wait_until([&] { return host.hellos().size() == 3; }));
  flag.close();
  ASSERT_TRUE(second.join_blocking_for(5s));
  EXPECT_FALSE(log.contains("rejoined the service"));
  mux->close();
  mux2->close();
}

TEST(ClientLinkErrors, TextsShownForEveryFailure) {
  using Kind = quic::CloseCause::Kind;
  // One error with its two forms: the sentence for the window, and the debug form with the
  // variant's name and its text in escaped quotes.
  struct Case {
    LinkError error;
    std::string text;
    std::string debug;
  };
  // A 404 without a reason counts as the host being offline, but reasons are compared exactly, so
  // "Host_Offline" is not recognised. In QUIC, TLS alerts are errors from 0x100 up, so 0x12a is
  // alert 42, a bad certificate. Raised locally, it means a wrong host only with the reason
  // "unexpected device id"; raised by the peer, it means that the host refused this device.
  // Application closes are named by their code: 3 gives "replaced" whatever the reason says.
  const Case cases[] = {
      {from_service_reply(ServiceError::refused(404, "host_offline")), "the host is offline", "HostOffline"},
      {from_service_reply(ServiceError::refused(404, "")), "the host is offline", "HostOffline"},
      {from_service_reply(ServiceError::refused(404, "Host_Offline")), "the service is unreachable: the service answered 404 Host_Offline",
       "ServiceUnreachable(\"the service answered 404 Host_Offline\")"},
      {from_service_reply(ServiceError::refused(429, "room_full")), "rejected by the host: room_full", "Rejected(\"room_full\")"},
      {from_service_reply(ServiceError::refused(429, "")), "the service is unreachable: the service is limiting requests ()",
       "ServiceUnreachable(\"the service is limiting requests ()\")"},
      {from_service_reply(ServiceError::refused(500, "")), "the service is unreachable: the service answered 500 ",
       "ServiceUnreachable(\"the service answered 500 \")"},
      {from_service_reply(ServiceError::unreachable("connection refused")), "the service is unreachable: connection refused",
       "ServiceUnreachable(\"connection refused\")"},
      {from_service_reply(ServiceError::timed_out()), "the service is unreachable: timed out", "ServiceUnreachable(\"timed out\")"},
      {dial::service_close_error(std::nullopt), "the service is unreachable: the service socket closed",
       "ServiceUnreachable(\"the service socket closed\")"},
      {dial::service_close_error(4000), "the host is offline", "HostOffline"},
      {dial::service_close_error(4001), "closed: the service closed the socket (4001)",
       "Closed(\"the service closed the socket (4001)\")"},
      {dial::service_close_error(4002), "closed: evicted by the service (4002)", "Closed(\"evicted by the service (4002)\")"},
      {dial::service_close_error(4003), "rejected by the host: kicked", "Rejected(\"kicked\")"},
      {dial::service_close_error(4100), "closed: the service closed the socket (4100)",
       "Closed(\"the service closed the socket (4100)\")"},
      {dial::describe_tls_error({Kind::LocalError, 0x12a, "unexpected device id"}),
       "rejected by the host: the host's identity did not match", "Rejected(\"the host's identity did not match\")"},
      {dial::describe_tls_error({Kind::LocalError, 0x12a, "bad certificate encoding"}), "closed: error", "Closed(\"error\")"},
      {dial::describe_tls_error({Kind::PeerTransport, 0x12a, ""}), "rejected by the host: the host refused this device's certificate",
       "Rejected(\"the host refused this device's certificate\")"},
      // Only the code's name counts, not the peer's reason.
      {dial::describe_tls_error({Kind::PeerTransport, 0xa, "crypto"}), "closed: error", "Closed(\"error\")"},
      {dial::describe_tls_error({Kind::IdleTimeout, 0, ""}), "timed out", "TimedOut"},
      {dial::describe_tls_error({Kind::PeerApplication, 3, "replaced by a newer session"}), "closed: replaced",
       "Closed(\"replaced\")"},
      {dial::describe_tls_error({Kind::PeerApplication, 2, "not paired"}), "closed: not_paired", "Closed(\"not_paired\")"},
      {LinkError::timed_out(), "timed out", "TimedOut"},
      {LinkError::invalid("a pairing secret is 16 bytes"), "invalid: a pairing secret is 16 bytes",
       "Invalid(\"a pairing secret is 16 bytes\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.text(), c.text);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
  // 0x178 is 0x100 + 120, so the alert number is shown in decimal. 0x200 lies just past the 256
  // codes set aside for alerts and gets the plain form.
  EXPECT_EQ(dial::transport_error_name(0x178), "CRYPTO_ERROR (TLS alert 120)");
  EXPECT_EQ(dial::transport_error_name(0x200), "transport error 0x200");
}

TEST(ClientConnect, RefusesBadOptionsBeforeAnyNetwork) {
  varo::Runtime rt(1, "varopane-link");
  const Identity me = Identity::generate();
  const Bytes secret(me.secret().bytes().begin(), me.secret().bytes().end());
  // Nothing listens on port 1: an option that passes the checks shows as an unreachable service.
  const std::string offline = "http://127.0.0.1:1";
  const std::string host = Identity::generate().device_id().hex();
  struct Case {
    // Applied to options that are otherwise valid, so each case has a single fault and the text
    // can be tied to it.
    std::function<void(ConnectOptions&)> change;
    std::string text;
  };
  // The lengths lie one below or one above the allowed size: 31 bytes for 32, 63 and 65 digits for
  // 64, 15 and 17 bytes for 16. The 'g' keeps the length right and spoils only one digit. The last
  // case takes its text from check_service_url, so connect has to pass that error on unchanged.
  const Case cases[] = {
      {[](ConnectOptions& o) { o.identity_secret.resize(31); }, "invalid: an identity secret is 32 bytes"},
      {[](ConnectOptions& o) { o.host_id.pop_back(); }, "invalid: a device id is 64 hex digits"},
      {[](ConnectOptions& o) { o.host_id += "0"; }, "invalid: a device id is 64 hex digits"},
      {[](ConnectOptions& o) { o.host_id[10] = 'g'; }, "invalid: a device id is 64 hex digits"},
      {[&](ConnectOptions& o) { o.host_id = me.device_id().hex(); }, "invalid: the host id is this device's own"},
      {[](ConnectOptions& o) { o.pairing_secret = Bytes(15, 1); }, "invalid: a pairing secret is 16 bytes"},
      {[](ConnectOptions& o) { o.pairing_secret = Bytes(17, 1); }, "invalid: a pairing secret is 16 bytes"},
      {[](ConnectOptions& o) { o.service_url = "http://example.com"; },
       signal::check_service_url("http://example.com").error().text()},
  };
  for (const auto& c : cases) {
    ConnectOptions o;
    o.service_url = offline;
    o.identity_secret = secret;
    o.host_id = host;
    c.change(o);
    auto r = rt.block_on(dial::connect(std::move(o)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.text);
  }
  // White space around the id is fine: the attempt gets as far as the service.
  ConnectOptions o;
  o.service_url = offline;
  o.identity_secret = secret;
  o.host_id = " \n" + host + "\t ";
  // Exactly 16 bytes, so the pairing secret passes its check too.
  o.pairing_secret = Bytes(16, 1);
  auto r = rt.block_on(dial::connect(std::move(o)));
  ASSERT_FALSE(r);
  // Only the kind is compared, because the text for a refused connection can differ between
  // systems.
  EXPECT_EQ(r.error().kind(), LinkError::Kind::ServiceUnreachable);
}

TEST(ClientConnect, NamesAndPairingCodes) {
  // Names are limited to 64 bytes, not characters.
  EXPECT_EQ(dial::cut_name(std::string(70, 'a')), std::string(64, 'a'));
  // "é" takes two bytes: the 64th byte falls inside it, so it goes whole.
  EXPECT_EQ(dial::cut_name(std::string(63, 'a') + "\xC3\xA9"), std::string(63, 'a'));
  EXPECT_EQ(dial::cut_name("Laptop"), "Laptop");

  const Identity host = Identity::generate();
  const Identity me = Identity::generate();
  crypto::Secret<16> secret(crypto::random_bytes<16>());
  const std::string link = pairing::link_text(host.device_id(), secret, "https://signal.example", "Desk PC");
  const Bytes mine(me.secret().bytes().begin(), me.secret().bytes().end());
  // Worked out without a network: the host's id comes from the link and this device's id from its
  // secret.
  auto code = dial::pair_code_for_link(link, mine);
  ASSERT_TRUE(code) << code.error().text();
  EXPECT_EQ(*code, derived::pair_code(host.device_id().bytes(), me.device_id().bytes()));
  EXPECT_EQ(code->size(), 6u);
  EXPECT_EQ(dial::pair_code_for_link(link, Bytes(3, 0)).error().text(), "invalid: an identity secret is 32 bytes");
  // What parse_link says about a bad link is handed on as it is.
  EXPECT_EQ(dial::pair_code_for_link("varopane://nothing", mine).error(), pairing::parse_link("varopane://nothing").error());

  auto parsed = pairing::parse_link(link).value();
  auto o = dial::pairing_options(parsed, mine, "Laptop");
  // The parsed link supplies the host, the service and the pairing secret, in the form that
  // ConnectOptions takes them: the id as hex and the secret as plain bytes.
  EXPECT_EQ(o.host_id, host.device_id().hex());
  EXPECT_EQ(o.service_url, "https://signal.example");
  EXPECT_EQ(o.pairing_secret, Bytes(secret.bytes().begin(), secret.bytes().end()));
}

}  // namespace
}  // namespace varolink
