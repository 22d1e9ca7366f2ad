// The small values at each end of a session: clock samples, clipboard echo suppression and
// the gamepad slots' timing rules.
#include "protocol/clipboard_sync.h"
#include "protocol/clock_sync.h"
#include "protocol/pad_slots.h"

#include <gtest/gtest.h>

#include <limits>

namespace varoproto {
namespace {

using namespace std::chrono_literals;

ClockPong pong(std::int64_t sent, std::int64_t host) { return ClockPong{0, sent, host}; }

TEST(ClockSync, SamplesAndEstimates) {
  ClockSync sync;
  EXPECT_FALSE(sync.min_round_trip());
  EXPECT_FALSE(sync.host_offset());
  EXPECT_FALSE(sync.frame_age_ms(0, 0));

  sync.add_sample(pong(1'000'000, 5'000'000), 999'999);  // sent in the client's future
  EXPECT_TRUE(sync.samples().empty());
  sync.add_sample(pong(1'000'000, 5'000'000), 1'000'400);
  EXPECT_EQ(sync.min_round_trip(), 400);
  EXPECT_EQ(sync.host_offset(), 3'999'800);
  EXPECT_DOUBLE_EQ(*sync.rtt_ms(), 0.4);

  // Overflowing sums are ignored.
  const auto max = std::numeric_limits<std::int64_t>::max();
  const auto min = std::numeric_limits<std::int64_t>::min();
  sync.add_sample(pong(min, 0), max);
  sync.add_sample(pong(0, min), 10);
  EXPECT_EQ(sync.samples().size(), 1u);

  // A frame stamped 3,999,800 µs of host time later than the client's 0 is 10 ms old at 10,000.
  EXPECT_DOUBLE_EQ(*sync.frame_age_ms(10'000, 3'999'800), 10.0);
  // Saturation instead of wrap-around.
  EXPECT_DOUBLE_EQ(*sync.frame_age_ms(max, 0), static_cast<double>(max) / 1000.0);
  EXPECT_DOUBLE_EQ(*sync.frame_age_ms(0, std::numeric_limits<std::uint64_t>::max()), static_cast<double>(min) / 1000.0);
}

TEST(ClockSync, KeepsTheNewestSixteenAndPrefersTheOldestBest) {
  ClockSync sync;
  // Round trips 100 (first, dropped later), then 500, 499, ... for 16 more.
  sync.add_sample(pong(0, 1), 100);
  for (int i = 0; i < 16; ++i) sync.add_sample(pong(0, 1000 + i), 500 - i);
  EXPECT_EQ(sync.samples().size(), 16u);
  EXPECT_EQ(sync.min_round_trip(), 485);

  ClockSync ties;
  ties.add_sample(pong(0, 1000), 200);  // offset 900
  ties.add_sample(pong(0, 2000), 200);  // offset 1900, same round trip
  EXPECT_EQ(ties.host_offset(), 900);
}

TEST(ClipboardSync, EchoSuppressionAndLimits) {
  ClipboardSync s;
  EXPECT_FALSE(s.outgoing(""));
  EXPECT_FALSE(s.outgoing(std::string(262145, 'x')));
  EXPECT_EQ(s.outgoing(std::string(262144, 'x')), std::string(262144, 'x'));
  EXPECT_FALSE(s.outgoing(std::string(262144, 'x')));  // just sent

  // Received abc: not sent back as an echo.
  EXPECT_EQ(s.incoming("abc", std::nullopt), "abc");
  EXPECT_FALSE(s.outgoing("abc"));

  // A received text equal to the local clipboard is not written but still counts as received.
  EXPECT_FALSE(s.incoming("same", "same"));
  EXPECT_EQ(s.last_received(), "same");
  EXPECT_FALSE(s.outgoing("same"));

  // Too long or empty incoming texts leave both memories alone.
  EXPECT_FALSE(s.incoming("", std::nullopt));
  EXPECT_FALSE(s.incoming(std::string(262145, 'y'), std::nullopt));
  EXPECT_EQ(s.last_received(), "same");
}

// After this side sends another text, the text it received earlier is a real change when
// the user copies it again, and must reach the peer: it is not an echo any more.
TEST(ClipboardSync, ReceivedTextCanBeSentAgainAfterAnotherCopy) {
  ClipboardSync s;
  EXPECT_EQ(s.incoming("A", std::nullopt), "A");
  EXPECT_FALSE(s.outgoing("A"));  // the immediate echo
  EXPECT_EQ(s.outgoing("B"), "B");
  EXPECT_FALSE(s.last_received());
  EXPECT_EQ(s.outgoing("A"), "A");  // copied again by the user
  EXPECT_FALSE(s.outgoing("A"));
}

TEST(PadSlots, HostSilentSlotsGoNeutralOnce) {
  PadSlots pads;
  auto& slot = pads.slots[1];
  slot.occupied = true;
  slot.last = 10s;
  slot.last_seq = 77;
  slot.state.buttons = 0x1000;

  EXPECT_TRUE(pads.stale(10s + 999ms).empty());
  EXPECT_EQ(slot.last_seq, 77);
  EXPECT_TRUE(pads.stale(9s).empty());  // a reading before the last report

  auto events = pads.stale(11s);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], (PadSlots::Event{1, PadSlots::EventKind::Changed, PadState{}}));
  EXPECT_FALSE(slot.last_seq);
  EXPECT_TRUE(slot.state.neutral());
  EXPECT_TRUE(pads.stale(20s).empty());

  // A silent slot that was already neutral gives nothing but still forgets its number.
  pads.slots[2].occupied = true;
  pads.slots[2].last = 0s;
  pads.slots[2].last_seq = 5;
  EXPECT_TRUE(pads.stale(5s).empty());
  EXPECT_FALSE(pads.slots[2].last_seq);

  auto released = pads.release_all();
  ASSERT_EQ(released.size(), 2u);
  EXPECT_EQ(released[0].slot, 1);
  EXPECT_EQ(released[1].slot, 2);
  EXPECT_EQ(released[0].kind, PadSlots::EventKind::Released);
  EXPECT_FALSE(pads.slots[1].occupied);
  EXPECT_TRUE(pads.release_all().empty());
}

TEST(PadSlots, ClientRepeatsAChangeTwiceThenEveryTenthOfASecond) {
  PadSlots pads;
  pads.slots[0].occupied = true;  // present, never sent
  auto due = pads.due(0ms);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].first, 0);

  // A change is sent at once by the caller, which owes two quick repeats.
  auto& s = pads.slots[0];
  s.state.buttons = 1;
  s.last = 1000ms;
  s.repeats = 2;
  EXPECT_TRUE(pads.due(1014ms).empty());
  EXPECT_EQ(pads.due(1015ms).size(), 1u);
  EXPECT_EQ(s.repeats, 1);
  EXPECT_TRUE(pads.due(1020ms).empty());
  EXPECT_EQ(pads.due(1030ms).size(), 1u);
  EXPECT_EQ(s.repeats, 0);
  EXPECT_TRUE(pads.due(1045ms).empty());
  EXPECT_TRUE(pads.due(1129ms).empty());
  auto periodic = pads.due(1130ms);
  ASSERT_EQ(periodic.size(), 1u);
  EXPECT_EQ(periodic[0].second.buttons, 1);
  EXPECT_TRUE(pads.due(500ms).empty());  // a clock reading before the last send counts as 0 ms
  EXPECT_TRUE(PadSlots{}.due(1h).empty());
}

TEST(Clock, NowMicrosIsTheWallClock) {
  const auto before = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  const auto now = clock::now_micros();
  const auto after = std::chrono::duration_cast<std::chrono::microseconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

}  // namespace
}  // namespace varoproto
