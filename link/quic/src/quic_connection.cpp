// A QUIC connection's life: set-up over ngtcp2 and GnuTLS, the library's callbacks, packets in,
// the handshake's end, close and its periods, and the one timer on the endpoint's clock.
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <fmt/core.h>
#include <netinet/in.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "base/log.h"
#include "quic_impl.h"
#include "link/identity/random.h"

namespace varolink::quic {

namespace {

// The library's own trace, for debugging a connection by hand (VARO_QUIC_TRACE=1).
void trace_printf(void*, const char* format, ...) {
  // The library hands over each log line without a line end, so one is added after the formatted
  // text.
  va_list ap;
  va_start(ap, format);
  std::vfprintf(stderr, format, ap);
  va_end(ap);
  std::fputc('\n', stderr);
}

}  // namespace


ConnImpl::ConnImpl(std::shared_ptr<EndpointImpl> endpoint, std::shared_ptr<const TlsConfig> config, bool client,
                   SocketAddress peer)
    : endpoint_(std::move(endpoint)),
      config_(std::move(config)),
      client_(client),
      peer_(peer),
      state_notify_(endpoint_->strand_),
      open_notify_(endpoint_->strand_) {
  // The library's paths point at local_sa_ and peer_sa_, so both are filled before init_client()
  // or init_server() builds a path from them.
  endpoint_->io_->local_address().to_sockaddr_v6(local_sa_);
  peer_.to_sockaddr_v6(peer_sa_);
  // Gives the TLS glue its way back from a GnuTLS session to this object. init_tls() stores the
  // address of conn_ref_ in the session, so the object has to stay at one address while the
  // session lives.
  conn_ref_.get_conn = &ConnImpl::get_conn;
  conn_ref_.user_data = this;
  peer_check_.verifier = config_->verifier;
}

ConnImpl::~ConnImpl() { release(); }

Strand& ConnImpl::strand() { return endpoint_->strand_; }

uint64_t ConnImpl::now_ns() const { return endpoint_->now_ns(); }

// Reads conn_ at the time of the call, so the reference can be set up in the constructor, before
// the ngtcp2 connection exists.
ngtcp2_conn* ConnImpl::get_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<ConnImpl*>(ref->user_data)->conn_; }

// The ngtcp2_crypto_* entries are the library's ready-made TLS and packet protection helpers. The
// on_* entries are static functions that get this object back through the user pointer passed to
// ngtcp2_conn_client_new or ngtcp2_conn_server_new. They run inside library calls, so they record
// state and wake waiters rather than read or write packets themselves.
ngtcp2_callbacks ConnImpl::callbacks() const {
  ngtcp2_callbacks cb{};
  cb.client_initial = ngtcp2_crypto_client_initial_cb;
  cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = [](uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { fill_random(dest, len); };
  cb.get_new_connection_id = &ConnImpl::on_get_new_cid;
  cb.remove_connection_id = &ConnImpl::on_remove_cid;
  cb.handshake_completed = &ConnImpl::on_handshake_completed;
  cb.handshake_confirmed = &ConnImpl::on_handshake_confirmed;
  cb.recv_stream_data = &ConnImpl::on_recv_stream_data;
  cb.acked_stream_data_offset = &ConnImpl::on_acked_stream_data;
  cb.stream_open = &ConnImpl::on_stream_open;
  cb.stream_close = &ConnImpl::on_stream_close;
  cb.stream_reset = &ConnImpl::on_stream_reset;
  cb.recv_datagram = &ConnImpl::on_recv_datagram;
  cb.recv_stateless_reset = &ConnImpl::on_stateless_reset;
  cb.extend_max_local_streams_bidi = &ConnImpl::on_extend_streams;
  cb.extend_max_local_streams_uni = &ConnImpl::on_extend_streams;
  cb.extend_max_stream_data = &ConnImpl::on_extend_stream_data;
  return cb;
}

void ConnImpl::fill_settings(ngtcp2_settings& s, ngtcp2_transport_params& p) {
  const TransportSettings& t = config_->transport;
  ngtcp2_settings_default(&s);
  // The library measures its deadlines from this time stamp, so it has to come from the same
  // now_ns() that is later passed with packets and timer expiries.
  s.initial_ts = now_ns();
  // The library counts durations in nanoseconds; every duration from the configuration is
  // converted the same way.
  s.initial_rtt = static_cast<uint64_t>(std::chrono::nanoseconds(t.initial_rtt).count());
  s.max_tx_udp_payload_size = t.max_udp_payload;
  s.no_pmtud = 1;
  s.cc_algo = NGTCP2_CC_ALGO_CUBIC;
  s.max_stream_window = t.stream_receive_window;
  s.max_window = t.connection_receive_window;
  s.handshake_timeout = static_cast<uint64_t>(std::chrono::nanoseconds(t.idle_timeout).count());
  if (std::getenv("VARO_QUIC_TRACE") != nullptr)
    s.log_printf = trace_printf;

  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = t.stream_receive_window;
  p.initial_max_stream_data_bidi_remote = t.stream_receive_window;
  p.initial_max_stream_data_uni = t.stream_receive_window;
  p.initial_max_data = t.connection_receive_window;
  p.initial_max_streams_bidi = t.peer_bidi_streams;
  p.initial_max_streams_uni = t.peer_uni_streams;
  p.max_idle_timeout = static_cast<uint64_t>(std::chrono::nanoseconds(t.idle_timeout).count());
  p.max_datagram_frame_size = 65535;
  p.active_connection_id_limit = 4;
  p.max_ack_delay = static_cast<uint64_t>(std::chrono::nanoseconds(t.max_ack_delay).count());
  // The transport parameter is phrased as a prohibition, so the setting is inverted.
  p.disable_active_migration = t.allow_migration ? 0 : 1;
}

bool ConnImpl::init_client() {
  ngtcp2_cid dcid, scid;
  dcid.datalen = kCidLength;
  scid.datalen = kCidLength;
  // The destination id is only a random placeholder for the first flight, until the server has
  // chosen its own. The source id is ours: the peer puts it on its packets, which is why that one
  // is routed below.
  fill_random(dcid.data, kCidLength);
  fill_random(scid.data, kCidLength);
  ngtcp2_settings s;
  ngtcp2_transport_params p;
  fill_settings(s, p);
  ngtcp2_path path{{reinterpret_cast<sockaddr*>(&local_sa_), sizeof(local_sa_)},
                   {reinterpret_cast<sockaddr*>(&peer_sa_), sizeof(peer_sa_)},
                   nullptr};
  auto cb = callbacks();
  int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &s, &p, nullptr, this);
  if (rv != 0) {
    VARO_WARN(kTarget, "QUIC client set-up: {}", ngtcp2_strerror(rv));
    // Nulled so that release() does not delete a connection that was never created.
    conn_ = nullptr;
    return false;
  }
  auto self = shared_from_this();
  cids_.insert(cid_key(scid.data, scid.datalen));
  // Routed under our own id so that the endpoint can match the server's replies to this
  // connection.
  endpoint_->route(cid_key(scid.data, scid.datalen), self);
  if (!init_tls()) return false;
  // A keep-alive of zero leaves the library's keep-alive off.
  if (config_->transport.keep_alive.count() > 0)
    ngtcp2_conn_set_keep_alive_timeout(
        conn_, static_cast<uint64_t>(std::chrono::nanoseconds(config_->transport.keep_alive).count()));
  return true;
}

bool ConnImpl::init_server(const ngtcp2_pkt_hd& hd) {
  ngtcp2_cid scid;
  scid.datalen = kCidLength;
  fill_random(scid.data, kCidLength);
  ngtcp2_settings s;
  ngtcp2_transport_params p;
  fill_settings(s, p);
  // The client compares this parameter with the id it first sent to, and gives up the handshake if
  // they differ.
  p.original_dcid = hd.dcid;
  // The token is derived from the endpoint's secret and the id alone, so it can be computed again
  // from an id without any connection state. on_get_new_cid() uses the same secret for later ids.
  if (ngtcp2_crypto_generate_stateless_reset_token(p.stateless_reset_token, endpoint_->reset_secret_.data(),
                                                   endpoint_->reset_secret_.size(), &scid) != 0)
    return false;
  p.stateless_reset_token_present = 1;
  ngtcp2_path path{{reinterpret_cast<sockaddr*>(&local_sa_), sizeof(local_sa_)},
                   {reinterpret_cast<sockaddr*>(&peer_sa_), sizeof(peer_sa_)},
                   nullptr};
  auto cb = callbacks();
  // The client's source id becomes our destination id, and the fresh scid is the one the client
  // will address from now on.
  int rv = ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path, hd.version, &cb, &s, &p, nullptr, this);
  if (rv != 0) {
    VARO_WARN(kTarget, "QUIC server set-up: {}", ngtcp2_strerror(rv));
    conn_ = nullptr;
    return false;
  }
  cids_.insert(cid_key(scid.data, scid.datalen));
  endpoint_->route(cid_key(scid.data, scid.datalen), shared_from_this());
  if (!init_tls()) return false;
  if (config_->transport.keep_alive.count() > 0)
    ngtcp2_conn_set_keep_alive_timeout(
        conn_, static_cast<uint64_t>(std::chrono::nanoseconds(config_->transport.keep_alive).count()));
  return true;
}

// Needs conn_ to exist, because the last step ties the two together. When a step after gnutls_init
// fails, tls_ stays set and release() frees it; when gnutls_init itself fails, tls_ is nulled so
// that nothing is freed.
bool ConnImpl::init_tls() {
  int rv = gnutls_init(&tls_, client_ ? GNUTLS_CLIENT : (GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET));
  if (rv < 0) {
    tls_ = nullptr;
    VARO_WARN(kTarget, "TLS session: {}", gnutls_strerror(rv));
    return false;
  }
  const char* where = nullptr;
  rv = gnutls_priority_set_direct(tls_, config_->priority.c_str(), &where);
  if (rv >= 0)
    rv = client_ ? ngtcp2_crypto_gnutls_configure_client_session(tls_)
                 : ngtcp2_crypto_gnutls_configure_server_session(tls_);
  if (rv < 0) {
    // The ngtcp2 configure helpers report failure as a plain -1, which is not a GnuTLS error code,
    // so it gets its own text.
    VARO_WARN(kTarget, "TLS session: {}", rv < -1 ? gnutls_strerror(rv) : "QUIC refused the session");
    return false;
  }
  // The ngtcp2 helpers read the session pointer as an ngtcp2_crypto_conn_ref, so it must be
  // conn_ref_ and not this object.
  gnutls_session_set_ptr(tls_, &conn_ref_);
  rv = gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, config_->native->credentials);
  if (rv < 0) {
    VARO_WARN(kTarget, "TLS credentials: {}", gnutls_strerror(rv));
    return false;
  }
  std::vector<gnutls_datum_t> alpn;
  for (auto& a : config_->alpn)
    alpn.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(a.data())), static_cast<unsigned>(a.size())});
  if (!alpn.empty()) {
    // With the mandatory flag, the handshake fails when the two sides share no protocol name.
    // after_handshake() still checks the selected name itself.
    rv = gnutls_alpn_set_protocols(tls_, alpn.data(), static_cast<unsigned>(alpn.size()), GNUTLS_ALPN_MANDATORY);
    if (rv < 0) {
      VARO_WARN(kTarget, "TLS application protocol: {}", gnutls_strerror(rv));
      return false;
    }
  }
  // A client without a certificate fails the handshake. The certificate is needed later, because
  // after_handshake() refuses a peer that has none.
  if (!client_) gnutls_certificate_server_set_request(tls_, GNUTLS_CERT_REQUIRE);
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);
  return true;
}

// Can run twice, from finish() and again from the destructor, so each handle is nulled after it is
// freed. The ngtcp2 connection goes first because it still refers to the TLS session.
void ConnImpl::release() {
  if (conn_) ngtcp2_conn_del(conn_);
  conn_ = nullptr;
  if (tls_) gnutls_deinit(tls_);
  tls_ = nullptr;
  // Only now: the library held pointers into the send buffers until it was deleted.
  std::unordered_map<StreamId, std::shared_ptr<Stream>> gone;
  {
    std::lock_guard lock(stream_mu_);
    // Swapped out under the lock but destroyed at the end of the function, so no stream is
    // destroyed while stream_mu_ is held.
    gone.swap(streams_);
  }
  sendq_.clear();
}

// ---- callbacks ----

int ConnImpl::on_get_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* user) {
  auto* self = static_cast<ConnImpl*>(user);
  fill_random(cid->data, cidlen);
  cid->datalen = cidlen;
  if (ngtcp2_crypto_generate_stateless_reset_token(token, self->endpoint_->reset_secret_.data(),
                                                   self->endpoint_->reset_secret_.size(), cid) != 0)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  auto key = cid_key(cid->data, cid->datalen);
  self->cids_.insert(key);
  // The route has to be in place before the peer learns the id, or packets sent to it would not
  // find this connection.
  self->endpoint_->route(key, self->shared_from_this());
  return 0;
}

int ConnImpl::on_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
  auto* self = static_cast<ConnImpl*>(user);
  auto key = cid_key(cid->data, cid->datalen);
  self->cids_.erase(key);
  self->endpoint_->unroute(key);
  return 0;
}

int ConnImpl::on_handshake_completed(ngtcp2_conn*, void* user) {
  // Only sets a flag. on_packet() acts on it through after_handshake() once the library call has
  // returned, since closing would mean writing a packet from inside a callback.
  static_cast<ConnImpl*>(user)->handshake_completed_ = true;
  return 0;
}

int ConnImpl::on_handshake_confirmed(ngtcp2_conn*, void* user) {
  static_cast<ConnImpl*>(user)->handshake_confirmed_ = true;
  return 0;
}

int ConnImpl::on_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* user) {
  // The read that delivered the reset ends in NGTCP2_ERR_DRAINING, just as a close by the peer
  // does. This flag lets handle_read_error() tell the two apart.
  static_cast<ConnImpl*>(user)->reset_received_ = true;
  return 0;
}

int ConnImpl::on_extend_streams(ngtcp2_conn*, uint64_t, void* user) {
  static_cast<ConnImpl*>(user)->open_notify_.notify();
  return 0;
}

int ConnImpl::on_extend_stream_data(ngtcp2_conn*, int64_t id, uint64_t, void* user, void*) {
  auto* self = static_cast<ConnImpl*>(user);
  // A wider window matters only to a stream with something left to send; others are not queued.
  if (auto s = self->find(id); s && s->tx.has_pending()) self->queue_send(s);
  return 0;
}

int ConnImpl::on_stream_open(ngtcp2_conn*, int64_t id, void* user) {
  auto* self = static_cast<ConnImpl*>(user);
  // The stream enters the table before its id enters the accept queue, so whoever takes the id can
  // find the stream.
  self->make_stream(id);
  {
    std::lock_guard lock(self->stream_mu_);
    if (is_bidi(id)) self->accept_bidi_.push_back(id);
    else self->accept_uni_.push_back(id);
  }
  self->accept_ready_.notify_all();
  return 0;
}

int ConnImpl::on_recv_stream_data(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* data,
                                  size_t len, void* user, void*) {
  auto* self = static_cast<ConnImpl*>(user);
  auto s = self->find(id);
  if (!s) s = self->make_stream(id);
  bool stopped;
  bool wake = false;
  {
    std::lock_guard lock(self->stream_mu_);
    stopped = s->rx_stopped;
    if (!stopped) {
      s->rx.push(ByteView(data, len));
      if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->rx.set_fin();
      // Readers are woken at the end of the stream or once wake_at bytes are waiting, not for each
      // frame. With wake_at at 1000, pieces of 600 and 500 bytes cause one wake, on the second.
      // The wake itself happens after the lock is released.
      wake = s->rx.fin() || s->rx.size() >= s->wake_at;
    }
  }
  if (stopped) {
    // Nobody reads it any more; keep the window open so the peer's data does not stall others.
    ngtcp2_conn_extend_max_offset(self->conn_, len);
    return 0;
  }
  if (wake) self->wake_readers(*s);
  return 0;
}

int ConnImpl::on_acked_stream_data(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* user, void*) {
  auto* self = static_cast<ConnImpl*>(user);
  auto s = self->find(id);
  if (!s) return 0;
  // The library reports a range, while ack() wants its end: offset 100 and length 50 become 150. A
  // range with no newly acknowledged bytes, such as a bare end of stream, returns below without
  // waking writers.
  uint64_t newly = s->tx.ack(offset + len);
  if (newly == 0) return 0;
  {
    std::lock_guard lock(self->stream_mu_);
    // The min keeps the unsigned total from wrapping below zero.
    self->unacked_ -= std::min(self->unacked_, newly);
  }
  self->wake_writers();
  return 0;
}

int ConnImpl::on_stream_close(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, void* user, void*) {
  auto* self = static_cast<ConnImpl*>(user);
  // The lowest bit of a stream id names the side that opened it: 0 for the client, 1 for the
  // server. On a client, id 1 gives true and is the peer's, while id 0 gives false and is our own.
  bool remote = ((id & 1) != 0) == self->client_;
  auto s = self->find(id);
  // A peer's unidirectional stream that is no longer in the table was forgotten once its slot
  // went back.
  if (remote && (s ? !s->credited : is_bidi(id))) {
    if (is_bidi(id)) ngtcp2_conn_extend_max_streams_bidi(self->conn_, 1);
    else ngtcp2_conn_extend_max_streams_uni(self->conn_, 1);
  }
  if (!s) return 0;
  s->closed = true;
  // Has to be read before tx.close(), which raises the acknowledged offset to everything queued
  // and would make any stream whose end was sent look fully acknowledged.
  bool all_acked = s->tx.all_acked() && !(flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET);
  s->end = all_acked ? StreamEnd::Acked : StreamEnd::Stopped;
  // Bytes that were never acknowledged stop counting towards the connection's unacked_ total here,
  // which is why writers are woken below.
  const uint64_t released = s->tx.close();
  {
    std::lock_guard lock(self->stream_mu_);
    self->unacked_ -= std::min(self->unacked_, released);
    s->send_open = false;
  }
  s->rx_notify.notify();
  self->wake_readers(*s);
  self->wake_writers();
  // Send buffers stay until the stream leaves the table; a stream whose received bytes are
  // still unread stays until they are read.
  self->maybe_forget(s);
  return 0;
}

int ConnImpl::on_stream_reset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t code, void* user, void*) {
  auto* self = static_cast<ConnImpl*>(user);
  auto s = self->find(id);
  if (!s) return 0;
  {
    std::lock_guard lock(self->stream_mu_);
    // Only records the reset; bytes already received stay in rx.
    s->rx.set_reset(code);
  }
  self->wake_readers(*s);
  return 0;
}

int ConnImpl::on_recv_datagram(ngtcp2_conn*, uint32_t, const uint8_t* data, size_t len, void* user) {
  auto* self = static_cast<ConnImpl*>(user);
  size_t limit = self->config_->transport.datagram_receive_buffer;
  // A datagram larger than the whole buffer is dropped before the loop below, which would
  // otherwise empty the queue and still not make room. With a limit of 100 and datagrams of 60 and
  // 30 held, a new one of 50 pushes out the 60 and leaves 80.
  if (len > limit) return 0;
  {
    std::lock_guard lock(self->dgram_mu_);
    // A full buffer drops the oldest: fresh pointer and sound packets matter more.
    while (!self->dgram_in_.empty() && self->dgram_in_bytes_ + len > limit) {
      self->dgram_in_bytes_ -= self->dgram_in_.front().size();
      self->dgram_in_.pop_front();
    }
    self->dgram_in_.emplace_back(data, data + len);
    self->dgram_in_bytes_ += len;
  }
  self->dgram_arrived_.notify_all();
  return 0;
}

// ---- packets in ----

void ConnImpl::on_packet(const SocketAddress& from, ByteView data) {
  if (state_ == State::Gone || state_ == State::Draining || !conn_) return;
  if (state_ == State::Closing) {
    // The peer did not see our close yet: repeat it.
    if (!close_packet_.empty()) send_packet(close_packet_.data(), close_packet_.size());
    return;
  }
  sockaddr_in6 from_sa{};
  from.to_sockaddr_v6(from_sa);
  ngtcp2_path path{{reinterpret_cast<sockaddr*>(&local_sa_), sizeof(local_sa_)},
                   {reinterpret_cast<sockaddr*>(&from_sa), sizeof(from_sa)},
                   nullptr};
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data.data(), data.size(), now_ns());
  if (rv != 0) {
    handle_read_error(rv);
    return;
  }
  // Moves only when the library took the packet without an error. The idle checks in arm_timer()
  // and on_timer() count from this time.
  last_rx_ = now_ns();
  update_rtt();
  // This can open the connection or close it, so the state is looked at again before a flush is
  // scheduled.
  if (state_ == State::Handshaking) after_handshake();
  // Once for the whole burst the endpoint is reading, not once per packet.
  if (state_ == State::Handshaking || state_ == State::Open) schedule_flush();
}

void ConnImpl::after_handshake() {
  // A TLS 1.3 client completes its side before the server has checked the client's certificate, so
  // the client waits for the server's confirmation. The server has seen the whole exchange by the
  // time its handshake completes.
  bool done = client_ ? handshake_confirmed_ : handshake_completed_;
  if (!done) return;
  // Only a peer whose certificate the hook accepted gets this far; anything else is refused
  // here too, so that no path turns a failed check into a session.
  if (!peer_check_.accepted || peer_check_.certificate.empty()) {
    ngtcp2_connection_close_error cc;
    ngtcp2_connection_close_error_default(&cc);
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&cc, 42, nullptr, 0);
    // 0x12a is 0x100 plus the TLS alert 42 set above, the way QUIC carries alerts as error codes,
    // so the recorded cause matches what the peer is sent. The 0x178 below is built the same way
    // from alert 120.
    close_with(cc, CloseCause{CloseCause::Kind::LocalError, 0x12a,
                              peer_check_.refusal.value_or("the peer was not verified")});
    return;
  }
  gnutls_datum_t selected{};
  std::string alpn;
  if (gnutls_alpn_get_selected_protocol(tls_, &selected) == 0)
    alpn.assign(reinterpret_cast<const char*>(selected.data), selected.size);
  // An empty list in the configuration accepts whatever was or was not negotiated.
  bool alpn_ok = config_->alpn.empty();
  for (auto& a : config_->alpn) alpn_ok = alpn_ok || a == alpn;
  if (!alpn_ok) {
    ngtcp2_connection_close_error cc;
    ngtcp2_connection_close_error_default(&cc);
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&cc, 120, nullptr, 0);
    close_with(cc, CloseCause{CloseCause::Kind::LocalError, 0x178, "no common application protocol"});
    return;
  }
  {
    std::lock_guard lock(info_mu_);
    peer_cert_ = peer_check_.certificate;
    alpn_ = alpn;
  }
  compute_max_datagram();
  // The library restarts its idle timer on every keep-alive PING it sends, so a silent peer
  // would be kept for longer than the time-out; the connection checks it itself.
  idle_ns_ = static_cast<uint64_t>(std::chrono::nanoseconds(config_->transport.idle_timeout).count());
  // The shorter of the two time-outs applies, and zero means that side set none. With 30 s here
  // and 10 s from the peer the result is 10 s; with zero here the peer's value is used.
  if (const auto* remote = ngtcp2_conn_get_remote_transport_params(conn_);
      remote && remote->max_idle_timeout > 0 && (idle_ns_ == 0 || remote->max_idle_timeout < idle_ns_))
    idle_ns_ = remote->max_idle_timeout;
  state_ = State::Open;
  ready_ = true;
  state_notify_.notify();
  // Announced last, so the accepting side sees a connection whose certificate, protocol and state
  // are already filled in.
  if (!client_) endpoint_->announce(shared_from_this());
}

// The conditions are tested again after each wake, since the same notifier also reports the end of
// the connection. ready_ is tested first, so a connection that became ready and then ended still
// yields true.
Task<bool> ConnImpl::wait_ready() {
  for (;;) {
    if (ready_) co_return true;
    if (ended()) co_return false;
    co_await state_notify_.wait();
    bool stop = co_await cancelled();
    if (stop) co_return false;
  }
}

void ConnImpl::update_rtt() {
  uint64_t now = now_ns();
  // Refreshes at most once a millisecond, so a burst of packets does not take the lock each time.
  // Zero means no update has been made yet.
  if (now - last_rtt_update_ < 1'000'000 && last_rtt_update_ != 0) return;
  last_rtt_update_ = now;
  ngtcp2_conn_stat st;
  ngtcp2_conn_get_conn_stat(conn_, &st);
  std::lock_guard lock(info_mu_);
  rtt_.smoothed = std::chrono::nanoseconds(st.smoothed_rtt);
  rtt_.latest = std::chrono::nanoseconds(st.latest_rtt);
  // The library holds UINT64_MAX here until it has a first sample; that is reported as zero.
  rtt_.min = std::chrono::nanoseconds(st.min_rtt == UINT64_MAX ? 0 : st.min_rtt);
  rtt_.variation = std::chrono::nanoseconds(st.rttvar);
}

void ConnImpl::handle_read_error(int rv) {
  switch (rv) {
    // The connection has been ended from the other side, so nothing is sent back: the cause is
    // recorded and the connection waits out the draining period.
    case NGTCP2_ERR_DRAINING: {
      CloseCause cause;
      if (reset_received_) {
        cause = {CloseCause::Kind::Reset, 0, ""};
      } else {
        ngtcp2_connection_close_error cc;
        ngtcp2_conn_get_connection_close_error(conn_, &cc);
        std::string reason(reinterpret_cast<const char*>(cc.reason), cc.reason ? cc.reasonlen : 0);
        if (cc.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION)
          cause = {CloseCause::Kind::PeerApplication, cc.error_code, reason};
        else
          cause = {CloseCause::Kind::PeerTransport, cc.error_code, reason};
      }
      set_ended(std::move(cause));
      start_period(State::Draining);
      return;
    }
    // The library asks for the connection to be discarded at once, so there is no close packet and
    // no waiting period.
    case NGTCP2_ERR_DROP_CONN:
      set_ended({CloseCause::Kind::LocalError, 0, "the connection was dropped"});
      finish();
      return;
    case NGTCP2_ERR_CRYPTO: {
      uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
      ngtcp2_connection_close_error cc;
      ngtcp2_connection_close_error_default(&cc);
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&cc, alert, nullptr, 0);
      // The reason from our own certificate check says more than the alert number, so it is
      // preferred when there is one.
      std::string reason = peer_check_.refusal.value_or(fmt::format("TLS alert {}", alert));
      close_with(cc, CloseCause{CloseCause::Kind::LocalError, cc.error_code, reason});
      return;
    }
    default:
      fail(rv);
  }
}

void ConnImpl::fail(int liberr) {
  ngtcp2_connection_close_error cc;
  ngtcp2_connection_close_error_default(&cc);
  ngtcp2_connection_close_error_set_transport_error_liberr(&cc, liberr, nullptr, 0);
  close_with(cc, CloseCause{CloseCause::Kind::LocalError, cc.error_code, ngtcp2_strerror(liberr)});
}

void ConnImpl::close_app(uint64_t code, std::string reason) {
  if (state_ == State::Closing || state_ == State::Draining || state_ == State::Gone || !conn_) return;
  ngtcp2_connection_close_error cc;
  ngtcp2_connection_close_error_default(&cc);
  ngtcp2_connection_close_error_set_application_error(&cc, code, reinterpret_cast<const uint8_t*>(reason.data()),
                                                      reason.size());
  close_with(cc, CloseCause{CloseCause::Kind::Local, code, reason});
}

void ConnImpl::close_with(const ngtcp2_connection_close_error& cc, CloseCause cause) {
  if (state_ == State::Closing || state_ == State::Draining || state_ == State::Gone || !conn_) return;
  // Recorded before the packet is written, so waiters learn of the end even if no close packet can
  // be produced.
  set_ended(std::move(cause));
  // In either period the library will not write another close, so only the wait is left.
  if (ngtcp2_conn_is_in_closing_period(conn_) || ngtcp2_conn_is_in_draining_period(conn_)) {
    start_period(State::Draining);
    return;
  }
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  std::vector<uint8_t> buf(std::max<size_t>(ngtcp2_conn_get_max_tx_udp_payload_size(conn_), 1500));
  ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf.data(), buf.size(), &cc, now_ns());
  if (n > 0) {
    // Kept because on_packet() repeats these same bytes whenever the peer sends something during
    // the closing period.
    close_packet_.assign(buf.begin(), buf.begin() + n);
    send_packet(close_packet_.data(), close_packet_.size());
    start_period(State::Closing);
  } else {
    finish();
  }
}

void ConnImpl::set_ended(CloseCause cause) {
  // The first cause wins. A later call, such as one from finish() after a close, changes nothing
  // and wakes nobody a second time.
  if (ended_.exchange(true)) return;
  VARO_DEBUG(kTarget, "connection to {} ended: {}", peer_.to_string(), cause.text());
  {
    std::lock_guard lock(info_mu_);
    cause_ = std::move(cause);
  }
  // Reports incoming connections that ended before they were ready; these were never announced, so
  // the accepting side would not hear of them.
  if (!client_ && !ready_ && endpoint_->failure_observer_) {
    auto c = cause_;
    endpoint_->failure_observer_(peer_, *c);
  }
  max_datagram_ = 0;
  dgram_out_.clear();
  dgram_out_bytes_ = 0;
  {
    std::lock_guard lock(dgram_mu_);
    dgram_offered_.clear();
    dgram_offered_bytes_ = 0;
  }
  state_notify_.notify();
  wake_writers();
  open_notify_.notify();
  accept_ready_.notify_all();
  dgram_arrived_.notify_all();
  for (auto& [id, s] : streams_) {
    // A stream that already ended keeps its own result; only those still running are marked lost.
    if (!s->end) s->end = StreamEnd::Lost;
    s->rx_notify.notify();
    wake_readers(*s);
  }
}

void ConnImpl::start_period(State state) {
  state_ = state;
  uint64_t pto = conn_ ? ngtcp2_conn_get_pto(conn_) : 0;
  // Three probe time-outs give late packets time to arrive: with a probe time-out of 100 ms the
  // period lasts 300 ms.
  period_end_ = now_ns() + 3 * pto;
  // The old wait has to go first, because arm_timer() ignores a deadline later than the one
  // already armed.
  cancel_timer();
  arm_timer();
}

void ConnImpl::finish() {
  if (state_ == State::Gone) return;
  state_ = State::Gone;
  if (!ended_) set_ended({CloseCause::Kind::LocalError, 0, "closed"});
  cancel_timer();
  // Removing the connection from the endpoint may drop the last other reference, so this one keeps
  // the object alive through release().
  auto self = shared_from_this();
  endpoint_->remove(self);
  release();
}

void ConnImpl::shut_down() {
  close_app(0, "closed");
}

// ---- timers ----

namespace {

// Sleeps on the endpoint's clock, then runs the connection's timer unless a later arming
// replaced this wait or the connection went.
Task<void> timer_wait(varo::Clock& clock, varo::Clock::time_point deadline, std::weak_ptr<ConnImpl> weak,
                      std::function<void(ConnImpl&)> fire) {
  bool due = false;
  if (&clock == &varo::real_clock()) {
    // The wait is replaced many times a second. An asio timer answers the cancel with an error
    // code; the clock's own sleep throws, and the exception cost more than the packet work.
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    auto [error] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    due = !error;
  } else {
    // Any other clock does its own sleeping, since a steady_timer follows only real time. Its
    // cancellation arrives as an exception and leaves due false.
    try {
      co_await clock.sleep_until(deadline);
      due = true;
    } catch (const boost::system::system_error&) {
    }
  }
  if (!due) co_return;  // replaced or cancelled
  // The sleeping wait holds only a weak reference, so it does not keep a connection alive that
  // everyone else has let go.
  if (auto self = weak.lock()) fire(*self);
}

}  // namespace

// Re-arming a timer costs a system call (the reactor's timerfd), and the deadline moves after
// nearly every packet: so the wait is only replaced when the new deadline is earlier. A wait
// that fires early asks the library again and goes back to sleep.
void ConnImpl::arm_timer() {
  if (state_ == State::Gone || !conn_) return;
  uint64_t expiry = (state_ == State::Closing || state_ == State::Draining) ? period_end_ : ngtcp2_conn_get_expiry(conn_);
  if (state_ == State::Open && idle_ns_ > 0) expiry = std::min(expiry, last_rx_ + idle_ns_);
  // UINT64_MAX means there is no deadline. With a wait armed for 500, a new deadline of 700 is
  // left to the wake at 500, where on_timer() arms again; a new deadline of 300 replaces the wait.
  if (expiry == UINT64_MAX || expiry >= armed_expiry_) return;
  cancel_timer();
  armed_expiry_ = expiry;
  // Cancelling cannot stop a wait that has already completed and is about to run. Its older number
  // no longer matches, so its fire call does nothing.
  const uint64_t generation = ++timer_generation_;
  auto signal = std::make_shared<asio::cancellation_signal>();
  timer_cancel_ = signal;
  auto deadline = varo::Clock::time_point(
      std::chrono::duration_cast<varo::Clock::duration>(std::chrono::nanoseconds(expiry)));
  auto fire = [generation](ConnImpl& self) {
    if (self.timer_generation_ != generation) return;
    // Cleared before on_timer() runs; otherwise the deadline that just passed would make
    // arm_timer() reject every later one.
    self.armed_expiry_ = UINT64_MAX;
    self.timer_cancel_.reset();
    self.on_timer();
  };
  auto wait = timer_wait(*endpoint_->clock_, deadline, weak_from_this(), std::move(fire));
  // The signal rides with the completion handler so that it outlives the wait it cancels.
  asio::co_spawn(strand(), std::move(wait),
                 asio::bind_cancellation_slot(signal->slot(), [signal](std::exception_ptr) {}));
}

void ConnImpl::cancel_timer() {
  ++timer_generation_;
  armed_expiry_ = UINT64_MAX;
  // Moving the signal into a local leaves timer_cancel_ empty and keeps the signal alive while it
  // is emitted.
  if (auto signal = std::move(timer_cancel_)) signal->emit(asio::cancellation_type::terminal);
}

void ConnImpl::on_timer() {
  if (state_ == State::Gone || !conn_) return;
  uint64_t now = now_ns();
  if (state_ == State::Closing || state_ == State::Draining) {
    if (now >= period_end_) finish();
    else arm_timer();
    return;
  }
  if (state_ == State::Open && idle_ns_ > 0 && now >= last_rx_ + idle_ns_) {
    // The idle end is silent: the state goes straight to Gone, with no close packet and no waiting
    // period.
    set_ended({CloseCause::Kind::IdleTimeout, 0, ""});
    finish();
    return;
  }
  if (now < ngtcp2_conn_get_expiry(conn_)) {  // woken for a deadline that has since moved
    arm_timer();
    return;
  }
  // The library handles its due work here, such as loss detection, and reports a time-out as an
  // error code. Both time-outs finish without a packet, while other errors go through fail(),
  // which tries to tell the peer.
  int rv = ngtcp2_conn_handle_expiry(conn_, now);
  if (rv != 0) {
    if (rv == NGTCP2_ERR_IDLE_CLOSE) {
      set_ended({CloseCause::Kind::IdleTimeout, 0, ""});
      finish();
    } else if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
      set_ended({CloseCause::Kind::IdleTimeout, 0, "the handshake timed out"});
      finish();
    } else {
      fail(rv);
    }
    return;
  }
  // Handling the expiry only decides what is due; probes and retransmissions leave when packets
  // are written next.
  flush();
}

}  // namespace varolink::quic
