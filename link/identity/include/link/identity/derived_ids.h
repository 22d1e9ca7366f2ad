// What the link derives from device keys and secrets: room ids, wake tokens, wake ids and
// listen keys, and the six-digit pairing code. Host, client and service compute the same.
#pragma once

#include "link/identity/error.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace varolink::derived {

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

}  // namespace varolink::derived

namespace varolink {

// The listen key (64 hex digits) of a wake token; Invalid "a wake token is 64 hex digits".
LinkResult<std::string> wake_listen_key(std::string_view wake_token);

}  // namespace varolink
