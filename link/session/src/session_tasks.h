// The tasks behind a LinkSession and the state they share: the inbox senders, the host's frame
// queue and the client's frame ordering. Internal to the session module and its tests.
#pragma once

#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/async.h"
#include "base/clock.h"
#include "link/quic/quic.h"
#include "link/session/session.h"

namespace varolink::session {

inline constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();

// The sending side of a channel, shared by the tasks that put into it: the channel closes when
// the last of them lets go, so its receiver learns that nothing more comes.
template <class T>
class SenderGroup {
 public:
  explicit SenderGroup(varo::Channel<T> channel) : channel_(std::move(channel)) {}
  ~SenderGroup() { channel_.close(); }
  SenderGroup(const SenderGroup&) = delete;
  SenderGroup& operator=(const SenderGroup&) = delete;
  varo::Channel<T>& channel() { return channel_; }

 private:
  varo::Channel<T> channel_;
};

using InboxSender = std::shared_ptr<SenderGroup<Inbound>>;

// The host's admission state (see LinkSession::send_frame).
struct QueueState {
  std::mutex mu;
  std::uint64_t next_seq = 0;
  std::uint64_t last_queued = kNone;
  std::uint64_t count = 0;
  std::uint64_t bytes = 0;
  bool dropping = true;
  // The writer keeps one stream open ahead; while it has no frame of its own waiting,
  // send_frame hands the next frame straight to that stream (no turn of the writer first).
  std::optional<quic::StreamId> ready_stream;
  std::uint64_t waiting = 0;  // frames queued for the writer, not yet handed to the transport
};

struct FrameItem {
  Bytes data;
  std::uint64_t seq = 0;
  std::uint64_t prev = kNone;
  bool key = false;
  // send_frame already handed this frame to `stream`: the writer only watches its delivery
  // (`length` bytes) and opens the next stream.
  std::optional<quic::StreamId> handed_to;
  std::uint64_t length = 0;
};

// The bytes ahead of a frame's body on its stream: number, previous number, key flag.
Bytes frame_header(std::uint64_t seq, std::uint64_t prev, bool key);

struct FrameQueue {
  std::shared_ptr<QueueState> state = std::make_shared<QueueState>();
  varo::Channel<FrameItem> items;  // unbounded; the writer task takes from it
  std::uint64_t max_frames = 30;
  std::uint64_t max_bytes = 4194304;
};

// Lowers the counts of the frame queue by one frame of `length` bytes, stopping at 0.
void release_frame(QueueState& state, std::uint64_t length);

// A frame as a stream reader on the client received it.
struct ReceivedFrame {
  Bytes bytes;
  std::uint64_t seq = 0;
  std::uint64_t prev = kNone;
  bool key = false;
};

// Restores the host's order of the frames the stream readers hand over and, after a gap,
// resumes at a key frame: while a frame is missing up to kMaxPendingFrames wait for it, then
// delivery skips ahead.
class FrameOrder {
 public:
  // Takes one received frame; gives the bodies that can go to the inbox now, in order.
  std::vector<Bytes> add(ReceivedFrame frame);

 private:
  std::unordered_map<std::uint64_t, ReceivedFrame> pending_;  // by previous number
  std::uint64_t last_ = kNone;
  bool handled_any_ = false;
  bool waiting_key_ = true;
};

// What the stream readers of one connection share: the order, and the frames put in order but
// not yet in the inbox. A reader that finds nobody delivering delivers them all itself, so a
// frame goes from its reader to the inbox without a hand-over to another task.
struct FrameDelivery {
  explicit FrameDelivery(InboxSender to) : inbox(std::move(to)) {}
  std::mutex mu;
  FrameOrder order;          // mu
  std::deque<Bytes> ready;   // mu
  bool delivering = false;   // mu: a reader is putting `ready` into the inbox
  bool unread = false;       // mu: nobody reads the inbox any more; frames are dropped
  InboxSender inbox;
};

// Orders one received frame and, unless another reader is at it, delivers what is ready.
// Returns once it is delivered or handed to the reader that delivers.
varo::awaitable<void> deliver_frame(std::shared_ptr<FrameDelivery> delivery, ReceivedFrame frame);

varo::awaitable<void> read_control(std::shared_ptr<quic::Connection> conn, quic::StreamId stream, InboxSender inbox);
varo::awaitable<void> read_datagrams(std::shared_ptr<quic::Connection> conn, InboxSender inbox,
                                     std::shared_ptr<std::atomic<std::uint64_t>> dropped);
// `executor` is the session's (not a task's strand), so the stream readers run side by side.
varo::awaitable<void> accept_streams(varo::Executor executor, std::shared_ptr<quic::Connection> conn, InboxSender inbox);
varo::awaitable<void> read_stream(std::shared_ptr<quic::Connection> conn, quic::StreamId stream,
                                  std::shared_ptr<FrameDelivery> delivery);
varo::awaitable<void> run_watch_loop(varo::Watch<PathKind>::Reader path, InboxSender inbox);
varo::awaitable<void> run_writer(varo::Executor executor, std::shared_ptr<quic::Connection> conn, varo::Channel<FrameItem> items,
                                 std::shared_ptr<QueueState> state);
varo::awaitable<void> await_delivery(std::shared_ptr<quic::Connection> conn, quic::StreamId stream,
                                     std::shared_ptr<QueueState> state, std::uint64_t length);

struct EndSequence {
  std::shared_ptr<quic::Connection> conn;
  std::vector<varo::Task<void>> readers;  // read_control, read_datagrams, accept_streams
  varo::Task<void> watch;
  std::shared_ptr<EndNote> end_note;
  std::function<void()> on_end;
  InboxSender inbox;
  varo::Clock* clock = nullptr;
};
varo::awaitable<void> run_connection(std::shared_ptr<EndSequence> end);

}  // namespace varolink::session
