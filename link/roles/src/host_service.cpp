// The host's presence in its room: its start, the one task that holds the service socket
// (signed authorization, back-off, sleep and the "replaced" end), and the host's shutdown.
#include "link/roles/host.h"

#include "base/log.h"
#include "base/text.h"
#include "link/net/addr.h"
#include "link/net/gather.h"
#include "link/net/mux.h"
#include "link/quic/quic.h"
#include "link/signal/service_socket.h"
#include "link/signal/signal.h"
#include "link/signal/signal_run.h"
#include "link/identity/secret.h"
#include "link/identity/backoff.h"
#include "link/identity/derived_ids.h"

#include <boost/asio/this_coro.hpp>

#include <cstdio>

namespace varolink {

namespace {

// Builds the host and keeps it present in its room until it is stopped or replaced. start prepares
// the identity, mux and endpoint, then spawns run_service and the accept loop. run_service repeats
// a cycle of signing, connecting, serving and waiting; serve_room passes incoming text and relayed
// packets to the host, while close_on_sleep watches for a reason to leave. stop_ and asleep_ steer
// these tasks, and shutdown sets stop_ only after a short delay, once the connections have been
// told to close.
constexpr const char* kTarget = "varolink::host";

// A text as a quoted, escaped literal, as the debug form of an error writes it.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      char buf[12];
      std::snprintf(buf, sizeof buf, "\\u{%x}", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::uint64_t unix_seconds(varo::Clock& clock) {
  auto since = clock.wall_now().time_since_epoch();
  // A clock set before 1970 gives 0, since the cast to unsigned would turn a negative count into a
  // huge one. Fractions are cut off: 1999 ms is 1.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// Wipes the authorization's bytes before its memory goes.
struct Authorization {
  std::string text;
  ~Authorization() { clear(); }
  void clear() {
    // The wipe must come before clear(), which sets the size to 0 and would leave nothing to
    // overwrite.
    if (!text.empty()) crypto::wipe(text.data(), text.size());
    text.clear();
    text.shrink_to_fit();
  }
};

}  // namespace

namespace host {

std::string service_error_debug(const ServiceError& error) {
  switch (error.kind()) {
    case ServiceError::Kind::Unset:
      return "Unset";
    case ServiceError::Kind::Refused:
      return "Refused { status: " + std::to_string(error.status()) + ", code: " + debug_quoted(error.code()) + " }";
    case ServiceError::Kind::Unreachable:
      return "Unreachable(" + debug_quoted(error.detail()) + ")";
    case ServiceError::Kind::TimedOut:
      return "TimedOut";
  }
  // Reached only when the kind is none of the enumerators.
  return "TimedOut";
}

}  // namespace host

LinkResult<std::pair<std::shared_ptr<Host>, varo::Channel<HostEvent>>> Host::start(varo::Executor executor,
                                                                                   HostConfig config) {
  auto identity = Identity::from_secret(config.secret);
  if (!identity) return std::move(identity).error();
  auto url = signal::check_service_url(config.service_url);
  if (!url) return std::move(url).error();
  varo::Clock& clock = config.clock ? *config.clock : varo::real_clock();
  // Stays empty under force_relay, and the mux is then bound without a socket of its own.
  std::optional<int> socket;
  if (!config.force_relay) {
    auto fd = addr::bind_link_socket();
    if (!fd) return LinkError::invalid("I/O: " + fd.error().text());
    socket = *fd;
  }
  // The same queue goes to the mux here and to run_service below, which joins the mux's relayed
  // packets to the service socket.
  RelayQueue relay(kRelayQueueSize);
  auto mux = Mux::bind(executor, socket, relay, clock);
  if (!mux) return LinkError::invalid("I/O: " + mux.error().text());
  varo::Watch<bool> stop(false);
  gather::GatherOptions options;
  options.include_loopback = config.allow_loopback;
  options.loopback_only = config.loopback_only;
  auto gathered = gather::start(executor, *mux, options, stop, clock);

  auto shared_identity = std::make_shared<Identity>(std::move(*identity));
  auto [host, events] = assemble(std::move(config), HostParts{executor, shared_identity, *mux});
  // These members are set before anything is spawned: serve_endpoint needs endpoint_, and
  // run_service reads service_url_ and subscribes to stop_.
  host->service_url_ = std::make_shared<signal::Url>(std::move(*url));
  host->stop_ = stop;
  host->gather_ = gathered;
  host->endpoint_ = std::make_shared<quic::Endpoint>(executor, *mux);
  host->serve_endpoint();
  VARO_INFO(kTarget, "host {} starting", host::id8(host->device_id()));
  host->spawn_detached(host->run_service(relay));
  host->spawn_detached(host->accept_loop());
  host->update_state();
  return std::pair{host, events};
}

void Host::shutdown() {
  {
    std::lock_guard lk(mu_);
    // A second call returns here, so the closing and the delayed stop happen once.
    if (state_.stopped) return;
    state_.stopped = true;
    state_.pairing.reset();
    // Done under the same hold of mu_ that sets stopped: a connection in admit_session is either
    // already on its link and closed here, or finds stopped set and is refused.
    for (const auto& l : state_.links) l->close_connection(4, "host shut down");
  }
  if (endpoint_) endpoint_->close(4, "host shut down");
  spawn_detached(wait_stopped());
}

varo::awaitable<void> Host::wait_stopped() {
  // Leaves the closes a quarter of a second to go out through the mux before it is closed.
  co_await clock_.sleep_for(std::chrono::milliseconds(250));
  stop_.set(true);
  if (mux_) mux_->close();
  VARO_INFO(kTarget, "host stopped");
}

varo::awaitable<void> Host::close_on_sleep(varo::Watch<bool> closing) {
  auto stop = stop_.subscribe();
  auto asleep = asleep_.subscribe();
  while (!stop.get() && !asleep.get()) {
    auto r = co_await varo::race(stop.changed(), asleep.changed());
    // An empty result means the cell can no longer change, so waiting on would be pointless; the
    // socket is then closed as well.
    bool gone = r.index() == 0 ? !std::get<0>(r).has_value() : !std::get<1>(r).has_value();
    if (gone) break;
  }
  closing.set(true);
}

varo::awaitable<void> Host::run_service(RelayQueue relay_out) {
  // Worked out once from the device id, so each reconnect returns to the same room.
  const signal::Url room = signal::room_url(*service_url_, derived::room_id(device_id().bytes()), false);
  auto stop = stop_.subscribe();
  auto asleep = asleep_.subscribe();
  std::uint64_t attempt = 0;
  Authorization authorization;
  // Drops the result of changed(), as the races below only ask which side finished first.
  auto stop_changed = [&]() -> varo::awaitable<void> { (void)co_await stop.changed(); };

  for (;;) {
    if (stop.get()) break;
    if (asleep.get()) {
      bool woke = co_await sleep_through(asleep, stop);
      if (!woke) break;
      // Failures from before the sleep no longer count, so the first connection after waking is
      // tried without a delay.
      attempt = 0;
      continue;
    }
    // Signed anew in each round because it carries the current time.
    authorization.text = identity::host_authorization(*identity_, unix_seconds(clock_));
    std::chrono::nanoseconds delay{};
    auto attempt_r = co_await varo::race(signal::connect_timeout(room, authorization.text, clock_), stop_changed());
    if (attempt_r.index() == 1) break;
    ServiceResult result = std::move(std::get<0>(attempt_r));
    if (!result) {
      delay = service_unreachable(result.error(), attempt);
    } else {
      attempt = 0;
      SocketEnd end = co_await serve_room(std::move(*result), relay_out);
      // The socket was closed from this side, by either stop_ or sleep. After sleep the loop
      // starts over without back-off: it waits in sleep_through, or connects at once if the
      // computer is already awake.
      if (end.kind == SocketEnd::Kind::Stopped) {
        if (stop.get()) break;
        VARO_INFO(kTarget, "closed the service socket while the computer sleeps");
        update_state();
        authorization.clear();
        continue;
      }
      // Returns instead of retrying, which would contend with the other host for the room. Only
      // this task ends here; the endpoint and the mux are not closed.
      if (end.code == 4001) {
        VARO_WARN(kTarget, "another host with this identity took the room: stopped");
        {
          std::lock_guard lk(mu_);
          state_.service_error = "replaced";
        }
        update_state();
        co_return;
      }
      VARO_INFO(kTarget, "lost the service socket ({})", close_code_text(end.code));
      update_state();
      delay = reconnect::backoff_delay(attempt);
    }
    // Racing the delay against stop_ lets a shutdown cut short even the 60-second wait after a
    // 403.
    auto wait = co_await varo::race(clock_.sleep_for(std::chrono::duration_cast<varo::Clock::duration>(delay)),
                                    stop_changed());
    if (wait.index() == 1) break;
    authorization.clear();
  }
  authorization.clear();
  {
    std::lock_guard lk(mu_);
    state_.service_connected = false;
  }
  update_state();
}

// True means the computer is awake again; false, after a change of stop or the loss of the asleep
// cell, makes run_service end.
varo::awaitable<bool> Host::sleep_through(varo::Watch<bool>::Reader& asleep, varo::Watch<bool>::Reader& stop) {
  while (asleep.get()) {
    auto r = co_await varo::race(asleep.changed(), stop.changed());
    if (r.index() == 1 || !std::get<0>(r).has_value()) co_return false;
  }
  co_return true;
}

std::chrono::nanoseconds Host::service_unreachable(const ServiceError& e, std::uint64_t& attempt) {
  if (e.kind() == ServiceError::Kind::Refused && e.status() == 403) {
    VARO_WARN(kTarget, "the service refused the host's signed authorization (is the clock right?)");
    {
      std::lock_guard lk(mu_);
      state_.service_error = "forbidden";
    }
    update_state();
    // A fixed minute that leaves attempt untouched, as this return comes before backoff_delay.
    return std::chrono::seconds(60);
  }
  // The first failure in a row says where and what to do; the retries only that they failed.
  if (attempt == 0) {
    VARO_WARN(kTarget,
              "could not reach the signalling service at {} ({}); the host tries again. A host takes another service "
              "with --service URL (README, \"Running your own service\")",
              varo::shown(service_url_->text()), host::service_error_debug(e));
  } else {
    VARO_INFO(kTarget, "couldn't reach the service: {}", host::service_error_debug(e));
  }
  return reconnect::backoff_delay(attempt);
}

varo::awaitable<SocketEnd> Host::serve_room(ServiceSocket socket, RelayQueue& relay_out) {
  // Nothing queued while the host had no connection is ever sent.
  while (relay_out.try_receive()) {
  }
  while (outbox_.try_receive()) {
  }
  {
    std::lock_guard lk(mu_);
    state_.service_connected = true;
    state_.service_error.reset();
  }
  update_state();
  VARO_INFO(kTarget, "connected to the service");
  // Shared with close_on_sleep, which sets it on stop or sleep and so makes run_socket finish.
  varo::Watch<bool> closing(false);
  auto sleeper = varo::spawn(executor_, close_on_sleep(closing));
  std::weak_ptr<Host> weak = weak_from_this();
  auto on_text = [weak](std::string_view text) {
    if (auto h = weak.lock()) h->handle_frame(text);
  };
  auto on_binary = [weak](std::span<const std::uint8_t> bytes) {
    auto h = weak.lock();
    // The first 4 bytes name the sending peer and the rest is the packet: a 10-byte message
    // delivers 6. Shorter messages are ignored.
    if (!h || bytes.size() < 4 || !h->mux_) return;
    wire::PeerNumber peer{bytes[0], bytes[1], bytes[2], bytes[3]};
    h->mux_->deliver_relayed(RelayPeer::peer(peer), bytes.subspan(4));
  };
  SocketEnd end = co_await signal::run_socket(std::move(socket), relay_out, outbox_, closing, on_text, on_binary,
                                              clock_);
  // When the service ends the socket, close_on_sleep is still waiting and would stay until the
  // next sleep or stop.
  sleeper.abort();
  forget_room();
  co_return end;
}

}  // namespace varolink
