// Framing of QUIC packets relayed through the signalling service: binary messages made of
// records (a 16-bit big-endian length, then the packet), prefixed with the 4-byte peer number
// between a host and the service, at most 65536 bytes each.
#pragma once

#include "link/net/relay_peer.h"
#include "link/identity/bytes.h"

#include <cstddef>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace varolink::relay {

inline constexpr std::size_t kMaxFrameBytes = 65536;
inline constexpr std::size_t kMaxPacketBytes = 65535;

// Packs a batch into frames: per destination (in order of first appearance) as few frames as
// the size limit allows, packets of one destination in order. Packets that cannot fit even an
// empty frame, and empty packets (a zero length ends a run of records), are dropped.
std::vector<Bytes> pack_frames(std::span<const RelayPacket> batch);

// The complete records of one message, in order; reading stops at a zero length or at a
// record that runs past the end.
std::vector<ByteView> records(ByteView message);

// A message from the service to a host: the sending client's peer number and the records that
// follow it; nothing for a message shorter than 4 bytes.
std::optional<std::pair<std::array<std::uint8_t, 4>, ByteView>> split_peer(ByteView message);

}  // namespace varolink::relay
