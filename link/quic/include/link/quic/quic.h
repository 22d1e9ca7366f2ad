// QUIC connections of the link, carried over the multiplexer's packet I/O: streams, datagrams,
// application close codes, close causes and round-trip figures. The only module that knows
// the QUIC library; a move to another version of it stays inside quic*.cpp and quic_impl.h.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "link/net/addr.h"
#include "link/net/packet_io.h"
#include "link/identity/bytes.h"

namespace varolink {
class TlsConfig;
}

namespace varolink::quic {

template <class T>
using Task = boost::asio::awaitable<T>;

using StreamId = std::int64_t;

// Why a connection ended, as far as the transport can tell.
struct CloseCause {
  enum class Kind {
    PeerApplication,  // the peer closed with an application close code
    PeerTransport,    // the peer closed with a transport error (a refused handshake, for one)
    IdleTimeout,      // nothing arrived within the idle time-out
    Reset,            // the peer answered with a stateless reset
    Local,            // this side closed it with an application close code
    LocalError,       // this side found a protocol or TLS failure and closed it
  };
  Kind kind = Kind::LocalError;
  std::uint64_t code = 0;  // the application or transport error code
  std::string reason;      // the reason the closing side gave, or the local failure's text

  // The transport's description: "closed by the peer with code 3 (user closed)".
  std::string text() const;
  friend bool operator==(const CloseCause&, const CloseCause&) = default;
};

// How a sent stream ended: every byte acknowledged, the peer stopped it, or the connection
// ended before either.
enum class StreamEnd { Acked, Stopped, Lost };

struct RttFigures {
  std::chrono::nanoseconds smoothed{0};
  std::chrono::nanoseconds latest{0};
  std::chrono::nanoseconds min{0};
  std::chrono::nanoseconds variation{0};
};

class ConnImpl;
class EndpointImpl;

// One QUIC connection whose handshake has finished: on the server the client's certificate
// was accepted, on the client the handshake is confirmed (the server accepted ours too).
// Every operation may be called from any thread; awaitables may be awaited on any executor.
// Dropping the last handle of an open connection closes it with code 0.
class Connection {
 public:
  explicit Connection(std::shared_ptr<ConnImpl> impl);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool is_client() const;
  // The streams this end still keeps: open ones, and ended ones whose bytes are unread or
  // unacknowledged. Ended streams leave, so that a long session holds only what is in flight.
  std::size_t streams_held() const;

  // Opening waits for the peer's stream credit; fails once the connection has ended.
  Task<varo::Result<StreamId>> open_bidi();
  Task<varo::Result<StreamId>> open_uni();
  // The next stream the peer opened; fails once the connection has ended.
  Task<varo::Result<StreamId>> accept_bidi();
  Task<varo::Result<StreamId>> accept_uni();

  // Queues the pieces in order on the stream and returns once the transport has taken them
  // (the send buffer holds them until they are acknowledged). `fin` ends the stream after them.
  Task<varo::Status> write(StreamId id, std::span<const ByteView> pieces, bool fin = false);
  Task<varo::Status> write(StreamId id, ByteView bytes, bool fin = false);
  // The same for buffers the caller gives up: they are kept as they are, never copied.
  Task<varo::Status> write_owned(StreamId id, std::vector<Bytes> pieces, bool fin = false);
  // The same without waiting, from any thread: neither for the connection's turn nor for room
  // in the send window, so the caller bounds what it hands over. False when the stream takes
  // no more writes (ended, reset, closed) or the connection has ended.
  bool hand_over(StreamId id, std::vector<Bytes> pieces, bool fin);
  Task<varo::Status> finish(StreamId id);
  // Waits until the sent stream is done: acknowledged, stopped by the peer, or lost.
  Task<StreamEnd> done(StreamId id);
  // Abandons sending on the stream (RESET_STREAM with `code`).
  void reset(StreamId id, std::uint64_t code);

  // Reads what is there (at most `out.size()` bytes), waiting for at least one byte; 0 means
  // the stream has ended. Fails when the peer reset the stream or the connection ended.
  Task<varo::Result<std::size_t>> read_some(StreamId id, std::span<std::uint8_t> out);
  // Fills `out` completely; fails with "the stream ended" when the stream ends first.
  Task<varo::Status> read_exact(StreamId id, std::span<std::uint8_t> out);
  // The next chunk of received bytes as it arrived (at most `max`); none at the end.
  Task<varo::Result<std::optional<Bytes>>> read_chunk(StreamId id, std::size_t max = 1 << 20);
  // Fills `head`, then the rest of the stream up to its end in one buffer, waking once at the
  // end rather than for each arrival. Fails when the stream ends before `head` is full, when
  // more than `max` bytes follow it, or when the stream is reset or stopped.
  Task<varo::Result<Bytes>> read_to_end(StreamId id, std::span<std::uint8_t> head, std::size_t max);
  // Stops receiving on the stream: the peer is told with STOP_SENDING and `code`.
  void stop_sending(StreamId id, std::uint64_t code);

  // Queues one datagram and returns at once. False when it is refused here: the connection
  // has ended, the peer takes no datagrams, or it is larger than `max_datagram_size`. A queued
  // datagram may still be dropped (the send buffer overflows, or it waited too long).
  bool send_datagram(ByteView payload);
  // The largest datagram payload that fits one packet and the peer's limit; 0 when none.
  std::size_t max_datagram_size() const;
  // The next received datagram; fails once the connection has ended and none is left.
  Task<varo::Result<Bytes>> recv_datagram();

  // Closes at once with an application close code and reason (no-op once ended).
  void close(std::uint64_t code, std::string reason);
  // Waits until the connection has ended and gives the cause.
  Task<CloseCause> closed();
  // The cause once the connection has ended; none while it is open.
  std::optional<CloseCause> close_cause() const;

  RttFigures rtt() const;
  // The synthetic address of the peer.
  SocketAddress peer_address() const;
  // The DER certificate the peer presented and the verifier accepted; empty if none.
  Bytes peer_certificate() const;
  // The application protocol both ends agreed on.
  std::string alpn() const;
  // TLS exporter (RFC 5705 / RFC 8446 section 7.5) bytes of this connection.
  Task<varo::Result<Bytes>> export_keying_material(std::string label, Bytes context, std::size_t size) const;

  const std::shared_ptr<ConnImpl>& impl() const { return impl_; }

 private:
  std::shared_ptr<ConnImpl> impl_;
};

// The endpoint that drives one packet I/O: it routes packets to connections by connection id,
// runs their timers and, when serving, accepts new connections. All of its work runs on one
// strand of the given executor.
class Endpoint {
 public:
  // Picks the server configuration for a new connection from `from`; none refuses it.
  using ServerConfigChooser = std::function<std::shared_ptr<const TlsConfig>(const SocketAddress& from)>;

  // Every time-out and time stamp of its connections comes from `clock`, which must outlive
  // the endpoint and its connections.
  Endpoint(boost::asio::any_io_executor executor, std::shared_ptr<PacketIo> io,
           varo::Clock& clock = varo::real_clock());
  // Closes every connection (code 0) and stops. The close goes out once and the connections
  // are let go at once, without their closing period; co_await shut_down() first to end them
  // gracefully.
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  // Accept connections with configurations from `chooser` (replaces an earlier one).
  void serve(ServerConfigChooser chooser);
  // Accept every connection with one configuration.
  void serve(std::shared_ptr<const TlsConfig> config);

  // Opens a connection to `peer` and waits until its handshake is confirmed.
  Task<varo::Result<std::shared_ptr<Connection>, CloseCause>> connect(SocketAddress peer,
                                                                      std::shared_ptr<const TlsConfig> config);
  // The next connection whose handshake finished; fails once the endpoint is closed.
  Task<varo::Result<std::shared_ptr<Connection>>> accept();

  // Told (on the endpoint's strand; must return at once) of every incoming connection that
  // ended before its handshake finished, with the cause, e.g. "unexpected device id".
  void on_handshake_failure(std::function<void(const SocketAddress& from, const CloseCause& cause)> observer);

  // Closes every connection with `code` and refuses new ones.
  void close(std::uint64_t code = 0, std::string reason = "closed");
  // The same, then waits until every connection has finished its closing period (a context
  // that is torn down earlier leaves them unfinished; dropping the endpoint still frees them).
  Task<int> shut_down(std::uint64_t code = 0, std::string reason = "closed");

 private:
  std::shared_ptr<EndpointImpl> impl_;
};

}  // namespace varolink::quic
