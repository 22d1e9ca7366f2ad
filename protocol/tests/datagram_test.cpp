// Datagram layouts, their range checks, sound packets, the pen datagram with its recovery
// history, and region clamping.
#include "protocol/datagram.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace varoproto {
namespace {

// Keeps only the low 8 bits of each int, so a value above 255 in a table would wrap silently
// instead of failing to compile.
Bytes B(std::initializer_list<int> v) {
  Bytes out;
  for (int x : v) out.push_back(static_cast<std::uint8_t>(x));
  return out;
}

// Each row is checked in both directions, so encoder and decoder cannot drift together unnoticed:
// the expected bytes are written out by hand. They fix the common head, a kind byte and then the
// sequence number high byte first, so 0x0102 reads 1, 2.
TEST(Datagram, EncodesEveryKindAndReadsItBack) {
  struct Case {
    Datagram d;
    Bytes bytes;
  };
  // Fields of more than one byte are also high byte first, and negative values are two's
  // complement. The wheel's -120 is 0xFF88, and the pen's -90 is the single byte 0xA6. The
  // cursor's two booleans share one byte, so true and true give 3.
  const Case cases[] = {
      {{0x0102, PointerMove{1.5f, -2.0f}}, B({1, 1, 2, 0x3F, 0xC0, 0, 0, 0xC0, 0, 0, 0})},
      {{7, PointerPosition{0, 65535}}, B({2, 0, 7, 0, 0, 0xFF, 0xFF})},
      {{8, Scroll{0.5f, 0.25f, 5, 3}}, B({3, 0, 8, 0x3F, 0, 0, 0, 0x3E, 0x80, 0, 0, 5, 3})},
      {{9, Zoom{1.0f, 4}}, B({4, 0, 9, 0x3F, 0x80, 0, 0, 4})},
      {{10, Wheel{-120, 240}}, B({6, 0, 10, 0xFF, 0x88, 0, 0xF0})},
      {{11, PointerDelta{-1, 1}}, B({7, 0, 11, 0xFF, 0xFF, 0, 1})},
      {{12, Gamepad{3, PadState{0x1001, 255, 1, -32768, 32767, 2, -2}}},
       B({8, 0, 12, 3, 0x10, 0x01, 255, 1, 0x80, 0, 0x7F, 0xFF, 0, 2, 0xFF, 0xFE})},
      {{13, Pen{PenRecord{1, 2, 3, -90, 90, 359}}}, B({9, 0, 13, 0, 1, 0, 2, 0, 3, 0xA6, 0x5A, 0x01, 0x67})},
      {{65535, Cursor{100, 200, true, true, 0xDEADBEEF}},
       B({16, 0xFF, 0xFF, 0, 100, 0, 200, 3, 0xDE, 0xAD, 0xBE, 0xEF})},
  };
  for (const Case& c : cases) {
    // The kind is printed through int because a std::uint8_t would be streamed as a character.
    EXPECT_EQ(c.d.encode(), c.bytes) << "kind " << int(c.bytes[0]);
    // An empty optional is unequal to any datagram, so a refused decode fails here without being
    // dereferenced.
    EXPECT_EQ(Datagram::decode(c.bytes), c.d) << "kind " << int(c.bytes[0]);
    // The layout length counts the three head bytes too. For the pen it is the 13 bytes of a bare
    // record, without counter or history.
    EXPECT_EQ(datagram::layout_length(c.bytes[0]), c.bytes.size()) << "kind " << int(c.bytes[0]);
    // Every cut of a valid datagram is short of its layout and must read as nothing, however
    // its fields fall (a float half there, a last byte that could pass as a code).
    for (std::size_t n = 0; n < c.bytes.size(); ++n) {
      // The loop starts at an empty view, so decoding must check the length before it reads even
      // the kind byte.
      EXPECT_FALSE(Datagram::decode(ByteView(c.bytes).first(n))) << "kind " << int(c.bytes[0]) << " cut to " << n;
    }
  }
}

// A datagram that is too short is refused, but bytes past the layout are tolerated: the pointer
// move of 12 bytes decodes although its layout has 11.
TEST(Datagram, DecodeChecksTable) {
  struct Case {
    const char* what;
    Bytes bytes;
    bool decodes;
  };
  // Rows sit on both sides of a limit where they can: scroll codes 5 and 3 pass while 6 and 4
  // fail, and gamepad slot 3 passes while 4 fails. The longer slot 4 row shows that extra length
  // does not excuse a bad field.
  const Case cases[] = {
      {"two bytes", B({2, 0}), false},
      {"kind 0", B({0, 0, 1, 0, 0, 0, 0}), false},
      {"kind 5 (sound, not input)", B({5, 0, 1, 1, 0xF8}), false},
      {"kind 10", B({10, 0, 1, 0, 0, 0, 0}), false},
      {"kind 255", B({255, 0, 1, 0, 0, 0, 0}), false},
      {"scroll code A 6", B({3, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 6, 0}), false},
      {"scroll code B 4", B({3, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4}), false},
      {"scroll codes 5 and 3", B({3, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 5, 3}), true},
      {"zoom phase 0", B({4, 0, 1, 0, 0, 0, 0, 0}), false},
      {"zoom phase 5", B({4, 0, 1, 0, 0, 0, 0, 5}), false},
      {"zoom phase 1", B({4, 0, 1, 0, 0, 0, 0, 1}), true},
      {"zoom of 7 bytes", B({4, 0, 1, 0, 0, 0, 0}), false},
      {"zoom of 4 bytes, its one byte a valid phase", B({4, 0, 1, 1}), false},
      {"scroll of 5 bytes", B({3, 0, 1, 0, 0}), false},
      {"scroll of 10 bytes, codes in range", B({3, 0, 1, 0, 0, 0, 0, 0, 0, 0}), false},
      {"gamepad slot 4", B({8, 0, 1, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), false},
      {"gamepad slot 4, longer", B({8, 0, 1, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), false},
      {"gamepad slot 3", B({8, 0, 1, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), true},
      {"gamepad of 15 bytes", B({8, 0, 1, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), false},
      {"pointer move of 12 bytes", B({1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 9}), true},
      {"pointer move of 10 bytes", B({1, 0, 1, 0, 0, 0, 0, 0, 0, 0}), false},
      {"pen of 12 bytes", B({9, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}), false},
      {"cursor of 11 bytes", B({16, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}), false},
  };
  for (const Case& c : cases) EXPECT_EQ(Datagram::decode(c.bytes).has_value(), c.decodes) << c.what;

  // 0x3F800000 is 1.0 as a big-endian float. The trailing 9 lies past the layout and must not
  // shift or change the fields.
  auto move = Datagram::decode(B({1, 0, 1, 0x3F, 0x80, 0, 0, 0, 0, 0, 0, 9}));
  EXPECT_EQ(std::get<PointerMove>(move->body).dx, 1.0f);

  // Only the two low flag bits mean anything.
  auto cursor = Datagram::decode(B({16, 0, 1, 0, 0, 0, 0, 0xFD, 0, 0, 0, 1}));
  // 0xFD has bit 0 set and bit 1 clear, so the display flag is true and the picture flag false,
  // while the six high bits are all set and must not disturb either.
  ASSERT_TRUE(cursor);
  const auto& c = std::get<Cursor>(cursor->body);
  EXPECT_TRUE(c.on_display);
  EXPECT_FALSE(c.in_picture);

  // A pen record read as a datagram is brought into range.
  auto pen = Datagram::decode(B({9, 0, 1, 0, 0, 0, 0, 0, 0, 0x9C, 0x7F, 0x02, 0xD5}));
  // 0x9C is -100 and stops at -90, and 0x7F is 127 and stops at 90. The last field wraps instead
  // of stopping: 0x02D5 is 725, and two full turns of 360 leave 5.
  ASSERT_TRUE(pen);
  EXPECT_EQ(std::get<Pen>(pen->body).record, (PenRecord{0, 0, 0, -90, 90, 5}));
}

// The results are those of a forward distance modulo 65536, where 1 to 32767 means newer. From
// 65535 to 0 the distance is 1, so 0 is newer. From 65535 to 65000 it is 65001, so 65000 is older.
// Equal numbers are not newer.
TEST(Datagram, SequenceNumbersCompareAcrossTheWrap) {
  EXPECT_TRUE(datagram::is_newer(0, 65535));
  EXPECT_FALSE(datagram::is_newer(65000, 65535));
  EXPECT_FALSE(datagram::is_newer(5, 5));
  EXPECT_TRUE(datagram::is_newer(5, 4));
  EXPECT_FALSE(datagram::is_newer(4, 5));
  EXPECT_FALSE(datagram::is_newer(32768, 0));  // exactly half way counts as older
}

// Sound has its own encode and decode pair, since the input decoder refuses kind 5. The head is
// four bytes, namely kind, two of sequence number and the channel count, and the Opus bytes follow
// unchanged to the end.
TEST(Datagram, AudioPackets) {
  const Bytes opus = {0xF8, 0xFF, 0xFE};
  Bytes host = datagram::encode_audio(0x1234, false, 2, opus);
  EXPECT_EQ(host, B({17, 0x12, 0x34, 2, 0xF8, 0xFF, 0xFE}));
  auto packet = datagram::decode_audio(host);
  ASSERT_TRUE(packet);
  EXPECT_EQ(packet->seq, 0x1234);
  EXPECT_FALSE(packet->microphone);
  EXPECT_EQ(packet->channels, 2);
  EXPECT_EQ(Bytes(packet->opus.begin(), packet->opus.end()), opus);

  // The microphone flag shows only in the first byte: 5 here, 17 for the host's sound above.
  EXPECT_EQ(datagram::encode_audio(1, true, 1, opus)[0], 5);

  struct Case {
    const char* what;
    Bytes bytes;
    bool ok;
  };
  // 1004 bytes are the 4 head bytes and 1000 of payload, the largest packet accepted. Bytes 0 and
  // 3 make it a one-channel microphone packet, so length alone decides between this and the copy
  // with one byte more.
  Bytes longest(1004, 0);
  longest[0] = 5;
  longest[3] = 1;
  Bytes too_long = longest;
  too_long.push_back(0);
  // At least one payload byte is required, and the channel count must be 1 or 2. Kind 6 is a valid
  // input datagram, the wheel, and still must not pass as sound.
  const Case cases[] = {
      {"5 bytes: a 1-byte packet", B({5, 0, 0, 1, 0xF8}), true},
      {"4 bytes: no packet", B({5, 0, 0, 1}), false},
      {"channel count 0", B({17, 0, 0, 0, 0xF8}), false},
      {"channel count 3", B({17, 0, 0, 3, 0xF8}), false},
      {"kind 6", B({6, 0, 0, 1, 0xF8}), false},
      {"1004 bytes", longest, true},
      {"1005 bytes", too_long, false},
  };
  for (const Case& c : cases) EXPECT_EQ(datagram::decode_audio(c.bytes).has_value(), c.ok) << c.what;
}

// The same number in three fields makes a record easy to recognise. The other fields stay 0, which
// is in range, so decoding returns the record unchanged.
PenRecord rec(std::uint16_t n) { return PenRecord{n, n, n, 0, 0, 0}; }

// The pen counter is separate from the datagram's sequence number: the first call passes 100 and
// still gets counter 0. History runs newest first and leaves out the record being sent.
TEST(Pen, SenderNumbersAndKeepsSevenRecords) {
  PenSender sender;
  // 65535 is one before 0 in 16 bits, so the first increment wraps to counter 0.
  EXPECT_EQ(sender.last_index(), 65535);
  PenDatagram first = sender.next_datagram(100, rec(1));
  EXPECT_EQ(first.counter, 0);
  EXPECT_TRUE(first.history.empty());
  // 13 bytes of record and 2 of counter, with no history yet.
  EXPECT_EQ(datagram::encode_pen(first).size(), 15u);
  PenDatagram second = sender.next_datagram(101, rec(2));
  EXPECT_EQ(second.counter, 1);
  EXPECT_EQ(second.history, std::vector<PenRecord>{rec(1)});
  // The results are dropped on purpose: these five calls only bring the history to its full seven
  // records.
  for (std::uint16_t i = 3; i <= 7; ++i) sender.next_datagram(i, rec(i));
  PenDatagram eighth = sender.next_datagram(108, rec(8));
  EXPECT_EQ(eighth.counter, 7);
  EXPECT_EQ(eighth.history, (std::vector<PenRecord>{rec(7), rec(6), rec(5), rec(4), rec(3), rec(2), rec(1)}));
  // 15 bytes and seven history records of 10 bytes each make 85.
  EXPECT_EQ(datagram::encode_pen(eighth).size(), 85u);
  // The history is full, so adding record 8 pushes out record 1 and the size stays at seven.
  PenDatagram ninth = sender.next_datagram(109, rec(9));
  EXPECT_EQ(ninth.history.size(), 7u);
  EXPECT_EQ(ninth.history.front(), rec(8));
  EXPECT_EQ(sender.last_index(), 8);

  // A "pen" message empties the history but the numbering goes on.
  sender.clear_history();
  // Numbering must not restart with the history: a receiver that last saw 8 would take a new 0 for
  // an old datagram and drop it.
  PenDatagram after = sender.next_datagram(110, rec(10));
  EXPECT_EQ(after.counter, 9);
  EXPECT_TRUE(after.history.empty());

  auto back = datagram::decode_pen(datagram::encode_pen(eighth));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, eighth);
}

// A tail too short to hold a counter or a whole history record is ignored and does not make the
// datagram fail.
TEST(Pen, DecodeLengthsAndRanges) {
  // 13 and 14 bytes: a record without counter; 24 bytes: a counter and no whole history record.
  Bytes base = B({9, 0, 5, 0, 1, 0, 2, 0, 3, 0x9C, 0x00, 0x02, 0xD5});
  auto bare = datagram::decode_pen(base);
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->counter);
  EXPECT_EQ(bare->record, (PenRecord{1, 2, 3, -90, 0, 5}));
  Bytes fourteen = base;
  fourteen.push_back(0);
  EXPECT_FALSE(datagram::decode_pen(fourteen)->counter);
  Bytes twenty_four = base;
  // The 11 added bytes are 2 of counter and 9 of history, one short of the 10 a record takes, so
  // the history comes out empty.
  twenty_four.insert(twenty_four.end(), {0x12, 0x34, 1, 2, 3, 4, 5, 6, 7, 8, 9});
  auto counted = datagram::decode_pen(twenty_four);
  EXPECT_EQ(counted->counter, 0x1234);
  EXPECT_TRUE(counted->history.empty());
  // History records are brought into range like the first.
  Bytes with_history = base;
  // Counter 1 and one whole record. 0x80 is -128 and stops at -90, 0x7F stops at 90, and 65535
  // modulo 360 is 15.
  with_history.insert(with_history.end(), {0, 1, 0, 9, 0, 9, 0, 9, 0x80, 0x7F, 0xFF, 0xFF});
  EXPECT_EQ(datagram::decode_pen(with_history)->history, std::vector<PenRecord>{(PenRecord{9, 9, 9, -90, 90, 65535 % 360})});

  EXPECT_FALSE(datagram::decode_pen(B({9, 0, 5, 0, 1, 0, 2, 0, 3, 0, 0, 0})));  // 12 bytes
  EXPECT_FALSE(datagram::decode_pen(B({8, 0, 5, 0, 1, 0, 2, 0, 3, 0, 0, 0, 0})));  // not kind 9
}

// The receiver returns the samples to apply, oldest first, although the history arrives newest
// first. The counter, not the record's content, decides what is new.
TEST(Pen, ReceiverFillsGapsFromHistory) {
  // Counter and record numbers are chosen independently, so a result shows which one was used. The
  // cast lets the history wrap below 0 when newest is small.
  auto batch = [](std::optional<std::uint16_t> counter, std::uint16_t newest) {
    PenDatagram d;
    d.record = rec(newest);
    d.counter = counter;
    for (std::uint16_t i = 1; i <= 7; ++i) d.history.push_back(rec(static_cast<std::uint16_t>(newest - i)));
    return d;
  };
  PenReceiver r;
  // Without a counter: the record alone, state untouched.
  EXPECT_EQ(r.accept(batch(std::nullopt, 50)), std::vector<PenRecord>{rec(50)});
  // The first counted datagram sets the state.
  EXPECT_EQ(r.accept(batch(10, 100)), std::vector<PenRecord>{rec(100)});
  // After the first counted datagram, records already passed must not come again, even though this
  // batch carries a full history.
  EXPECT_TRUE(r.accept(batch(10, 100)).empty());  // repeat
  EXPECT_TRUE(r.accept(batch(9, 99)).empty());    // older
  // Counter 14 after 10: three samples lost, taken from the history oldest first.
  EXPECT_EQ(r.accept(batch(14, 200)), (std::vector<PenRecord>{rec(197), rec(198), rec(199), rec(200)}));
  // One step from 14 to 15 means nothing was lost, so the seven history records are left out.
  EXPECT_EQ(r.accept(batch(15, 201)), std::vector<PenRecord>{rec(201)});

  PenReceiver far;
  far.accept(batch(10, 0));
  // From 10 to 30, 19 samples are missing and the history covers only the last seven, 293 to 299.
  auto got = far.accept(batch(30, 300));
  ASSERT_EQ(got.size(), 8u);  // all seven history records, then the new one; 12 stay lost
  EXPECT_EQ(got.front(), rec(293));
  EXPECT_EQ(got.back(), rec(300));

  PenReceiver wrap;
  wrap.accept(batch(65535, 1));
  // The step from 65535 to 0 counts as one, neither as old nor as a gap to fill.
  EXPECT_EQ(wrap.accept(batch(0, 2)), std::vector<PenRecord>{rec(2)});
}

TEST(Pen, RecordFromInput) {
  // The first three inputs are held to 0..1 and scaled to 0..65535, so 0.5 gives 32767.5 and
  // rounds to 32768. 359.6 rounds to 360 and must still wrap to 0, so rounding cannot leave a
  // value outside 0..359.
  EXPECT_EQ(PenRecord::from_input(0.5, 2.0, -1.0, -120.4, 45.6, 359.6), (PenRecord{32768, 65535, 0, -90, 46, 0}));
  EXPECT_EQ(PenRecord::from_input(0, 1, 1, 0, 0, -30), (PenRecord{0, 65535, 65535, 0, 0, 330}));
  EXPECT_EQ(PenRecord::from_input(0, 0, 0, 0, 0, 725.2), (PenRecord{0, 0, 0, 0, 0, 5}));
}

// An empty result has two meanings: the region covers practically everything, with both sides at
// 0.9995 or more here, or a value is not finite.
TEST(Region, ClampTable) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    Region in;
    std::optional<Region> out;
  };
  // Sides are held to 0.01..1 first and the position then moved so that the region fits. In the
  // row with height 2, the height becomes 1 and y therefore 0. In the first row, 0.9 moves back to
  // 1 - 0.5.
  const Case cases[] = {
      {{0.9, 0.9, 0.5, 0.5}, Region{0.5, 0.5, 0.5, 0.5}},
      {{0, 0, 1, 1}, std::nullopt},
      {{0.2, 0.2, 0.9995, 0.9995}, std::nullopt},
      {{0.2, 0.2, 0.9995, 1}, std::nullopt},
      {{0.3, 0.4, 0.001, 0.5}, Region{0.3, 0.4, 0.01, 0.5}},
      {{-1, 0.5, 0.005, 2}, Region{0, 0, 0.01, 1}},
      {{nan, 0, 0.5, 0.5}, std::nullopt},
      {{0, 0, inf, 0.5}, std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = datagram::clamp_region(c.in);
    // ASSERT ends the test on a mismatch, so past the next line both optionals hold a region and
    // can be dereferenced.
    ASSERT_EQ(got.has_value(), c.out.has_value()) << c.in.x << "," << c.in.y << "," << c.in.width;
    if (!got) continue;
    EXPECT_DOUBLE_EQ(got->x, c.out->x);
    EXPECT_DOUBLE_EQ(got->y, c.out->y);
    EXPECT_DOUBLE_EQ(got->width, c.out->width);
    EXPECT_DOUBLE_EQ(got->height, c.out->height);
  }
}

}  // namespace
}  // namespace varoproto
