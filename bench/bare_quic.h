// The reference for bench_quic: the QUIC library driven by the plainest loop there is, two
// threads on loopback, each with its own UDP socket, one recvfrom and one sendto per packet,
// poll() until the library's next deadline. Same transport settings, TLS priority and ALPN as
// the link, self-signed Ed25519 certificates both ways, no pinning. What the link's endpoint
// adds on top (strands, coroutines, the packet I/O, buffers) is the difference between the two.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <netinet/in.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "link/quic/identity_tls.h"

namespace bare {

using SteadyClock = std::chrono::steady_clock;

inline uint64_t now_ns() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch()).count());
}

inline void random_bytes(uint8_t* out, size_t n) {
  static thread_local std::mt19937_64 gen(std::random_device{}());
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(gen());
}

// A fresh self-signed Ed25519 certificate and its key, as credentials.
inline gnutls_certificate_credentials_t make_credentials() {
  gnutls_x509_privkey_t key;
  gnutls_x509_privkey_init(&key);
  gnutls_x509_privkey_generate(key, GNUTLS_PK_EDDSA_ED25519, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_ED25519), 0);
  gnutls_x509_crt_t crt;
  gnutls_x509_crt_init(&crt);
  gnutls_x509_crt_set_version(crt, 3);
  uint8_t serial[8];
  random_bytes(serial, sizeof serial);
  serial[0] &= 0x7f;
  gnutls_x509_crt_set_serial(crt, serial, sizeof serial);
  time_t now = time(nullptr);
  gnutls_x509_crt_set_activation_time(crt, now - 60);
  gnutls_x509_crt_set_expiration_time(crt, now + 86400);
  gnutls_x509_crt_set_dn(crt, "CN=bench", nullptr);
  gnutls_x509_crt_set_key(crt, key);
  gnutls_x509_crt_set_key_usage(crt, GNUTLS_KEY_DIGITAL_SIGNATURE);
  gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA512, 0);
  gnutls_certificate_credentials_t cred;
  gnutls_certificate_allocate_credentials(&cred);
  gnutls_certificate_set_x509_key(cred, &crt, 1, key);
  gnutls_x509_crt_deinit(crt);
  gnutls_x509_privkey_deinit(key);
  return cred;
}

constexpr size_t kCidLen = 18;
constexpr size_t kBulkBuffer = 1 << 20;

// One end: a socket, a connection and what the benchmark asks of it.
struct Peer {
  bool server = false;
  int fd = -1;
  sockaddr_in local{}, remote{};
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  gnutls_certificate_credentials_t cred = nullptr;
  ngtcp2_crypto_conn_ref ref{};
  varolink::TransportSettings transport;
  std::string priority;
  std::string alpn;
  bool handshake_done = false;
  bool failed = false;

  std::deque<std::vector<uint8_t>> datagrams_out;
  std::function<void(const uint8_t*, size_t)> on_datagram;
  std::function<void(int64_t, const uint8_t*, size_t, bool)> on_stream;

  // The one stream this end sends: bytes of a constant buffer, so retransmissions can point
  // into it for as long as they like.
  int64_t send_stream = -1;
  uint64_t send_total = 0, send_done = 0;
  bool fin_sent = false;
  std::vector<uint8_t> bulk = std::vector<uint8_t>(kBulkBuffer, 0x5a);

  ~Peer() {
    if (conn) ngtcp2_conn_del(conn);
    if (tls) gnutls_deinit(tls);
    if (cred) gnutls_certificate_free_credentials(cred);
    if (fd >= 0) ::close(fd);
  }

  void bind_socket() {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    int size = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    socklen_t len = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
  }

  ngtcp2_path path() {
    return ngtcp2_path{{reinterpret_cast<sockaddr*>(&local), sizeof local},
                       {reinterpret_cast<sockaddr*>(&remote), sizeof remote},
                       nullptr};
  }

  void settings(ngtcp2_settings& s, ngtcp2_transport_params& p) {
    const auto& t = transport;
    ngtcp2_settings_default(&s);
    s.initial_ts = now_ns();
    s.initial_rtt = static_cast<uint64_t>(std::chrono::nanoseconds(t.initial_rtt).count());
    s.max_tx_udp_payload_size = t.max_udp_payload;
    s.no_pmtud = 1;
    s.cc_algo = NGTCP2_CC_ALGO_CUBIC;
    s.max_stream_window = t.stream_receive_window;
    s.max_window = t.connection_receive_window;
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
  }

  static ngtcp2_callbacks callbacks() {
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
    cb.rand = [](uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { random_bytes(dest, len); };
    cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t len, void*) {
      random_bytes(cid->data, len);
      cid->datalen = len;
      random_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
      return 0;
    };
    cb.handshake_completed = [](ngtcp2_conn*, void* user) {
      static_cast<Peer*>(user)->handshake_done = true;
      return 0;
    };
    cb.recv_stream_data = [](ngtcp2_conn* conn, uint32_t flags, int64_t id, uint64_t, const uint8_t* data, size_t len,
                             void* user, void*) {
      auto* self = static_cast<Peer*>(user);
      if (self->on_stream) self->on_stream(id, data, len, (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
      ngtcp2_conn_extend_max_stream_offset(conn, id, len);
      ngtcp2_conn_extend_max_offset(conn, len);
      return 0;
    };
    cb.recv_datagram = [](ngtcp2_conn*, uint32_t, const uint8_t* data, size_t len, void* user) {
      auto* self = static_cast<Peer*>(user);
      if (self->on_datagram) self->on_datagram(data, len);
      return 0;
    };
    return cb;
  }

  bool start_tls() {
    gnutls_init(&tls, server ? GNUTLS_SERVER : GNUTLS_CLIENT);
    if (gnutls_priority_set_direct(tls, priority.c_str(), nullptr) < 0) return false;
    int rv = server ? ngtcp2_crypto_gnutls_configure_server_session(tls)
                    : ngtcp2_crypto_gnutls_configure_client_session(tls);
    if (rv != 0) return false;
    ref.get_conn = [](ngtcp2_crypto_conn_ref* r) { return static_cast<Peer*>(r->user_data)->conn; };
    ref.user_data = this;
    gnutls_session_set_ptr(tls, &ref);
    cred = make_credentials();
    gnutls_credentials_set(tls, GNUTLS_CRD_CERTIFICATE, cred);
    gnutls_datum_t proto{reinterpret_cast<unsigned char*>(alpn.data()), static_cast<unsigned>(alpn.size())};
    gnutls_alpn_set_protocols(tls, &proto, 1, GNUTLS_ALPN_MANDATORY);
    if (server) gnutls_certificate_server_set_request(tls, GNUTLS_CERT_REQUIRE);
    ngtcp2_conn_set_tls_native_handle(conn, tls);
    return true;
  }

  bool connect_to(const sockaddr_in& to) {
    remote = to;
    ngtcp2_cid dcid, scid;
    dcid.datalen = scid.datalen = kCidLen;
    random_bytes(dcid.data, kCidLen);
    random_bytes(scid.data, kCidLen);
    ngtcp2_settings s;
    ngtcp2_transport_params p;
    settings(s, p);
    auto ps = path();
    auto cb = callbacks();
    if (ngtcp2_conn_client_new(&conn, &dcid, &scid, &ps, NGTCP2_PROTO_VER_V1, &cb, &s, &p, nullptr, this) != 0)
      return false;
    return start_tls();
  }

  bool accept(const uint8_t* pkt, size_t len) {
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, pkt, len) != 0) return false;
    ngtcp2_cid scid;
    scid.datalen = kCidLen;
    random_bytes(scid.data, kCidLen);
    ngtcp2_settings s;
    ngtcp2_transport_params p;
    settings(s, p);
    p.original_dcid = hd.dcid;
    auto ps = path();
    auto cb = callbacks();
    if (ngtcp2_conn_server_new(&conn, &hd.scid, &scid, &ps, hd.version, &cb, &s, &p, nullptr, this) != 0)
      return false;
    return start_tls();
  }

  void read_socket() {
    uint8_t buf[65536];
    for (;;) {
      sockaddr_in from{};
      socklen_t flen = sizeof from;
      ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
      if (n <= 0) return;
      if (!conn) {
        remote = from;
        if (!server || !accept(buf, static_cast<size_t>(n))) continue;
      }
      ngtcp2_path ps{{reinterpret_cast<sockaddr*>(&local), sizeof local},
                     {reinterpret_cast<sockaddr*>(&from), flen},
                     nullptr};
      ngtcp2_pkt_info pi{};
      int rv = ngtcp2_conn_read_pkt(conn, &ps, &pi, buf, static_cast<size_t>(n), now_ns());
      if (rv != 0) {
        std::fprintf(stderr, "bare read: %s\n", ngtcp2_strerror(rv));
        failed = true;
        return;
      }
    }
  }

  void send(const uint8_t* data, size_t len) {
    ::sendto(fd, data, len, 0, reinterpret_cast<const sockaddr*>(&remote), sizeof remote);
  }

  void write_packets() {
    if (!conn) return;
    uint8_t buf[1500];
    size_t size = std::min(sizeof buf, ngtcp2_conn_get_max_tx_udp_payload_size(conn));
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    const uint64_t ts = now_ns();
    bool stream_blocked = false;
    for (;;) {
      ngtcp2_ssize n;
      if (!datagrams_out.empty()) {
        auto& d = datagrams_out.front();
        ngtcp2_vec v{d.data(), d.size()};
        int accepted = 0;
        n = ngtcp2_conn_writev_datagram(conn, &ps.path, &pi, buf, size, &accepted, NGTCP2_WRITE_DATAGRAM_FLAG_MORE, 0,
                                        &v, 1, ts);
        if (accepted || n == NGTCP2_ERR_INVALID_ARGUMENT) datagrams_out.pop_front();
        if (n == NGTCP2_ERR_WRITE_MORE || n == NGTCP2_ERR_INVALID_ARGUMENT) continue;
      } else if (send_stream >= 0 && !stream_blocked && (send_done < send_total || !fin_sent)) {
        uint64_t at = send_done % kBulkBuffer;
        uint64_t len = std::min<uint64_t>(kBulkBuffer - at, send_total - send_done);
        ngtcp2_vec v{bulk.data() + at, static_cast<size_t>(len)};
        uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
        if (send_done + len == send_total) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
        ngtcp2_ssize accepted = -1;
        n = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, buf, size, &accepted, flags, send_stream, &v, 1, ts);
        if (accepted >= 0) {
          send_done += static_cast<uint64_t>(accepted);
          if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && static_cast<uint64_t>(accepted) == len) fin_sent = true;
        }
        if (n == NGTCP2_ERR_WRITE_MORE) continue;
        if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
          stream_blocked = true;
          continue;
        }
      } else {
        n = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, buf, size, nullptr, NGTCP2_WRITE_STREAM_FLAG_NONE, -1,
                                      nullptr, 0, ts);
      }
      if (n < 0) {
        std::fprintf(stderr, "bare write: %s\n", ngtcp2_strerror(static_cast<int>(n)));
        failed = true;
        return;
      }
      if (n == 0) break;
      send(buf, static_cast<size_t>(n));
    }
    ngtcp2_conn_update_pkt_tx_time(conn, ts);
  }

  // Runs the loop until `done` holds (checked after every pass) or the connection fails.
  void pump(const std::function<bool()>& done) {
    while (!failed && !done()) {
      uint64_t now = now_ns();
      uint64_t expiry = conn ? ngtcp2_conn_get_expiry(conn) : UINT64_MAX;
      timespec ts{0, static_cast<long>(std::min<uint64_t>(expiry > now ? expiry - now : 0, 10'000'000))};
      pollfd p{fd, POLLIN, 0};
      ::ppoll(&p, 1, &ts, nullptr);
      if (p.revents & POLLIN) read_socket();
      if (conn && now_ns() >= ngtcp2_conn_get_expiry(conn)) {
        int rv = ngtcp2_conn_handle_expiry(conn, now_ns());
        if (rv != 0) {
          failed = true;
          return;
        }
      }
      write_packets();
    }
  }
};

// Keeps a thread on one CPU (none: as the scheduler likes).
inline void pin_thread(pthread_t thread, int cpu) {
  if (cpu < 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  (void)pthread_setaffinity_np(thread, sizeof set, &set);
}
inline void pin_thread(std::thread& thread, int cpu) { pin_thread(thread.native_handle(), cpu); }
inline void pin_this_thread(int cpu) { pin_thread(pthread_self(), cpu); }

// The CPUs the two ends of a comparison run on: the first two this process may use, or the one
// it has twice. Where the scheduler put two ends moves a round trip between loopback's fast
// case (both on one CPU: a wake-up is a switch) and its slow one (two CPUs, which on a virtual
// machine costs each wake-up an interrupt between processors), and it chooses afresh for each
// pair of threads; pinned, the link and the bare loop are measured alike.
struct EndCpus {
  int client = -1;
  int server = -1;
};
inline EndCpus pick_end_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return {};
  EndCpus out;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &set)) continue;
    if (out.client < 0) {
      out.client = cpu;
    } else {
      out.server = cpu;
      break;
    }
  }
  if (out.server < 0) out.server = out.client;
  return out;
}

// While held, the CPUs of this machine poll for work instead of halting when idle (the
// system's PM QoS request, /dev/cpu_dma_latency, at 0 us; needs root, else it does nothing). A
// virtual machine's halted CPU costs each wake-up an exit to the hypervisor and the host's
// scheduler: on loopback that wake-up was most of a round trip (80-130 us, where the bare
// loop's own work is a tenth of it), and it swung with what the host ran beside, so two runs
// of either loop differed by two times and more. Both loops are measured while it is held.
class CpusAwake {
 public:
  CpusAwake() {
    fd_ = ::open("/dev/cpu_dma_latency", O_WRONLY | O_CLOEXEC);
    const int32_t zero = 0;
    if (fd_ >= 0 && ::write(fd_, &zero, sizeof zero) != sizeof zero) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~CpusAwake() {
    if (fd_ >= 0) ::close(fd_);
  }
  CpusAwake(const CpusAwake&) = delete;
  CpusAwake& operator=(const CpusAwake&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

struct Figures {
  double mbytes_per_s = 0;
  double datagram_rtt_us = 0;
};

// Datagram round trips (32 bytes, one at a time, median of `pings` after 50), then one stream
// of `bulk_bytes` from the server, timed from its first byte to its last. The client is the
// calling thread; the server's thread keeps to `server_cpu` when one is given.
inline std::optional<Figures> run(const varolink::TlsConfig& client_config, const varolink::TlsConfig& server_config,
                                  size_t bulk_bytes, int pings, int server_cpu = -1) {
  Peer server, client;
  server.server = true;
  server.transport = server_config.transport;
  server.priority = server_config.priority;
  server.alpn = server_config.alpn.empty() ? "" : server_config.alpn.front();
  client.transport = client_config.transport;
  client.priority = client_config.priority;
  client.alpn = server.alpn;
  server.bind_socket();
  client.bind_socket();

  std::atomic<bool> stop{false};
  server.on_datagram = [&](const uint8_t* d, size_t n) { server.datagrams_out.emplace_back(d, d + n); };
  server.on_stream = [&](int64_t, const uint8_t*, size_t len, bool) {
    if (len > 0 && server.send_stream < 0) {
      ngtcp2_conn_open_uni_stream(server.conn, &server.send_stream, nullptr);
      server.send_total = bulk_bytes;
    }
  };
  std::thread server_thread([&] {
    pin_this_thread(server_cpu);
    server.pump([&] { return stop.load(); });
  });

  Figures out;
  bool ok = client.connect_to(server.local);
  if (ok) {
    client.write_packets();
    client.pump([&] { return client.handshake_done && ngtcp2_conn_get_handshake_completed(client.conn); });
    ok = !client.failed;
  }
  if (ok) {
    std::vector<double> rtts;
    bool echoed = false;
    client.on_datagram = [&](const uint8_t*, size_t) { echoed = true; };
    for (int i = 0; i < 50 + pings && !client.failed; ++i) {
      auto start = SteadyClock::now();
      echoed = false;
      client.datagrams_out.emplace_back(32, 1);
      client.write_packets();
      client.pump([&] { return echoed; });
      if (i >= 50) rtts.push_back(std::chrono::duration<double, std::micro>(SteadyClock::now() - start).count());
    }
    std::sort(rtts.begin(), rtts.end());
    out.datagram_rtt_us = rtts.empty() ? 0 : rtts[rtts.size() / 2];

    uint64_t got = 0;
    bool fin = false;
    std::optional<SteadyClock::time_point> first;
    client.on_stream = [&](int64_t id, const uint8_t*, size_t len, bool end) {
      if ((id & 2) == 0) return;  // the request stream
      if (!first && len > 0) first = SteadyClock::now();
      got += len;
      fin = fin || end;
    };
    int64_t ask = -1;
    ngtcp2_conn_open_bidi_stream(client.conn, &ask, nullptr);
    uint8_t go = 1;
    client.send_stream = ask;
    client.send_total = 1;
    client.bulk.assign(kBulkBuffer, go);
    client.write_packets();
    client.pump([&] { return fin; });
    double secs = first ? std::chrono::duration<double>(SteadyClock::now() - *first).count() : 0;
    out.mbytes_per_s = secs > 0 ? static_cast<double>(got) / 1e6 / secs : 0;
    ok = !client.failed && got == bulk_bytes;
  }
  stop = true;
  server_thread.join();
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace bare
