// Path keys split from exporter bytes, probe packets and their check, candidate-list MACs, and
// the device verifier's decision on a certificate.
#include <gtest/gtest.h>

#include "link/identity/identity.h"
#include "link/quic/identity_tls.h"
#include "link/path/path_keys.h"
#include "link/identity/hex.h"
#include "link/identity/digest.h"

namespace varolink {
namespace {

std::array<std::uint8_t, 96> material(std::uint8_t seed) {
  std::array<std::uint8_t, 96> m;
  for (size_t i = 0; i < m.size(); ++i) m[i] = static_cast<std::uint8_t>(seed + i * 7);
  return m;
}

TEST(PathKeys, HostAndClientHoldMirroredKeys) {
  auto host = PathKeys::from_material(material(1), true);
  auto client = PathKeys::from_material(material(1), false);
  EXPECT_EQ(host.role, 1);
  EXPECT_EQ(host.peer_role, 0);
  EXPECT_EQ(client.role, 0);
  EXPECT_EQ(client.peer_role, 1);
  EXPECT_EQ(host.to_peer, client.from_peer);
  EXPECT_EQ(host.from_peer, client.to_peer);
  EXPECT_EQ(host.cands_key, client.cands_key);
  EXPECT_NE(host.to_peer.probe_key, host.from_peer.probe_key);
  // Other material, unrelated keys.
  auto other = PathKeys::from_material(material(2), true);
  EXPECT_NE(other.to_peer, host.to_peer);
  EXPECT_NE(other.cands_key, host.cands_key);
}

TEST(PathKeys, ProbeCheckRefusesEveryDeviation) {
  auto host = PathKeys::from_material(material(3), true);
  auto client = PathKeys::from_material(material(3), false);
  auto probe = path::build_probe(client.to_peer, path::ProbeKind::Probe, 0x0102030405060708ull);
  auto ok = path::check_probe(host.from_peer, probe);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->first, path::ProbeKind::Probe);
  EXPECT_EQ(ok->second, 0x0102030405060708ull);
  // A probe reflected back to its sender is refused there.
  EXPECT_FALSE(path::check_probe(client.from_peer, probe));
  // Sequence 0 passes (the path task ignores it); answers pass too.
  EXPECT_TRUE(path::check_probe(host.from_peer, path::build_probe(client.to_peer, path::ProbeKind::Answer, 0)));

  std::vector<std::pair<const char*, std::vector<std::uint8_t>>> bad;
  auto copy = [&] { return std::vector<std::uint8_t>(probe.begin(), probe.end()); };
  auto shorter = copy();
  shorter.pop_back();
  bad.push_back({"32 bytes", shorter});
  auto longer = copy();
  longer.push_back(0);
  bad.push_back({"34 bytes", longer});
  auto magic = copy();
  magic[0] ^= 1;
  bad.push_back({"magic", magic});
  auto id = copy();
  id[5] ^= 1;
  bad.push_back({"probe id", id});
  auto tag = copy();
  tag[32] ^= 0x80;
  bad.push_back({"tag bit", tag});
  for (std::uint8_t kind : {0, 3}) {
    // A wrong kind with a tag that is valid for it.
    auto p = path::build_probe(client.to_peer, path::ProbeKind::Probe, 9);
    p[path::kKindOffset] = kind;
    auto mac = crypto::hmac_sha256(ByteView(client.to_peer.probe_key), {ByteView(p.data(), 17)});
    std::copy_n(mac.begin(), 16, p.begin() + 17);
    bad.push_back({"kind", std::vector<std::uint8_t>(p.begin(), p.end())});
  }
  for (auto& [name, bytes] : bad) EXPECT_FALSE(path::check_probe(host.from_peer, bytes)) << name;
}

wire::Signal cands(std::uint64_t round, std::vector<std::string> list, std::string mac) {
  return wire::Signal(wire::Cands{round, std::move(list), std::move(mac)});
}

TEST(PathKeys, CandidateMacBindsRoleRoundAndOrder) {
  auto host = PathKeys::from_material(material(5), true);
  auto client = PathKeys::from_material(material(5), false);
  std::vector<std::string> list = {"192.168.1.20:52000", "[2a01:0:7::20]:52000"};
  auto mac = path::cands_mac(host.cands_key, host.role, 7, list);
  auto sent = cands(7, list, hex::to_hex(mac));

  auto got = wire::verified_cands(client.cands_key, client.peer_role, sent);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, 7u);
  EXPECT_EQ(got->second, list);
  // Upper-case hex is read as well.
  std::string upper = hex::to_hex(mac);
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_TRUE(wire::verified_cands(client.cands_key, client.peer_role, cands(7, list, upper)));
  // Reflected to the host, which checks with the client's role byte: refused.
  EXPECT_FALSE(wire::verified_cands(host.cands_key, host.peer_role, sent));
  // Another round, another order, a cut MAC, a longer one.
  EXPECT_FALSE(wire::verified_cands(client.cands_key, 1, cands(8, list, hex::to_hex(mac))));
  EXPECT_FALSE(wire::verified_cands(client.cands_key, 1, cands(7, {list[1], list[0]}, hex::to_hex(mac))));
  EXPECT_FALSE(wire::verified_cands(client.cands_key, 1, cands(7, list, hex::to_hex(mac).substr(1))));
  EXPECT_FALSE(wire::verified_cands(client.cands_key, 1, cands(7, list, hex::to_hex(mac) + "0")));
  // Not a cands at all.
  EXPECT_FALSE(wire::verified_cands(client.cands_key, 1, wire::Signal(wire::Reject{})));

  // Twelve entries pass, thirteen are refused even with a valid MAC.
  std::vector<std::string> twelve(12, "10.0.0.1:1000"), thirteen(13, "10.0.0.1:1000");
  EXPECT_TRUE(wire::verified_cands(client.cands_key, 1,
                                   cands(1, twelve, hex::to_hex(path::cands_mac(host.cands_key, 1, 1, twelve)))));
  EXPECT_FALSE(wire::verified_cands(
      client.cands_key, 1, cands(1, thirteen, hex::to_hex(path::cands_mac(host.cands_key, 1, 1, thirteen)))));

  // An empty list covers the label, the NUL, the role and the round only.
  std::array<std::uint8_t, 8> round{0, 0, 0, 0, 0, 0, 0, 3};
  std::uint8_t nul = 0, role = 0;
  auto expected = crypto::hmac_sha256(ByteView(host.cands_key), {as_bytes("varopane-cands-1"), ByteView(&nul, 1),
                                                               ByteView(&role, 1), ByteView(round)});
  EXPECT_EQ(path::cands_mac(host.cands_key, 0, 3, {}), expected);
}

TEST(DeviceVerifier, AcceptsOnlyTheExpectedEd25519Key) {
  auto a = Identity::generate();
  auto b = Identity::generate();
  auto cert = identity::self_signed_certificate(a).certificate;
  auto id = DeviceVerifier(a.device_id()).check_peer(cert);
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, a.device_id());
  EXPECT_EQ(DeviceVerifier(b.device_id()).check_peer(cert).error().text(), "unexpected device id");
  EXPECT_EQ(DeviceVerifier(std::nullopt).check_peer(cert).error().text(), "unexpected device id");
  Bytes garbage(cert.begin(), cert.begin() + 40);
  EXPECT_EQ(DeviceVerifier(a.device_id()).check_peer(garbage).error().text(), "bad certificate encoding");
  EXPECT_EQ(DeviceVerifier(a.device_id()).debug(), "DeviceVerifier { expected: Some(" + a.device_id().debug() + ") }");
}

}  // namespace
}  // namespace varolink
