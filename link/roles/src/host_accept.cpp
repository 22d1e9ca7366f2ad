// The host's QUIC side: which admitted device an incoming connection belongs to, the handshake
// that checks the device and its control stream and completes a pairing, and the session's
// start and end.
#include "link/roles/host.h"

#include "base/log.h"
#include "link/quic/identity_tls.h"
#include "link/net/mux.h"
#include "link/path/path_keys.h"
#include "link/quic/quic.h"
#include "link/session/session.h"

namespace varolink {

namespace {

// Takes a QUIC connection from its handshake to the end of its session. serve_endpoint picks a TLS
// configuration by the sender's address and starts a deadline; accept_loop finds the same link
// again for the finished connection and runs handshake. That checks the device, the control stream
// and the pairing, and then start_session launches the path task and the session. mu_ guards the
// links, the pairing state and the session count, while settle() decides whether the deadline or
// the connection gets to act on an attempt.
constexpr const char* kTarget = "varolink::host";

}  // namespace

// The caller must hold mu_, because this walks state_.links. The callers here read null as "no
// admitted device".
std::shared_ptr<DeviceLink> Host::link_by_address_locked(const SocketAddress& from) const {
  for (const auto& l : state_.links)
    if (l->mux_link->quic_address() == from) return l;
  return nullptr;
}

void Host::serve_endpoint() {
  // The host owns the endpoint, so a strong pointer inside callbacks that the endpoint keeps would
  // form a cycle and hold the host alive.
  std::weak_ptr<Host> weak = weak_from_this();
  endpoint_->serve([weak](const SocketAddress& from) -> std::shared_ptr<const TlsConfig> {
    auto host = weak.lock();
    if (!host) return nullptr;
    std::shared_ptr<DeviceLink> link;
    {
      std::lock_guard lk(host->mu_);
      link = host->link_by_address_locked(from);
    }
    if (!link) return nullptr;  // no admitted device on that address
    // exchange tests and claims the link in one step: of two attempts arriving together from one
    // address, the first gets false and goes on, the second gets true and receives no
    // configuration.
    if (link->handshaking.exchange(true)) return nullptr;
    auto config = identity::server_tls_config(*host->identity_, link->device);
    if (!config) {
      VARO_ERROR(kTarget, "TLS setup failed: {}", config.error().text());
      // Gives the claim back; otherwise later attempts on this link would stop at the exchange
      // above.
      link->handshaking.store(false);
      return nullptr;
    }
    // The number ties the timer to this attempt: a deadline started for attempt 1 that wakes
    // during attempt 2 sees the difference and does nothing.
    std::uint64_t attempt = ++link->attempt;
    host->spawn_detached(host->connect_deadline(link, attempt));
    return *config;
  });
  endpoint_->on_handshake_failure([weak](const SocketAddress& from, const quic::CloseCause& cause) {
    auto host = weak.lock();
    if (!host) return;
    std::shared_ptr<DeviceLink> link;
    {
      std::lock_guard lk(host->mu_);
      link = host->link_by_address_locked(from);
    }
    // A link that already carries a connection is not failed by another handshake from its
    // address.
    if (!link || link->connection()) return;
    if (!link->settle()) return;  // already failed on time
    host->handshake_failed(link, cause.text());
  });
}

varo::awaitable<void> Host::accept_loop() {
  std::weak_ptr<Host> weak = weak_from_this();
  // While accept waits, the loop itself holds the endpoint and only a weak host. After each wait
  // it reaches members through the locked pointer, which it gives up at the end of the round.
  auto endpoint = endpoint_;
  for (;;) {
    auto next = co_await endpoint->accept();
    if (!next) break;
    auto host = weak.lock();
    if (!host) break;
    std::shared_ptr<quic::Connection> connection = std::move(*next);
    std::shared_ptr<DeviceLink> link;
    {
      std::lock_guard lk(host->mu_);
      link = host->link_by_address_locked(connection->peer_address());
    }
    if (!link) continue;  // dropping the last handle closes it
    if (!link->settle()) continue;  // ran out of time: dropping the last handle closes it
    host->spawn_detached(host->handshake(link, connection));
  }
}

// Looks at the first bidirectional stream only and reads a single byte, so what follows the marker
// stays for the session. It has no time limit of its own; handshake races it against one.
varo::awaitable<std::optional<std::int64_t>> Host::accept_control_stream(std::shared_ptr<quic::Connection> connection) {
  auto stream = co_await connection->accept_bidi();
  if (!stream) co_return std::nullopt;
  std::uint8_t first = 0;
  auto read = co_await connection->read_exact(*stream, std::span<std::uint8_t>(&first, 1));
  if (!read || first != LinkSession::kControlStreamMarker) co_return std::nullopt;
  co_return *stream;
}

varo::awaitable<void> Host::connect_deadline(std::shared_ptr<DeviceLink> link, std::uint64_t attempt) {
  co_await clock_.sleep_for(std::chrono::duration_cast<varo::Clock::duration>(connect_wait_));
  // The number is compared before settle() is called, so a stale timer cannot settle a newer
  // attempt.
  if (link->attempt.load() != attempt || !link->settle()) co_return;
  handshake_failed(link, "handshake timed out");
}

// Takes mu_ itself, so a caller must have released it; admit_session unlocks before calling for
// this reason.
void Host::handshake_failed(const std::shared_ptr<DeviceLink>& link, const std::string& reason) {
  {
    std::lock_guard lk(mu_);
    if (link->relay_peer())
      link->handshaking.store(false);  // still in the room: it may connect again on this link
    else
      drop_link_locked(link);
  }
  // Logged once the link's state is settled, so whoever reads the line sees that state.
  VARO_INFO(kTarget, "session with {} failed: {}", host::id8(link->device), reason);
}

varo::awaitable<void> Host::handshake(std::shared_ptr<DeviceLink> link,
                                      std::shared_ptr<quic::Connection> connection) {
  // The address only selected the link. The id taken from the connection must match it too before
  // anything else is accepted.
  auto peer = identity::peer_device_id(*connection);
  if (!peer || *peer != link->device) {
    connection->close(1, "wrong device");
    handshake_failed(link, "wrong device");
    co_return;
  }
  auto waited = co_await varo::race(accept_control_stream(connection),
                                    clock_.sleep_for(std::chrono::duration_cast<varo::Clock::duration>(control_wait_)));
  std::optional<quic::StreamId> control;
  // Index 1 means the wait ran out. control then stays empty, just as after a bad stream, and both
  // cases end the same way below.
  if (waited.index() == 0) control = std::get<0>(waited);
  if (!control) {
    connection->close(1, "no control stream");
    handshake_failed(link, "no control stream");
    co_return;
  }

  // On false, admit_session has already closed the connection.
  if (!admit_session(link, connection)) co_return;

  auto keys = co_await PathKeys::derive(*connection, true);
  if (!keys) {
    connection->close(1, "no keys");
    {
      std::lock_guard lk(mu_);
      // admit_session counted this session, and without start_session no session_ended will follow
      // to take it off again.
      if (state_.sessions > 0) --state_.sessions;
    }
    handshake_failed(link, "no keys");
    co_return;
  }
  start_session(link, connection, *control, *keys);
}

// Checks and counts under one hold of mu_, so neither a shutdown nor a pairing change can fall
// between them.
bool Host::admit_session(const std::shared_ptr<DeviceLink>& link, const std::shared_ptr<quic::Connection>& connection) {
  const std::string id8 = host::id8(link->device);
  std::unique_lock lk(mu_);
  if (state_.stopped) {
    connection->close(4, "host shut down");
    return false;
  }
  // A pairing link whose device has been paired in the meantime skips both branches and is
  // admitted like any paired device.
  if (link->pairing && !state_.paired.count(link->device)) {
    if (!state_.pairing || !state_.pairing->claimant || *state_.pairing->claimant != link->device) {
      connection->close(2, "pairing closed");
      lk.unlock();
      handshake_failed(link, "pairing closed meanwhile");
      return false;
    }
    // Resetting the window uses it up: one window pairs one device.
    state_.pairing.reset();
    state_.paired[link->device] = link->name;
    VARO_INFO(kTarget, "paired device {}", id8);
    send_event(HostEvent{HostEvent::Paired{link->device.hex(), link->name}});
  } else if (!state_.paired.count(link->device)) {
    connection->close(2, "not paired");
    lk.unlock();
    handshake_failed(link, "no longer paired");
    return false;
  }
  // Older sessions of the device are closed only once the new one has passed, so a refused
  // connection cannot displace a running one. Each old session leaves the count through its own
  // session_ended, so the count can stand at 2 for a while before it returns to 1.
  for (const auto& other : state_.links)
    if (other != link && other->device == link->device) other->close_connection(3, "replaced by a newer session");
  link->set_connection(connection);
  ++state_.sessions;
  return true;
}

void Host::start_session(const std::shared_ptr<DeviceLink>& link, const std::shared_ptr<quic::Connection>& connection,
                         quic::StreamId control, const PathKeys& keys) {
  // Both cells are shared with the tasks below: the path task publishes its kind to the session,
  // and the session's end stops the path task.
  varo::Watch<PathKind> path_signal(PathKind::Relay);
  varo::Watch<bool> path_stop(false);
  std::weak_ptr<Host> weak_host = weak_from_this();
  std::weak_ptr<DeviceLink> weak_link = link;

  PathSetup path;
  path.resend_interval = path_time_limit_;
  path.allow_loopback = allow_loopback_;
  path.force_relay = force_relay_;
  path.mux = mux_;
  path.link = link->mux_link;
  path.local_candidates = gather_;
  path.send_signal = [weak_host, weak_link](wire::Signal signal) {
    Host::forward_signal(weak_host, weak_link, std::move(signal));
  };
  if (auto rx = link->take_cand_queue_rx()) path.incoming = *rx;
  path.path = path_signal;
  path.keys = keys;
  path.stop = path_stop;
  path.clock = &clock_;
  // Not through spawn_detached: the path task ends with the session, not with the host.
  varo::spawn(executor_, path::run_path_task(std::move(path))).detach();

  SessionSetup setup;
  setup.connection = connection;
  setup.control_stream = control;
  setup.peer_id = link->device.hex();
  setup.peer_name = link->name;
  setup.path = path_signal;
  setup.mux = mux_;
  // Keeps the link, which session_ended needs for its removal, but not the host. The path task is
  // stopped even when the host is gone.
  setup.on_end = [weak_host, link, path_stop]() mutable {
    path_stop.set(true);
    if (auto host = weak_host.lock()) host->session_ended(link);
  };
  setup.max_frames = frame_queue_.frames;
  setup.max_bytes = frame_queue_.bytes;
  setup.sends_frames = true;
  setup.clock = &clock_;
  auto session = LinkSession::start(executor_, std::move(setup));

  VARO_INFO(kTarget, "session with {} open", host::id8(link->device));
  send_event(HostEvent{HostEvent::Session{session}});
  update_state();
}

void Host::session_ended(const std::shared_ptr<DeviceLink>& link) {
  {
    std::lock_guard lk(mu_);
    if (state_.sessions > 0) --state_.sessions;
    // Compares pointers, not device ids, so the end of a replaced session leaves the device's
    // newer link in place.
    std::erase_if(state_.links, [&](const auto& l) { return l.get() == link.get(); });
  }
  VARO_INFO(kTarget, "session with {} ended", host::id8(link->device));
  update_state();
  spawn_detached(link_cleanup(link));
}

varo::awaitable<void> Host::link_cleanup(std::shared_ptr<DeviceLink> link) {
  auto mux = mux_;
  // The link has left state_.links by now, but the mux keeps it for one more second. After the
  // wait only the local mux and the parameter are used.
  co_await clock_.sleep_for(std::chrono::seconds(1));
  if (mux) mux->remove_link(link->mux_link);
}

void Host::forward_signal(const std::weak_ptr<Host>& weak_host, const std::weak_ptr<DeviceLink>& weak_link,
                          wire::Signal signal) {
  auto host = weak_host.lock();
  auto link = weak_link.lock();
  if (!host || !link) return;
  auto peer = link->relay_peer();
  // Without a relay peer the signal has no addressee and is dropped. It is also lost when the
  // outbox does not take it, as the result of try_send is ignored.
  if (!peer) return;
  (void)host->outbox_.try_send(wire::msg_to_peer(*peer, signal));
}

}  // namespace varolink
