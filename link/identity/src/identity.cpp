// Ed25519 identities through OpenSSL, the device certificate in DER, and the reader that
// finds a peer's DeviceId in its certificate.
#include "link/identity/identity.h"

#include "link/identity/labels.h"
#include "link/identity/hex.h"
#include "link/identity/secret.h"
#include "link/identity/random.h"
#include "link/identity/derived_ids.h"
#include "base/text.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <fmt/core.h>

namespace varolink {

// ---- DeviceId ----

LinkResult<DeviceId> DeviceId::parse(std::string_view text) {
  // White space around the id is dropped and either letter case is read, while hex() writes lower
  // case. Parsing and writing again therefore gives one spelling per id.
  auto bytes = hex::hex32(varo::trim_white_space(text));
  if (!bytes) return LinkError::invalid("a device id is 64 hex digits");
  return DeviceId(*bytes);
}

std::string DeviceId::hex() const { return hex::to_hex(bytes_); }

// Shows the first four bytes as eight hex digits and then an ellipsis, written as its UTF-8 bytes.
// The result cannot be parsed back into an id.
std::string DeviceId::debug() const {
  return "DeviceId(" + hex::to_hex(ByteView(bytes_.data(), 4)) + "\xE2\x80\xA6)";
}

// ---- Identity ----

struct Identity::Key {
  // Null until the constructor of Identity sets it; EVP_PKEY_free accepts null, so the destructor
  // needs no test.
  EVP_PKEY* pkey = nullptr;
  ~Key() { EVP_PKEY_free(pkey); }  // OpenSSL clears the private scalar when it frees the key
};

// Keeps the secret in two forms: key_ does the signing, and secret_ supplies the raw bytes that
// self_signed_certificate copies into the private key. The device id is the derived public key
// itself, not a hash of it.
Identity::Identity(const std::array<std::uint8_t, 32>& secret) : secret_(secret), key_(new Key) {
  key_->pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, secret.data(), secret.size());
  std::array<std::uint8_t, 32> pub{};
  std::size_t len = pub.size();
  // Deriving a public key from 32 bytes cannot fail short of memory exhaustion.
  if (key_->pkey == nullptr || EVP_PKEY_get_raw_public_key(key_->pkey, pub.data(), &len) != 1 ||
      len != pub.size())
    std::abort();
  device_id_ = DeviceId(pub);
}

// The moves and the destructor are defaulted here because Key is complete only in this file, and
// destroying one needs its destructor.
Identity::Identity(Identity&&) noexcept = default;
Identity& Identity::operator=(Identity&&) noexcept = default;
Identity::~Identity() = default;

Identity Identity::generate() {
  crypto::Secret<32> secret;
  // No error path is needed: fill_random either fills all 32 bytes or ends the process.
  crypto::fill_random(secret.bytes());
  return Identity(secret.bytes());
}

LinkResult<Identity> Identity::from_secret(ByteView secret) {
  // The length must be settled before the copy below, which takes 32 bytes whatever the view
  // holds.
  if (secret.size() != 32) return LinkError::invalid("an identity secret is 32 bytes");
  crypto::Secret<32> copy;
  std::memcpy(copy.bytes().data(), secret.data(), 32);
  return Identity(copy.bytes());
}

std::array<std::uint8_t, 64> Identity::sign(ByteView message) const {
  std::array<std::uint8_t, 64> sig{};
  std::size_t len = sig.size();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Gives OpenSSL a real address when the message is empty; the size passed along is still zero.
  static const std::uint8_t empty = 0;
  // The digest argument stays null because Ed25519 does its own hashing. For the same reason the
  // message goes in whole through the one-shot EVP_DigestSign, not in pieces.
  bool ok = ctx != nullptr && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_->pkey) == 1 &&
            EVP_DigestSign(ctx, sig.data(), &len, message.empty() ? &empty : message.data(),
                           message.size()) == 1 &&
            len == sig.size();
  EVP_MD_CTX_free(ctx);
  if (!ok) std::abort();  // signing with a valid key only fails when memory is exhausted
  return sig;
}

namespace wire {

// A failure inside OpenSSL gives false just as a wrong signature does, whereas sign() aborts.
// Callers cannot tell the two apart.
bool verify_signature(const DeviceId& key, ByteView message, const std::array<std::uint8_t, 64>& sig) {
  EVP_PKEY* pkey =
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.bytes().data(), key.bytes().size());
  // Leaves before the context is allocated, so there is nothing to free yet.
  if (pkey == nullptr) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  static const std::uint8_t empty = 0;
  // Only a result of exactly 1 means a match. OpenSSL also reports errors as negative numbers,
  // which a plain truth test would accept.
  bool ok = ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
            EVP_DigestVerify(ctx, sig.data(), sig.size(), message.empty() ? &empty : message.data(),
                             message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

}  // namespace wire

namespace identity {

// Builds a short-lived Identity, so the id comes from the same derivation as everywhere else. A
// secret of the wrong length returns the error of from_secret.
LinkResult<std::string> device_id_of_secret(ByteView secret) {
  auto id = Identity::from_secret(secret);
  if (!id) return id.error();
  return id->device_id().hex();
}

// ---- DER ----

Bytes der_element(std::uint8_t tag, ByteView content) {
  Bytes out;
  // Ten spare bytes cover the largest header: one tag, one length byte and up to eight bytes of
  // long length.
  out.reserve(content.size() + 10);
  out.push_back(tag);
  std::uint64_t len = content.size();
  // Up to 127 the length is a single byte. Above that, one byte holds 0x80 plus the count of
  // length bytes, and the length follows with its high byte first. For 300 the array ends in 01
  // 2C, skip becomes 6, and the header length reads 82 01 2C.
  if (len <= 127) {
    out.push_back(static_cast<std::uint8_t>(len));
  } else {
    std::uint8_t be[8];
    for (int i = 0; i < 8; ++i) be[i] = static_cast<std::uint8_t>(len >> (56 - 8 * i));
    // DER wants the shortest length, so leading zero bytes are skipped. The loop needs no bound,
    // since a length above 127 has a byte that is not zero.
    int skip = 0;
    while (be[skip] == 0) ++skip;
    out.push_back(static_cast<std::uint8_t>(0x80 + (8 - skip)));
    out.insert(out.end(), be + skip, be + 8);
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

namespace {

// Stands directly before the 32 key bytes, 44 bytes in all. The certificate writer and
// device_id_of_cert share it, so a change here alters what is written and what is accepted.
constexpr std::uint8_t kSpkiPrefix[12] = {0x30, 0x2A, 0x30, 0x05, 0x06, 0x03,
                                          0x2B, 0x65, 0x70, 0x03, 0x21, 0x00};
// Stands before the 32 secret bytes in the private key that self_signed_certificate fills in.
constexpr std::uint8_t kPkcs8Prefix[16] = {0x30, 0x2E, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06,
                                           0x03, 0x2B, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
constexpr std::uint8_t kOidEd25519[] = {0x2B, 0x65, 0x70};
constexpr std::uint8_t kOidCommonName[] = {0x55, 0x04, 0x03};
constexpr std::uint8_t kOidSubjectAltName[] = {0x55, 0x1D, 0x11};
constexpr std::string_view kName = "varopane";

// The parts are views and are copied in order. Temporaries passed straight in, as the certificate
// code does, live until the full expression ends, which is long enough.
Bytes join(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (ByteView p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// One element header inside [pos, end): where its content starts and ends.
struct Element {
  // Both offsets below count from the start of the whole buffer, not from the element, so they can
  // be passed straight to the next read_element call.
  std::uint8_t tag;
  std::size_t content;  // offset of the content
  std::size_t end;      // offset just past the element
};

std::optional<Element> read_element(ByteView der, std::size_t pos, std::size_t end) {
  // The order matters: end - pos is unsigned and would wrap if pos were past end. Two bytes are
  // the least an element can have, a tag and a length. The caller must keep end within the buffer.
  if (pos > end || end - pos < 2) return std::nullopt;
  std::size_t remaining = end - pos;
  std::uint8_t tag = der[pos];
  std::uint8_t first = der[pos + 1];
  std::uint64_t len;
  std::size_t header;
  if (first < 0x80) {
    len = first;
    header = 2;
  } else {
    std::size_t n = first & 0x7F;
    // Zero length bytes would be the indefinite form, which DER does not allow. The last test
    // keeps the loop inside the range: a first byte of 0x82 gives n = 2 and needs four bytes of
    // header.
    if (n < 1 || n > 4 || n + 2 > remaining) return std::nullopt;
    len = 0;
    for (std::size_t i = 0; i < n; ++i) len = len << 8 | der[pos + 2 + i];
    header = n + 2;
  }
  if (header + len > remaining) return std::nullopt;  // at most 2^32 + 6: no overflow
  return Element{tag, pos + header, pos + header + static_cast<std::size_t>(len)};
}

}  // namespace

// Built from the inside out, since each DER header needs the finished size of its content. The
// signature covers the exact bytes of tbs, which then go unchanged into the certificate.
DeviceCertificate self_signed_certificate(const Identity& identity) {
  auto serial = crypto::random_bytes<16>();
  // The mask clears the top and the lowest bit, and adding 1 leaves an odd value from 1 to 127:
  // 0xFF becomes 0x7F and 0x80 becomes 0x01. The serial is thus a positive DER integer without a
  // needless leading zero.
  serial[0] = static_cast<std::uint8_t>((serial[0] & 0x7E) + 1);

  // Used twice, inside tbs and again beside the signature; X.509 requires the two to be equal.
  Bytes algorithm = der_element(0x30, der_element(0x06, kOidEd25519));
  Bytes name = der_element(
      0x30, der_element(0x31, der_element(0x30, join({der_element(0x06, kOidCommonName),
                                                      der_element(0x0C, as_bytes(kName))}))));
  // The start uses the form with a two-digit year, where 75 means 1975. That form ends with 2049,
  // so the far end date needs the form with a four-digit year.
  Bytes validity = der_element(0x30, join({der_element(0x17, as_bytes("750101000000Z")),
                                           der_element(0x18, as_bytes("99991231235959Z"))}));
  Bytes spki = join({ByteView(kSpkiPrefix), ByteView(identity.device_id().bytes())});
  // The tag 0x82 marks the entry as a DNS name in the list of alternative names.
  Bytes general_names = der_element(0x30, der_element(0x82, as_bytes(kName)));
  Bytes extensions = der_element(
      0xA3, der_element(0x30, der_element(0x30, join({der_element(0x06, kOidSubjectAltName),
                                                      der_element(0x04, general_names)}))));
  // X.509 counts versions from zero, so 2 means version 3, the one that permits extensions.
  static const std::uint8_t two = 2;
  Bytes version = der_element(0xA0, der_element(0x02, ByteView(&two, 1)));
  Bytes serial_element = der_element(0x02, serial);

  // The field order is fixed by X.509. The name appears twice, as issuer before the validity and
  // as subject after it, because the certificate signs itself.
  Bytes tbs = der_element(0x30, join({version, serial_element, algorithm, name, validity, name, spki,
                                      extensions}));
  auto sig = identity.sign(tbs);
  // A DER bit string starts with the number of unused bits in its last byte, which is 0 for a
  // signature of whole bytes.
  Bytes bit_string_content(1, 0x00);
  bit_string_content.insert(bit_string_content.end(), sig.begin(), sig.end());

  DeviceCertificate out;
  out.certificate = der_element(0x30, join({tbs, algorithm, der_element(0x03, bit_string_content)}));
  // Prefix and secret together make 48 bytes, with the secret at offset 16.
  std::memcpy(out.private_key.bytes().data(), kPkcs8Prefix, 16);
  std::memcpy(out.private_key.bytes().data() + 16, identity.secret().bytes().data(), 32);
  return out;
}

// Walks the fields in their X.509 order up to the public key and stops there. It reads neither the
// extensions nor the signature, so a result says which key the certificate names and nothing more.
std::optional<DeviceId> device_id_of_cert(ByteView der) {
  auto cert = read_element(der, 0, der.size());
  // The outer element must fill the input exactly, so bytes after the certificate are refused, and
  // so is an empty sequence.
  if (!cert || cert->tag != 0x30 || cert->end != der.size() || cert->content == cert->end)
    return std::nullopt;
  auto tbs = read_element(der, cert->content, cert->end);
  if (!tbs || tbs->tag != 0x30 || tbs->content == tbs->end) return std::nullopt;

  std::size_t pos = tbs->content;
  const std::size_t end = tbs->end;
  auto next = read_element(der, pos, end);
  if (!next) return std::nullopt;
  if (next->tag == 0xA0) {  // the version is optional
    pos = next->end;
    if (pos == end) return std::nullopt;
    next = read_element(der, pos, end);
    if (!next) return std::nullopt;
  }
  if (next->tag != 0x02) return std::nullopt;  // serial number
  pos = next->end;
  // Only the tag and the bounds of these four are tested; their content is stepped over.
  for (int i = 0; i < 4; ++i) {  // signature algorithm, issuer, validity, subject
    next = read_element(der, pos, end);
    if (!next || next->tag != 0x30) return std::nullopt;
    pos = next->end;
  }
  auto spki = read_element(der, pos, end);
  // 12 prefix bytes and 32 key bytes make 44. With this size settled, the comparison and the copy
  // below stay inside the buffer.
  if (!spki || spki->end - pos != 44 || end - pos < 44) return std::nullopt;
  // Matching the whole prefix fixes the key type as well as the layout, so a key of another
  // algorithm gives no id.
  if (std::memcmp(der.data() + pos, kSpkiPrefix, sizeof kSpkiPrefix) != 0) return std::nullopt;
  std::array<std::uint8_t, 32> key{};
  std::memcpy(key.data(), der.data() + pos + 12, 32);
  return DeviceId(key);
}

// ---- Handshake signatures ----

wire::Hello sign_hello(const Identity& client, const DeviceId& host, std::string_view name,
                       const std::array<std::uint8_t, 16>& nonce, std::uint64_t ts_ms,
                       const std::optional<std::array<std::uint8_t, 32>>& pair, bool resume) {
  // The cut comes before the transcript, and the same cut name goes into the message. check_hello
  // rebuilds the transcript from the name it receives, so signing the uncut name would make the
  // signature fail.
  std::string_view cut = varo::utf8_cut(name, wire::kMaxNameBytes);
  Bytes transcript = wire::hello_transcript(host, client.device_id(), cut, nonce, ts_ms, pair, resume);
  wire::Hello h;
  h.v = 1;
  h.id = client.device_id().hex();
  h.name = std::string(cut);
  h.nonce = hex::to_hex(nonce);
  h.ts = ts_ms;
  // Without a proof the field stays unset, and the transcript holds a 0 flag in its place.
  if (pair) h.pair = hex::to_hex(*pair);
  h.resume = resume;
  // The signature covers the binary transcript, not the hex text or the JSON, so the way the
  // message is written out does not affect it.
  h.sig = hex::to_hex(client.sign(transcript));
  return h;
}

// The nonce must be the one from the client's hello, since signed_reply compares it with the nonce
// the client kept. The name is cut first, as in sign_hello, so the signed and the sent text agree.
wire::Welcome sign_welcome(const Identity& host, const DeviceId& client, std::string_view name,
                           const std::array<std::uint8_t, 16>& nonce) {
  std::string_view cut = varo::utf8_cut(name, wire::kMaxNameBytes);
  Bytes transcript = wire::reply_transcript(labels::welcome, host.device_id(), client, nonce, cut);
  wire::Welcome w;
  w.v = 1;
  w.id = host.device_id().hex();
  w.name = std::string(cut);
  w.nonce = hex::to_hex(nonce);
  w.sig = hex::to_hex(host.sign(transcript));
  return w;
}

// Unlike a name, the reason is not cut here. It must fit within kMaxNameBytes, or signed_reply
// turns the answer down.
wire::Reject sign_reject(const Identity& host, const DeviceId& client, std::string_view reason,
                         const std::array<std::uint8_t, 16>& nonce) {
  Bytes transcript = wire::reply_transcript(labels::reject, host.device_id(), client, nonce, reason);
  wire::Reject r;
  r.reason = std::string(reason);
  r.nonce = hex::to_hex(nonce);
  r.sig = hex::to_hex(host.sign(transcript));
  return r;
}

namespace {

// Shared by the signer and the checker. The time goes in as its decimal text, so both sides sign
// and verify the same bytes without converting a number.
Bytes authorization_message(const DeviceId& host, std::string_view time) {
  std::string room = derived::room_id(host.bytes());
  return join({as_bytes(labels::host_authorization), as_bytes(room), as_bytes(time)});
}

}  // namespace

// The result is the scheme, 64 hex digits of id, a dot, the seconds, a dot and 128 hex digits of
// signature.
std::string host_authorization(const Identity& host, std::uint64_t unix_seconds) {
  std::string time = std::to_string(unix_seconds);
  auto sig = host.sign(authorization_message(host.device_id(), time));
  return "VaroPane " + host.device_id().hex() + "." + time + "." + hex::to_hex(sig);
}

// Either output pointer may be null, and both targets stay untouched unless the result is true.
// The time is returned but not compared with a clock, so the caller decides how old it may be.
bool verify_host_authorization(std::string_view text, DeviceId* host, std::uint64_t* unix_seconds) {
  constexpr std::string_view scheme = "VaroPane ";
  if (text.substr(0, scheme.size()) != scheme) return false;
  text.remove_prefix(scheme.size());
  std::size_t dot1 = text.find('.');
  if (dot1 == std::string_view::npos) return false;
  // A third dot would fall into the signature part, where hex64 refuses it.
  std::size_t dot2 = text.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos) return false;
  auto key = hex::hex32(text.substr(0, dot1));
  std::string_view time = text.substr(dot1 + 1, dot2 - dot1 - 1);
  auto sig = hex::hex64(text.substr(dot2 + 1));
  // The largest 64-bit number has 20 digits, so a longer time cannot fit.
  if (!key || !sig || time.empty() || time.size() > 20) return false;
  // Allows one spelling per time, the one std::to_string writes: "0" passes, "07" does not.
  if (time.size() > 1 && time[0] == '0') return false;
  std::uint64_t seconds = 0;
  for (char c : time) {
    if (c < '0' || c > '9') return false;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so the sum cannot wrap. With seconds at 1844674407370955161, a
    // next digit of 5 reaches exactly UINT64_MAX and passes, while 6 lowers the limit to
    // 1844674407370955160 and is refused.
    if (seconds > (UINT64_MAX - digit) / 10) return false;
    seconds = seconds * 10 + digit;
  }
  DeviceId id(*key);
  // The key comes from the text itself, so success proves that the holder of that key signed it.
  // Which host that is, the caller learns from the output.
  if (!wire::verify_signature(id, authorization_message(id, time), *sig)) return false;
  if (host) *host = id;
  if (unix_seconds) *unix_seconds = seconds;
  return true;
}

}  // namespace identity
}  // namespace varolink
