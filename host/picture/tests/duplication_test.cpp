// The capture thread on a simulated desktop and a virtual clock: what each picture's outcome
// is, the repeat test at low rates, the pool and the 45-failure rule, the retry pauses, and
// a capture that retries in the background still stopping when its handle goes.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "base/log.h"
#include "collected.h"
#include "host/picture/duplication.h"
#include "platform/x11/sim_display_capture.h"
#include "platform/core/sim_graphics.h"
#include "testkit/testkit.h"

namespace varopane::host {
namespace {

using namespace std::chrono_literals;
using varo::testkit::wait_until;
using varoplatform::SimDisplayCapture;
using varoplatform::SimImage;
using varoplatform::SimStep;

using Pictures = test::Collected<Picture>;

// First luma byte of a memory picture.
uint8_t luma(const Picture& p) { return std::get<std::vector<uint8_t>>(p.pixels).at(0); }

struct Rig {
  varo::VirtualClock clock;
  std::shared_ptr<SimDisplayCapture> desk = std::make_shared<SimDisplayCapture>(clock);
  std::shared_ptr<Pictures> pictures = std::make_shared<Pictures>();

  Rig() {
    varoplatform::DisplayOutput o;
    o.right = 128;
    o.bottom = 64;
    o.name = "sim";
    desk->add_output(o);
  }
  CaptureStart start(uint32_t fps) {
    CaptureStart s;
    s.displays = desk;
    s.clock = &clock;
    s.display.id = 7;
    s.output = [p = pictures](Picture pic) { p->add(std::move(pic)); };
    s.width = 64;
    s.height = 64;
    s.frame_rate = fps;
    return s;
  }
  // Runs until the script is played and virtual time has moved on by `settle`.
  void play(std::chrono::milliseconds settle = 200ms) {
    ASSERT_TRUE(wait_until([&] { return desk->steps_left() == 0; }));
    auto end = clock.now() + settle;
    ASSERT_TRUE(wait_until([&] { return clock.now() >= end; }));
  }
};

std::shared_ptr<SimImage> grey(uint8_t v) { return SimImage::solid(128, 64, v, v, v); }

TEST(CaptureLoop, OutcomesFollowThePacer) {
  Rig rig;
  rig.desk->set_desktop(grey(10));
  // At 60 fps the pacer grants 66 pictures a second and two at once after a pause.
  rig.desk->script({SimStep::picture(1ms, grey(40)), SimStep::picture(1ms, grey(70)),
                    SimStep::picture(8ms, grey(100)), SimStep::picture(19ms, grey(130)),
                    SimStep::picture(1800us, grey(160))});
  auto started = capture::start_capture_thread(rig.start(60));
  ASSERT_TRUE(started.ok()) << started.error().text();
  ASSERT_FALSE(started->retrying);
  rig.play();
  auto stats = capture::take_stats(started->thread);
  auto pics = rig.pictures->take();
  // 10 and 40 at once; 70 replaced by 100 before its turn, which then goes at its turn; 130
  // waits and 160 arrives after the turn came, so it goes as the newer one.
  ASSERT_EQ(pics.size(), 4u);
  EXPECT_EQ(stats.changes, 6u);
  EXPECT_EQ(stats.outcomes[size_t(Outcome::at_once)].count, 2u);
  EXPECT_EQ(stats.outcomes[size_t(Outcome::at_turn)].count, 1u);
  EXPECT_EQ(stats.outcomes[size_t(Outcome::newer)].count, 1u);
  std::vector<int> y;
  for (auto& p : pics) y.push_back(luma(p));
  // BT.709 studio levels: 16 + 219 * v / 255.
  auto level = [](int v) { return 16 + (219 * v + 127) / 255; };
  for (auto [got, want] : {std::pair{y[0], level(10)}, {y[1], level(40)}, {y[2], level(100)}, {y[3], level(160)}})
    EXPECT_NEAR(got, want, 2);
  EXPECT_EQ(std::get<std::vector<uint8_t>>(pics[0].pixels).size(), 64u * 64 * 3 / 2);
}

TEST(CaptureLoop, BusyEncoderHoldsPicturesAtTheCaptureAndTheNewestGoes) {
  Rig rig;
  rig.desk->set_desktop(grey(10));
  // The encoder is busy for the first 40 ms: the changes in that time are skipped here, and the
  // desktop as it is just before the encoder's turn goes as one picture.
  auto start = rig.start(60);
  auto t0 = rig.clock.now();
  start.encoder_free_in = [&clock = rig.clock, t0] {
    auto busy = std::chrono::duration_cast<std::chrono::microseconds>(40ms - (clock.now() - t0));
    return std::max(busy, std::chrono::microseconds(0));
  };
  rig.desk->script({SimStep::picture(1ms, grey(40)), SimStep::picture(10ms, grey(70)),
                    SimStep::picture(10ms, grey(100)), SimStep::picture(40ms, grey(130))});
  auto started = capture::start_capture_thread(std::move(start));
  ASSERT_TRUE(started.ok()) << started.error().text();
  rig.play();
  auto pics = rig.pictures->take();
  ASSERT_EQ(pics.size(), 2u);
  auto level = [](int v) { return 16 + (219 * v + 127) / 255; };
  EXPECT_NEAR(luma(pics[0]), level(100), 2);
  EXPECT_NEAR(luma(pics[1]), level(130), 2);
  // Converted after the last change in the busy time, before the next one.
  EXPECT_GE(pics[0].captured_at - t0, 21ms);
  EXPECT_LT(pics[0].captured_at - t0, 61ms);
}

TEST(CaptureLoop, EncoderFreeBeforeItsEstimateGetsTheHeldPictureAtOnce) {
  Rig rig;
  rig.desk->set_desktop(grey(10));
  // The encoder's estimate says 40 ms, but it is done at 25: the held picture goes then, not at
  // the estimate, and not at the next change (60 ms later). Meanwhile the capture sleeps and
  // asks about once a millisecond, not in a spin.
  auto start = rig.start(60);
  auto t0 = rig.clock.now();
  auto asked = std::make_shared<std::atomic<int>>(0);
  start.encoder_free_in = [&clock = rig.clock, t0, asked] {
    auto since = clock.now() - t0;
    if (since < 25ms) ++*asked;
    if (since >= 25ms) return std::chrono::microseconds(0);
    return std::chrono::duration_cast<std::chrono::microseconds>(40ms - since);
  };
  rig.desk->script({SimStep::picture(1ms, grey(40)), SimStep::picture(10ms, grey(70)),
                    SimStep::picture(60ms, grey(130))});
  auto started = capture::start_capture_thread(std::move(start));
  ASSERT_TRUE(started.ok()) << started.error().text();
  rig.play();
  auto pics = rig.pictures->take();
  ASSERT_EQ(pics.size(), 2u);
  auto level = [](int v) { return 16 + (219 * v + 127) / 255; };
  EXPECT_NEAR(luma(pics[0]), level(70), 2);
  EXPECT_NEAR(luma(pics[1]), level(130), 2);
  EXPECT_GE(pics[0].captured_at - t0, 25ms);
  EXPECT_LT(pics[0].captured_at - t0, 28ms);
  EXPECT_GE(asked->load(), 10);
  EXPECT_LE(asked->load(), 50);
}

// A region change on a still desktop is due at once, with no new image pending: held for the
// busy encoder, it sleeps between its questions as a held new image does, and goes once the
// encoder's estimate has run out.
TEST(CaptureLoop, RegionChangeHeldForABusyEncoderSleepsBetweenItsQuestions) {
  Rig rig;
  rig.desk->set_desktop(grey(10));
  auto start = rig.start(60);
  struct Busy {
    std::atomic<bool> armed = false;
    std::atomic<varo::Clock::time_point> from{};
    std::atomic<int> asked = 0;
  };
  auto busy = std::make_shared<Busy>();
  start.encoder_free_in = [&clock = rig.clock, busy] {
    if (!busy->armed) return std::chrono::microseconds(0);
    auto since = clock.now() - busy->from.load();
    // A capture that asks in a spin is let go after a bounded number of questions, so that
    // the count below fails rather than the test hanging.
    if (since >= 40ms || ++busy->asked > 2000) return std::chrono::microseconds(0);
    return std::chrono::duration_cast<std::chrono::microseconds>(40ms - since);
  };
  auto started = capture::start_capture_thread(std::move(start));
  ASSERT_TRUE(started.ok()) << started.error().text();
  ASSERT_TRUE(wait_until([&] { return rig.pictures->size() == 1; }));
  auto t0 = rig.clock.now();
  busy->from = t0;
  busy->armed = true;
  capture::set_region(started->thread, varoproto::Region{0.5, 0, 0.5, 1});
  ASSERT_TRUE(wait_until([&] { return rig.pictures->size() == 2; }));
  auto pics = rig.pictures->take();
  EXPECT_GE(pics[1].captured_at - t0, 35ms);
  EXPECT_LT(pics[1].captured_at - t0, 45ms);
  // About once a virtual millisecond for 40 ms; a spin asks every 100 us of virtual time.
  EXPECT_GE(busy->asked.load(), 10);
  EXPECT_LE(busy->asked.load(), 60);
  EXPECT_EQ(capture::take_stats(started->thread).outcomes[size_t(Outcome::again)].count, 1u);
}

TEST(CaptureLoop, TheCapturesWakeIsWithTheEncoderWhileItRunsAndGoneWhenItStops) {
  Rig rig;
  rig.desk->set_desktop(grey(10));
  struct Hooks {
    std::mutex mu;
    std::vector<std::pair<const void*, bool>> set;  // owner, and whether a hook was set
  };
  auto hooks = std::make_shared<Hooks>();
  auto start = rig.start(60);
  start.encoder_on_free = [hooks](const void* owner, std::function<void()> hook) {
    std::lock_guard lk(hooks->mu);
    hooks->set.emplace_back(owner, bool(hook));
  };
  {
    auto started = capture::start_capture_thread(std::move(start));
    ASSERT_TRUE(started.ok()) << started.error().text();
    ASSERT_TRUE(wait_until([&] { return rig.pictures->size() == 1; }));
    std::lock_guard lk(hooks->mu);
    ASSERT_EQ(hooks->set.size(), 1u);
    EXPECT_TRUE(hooks->set[0].second);
  }
  // The thread is gone with its handle, and took its wake away first: the encoder never calls
  // into a duplication that no longer exists.
  std::lock_guard lk(hooks->mu);
  ASSERT_EQ(hooks->set.size(), 2u);
  EXPECT_EQ(hooks->set[1].first, hooks->set[0].first);
  EXPECT_FALSE(hooks->set[1].second);
}

TEST(CaptureLoop, StillDesktopSendsNothingUntilTheRegionChanges) {
  Rig rig;
  auto halves = std::make_shared<SimImage>(*grey(0));
  // Left half black, right half white.
  for (size_t i = 0; i < halves->bytes.size(); i += 4)
    if ((i / 4) % 128 >= 64) std::fill_n(halves->bytes.begin() + long(i), 3, 255);
  rig.desk->set_desktop(halves);
  auto started = capture::start_capture_thread(rig.start(60));
  ASSERT_TRUE(started.ok());
  rig.play(500ms);
  EXPECT_EQ(rig.pictures->size(), 1u);
  capture::set_region(started->thread, varoproto::Region{0.5, 0, 0.5, 1});
  ASSERT_TRUE(wait_until([&] { return rig.pictures->size() == 2; }));
  rig.play(300ms);
  auto pics = rig.pictures->take();
  ASSERT_EQ(pics.size(), 2u);
  EXPECT_NEAR(luma(pics[0]), 16, 2);
  EXPECT_NEAR(luma(pics[1]), 235, 2);  // the right half fills the picture
  auto stats = capture::take_stats(started->thread);
  EXPECT_EQ(stats.outcomes[size_t(Outcome::again)].count, 1u);
  EXPECT_EQ(stats.outcomes[size_t(Outcome::at_once)].count, 1u);
}

TEST(CaptureLoop, RepeatedImagesAtLowRatesGoOutStaleAfterFiftyMilliseconds) {
  Rig rig;
  rig.desk->set_desktop(grey(0));
  std::vector<SimStep> steps;
  for (int i = 1; i < 8; ++i) steps.push_back(SimStep::picture(20ms, grey(uint8_t(20 * i))));
  // Eight updates with the same rows: the first seven still count as changes, since fewer than
  // eight identical ones were seen; the eighth is a repeat; so is one after a pause.
  for (int i = 0; i < 8; ++i) steps.push_back(SimStep::picture(20ms, grey(140)));
  auto last = SimStep::picture(60ms, grey(140));
  last.age = 0ms;
  steps.push_back(last);
  rig.desk->script(steps);
  auto started = capture::start_capture_thread(rig.start(30));
  ASSERT_TRUE(started.ok());
  rig.play(300ms);
  auto stats = capture::take_stats(started->thread);
  EXPECT_EQ(stats.changes, 15u);
  EXPECT_EQ(stats.repeats, 2u);
  ASSERT_EQ(stats.outcomes[size_t(Outcome::stale)].count, 1u);
  // Its age counts from its own presentation, 50 ms before it went.
  EXPECT_NEAR(stats.outcomes[size_t(Outcome::stale)].total_ms, 50.0, 1.0);
  uint32_t sent = 0;
  for (auto& o : stats.outcomes) sent += o.count;
  EXPECT_EQ(sent, rig.pictures->size());
}

TEST(CaptureLoop, LowRatesHoldAPictureForTheNextChange) {
  Rig rig;
  rig.desk->set_desktop(grey(0));
  // Changes every 10 ms, far faster than 30 pictures a second: a picture due just after a
  // change waits a little for the next one, which then goes as the newer one. The last change
  // comes 2 ms later, just before its turn; no change follows, so the held picture goes when
  // the stretched wait runs out.
  std::vector<SimStep> steps;
  for (int i = 1; i <= 19; ++i) steps.push_back(SimStep::picture(10ms, grey(uint8_t(10 * i))));
  steps.push_back(SimStep::picture(2ms, grey(200)));
  rig.desk->script(steps);
  auto started = capture::start_capture_thread(rig.start(30));
  ASSERT_TRUE(started.ok());
  rig.play();
  auto stats = capture::take_stats(started->thread);
  auto pics = rig.pictures->take();
  EXPECT_EQ(stats.changes, 21u);
  EXPECT_GE(stats.outcomes[size_t(Outcome::newer)].count, 1u);
  EXPECT_EQ(stats.outcomes[size_t(Outcome::kept)].count, 1u);
  uint32_t sent = 0;
  for (auto& o : stats.outcomes) sent += o.count;
  ASSERT_EQ(sent, pics.size());
  EXPECT_NEAR(luma(pics.back()), 16 + 219 * 200 / 255, 2);
}

TEST(CaptureLoop, HighRatesNeverJudgeImagesIdentical) {
  Rig rig;
  rig.desk->set_desktop(grey(0));
  std::vector<SimStep> steps;
  for (int i = 0; i < 20; ++i) steps.push_back(SimStep::picture(20ms, grey(9)));
  rig.desk->script(steps);
  auto started = capture::start_capture_thread(rig.start(31));
  ASSERT_TRUE(started.ok());
  rig.play();
  auto stats = capture::take_stats(started->thread);
  EXPECT_EQ(stats.changes, 21u);
  EXPECT_EQ(stats.repeats, 0u);
  EXPECT_EQ(stats.outcomes[size_t(Outcome::stale)].count + stats.outcomes[size_t(Outcome::kept)].count, 0u);
}

TEST(CaptureLoop, FullPoolLeavesPicturesOutAndSetsGpuFailedAfter45) {
  Rig rig;
  varoplatform::SimGraphics graphics;
  auto index = graphics.add_adapter("Sim GPU", {0, 1});
  auto adapter = graphics.adapter(index);
  ASSERT_TRUE(adapter.ok());
  auto device = graphics.create_device(*adapter);
  ASSERT_TRUE(device.ok());
  auto start = rig.start(60);
  start.encoder_device = std::make_shared<SharedDevice>(SharedDevice{"Sim GPU", *device, {0, 1}});
  rig.desk->set_desktop(grey(0));
  std::vector<SimStep> steps;
  for (int i = 1; i < 60; ++i) steps.push_back(SimStep::picture(20ms, grey(uint8_t(i * 4))));
  rig.desk->script(steps);
  varo::log::Capture log;
  auto started = capture::start_capture_thread(std::move(start));
  ASSERT_TRUE(started.ok());
  rig.play();
  // The output keeps every picture, so the encoder "holds" all eight textures.
  auto pics = rig.pictures->take();
  ASSERT_EQ(pics.size(), 8u);
  for (auto& p : pics) ASSERT_TRUE(std::holds_alternative<std::shared_ptr<varoplatform::Texture>>(p.pixels));
  EXPECT_TRUE(log.has("capture: the encoder holds all 8 frames it was given; 1 left out so far"));
  EXPECT_TRUE(log.has("capture: the encoder holds all 8 frames it was given; 32 left out so far"));
  EXPECT_EQ(log.count("frames it was given"), 6u);  // 1, 2, 4, 8, 16, 32 of 52
  EXPECT_TRUE(started->thread.cells()->gpu_failed.load());
  // The textures hold the converted pictures.
  auto bytes = std::get<std::shared_ptr<varoplatform::Texture>>(pics[3].pixels)->read();
  ASSERT_TRUE(bytes.ok());
  EXPECT_NEAR(bytes->at(0), 16 + 219 * 12 / 255, 2);
}

TEST(CaptureLoop, FailedRebuildKeepsCopyAndConversionOfOneSize) {
  Rig rig;
  rig.desk->set_desktop(grey(200));
  // A 16-bit float image cannot be prepared for an SDR stream: the old copy must stay whole.
  rig.desk->script({SimStep::picture(30ms, SimImage::solid_hdr(256, 64, 1, 1, 1))});
  varo::log::Capture log;
  auto started = capture::start_capture_thread(rig.start(60));
  ASSERT_TRUE(started.ok());
  rig.play();
  EXPECT_TRUE(log.has("capture: could not copy the desktop: a desktop in 16-bit floats needs an HDR stream"));
  capture::set_region(started->thread, std::nullopt);
  ASSERT_TRUE(wait_until([&] { return rig.pictures->size() == 2; }));
  rig.desk->script({SimStep::picture(10ms, SimImage::solid(256, 64, 50, 50, 50))});
  rig.play();
  auto pics = rig.pictures->take();
  ASSERT_EQ(pics.size(), 3u);
  EXPECT_NEAR(luma(pics[1]), 16 + 219 * 200 / 255, 2);  // the old image again
  EXPECT_NEAR(luma(pics[2]), 16 + 219 * 50 / 255, 2);
}

TEST(CaptureLoop, HdrPicturesAreP010WithPqLevels) {
  Rig rig;
  rig.desk->allow_hdr(true);
  // 1.25 is 100 nits, whose PQ signal is 0.5081.
  rig.desk->set_desktop(SimImage::solid_hdr(128, 64, 1.25f, 1.25f, 1.25f));
  auto start = rig.start(60);
  start.hdr = true;
  auto started = capture::start_capture_thread(std::move(start));
  ASSERT_TRUE(started.ok()) << started.error().text();
  ASSERT_TRUE(wait_until([&] { return rig.pictures->size() == 1; }));
  auto pics = rig.pictures->take();
  auto& bytes = std::get<std::vector<uint8_t>>(pics[0].pixels);
  ASSERT_EQ(bytes.size(), 64u * 64 * 3);
  uint16_t y = uint16_t(bytes[0] | bytes[1] << 8), cb = uint16_t(bytes[64 * 64 * 2] | bytes[64 * 64 * 2 + 1] << 8);
  EXPECT_EQ(y & 0x3f, 0);
  EXPECT_NEAR(y >> 6, 64 + 876 * 0.5081, 2);
  EXPECT_NEAR(cb >> 6, 512, 1);
}

TEST(CaptureThreadStart, FirstSetUpFailuresAreAnswered) {
  struct Case {
    const char* name;
    bool gone;
    bool superseded;
    bool hdr;
    const char* error;
  };
  for (auto c : {Case{"gone", true, false, false, "the display is gone"},
                 Case{"superseded", true, true, false, "given up: not wanted any more: the display is gone"},
                 Case{"hdr", false, false, true,
                      "the display cannot be duplicated in HDR: not available: no HDR surfaces"}}) {
    Rig rig;
    if (c.gone) rig.desk->set_present(0, false);
    auto start = rig.start(60);
    start.hdr = c.hdr;
    start.keep_trying = true;
    if (c.superseded) start.superseded = [] { return true; };
    if (!c.superseded) start.keep_trying = false;
    auto started = capture::start_capture_thread(std::move(start));
    ASSERT_FALSE(started.ok()) << c.name;
    EXPECT_EQ(started.error().text(), c.error) << c.name;
  }
}

TEST(CaptureThreadStart, RemovedEncoderDeviceFailsSetUp) {
  Rig rig;
  varoplatform::SimGraphics graphics;
  auto index = graphics.add_adapter("Sim GPU", {0, 1});
  auto device = graphics.create_device(*graphics.adapter(index));
  ASSERT_TRUE(device.ok());
  graphics.lose_devices(index);
  auto start = rig.start(60);
  start.encoder_device = std::make_shared<SharedDevice>(SharedDevice{"Sim GPU", *device, {0, 1}});
  auto started = capture::start_capture_thread(std::move(start));
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().text(), "the graphics card's device is gone");
}

TEST(CaptureThreadStart, RetryingThreadPausesAsItShouldAndStopsWithItsHandle) {
  Rig rig;
  rig.desk->set_desktop(grey(90));
  rig.desk->fail_opens(25, "busy");
  auto start = rig.start(60);
  start.keep_trying = true;
  varo::log::Capture log;
  auto started = capture::start_capture_thread(std::move(start));
  ASSERT_TRUE(started.ok()) << started.error().text();
  ASSERT_TRUE(started->retrying);
  EXPECT_EQ(started->retrying->text(), "the display cannot be duplicated: busy");
  std::vector<std::chrono::milliseconds> want = {100ms, 200ms, 300ms, 400ms};
  while (want.size() < 20) want.push_back(500ms);
  while (want.size() < 25) want.push_back(1000ms);
  for (size_t i = 0; i < want.size(); ++i) {
    ASSERT_TRUE(rig.clock.wait_for_sleepers(1)) << i;
    auto pause = rig.clock.next_deadline() - rig.clock.now();
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(pause), want[i]) << i;
    rig.clock.advance(pause);
  }
  ASSERT_TRUE(wait_until([&] { return rig.pictures->size() == 1; }));
  EXPECT_EQ(log.count("capture: display 7 is not available"), 3u);  // attempts 1, 11, 21
  EXPECT_TRUE(log.has("capture: display 7 is not available (attempt 21): the display cannot be duplicated: busy"));
  EXPECT_TRUE(log.has("capture: display 7 is back"));
  EXPECT_NEAR(luma(rig.pictures->take()[0]), 16 + 219 * 90 / 255, 2);

  // A thread still retrying stops and is joined when its handle goes.
  Rig again;
  again.desk->fail_opens(1000, "busy");
  auto s2 = again.start(60);
  s2.keep_trying = true;
  auto retrying = capture::start_capture_thread(std::move(s2));
  ASSERT_TRUE(retrying.ok());
  ASSERT_TRUE(again.clock.wait_for_sleepers(1));
  auto cells = retrying->thread.cells();
  { auto drop = std::move(*retrying); }
  EXPECT_TRUE(cells->stop.load());
  EXPECT_EQ(again.desk->open_tries(), 1u);
}

TEST(CaptureThreadStart, ShortRunsGrowThePauseAndALongRunResetsIt) {
  Rig rig;
  rig.desk->set_desktop(grey(1));
  std::vector<SimStep> steps;
  for (int i = 0; i < 3; ++i) {
    SimStep lost;
    lost.kind = SimStep::Kind::access_lost;
    lost.after = 10ms;
    steps.push_back(lost);
  }
  SimStep late;
  late.kind = SimStep::Kind::access_lost;
  late.after = 1500ms;
  steps.push_back(late);
  rig.desk->script(steps);
  auto started = capture::start_capture_thread(rig.start(60));
  ASSERT_TRUE(started.ok());
  for (auto want : {200ms, 300ms, 400ms, 100ms}) {
    ASSERT_TRUE(rig.clock.wait_for_sleepers(1));
    auto pause = rig.clock.next_deadline() - rig.clock.now();
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(pause), want);
    rig.clock.advance(pause);
  }
  EXPECT_TRUE(wait_until([&] { return rig.desk->opens() == 5; }));
}

TEST(SourceRect, RegionsBecomeRectanglesOfAtLeastTwoPixels) {
  struct Case {
    uint32_t w, h;
    std::optional<varoproto::Region> region;
    capture::SourceRect want;
  };
  for (auto c : {Case{3, 3, varoproto::Region{0.99, 0, 0.01, 1}, {1, 0, 3, 3}},
                 Case{1920, 1080, varoproto::Region{0, 0, 1, 1}, {0, 0, 1920, 1080}},
                 Case{1920, 1080, std::nullopt, {0, 0, 1920, 1080}},
                 Case{100, 100, varoproto::Region{0.25, 0.5, 0.5, 0.25}, {25, 50, 75, 75}},
                 Case{100, 100, varoproto::Region{-1, 2, 5, 5}, {0, 98, 100, 100}},
                 Case{10, 10, varoproto::Region{0.05, 0.05, 0, 0}, {1, 1, 3, 3}}}) {
    EXPECT_EQ(capture::source_rect(c.w, c.h, c.region), c.want) << c.w << "x" << c.h;
  }
}

}  // namespace
}  // namespace varopane::host