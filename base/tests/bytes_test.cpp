// Big-endian numbers, writers and readers: the byte order on the wire and reads that stop at
// the end of the input without taking anything.
#include "base/bytes.h"

#include <gtest/gtest.h>

namespace varo {
namespace {

// The expected bytes are spelled out by hand, so a byte order that writer and reader both got
// wrong would still fail. Negative numbers appear in two's complement: -2 becomes 0xFE and -3
// becomes 0xFF 0xFD.
TEST(Bytes, WriterPutsEveryWidthMostSignificantByteFirst) {
  Bytes out;
  BeWriter w(out);
  w.u8(0x01);
  w.i8(-2);
  w.u16(0x0203);
  w.i16(-3);
  w.u32(0x04050607);
  w.u64(0x08090A0B0C0D0E0Full);
  w.f32(1.5f);
  w.bytes(as_bytes("ok"));
  const Bytes expected{0x01, 0xFE,                                      // u8, i8
                       0x02, 0x03, 0xFF, 0xFD,                          // u16, i16
                       0x04, 0x05, 0x06, 0x07,                          // u32
                       0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F,  // u64
                       0x3F, 0xC0, 0x00, 0x00,                          // f32
                       'o',  'k'};
  EXPECT_EQ(out, expected);

  BeReader r(out);
  EXPECT_EQ(r.u8(), 0x01);
  EXPECT_EQ(r.i8(), -2);
  EXPECT_EQ(r.u16(), 0x0203);
  EXPECT_EQ(r.i16(), -3);
  EXPECT_EQ(r.u32(), 0x04050607u);
  EXPECT_EQ(r.u64(), 0x08090A0B0C0D0E0Full);
  EXPECT_EQ(r.f32(), 1.5f);
  // The numbers before the text take 1 + 1 + 2 + 2 + 4 + 8 + 4 = 22 bytes, which leaves the two
  // letters for rest(); taking the rest also consumes it.
  EXPECT_EQ(r.position(), 22u);
  auto rest = r.rest();
  EXPECT_EQ(std::string(rest.begin(), rest.end()), "ok");
  EXPECT_EQ(r.remaining(), 0u);
}

TEST(Bytes, ShortReadGivesNothingAndTakesNothing) {
  const Bytes in{0xAB, 0xCD, 0xEF};
  BeReader r(in);
  EXPECT_EQ(r.u32(), std::nullopt);
  EXPECT_EQ(r.u64(), std::nullopt);
  EXPECT_EQ(r.f32(), std::nullopt);
  EXPECT_EQ(r.take(4), std::nullopt);
  // Four refused reads must leave the position at 0, or the u16 below would not start at 0xAB.
  EXPECT_EQ(r.position(), 0u);
  EXPECT_EQ(r.u16(), 0xABCD);
  EXPECT_EQ(r.u16(), std::nullopt);
  EXPECT_EQ(r.i16(), std::nullopt);
  // One byte is left, too few for the two 16-bit reads above, and it must still be there for u8.
  EXPECT_EQ(r.remaining(), 1u);
  EXPECT_EQ(r.u8(), 0xEF);
  EXPECT_EQ(r.u8(), std::nullopt);
  EXPECT_EQ(r.i8(), std::nullopt);
  // Taking zero bytes succeeds even at the end, so an empty result stays distinct from nullopt.
  auto empty = r.take(0);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_TRUE(r.rest().empty());
}

TEST(Bytes, FixedNumbersRoundTrip) {
  // The static_assert also requires to_be to work at compile time.
  static_assert(to_be(std::uint16_t{0x1234}) == std::array<std::uint8_t, 2>{0x12, 0x34});
  EXPECT_EQ(to_be(std::uint32_t{0xDEADBEEF}), (std::array<std::uint8_t, 4>{0xDE, 0xAD, 0xBE, 0xEF}));
  for (std::uint64_t v : {0ull, 1ull, 0x8000000000000000ull, 0xFFFFFFFFFFFFFFFFull, 0x0102030405060708ull})
    EXPECT_EQ(from_be<std::uint64_t>(to_be(v)), v);
  const std::array<std::uint8_t, 4> spelled{0x80, 0x00, 0x00, 0x01};
  EXPECT_EQ(from_be<std::uint32_t>(spelled), 0x80000001u);
  EXPECT_EQ(from_be<std::uint16_t>(std::span(spelled).last<2>()), 0x0001);
}

}  // namespace
}  // namespace varo
