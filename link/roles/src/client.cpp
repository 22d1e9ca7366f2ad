// The client's connect: from a host's id and service address to a live LinkSession, and the
// release of the client's link resources (Mux, QUIC endpoint, link loop) after the session.
#include "link/roles/client.h"

#include "base/log.h"
#include "link/net/addr.h"
#include "link/net/gather.h"
#include "link/roles/host.h"
#include "link/identity/identity.h"
#include "link/quic/identity_tls.h"
#include "link/net/mux.h"
#include "link/path/path_keys.h"
#include "link/quic/quic.h"
#include "link/session/session.h"
#include "link/identity/hex.h"
#include "link/identity/secret.h"
#include "link/identity/backoff.h"
#include "link/identity/derived_ids.h"
#include "base/text.h"

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

namespace varolink {

namespace {

constexpr const char* kTarget = "varolink::dial";
// How long a failed connect waits for its endpoint's closing period.
constexpr std::chrono::seconds kShutDownWait{3};

// Tasks spawned from inside a task would share its strand; they get the runtime's executor.
varo::Executor runtime_executor(const varo::Executor& ex) {
  if (const auto* strand = ex.target<boost::asio::strand<varo::Executor>>()) return strand->get_inner_executor();
  return ex;
}

varo::awaitable<void> shut_down(std::shared_ptr<quic::Endpoint> endpoint) {
  auto shut = endpoint->shut_down(0, "closed");
  auto wait = varo::real_clock().sleep_for(kShutDownWait);
  (void)co_await varo::race(std::move(shut), std::move(wait));
}

// The shut-down a destructor starts. A plain handler on the runtime's context spawns it: such a
// destructor may run while the context itself is being torn down (it frees a coroutine that
// still held the link), and a task spawned then would get a strand made after the context's
// strands were stopped, which holds the queued task while the task holds the strand, so neither
// is ever run nor freed, nor the endpoint and its connections with them. A queued handler is
// freed with the context, and the endpoint goes as its owner drops it.
void shut_down_later(const varo::Executor& executor, std::shared_ptr<quic::Endpoint> endpoint) {
  auto ex = runtime_executor(executor);
  boost::asio::post(ex, [ex, endpoint = std::move(endpoint)]() mutable {
    varo::spawn(ex, shut_down(std::move(endpoint))).detach();
  });
}

// Ends what a connect started when the connect ends without a session.
struct Abandoned {
  Abandoned(varo::Executor ex, varo::Watch<bool> flag, std::shared_ptr<Mux> m, std::shared_ptr<quic::Endpoint> e)
      : executor(std::move(ex)), stop(std::move(flag)), mux(std::move(m)), endpoint(std::move(e)) {}
  varo::Executor executor;
  varo::Watch<bool> stop;
  std::shared_ptr<Mux> mux;
  std::shared_ptr<quic::Endpoint> endpoint;
  bool armed = true;

  Abandoned(const Abandoned&) = delete;
  Abandoned& operator=(const Abandoned&) = delete;
  ~Abandoned() {
    if (!armed) return;
    stop.set(true);
    mux->close();
    shut_down_later(executor, std::move(endpoint));
  }
};

}  // namespace

bool ConnectionCell::set(std::shared_ptr<quic::Connection> connection) {
  std::lock_guard lk(mu_);
  if (connection_) return false;
  connection_ = std::move(connection);
  return true;
}

std::shared_ptr<quic::Connection> ConnectionCell::get() const {
  std::lock_guard lk(mu_);
  return connection_;
}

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
  if (mux_) mux_->close();
  if (endpoint_) shut_down_later(executor_, std::move(endpoint_));
}

void ClientLink::session_ended() {
  {
    std::lock_guard lk(mu_);
    if (released_) return;
    released_ = true;
  }
  // The hook's owner may drop the last other reference as soon as this returns.
  varo::spawn(executor_, release_later(shared_from_this())).detach();
}

varo::awaitable<void> ClientLink::release_later(std::shared_ptr<ClientLink> self) {
  co_await self->clock_->sleep_for(std::chrono::duration_cast<varo::Clock::duration>(kReleaseDelay));
  self->stop_.set(true);
  if (self->mux_) self->mux_->close();
  if (auto endpoint = std::move(self->endpoint_)) co_await shut_down(std::move(endpoint));
  self->mux_.reset();
  VARO_DEBUG(kTarget, "released the session's link");
}

namespace dial {
namespace {

// What a connect checked before anything went out.
struct Checked {
  std::shared_ptr<const Identity> identity;
  DeviceId host;
  signal::Url base;
  std::optional<crypto::Secret<16>> pairing_secret;
};

// The identity, the host id, the service address and the pairing secret, which is wiped from
// the options whatever the outcome.
LinkResult<Checked> check_options(ConnectOptions& options) {
  auto made = Identity::from_secret(options.identity_secret);
  if (!made) return std::move(made).error();
  auto identity = std::make_shared<const Identity>(std::move(*made));

  auto host_key = hex::hex32(varo::trim_white_space(options.host_id));
  if (!host_key) return LinkError::invalid("a device id is 64 hex digits");
  const DeviceId host(*host_key);
  if (host == identity->device_id()) return LinkError::invalid("the host id is this device's own");

  auto base = signal::check_service_url(options.service_url);
  if (!base) return std::move(base).error();

  std::optional<crypto::Secret<16>> pairing_secret;
  if (options.pairing_secret) {
    Bytes& given = *options.pairing_secret;
    const bool fits = given.size() == 16;
    if (fits) {
      pairing_secret.emplace();
      std::copy(given.begin(), given.end(), pairing_secret->bytes().begin());
    }
    crypto::wipe(given.data(), given.size());
    if (!fits) return LinkError::invalid("a pairing secret is 16 bytes");
  }
  return Checked{std::move(identity), host, std::move(*base), std::move(pairing_secret)};
}

// Joins the host's room; the service evicts members while a host with the same identity
// takes the room over, so an eviction is tried again a few times.
varo::awaitable<LinkResult<std::pair<ServiceSocket, std::string>>> join_with_retries(const JoinArgs& args,
                                                                                     varo::Clock& clock) {
  std::uint64_t evictions = 0;
  std::uint64_t attempts = 0;
  for (;;) {
    auto join = join_room(args, false, clock);
    auto result = co_await std::move(join);
    if (result) co_return std::move(result);
    const LinkError& error = result.error();
    const bool evicted = error.kind() == LinkError::Kind::Closed && error.detail() == kEvicted;
    if (!evicted || evictions >= kEvictionRetries) co_return std::move(result);
    ++evictions;
    VARO_INFO(kTarget, "evicted while joining: trying again");
    auto pause = clock.sleep_for(std::chrono::duration_cast<varo::Clock::duration>(reconnect::backoff_delay(attempts)));
    co_await std::move(pause);
  }
}

// The link's UDP side: the socket (none when relayed only), the Mux with the host's link on
// the relay, and the QUIC endpoint over it.
struct Transport {
  RelayQueue relay_out{kRelayQueueSize};
  std::shared_ptr<Mux> mux;
  std::shared_ptr<MuxLink> mux_link;
  std::shared_ptr<quic::Endpoint> endpoint;
};

LinkResult<std::shared_ptr<Transport>> open_transport(const varo::Executor& executor, bool relay_only,
                                                      varo::Clock& clock) {
  std::optional<int> udp;
  if (!relay_only) {
    auto fd = addr::bind_link_socket();
    if (!fd) return LinkError::invalid("I/O: " + fd.error().text());
    udp = *fd;
  }
  auto t = std::make_shared<Transport>();
  auto bound = Mux::bind(executor, udp, t->relay_out, clock);
  if (!bound) return LinkError::invalid("I/O: " + bound.error().text());
  t->mux = *bound;
  t->mux_link = std::make_shared<MuxLink>(client_link_address());
  t->mux->add_link(t->mux_link);
  t->mux->set_relay_peer(t->mux_link, RelayPeer::bare());
  t->endpoint = std::make_shared<quic::Endpoint>(executor, t->mux);
  return t;
}

// A QUIC connection to the host with its control stream open and the path keys derived.
struct Opened {
  std::shared_ptr<quic::Connection> connection;
  quic::StreamId control = 0;
  PathKeys keys;
};

varo::awaitable<LinkResult<Opened>> open_connection(quic::Endpoint& endpoint, const Identity& identity,
                                                    const DeviceId& host, ConnectionCell& cell, varo::Clock& clock) {
  auto tls = identity::client_tls_config(identity, host);
  if (!tls) co_return std::move(tls).error();

  Opened out;
  {
    auto open = endpoint.connect(client_link_address(), *tls);
    auto limit = clock.sleep_for(std::chrono::duration_cast<varo::Clock::duration>(kConnectLimit));
    auto raced = co_await varo::race(std::move(open), std::move(limit));
    if (raced.index() == 1) co_return LinkError::timed_out();
    auto& made_connection = std::get<0>(raced);
    if (!made_connection) co_return describe_tls_error(made_connection.error());
    out.connection = std::move(*made_connection);
  }
  cell.set(out.connection);

  std::optional<quic::StreamId> control;
  {
    auto open = out.connection->open_bidi();
    auto stream = co_await std::move(open);
    if (stream) {
      auto write = out.connection->write(*stream, ByteView(&LinkSession::kControlStreamMarker, 1));
      auto written = co_await std::move(write);
      if (written) control = *stream;
    }
  }
  if (!control) {
    auto cause = out.connection->close_cause();
    co_return LinkError::closed(cause ? session::end_reason(*cause) : "no control stream");
  }
  out.control = *control;

  auto derive = PathKeys::derive(*out.connection, false);
  std::optional<PathKeys> keys = co_await std::move(derive);
  if (!keys) {
    out.connection->close(static_cast<std::uint64_t>(CloseCode::Error), "no keys");
    co_return LinkError::closed("no session keys");
  }
  out.keys = std::move(*keys);
  co_return out;
}

// Starts gathering and the path task, which tries direct paths while the session runs on the
// relay; gives the watch of the path in use.
varo::Watch<PathKind> start_path(const varo::Executor& executor, const ConnectOptions& options, Transport& t,
                                 varo::Channel<path::Incoming> path_signals, varo::Channel<std::string> text_out,
                                 const PathKeys& keys, varo::Watch<bool> stop, varo::Clock& clock) {
  gather::GatherOptions gathering;
  gathering.include_loopback = options.allow_loopback;
  gathering.loopback_only = options.loopback_only;
  auto candidates = gather::start(executor, t.mux, gathering, stop, clock);

  varo::Watch<PathKind> path_watch(PathKind::Relay);
  PathSetup path;
  path.resend_interval = options.path_span.value_or(path::kDefaultResendInterval);
  path.allow_loopback = options.allow_loopback;
  path.force_relay = options.relay_only;
  path.mux = t.mux;
  path.link = t.mux_link;
  path.local_candidates = candidates;
  path.send_signal = [text_out](wire::Signal signal) mutable { queue_signal(text_out, signal); };
  path.incoming = path_signals;
  path.path = path_watch;
  path.keys = keys;
  path.stop = std::move(stop);
  path.clock = &clock;
  varo::spawn(executor, path::run_path_task(std::move(path))).detach();
  return path_watch;
}

}  // namespace

varo::awaitable<LinkResult<std::shared_ptr<LinkSession>>> connect(ConnectOptions options) {
  using Out = LinkResult<std::shared_ptr<LinkSession>>;
  varo::Clock& clock = options.clock ? *options.clock : varo::real_clock();
  const varo::Executor executor = runtime_executor(co_await boost::asio::this_coro::executor);

  auto checked = check_options(options);
  if (!checked) co_return Out(std::move(checked).error());
  const DeviceId host = checked->host;
  JoinArgs args{cut_name(options.name), signal::room_url(checked->base, derived::room_id(host.bytes()), true),
                checked->identity, host, std::move(checked->pairing_secret)};
  const std::string id8 = host::id8(host);

  auto join = join_with_retries(args, clock);
  auto joined = co_await std::move(join);
  if (!joined) co_return Out(std::move(joined).error());
  VARO_INFO(kTarget, "welcomed by host {}", id8);
  ServiceSocket socket = std::move(joined->first);
  const std::string host_name = std::move(joined->second);

  auto opened_transport = open_transport(executor, options.relay_only, clock);
  if (!opened_transport) co_return Out(std::move(opened_transport).error());
  std::shared_ptr<Transport> t = *opened_transport;

  // The QUIC handshake travels over the relay, so the loop that carries it starts first.
  varo::Watch<bool> stop(false);
  varo::Channel<path::Incoming> path_signals(kPathSignals);
  varo::Channel<std::string> text_out;
  auto connection_cell = std::make_shared<ConnectionCell>();
  auto end_reason_cell = std::make_shared<EndNote>();
  {
    LinkLoop loop{args, std::move(socket), t->mux, t->mux_link, path_signals, connection_cell, end_reason_cell,
                  t->relay_out, text_out, stop, &clock};
    varo::spawn(executor, run_link_loop(std::move(loop))).detach();
  }

  // From here on a failure also ends the loop and the Mux; so does a connect abandoned by its
  // caller (its frame goes with the guard in it), which would otherwise leave them running.
  Abandoned abandoned{executor, stop, t->mux, t->endpoint};
  auto open = open_connection(*t->endpoint, *checked->identity, host, *connection_cell, clock);
  auto opened = co_await std::move(open);
  if (!opened) {
    abandoned.armed = false;
    stop.set(true);
    t->mux->close();
    auto shut = shut_down(t->endpoint);
    co_await std::move(shut);
    co_return Out(std::move(opened).error());
  }

  varo::Watch<PathKind> path_watch =
      start_path(executor, options, *t, path_signals, text_out, opened->keys, stop, clock);

  abandoned.armed = false;
  auto link = std::make_shared<ClientLink>(executor, stop, t->mux, t->endpoint, clock);
  VARO_INFO(kTarget, "session with host {} open (relay)", id8);

  SessionSetup setup;
  setup.connection = opened->connection;
  setup.control_stream = opened->control;
  setup.peer_id = host.hex();
  setup.peer_name = host_name;
  setup.path = path_watch;
  setup.mux = t->mux;
  setup.end_note = end_reason_cell;
  setup.on_end = [link] { link->session_ended(); };
  setup.max_frames = 30;
  setup.max_bytes = 0x400000;
  setup.sends_frames = false;
  setup.clock = &clock;
  co_return Out(LinkSession::start(executor, std::move(setup)));
}

}  // namespace dial
}  // namespace varolink
