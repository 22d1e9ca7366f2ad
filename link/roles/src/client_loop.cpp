// The client's link loop: runs the service socket while the session lives (relayed packets,
// candidate lists, keep-alive), and when the socket is lost pauses and rejoins the host's room
// with a resumed hello, until stopped, the session's connection has ended or the host no longer
// has a session for this device.
#include "link/roles/client.h"

#include "base/log.h"
#include "link/net/mux.h"
#include "link/quic/quic.h"
#include "link/session/session.h"
#include "link/signal/signal_run.h"
#include "link/identity/wire.h"
#include "link/identity/backoff.h"

#include <variant>

namespace varolink::dial {

namespace {

constexpr const char* kTarget = "varolink::dial";

struct Stopped {};
// One rejoin attempt: the new socket, why it failed, or a stop that came first.
using Rejoin = std::variant<ServiceSocket, LinkError, Stopped>;

varo::awaitable<Rejoin> rejoin_service(const JoinArgs& args, varo::Watch<bool>::Reader& stop, varo::Clock& clock) {
  auto join = join_room(args, true, clock);
  auto stopped = stop.changed();
  auto raced = co_await varo::race(std::move(join), std::move(stopped));
  if (raced.index() == 1) co_return Rejoin(Stopped{});
  auto joined = std::move(std::get<0>(raced));
  if (!joined) co_return Rejoin(std::move(joined).error());
  co_return Rejoin(std::move(joined->first));
}

bool stop_reads_true(const varo::Watch<bool>& stop) { return stop.get() || stop.is_closed(); }

}  // namespace

varo::awaitable<void> run_link_loop(LinkLoop loop) {
  varo::Clock& clock = *loop.clock;
  auto stop_reader = loop.stop.subscribe();
  std::uint64_t attempts = 0;
  std::optional<ServiceSocket> socket(std::move(loop.socket));

  // Neither handler waits: the socket phase never waits for the path task.
  auto path_signals = loop.path_signals;
  signal::TextHandler on_text = [path_signals](std::string_view text) mutable {
    auto frame = wire::FromService::read(text);
    if (!frame) return;
    const auto* msg = frame->get<wire::Msg>();
    if (!msg) return;
    auto signal = wire::signal_from_value(msg->data);
    if (!signal || !signal->is<wire::Cands>()) return;
    (void)path_signals.try_send(path::Incoming(std::move(*signal)));
  };
  auto mux = loop.mux;
  signal::BinaryHandler on_binary = [mux](std::span<const std::uint8_t> frame) {
    mux->deliver_relayed(RelayPeer::bare(), frame);
  };

  bool host_ended = false;
  for (;;) {
    if (socket) {
      loop.mux->set_relay_peer(loop.mux_link, RelayPeer::bare());
      auto run = signal::run_socket(std::move(*socket), loop.relay_out, loop.text_out, loop.stop, on_text, on_binary,
                                    clock);
      socket.reset();
      SocketEnd end = co_await std::move(run);
      loop.mux->set_relay_peer(loop.mux_link, std::nullopt);
      if (end.kind == SocketEnd::Kind::Stopped) break;
      VARO_INFO(kTarget, "lost the service socket ({}): the relay is down, rejoining", close_code_text(end.code));
    }

    auto delay = std::chrono::duration_cast<varo::Clock::duration>(reconnect::backoff_delay(attempts));
    auto pause = clock.sleep_for(delay);
    auto stopped = stop_reader.changed();
    auto paused = co_await varo::race(std::move(pause), std::move(stopped));
    if (paused.index() == 1 || stop_reads_true(loop.stop)) break;
    // A session whose connection has ended has nothing to resume, and its link goes within a
    // second; a resumed hello now could only reach a later session of this device at the host.
    if (auto connection = loop.connection_cell->get(); connection && connection->close_cause()) {
      VARO_DEBUG(kTarget, "the session is over: not rejoining");
      break;
    }

    auto attempt = rejoin_service(loop.join_args, stop_reader, clock);
    Rejoin rejoined = co_await std::move(attempt);
    if (std::holds_alternative<Stopped>(rejoined)) break;
    if (auto* s = std::get_if<ServiceSocket>(&rejoined)) {
      VARO_INFO(kTarget, "rejoined the service: relay is back");
      socket.emplace(std::move(*s));
      attempts = 0;
      (void)loop.path_signals.try_send(path::Incoming(path::ResendRequest{}));
      continue;
    }
    const LinkError& error = std::get<LinkError>(rejoined);
    if (error.kind() == LinkError::Kind::Rejected && error.detail() == wire::reason_text(wire::RejectReason::NoSession)) {
      host_ended = true;
      break;
    }
    VARO_DEBUG(kTarget, "rejoining failed: {}", error.text());
  }

  if (host_ended) {
    if (auto connection = loop.connection_cell->get()) {
      if (loop.end_reason_cell) loop.end_reason_cell->set("timed_out");
      connection->close(static_cast<std::uint64_t>(CloseCode::Error), "the host ended the session");
    }
  }
  // The Mux's relay sends, queue_signal and the path task find their queues closed.
  socket.reset();
  loop.relay_out.close();
  loop.text_out.close();
  loop.path_signals.close();
}

}  // namespace varolink::dial
