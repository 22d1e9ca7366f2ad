// SHA-256 digests of the link: HMAC, labelled hashes and the constant-time comparison that
// checks MACs and proofs.
#pragma once

#include "link/identity/bytes.h"

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

namespace varolink::crypto {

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

}  // namespace varolink::crypto
