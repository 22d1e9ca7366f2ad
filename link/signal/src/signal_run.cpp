// The room member's socket loop: one task sends, receives and keeps the socket alive, so the
// rest of the link only feeds queues and reacts to handlers.
#include "link/signal/signal_run.h"

#include "link/net/relay.h"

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

// One socket's loop: each turn takes the next event, then handles it, until a result stands.
class SocketLoop {
 public:
  SocketLoop(ServiceSocket& socket, varo::Channel<RelayPacket>& relay_out, varo::Channel<std::string>& text_out,
             varo::Watch<bool>& stop, TextHandler& on_text, BinaryHandler& on_binary, varo::Clock& clock)
      : socket_(socket), relay_out_(relay_out), text_out_(text_out), stop_(stop), stop_reader_(stop.subscribe()),
        on_text_(on_text), on_binary_(on_binary), clock_(clock), last_received_(clock.now()),
        next_tick_(last_received_ + kKeepAlivePeriod), rng_(std::random_device{}()) {}

  varo::awaitable<SocketEnd> run() {
    while (!result_) {
      if (stop_.get() || stop_.is_closed()) {
        result_ = SocketEnd::stopped();
        break;
      }
      Event ev = ready_event();
      if (ev.kind == Event::Kind::None) ev = co_await wait_event();
      co_await handle(std::move(ev));
    }
    if (result_->kind == SocketEnd::Kind::Stopped) {
      // The close frame is a courtesy: its outcome does not change the result.
      co_await varo::race(socket_.send_close(), clock_.sleep_for(kCloseWait));
    }
    socket_.close();
    co_return *result_;
  }

 private:
  // What is ready already, looked at from a random first source so none starves the others.
  Event ready_event() {
    Event ev;
    unsigned first = rng_() % 4;
    for (unsigned i = 0; i < 4 && ev.kind == Event::Kind::None; ++i) {
      switch ((first + i) % 4) {
        case 0:
          if (auto f = socket_.try_next_frame()) {
            ev.kind = Event::Kind::Frame;
            ev.frame = std::move(*f);
          }
          break;
        case 1:
          if (!text_open_) break;
          if (auto t = text_out_.try_receive()) {
            ev.kind = Event::Kind::Text;
            ev.text = std::move(*t);
          } else if (text_out_.is_closed()) {
            text_open_ = false;
          }
          break;
        case 2:
          if (!relay_open_) break;
          if (auto p = relay_out_.try_receive()) {
            ev.kind = Event::Kind::Relay;
            ev.packet = std::move(*p);
          } else if (relay_out_.is_closed()) {
            relay_open_ = false;
          }
          break;
        case 3:
          if (clock_.now() >= next_tick_) ev.kind = Event::Kind::Tick;
          break;
      }
    }
    return ev;
  }

  // Waits for the first source to have something. A closed queue stays out of the waits from
  // then on (polling it again would only spin).
  varo::awaitable<Event> wait_event() {
    Event ev;
    auto r = co_await varo::race(socket_.next_frame(), receive_while_open(text_out_, text_open_),
                                 receive_while_open(relay_out_, relay_open_), stop_reader_.changed(),
                                 clock_.sleep_until(next_tick_));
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
          text_open_ = false;
        }
        break;
      case 2:
        if (auto& p = std::get<2>(r)) {
          ev.kind = Event::Kind::Relay;
          ev.packet = std::move(*p);
        } else {
          relay_open_ = false;
        }
        break;
      case 3:
        ev.kind = Event::Kind::Stop;
        break;
      case 4:
        ev.kind = Event::Kind::Tick;
        break;
    }
    co_return ev;
  }

  varo::awaitable<void> handle(Event ev) {
    switch (ev.kind) {
      case Event::Kind::None:
      case Event::Kind::Stop:
        break;
      case Event::Kind::Frame:
        received(ev.frame);
        break;
      case Event::Kind::Text: {
        auto st = co_await socket_.send_text(std::move(ev.text));
        end_unless(st);
        break;
      }
      case Event::Kind::Relay:
        co_await send_relay(std::move(ev.packet));
        break;
      case Event::Kind::Tick: {
        if (clock_.now() - last_received_ > kSilenceLimit) {
          result_ = SocketEnd::ended();
          break;
        }
        auto st = co_await socket_.send_text(std::string("ping"));
        end_unless(st);
        next_tick_ += kKeepAlivePeriod;
        break;
      }
    }
  }

  void received(ServiceFrame& f) {
    last_received_ = clock_.now();
    switch (f.kind) {
      case ServiceFrame::Kind::Text:
        if (f.data != "pong" && on_text_) on_text_(f.data);
        break;
      case ServiceFrame::Kind::Binary:
        if (on_binary_)
          on_binary_(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(f.data.data()), f.data.size()));
        break;
      case ServiceFrame::Kind::Ping:
      case ServiceFrame::Kind::Pong:
        break;
      case ServiceFrame::Kind::Close:
        result_ = SocketEnd::ended(f.code);
        break;
      case ServiceFrame::Kind::End:
        result_ = SocketEnd::ended();
        break;
    }
  }

  // Sends the packet with whatever else waits in the queue, packed into as few frames as fit.
  varo::awaitable<void> send_relay(RelayPacket first) {
    std::vector<RelayPacket> batch;
    batch.push_back(std::move(first));
    while (batch.size() < kRelayBatch) {
      auto more = relay_out_.try_receive();
      if (!more) break;
      batch.push_back(std::move(*more));
    }
    for (auto& frame : relay::pack_frames(batch)) {
      auto st = co_await socket_.send_binary(std::move(frame));
      end_unless(st);
      if (result_) break;
    }
  }

  void end_unless(const varo::Status& st) {
    if (!st) result_ = SocketEnd::ended();
  }

  ServiceSocket& socket_;
  varo::Channel<RelayPacket>& relay_out_;
  varo::Channel<std::string>& text_out_;
  varo::Watch<bool>& stop_;
  varo::Watch<bool>::Reader stop_reader_;
  TextHandler& on_text_;
  BinaryHandler& on_binary_;
  varo::Clock& clock_;
  varo::Clock::time_point last_received_;
  varo::Clock::time_point next_tick_;
  bool text_open_ = true;
  bool relay_open_ = true;
  std::minstd_rand rng_;
  std::optional<SocketEnd> result_;
};

}  // namespace

varo::awaitable<SocketEnd> run_socket(ServiceSocket socket, varo::Channel<RelayPacket> relay_out,
                                      varo::Channel<std::string> text_out, varo::Watch<bool> stop,
                                      TextHandler on_text, BinaryHandler on_binary, varo::Clock& clock) {
  SocketLoop loop(socket, relay_out, text_out, stop, on_text, on_binary, clock);
  co_return co_await loop.run();
}

}  // namespace signal

}  // namespace varolink
