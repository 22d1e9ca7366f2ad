// One live QUIC session between a client and a host: the control stream, the host's frame
// streams, datagrams, the path in use, and why the session ended. The same object on both ends.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/async.h"
#include "base/receiving_end.h"
#include "base/clock.h"
#include "link/net/addr.h"
#include "link/identity/error.h"
#include "link/quic/quic.h"
#include "link/identity/bytes.h"

namespace varolink {

class Mux;

// The application close codes of a session's connection.
enum class CloseCode : std::uint64_t {
  ClosedByPeer = 0,
  Error = 1,
  NotPaired = 2,
  Replaced = 3,
  HostShutdown = 4,
};

// The end reason the other side shows for a code: "closed_by_peer", "error", "not_paired",
// "replaced", "host_shutdown".
std::string_view end_reason_text(CloseCode code);

// What `LinkSession::send_frame` did with a frame. Refused covers every frame that will not
// reach the client: the queue is full or waits for a key frame, the connection has closed, or
// the session does not send frames (the client's).
enum class FrameSend { Queued, Refused };

// One item of a session's inbox.
struct Inbound {
  struct Control {
    Bytes bytes;  // one control message, length prefix removed
  };
  struct Frame {
    Bytes bytes;  // one video frame, in the order the host queued them (client only)
  };
  struct Datagram {
    Bytes bytes;
  };
  struct Path {
    PathKind kind;
  };
  struct Ended {
    std::string reason;  // "closed_by_peer", ..., "timed_out", "closed", "error"
  };
  std::variant<Control, Frame, Datagram, Path, Ended> item;
};

// The owner's end of the inbox. Dropping it tells the session's tasks that nobody reads any
// more: they stop putting items (datagrams are then dropped). Receives nothing more once every
// task of the session has ended, which is after `Inbound::Ended`.
using Inbox = varo::ReceivingEnd<Inbound>;
inline constexpr std::size_t kInboxCapacity = 512;

// A shared text cell that can be set once. When it holds a text by the time the connection
// has closed, that text is the session's end reason.
class EndNote {
 public:
  // False when the note already holds a text (which then stays).
  bool set(std::string text);
  std::optional<std::string> get() const;

 private:
  mutable std::mutex mu_;
  std::optional<std::string> text_;
};

// What `LinkSession::start` is given. The QUIC connection is established and the control
// stream open, its marker byte already written (client) or read (host).
struct SessionSetup {
  std::shared_ptr<quic::Connection> connection;
  quic::StreamId control_stream = 0;  // both halves: the session reads and writes it
  std::string peer_id;                // 64 lower-case hex digits
  std::string peer_name;
  varo::Watch<PathKind> path{PathKind::Relay};  // published by the connection's path task
  std::shared_ptr<Mux> mux;                     // only held, so the Mux lives as long as the session
  std::shared_ptr<EndNote> end_note = std::make_shared<EndNote>();
  std::function<void()> on_end;  // run once after the end; must return at once
  std::uint64_t max_frames = 30;
  std::uint64_t max_bytes = 4194304;
  bool sends_frames = false;  // true on the host
  varo::Clock* clock = &varo::real_clock();  // times the waits of the end sequence
};

struct LinkFigures {
  std::uint32_t rtt_ms = 0;
  PathKind path = PathKind::Relay;
};

// How much of the host's frame queue is taken: admitted frames not yet acknowledged by the
// client (or lost), and their bytes.
struct FrameQueueFigures {
  std::uint64_t frames = 0;
  std::uint64_t bytes = 0;
  bool dropping = true;  // waiting for a key frame that fits
};

namespace session {
struct FrameQueue;
}

class LinkSession : public std::enable_shared_from_this<LinkSession> {
 public:
  // The byte a client writes first on the stream it opens, which makes it the control stream.
  static constexpr std::uint8_t kControlStreamMarker = 0xD1;
  static constexpr std::size_t kMaxControlMessage = 1048576;
  static constexpr std::size_t kMaxDatagram = 1100;
  static constexpr std::size_t kFrameHeaderSize = 17;
  static constexpr std::size_t kMaxFrameBody = 33554432;
  static constexpr std::size_t kMaxPendingFrames = 32;
  static constexpr std::chrono::seconds kReaderWait{2};

  // Spawns the session's tasks on `executor` and returns the session.
  static std::shared_ptr<LinkSession> start(varo::Executor executor, SessionSetup setup);

  ~LinkSession();
  LinkSession(const LinkSession&) = delete;
  LinkSession& operator=(const LinkSession&) = delete;

  // The inbox's receiving end the first time; none afterwards.
  std::optional<Inbox> take_inbox();

  // Writes one control message (length prefix and bytes, never interleaved with another
  // writer's). Invalid "a control message is at most 1048576 bytes" for a longer one, which is
  // not written; Closed (`end_error`) when the write fails.
  varo::awaitable<LinkResult<void>> send_control(ByteView message);

  // Queues one encoded frame for the client without waiting; copies the bytes.
  FrameSend send_frame(ByteView frame, bool key);

  // Sends one unreliable datagram without waiting; more than 1100 bytes are not sent, and the
  // transport's refusals are ignored.
  void send_datagram(ByteView payload);

  LinkFigures figures() const;
  // Frame queue figures on the host's session; none on the client's.
  std::optional<FrameQueueFigures> frame_queue() const;
  // Datagrams received while the inbox was full (or nobody read it), which were dropped.
  std::uint64_t dropped_datagrams() const { return dropped_datagrams_->load(); }
  // Copies of the peer's id and name.
  std::pair<std::string, std::string> peer_strings() const { return {peer_id_, peer_name_}; }

  // Closes the connection at once with the code and reason; this side then ends with "closed".
  void close(CloseCode code, std::string reason);

  // Closed with the end reason once the connection has closed, else "the control stream ended".
  LinkError end_error() const;

  const std::shared_ptr<quic::Connection>& connection() const { return connection_; }

 private:
  LinkSession() = default;

  std::string peer_id_;
  std::string peer_name_;
  std::shared_ptr<quic::Connection> connection_;
  quic::StreamId control_stream_ = 0;
  varo::Watch<PathKind> path_{PathKind::Relay};
  std::shared_ptr<Mux> mux_;
  varo::Channel<bool> control_lock_{1};  // one permit: a writer holds it for a whole message
  std::shared_ptr<session::FrameQueue> frames_;
  std::shared_ptr<std::atomic<std::uint64_t>> dropped_datagrams_ =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  mutable std::mutex inbox_mu_;
  std::optional<Inbox> inbox_taker_;
};

namespace session {

// The end reason of a connection from its close cause: the close code's text for a peer's
// application close (5 and above: "error"), "timed_out" for an idle time-out or a reset,
// "closed" when this side closed it, else "error" (logged at info level).
std::string end_reason(const quic::CloseCause& cause);

// A control-stream writer for the owners of sessions: writes each queued message in order. A
// message too large to send is dropped with a warning and the writer goes on; a failed write
// ends the session (code 1, when the connection is still open) and returns its end error.
// Returns success once the queue is closed and drained.
varo::awaitable<LinkResult<void>> run_control_writer(std::shared_ptr<LinkSession> session,
                                                     varo::Channel<Bytes> queue);

}  // namespace session
}  // namespace varolink
