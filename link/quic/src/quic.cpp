// The public faces of the link's QUIC: stream reads and writes and datagrams run on the
// caller's own executor against the connection's locked queues; every other call hands its
// work to the endpoint's strand (quic_impl.h) and resumes the caller on its own executor.
#include "link/quic/quic.h"

#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/core.h>

#include "base/async.h"
#include "quic_impl.h"

namespace varolink {

namespace quic {

// Forwards the public calls to a shared ConnImpl or EndpointImpl in one of three ways: awaited
// through on_strand, posted to the strand when there is no answer to give, or called directly.
// Work sent to the strand carries its own shared pointer, so the implementation outlives a handle
// dropped midway. Posted work may run after the call has returned, so its effect need not be
// visible at once. Endpoint's connect and accept wrap a ConnImpl in a Connection, whose destructor
// shuts it down again. tls_peer_check_of leads the other way, from a GnuTLS session back to its
// ConnImpl.
std::string CloseCause::text() const {
  switch (kind) {
    case Kind::PeerApplication:
      return fmt::format("closed by the peer with code {}{}", code, reason.empty() ? "" : " (" + reason + ")");
    case Kind::PeerTransport:
      // Transport codes print in hexadecimal, application codes in decimal: code 298 without a
      // reason gives "closed by the peer with transport error 0x12a".
      return fmt::format("closed by the peer with transport error 0x{:x}{}", code,
                         reason.empty() ? "" : " (" + reason + ")");
    case Kind::IdleTimeout:
      return "timed out";
    case Kind::Reset:
      return "reset by the peer";
    case Kind::Local:
      return fmt::format("closed with code {}{}", code, reason.empty() ? "" : " (" + reason + ")");
    case Kind::LocalError:
      // A local failure's own text stands alone, so a refusal reads just "unexpected device id";
      // the code shows only when there is no text.
      return reason.empty() ? fmt::format("transport error 0x{:x}", code) : reason;
  }
  // Reached only if `kind` holds a value outside the enumeration.
  return "closed";
}


namespace {
// Keeps the body's function object, and what it captured, alive while its coroutine runs.
template <class T, class F>
Task<T> run_body(F body) {
  auto inner = body();
  T out = co_await std::move(inner);
  co_return out;
}

// The body runs on the strand; the caller resumes on its own executor. A cancelled caller
// cancels the body and still waits for it (asio's co_spawn with use_awaitable would let a
// cancellation land after the caller has gone). Bodies are named variables, never
// temporaries inside the co_await expression: GCC 12 may destroy such temporaries twice.
template <class T, class F>
Task<T> on_strand(Strand& strand, F&& body) {
  // The strand is held by reference throughout, so callers keep a local `impl`, whose strand it
  // is, until this returns.
  auto work = run_body<T>(std::decay_t<F>(std::forward<F>(body)));
  auto hop = varo::run_on(strand, std::move(work));
  T out = co_await std::move(hop);
  co_return out;
}
}  // namespace

Connection::Connection(std::shared_ptr<ConnImpl> impl) : impl_(std::move(impl)) {}

Connection::~Connection() {
  auto impl = impl_;
  // The handler owns the implementation through its captured copy; capturing `this` would dangle,
  // as the handler can run after the destructor.
  asio::post(impl->strand(), [impl] { impl->shut_down(); });
}

bool Connection::is_client() const { return impl_->client(); }

std::size_t Connection::streams_held() const { return impl_->streams_held(); }

Task<varo::Result<StreamId>> Connection::open_bidi() {
  // An awaitable starts lazily, so this copy is made when the coroutine first runs, not at the
  // call: the Connection must live until then. The same holds for the other awaitable methods
  // here.
  auto impl = impl_;
  auto body = [impl] { return impl->open_stream(true); };
  co_return co_await on_strand<varo::Result<StreamId>>(impl->strand(), std::move(body));
}
Task<varo::Result<StreamId>> Connection::open_uni() {
  auto impl = impl_;
  auto body = [impl] { return impl->open_stream(false); };
  co_return co_await on_strand<varo::Result<StreamId>>(impl->strand(), std::move(body));
}
Task<varo::Result<StreamId>> Connection::accept_bidi() {
  auto impl = impl_;
  // Unlike opening a stream, accepting one does not go through on_strand: it is awaited directly
  // on the caller's executor.
  auto accept = impl->accept_stream(true);
  co_return co_await std::move(accept);
}
Task<varo::Result<StreamId>> Connection::accept_uni() {
  auto impl = impl_;
  auto accept = impl->accept_stream(false);
  co_return co_await std::move(accept);
}

Task<varo::Status> Connection::write(StreamId id, std::span<const ByteView> pieces, bool fin) {
  std::vector<Bytes> copies;
  copies.reserve(pieces.size());
  // The copying happens once the awaitable is first run, so both the span and the bytes it refers
  // to must stay valid until then; afterwards the copies stand on their own.
  for (auto p : pieces) copies.emplace_back(p.begin(), p.end());
  auto impl = impl_;
  auto write = impl->write(id, std::move(copies), fin);
  co_return co_await std::move(write);
}

Task<varo::Status> Connection::write_owned(StreamId id, std::vector<Bytes> pieces, bool fin) {
  auto impl = impl_;
  auto write = impl->write(id, std::move(pieces), fin);
  co_return co_await std::move(write);
}

bool Connection::hand_over(StreamId id, std::vector<Bytes> pieces, bool fin) {
  // `pieces` came in by value, so a caller that moved its buffers in does not get them back when
  // the answer is false.
  return impl_->hand_over_now(id, std::move(pieces), fin);
}

Task<varo::Status> Connection::write(StreamId id, ByteView bytes, bool fin) {
  // The array lives in this coroutine's frame, which stays suspended until the inner write is
  // done, so the span to it remains good.
  ByteView one[1] = {bytes};
  std::span<const ByteView> pieces(one);
  co_return co_await write(id, pieces, fin);
}

Task<varo::Status> Connection::finish(StreamId id) {
  // Ending a stream is a write of no pieces with `fin` set, so it takes the same path as data.
  std::span<const ByteView> none;
  co_return co_await write(id, none, true);
}

Task<StreamEnd> Connection::done(StreamId id) {
  auto impl = impl_;
  auto body = [impl, id] { return impl->done(id); };
  co_return co_await on_strand<StreamEnd>(impl->strand(), std::move(body));
}

void Connection::reset(StreamId id, std::uint64_t code) {
  auto impl = impl_;
  asio::post(impl->strand(), [impl, id, code] { impl->reset_stream(id, code); });
}

Task<varo::Result<std::size_t>> Connection::read_some(StreamId id, std::span<std::uint8_t> out) {
  auto impl = impl_;
  // `out` is passed on as a view, so the caller's buffer must stay in place until the read
  // completes.
  auto read = impl->read_some(id, out);
  co_return co_await std::move(read);
}

Task<varo::Status> Connection::read_exact(StreamId id, std::span<std::uint8_t> out) {
  size_t got = 0;
  // For a 10-byte `out`, reads of 4 and then 6 bytes finish the loop. An empty `out` succeeds
  // without touching the stream. On failure, bytes already read stay in `out` and are gone from
  // the stream.
  while (got < out.size()) {
    auto rest = out.subspan(got);
    auto n = co_await read_some(id, rest);
    if (!n) co_return n.error();
    // `rest` is never empty here, so 0 can only mean the end of the stream.
    if (*n == 0) co_return varo::fail("the stream ended");
    got += *n;
  }
  co_return varo::ok();
}

Task<varo::Result<std::optional<Bytes>>> Connection::read_chunk(StreamId id, std::size_t max) {
  auto impl = impl_;
  // A `max` of 0 is raised to 1, so that a read always has room to make progress.
  auto read = impl->read_chunk(id, std::max<size_t>(max, 1));
  co_return co_await std::move(read);
}

Task<varo::Result<Bytes>> Connection::read_to_end(StreamId id, std::span<std::uint8_t> head, std::size_t max) {
  auto impl = impl_;
  // `head` is filled in place and must outlive the await; what follows it comes back in a buffer
  // of its own.
  auto read = impl->read_to_end(id, head, max);
  co_return co_await std::move(read);
}

void Connection::stop_sending(StreamId id, std::uint64_t code) {
  auto impl = impl_;
  asio::post(impl->strand(), [impl, id, code] { impl->stop_stream(id, code); });
}

bool Connection::send_datagram(ByteView payload) {
  if (impl_->ended() || payload.size() > impl_->max_datagram()) return false;
  // The payload is copied because the caller's view need only last for this call, while the
  // datagram may be sent later.
  impl_->offer_datagram(Bytes(payload.begin(), payload.end()));
  return true;
}

std::size_t Connection::max_datagram_size() const { return impl_->max_datagram(); }

// Straight from the connection's queue, on the caller's own executor: no turn on the strand.
Task<varo::Result<Bytes>> Connection::recv_datagram() {
  auto impl = impl_;
  for (;;) {
    // The epoch is taken before the queue is looked at: a datagram arriving between that look and
    // the wait moves the epoch past `seen`, so the wait does not sleep through it.
    const uint64_t seen = impl->datagram_arrived().epoch();
    // The queue comes before the cause, so datagrams received before the connection ended are
    // still handed out, and the error follows once none is left.
    if (auto d = impl->take_datagram()) co_return std::move(*d);
    // The cause is known before the wake-up that ends the connection is given.
    if (impl->cause()) co_return impl->ended_error();
    bool stopped = false;
    try {
      co_await impl->datagram_arrived().wait(seen);
    } catch (const boost::system::system_error& e) {
      // Only a cancelled wait becomes an error result; other failures carry on as exceptions.
      if (e.code() != asio::error::operation_aborted) throw;
      stopped = true;
    }
    if (stopped) co_return varo::fail("cancelled");
  }
}

void Connection::close(std::uint64_t code, std::string reason) {
  auto impl = impl_;
  // As this is only posted, close_cause() may still give none right after the call; await closed()
  // to be sure of the end.
  asio::post(impl->strand(), [impl, code, r = std::move(reason)]() mutable { impl->close_app(code, std::move(r)); });
}

Task<CloseCause> Connection::closed() {
  auto impl = impl_;
  auto body = [impl] { return impl->wait_closed(); };
  co_return co_await on_strand<CloseCause>(impl->strand(), std::move(body));
}

// These getters ask the ConnImpl directly without a turn on the strand, so an answer such as "no
// cause yet" may be out of date by the next call.
std::optional<CloseCause> Connection::close_cause() const { return impl_->cause(); }
RttFigures Connection::rtt() const { return impl_->rtt(); }
SocketAddress Connection::peer_address() const { return impl_->peer(); }
Bytes Connection::peer_certificate() const { return impl_->peer_certificate(); }
std::string Connection::alpn() const { return impl_->alpn(); }

Task<varo::Result<Bytes>> Connection::export_keying_material(std::string label, Bytes context, std::size_t size) const {
  auto impl = impl_;
  // This lambda is itself a coroutine and reads `l` and `c` through its closure object, so it
  // depends on run_body keeping that object alive until it finishes.
  auto body = [impl, l = std::move(label), c = std::move(context), size]() -> Task<varo::Result<Bytes>> {
        co_return impl->export_keying_material(l, c, size);
      };
  co_return co_await on_strand<varo::Result<Bytes>>(impl->strand(), std::move(body));
}

Endpoint::Endpoint(asio::any_io_executor executor, std::shared_ptr<PacketIo> io, varo::Clock& clock)
    : impl_(std::make_shared<EndpointImpl>(std::move(executor), std::move(io), clock)) {
  impl_->start();
}

Endpoint::~Endpoint() {
  // When the context goes before the strand runs the handler, the handler is destroyed unrun
  // and its guard lets go of the connections instead.
  struct Guard {
    std::shared_ptr<EndpointImpl> impl;
    ~Guard() {
      if (impl) impl->forget();
    }
  };
  // Shared rather than held by value: copies of the handler then share one guard, and its
  // destructor runs once, when the last of them goes.
  auto guard = std::make_shared<Guard>();
  guard->impl = impl_;
  asio::post(impl_->strand_, [guard] {
    // Emptying the guard first makes its destructor skip forget(), so a handler that runs ends the
    // connections through abandon() alone.
    auto impl = std::move(guard->impl);
    impl->abandon(0, "closed");
  });
}

void Endpoint::serve(ServerConfigChooser chooser) {
  auto impl = impl_;
  asio::post(impl->strand_, [impl, c = std::move(chooser)]() mutable {
    // Checked on the strand, when the handler runs: a chooser that comes after the endpoint has
    // closed is dropped.
    if (!impl->closed_) impl->chooser_ = std::move(c);
  });
}

void Endpoint::serve(std::shared_ptr<const TlsConfig> config) {
  // Every peer address gets the same shared configuration; a null one therefore refuses them all.
  serve([config](const SocketAddress&) { return config; });
}

Task<varo::Result<std::shared_ptr<Connection>, CloseCause>> Endpoint::connect(SocketAddress peer,
                                                                              std::shared_ptr<const TlsConfig> config) {
  auto impl = impl_;
  auto body = [impl, peer, c = std::move(config)] { return impl->connect(peer, c); };
  auto r = co_await on_strand<varo::Result<std::shared_ptr<ConnImpl>, CloseCause>>(impl->strand_, std::move(body));
  if (!r) co_return r.error();
  // From here the handle governs the connection: dropping its last reference shuts it down.
  co_return std::make_shared<Connection>(std::move(*r));
}

Task<varo::Result<std::shared_ptr<Connection>>> Endpoint::accept() {
  auto impl = impl_;
  auto body = [impl] { return impl->accept(); };
  auto r = co_await on_strand<varo::Result<std::shared_ptr<ConnImpl>>>(impl->strand_, std::move(body));
  if (!r) co_return r.error();
  co_return std::make_shared<Connection>(std::move(*r));
}

Task<int> Endpoint::shut_down(std::uint64_t code, std::string reason) {
  auto impl = impl_;
  auto body = [impl, code, r = std::move(reason)] { return impl->shut_down(code, r); };
  co_return co_await on_strand<int>(impl->strand_, std::move(body));
}

void Endpoint::on_handshake_failure(std::function<void(const SocketAddress&, const CloseCause&)> observer) {
  auto impl = impl_;
  // Set on the strand, where the observer is also called, so the two cannot overlap.
  asio::post(impl->strand_, [impl, o = std::move(observer)]() mutable { impl->failure_observer_ = std::move(o); });
}

void Endpoint::close(std::uint64_t code, std::string reason) {
  auto impl = impl_;
  // Returns without waiting for the connections to finish closing; shut_down() is the form that
  // waits.
  asio::post(impl->strand_, [impl, code, r = std::move(reason)] { impl->close(code, r); });
}

}  // namespace quic

TlsPeerCheck* tls_peer_check_of(gnutls_session_t session) {
  // The session's user pointer must be an ngtcp2_crypto_conn_ref whose user_data is the ConnImpl.
  // Neither cast is checked at run time, so whatever sets these pointers has to keep to exactly
  // those types.
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  // A null result makes verify_peer_hook refuse the peer.
  if (ref == nullptr || ref->user_data == nullptr) return nullptr;
  // The record belongs to the ConnImpl, so the pointer is good only while that object lives.
  return &static_cast<quic::ConnImpl*>(ref->user_data)->peer_check();
}

}  // namespace varolink
