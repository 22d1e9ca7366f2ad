// TLS 1.3 and QUIC settings of a link connection: each end presents its own self-signed
// device certificate and accepts the other by its DeviceId alone (no authority, no dates).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "link/identity/device_id.h"
#include "link/identity/error.h"
#include "link/identity/bytes.h"

namespace varolink {

class Identity;
namespace quic {
class Connection;
}

// The QUIC transport settings both ends use; the two stream limits come from the caller.
struct TransportSettings {
  std::chrono::milliseconds idle_timeout{20000};
  std::chrono::milliseconds keep_alive{4000};  // zero: none
  // Before the first sample: loss timers of the first flights wait for it. The QUIC library
  // would also pace the first flights by it (about 20 ms a LAN handshake); the connection
  // feeds its pacer only once a sample exists, so handshakes take a few round trips.
  std::chrono::milliseconds initial_rtt{333};
  std::size_t max_udp_payload = 1200;  // no path MTU discovery: packets keep this size
  // The longest this end holds back the acknowledgement of a lone packet, told to the peer. The
  // QUIC library waits an eighth of the round trip at most, which on a LAN is microseconds:
  // long enough that an answer made at once (a datagram echoed, a reply to a control message)
  // leaves without it, short enough that a timer then fires to send the acknowledgement alone
  // and wakes the peer for it. None: it rides in the next packet this end sends, which in a
  // session is usually the answer. Two packets in a row are acknowledged at once either way.
  std::chrono::microseconds max_ack_delay{0};
  std::uint64_t peer_bidi_streams = 0;  // streams the peer may open at a time
  std::uint64_t peer_uni_streams = 0;
  std::uint64_t stream_receive_window = 1250000;
  std::uint64_t connection_receive_window = (std::uint64_t{1} << 62) - 1;
  std::uint64_t send_window = 10000000;  // unacknowledged stream bytes held for sending
  std::size_t datagram_receive_buffer = 1 << 20;
  std::size_t datagram_send_buffer = 1 << 20;
  bool allow_migration = true;  // the server turns it off
};

// Accepts exactly one device: the one whose certificate carries `expected`. Immutable.
class DeviceVerifier {
 public:
  explicit DeviceVerifier(std::optional<DeviceId> expected) : expected_(expected) {}
  const std::optional<DeviceId>& expected() const { return expected_; }

  // The certificate's DeviceId when it is the expected one. Refuses with "bad certificate
  // encoding" when no Ed25519 device id can be read, else "unexpected device id".
  varo::Result<DeviceId> check_peer(ByteView der) const;

  // The only handshake signature scheme accepted from a peer: ed25519 (0x0807).
  static std::vector<std::uint16_t> supported_schemes() { return {0x0807}; }

  // "DeviceVerifier { expected: Some(DeviceId(01020304…)) }".
  std::string debug() const;

 private:
  std::optional<DeviceId> expected_;
};

// The TLS and transport configuration of one side of a connection. Built per connection (or
// once for the host's endpoint), with a fresh certificate each time.
class TlsConfig {
 public:
  enum class Role { Client, Server };
  struct Native;  // the TLS library's credentials, seen only by the QUIC module

  Role role = Role::Client;
  TransportSettings transport;
  std::vector<std::string> alpn;
  std::string priority;  // the TLS library's priority text: versions, suites, groups, schemes
  std::shared_ptr<const DeviceVerifier> verifier;
  std::shared_ptr<Native> native;
};

namespace identity {

inline constexpr const char* kAlpn = "varopane/1";
// TLS 1.3 only; AES-256-GCM, AES-128-GCM, ChaCha20-Poly1305; x25519, secp256r1, secp384r1;
// Ed25519 signatures only; no middlebox compatibility mode (QUIC forbids it).
inline constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-256-GCM:+AES-128-GCM:+CHACHA20-POLY1305:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:-SIGN-ALL:+SIGN-EDDSA-ED25519:"
    "%DISABLE_TLS13_COMPAT_MODE";

// The shared transport settings with the stream limits the peer gets.
TransportSettings transport_config(std::uint64_t bidi, std::uint64_t uni);

// The client's configuration: trusts exactly `host`; limits (0, 64).
LinkResult<std::shared_ptr<TlsConfig>> client_tls_config(const Identity& identity, const DeviceId& host);
// The host's configuration: requires a client certificate and trusts exactly `expected` (no
// expected id refuses every client); limits (1, 0); no connection migration.
LinkResult<std::shared_ptr<TlsConfig>> server_tls_config(const Identity& identity,
                                                         std::optional<DeviceId> expected);

// What the two above build on; other ALPN names or priorities serve tests of refusals.
struct TlsOptions {
  std::vector<std::string> alpn{kAlpn};
  std::string priority = kPriority;
};
LinkResult<std::shared_ptr<TlsConfig>> tls_config(const Identity& identity, TlsConfig::Role role,
                                                  std::optional<DeviceId> expected,
                                                  const TlsOptions& options = {});

// The DeviceId in the first certificate the peer presented; none when there was none.
std::optional<DeviceId> peer_device_id(const quic::Connection& connection);

}  // namespace identity
}  // namespace varolink
