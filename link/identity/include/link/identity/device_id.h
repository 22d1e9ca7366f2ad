// A device's name on the link: its 32-byte Ed25519 public key, written as 64 hex digits.
#pragma once

#include "link/identity/error.h"

#include <fmt/core.h>

#include <array>
#include <compare>
#include <cstring>
#include <functional>
#include <cstdint>
#include <string>
#include <string_view>

namespace varolink {

class DeviceId {
 public:
  DeviceId() : bytes_{} {}
  explicit DeviceId(const std::array<std::uint8_t, 32>& key) : bytes_(key) {}

  // Trims Unicode white space, then requires exactly 64 hex digits of either case;
  // Invalid "a device id is 64 hex digits" otherwise.
  static LinkResult<DeviceId> parse(std::string_view text);

  const std::array<std::uint8_t, 32>& bytes() const { return bytes_; }
  // The text form used in messages, files and logs: 64 lower-case hex digits.
  std::string hex() const;
  // Diagnostics only: "DeviceId(" + the first 4 bytes in hex + "…)".
  std::string debug() const;

  friend auto operator<=>(const DeviceId&, const DeviceId&) = default;

 private:
  std::array<std::uint8_t, 32> bytes_;
};

}  // namespace varolink

// Device ids key the host's maps of paired devices and sessions.
template <>
struct std::hash<varolink::DeviceId> {
  std::size_t operator()(const varolink::DeviceId& id) const noexcept {
    std::size_t h;
    std::memcpy(&h, id.bytes().data(), sizeof h);  // the bytes of a public key are uniform
    return h;
  }
};

// Logs and messages show a device id as its 64 hex digits.
template <>
struct fmt::formatter<varolink::DeviceId> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <class Ctx>
  auto format(const varolink::DeviceId& id, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{}", id.hex());
  }
};
