// The client's frame ordering on its own (frames as the stream readers hand them over, in the
// order their streams completed), and the impaired packet path that tests put under QUIC.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/async.h"
#include "base/clock.h"
#include "session_tasks.h"
#include "testkit/testkit.h"
#include "link/net/impaired_io.h"

namespace varolink {
namespace {

using namespace std::chrono_literals;
using session::kNone;
using session::ReceivedFrame;

struct Arrival {
  std::uint64_t seq;
  std::uint64_t prev;
  bool key = false;
};

ReceivedFrame received(std::uint64_t seq, std::uint64_t prev, bool key) {
  ReceivedFrame f;
  f.seq = seq;
  f.prev = prev;
  f.key = key;
  auto text = std::to_string(seq);
  f.bytes.assign(text.begin(), text.end());
  return f;
}

std::uint64_t number_of(const Bytes& body) { return std::stoull(std::string(body.begin(), body.end())); }

// Puts `arrivals` through the order and gives the sequence numbers it delivered, in order.
std::vector<std::uint64_t> order(const std::vector<Arrival>& arrivals) {
  session::FrameOrder order;
  std::vector<std::uint64_t> out;
  for (const auto& a : arrivals)
    for (const auto& body : order.add(received(a.seq, a.prev, a.key))) out.push_back(number_of(body));
  return out;
}

std::vector<Arrival> run_of(std::uint64_t first, std::uint64_t last, std::vector<std::uint64_t> keys = {}) {
  std::vector<Arrival> out;
  for (auto s = first; s <= last; ++s) {
    out.push_back({s, s - 1, std::find(keys.begin(), keys.end(), s) != keys.end()});
  }
  return out;
}

std::vector<std::uint64_t> range(std::uint64_t first, std::uint64_t last) {
  std::vector<std::uint64_t> out;
  for (auto s = first; s <= last; ++s) out.push_back(s);
  return out;
}

template <class T>
std::vector<T> join(std::initializer_list<std::vector<T>> parts) {
  std::vector<T> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(SessionOrder, DeliversInTheHostsOrderAndResumesAtKeyFrames) {
  const Arrival first{0, kNone, true};
  // Frame 1 never arrives; 2..34 are held until the 33rd, then delivery skips ahead to the
  // next key frame (10).
  auto lost_one = join<Arrival>({{first}, run_of(2, 34, {10, 20})});
  struct Case {
    const char* name;
    std::vector<Arrival> arrivals;
    std::vector<std::uint64_t> delivered;
  };
  std::vector<Case> cases = {
      {"streams complete out of order", {first, {3, 2}, {1, 0}, {2, 1}}, {0, 1, 2, 3}},
      {"a first frame that is no key frame is dropped", {{0, kNone}, {1, 0}, {2, 1, true}, {3, 2}}, {2, 3}},
      {"after frames the host refused, only a key frame goes on", {first, {3, 0}, {4, 3}, {5, 4, true}, {6, 5}},
       {0, 5, 6}},
      {"a repeated frame replaces the waiting one", {first, {2, 1}, {2, 1}, {1, 0}}, {0, 1, 2}},
      {"a lost frame holds 32 frames, the 33rd skips to a key frame", lost_one, join<std::uint64_t>({{0}, range(10, 34)})},
      {"fewer than 33 held frames wait", join<Arrival>({{first}, run_of(2, 33, {10})}), {0}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(order(c.arrivals), c.delivered);
  }
}

// A frame that arrives after delivery skipped past it is dropped on arrival. Kept waiting, it
// would pull delivery back to itself at the next skip: the skip is spent on it (a second
// freeze) and, being a key frame, it would even reach the decoder after newer pictures.
TEST(SessionOrder, LateFrameAfterSkipIsDroppedNotAwaited) {
  const Arrival first{0, kNone, true};
  auto arrivals = join<Arrival>({{first},
                                 run_of(2, 34, {10}),  // frame 1 lost: skip to 10
                                 {{1, 0, true}},       // frame 1 comes late
                                 run_of(36, 68, {40})});  // frame 35 lost: 33 held, skip to 40
  EXPECT_EQ(order(arrivals), join<std::uint64_t>({{0}, range(10, 34), range(40, 68)}));
}

// Stream readers finishing at once on four threads, eight at a time in a shuffled order,
// deliver through one another into an inbox of four places that another thread drains: every
// frame arrives once, in the host's order (a claim let go while another reader added a frame
// would strand that frame).
TEST(SessionOrder, ReadersDeliverThroughEachOtherInOrder) {
  constexpr std::uint64_t kCount = 400;
  constexpr std::uint64_t kAtOnce = 8;  // well within what the order waits for
  varo::Runtime rt(4, "varopane-test");
  varo::Channel<Inbound> inbox(4);
  std::vector<std::uint64_t> got;
  std::thread drain([&] {
    while (got.size() < kCount) {
      auto item = inbox.receive_blocking_for(20s);
      if (!item) return;
      auto* frame = std::get_if<Inbound::Frame>(&item->item);
      if (frame) got.push_back(number_of(frame->bytes));
    }
  });
  auto delivery = std::make_shared<session::FrameDelivery>(std::make_shared<session::SenderGroup<Inbound>>(inbox));
  std::mt19937 random(7);
  for (std::uint64_t at = 0; at < kCount; at += kAtOnce) {
    std::vector<std::uint64_t> seqs(kAtOnce);
    std::iota(seqs.begin(), seqs.end(), at);
    std::shuffle(seqs.begin(), seqs.end(), random);
    std::vector<varo::Task<void>> readers;
    for (auto seq : seqs)
      readers.push_back(varo::spawn(rt.executor(), session::deliver_frame(delivery, received(seq, seq == 0 ? kNone : seq - 1, seq == 0))));
    for (auto& r : readers) EXPECT_TRUE(r.join_blocking_for(20s)) << "a reader did not return";
  }
  delivery.reset();
  drain.join();
  std::vector<std::uint64_t> all(kCount);
  std::iota(all.begin(), all.end(), 0);
  EXPECT_EQ(got, all);
  EXPECT_FALSE(inbox.try_receive().has_value());
  EXPECT_TRUE(inbox.is_closed());  // the readers' share of the sender was the last one
}

// Once nobody reads the inbox, frames are dropped as they come rather than kept for ever.
TEST(SessionOrder, FramesForAnInboxNobodyReadsAreDropped) {
  varo::Runtime rt(2, "varopane-test");
  varo::Channel<Inbound> inbox(4);
  auto delivery = std::make_shared<session::FrameDelivery>(std::make_shared<session::SenderGroup<Inbound>>(inbox));
  inbox.close();
  for (std::uint64_t seq = 0; seq < 20; ++seq) {
    auto reader = varo::spawn(rt.executor(), session::deliver_frame(delivery, received(seq, seq == 0 ? kNone : seq - 1, true)));
    ASSERT_TRUE(reader.join_blocking_for(20s));
  }
  std::lock_guard lk(delivery->mu);
  EXPECT_TRUE(delivery->ready.empty());
  EXPECT_TRUE(delivery->unread);
}

// Records what the impaired path hands on, in order.
class RecordingIo : public PacketIo {
 public:
  SocketAddress local_address() const override { return {}; }
  SendStatus try_send(const SocketAddress&, std::span<const uint8_t> contents, std::optional<size_t>) override {
    std::lock_guard lk(mu_);
    sent_.push_back(contents[0]);
    return SendStatus::Sent;
  }
  void wake_when_writable(std::function<void()> waker) override { waker(); }
  std::optional<ReceivedPacket> try_receive() override { return std::nullopt; }
  void wake_when_readable(std::function<void()>) override {}
  std::vector<uint8_t> sent() {
    std::lock_guard lk(mu_);
    return sent_;
  }

 private:
  std::mutex mu_;
  std::vector<uint8_t> sent_;
};

TEST(ImpairedIo, DelaysDropsAndReordersOnTheGivenClock) {
  // The clock outlives the runtime: the pump task may still wake on it while the runtime stops.
  varo::VirtualClock clock;
  varo::Runtime rt(2, "varopane-test");
  auto inner = std::make_shared<RecordingIo>();
  Impairments im;
  im.delay = 10ms;
  im.jitter = 2ms;
  im.loss = 0.1;
  im.reorder = 0.2;
  im.reorder_delay = 5ms;
  ImpairedIo io(rt.executor(), inner, im, 3, clock);
  for (uint8_t i = 0; i < 200; ++i) {
    const uint8_t b[1] = {i};
    EXPECT_EQ(io.try_send({}, b), SendStatus::Sent);
  }
  EXPECT_TRUE(inner->sent().empty());  // nothing is due before the delay
  clock.advance(50ms);
  ASSERT_TRUE(varo::testkit::wait_until([&] { return inner->sent().size() + io.counts().dropped == 200; }));
  auto sent = inner->sent();
  auto counts = io.counts();
  EXPECT_EQ(counts.sent, sent.size());
  EXPECT_GT(counts.dropped, 5u);
  EXPECT_LT(counts.dropped, 40u);
  EXPECT_GT(counts.held_back, 15u);
  size_t overtaken = 0;
  for (size_t i = 1; i < sent.size(); ++i) overtaken += sent[i] < sent[i - 1];
  EXPECT_GT(overtaken, 5u);

  // Without impairments packets go straight through, in order.
  io.set({});
  const uint8_t b[1] = {250};
  io.try_send({}, b);
  EXPECT_EQ(inner->sent().back(), 250);
}

}  // namespace
}  // namespace varolink
