// The covers' rules on simulated windows and a virtual clock: when they appear, the words and
// their heights, the grace time, covers switched off, displays that come and go, the virtual
// display, and covers the picture would show.
#include <gtest/gtest.h>

#include "base/log.h"
#include "host/desktop/privacy_covers.h"

namespace varopane::host::privacy {
namespace {

using namespace std::chrono_literals;
using varoplatform::CoverRect;
using varoplatform::SimCaptureExclusion;
using varoplatform::SimCoverWindows;

HostDisplay display(uint32_t id, int32_t left, int32_t width, std::string name = "Monitor") {
  HostDisplay d;
  d.id = id;
  d.friendly_name = std::move(name);
  d.left = left;
  d.right = left + width;
  d.bottom = 600;
  d.primary = id == 1;
  return d;
}

struct Bench {
  Marks marks;
  SimCoverWindows windows;
  SimCaptureExclusion exclusion;
  varo::VirtualClock clock;
  std::vector<HostDisplay> displays{display(1, 0, 800), display(2, 800, 1024), display(3, 1824, 640, "VDDMonitor")};
  std::optional<std::string> listing_failure;
  CoverSetup setup;
  std::unique_ptr<CoverKeeper> keeper;

  Bench() {
    setup.list_displays = [this]() -> varo::Result<std::vector<HostDisplay>> {
      if (listing_failure) return varo::fail(*listing_failure);
      return displays;
    };
    setup.virtual_monitor = "VDDMonitor";
    keeper = std::make_unique<CoverKeeper>(marks, windows, exclusion, setup, clock);
  }
  void settings(bool cover_screens) {
    std::lock_guard lock(marks.settings_mu);
    marks.cover_screens = cover_screens;
  }
  void pass(std::chrono::milliseconds d) {
    // Through the timers as the covers thread would meet them.
    auto until = clock.now() + d;
    while (auto next = keeper->next_deadline()) {
      if (*next > until) break;
      clock.advance_to(*next);
      keeper->run_due_timers();
    }
    clock.advance_to(until);
  }
  std::vector<CoverRect> rects() const {
    std::vector<CoverRect> out;
    for (const auto& [id, c] : windows.covers()) out.push_back(c.rect);
    return out;
  }
  // The shift of the words every cover shows; none when they show none (or disagree).
  std::optional<int> shift() const {
    std::optional<int> s;
    for (const auto& [id, c] : windows.covers()) {
      if (!c.painted) return std::nullopt;
      s = c.painted->shift_sixths;
    }
    return s;
  }
};

TEST(Covers, FirstSessionCoversEveryMonitorButTheVirtualOneWithWordsForTenSeconds) {
  Bench b;
  b.settings(true);
  varo::log::Capture log;
  b.keeper->update(false);
  EXPECT_EQ(b.keeper->covers(), 0u) << "no session, no covers";
  b.marks.live_sessions = 1;
  b.keeper->update(false);
  EXPECT_EQ(b.rects(), (std::vector<CoverRect>{{0, 0, 800, 600}, {800, 0, 1024, 600}}));
  for (const auto& [id, c] : b.windows.covers()) {
    EXPECT_TRUE(c.shown);
    ASSERT_TRUE(c.painted);
    EXPECT_EQ(c.painted->text, "This PC is in use remotely");
  }
  EXPECT_EQ(b.shift(), -1) << "the first appearance: one sixth above the centre";
  EXPECT_TRUE(log.has("privacy: 2 screen(s) covered"));

  b.pass(9900ms);
  EXPECT_EQ(b.shift(), -1);
  int raises = b.windows.covers().begin()->second.raises;
  EXPECT_GE(raises, 39) << "put back on top every 250 ms";
  b.pass(200ms);
  for (const auto& [id, c] : b.windows.covers()) EXPECT_FALSE(c.painted) << "plain black after the words' time";
  EXPECT_EQ(log.count("screen(s) covered"), 1u);
}

TEST(Covers, GraceTimeAndSwitchingOff) {
  Bench b;
  b.settings(true);
  b.marks.live_sessions = 1;
  b.keeper->update(false);
  varo::log::Capture log;

  // The session ends; another begins within the grace time: the covers stay, no new line, no words.
  b.marks.live_sessions = 0;
  b.keeper->update(false);
  b.pass(3900ms);
  EXPECT_EQ(b.keeper->covers(), 2u);
  b.marks.live_sessions = 1;
  b.keeper->update(false);
  b.pass(10s);
  EXPECT_EQ(b.keeper->covers(), 2u);
  EXPECT_EQ(log.count("screen(s) covered"), 0u);
  EXPECT_EQ(b.keeper->appearances(), 1u);

  // Ends for good: 4 s later they go.
  b.marks.live_sessions = 0;
  b.keeper->update(false);
  b.pass(3900ms);
  EXPECT_EQ(b.keeper->covers(), 2u);
  b.pass(200ms);
  EXPECT_EQ(b.keeper->covers(), 0u);
  EXPECT_TRUE(log.has("privacy: 0 screen(s) covered"));
  EXPECT_FALSE(b.keeper->next_deadline()) << "no timer runs without covers";

  // The next appearance puts the words at the centre; switched off, they go at once.
  b.marks.live_sessions = 1;
  b.keeper->update(false);
  EXPECT_EQ(b.shift(), 0);
  b.settings(false);
  b.keeper->update(true);
  EXPECT_EQ(b.keeper->covers(), 0u);

  // A client's privacy screen covers a host whose owner did not ask.
  b.marks.screen_sessions = 1;
  b.keeper->update(false);
  EXPECT_EQ(b.keeper->covers(), 2u);
  EXPECT_EQ(b.shift(), 1) << "the third appearance: one sixth below";
}

TEST(Covers, WordHeightsCycleThroughFive) {
  Bench b;
  b.settings(true);
  std::vector<int> shifts;
  for (int i = 0; i < 6; ++i) {
    b.marks.live_sessions = 1;
    b.keeper->update(false);
    shifts.push_back(b.shift().value_or(99));
    b.marks.live_sessions = 0;
    b.keeper->update(true);
  }
  EXPECT_EQ(shifts, (std::vector<int>{-1, 0, 1, 2, -2, -1}));
}

TEST(Covers, DisplaysThatComeGoAndMove) {
  Bench b;
  b.settings(true);
  b.marks.live_sessions = 1;
  b.keeper->update(false);
  varo::log::Capture log;

  // A monitor that comes without a notice is seen at the next raise, covered 400 ms later.
  b.displays.push_back(display(4, 0, 800));
  b.displays.back().top = 600;
  b.displays.back().bottom = 1200;
  b.pass(240ms);
  EXPECT_EQ(b.keeper->covers(), 2u);
  b.pass(700ms);
  EXPECT_EQ(b.keeper->covers(), 3u);
  EXPECT_TRUE(log.has("privacy: 3 screen(s) covered"));

  // A notice: moved and removed displays follow.
  b.displays.erase(b.displays.begin());
  b.displays[0].left = 0;
  b.displays[0].right = 1024;
  b.windows.change_displays();
  b.keeper->on_events(b.windows.take_events());
  b.pass(450ms);
  EXPECT_EQ(b.rects(), (std::vector<CoverRect>{{0, 0, 1024, 600}, {0, 600, 800, 600}}));
  EXPECT_EQ(b.windows.destroyed(), 1u);

  // A listing that fails keeps the covers and tries again every 400 ms.
  b.listing_failure = "the X server is gone";
  b.keeper->update(false);
  EXPECT_TRUE(log.has("privacy: the monitors could not be listed (the X server is gone)"));
  EXPECT_EQ(b.keeper->covers(), 2u);
  b.pass(450ms);
  EXPECT_EQ(log.count("could not be listed"), 2u);
  b.listing_failure.reset();
  b.displays.push_back(display(9, 2000, 500));
  b.pass(450ms);
  EXPECT_EQ(b.keeper->covers(), 3u);
}

TEST(Covers, ACoverThePictureWouldShowIsNeverShown) {
  {
    Bench b;
    b.settings(true);
    b.marks.live_sessions = 1;
    b.exclusion.set_read_back(0);
    varo::log::Capture log;
    b.keeper->update(false);
    EXPECT_EQ(b.keeper->covers(), 0u);
    EXPECT_TRUE(b.windows.covers().empty()) << "made and destroyed again";
    EXPECT_EQ(b.windows.destroyed(), 2u);
    EXPECT_TRUE(log.has("privacy: display 1 is not covered: this system would not leave the cover out of the picture"));
  }
  {
    Bench b;
    b.settings(true);
    b.marks.live_sessions = 1;
    b.windows.fail_at(CoverRect{800, 0, 1024, 600});
    varo::log::Capture log;
    b.keeper->update(false);
    EXPECT_EQ(b.rects(), (std::vector<CoverRect>{{0, 0, 800, 600}})) << "the others are still covered";
    EXPECT_TRUE(log.has("privacy: display 2 is not covered: the window system refused the window"));
    b.windows.fail_at(std::nullopt);
    b.keeper->update(false);
    EXPECT_EQ(b.keeper->covers(), 2u) << "the next update tries again";
  }
}

TEST(Covers, WithoutExclusionTheCoversNeverStart) {
  Marks marks;
  CoverSetup setup;
  int opened = 0;
  setup.can_exclude = [] { return false; };
  setup.open_windows = [&]() -> varo::Result<std::unique_ptr<varoplatform::CoverWindows>> {
    ++opened;
    return std::unique_ptr<varoplatform::CoverWindows>(std::make_unique<SimCoverWindows>());
  };
  Covers covers(marks, setup);
  varo::log::Capture log;
  EXPECT_FALSE(covers.start_covers());
  EXPECT_FALSE(covers.start_covers());
  covers.notify(true);
  EXPECT_EQ(opened, 0);
  EXPECT_EQ(log.count("the screens are not covered"), 1u);
}

}  // namespace
}  // namespace varopane::host::privacy
