// The stream switch: merged generations, supersession, outcomes, put-backs and closing.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "host/picture/switching.h"

namespace varopane::host {
namespace {

// Each flag is the lowest bit of its own byte (bits 0, 8 and 16), so requests can be combined with
// a bitwise or.
constexpr uint32_t kStream = 1, kRebuild = 256, kDisplay = 65536;

TEST(StreamSwitch, FlagsPackOnePerByte) {
  EXPECT_EQ(StreamRequest::unpack(0), (StreamRequest{false, false, false}));
  // 257 is 256 + 1, and 65793 is 65536 + 256 + 1.
  EXPECT_EQ(StreamRequest::unpack(257), (StreamRequest{true, true, false}));
  EXPECT_EQ(StreamRequest::unpack(65793), (StreamRequest{true, true, true}));
  // Other bits are ignored.
  EXPECT_EQ(StreamRequest::unpack(0xFEFEFEFE), (StreamRequest{false, false, false}));
  // Packing gives back the same number, so flags survive the round trip.
  EXPECT_EQ(StreamRequest::unpack(65536).pack(), 65536u);
}

TEST(StreamSwitch, RequestsWhileBusyMergeIntoTheNewest) {
  StreamSwitch sw;
  EXPECT_EQ(sw.generation(), 0u);
  EXPECT_EQ(sw.request(kDisplay), 1u);
  EXPECT_EQ(sw.request(kStream | kRebuild), 2u);
  EXPECT_EQ(sw.request(kDisplay), 3u);
  EXPECT_TRUE(sw.pending());
  auto taken = sw.wait_request();
  ASSERT_TRUE(taken);
  // One wait takes all three requests: the generation is the newest, and the flags are the union
  // of 65536, 257 and 65536.
  EXPECT_EQ(taken->generation, 3u);
  EXPECT_EQ(taken->flags, (StreamRequest{true, true, true}));

  // Finishing generation 3 also settles 1 and 2, which were merged into it.
  sw.finish(3, StreamOutcome::ok);
  EXPECT_FALSE(sw.pending());
  // A further wait blocks until the next request.
  auto waiting = std::async(std::launch::async, [&] { return sw.wait_request(); });
  // The timeout shows the thread is really blocked. A request without flags is still enough to
  // wake it, and its empty flags show that taking a request clears the merged ones.
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_EQ(sw.request(0), 4u);
  auto next = waiting.get();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->generation, 4u);
  EXPECT_EQ(next->flags, (StreamRequest{}));
}

TEST(StreamSwitch, OnlyStreamRequestsSupersede) {
  StreamSwitch sw;
  uint64_t g = sw.request(kStream);
  EXPECT_FALSE(sw.superseded(g));
  sw.request(kDisplay);
  sw.request(0);
  // The generation is now 3, yet the work on generation 1 stays valid because neither newer
  // request asked for a stream.
  EXPECT_FALSE(sw.superseded(g));
  sw.request(kStream | kRebuild);
  EXPECT_TRUE(sw.superseded(g));
  sw.close();
  // After closing, even the newest generation counts as superseded, though no later request
  // exists.
  EXPECT_TRUE(sw.superseded(sw.generation()));
}

TEST(StreamSwitch, OutcomesComeFromTheNewestFinishedStreamRequest) {
  StreamSwitch sw;
  // Waiting for generation 0 returns at once: false while no stream was ever built.
  EXPECT_FALSE(sw.wait_done(0));
  uint64_t a = sw.request(kStream);
  sw.finish(a, StreamOutcome::ok);
  EXPECT_TRUE(sw.wait_done(a));
  EXPECT_TRUE(sw.wait_done(0));
  uint64_t b = sw.request(kDisplay);
  // No outcome means the generation is handled but the last stream result stands, here the ok from
  // a.
  sw.finish(b, std::nullopt);
  EXPECT_TRUE(sw.wait_done(b)) << "a request without stream keeps the last outcome";
  uint64_t c = sw.request(kStream);
  sw.finish(c, StreamOutcome::failed);
  EXPECT_FALSE(sw.wait_done(c));
  // A lower generation never moves handled back.
  sw.finish(a, std::nullopt);
  // Generation 3 stays the handled one after the late finish for 1. Had it moved back, the switch
  // would be pending again.
  EXPECT_FALSE(sw.pending());
}

TEST(StreamSwitch, PutBackIsTakenAgainAtOnce) {
  StreamSwitch sw;
  sw.request(kStream | kRebuild);
  auto first = sw.wait_request();
  ASSERT_TRUE(first);
  sw.request(kDisplay);
  // The display request arrived after the first take, so the returned flags must merge with it and
  // not overwrite it. Putting back makes no new generation, hence 2 below.
  sw.put_back(first->flags);
  auto again = sw.wait_request();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->generation, 2u);
  EXPECT_EQ(again->flags, (StreamRequest{true, true, true}));
}

TEST(StreamSwitch, ClosingEndsEveryWait) {
  StreamSwitch sw;
  auto server = std::async(std::launch::async, [&] { return sw.wait_request(); });
  uint64_t g = 0;
  auto handler = std::async(std::launch::async, [&] {
    // Waits for a generation that is never handled.
    return sw.wait_done(5);
  });
  // Gives both threads time to block before the close. The expected results are the same if one
  // starts late, since a closed switch ends both kinds of wait at once.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  sw.close();
  EXPECT_FALSE(server.get().has_value());
  EXPECT_FALSE(handler.get());
  // Closed: a wait for a request returns none even with requests pending.
  g = sw.request(kStream);
  // A request after closing is still numbered and counted as pending, but it is not handed out, so
  // waiting for its outcome returns false instead of blocking.
  EXPECT_TRUE(sw.pending());
  EXPECT_FALSE(sw.wait_request().has_value());
  EXPECT_FALSE(sw.wait_done(g));
}

}  // namespace
}  // namespace varopane::host
