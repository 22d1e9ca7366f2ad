// Signature transcripts, the checks of hellos and of the host's answers, reject reasons and
// the cleaning of received device names.
#include "link/identity/wire.h"

#include "base/bytes.h"
#include "link/identity/labels.h"
#include "link/identity/hex.h"
#include "link/identity/digest.h"
#include "link/identity/secret.h"
#include "link/identity/derived_ids.h"
#include "base/text.h"

namespace varolink::wire {
namespace {

// What every transcript opens with: its label and a NUL, the room, both device keys and the
// hello's nonce.
void put_head(varo::BeWriter& out, std::string_view label, const DeviceId& host, const DeviceId& device,
              const std::array<std::uint8_t, 16>& nonce) {
  out.bytes(as_bytes(label));
  // The NUL ends the label, so a label that is the beginning of another cannot run into the bytes
  // that follow. The keys and the nonce have fixed sizes and need no separators.
  out.u8(0x00);
  out.bytes(derived::room_id_bytes(host.bytes()));
  out.bytes(host.bytes());
  out.bytes(device.bytes());
  out.bytes(nonce);
}

// The position is the value of RejectReason, in both directions, so the entries must keep the
// order of the enumerators. The texts travel in rejects, and changing one changes what the other
// side reads.
constexpr std::string_view kReasons[] = {"pairing_closed", "not_paired",    "bad_pairing",
                                         "pairing_contested", "no_session", "pairing_denied",
                                         "pairing_timeout"};

}  // namespace

// The value must be a real enumerator, because it indexes the table directly. The returned view
// points to constant text and stays valid.
std::string_view reason_text(RejectReason reason) { return kReasons[static_cast<int>(reason)]; }

std::optional<RejectReason> reason_from_text(std::string_view text) {
  // The 7 must grow with the table, or a new reason could be sent but not read back.
  for (int i = 0; i < 7; ++i)
    if (kReasons[i] == text) return static_cast<RejectReason>(i);
  return std::nullopt;
}

// The signing and the checking side both build their bytes here, so any change in order or width
// makes old and new peers reject each other. Parts that vary are marked: the name by its length,
// the proof by a flag.
Bytes hello_transcript(const DeviceId& host, const DeviceId& device, std::string_view name,
                       const std::array<std::uint8_t, 16>& nonce, std::uint64_t ts,
                       const std::optional<std::array<std::uint8_t, 32>>& pair, bool resume) {
  Bytes bytes;
  // Counts the head, the time, the name with its length, the flag with a 32-byte proof, and the
  // resume byte. It is an upper bound, since the proof may be absent.
  bytes.reserve(labels::hello.size() + 1 + 16 + 32 + 32 + 16 + 8 + 2 + name.size() + 1 + 32 + 1);
  varo::BeWriter out(bytes);
  put_head(out, labels::hello, host, device, nonce);
  out.u64(ts);
  // The length is narrowed to 16 bits. Both sign_hello and check_hello hold the name to
  // kMaxNameBytes before they call.
  out.u16(static_cast<std::uint16_t>(name.size()));
  out.bytes(as_bytes(name));
  out.u8(pair ? 1 : 0);
  if (pair) out.bytes(*pair);
  out.u8(resume ? 1 : 0);
  return bytes;
}

// The label separates a welcome from a reject, so a signature on one cannot serve as the other
// even with the same text. The device key and nonce tie the answer to one client and one hello.
Bytes reply_transcript(std::string_view label, const DeviceId& host, const DeviceId& device,
                       const std::array<std::uint8_t, 16>& nonce, std::string_view text) {
  Bytes bytes;
  bytes.reserve(label.size() + 1 + 16 + 32 + 32 + 16 + 2 + text.size());
  varo::BeWriter out(bytes);
  put_head(out, label, host, device, nonce);
  out.u16(static_cast<std::uint16_t>(text.size()));
  out.bytes(as_bytes(text));
  return bytes;
}

namespace {

// What a welcome and a reject must both show: the hello's nonce, a text of at most
// kMaxNameBytes, and the host's signature over the reply under `label`.
bool signed_reply(std::string_view label, const DeviceId& host, const DeviceId& own,
                  const std::array<std::uint8_t, 16>& nonce, std::string_view sig_hex,
                  std::string_view nonce_hex, std::string_view text) {
  // The cheap checks come first, and the signature is verified only once they pass. The transcript
  // is built from the caller's own nonce, not from the received text.
  auto sig = hex::hex64(sig_hex);
  if (!sig) return false;
  auto got = hex::hex16(nonce_hex);
  if (!got || !crypto::equal_constant_time(*got, nonce)) return false;
  if (text.size() > kMaxNameBytes) return false;
  return verify_signature(host, reply_transcript(label, host, own, nonce, text), *sig);
}

}  // namespace

// Each failed check returns the same default reply, so the caller cannot tell a bad signature from
// a signal of another type. The text is handed out only after its signature has been verified.
HostReply verify_host_reply(const DeviceId& host, const DeviceId& own,
                            const std::array<std::uint8_t, 16>& nonce, const Signal& signal) {
  const HostReply ignored{};
  if (const Welcome* w = signal.get<Welcome>()) {
    if (w->v != 1) return ignored;
    auto id = DeviceId::parse(w->id);
    // A welcome names its host and must name the expected one. A reject has no such field and is
    // tied to the host by the key and the transcript alone.
    if (!id || *id != host) return ignored;
    if (!signed_reply(labels::welcome, host, own, nonce, w->sig, w->nonce, w->name)) return ignored;
    return HostReply{HostReply::Kind::Welcome, w->name};
  }
  if (const Reject* r = signal.get<Reject>()) {
    if (!signed_reply(labels::reject, host, own, nonce, r->sig, r->nonce, r->reason)) return ignored;
    return HostReply{HostReply::Kind::Rejected, r->reason};
  }
  return ignored;
}

std::string HelloError::describe() const {
  switch (kind()) {
    case Kind::Malformed: return "Malformed";
    case Kind::BadSignature: return "BadSignature";
    case Kind::Stale: return "Stale";
    case Kind::Unset: break;
  }
  return "no result";
}

// The first failure decides the result: form, then signature, then age. Stale therefore means that
// the signature was good and only the time is off.
varo::Result<CheckedHello, HelloError> check_hello(const DeviceId& host, const Hello& hello, std::uint64_t now_ms) {
  const HelloError malformed(HelloErrorKind::Malformed);
  if (hello.v != 1 || hello.name.size() > kMaxNameBytes) return malformed;
  auto key = hex::hex32(hello.id);
  if (!key) return malformed;
  auto nonce = hex::hex16(hello.nonce);
  if (!nonce) return malformed;
  std::optional<std::array<std::uint8_t, 32>> pair;
  if (hello.pair) {
    pair = hex::hex32(*hello.pair);
    // A proof that is present but unreadable makes the hello malformed; it is not treated as a
    // hello without one.
    if (!pair) return malformed;
  }
  auto sig = hex::hex64(hello.sig);
  if (!sig) return malformed;
  DeviceId device(*key);
  // The name exactly as received: it is what the client signed.
  Bytes transcript = hello_transcript(host, device, hello.name, *nonce, hello.ts, pair, hello.resume);
  if (!verify_signature(device, transcript, *sig)) return HelloError(HelloErrorKind::BadSignature);
  // The times are unsigned, so the smaller is taken from the larger. A clock three seconds ahead
  // and one three seconds behind both give 3000, and a distance of exactly kHelloWindowMs still
  // passes.
  std::uint64_t distance = hello.ts > now_ms ? hello.ts - now_ms : now_ms - hello.ts;
  if (distance > kHelloWindowMs) return HelloError(HelloErrorKind::Stale);
  // The proof has only been decoded at this point; pairing_proof_matches is what compares it with
  // a secret.
  return CheckedHello{device, hello.name, *nonce, pair, hello.resume};
}

// Covers both device keys, host first, so a proof made for one pair of devices does not fit
// another. Swapping the two gives a different value.
std::array<std::uint8_t, 32> pairing_proof(const crypto::Secret<16>& secret, const DeviceId& host,
                                           const DeviceId& client) {
  static const std::uint8_t nul = 0;
  return crypto::hmac_sha256(secret.view(), {as_bytes(labels::pairing_proof), ByteView(&nul, 1),
                                           ByteView(host.bytes()), ByteView(client.bytes())});
}

bool pairing_proof_matches(const crypto::Secret<16>& secret, const DeviceId& host, const DeviceId& client,
                           const std::array<std::uint8_t, 32>& proof) {
  auto expected = pairing_proof(secret, host, client);
  bool same = crypto::equal_constant_time(expected, proof);
  // The expected value is itself a valid proof, so it is wiped from the stack once the comparison
  // is done.
  crypto::wipe(expected.data(), expected.size());
  return same;
}

// Works on code points, not bytes, so no character is split. A name that goes into a transcript
// must be the one received, not this result, because the client signed its own spelling.
std::string clean_name(std::string_view name) {
  std::u32string chars = varo::utf8_decode(name);
  std::u32string kept;
  kept.reserve(chars.size());
  for (char32_t c : chars)
    if (!varo::is_control_or_direction(c)) kept.push_back(c);
  std::size_t begin = 0, end = kept.size();
  while (begin < end && varo::is_white_space(kept[begin])) ++begin;
  while (end > begin && varo::is_white_space(kept[end - 1])) --end;
  // The limit is 32 code points. A cut can leave white space at the end, as with 31 letters, a
  // space and more letters, so the end is trimmed again below. A name of white space alone has
  // begin equal to end and comes out empty.
  std::u32string out = kept.substr(begin, std::min<std::size_t>(end - begin, 32));
  while (!out.empty() && varo::is_white_space(out.back())) out.pop_back();
  return varo::utf8_encode(out);
}

}  // namespace varolink::wire

// ---- JSON of signals and service frames ----

namespace varolink::wire {

using SignalBody = std::variant<Hello, Welcome, Reject, Cands>;
using FrameBody = std::variant<Joined, Join, Leave, Msg>;
VARO_JSON_DECLARE(Hello);
VARO_JSON_DECLARE(Welcome);
VARO_JSON_DECLARE(Reject);
VARO_JSON_DECLARE(Cands);
// The table gives its tags by position, so "hello" to "cands" must stay in the order of the
// variant's alternatives.
VARO_JSON_DECLARE(SignalBody);
VARO_JSON_DECLARE(Joined);
VARO_JSON_DECLARE(Join);
VARO_JSON_DECLARE(Leave);
VARO_JSON_DECLARE(Msg);
VARO_JSON_DECLARE(FrameBody);

// Table order is the record order, which the array form follows.
VARO_JSON_RECORD(Hello, field("v", &Hello::v), field("id", &Hello::id), field("name", &Hello::name),
                 field("nonce", &Hello::nonce), field("ts", &Hello::ts), field("pair", &Hello::pair),
                 field("resume", &Hello::resume).when_missing(false).skip_if_default(),
                 field("sig", &Hello::sig))
VARO_JSON_RECORD(Welcome, field("v", &Welcome::v), field("id", &Welcome::id), field("name", &Welcome::name),
                 field("nonce", &Welcome::nonce), field("sig", &Welcome::sig))
VARO_JSON_RECORD(Reject, field("reason", &Reject::reason), field("nonce", &Reject::nonce),
                 field("sig", &Reject::sig))
VARO_JSON_RECORD(Cands, field("round", &Cands::round), field("list", &Cands::list), field("mac", &Cands::mac))
VARO_JSON_TAGGED(SignalBody, "t", "hello", "welcome", "reject", "cands")

VARO_JSON_RECORD(Joined, field("peer", &Joined::peer), field("seen", &Joined::seen).when_missing(""))
VARO_JSON_RECORD(Join, field("peer", &Join::peer), field("seen", &Join::seen).when_missing(""))
VARO_JSON_RECORD(Leave, field("peer", &Leave::peer))
VARO_JSON_RECORD(Msg, field("peer", &Msg::peer), field("data", &Msg::data))
VARO_JSON_TAGGED(FrameBody, "t", "joined", "join", "leave", "msg")

varo::json::Value signal_to_value(const Signal& signal) { return varo::json::to_value(signal.body); }

std::optional<Signal> signal_from_value(const varo::json::Value& value) {
  // If a signal repeats a key, the last value counts, whereas FromService::deserialize refuses
  // such a frame.
  auto body = varo::json::from_value<SignalBody>(value, {.duplicates = varo::json::Duplicates::KeepLast});
  if (!body) return std::nullopt;
  // Moves whichever alternative was read into a Signal, so its strings are not copied.
  return std::visit([](auto&& m) { return Signal(std::move(m)); }, std::move(*body));
}

// Unreadable text returns the parser's own error with a line of context added, while
// signal_from_value drops the cause and returns nothing.
varo::Result<FromService> FromService::deserialize(std::string_view text) {
  auto body = varo::json::from_text<FrameBody>(text, {.duplicates = varo::json::Duplicates::Refuse});
  if (!body) return std::move(body).error().context("unreadable service frame");
  return FromService{std::move(*body)};
}

namespace {

std::string frame(varo::json::Value::Object members) { return varo::json::write(varo::json::Value(std::move(members))); }

}  // namespace

std::string msg_to_host(const varo::json::Value& data) { return frame({{"data", data}, {"t", "msg"}}); }

std::string msg_to_host(const Signal& signal) { return msg_to_host(signal_to_value(signal)); }

// The same frame as msg_to_host with the peer added, its number written as hex text.
std::string msg_to_peer(const PeerNumber& peer, const Signal& signal) {
  return frame({{"data", signal_to_value(signal)}, {"peer", hex::to_hex(peer)}, {"t", "msg"}});
}

// Only written, never read here: neither this tag nor "admit" is among those FrameBody accepts.
std::string kick(const PeerNumber& peer) { return frame({{"peer", hex::to_hex(peer)}, {"t", "kick"}}); }

std::string admit(const PeerNumber& peer) { return frame({{"peer", hex::to_hex(peer)}, {"t", "admit"}}); }

}  // namespace varolink::wire
