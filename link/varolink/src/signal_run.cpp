// The room member's socket loop: one task sends, receives and keeps the socket alive, so the
// rest of the link only feeds queues and reacts to handlers.
#include "varolink/signal_run.h"

#include "varolink/relay.h"

#include <random>
#include <vector>

namespace varolink {

std::string close_code_text(std::optional<std::uint16_t> code) {
  return code ? "Some(" + std::to_string(*code) + ")" : "None";
}

namespace signal {

namespace {

// An operation that never finishes unless cancelled: stands in for a queue that has closed.
template <class T>
varo::awaitable<T> never() {
  varo::Channel<int> nothing(1);
  co_await nothing.receive();
  co_return T{};
}

// A queue's receive while it is open, else an operation that never finishes. A plain function:
// GCC 12 miscompiles a conditional between two awaitables inside a coroutine.
template <class T>
varo::awaitable<std::optional<T>> receive_while_open(varo::Channel<T>& queue, bool open) {
  if (open) return queue.receive();
  return never<std::optional<T>>();
}

struct Event {
  enum class Kind { None, Frame, Text, Relay, Tick, Stop };
  Kind kind = Kind::None;
  ServiceFrame frame;
  std::string text;
  RelayPacket packet;
};

}  // namespace

varo::awaitable<SocketEnd> run_socket(ServiceSocket socket, varo::Channel<RelayPacket> relay_out,
                                      varo::Channel<std::string> text_out, varo::Watch<bool> stop,
                                      TextHandler on_text, BinaryHandler on_binary, varo::Clock& clock) {
  auto stop_reader = stop.subscribe();
  auto last_received = clock.now();
  auto next_tick = last_received + kKeepAlivePeriod;
  // A closed queue stays out of the waits from then on (polling it again would only spin).
  bool text_open = true;
  bool relay_open = true;
  std::minstd_rand rng(std::random_device{}());
  std::optional<SocketEnd> result;

  auto send_or_end = [&](varo::Status st) {
    if (!st) result = SocketEnd::ended();
  };

  while (!result) {
    if (stop.get() || stop.is_closed()) {
      result = SocketEnd::stopped();
      break;
    }

    // What is ready already, looked at from a random first source so none starves the others.
    Event ev;
    unsigned first = rng() % 4;
    for (unsigned i = 0; i < 4 && ev.kind == Event::Kind::None; ++i) {
      switch ((first + i) % 4) {
        case 0:
          if (auto f = socket.try_next_frame()) {
            ev.kind = Event::Kind::Frame;
            ev.frame = std::move(*f);
          }
          break;
        case 1:
          if (!text_open) break;
          if (auto t = text_out.try_receive()) {
            ev.kind = Event::Kind::Text;
            ev.text = std::move(*t);
          } else if (text_out.is_closed()) {
            text_open = false;
          }
          break;
        case 2:
          if (!relay_open) break;
          if (auto p = relay_out.try_receive()) {
            ev.kind = Event::Kind::Relay;
            ev.packet = std::move(*p);
          } else if (relay_out.is_closed()) {
            relay_open = false;
          }
          break;
        case 3:
          if (clock.now() >= next_tick) ev.kind = Event::Kind::Tick;
          break;
      }
    }

    if (ev.kind == Event::Kind::None) {
      auto r = co_await varo::race(
          socket.next_frame(),
          receive_while_open(text_out, text_open), receive_while_open(relay_out, relay_open), stop_reader.changed(),
          clock.sleep_until(next_tick));
      switch (r.index()) {
        case 0:
          ev.kind = Event::Kind::Frame;
          ev.frame = std::move(std::get<0>(r));
          break;
        case 1:
          if (auto& t = std::get<1>(r)) {
            ev.kind = Event::Kind::Text;
            ev.text = std::move(*t);
          } else {
            text_open = false;
          }
          break;
        case 2:
          if (auto& p = std::get<2>(r)) {
            ev.kind = Event::Kind::Relay;
            ev.packet = std::move(*p);
          } else {
            relay_open = false;
          }
          break;
        case 3:
          ev.kind = Event::Kind::Stop;
          break;
        case 4:
          ev.kind = Event::Kind::Tick;
          break;
      }
    }

    switch (ev.kind) {
      case Event::Kind::None:
      case Event::Kind::Stop:
        break;
      case Event::Kind::Frame: {
        last_received = clock.now();
        ServiceFrame& f = ev.frame;
        switch (f.kind) {
          case ServiceFrame::Kind::Text:
            if (f.data != "pong" && on_text) on_text(f.data);
            break;
          case ServiceFrame::Kind::Binary:
            if (on_binary)
              on_binary(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(f.data.data()),
                                                      f.data.size()));
            break;
          case ServiceFrame::Kind::Ping:
          case ServiceFrame::Kind::Pong:
            break;
          case ServiceFrame::Kind::Close:
            result = SocketEnd::ended(f.code);
            break;
          case ServiceFrame::Kind::End:
            result = SocketEnd::ended();
            break;
        }
        break;
      }
      case Event::Kind::Text:
        send_or_end(co_await socket.send_text(std::move(ev.text)));
        break;
      case Event::Kind::Relay: {
        std::vector<RelayPacket> batch;
        batch.push_back(std::move(ev.packet));
        while (batch.size() < kRelayBatch) {
          auto more = relay_out.try_receive();
          if (!more) break;
          batch.push_back(std::move(*more));
        }
        for (auto& frame : relay::pack_frames(batch)) {
          send_or_end(co_await socket.send_binary(std::move(frame)));
          if (result) break;
        }
        break;
      }
      case Event::Kind::Tick:
        if (clock.now() - last_received > kSilenceLimit) {
          result = SocketEnd::ended();
          break;
        }
        send_or_end(co_await socket.send_text(std::string("ping")));
        next_tick += kKeepAlivePeriod;
        break;
    }
  }

  if (result->kind == SocketEnd::Kind::Stopped) {
    // The close frame is a courtesy: its outcome does not change the result.
    co_await varo::race(socket.send_close(), clock.sleep_for(kCloseWait));
  }
  socket.close();
  co_return *result;
}

}  // namespace signal

}  // namespace varolink
