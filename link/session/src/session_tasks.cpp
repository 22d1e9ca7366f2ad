// The tasks of one LinkSession: readers of the control stream, datagrams and frame streams, the
// client's frame ordering, the path watcher, the host's frame writer and the end sequence.
#include <fmt/core.h>

#include <algorithm>

#include "base/log.h"
#include "session_tasks.h"

namespace varolink::session {

namespace {

constexpr const char* kTarget = "varolink::session";

std::uint64_t read_u64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

void write_u64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
}

// A stream for the next frame: the one opened ahead if there is one, else a new one.
varo::awaitable<varo::Result<quic::StreamId>> next_stream(quic::Connection& conn, QueueState& state) {
  {
    std::lock_guard lk(state.mu);
    if (auto ready = std::exchange(state.ready_stream, std::nullopt)) co_return *ready;
  }
  auto open = conn.open_uni();
  co_return co_await std::move(open);
}

// Opens the stream the next frame goes to, unless one is open already.
varo::awaitable<void> open_ahead(quic::Connection& conn, QueueState& state) {
  {
    std::lock_guard lk(state.mu);
    if (state.ready_stream) co_return;
  }
  auto open = conn.open_uni();
  auto stream = co_await std::move(open);
  if (!stream) co_return;  // the connection has ended; queued frames fail on their own
  std::lock_guard lk(state.mu);
  state.ready_stream = *stream;
}

// Puts one item into the inbox, waiting for room; false once nobody reads it.
varo::awaitable<bool> put(InboxSender& inbox, Inbound item) {
  auto send = inbox->channel().send(std::move(item));
  co_return co_await std::move(send);
}

}  // namespace

Bytes frame_header(std::uint64_t seq, std::uint64_t prev, bool key) {
  Bytes header(LinkSession::kFrameHeaderSize);
  write_u64(header.data(), seq);
  write_u64(header.data() + 8, prev);
  header[16] = key ? 1 : 0;
  return header;
}

void release_frame(QueueState& state, std::uint64_t length) {
  std::lock_guard lk(state.mu);
  state.count = state.count > 0 ? state.count - 1 : 0;
  state.bytes = state.bytes > length ? state.bytes - length : 0;
}

varo::awaitable<void> read_control(std::shared_ptr<quic::Connection> conn, quic::StreamId stream, InboxSender inbox) {
  for (;;) {
    std::array<std::uint8_t, 4> prefix{};
    auto head = conn->read_exact(stream, std::span<std::uint8_t>(prefix));
    auto got_head = co_await std::move(head);
    if (!got_head) co_return;
    const auto n = varo::from_be<std::uint32_t>(prefix);
    if (n > LinkSession::kMaxControlMessage) {
      VARO_WARN(kTarget, "the peer sent a {} byte control message: stopping the stream", n);
      conn->stop_sending(stream, 1);
      co_return;
    }
    Bytes message(n);
    if (n > 0) {
      auto body = conn->read_exact(stream, message);
      auto got_body = co_await std::move(body);
      if (!got_body) co_return;
    }
    Inbound item{Inbound::Control{std::move(message)}};
    if (!co_await put(inbox, std::move(item))) co_return;
  }
}

varo::awaitable<void> read_datagrams(std::shared_ptr<quic::Connection> conn, InboxSender inbox,
                                     std::shared_ptr<std::atomic<std::uint64_t>> dropped) {
  for (;;) {
    auto next = conn->recv_datagram();
    auto datagram = co_await std::move(next);
    if (!datagram) co_return;
    // Datagrams never wait: a full inbox (or one nobody reads) loses them.
    Inbound item{Inbound::Datagram{std::move(*datagram)}};
    if (!inbox->channel().try_send(std::move(item))) dropped->fetch_add(1);
  }
}

namespace {

// Puts the frames of `ready` into the inbox in order, for the reader that claimed the delivery;
// lets the claim go once none are left. Once nobody reads the inbox, drops what is ready and
// every frame after it.
varo::awaitable<void> deliver_ready(FrameDelivery& d) {
  for (;;) {
    Bytes next;
    bool done = false;
    {
      std::lock_guard lk(d.mu);
      if (d.ready.empty()) {
        d.delivering = false;
        done = true;
      } else {
        next = std::move(d.ready.front());
        d.ready.pop_front();
      }
    }
    if (done) co_return;
    Inbound item{Inbound::Frame{std::move(next)}};
    if (co_await put(d.inbox, std::move(item))) continue;
    std::lock_guard lk(d.mu);
    d.unread = true;
    d.ready.clear();
    co_return;
  }
}

}  // namespace

varo::awaitable<void> deliver_frame(std::shared_ptr<FrameDelivery> delivery, ReceivedFrame frame) {
  bool claimed = false;
  {
    std::lock_guard lk(delivery->mu);
    if (delivery->unread) co_return;
    for (auto& body : delivery->order.add(std::move(frame))) delivery->ready.push_back(std::move(body));
    if (!delivery->delivering && !delivery->ready.empty()) claimed = delivery->delivering = true;
  }
  if (claimed) co_await deliver_ready(*delivery);
}

varo::awaitable<void> accept_streams(varo::Executor executor, std::shared_ptr<quic::Connection> conn,
                                     InboxSender inbox) {
  auto delivery = std::make_shared<FrameDelivery>(std::move(inbox));
  std::vector<varo::Task<void>> readers;
  for (;;) {
    auto accept = conn->accept_uni();
    auto stream = co_await std::move(accept);
    if (!stream) break;
    readers.push_back(varo::spawn(executor, read_stream(conn, *stream, delivery)));
    std::erase_if(readers, [](const varo::Task<void>& t) { return t.is_finished(); });
  }
  // The readers still running stop; what they had put in order still goes to the inbox (a
  // reader stopped while it delivered leaves the rest behind).
  for (auto& reader : readers) reader.abort();
  for (auto& reader : readers) co_await reader.join();
  readers.clear();
  {
    std::lock_guard lk(delivery->mu);
    delivery->delivering = true;
  }
  co_await deliver_ready(*delivery);
}

varo::awaitable<void> read_stream(std::shared_ptr<quic::Connection> conn, quic::StreamId stream,
                                  std::shared_ptr<FrameDelivery> delivery) {
  std::uint8_t header[LinkSession::kFrameHeaderSize];
  // One wake-up at the stream's end, not one for each burst of packets.
  auto read = conn->read_to_end(stream, std::span<std::uint8_t>(header, sizeof header), LinkSession::kMaxFrameBody);
  auto body = co_await std::move(read);
  if (!body) {
    // A frame over the limit: nothing more of it is wanted. Any other failure ended the stream.
    conn->stop_sending(stream, 2);
    co_return;
  }
  ReceivedFrame frame;
  frame.bytes = std::move(*body);
  frame.seq = read_u64(header);
  frame.prev = read_u64(header + 8);
  frame.key = (header[16] & 1) != 0;
  co_await deliver_frame(std::move(delivery), std::move(frame));
}

std::vector<Bytes> FrameOrder::add(ReceivedFrame frame) {
  std::vector<Bytes> out;
  // A frame at or behind what was already handled (a late one that delivery skipped past)
  // can never be delivered; kept, it would pull `last_` back at the next skip.
  if (handled_any_ && frame.seq <= last_) return out;
  const std::uint64_t key = frame.prev;
  pending_.insert_or_assign(key, std::move(frame));

  if (pending_.size() > LinkSession::kMaxPendingFrames) {
    auto smallest = std::min_element(pending_.begin(), pending_.end(),
                                     [](const auto& a, const auto& b) { return a.first < b.first; });
    last_ = smallest->first;
    handled_any_ = true;
    waiting_key_ = true;
  }

  for (;;) {
    auto it = pending_.find(last_);
    if (it == pending_.end()) break;
    ReceivedFrame f = std::move(it->second);
    pending_.erase(it);
    last_ = f.seq;
    handled_any_ = true;
    const bool follows_on = f.prev == kNone || f.seq == f.prev + 1;
    if (!follows_on) waiting_key_ = true;
    if (waiting_key_ && !f.key) continue;
    waiting_key_ = false;
    out.push_back(std::move(f.bytes));
  }
  return out;
}

varo::awaitable<void> run_watch_loop(varo::Watch<PathKind>::Reader path, InboxSender inbox) {
  PathKind sent = path.get();
  Inbound first{Inbound::Path{sent}};
  if (!co_await put(inbox, std::move(first))) co_return;
  for (;;) {
    auto wait = path.changed();
    auto now = co_await std::move(wait);
    if (!now) co_return;  // the path task has gone
    if (*now == sent) continue;
    sent = *now;
    Inbound item{Inbound::Path{sent}};
    if (!co_await put(inbox, std::move(item))) co_return;
  }
}

varo::awaitable<void> run_writer(varo::Executor executor, std::shared_ptr<quic::Connection> conn,
                                 varo::Channel<FrameItem> items, std::shared_ptr<QueueState> state) {
  for (;;) {
    co_await open_ahead(*conn, *state);
    auto next = items.receive();
    auto item = co_await std::move(next);
    if (!item) co_return;
    if (item->handed_to) {
      varo::spawn(executor, await_delivery(conn, *item->handed_to, state, item->length)).detach();
      continue;
    }
    const std::uint64_t length = item->data.size();
    auto open = next_stream(*conn, *state);
    auto stream = co_await std::move(open);
    bool written = false;
    if (stream) {
      // The frame's bytes go to the stream's send buffer as they are: the copy send_frame
      // made is the only one between the caller and the socket.
      std::vector<Bytes> pieces;
      pieces.reserve(2);
      pieces.push_back(frame_header(item->seq, item->prev, item->key));
      pieces.push_back(std::move(item->data));
      // The next stream opens only once the transport has taken this frame whole.
      auto write = conn->write_owned(*stream, std::move(pieces), true);
      auto status = co_await std::move(write);
      written = static_cast<bool>(status);
      if (!written) conn->reset(*stream, 0);
    }
    {
      std::lock_guard lk(state->mu);
      state->waiting -= 1;
    }
    if (!written) {
      release_frame(*state, length);
      continue;
    }
    varo::spawn(executor, await_delivery(conn, *stream, state, length)).detach();
  }
}

varo::awaitable<void> await_delivery(std::shared_ptr<quic::Connection> conn, quic::StreamId stream,
                                     std::shared_ptr<QueueState> state, std::uint64_t length) {
  auto done = conn->done(stream);
  co_await std::move(done);
  release_frame(*state, length);
}

varo::awaitable<void> run_connection(std::shared_ptr<EndSequence> end) {
  auto closed = end->conn->closed();
  const quic::CloseCause cause = co_await std::move(closed);
  VARO_DEBUG(kTarget, "connection closed: {}", cause.text());
  auto note = end->end_note->get();
  const std::string reason = note ? *note : end_reason(cause);

  // What the readers took in before the close goes ahead of the end.
  for (auto& reader : end->readers) {
    auto join = reader.join_for(LinkSession::kReaderWait, *end->clock);
    if (!co_await std::move(join)) reader.detach();
  }
  end->readers.clear();
  end->watch.abort();
  end->watch = {};
  if (end->on_end) {
    auto action = std::move(end->on_end);
    end->on_end = nullptr;
    action();
  }
  Inbound ended{Inbound::Ended{reason}};
  co_await put(end->inbox, std::move(ended));
  end->inbox.reset();
  end->conn.reset();
  end->end_note.reset();
}

}  // namespace varolink::session
