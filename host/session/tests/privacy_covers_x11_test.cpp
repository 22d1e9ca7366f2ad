// The privacy covers on a private X server with three monitors (the third the virtual
// display's), the simulated capture exclusion and the counts moved as sessions move them:
// pictures of each monitor taken with the host's own capture show the covers, their words one
// sixth above the centre, plain black later, and the desktop again after the grace time.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "base/log.h"
#include "host/picture/cursor.h"
#include "host/session/host_services.h"
#include "host/desktop/privacy.h"
#include "host/desktop/privacy_covers.h"
#include "platform/x11/display_capture.h"
#include "platform/system/machine_values.h"
#include "testkit/testkit.h"
#include "testkit/x11_desktop.h"
#include "testkit/xvfb.h"

// Xlib last: its macros clash with names above.
#include <X11/Xlib.h>

namespace varopane::host::privacy {
namespace {

using namespace std::chrono_literals;
using varo::testkit::run_command;
using varo::testkit::wait_until;

constexpr int kMonitorWidth = 320;
constexpr int kHeight = 240;
constexpr uint8_t kDesktop = 60;  // the root window's grey, where nothing covers it

struct Shot {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> rgb;
  uint8_t max_in_rows(uint32_t top, uint32_t bottom) const {
    uint8_t m = 0;
    for (uint32_t y = top; y < bottom && y < height; ++y)
      for (uint32_t x = 0; x < width * 3; ++x) m = std::max(m, rgb[(y * width) * 3 + x]);
    return m;
  }
  bool all(uint8_t value) const {
    return std::all_of(rgb.begin(), rgb.end(), [&](uint8_t v) { return v == value; });
  }
};

// One picture of each monitor, through the host's X11 capture.
std::vector<Shot> screenshots(const std::string& display, const std::string& label) {
  auto capture = varoplatform::x11_display_capture(display);
  auto outputs = capture->outputs();
  std::vector<Shot> shots;
  if (!outputs) return shots;
  for (const auto& o : *outputs) {
    auto dup = capture->duplicate(o, false);
    if (!dup) continue;
    auto got = (*dup)->acquire_next_frame(1000ms);
    if (!got || got->kind != varoplatform::AcquireKind::frame || !got->frame.image) continue;
    const auto& img = *got->frame.image;
    Shot s{img.width, img.height, {}};
    s.rgb.reserve(size_t(img.width) * img.height * 3);
    for (uint32_t y = 0; y < img.height; ++y)
      for (uint32_t x = 0; x < img.width; ++x) {
        const uint8_t* p = img.data + y * img.stride + x * 4;
        s.rgb.insert(s.rgb.end(), {p[2], p[1], p[0]});
      }
    (*dup)->release_frame();
    // The pictures as PNG files, for a person to look at, when a folder is named.
    if (const char* dir = std::getenv("VARO_SCREENSHOT_DIR")) {
      if (auto png = cursor::encode_png_rgb(s.rgb, s.width, s.height)) {
        std::ofstream(std::string(dir) + "/covers-" + label + "-" + std::to_string(shots.size()) + ".png",
                      std::ios::binary)
            .write(reinterpret_cast<const char*>(png->data()), std::streamsize(png->size()));
      }
    }
    shots.push_back(std::move(s));
  }
  return shots;
}

void paint_root(const std::string& display) {
  Display* d = XOpenDisplay(display.c_str());
  ASSERT_NE(d, nullptr);
  XSetWindowBackground(d, DefaultRootWindow(d), uint64_t(kDesktop) << 16 | uint64_t(kDesktop) << 8 | kDesktop);
  XClearWindow(d, DefaultRootWindow(d));
  XSync(d, False);
  XCloseDisplay(d);
}

int cover_windows(const std::string& display) {
  auto listed = run_command("DISPLAY=" + display + " xwininfo -root -tree 2>&1");
  int n = 0;
  for (size_t at = 0; (at = listed.output.find("\"Varo Pane privacy cover\"", at)) != std::string::npos; ++at) ++n;
  return n;
}

struct X11Covers {
  std::unique_ptr<varo::testkit::Xvfb> x;
  Marks marks;
  std::shared_ptr<varoplatform::DisplayCapture> capture;
  std::unique_ptr<Covers> covers;
  std::unique_ptr<SettingsKeeper> settings;

  explicit X11Covers(bool exclusion, int screen_height = kHeight) {
    std::string why;
    x = varo::testkit::Xvfb::start(3 * kMonitorWidth, screen_height, &why);
    if (!x) {
      ADD_FAILURE() << why;
      return;
    }
    EXPECT_TRUE(varo::testkit::set_monitors(x->display(),
                                            {{"left", 0, 0, kMonitorWidth, kHeight, true},
                                             {"right", kMonitorWidth, 0, kMonitorWidth, kHeight, false},
                                             {"VDDMonitor", 2 * kMonitorWidth, 0, kMonitorWidth, kHeight, false}},
                                            &why))
        << why;
    paint_root(x->display());
    capture = std::shared_ptr<varoplatform::DisplayCapture>(varoplatform::x11_display_capture(x->display()));
    CoverSetup setup;
    setup.list_displays = [c = capture]() -> varo::Result<std::vector<HostDisplay>> {
      auto listed = displays_from_outputs(*c);
      if (listed.empty()) return varo::fail("no monitors");
      return listed;
    };
    setup.virtual_monitor = "VDDMonitor";
    setup.open_windows = [d = x->display()] { return varoplatform::x11_cover_windows(d); };
    auto machine = std::make_shared<varoplatform::SimMachineValues>();
    if (exclusion) machine->set(varoplatform::kSystemVersionKey, varoplatform::kBuildNumber, 19041);
    setup.can_exclude = [machine] { return windows_build(*machine); };
    setup.exclusion = exclusion ? std::shared_ptr<varoplatform::CaptureExclusion>(
                                      std::make_shared<varoplatform::SimCaptureExclusion>())
                                : varoplatform::x11_capture_exclusion();
    setup.times.words = 3000ms;
    setup.times.grace = 3000ms;
    covers = std::make_unique<Covers>(marks, setup);
    settings = std::make_unique<SettingsKeeper>(marks, covers.get());
  }
  // As a session's start and end move the counts.
  void session_starts() {
    marks.live_sessions.fetch_add(1);
    covers->notify(false);
  }
  void session_ends() {
    marks.live_sessions.fetch_sub(1);
    covers->notify(false);
  }
  std::vector<Shot> shots(const std::string& label) { return screenshots(x->display(), label); }
};

bool black(const Shot& s) { return s.all(0); }
bool desktop(const Shot& s) { return s.all(kDesktop); }

TEST(CoversOnX11, CoverWordsGraceAndSwitchingOff) {
  X11Covers t(true);
  ASSERT_TRUE(t.x);
  varo::log::Capture log;
  ASSERT_TRUE(t.settings->change({true, false, 0}).ok());
  t.session_starts();
  ASSERT_TRUE(wait_until([&] { return log.has("privacy: 2 screen(s) covered"); }, 5s));

  // The words are painted once the covers stand.
  const int band = kHeight / 2 - kHeight / 6;
  std::vector<Shot> shots;
  ASSERT_TRUE(wait_until([&] {
    shots = t.shots("words");
    return shots.size() == 3 && shots[0].max_in_rows(band - 8, band + 8) > 0 && shots[1].max_in_rows(band - 8, band + 8) > 0;
  }, 8s)) << "the words stand for ten seconds from the covers' start";
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const auto& s = shots[i];
    // The words stand one sixth of the height above the centre: grey there, black elsewhere.
    EXPECT_GE(s.max_in_rows(band - 8, band + 8), 100);
    EXPECT_LE(s.max_in_rows(band - 8, band + 8), 128);
    EXPECT_EQ(s.max_in_rows(0, band - 20), 0);
    EXPECT_EQ(s.max_in_rows(band + 20, kHeight), 0);
  }
  EXPECT_TRUE(desktop(shots[2])) << "the virtual display's monitor is the client's: not covered";
  EXPECT_EQ(cover_windows(t.x->display()), 2);

  ASSERT_TRUE(wait_until([&] {
    auto s = t.shots("plain");
    return s.size() == 3 && black(s[0]) && black(s[1]);
  }, 5s)) << "plain black after the words' time";

  // The session ends and another begins within the grace time: the covers stay, no new line.
  t.session_ends();
  std::this_thread::sleep_for(300ms);
  t.session_starts();
  std::this_thread::sleep_for(3500ms);
  shots = t.shots("kept");
  ASSERT_EQ(shots.size(), 3u);
  EXPECT_TRUE(black(shots[0]) && black(shots[1])) << "kept, and no words again";
  EXPECT_EQ(log.count("screen(s) covered"), 1u);

  // Switched off: gone at once, not after the grace time.
  ASSERT_TRUE(t.settings->change({false, false, 0}).ok());
  ASSERT_TRUE(wait_until([&] { return cover_windows(t.x->display()) == 0; }, 5s));
  EXPECT_TRUE(wait_until([&] { return log.has("privacy: 0 screen(s) covered"); }, 5s));
  shots = t.shots("off");
  ASSERT_EQ(shots.size(), 3u);
  EXPECT_TRUE(desktop(shots[0]) && desktop(shots[1]));

  // On again during the session: at once, with the words; then the last session ends and the
  // covers go after the grace time.
  ASSERT_TRUE(t.settings->change({true, false, 0}).ok());
  ASSERT_TRUE(wait_until([&] { return log.count("privacy: 2 screen(s) covered") == 2; }, 5s));
  t.session_ends();
  std::this_thread::sleep_for(1000ms);
  EXPECT_EQ(cover_windows(t.x->display()), 2) << "the grace time";
  ASSERT_TRUE(wait_until([&] { return cover_windows(t.x->display()) == 0; }, 8s));
  shots = t.shots("after");
  ASSERT_EQ(shots.size(), 3u);
  EXPECT_TRUE(desktop(shots[0]) && desktop(shots[1]) && desktop(shots[2]));
}

TEST(CoversOnX11, AMonitorAddedIsCovered) {
  X11Covers t(true, 2 * kHeight);
  ASSERT_TRUE(t.x);
  varo::log::Capture log;
  ASSERT_TRUE(t.settings->change({true, false, 0}).ok());
  t.session_starts();
  ASSERT_TRUE(wait_until([&] { return cover_windows(t.x->display()) == 2; }, 5s));
  std::string why;
  // A fourth monitor below the first: a monitor a client sets comes with no RandR notice.
  ASSERT_TRUE(varo::testkit::set_monitors(t.x->display(),
                                          {{"left", 0, 0, kMonitorWidth, kHeight, true},
                                           {"right", kMonitorWidth, 0, kMonitorWidth, kHeight, false},
                                           {"VDDMonitor", 2 * kMonitorWidth, 0, kMonitorWidth, kHeight, false},
                                           {"below", 0, kHeight, kMonitorWidth, kHeight, false}},
                                          &why))
      << why;
  ASSERT_TRUE(wait_until([&] { return cover_windows(t.x->display()) == 3; }, 10s));
  // The line is written once the covers stand, a moment after their windows show.
  EXPECT_TRUE(wait_until([&] { return log.has("privacy: 3 screen(s) covered"); }, 5s));
  std::vector<Shot> shots;
  ASSERT_TRUE(wait_until([&] {
    shots = t.shots("added");
    return shots.size() == 4 && std::count_if(shots.begin(), shots.end(), desktop) == 1;
  }, 3s));
  for (const auto& s : shots) EXPECT_TRUE(desktop(s) || s.max_in_rows(0, s.height) <= 128);
  t.session_ends();
}

TEST(CoversOnX11, WithoutTheExclusionNothingIsCovered) {
  X11Covers t(false);
  ASSERT_TRUE(t.x);
  varo::log::Capture log;
  ASSERT_TRUE(t.settings->change({true, false, 0}).ok());
  t.session_starts();
  t.session_starts();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(log.count("privacy: this system cannot leave a window out of the picture"), 1u);
  EXPECT_EQ(cover_windows(t.x->display()), 0);
  auto shots = t.shots("none");
  ASSERT_EQ(shots.size(), 3u);
  EXPECT_TRUE(desktop(shots[0]) && desktop(shots[1]));
}

}  // namespace
}  // namespace varopane::host::privacy
