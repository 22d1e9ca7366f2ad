// Small stateless helpers the whole link relies on: hex text, strict hex readers, HMAC and
// labelled SHA-256, the room, wake and pairing-code derivations, system randomness, the
// reconnect back-off, secret wiping and white-space trimming.
#pragma once

#include "base/bytes.h"
#include "varolink/error.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace varolink {

using varo::as_bytes;
using varo::Bytes;
using varo::ByteView;

}  // namespace varolink

namespace varolink::util {

// Lower-case hex, two digits a byte.
std::string to_hex(ByteView bytes);
template <std::size_t N>
std::string to_hex(const std::array<std::uint8_t, N>& a) {
  return to_hex(ByteView(a.data(), a.size()));
}

// Either case; nothing for an odd length or a non-hex character. Never trims.
std::optional<Bytes> hex_decode(std::string_view text);
std::optional<std::array<std::uint8_t, 16>> hex16(std::string_view text);
std::optional<std::array<std::uint8_t, 32>> hex32(std::string_view text);
std::optional<std::array<std::uint8_t, 64>> hex64(std::string_view text);
// Exactly 8 hex digits to the 4 bytes they spell, in text order (a service peer number).
std::optional<std::array<std::uint8_t, 4>> hex_u32(std::string_view text);

using Digest = std::array<std::uint8_t, 32>;

// HMAC-SHA256 of the concatenated parts under `key`.
Digest hmac_sha256(ByteView key, std::span<const ByteView> parts);
inline Digest hmac_sha256(ByteView key, std::initializer_list<ByteView> parts) {
  return hmac_sha256(key, std::span<const ByteView>(parts.begin(), parts.size()));
}
// SHA-256 of the label followed by the parts.
Digest labelled_hash(std::string_view label, std::span<const ByteView> parts);
inline Digest labelled_hash(std::string_view label, std::initializer_list<ByteView> parts) {
  return labelled_hash(label, std::span<const ByteView>(parts.begin(), parts.size()));
}

// Compares two byte strings in time that depends only on their lengths (for MACs and proofs).
bool equal_constant_time(ByteView a, ByteView b);

// A host's room id: 32 hex digits from its 32-byte public key.
std::string room_id(const std::array<std::uint8_t, 32>& host_key);
// The same 16 bytes, as the signature transcripts take them.
std::array<std::uint8_t, 16> room_id_bytes(const std::array<std::uint8_t, 32>& host_key);
// The wake token (64 hex digits) of a host's 32-byte identity secret.
std::string wake_token(const std::array<std::uint8_t, 32>& host_secret);
// The wake id (32 hex digits) of a wake token text; Invalid "a wake token is 64 hex digits".
LinkResult<std::string> wake_id(std::string_view wake_token);
// The six-digit pairing code, host key first.
std::string pair_code(const std::array<std::uint8_t, 32>& host_key,
                      const std::array<std::uint8_t, 32>& client_key);
// The pairing code of two device id texts (trimmed), host first; Invalid
// "a device id is 64 hex digits" when either is not one.
LinkResult<std::string> pair_code_hex(std::string_view host_id, std::string_view client_id);

// Fills the buffer from the operating system's secure random generator (getrandom, then
// /dev/urandom). When both fail the program ends: nothing may go on with predictable keys.
void fill_random(std::span<std::uint8_t> out);
// The same with the two sources named: `first` called as getrandom is, then the device file
// `second` for whatever `first` left. 0 when the buffer is full, else the first source's error.
using RandomCall = ssize_t (*)(void*, std::size_t, unsigned);
[[nodiscard]] int fill_random_from(std::span<std::uint8_t> out, RandomCall first, const char* second);
template <std::size_t N>
std::array<std::uint8_t, N> random_bytes() {
  std::array<std::uint8_t, N> a{};
  fill_random(a);
  return a;
}

// The wait before the next reconnect attempt; raises the caller's attempt counter by one.
std::chrono::nanoseconds backoff_delay(std::uint64_t& attempt);
// The same with the 8 jitter bytes given (tests and the pure rule behind backoff_delay).
std::chrono::nanoseconds backoff_delay_with(std::uint64_t attempt, std::uint64_t jitter);

// Overwrites memory in a way the optimiser keeps.
void wipe(void* data, std::size_t size);

// Bytes of a secret, overwritten when the holder is dropped.
template <std::size_t N>
class Secret {
 public:
  Secret() : bytes_{} {}
  explicit Secret(const std::array<std::uint8_t, N>& b) : bytes_(b) {}
  Secret(const Secret& o) : bytes_(o.bytes_) {}
  Secret& operator=(const Secret& o) {
    bytes_ = o.bytes_;
    return *this;
  }
  ~Secret() { wipe(bytes_.data(), N); }
  const std::array<std::uint8_t, N>& bytes() const { return bytes_; }
  std::array<std::uint8_t, N>& bytes() { return bytes_; }
  ByteView view() const { return ByteView(bytes_.data(), N); }
  friend bool operator==(const Secret& a, const Secret& b) {
    return equal_constant_time(a.view(), b.view());
  }

 private:
  std::array<std::uint8_t, N> bytes_;
};

// True for the characters with the Unicode White_Space property.
bool is_white_space(char32_t c);
// The text without Unicode white space at either end (UTF-8 in, UTF-8 out).
std::string_view trim_white_space(std::string_view text);

// Decodes UTF-8 into scalar values; a malformed sequence gives U+FFFD.
std::u32string utf8_decode(std::string_view text);
std::string utf8_encode(std::u32string_view text);
// The longest prefix of at most `max_bytes` bytes that ends on a character boundary.
std::string_view utf8_cut(std::string_view text, std::size_t max_bytes);

}  // namespace varolink::util
