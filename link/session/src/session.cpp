// The LinkSession object: start-up of its tasks, the owner's operations (control writes, frame
// admission, datagrams, close) and the end reason derived from a connection's close cause.
#include "link/session/session.h"

#include "base/scope_guard.h"

#include <fmt/core.h>

#include <limits>

#include "base/log.h"
#include "session_tasks.h"

namespace varolink {

namespace {
// Runs one connection as a group of tasks around a shared inbox, and carries out what the
// session's owner asks of it. start() spawns readers that put what arrives into the inbox, a
// writer when this side sends frames, and a task that waits for the close and then puts the end
// reason into the inbox. Outgoing frames are counted and numbered under the mutex of the queue
// state, which send_frame shares with the writer. Control messages take turns through
// control_lock_, and datagrams go straight to the connection.
constexpr const char* kTarget = "varolink::session";
}

std::string_view end_reason_text(CloseCode code) {
  switch (code) {
    case CloseCode::ClosedByPeer:
      return "closed_by_peer";
    case CloseCode::Error:
      return "error";
    case CloseCode::NotPaired:
      return "not_paired";
    case CloseCode::Replaced:
      return "replaced";
    case CloseCode::HostShutdown:
      return "host_shutdown";
  }
  // Reached when a number cast to CloseCode matches no enumerator.
  return "error";
}

// The first text wins: later calls change nothing and return false. run_connection reads the note
// once, right after the close, so a text set after that has no effect on the reported reason.
bool EndNote::set(std::string text) {
  std::lock_guard lk(mu_);
  if (text_) return false;
  text_ = std::move(text);
  return true;
}

std::optional<std::string> EndNote::get() const {
  std::lock_guard lk(mu_);
  return text_;
}

std::shared_ptr<LinkSession> LinkSession::start(varo::Executor executor, SessionSetup setup) {
  std::shared_ptr<LinkSession> s(new LinkSession());
  varo::Channel<Inbound> inbox(kInboxCapacity);
  // The inbox closes when the last holder of this group lets go, so the session itself keeps no
  // reference to it.
  auto senders = std::make_shared<session::SenderGroup<Inbound>>(inbox);
  const auto& conn = setup.connection;

  auto end = std::make_shared<session::EndSequence>();
  end->readers.push_back(varo::spawn(executor, session::read_control(conn, setup.control_stream, senders)));
  end->readers.push_back(varo::spawn(executor, session::read_datagrams(conn, senders, s->dropped_datagrams_)));
  if (!setup.sends_frames) {
    end->readers.push_back(varo::spawn(executor, session::accept_streams(executor, conn, senders)));
  }
  end->watch = varo::spawn(executor, session::run_watch_loop(setup.path.subscribe(), senders));
  if (setup.sends_frames) {
    auto frames = std::make_shared<session::FrameQueue>();
    frames->max_frames = setup.max_frames;
    frames->max_bytes = setup.max_bytes;
    varo::spawn(executor, session::run_writer(executor, conn, frames->items, frames->state)).detach();
    s->frames_ = std::move(frames);
  }
  end->conn = conn;
  end->end_note = setup.end_note ? setup.end_note : std::make_shared<EndNote>();
  end->on_end = std::move(setup.on_end);
  end->inbox = std::move(senders);
  // Kept as a bare pointer, so a clock passed in must outlive run_connection, which times its wait
  // for the readers by it.
  end->clock = setup.clock ? setup.clock : &varo::real_clock();
  varo::spawn(executor, session::run_connection(std::move(end))).detach();

  s->peer_id_ = std::move(setup.peer_id);
  s->peer_name_ = std::move(setup.peer_name);
  // conn refers to this member of setup, so the move has to come after its last use above.
  s->connection_ = std::move(setup.connection);
  s->control_stream_ = setup.control_stream;
  s->path_ = setup.path;
  s->mux_ = std::move(setup.mux);
  s->inbox_taker_.emplace(std::move(inbox));
  return s;
}

LinkSession::~LinkSession() {
  // Lets the writer task end once it has emptied the queue.
  if (frames_) frames_->items.close();
}

// The first call gets the inbox; later ones get nullopt.
std::optional<Inbox> LinkSession::take_inbox() {
  std::lock_guard lk(inbox_mu_);
  return std::exchange(inbox_taker_, std::nullopt);
}

varo::awaitable<LinkResult<void>> LinkSession::send_control(ByteView message) {
  if (message.size() > kMaxControlMessage) {
    co_return LinkError::invalid(fmt::format("a control message is at most {} bytes", kMaxControlMessage));
  }
  // Keeps the session alive across the waits below; declared before the guard, it is released
  // after it.
  auto self = shared_from_this();
  // The channel serves as a lock that can be awaited: a sent value holds the turn and the guard
  // takes it out again. Without it, two messages could mix their prefix and body on the one
  // stream.
  auto acquire = control_lock_.send(true);
  if (!co_await std::move(acquire)) co_return end_error();
  varo::ScopeGuard release([this] { (void)control_lock_.try_receive(); });

  const auto n = static_cast<std::uint32_t>(message.size());
  // read_control expects four big-endian bytes of length first: 300 bytes gives 00 00 01 2C.
  const auto prefix = varo::to_be(n);
  const ByteView pieces[2] = {ByteView(prefix), message};
  auto write = connection_->write(control_stream_, std::span<const ByteView>(pieces));
  auto st = co_await std::move(write);
  if (!st) co_return end_error();
  co_return LinkResult<void>::success();
}

FrameSend LinkSession::send_frame(ByteView frame, bool key) {
  if (!frames_) return FrameSend::Refused;
  if (connection_->close_cause()) return FrameSend::Refused;
  auto& q = *frames_;
  auto& s = *q.state;
  std::unique_lock lk(s.mu);
  // A refused frame uses up a number too, which is how the receiver sees the gap. If 5 is queued,
  // 6 refused and key frame 7 queued, 7 carries prev 5; since 7 is not 5 + 1, FrameOrder resumes
  // only at a key frame.
  const std::uint64_t seq = s.next_seq++;
  if (!key && s.dropping) return FrameSend::Refused;
  // An empty queue takes a frame of any size, or one above max_bytes could never go out. With
  // max_bytes 1000 and 800 held, a 300 byte frame is refused, as 1100 is over the limit.
  if (s.count != 0 && (s.count >= q.max_frames || s.bytes + frame.size() > q.max_bytes)) {
    // A refusal leaves a gap, so nothing may follow until a key frame that fits.
    s.dropping = true;
    return FrameSend::Refused;
  }
  session::FrameItem item;
  item.data.assign(frame.begin(), frame.end());
  item.seq = seq;
  item.prev = s.last_queued;
  item.key = key;
  s.last_queued = seq;
  s.dropping = false;
  s.count += 1;
  s.bytes += frame.size();
  // Taking the stream under the lock keeps next_stream in the writer from using the same one.
  if (s.waiting == 0 && s.ready_stream) {
    // Nothing waits for the writer: straight to the stream it opened ahead.
    const auto stream = *std::exchange(s.ready_stream, std::nullopt);
    // release_frame below locks the same mutex, so holding on to it would deadlock.
    lk.unlock();  // the transport may take the bytes at once, on this thread
    std::vector<Bytes> pieces;
    pieces.reserve(2);
    pieces.push_back(session::frame_header(item.seq, item.prev, item.key));
    pieces.push_back(std::move(item.data));
    const bool handed = connection_->hand_over(stream, std::move(pieces), true);
    // The writer watches its delivery and opens the next stream.
    session::FrameItem sent;
    sent.handed_to = stream;
    sent.length = frame.size();
    // The counts drop once per frame: here on failure, otherwise in await_delivery, which the
    // writer spawns for this item.
    if (!handed || !q.items.try_send(std::move(sent))) {
      // The connection or the writer has gone: the frame is lost, like one the writer fails.
      session::release_frame(s, frame.size());
    }
    return FrameSend::Queued;
  }
  // Raised before the lock is let go, so the writer's decrement cannot come first.
  s.waiting += 1;
  if (!q.items.try_send(std::move(item))) {
    // The writer has gone with the session; keep the counts honest all the same.
    s.waiting -= 1;
    s.count -= 1;
    s.bytes -= frame.size();
    return FrameSend::Refused;
  }
  return FrameSend::Queued;
}

void LinkSession::send_datagram(ByteView payload) {
  if (payload.size() > kMaxDatagram) {
    VARO_DEBUG(kTarget, "dropped a {} byte datagram (too large)", payload.size());
    return;
  }
  (void)connection_->send_datagram(payload);
}

LinkFigures LinkSession::figures() const {
  LinkFigures f;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(connection_->rtt().smoothed).count();
  // Clamped to the 32-bit field: negative gives 0, anything above 4294967295 gives that maximum.
  f.rtt_ms = ms < 0 ? 0
             : static_cast<std::uint64_t>(ms) > std::numeric_limits<std::uint32_t>::max()
                 ? std::numeric_limits<std::uint32_t>::max()
                 : static_cast<std::uint32_t>(ms);
  f.path = path_.get();
  return f;
}

std::optional<FrameQueueFigures> LinkSession::frame_queue() const {
  if (!frames_) return std::nullopt;
  std::lock_guard lk(frames_->state->mu);
  // Count and bytes include frames already handed to the transport, until their streams are done.
  return FrameQueueFigures{frames_->state->count, frames_->state->bytes, frames_->state->dropping};
}

void LinkSession::close(CloseCode code, std::string reason) {
  connection_->close(static_cast<std::uint64_t>(code), std::move(reason));
}

LinkError LinkSession::end_error() const {
  if (auto cause = connection_->close_cause()) return LinkError::closed(session::end_reason(*cause));
  return LinkError::closed("the control stream ended");
}

namespace session {

std::string end_reason(const quic::CloseCause& cause) {
  using Kind = quic::CloseCause::Kind;
  switch (cause.kind) {
    case Kind::PeerApplication:
      // The range check relies on HostShutdown being the highest code; one added above it would
      // read as "error".
      if (cause.code <= static_cast<std::uint64_t>(CloseCode::HostShutdown)) {
        return std::string(end_reason_text(static_cast<CloseCode>(cause.code)));
      }
      return "error";
    case Kind::IdleTimeout:
    case Kind::Reset:
      return "timed_out";
    case Kind::Local:
      return "closed";
    case Kind::PeerTransport:
    case Kind::LocalError:
      break;
  }
  VARO_INFO(kTarget, "session ended: {}", cause.text());
  return "error";
}

// Holds the session alive until the queue closes or a write fails.
varo::awaitable<LinkResult<void>> run_control_writer(std::shared_ptr<LinkSession> session,
                                                     varo::Channel<Bytes> queue) {
  for (;;) {
    auto next = queue.receive();
    auto message = co_await std::move(next);
    if (!message) co_return LinkResult<void>::success();
    auto write = session->send_control(*message);
    auto written = co_await std::move(write);
    if (written) continue;
    // An oversized message is turned away before any byte is written, so the stream is still in
    // step and the next message can follow.
    if (written.error().kind() == LinkError::Kind::Invalid) {
      VARO_WARN(kTarget, "dropped a {} byte control message (too large)", message->size());
      continue;
    }
    // Taken before the close below, so the caller gets the error as it stood when the write
    // failed.
    LinkError error = std::move(written).error();
    if (!session->connection()->close_cause()) session->close(CloseCode::Error, "the control stream failed");
    co_return error;
  }
}

}  // namespace session
}  // namespace varolink
