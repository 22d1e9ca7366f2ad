// Per-session path secrets from the QUIC connection's TLS exporter: the probe keys and ids of
// both directions and the key of candidate-list MACs; building and checking probe packets.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "link/net/path.h"
#include "link/quic/quic.h"
#include "link/identity/wire.h"

namespace varolink {

// One receiving side: probes to it carry `probe_id` and a tag made with `probe_key`.
struct ProbeKey {
  std::array<std::uint8_t, 32> probe_key{};
  path::ProbeId probe_id{};
  friend bool operator==(const ProbeKey&, const ProbeKey&) = default;
};

// Never logged, stored or sent; copied into the path task.
struct PathKeys {
  std::uint8_t role = 0;       // 1 on the host, 0 on the client
  std::uint8_t peer_role = 1;  // always 1 - role
  ProbeKey to_peer;            // the peer's receiving side
  ProbeKey from_peer;          // this side's receiving side
  std::array<std::uint8_t, 32> cands_key{};
  friend bool operator==(const PathKeys&, const PathKeys&) = default;

  // Both ends of one connection derive mirrored keys; none when the exporter fails.
  static quic::Task<std::optional<PathKeys>> derive(const quic::Connection& connection, bool is_host);
  // The same from 96 bytes of exported keying material.
  static PathKeys from_material(const std::array<std::uint8_t, 96>& material, bool is_host);
};

}  // namespace varolink

namespace varolink::path {

// A probe or answer for the peer: magic, `to.probe_id`, kind, sequence, tag under `to.probe_key`.
ProbePacket build_probe(const ProbeKey& to, ProbeKind kind, std::uint64_t sequence);
// (kind, sequence) of a valid probe for the receiving side `from_peer`, else none.
std::optional<std::pair<ProbeKind, std::uint64_t>> check_probe(const ProbeKey& from_peer,
                                                               std::span<const std::uint8_t> datagram);
// HMAC-SHA256 under `cands_key` of the label and a NUL, the sender's role, the round
// (big-endian) and the candidates joined with ",".
std::array<std::uint8_t, 32> cands_mac(const std::array<std::uint8_t, 32>& cands_key, std::uint8_t role,
                                       std::uint64_t round, const std::vector<std::string>& list);

}  // namespace varolink::path

namespace varolink::wire {

// Most candidates a side announces.
inline constexpr std::size_t kMaxCandidates = 12;

// (round, list) of a cands Signal whose MAC was made with `cands_key` and the peer's role byte.
std::optional<std::pair<std::uint64_t, std::vector<std::string>>> verified_cands(
    const std::array<std::uint8_t, 32>& cands_key, std::uint8_t peer_role, const Signal& signal);

}  // namespace varolink::wire
