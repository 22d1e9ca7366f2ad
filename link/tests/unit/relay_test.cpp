// Relay frames: packing batches by destination within the size limit, and reading records.
#include "link/net/relay.h"

#include <gtest/gtest.h>

using namespace varolink;

namespace {

// One fill byte runs through the whole payload, so the first byte of an unpacked record tells
// which packet it came from.
RelayPacket packet(std::size_t size, RelayPeer to, std::uint8_t fill = 0x5A) {
  return RelayPacket{Bytes(size, fill), to};
}

const RelayPeer kA = RelayPeer::peer({0x0a, 0x1b, 0x2c, 0x3d});
const RelayPeer kB = RelayPeer::peer({1, 2, 3, 4});

}  // namespace

TEST(RelayPacking, GroupsByDestinationWithinTheLimit) {
  std::vector<RelayPacket> three(3, packet(1200, RelayPeer::bare()));
  auto bare = relay::pack_frames(three);
  ASSERT_EQ(bare.size(), 1u);
  // Each record is a two-byte length and then the payload: 3 * (2 + 1200) = 3606. The length is
  // big-endian, so 1200 shows up as 0x04 0xB0.
  EXPECT_EQ(bare[0].size(), 3606u);
  EXPECT_EQ(bare[0][0], 0x04);
  EXPECT_EQ(bare[0][1], 0xB0);

  for (auto& p : three) p.to = kA;
  auto peer = relay::pack_frames(three);
  ASSERT_EQ(peer.size(), 1u);
  // The peer id stands once in front of the frame, not before each record, so three packets cost
  // only 4 bytes more.
  EXPECT_EQ(peer[0].size(), 4u + 3606u);
  EXPECT_EQ(Bytes(peer[0].begin(), peer[0].begin() + 4), (Bytes{0x0A, 0x1B, 0x2C, 0x3D}));

  // A, B, A: A's frame with both of its packets in order, then B's.
  auto mixed = relay::pack_frames(std::vector<RelayPacket>{packet(10, kA, 1), packet(20, kB, 2), packet(30, kA, 3)});
  ASSERT_EQ(mixed.size(), 2u);
  ASSERT_EQ(mixed[0].size(), 4u + 12 + 32);
  // The id must be skipped before reading records; left in, its first two bytes would be read as a
  // length of 0x0A1B.
  auto a_records = relay::records(ByteView(mixed[0]).subspan(4));
  ASSERT_EQ(a_records.size(), 2u);
  EXPECT_EQ(a_records[0][0], 1);
  EXPECT_EQ(a_records[1][0], 3);
  EXPECT_EQ(Bytes(mixed[1].begin(), mixed[1].begin() + 4), (Bytes{1, 2, 3, 4}));

  std::vector<RelayPacket> sixty;
  for (int i = 0; i < 60; ++i) sixty.push_back(packet(1200, RelayPeer::bare(), static_cast<std::uint8_t>(i)));
  auto split = relay::pack_frames(sixty);
  ASSERT_EQ(split.size(), 2u);
  // 54 records take 64908 bytes; a 55th would make 66110, past the 65536 limit, so it opens a
  // second frame.
  EXPECT_EQ(split[0].size(), 54u * 1202);
  EXPECT_EQ(relay::records(split[1]).size(), 6u);
  EXPECT_EQ(relay::records(split[1])[0][0], 54);  // order kept across frames

  EXPECT_TRUE(relay::pack_frames({}).empty());
}

TEST(RelayPacking, DropsPacketsThatCannotFit) {
  // With its two length bytes this packet fills 65536 exactly, which is still allowed.
  auto exact = relay::pack_frames(std::vector<RelayPacket>{packet(65534, RelayPeer::bare())});
  ASSERT_EQ(exact.size(), 1u);
  EXPECT_EQ(exact[0].size(), 65536u);
  // The same payload needs 65540 bytes once the peer id is counted, so the largest packet for a
  // peer is 4 bytes smaller.
  EXPECT_TRUE(relay::pack_frames(std::vector<RelayPacket>{packet(65534, kA)}).empty());
  EXPECT_TRUE(relay::pack_frames(std::vector<RelayPacket>{packet(65536, RelayPeer::bare())}).empty());
  EXPECT_TRUE(relay::pack_frames(std::vector<RelayPacket>{packet(65535, RelayPeer::bare())}).empty());
  // A dropped packet does not disturb its neighbours.
  auto around = relay::pack_frames(
      std::vector<RelayPacket>{packet(5, kA), packet(65536, kA), packet(7, kA)});
  ASSERT_EQ(around.size(), 1u);
  EXPECT_EQ(relay::records(ByteView(around[0]).subspan(4)).size(), 2u);
  // An empty packet is dropped: as a zero-length record it would end the run and lose the
  // packets behind it.
  EXPECT_TRUE(relay::pack_frames(std::vector<RelayPacket>{packet(0, RelayPeer::bare())}).empty());
  auto behind = relay::pack_frames(
      std::vector<RelayPacket>{packet(3, RelayPeer::bare(), 1), packet(0, RelayPeer::bare()), packet(4, RelayPeer::bare(), 2)});
  ASSERT_EQ(behind.size(), 1u);
  auto got = relay::records(behind[0]);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].size(), 4u);
}

TEST(RelayRecords, StopAtZeroLengthOrAnOverrun) {
  // A zero length follows the three-byte record and ends the reading, although a well-formed
  // one-byte record comes after it.
  Bytes one = {0x00, 0x03, 0x61, 0x62, 0x63, 0x00, 0x00, 0x00, 0x01, 0x7A};
  auto r = relay::records(one);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(Bytes(r[0].begin(), r[0].end()), (Bytes{0x61, 0x62, 0x63}));
  EXPECT_TRUE(relay::records(Bytes{0x00, 0x05, 0x61, 0x62}).empty());
  EXPECT_TRUE(relay::records(Bytes{0x00}).empty());
  // An overrun costs only the record that claims too much: the one-byte record before it is still
  // returned.
  EXPECT_EQ(relay::records(Bytes{0x00, 0x01, 0x41, 0x00, 0x09, 0x01}).size(), 1u);

  // Three bytes cannot hold the four-byte id, so there is no result rather than a short id.
  EXPECT_FALSE(relay::split_peer(Bytes{1, 2, 3}));
  const Bytes message = {0x0A, 0x1B, 0x2C, 0x3D, 0x00, 0x01, 0x41};
  auto host_side = relay::split_peer(message);
  ASSERT_TRUE(host_side);
  EXPECT_EQ(host_side->first, (std::array<std::uint8_t, 4>{0x0A, 0x1B, 0x2C, 0x3D}));
  EXPECT_EQ(relay::records(host_side->second).size(), 1u);
}
