// Room ids, wake tokens, wake ids, listen keys and pairing codes from keys and secrets.
#include "link/identity/derived_ids.h"

#include "base/bytes.h"
#include "base/text.h"
#include "link/identity/digest.h"
#include "link/identity/hex.h"
#include "link/identity/labels.h"
#include "link/identity/secret.h"

#include <cstring>
#include <fmt/core.h>

namespace varolink::derived {

// Each value here is a SHA-256 over a label of its own and the input bytes, so the same key gives
// unrelated results for different uses. Room and wake ids keep the first 16 bytes of the digest,
// while tokens and listen keys keep all 32. The host secret leads to the wake token, and the
// token's decoded bytes lead separately to the wake id and the listen key.
std::array<std::uint8_t, 16> room_id_bytes(const std::array<std::uint8_t, 32>& host_key) {
  crypto::Digest d = crypto::labelled_hash(labels::room_id, {ByteView(host_key)});
  std::array<std::uint8_t, 16> out{};
  std::memcpy(out.data(), d.data(), out.size());
  return out;
}

std::string room_id(const std::array<std::uint8_t, 32>& host_key) {
  return hex::to_hex(room_id_bytes(host_key));
}

std::string wake_token(const std::array<std::uint8_t, 32>& host_secret) {
  crypto::Digest d = crypto::labelled_hash(labels::wake_token, {ByteView(host_secret)});
  std::string out = hex::to_hex(d);
  crypto::wipe(d.data(), d.size());
  return out;
}

LinkResult<std::string> wake_id(std::string_view token) {
  auto bytes = hex::hex32(token);
  if (!bytes) return LinkError::invalid("a wake token is 64 hex digits");
  // The decoded bytes are hashed, not the text, so upper-case and lower-case spellings of a token
  // give the same id.
  crypto::Digest d = crypto::labelled_hash(labels::wake_id, {ByteView(*bytes)});
  crypto::wipe(bytes->data(), bytes->size());
  return hex::to_hex(ByteView(d.data(), 16));
}

std::string pair_code(const std::array<std::uint8_t, 32>& host_key,
                      const std::array<std::uint8_t, 32>& client_key) {
  // Static storage gives the separator an address that a ByteView can point at.
  static const std::uint8_t nul = 0;
  crypto::Digest d =
      crypto::labelled_hash(labels::pair_code, {ByteView(&nul, 1), ByteView(host_key), ByteView(client_key)});
  // The first 8 digest bytes, read big-endian, are reduced to six digits with leading zeros kept:
  // a remainder of 42 becomes "000042". Swapping the two keys changes the hash input, so both
  // sides must put the host first.
  return fmt::format("{:06}", varo::from_be<std::uint64_t>(std::span(d).first<8>()) % 1000000);
}

LinkResult<std::string> pair_code_hex(std::string_view host_id, std::string_view client_id) {
  auto host = hex::hex32(varo::trim_white_space(host_id));
  auto client = hex::hex32(varo::trim_white_space(client_id));
  if (!host || !client) return LinkError::invalid("a device id is 64 hex digits");
  return pair_code(*host, *client);
}

}  // namespace varolink::derived

namespace varolink {

LinkResult<std::string> wake_listen_key(std::string_view wake_token) {
  auto id = derived::wake_id(wake_token);  // the same check of the token, and its error text
  if (!id) return id.error();
  // Dereferenced below without a check, because wake_id has already decoded this same text
  // successfully.
  auto bytes = hex::hex32(wake_token);
  crypto::Digest d = crypto::labelled_hash(labels::wake_listen_key, {ByteView(*bytes)});
  std::string out = hex::to_hex(d);
  crypto::wipe(d.data(), d.size());
  crypto::wipe(bytes->data(), bytes->size());
  return out;
}

}  // namespace varolink
