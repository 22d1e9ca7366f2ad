// The client's connect: from a host's id and service address to a live LinkSession, and the
// release of the client's link resources (Mux, QUIC endpoint, link loop) after the session.
#include "varolink/client.h"

#include "base/log.h"
#include "varolink/addr.h"
#include "varolink/gather.h"
#include "varolink/host.h"
#include "varolink/identity.h"
#include "varolink/identity_tls.h"
#include "varolink/mux.h"
#include "varolink/path_keys.h"
#include "varolink/quic.h"
#include "varolink/session.h"

#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

namespace varolink {

namespace {

// Connect checks the caller's input, joins the host's room through the service, starts the loop
// that carries packets over the relay, and then runs the QUIC handshake across it. Once the
// control stream is marked and the path keys are derived, it starts candidate gathering and the
// path task and hands the connection to LinkSession. These tasks share one stop flag, one Mux and
// a few channels created along the way. Clean-up has one owner at a time: the guard in connect
// until a session exists, then ClientLink, which releases the link some time after the session's
// end hook has run.
constexpr const char* kTarget = "varolink::client";
// Written as the first byte of the control stream. A QUIC peer learns of a new stream only when a
// frame for it arrives, so opening the stream without writing would leave the host unaware of it.
constexpr std::uint8_t kControlMarker = 0xD1;
// How long a failed connect waits for its endpoint's closing period.
constexpr std::chrono::seconds kShutDownWait{3};

// Tasks spawned from inside a task would share its strand; they get the runtime's executor.
varo::Executor runtime_executor(const varo::Executor& ex) {
  // target() gives null unless the executor holds exactly this strand type, so a plain runtime
  // executor passes through unchanged.
  if (const auto* strand = ex.target<boost::asio::strand<varo::Executor>>()) return strand->get_inner_executor();
  return ex;
}

// Takes the endpoint by value so that the coroutine frame keeps it alive until the race is
// decided. The wait uses the real clock even when the caller supplied another one.
varo::awaitable<void> shut_down(std::shared_ptr<quic::Endpoint> endpoint) {
  auto shut = endpoint->shut_down(0, "closed");
  auto wait = varo::real_clock().sleep_for(kShutDownWait);
  (void)co_await varo::race(std::move(shut), std::move(wait));
}

// Ends what a connect started when the connect ends without a session.
struct Abandoned {
  Abandoned(varo::Executor ex, varo::Watch<bool> flag, std::shared_ptr<Mux> m, std::shared_ptr<quic::Endpoint> e)
      : executor(std::move(ex)), stop(std::move(flag)), mux(std::move(m)), endpoint(std::move(e)) {}
  varo::Executor executor;
  varo::Watch<bool> stop;
  std::shared_ptr<Mux> mux;
  std::shared_ptr<quic::Endpoint> endpoint;
  // Cleared by connect on failure and on success alike, so that the destructor does not repeat a
  // clean-up or end a link that ClientLink has taken over.
  bool armed = true;

  // A copy would run the same clean-up a second time from its own destructor.
  Abandoned(const Abandoned&) = delete;
  Abandoned& operator=(const Abandoned&) = delete;
  // A destructor cannot await, so the endpoint's shut-down is spawned on the runtime's executor
  // and owns the endpoint from then on.
  ~Abandoned() {
    if (!armed) return;
    stop.set(true);
    mux->close();
    varo::spawn(executor, shut_down(std::move(endpoint))).detach();
  }
};

}  // namespace

// The first connection stays; a later call changes nothing and returns false.
bool ConnectionCell::set(std::shared_ptr<quic::Connection> connection) {
  std::lock_guard lk(mu_);
  if (connection_) return false;
  connection_ = std::move(connection);
  return true;
}

// Returns its own reference, so the connection outlives the lock; null until set() has stored one.
std::shared_ptr<quic::Connection> ConnectionCell::get() const {
  std::lock_guard lk(mu_);
  return connection_;
}

// Only the clock's address is kept, so the clock has to outlive this object and its delayed
// release.
ClientLink::ClientLink(varo::Executor executor, varo::Watch<bool> stop, std::shared_ptr<Mux> mux,
                       std::shared_ptr<quic::Endpoint> endpoint, varo::Clock& clock)
    : executor_(std::move(executor)),
      stop_(std::move(stop)),
      mux_(std::move(mux)),
      endpoint_(std::move(endpoint)),
      clock_(&clock) {}

ClientLink::~ClientLink() {
  // Dropped without the session's end: everything goes at once. A closed stop flag reads as
  // stop to its readers.
  stop_.close();
  // Both pointers are null once release_later has finished, so this does work only for a link that
  // was dropped without that release.
  if (mux_) mux_->close();
  if (endpoint_) varo::spawn(executor_, shut_down(std::move(endpoint_))).detach();
}

void ClientLink::session_ended() {
  {
    // The lock covers just the flag. A second call finds it set and returns, so one release is
    // spawned however often the hook fires.
    std::lock_guard lk(mu_);
    if (released_) return;
    released_ = true;
  }
  // The hook's owner may drop the last other reference as soon as this returns.
  varo::spawn(executor_, release_later(shared_from_this())).detach();
}

// The shared pointer parameter lives in the coroutine frame and keeps the link alive through the
// delay, even when the session and its hook are gone.
varo::awaitable<void> ClientLink::release_later(std::shared_ptr<ClientLink> self) {
  co_await self->clock_->sleep_for(std::chrono::duration_cast<varo::Clock::duration>(kReleaseDelay));
  self->stop_.set(true);
  if (self->mux_) self->mux_->close();
  // Moving the endpoint out leaves the member null, so the destructor does not shut it down again.
  if (auto endpoint = std::move(self->endpoint_)) co_await shut_down(std::move(endpoint));
  self->mux_.reset();
  VARO_DEBUG(kTarget, "released the session's link");
}

namespace client {

// Checks that need no network come first, so bad input costs no connection. A failure before the
// loop is spawned returns directly; later ones go through `fail`.
varo::awaitable<LinkResult<std::shared_ptr<LinkSession>>> connect(ConnectOptions options) {
  using Out = LinkResult<std::shared_ptr<LinkSession>>;
  // Tasks that outlive this call keep the clock's address, so a clock given in the options must
  // live as long as the session and its release.
  varo::Clock& clock = options.clock ? *options.clock : varo::real_clock();
  const varo::Executor executor = runtime_executor(co_await boost::asio::this_coro::executor);

  auto made = Identity::from_secret(options.identity_secret);
  if (!made) co_return Out(std::move(made).error());
  auto identity = std::make_shared<const Identity>(std::move(*made));

  auto host_key = util::hex32(util::trim_white_space(options.host_id));
  if (!host_key) co_return Out(LinkError::invalid("a device id is 64 hex digits"));
  const DeviceId host(*host_key);
  if (host == identity->device_id()) co_return Out(LinkError::invalid("the host id is this device's own"));

  auto base = signal::check_service_url(options.service_url);
  if (!base) co_return Out(std::move(base).error());

  std::optional<util::Secret<16>> pairing_secret;
  if (options.pairing_secret) {
    Bytes& given = *options.pairing_secret;
    // The size is judged before the wipe and reported after it, so the caller's copy is
    // overwritten whether or not it has the right length.
    const bool fits = given.size() == 16;
    if (fits) {
      pairing_secret.emplace();
      std::copy(given.begin(), given.end(), pairing_secret->bytes().begin());
    }
    util::wipe(given.data(), given.size());
    if (!fits) co_return Out(LinkError::invalid("a pairing secret is 16 bytes"));
  }

  // The room id is derived from the host's public key, so the id text is enough to find the room.
  JoinArgs args{cut_name(options.name), signal::room_url(*base, util::room_id(host.bytes()), true), identity, host,
                std::move(pairing_secret)};
  const std::string id8 = host::id8(host);

  // The service evicts members while a host with the same identity takes the room over.
  std::optional<std::pair<ServiceSocket, std::string>> joined;
  // `evictions` is held against the retry limit, while `attempts` belongs to the back-off, which
  // raises it on each call. A limit of 3 would allow 4 joins.
  std::uint64_t evictions = 0;
  std::uint64_t attempts = 0;
  for (;;) {
    auto join = join_room(args, false, clock);
    auto result = co_await std::move(join);
    if (result) {
      joined.emplace(std::move(*result));
      break;
    }
    const LinkError& error = result.error();
    // An eviction is recognised by kind and detail together; a Closed error with another detail
    // ends the connect at once.
    const bool evicted = error.kind() == LinkError::Kind::Closed && error.detail() == kEvicted;
    if (!evicted || evictions >= kEvictionRetries) co_return Out(std::move(result).error());
    ++evictions;
    VARO_INFO(kTarget, "evicted while joining: trying again");
    auto pause = clock.sleep_for(std::chrono::duration_cast<varo::Clock::duration>(util::backoff_delay(attempts)));
    co_await std::move(pause);
  }
  VARO_INFO(kTarget, "welcomed by host {}", id8);
  ServiceSocket socket = std::move(joined->first);
  const std::string host_name = std::move(joined->second);

  // Stays empty for a relay-only connect, so the Mux is bound without a direct socket.
  std::optional<int> udp;
  if (!options.relay_only) {
    auto fd = addr::bind_link_socket();
    if (!fd) co_return Out(LinkError::invalid("I/O: " + fd.error().text()));
    udp = *fd;
  }
  RelayQueue relay_out(kRelayQueueSize);
  auto bound = Mux::bind(executor, udp, relay_out, clock);
  if (!bound) co_return Out(LinkError::invalid("I/O: " + bound.error().text()));
  std::shared_ptr<Mux> mux = *bound;
  // The link is registered under the address the endpoint connects to further down; the two must
  // agree.
  auto mux_link = std::make_shared<MuxLink>(client_link_address());
  mux->add_link(mux_link);
  mux->set_relay_peer(mux_link, RelayPeer::bare());
  auto endpoint = std::make_shared<quic::Endpoint>(executor, mux);

  // The QUIC handshake travels over the relay, so the loop that carries it starts first.
  varo::Watch<bool> stop(false);
  varo::Channel<path::Incoming> path_signals(kPathSignals);
  varo::Channel<std::string> text_out;
  auto connection_cell = std::make_shared<ConnectionCell>();
  auto end_reason_cell = std::make_shared<EndNote>();
  {
    // The loop's channel ends are used again below: `path_signals` becomes the path task's input
    // and `text_out` takes the signals it sends. `connection_cell` is still empty and is filled
    // after the handshake.
    LinkLoop loop{args, std::move(socket), mux, mux_link, path_signals, connection_cell, end_reason_cell,
                  relay_out, text_out, stop, &clock};
    varo::spawn(executor, run_link_loop(std::move(loop))).detach();
  }

  // From here on a failure also ends the loop and the Mux; so does a connect abandoned by its
  // caller (its frame goes with the guard in it), which would otherwise leave them running.
  Abandoned abandoned{executor, stop, mux, endpoint};
  // Does the guard's work but waits for the endpoint, so the caller sees the error after the
  // shut-down or its three-second limit. It captures locals by reference and must be awaited
  // inside connect.
  auto fail = [&](LinkError error) -> varo::awaitable<Out> {
    abandoned.armed = false;
    stop.set(true);
    mux->close();
    co_await shut_down(endpoint);
    co_return Out(std::move(error));
  };

  auto tls = identity::client_tls_config(*identity, host);
  if (!tls) {
    auto failed = fail(std::move(tls).error());
    co_return co_await std::move(failed);
  }

  std::shared_ptr<quic::Connection> connection;
  {
    auto open = endpoint->connect(client_link_address(), *tls);
    auto limit = clock.sleep_for(std::chrono::duration_cast<varo::Clock::duration>(kConnectLimit));
    auto raced = co_await varo::race(std::move(open), std::move(limit));
    std::optional<LinkError> error;
    // Index 1 means the time limit won. Index 0 holds connect's own result, which may still be a
    // failure.
    if (raced.index() == 1) {
      error = LinkError::timed_out();
    } else if (auto& made_connection = std::get<0>(raced); !made_connection) {
      error = describe_tls_error(made_connection.error());
    } else {
      connection = std::move(*made_connection);
    }
    if (error) {
      auto failed = fail(std::move(*error));
      co_return co_await std::move(failed);
    }
  }
  connection_cell->set(connection);

  std::optional<quic::StreamId> control;
  {
    // `control` stays empty when either the open or the write fails, so one branch below handles
    // both.
    auto open = connection->open_bidi();
    auto stream = co_await std::move(open);
    if (stream) {
      auto write = connection->write(*stream, ByteView(&kControlMarker, 1));
      auto written = co_await std::move(write);
      if (written) control = *stream;
    }
  }
  if (!control) {
    auto cause = connection->close_cause();
    auto failed = fail(LinkError::closed(cause ? session::end_reason(*cause) : "no control stream"));
    co_return co_await std::move(failed);
  }

  auto derive = PathKeys::derive(*connection, false);
  std::optional<PathKeys> keys = co_await std::move(derive);
  if (!keys) {
    // A connection keeps the first close it is given, so this code and reason are recorded instead
    // of the 0 and "closed" of the shut-down that follows.
    connection->close(static_cast<std::uint64_t>(CloseCode::Error), "no keys");
    auto failed = fail(LinkError::closed("no session keys"));
    co_return co_await std::move(failed);
  }

  gather::GatherOptions gathering;
  gathering.include_loopback = options.allow_loopback;
  gathering.loopback_only = options.loopback_only;
  auto candidates = gather::start(executor, mux, gathering, stop, clock);

  // Shared by the path task and the session; it starts as Relay because the handshake has just
  // travelled that way.
  varo::Watch<PathKind> path_watch(PathKind::Relay);
  {
    PathSetup path;
    path.resend_interval = options.path_span.value_or(path::kDefaultResendInterval);
    path.allow_loopback = options.allow_loopback;
    path.force_relay = options.relay_only;
    path.mux = mux;
    path.link = mux_link;
    path.local_candidates = candidates;
    path.send_signal = [text_out](wire::Signal signal) mutable { queue_signal(text_out, signal); };
    path.incoming = path_signals;
    path.path = path_watch;
    path.keys = *keys;
    path.stop = stop;
    path.clock = &clock;
    varo::spawn(executor, path::run_path_task(std::move(path))).detach();
  }

  // Nothing awaits between here and the session's start, so the coroutine cannot be dropped in the
  // gap between the guard and the new owner.
  abandoned.armed = false;
  auto link = std::make_shared<ClientLink>(executor, stop, mux, endpoint, clock);
  VARO_INFO(kTarget, "session with host {} open (relay)", id8);

  SessionSetup setup;
  setup.connection = connection;
  setup.control_stream = *control;
  setup.peer_id = host.hex();
  setup.peer_name = host_name;
  setup.path = path_watch;
  setup.mux = mux;
  setup.end_note = end_reason_cell;
  // The hook holds a reference to the link, so the link lives at least as long as the hook does.
  setup.on_end = [link] { link->session_ended(); };
  setup.max_frames = 30;
  setup.max_bytes = 0x400000;
  setup.sends_frames = false;
  setup.clock = &clock;
  co_return Out(LinkSession::start(executor, std::move(setup)));
}

}  // namespace client
}  // namespace varolink
