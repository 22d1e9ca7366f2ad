// The pen driven from several threads at once, as the session's control loop, datagram
// dispatch and timers drive it, beside pointer moves and display changes. Also run under
// ThreadSanitizer, which reports the pen lock and the state lock taken in two orders.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/clock.h"
#include "host/input/input.h"

namespace varopane::host {
namespace {

HostDisplay display(int32_t left) {
  HostDisplay d;
  d.id = left ? 2 : 1;
  d.left = left;
  d.right = left + 1920;
  d.bottom = 1080;
  return d;
}

TEST(PenThreads, FramesGoToOneDeviceAtATimeWhileEverythingRunsAtOnce) {
  auto pens = std::make_shared<varoplatform::SimPenDevices>();
  auto sink = std::make_shared<varoplatform::SimInputSink>();
  sink->set_virtual_screen({0, 0, 3840, 1080});
  input::install_pen_devices(pens);
  input::install_sink(sink);
  {
    InputInjector inj(InputMode::inject, 1.5, display(0), varo::real_clock());
    ASSERT_TRUE(inj.set_pen_offered(true));
    constexpr int kRounds = 300, kOffers = 20;
    std::vector<std::thread> threads;
    threads.emplace_back([&] {  // the control loop's states
      for (int i = 0; i < kRounds; ++i) {
        varoproto::PenState p;
        p.x = uint16_t(i * 200), p.y = uint16_t(65535 - i * 200), p.pressure = uint16_t(i * 100);
        p.inRange = i % 5 != 4, p.contact = i % 2, p.eraser = i % 7 == 3, p.barrel = i % 3 == 0;
        inj.pen_state(p);
      }
    });
    threads.emplace_back([&] {  // datagrams
      for (int i = 0; i < kRounds; ++i) {
        varoproto::PenRecord r;
        r.x = uint16_t(i * 211), r.y = uint16_t(i * 97), r.pressure = 40000;
        inj.pen_sample(uint16_t(i + 1), r);
      }
    });
    threads.emplace_back([&] {  // the 100 ms timer, faster
      for (int i = 0; i < kRounds; ++i) inj.repeat_pen();
    });
    threads.emplace_back([&] {  // the pointer and the display it is on
      for (int i = 0; i < kRounds; ++i) {
        inj.move_pointer(3, -2);
        if (i % 50 == 0) inj.set_display(display(i % 100 ? 1920 : 0), false);
        (void)inj.tracked_pointer();
      }
    });
    threads.emplace_back([&] {  // hellos offering the pen again
      for (int i = 0; i < kOffers; ++i) {
        inj.set_pen_offered(true);
        std::this_thread::yield();
      }
    });
    for (auto& t : threads) t.join();
    EXPECT_EQ(pens->created(), 1 + kOffers);
    EXPECT_EQ(pens->destroyed(), kOffers);
    inj.release_all();
  }
  EXPECT_EQ(pens->destroyed(), pens->created()) << "every device made is destroyed";
  int device = 0;
  const auto frames = pens->frames();
  EXPECT_FALSE(frames.empty());
  for (const auto& [number, f] : frames) {
    EXPECT_GE(number, device) << "a device's frames all come before the next device's";
    device = number;
    EXPECT_TRUE(f.x >= 0 && f.x < 3840 && f.y >= 0 && f.y < 1080) << f.x << "," << f.y;
    EXPECT_LE(f.pressure, 1024u);
  }
  input::install_pen_devices(nullptr);
  input::install_sink(nullptr);
}

}  // namespace
}  // namespace varopane::host