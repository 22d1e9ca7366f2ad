// Hex text of keys, ids and digests: a lower-case writer and strict readers.
#pragma once

#include "link/identity/bytes.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varolink::hex {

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

}  // namespace varolink::hex
