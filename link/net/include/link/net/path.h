// Path probes: the 33-byte UDP packets with which each end tests the other's candidate
// addresses. This part holds the packet's layout and the shape test the `Mux` dispatches on;
// the session's keys, the tag and the full check (PathKeys, check_probe, cands_mac) belong
// here too, next to it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace varolink::path {

// Layout: magic (4) | receiver's probe id (4) | kind (1) | sequence, u64 big-endian (8) |
// first 16 bytes of HMAC-SHA256 with the receiver's probe key over bytes 0..17 (16).
inline constexpr size_t kProbeSize = 33;
inline constexpr std::array<uint8_t, 4> kProbeMagic{0x0D, 0x56, 0x50, 0x51};
inline constexpr size_t kProbeIdOffset = 4;
inline constexpr size_t kKindOffset = 8;
inline constexpr size_t kSequenceOffset = 9;
inline constexpr size_t kTagOffset = 17;
inline constexpr size_t kTagSize = 16;

// Four bytes as they stand in the packet; no byte order applies.
using ProbeId = std::array<uint8_t, 4>;
using ProbePacket = std::array<uint8_t, kProbeSize>;

enum class ProbeKind : uint8_t { Probe = 1, Answer = 2 };

// The probe id of a datagram shaped like a probe (exactly 33 bytes, starting with the magic),
// else none. Nothing is verified: only the path task, which holds the keys, can do that.
std::optional<ProbeId> probe_shape(std::span<const uint8_t> data);

}  // namespace varolink::path
