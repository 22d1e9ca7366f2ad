// Hex text: lower-case writing and strict fixed-length readers.
#include "link/identity/hex.h"

namespace varolink::hex {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

// Gives 0 to 15 for a digit in either case and -1 for anything else. Callers must test the sign
// before they shift and combine.
int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> hex_fixed(std::string_view text) {
  // The exact length comes first, because it keeps both indexes in the loop inside the text.
  // Nothing is trimmed or skipped, so a prefix or a space makes the whole text fail.
  if (text.size() != 2 * N) return std::nullopt;
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) {
    int hi = nibble(text[2 * i]), lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For "a7", hi is 10 and lo is 7, so the byte is 160 + 7 = 167.
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

}  // namespace

// High digit first and leading zeros kept, so byte 10 becomes "0a" and the text is exactly twice
// as long as the input.
std::string to_hex(ByteView bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// Takes any even length. Empty text gives an empty value, which differs from the nullopt of a bad
// digit or an odd length.
std::optional<Bytes> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = nibble(text[2 * i]), lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

std::optional<std::array<std::uint8_t, 16>> hex16(std::string_view t) { return hex_fixed<16>(t); }
std::optional<std::array<std::uint8_t, 32>> hex32(std::string_view t) { return hex_fixed<32>(t); }
std::optional<std::array<std::uint8_t, 64>> hex64(std::string_view t) { return hex_fixed<64>(t); }
// The four bytes stay in text order: "00000102" gives 0, 0, 1, 2. Making a number of them is left
// to the caller.
std::optional<std::array<std::uint8_t, 4>> hex_u32(std::string_view t) { return hex_fixed<4>(t); }

}  // namespace varolink::hex
