// The signalling messages between a client and a host (hello, welcome, reject, cands), the
// transcripts their signatures cover, the client's check of the host's answer, and the
// cleaning of device names received from another device.
#pragma once

#include "base/domain_error.h"
#include "base/error.h"
#include "base/json.h"
#include "link/identity/device_id.h"
#include "link/identity/secret.h"
#include "link/identity/bytes.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace varolink::wire {

// Hex members stay text as they travel; receivers decode them when they check the message.
struct Hello {
  std::uint32_t v = 1;
  std::string id;
  std::string name;
  std::string nonce;
  std::uint64_t ts = 0;
  std::optional<std::string> pair;
  bool resume = false;
  std::string sig;
  friend bool operator==(const Hello&, const Hello&) = default;
};

struct Welcome {
  std::uint32_t v = 1;
  std::string id;
  std::string name;
  std::string nonce;
  std::string sig;
  friend bool operator==(const Welcome&, const Welcome&) = default;
};

struct Reject {
  std::string reason;
  std::string nonce;
  std::string sig;
  friend bool operator==(const Reject&, const Reject&) = default;
};

struct Cands {
  std::uint64_t round = 0;
  std::vector<std::string> list;
  std::string mac;
  friend bool operator==(const Cands&, const Cands&) = default;
};

// One signalling message: Signal::Hello, Signal::Welcome, Signal::Reject or Signal::Cands.
struct Signal {
  using Hello = wire::Hello;
  using Welcome = wire::Welcome;
  using Reject = wire::Reject;
  using Cands = wire::Cands;

  Signal(Hello m) : body(std::move(m)) {}
  Signal(Welcome m) : body(std::move(m)) {}
  Signal(Reject m) : body(std::move(m)) {}
  Signal(Cands m) : body(std::move(m)) {}

  template <class T>
  const T* get() const { return std::get_if<T>(&body); }
  template <class T>
  bool is() const { return std::holds_alternative<T>(body); }

  std::variant<Hello, Welcome, Reject, Cands> body;
  friend bool operator==(const Signal&, const Signal&) = default;
};

// The JSON object of a signal: "t" and the kind's members ("pair" only when present,
// "resume" only when true).
varo::json::Value signal_to_value(const Signal& signal);
// Reads the "data" of a msg frame as a signal; a member named twice counts with its later
// value. Nothing when the value is no readable signal (no detail is kept).
std::optional<Signal> signal_from_value(const varo::json::Value& value);

// ---- Frames between a room member and the signalling service ----

// A service peer number: 4 opaque bytes, 8 hex digits in frames.
using PeerNumber = std::array<std::uint8_t, 4>;

struct Joined {
  std::string peer;
  std::string seen;
  friend bool operator==(const Joined&, const Joined&) = default;
};
struct Join {
  std::string peer;
  std::string seen;
  friend bool operator==(const Join&, const Join&) = default;
};
struct Leave {
  std::string peer;
  friend bool operator==(const Leave&, const Leave&) = default;
};
struct Msg {
  std::optional<std::string> peer;
  varo::json::Value data;
  friend bool operator==(const Msg&, const Msg&) = default;
};

// What the service sends a room member, one JSON frame per text message.
struct FromService {
  using Joined = wire::Joined;
  using Join = wire::Join;
  using Leave = wire::Leave;
  using Msg = wire::Msg;

  // One frame's text; refused: anything but one readable frame (a member of the kind named
  // twice, a missing required member, a wrong type, an unknown "t", trailing text, nesting of
  // 128 levels or more).
  static varo::Result<FromService> deserialize(std::string_view text);
  static varo::Result<FromService> read(std::string_view text) { return deserialize(text); }

  template <class T>
  const T* get() const { return std::get_if<T>(&body); }

  std::variant<Joined, Join, Leave, Msg> body;
};

// The bare keep-alive texts on the service connection, beside the frames.
inline constexpr std::string_view kPing = "ping";
inline constexpr std::string_view kPong = "pong";

// The frames a member sends: compact JSON, members in ascending byte order.
std::string msg_to_host(const varo::json::Value& data);
std::string msg_to_host(const Signal& signal);
std::string msg_to_peer(const PeerNumber& peer, const Signal& signal);
// Puts the msg frame on a service connection's outgoing queue without waiting (any queue with
// try_send, such as varo::Channel<std::string>); a closed queue drops it without a report.
template <class Outbox>
void msg_to_peer(Outbox& outbox, const PeerNumber& peer, const Signal& signal) {
  (void)outbox.try_send(msg_to_peer(peer, signal));
}
std::string kick(const PeerNumber& peer);
std::string admit(const PeerNumber& peer);

// The reasons a host gives in a reject.
enum class RejectReason {
  PairingClosed,
  NotPaired,
  BadPairing,
  PairingContested,
  NoSession,
  PairingDenied,
  PairingTimeout,
};
std::string_view reason_text(RejectReason reason);
std::optional<RejectReason> reason_from_text(std::string_view text);

// Names, reasons and hello names are cut to this many bytes when written and refused
// above it when read.
inline constexpr std::size_t kMaxNameBytes = 64;
// The most a hello's time stamp may differ from the host's clock, either way.
inline constexpr std::uint64_t kHelloWindowMs = 120000;

// The bytes a hello's signature covers.
Bytes hello_transcript(const DeviceId& host, const DeviceId& device, std::string_view name,
                       const std::array<std::uint8_t, 16>& nonce, std::uint64_t ts,
                       const std::optional<std::array<std::uint8_t, 32>>& pair, bool resume);
// The bytes a welcome's or reject's signature covers; `label` is labels::welcome or
// labels::reject (the NUL that follows it is added here).
Bytes reply_transcript(std::string_view label, const DeviceId& host, const DeviceId& device,
                       const std::array<std::uint8_t, 16>& nonce, std::string_view text);

// True when `sig` is a valid Ed25519 signature by `key` over `message`.
bool verify_signature(const DeviceId& key, ByteView message, const std::array<std::uint8_t, 64>& sig);

// The client's verdict on a message received while it waits for the answer to its hello.
struct HostReply {
  enum class Kind { Welcome, Rejected, Ignored };
  Kind kind = Kind::Ignored;
  std::string text;  // the host's name for Welcome, the reason for Rejected
  friend bool operator==(const HostReply&, const HostReply&) = default;
};
HostReply verify_host_reply(const DeviceId& host, const DeviceId& own,
                            const std::array<std::uint8_t, 16>& nonce, const Signal& signal);

// A hello that passed the host's checks, with its fields decoded.
struct CheckedHello {
  DeviceId device;
  std::string name;  // as signed; pass through clean_name before showing or storing
  std::array<std::uint8_t, 16> nonce{};
  std::optional<std::array<std::uint8_t, 32>> pair;
  bool resume = false;
};
// Why the host ignores a hello, without any reply.
enum class HelloErrorKind { Unset, Malformed, BadSignature, Stale };
class HelloError : public varo::DomainError<HelloError, HelloErrorKind> {
 public:
  using DomainError::DomainError;
  // The kind's name, as the host's log writes it: "Malformed", "BadSignature", "Stale".
  std::string describe() const;
};

// The host's check of a hello addressed to it, in this order: its form (version 1, a name of
// at most 64 bytes, the exact hex lengths of id, nonce, pair and sig), then the signature by
// the key in "id" over the transcript, then the time stamp within two minutes of `now_ms`
// either way. The first check that fails is the error.
varo::Result<CheckedHello, HelloError> check_hello(const DeviceId& host, const Hello& hello, std::uint64_t now_ms);

// The pairing proof of a hello: HMAC-SHA256 keyed with the pairing secret over the label,
// a NUL byte, the host's key and the client's key.
std::array<std::uint8_t, 32> pairing_proof(const crypto::Secret<16>& secret, const DeviceId& host,
                                           const DeviceId& client);

// Whether a hello's pairing proof is the one this secret gives (compared in constant time).
bool pairing_proof_matches(const crypto::Secret<16>& secret, const DeviceId& host, const DeviceId& client,
                           const std::array<std::uint8_t, 32>& proof);

// A received device name made fit for showing: no control or direction characters, no white
// space at either end, at most 32 characters.
std::string clean_name(std::string_view name);

}  // namespace varolink::wire
