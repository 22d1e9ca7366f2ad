// How the signalling service addresses the other end of a link, and one packet queued for the
// relay. Shared by the multiplexer, which queues packets, and the relay framing that packs them.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace varolink {

// `Bare`: a client's one peer (its host), reached without a number. `Peer`: one of a host's
// clients, by the 4 bytes the service numbers it with (opaque, in the order of its hex text).
struct RelayPeer {
  enum class Kind : uint8_t { Bare = 0, Peer = 1 };
  Kind kind = Kind::Bare;
  std::array<uint8_t, 4> number{};  // only for Peer

  static RelayPeer bare() { return {}; }
  static RelayPeer peer(std::array<uint8_t, 4> n) { return {Kind::Peer, n}; }

  friend bool operator==(const RelayPeer& a, const RelayPeer& b) {
    return a.kind == b.kind && (a.kind == Kind::Bare || a.number == b.number);
  }
  friend bool operator<(const RelayPeer& a, const RelayPeer& b) {
    if (a.kind != b.kind) return a.kind < b.kind;
    return a.kind == Kind::Peer && a.number < b.number;
  }
};

// One QUIC packet on its way through the service, with its destination.
struct RelayPacket {
  std::vector<uint8_t> bytes;
  RelayPeer to;
};

}  // namespace varolink
