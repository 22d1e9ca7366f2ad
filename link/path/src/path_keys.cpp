// Path keys from the TLS exporter, probe tags and the candidate-list MAC.
#include "link/path/path_keys.h"

#include <algorithm>
#include <cstring>

#include "base/bytes.h"
#include "link/identity/labels.h"
#include "link/identity/hex.h"
#include "link/identity/digest.h"
#include "link/identity/secret.h"

namespace varolink {

// Turns 96 exported bytes into the session's path keys and uses them to authenticate probes and
// candidate lists. Bytes 0-31 key probes to the host, 32-63 probes to the client and 64-95 the
// candidate-list MAC. derive fetches the bytes and hands them to from_material; build_probe then
// signs with the peer's ProbeKey, and check_probe verifies with this side's own. cands_mac serves
// both the sender of a list and verified_cands, so the two ends must agree on its exact input.
PathKeys PathKeys::from_material(const std::array<std::uint8_t, 96>& material, bool is_host) {
  ProbeKey to_host, to_client;  // A protects probes sent to the host, B those sent to the client
  std::copy_n(material.begin(), 32, to_host.probe_key.begin());
  std::copy_n(material.begin() + 32, 32, to_client.probe_key.begin());
  // Each id is the first 4 bytes of an HMAC made with that direction's key, so both ends compute
  // the same id without sending it.
  for (ProbeKey* k : {&to_host, &to_client}) {
    auto tag = crypto::hmac_sha256(ByteView(k->probe_key), {as_bytes(labels::probe_id)});
    std::copy_n(tag.begin(), 4, k->probe_id.begin());
  }
  PathKeys keys;
  keys.role = is_host ? 1 : 0;
  keys.peer_role = is_host ? 0 : 1;
  // The two ends mirror each other: to_client is to_peer on the host and from_peer on the client.
  // Swapping one line alone would make every probe fail its id check.
  keys.to_peer = is_host ? to_client : to_host;
  keys.from_peer = is_host ? to_host : to_client;
  std::copy_n(material.begin() + 64, 32, keys.cands_key.begin());
  return keys;
}

quic::Task<std::optional<PathKeys>> PathKeys::derive(const quic::Connection& connection, bool is_host) {
  // A present, empty context.
  std::string label(labels::path_keys_exporter);
  Bytes context;
  auto material = co_await connection.export_keying_material(label, context, 96);
  // The size is checked before the copy, which reads exactly 96 bytes.
  if (!material || material->size() != 96) co_return std::nullopt;
  std::array<std::uint8_t, 96> m;
  std::copy_n(material->begin(), 96, m.begin());
  // Both temporary buffers are wiped once used; the secrets live on in the returned PathKeys.
  crypto::wipe(material->data(), material->size());
  PathKeys keys = from_material(m, is_host);
  crypto::wipe(m.data(), m.size());
  co_return keys;
}

}  // namespace varolink

namespace varolink::path {
namespace {

// The tag covers just the bytes before kTagOffset, so build_probe can pass a packet whose tag is
// still zero and check_probe the whole datagram, and both hash the same input.
std::array<std::uint8_t, kTagSize> probe_tag(const ProbeKey& key, std::span<const std::uint8_t> head) {
  auto mac = crypto::hmac_sha256(ByteView(key.probe_key), {head.first(kTagOffset)});
  std::array<std::uint8_t, kTagSize> tag;
  std::copy_n(mac.begin(), kTagSize, tag.begin());
  return tag;
}

}  // namespace

ProbePacket build_probe(const ProbeKey& to, ProbeKind kind, std::uint64_t sequence) {
  ProbePacket p{};
  std::copy(kProbeMagic.begin(), kProbeMagic.end(), p.begin());
  std::copy(to.probe_id.begin(), to.probe_id.end(), p.begin() + kProbeIdOffset);
  p[kKindOffset] = static_cast<std::uint8_t>(kind);
  auto sequence_be = varo::to_be(sequence);
  std::copy(sequence_be.begin(), sequence_be.end(), p.begin() + kSequenceOffset);
  // Tagging comes after every other field is written; a later change to the head would make the
  // check fail.
  auto tag = probe_tag(to, p);
  std::copy(tag.begin(), tag.end(), p.begin() + kTagOffset);
  return p;
}

std::optional<std::pair<ProbeKind, std::uint64_t>> check_probe(const ProbeKey& from_peer,
                                                               std::span<const std::uint8_t> datagram) {
  auto id = probe_shape(datagram);  // exactly 33 bytes and the magic
  // The cheap shape and id tests come before the HMAC, so unrelated datagrams cost little. The
  // shape test also fixes the size that the offsets below rely on.
  if (!id || *id != from_peer.probe_id) return std::nullopt;
  auto tag = probe_tag(from_peer, datagram);
  if (!crypto::equal_constant_time(ByteView(tag), datagram.subspan(kTagOffset, kTagSize))) return std::nullopt;
  std::uint8_t kind = datagram[kKindOffset];
  // The kind is limited to the two known values before it is cast to the enum.
  if (kind != static_cast<std::uint8_t>(ProbeKind::Probe) && kind != static_cast<std::uint8_t>(ProbeKind::Answer))
    return std::nullopt;
  std::uint64_t seq = varo::from_be<std::uint64_t>(datagram.subspan(kSequenceOffset).first<8>());
  return std::pair{static_cast<ProbeKind>(kind), seq};
}

std::array<std::uint8_t, 32> cands_mac(const std::array<std::uint8_t, 32>& cands_key, std::uint8_t role,
                                       std::uint64_t round, const std::vector<std::string>& list) {
  static const std::uint8_t nul = 0;
  const auto round_be = varo::to_be(round);
  std::string joined;
  // The order of the list matters: "a" and "b" give "a,b", not "b,a". An empty list still gets a
  // MAC, over an empty last part.
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) joined += ',';
    joined += list[i];
  }
  return crypto::hmac_sha256(ByteView(cands_key), {as_bytes(labels::cands_mac), ByteView(&nul, 1), ByteView(&role, 1),
                                                  ByteView(round_be), as_bytes(joined)});
}

}  // namespace varolink::path

namespace varolink::wire {

std::optional<std::pair<std::uint64_t, std::vector<std::string>>> verified_cands(
    const std::array<std::uint8_t, 32>& cands_key, std::uint8_t peer_role, const Signal& signal) {
  const Cands* cands = signal.get<Cands>();
  if (cands == nullptr) return std::nullopt;
  auto mac = hex::hex32(cands->mac);
  if (!mac) return std::nullopt;
  // The cap is applied before the MAC, which bounds the text that gets joined and hashed.
  if (cands->list.size() > kMaxCandidates) return std::nullopt;
  // The role is the peer's, so a list this side signed with its own role does not verify when it
  // comes back.
  auto expected = path::cands_mac(cands_key, peer_role, cands->round, cands->list);
  if (!crypto::equal_constant_time(ByteView(expected), ByteView(*mac))) return std::nullopt;
  return std::pair{cands->round, cands->list};
}

}  // namespace varolink::wire
