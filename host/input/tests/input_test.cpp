// The injector over the recording sink and a virtual clock: the batches of keys, text,
// buttons, wheel, scroll and gestures, the modes, edge pushes between displays, the clip rule
// of pointer placement and the rate-limited shortfall line.
#include <gtest/gtest.h>

#include <cmath>

#include "base/clock.h"
#include "base/log.h"
#include "host/input/input.h"

namespace varopane::host {
namespace {

using namespace std::chrono_literals;
using varoplatform::InputRecord;
using varoplatform::SimInputSink;
namespace kf = varoplatform::keyflag;
namespace mf = varoplatform::mouseflag;
using Batches = std::vector<std::vector<InputRecord>>;

// Drives an injector against a recording sink and compares the records that come out, batch by
// batch, with lists written by hand. The fixture installs a fresh sink before a test, and
// batches() takes what was recorded and empties it, so the next comparison starts from nothing.
// Time passes only where a test advances the virtual clock, so rate limits, edge pushes and holds
// do not depend on the machine's speed. Input that is not injected is checked through the captured
// log.
HostDisplay display(uint32_t id, int32_t left, int32_t top, int32_t right, int32_t bottom, double scale = 1) {
  HostDisplay d;
  d.id = id;
  d.left = left, d.top = top, d.right = right, d.bottom = bottom;
  d.scale = scale;
  return d;
}

InputRecord down(uint16_t scan, bool ext = false) { return InputRecord::key(scan, kf::kScanCode | (ext ? kf::kExtended : 0)); }
InputRecord up(uint16_t scan, bool ext = false) {
  return InputRecord::key(scan, kf::kScanCode | kf::kKeyUp | (ext ? kf::kExtended : 0));
}
InputRecord uni(uint16_t unit, bool release) { return InputRecord::key(unit, kf::kUnicode | (release ? kf::kKeyUp : 0)); }
// usage is a USB HID keyboard usage (4 is A). In the cases below mods is a mask: 1 Shift, 2 Ctrl,
// 4 Alt, 8 the GUI key.
varoproto::KeyEvent key(int64_t usage, bool is_down, uint32_t mods = 0) { return {usage, is_down, mods}; }

struct InjectorTest : ::testing::Test {
  void SetUp() override {
    sink = std::make_shared<SimInputSink>();
    input::install_sink(sink);
  }
  void TearDown() override { input::install_sink(nullptr); }
  std::unique_ptr<InputInjector> make(InputMode mode = InputMode::inject, HostDisplay d = display(1, 0, 0, 1920, 1080),
                                      double scroll_speed = 1.5) {
    return std::make_unique<InputInjector>(mode, scroll_speed, d, clock);
  }
  // Input reaches the sink through a queue, so reading before drain() could miss records. A test
  // can also call this just to drop earlier input.
  Batches batches() {
    EXPECT_TRUE(input::drain());
    auto b = sink->batches();
    sink->clear();
    return b;
  }
  varo::VirtualClock clock;
  std::shared_ptr<SimInputSink> sink;
  varo::log::Capture log;
};

// A press whose mask names a modifier not yet held gets it pressed just before and released
// straight after; the key's release adds none. Ctrl+A gives Ctrl down, A down, Ctrl up, A up. A
// modifier held by its own key, left or right, counts as present. Several missing ones share a
// batch and come up in reverse order.
TEST_F(InjectorTest, KeysPressTheModifiersTheyLackAroundThemselves) {
  struct Case {
    const char* name;
    bool swap;
    std::vector<varoproto::KeyEvent> events;
    Batches want;
  };
  const std::vector<Case> cases = {
      {"ctrl+a", false, {key(4, true, 2), key(4, false, 2)}, {{down(0x1D)}, {down(0x1E)}, {up(0x1D)}, {up(0x1E)}}},
      {"held right ctrl", false, {key(228, true, 2), key(4, true, 2)}, {{down(0x1D, true)}, {down(0x1E)}}},
      {"swapped gui is ctrl", true, {key(227, true, 8), key(6, true, 8)}, {{down(0x1D)}, {down(0x2E)}}},
      {"swapped meta mask", true, {key(6, true, 8)}, {{down(0x1D)}, {down(0x2E)}, {up(0x1D)}}},
      {"shift alt ctrl order", false, {key(4, true, 7)},
       {{down(0x2A), down(0x38), down(0x1D)}, {down(0x1E)}, {up(0x1D), up(0x38), up(0x2A)}}},
      {"edge keys", false, {key(70, true), key(88, true), key(104, true), key(115, true), key(101, true)},
       {{down(0x37, true)}, {down(0x1C, true)}, {down(0x64)}, {down(0x76)}, {down(0x5D, true)}}},
      {"release without press", false, {key(5, false)}, {{up(0x30)}}},
  };
  for (const Case& c : cases) {
    // The injector remembers held modifiers, so one shared between cases would leave out presses
    // the next case expects.
    auto inj = make();
    inj->set_keyboard_mode(c.swap);
    for (const auto& e : c.events) inj->key(e);
    EXPECT_EQ(batches(), c.want) << c.name;
  }
}

TEST_F(InjectorTest, KeysWithoutPcKeyAreLoggedAndSkipped) {
  auto inj = make();
  inj->set_keyboard_mode(false);
  inj->key(key(72, true));
  inj->key(key(135, true));
  inj->key(key(72, false));
  EXPECT_TRUE(batches().empty());
  EXPECT_EQ(log.count("input: no PC key for usage 0x48"), 2u);
  EXPECT_TRUE(log.has("input: no PC key for usage 0x87"));
}

TEST_F(InjectorTest, CtrlAltDelIsPostedAsKeysWhenInjectingAndSwallowedOtherwise) {
  auto inj = make();
  inj->set_keyboard_mode(false);
  // Ctrl and Alt are pressed as keys of their own here, so Delete with mask 6 (2 + 4) adds no
  // modifiers and four events make four batches.
  inj->key(key(224, true, 2));
  inj->key(key(226, true, 6));
  inj->key(key(76, true, 6));
  inj->key(key(76, false, 6));
  EXPECT_TRUE(log.has("input: Ctrl+Alt+Del needs the host installed as a service; posted as keys"));
  EXPECT_EQ(batches(), (Batches{{down(0x1D)}, {down(0x38)}, {down(0x53, true)}, {up(0x53, true)}}));

  log.clear();
  // No modifier key is pressed on this injector: the mask alone completes the chord, and the
  // keypad full stop counts as Delete.
  auto quiet = make(InputMode::move_only);
  quiet->set_keyboard_mode(false);
  quiet->key(key(99, true, 6));  // keypad full stop, Ctrl and Alt only in the mask
  quiet->key(key(99, false, 6));
  EXPECT_TRUE(log.has("input (move-only, not injected): Ctrl+Alt+Del"));
  EXPECT_FALSE(log.contains("usage 0x63 up"));  // the swallowed release says nothing
  EXPECT_TRUE(batches().empty());
}

// CR LF becomes a single Enter and a tab the Tab key, sent by scan code among the Unicode records.
// U+1F600 splits into a surrogate pair: 0x1F600 - 0x10000 = 0xF600, whose upper ten bits give
// 0xD83D and lower ten 0xDE00.
TEST_F(InjectorTest, TextBecomesUnicodeUnitsInChunksOf64) {
  struct Case {
    std::string text;
    Batches want;
  };
  const std::vector<Case> cases = {
      {"a\r\nb", {{uni('a', false), uni('a', true), down(0x1C), up(0x1C), uni('b', false), uni('b', true)}}},
      {"\t\xf0\x9f\x98\x80", {{down(0x0F), up(0x0F), uni(0xD83D, false), uni(0xD83D, true), uni(0xDE00, false), uni(0xDE00, true)}}},
      {"\xff", {{uni(0xFFFD, false), uni(0xFFFD, true)}}},  // malformed: a replacement, never raw bytes
  };
  for (const Case& c : cases) {
    make()->type_text(c.text);
    EXPECT_EQ(batches(), c.want) << c.text;
  }
  make()->type_text(std::string(40, 'x'));
  auto b = batches();
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0].size(), 64u);
  EXPECT_EQ(b[1].size(), 16u);
}

TEST_F(InjectorTest, ButtonsWheelScrollAndGestures) {
  auto inj = make();
  inj->set_keyboard_mode(false);
  // Buttons borrow missing modifiers as keys do: mask 2 wraps the press of Back in Ctrl, while the
  // release of Forward goes out bare. The data field tells them apart, 1 for Back and 2 for
  // Forward.
  inj->mouse_button({varoproto::MouseButton::Back, true, 1, 2});
  inj->mouse_button({varoproto::MouseButton::Forward, false, 1, 2});
  EXPECT_EQ(batches(), (Batches{{down(0x1D)}, {InputRecord::mouse(0, 0, 1, mf::kXDown)}, {up(0x1D)},
                                {InputRecord::mouse(0, 0, 2, mf::kXUp)}}));

  inj->wheel(-120, 240);
  inj->wheel(0, 0);
  EXPECT_EQ(batches(), (Batches{{InputRecord::mouse(0, 0, 240, mf::kWheel), InputRecord::mouse(0, 0, -120, mf::kHWheel)}}));

  // Speed 1.5: dx 1 gives a step of -1 and keeps -0.5; the next gives -2 and keeps 0.
  inj->scroll(1, 0);
  inj->scroll(1, 0);
  // One axis that is not a number discards the whole event; the good dy of 1 is lost too.
  inj->scroll(std::nan(""), 1);
  EXPECT_EQ(batches(), (Batches{{InputRecord::mouse(0, 0, -1, mf::kHWheel)}, {InputRecord::mouse(0, 0, -2, mf::kHWheel)}}));

  using varoproto::GestureKind;
  inj->gesture({GestureKind::Zoom, 0.02, 1});
  inj->gesture({GestureKind::Zoom, 0.02, 2});  // 48: a step of 40, 8 kept
  // Had the 8 been kept, 8 + 36 = 44 would have made another step.
  inj->gesture({GestureKind::Zoom, 0.03, 1});  // a new zoom drops the 8: 36, nothing
  EXPECT_EQ(batches(), (Batches{{down(0x1D), InputRecord::mouse(0, 0, 40, mf::kWheel), up(0x1D)}}));

  for (double v : {0.2, 0.2, 0.2}) inj->gesture({GestureKind::SwipeVertical, v, 2});
  EXPECT_EQ(batches(), (Batches{{down(0x5B, true), down(0x0F), up(0x0F), up(0x5B, true)}}));
  EXPECT_TRUE(log.has("input: swipe SwipeVertical positive"));
  inj->gesture({GestureKind::SwipeHorizontal, 0, 3});
  inj->gesture({GestureKind::SwipeHorizontal, -0.4, 2});
  EXPECT_EQ(batches(), (Batches{{down(0x1D), down(0x5B, true), down(0x4D, true), up(0x4D, true), up(0x5B, true), up(0x1D)}}));
}

TEST_F(InjectorTest, MoveOnlyAndDryRunLogInsteadOfInjecting) {
  auto mover = make(InputMode::move_only);
  mover->mouse_button({varoproto::MouseButton::Left, true, 2, 0});
  mover->key(key(4, true));
  mover->wheel(0, 120);
  mover->scroll(0.3, 1);
  mover->type_text("hi");
  mover->gesture({varoproto::GestureKind::Zoom, 1, 1});
  // The one call here that move-only injects. The exact batch list also shows that release_all()
  // sends no releases for a key and a button that were logged but never pressed.
  mover->move_pointer_raw(5, 0);
  mover->release_all();
  EXPECT_EQ(batches(), (Batches{{InputRecord::mouse(5, 0, 0, mf::kMove)}}));
  for (const char* line : {"input (move-only, not injected): button Left down clicks=2 mods=0 at (960, 540)",
                           "input (move-only, not injected): key usage 0x04 down mods=0",
                           "input (move-only, not injected): wheel dx=0 dy=120",
                           "input (move-only, not injected): scroll dx=0.3 dy=1.0",
                           "input (move-only, not injected): text of 2 character(s)"})
    EXPECT_TRUE(log.has(line)) << line;

  auto dry = make(InputMode::dry_run);
  // The sixth move comes 500 ms after the first, and the moves gathered until then share one line,
  // with x at 960 + 6 = 966. Twelve moves and a nudge give two lines in all.
  for (int i = 0; i < 12; ++i) {
    dry->move_pointer(1, 0);
    clock.advance(100ms);
  }
  dry->nudge();
  EXPECT_TRUE(batches().empty());
  EXPECT_EQ(log.count("input (dry-run, not injected): "), 2u);
  EXPECT_TRUE(log.has("input (dry-run, not injected): 6 pointer move(s), now at (966, 540)"));
  EXPECT_EQ(dry->pointer_position(), (std::pair<int32_t, int32_t>{972, 540}));
}

TEST_F(InjectorTest, ReleaseAllLetsGoOfHeldButtonsAndKeys) {
  auto inj = make();
  inj->set_keyboard_mode(false);
  inj->key(key(225, true));
  inj->mouse_button({varoproto::MouseButton::Forward, true, 1, 0});
  batches();
  inj->release_all();
  // One batch, buttons before keys. The second call sends nothing, as the first forgot what it
  // released.
  EXPECT_EQ(batches(), (Batches{{InputRecord::mouse(0, 0, 2, mf::kXUp), up(0x2A)}}));
  inj->release_all();
  EXPECT_TRUE(batches().empty());
}

TEST_F(InjectorTest, CreationAndDisplaysChooseWhereThePointerStarts) {
  sink->set_cursor(varoplatform::InputPoint{2500, 100});
  // The cursor at 2500 is outside this display, so the start is its centre, 1921 / 2 rounded down
  // to 960. The next display contains the cursor and so starts at its position.
  EXPECT_EQ(make(InputMode::dry_run, display(1, 0, 0, 1921, 1080))->tracked_pointer(), (std::pair<double, double>{960, 540}));
  EXPECT_EQ(make(InputMode::dry_run, display(2, 1920, 0, 3840, 1080))->tracked_pointer(), (std::pair<double, double>{2500, 100}));

  auto inj = make(InputMode::inject, display(1, 0, 0, 1920, 1080));
  sink->set_virtual_screen({0, 0, 3840, 1080});
  // Fraction 65535 is the last pixel, right - 1. On a desktop 3840 wide, x is sent as 1919 * 65535
  // / 3839 = 32758.96, rounded to 32759.
  inj->place_pointer(65535, 65535);
  EXPECT_EQ(inj->tracked_pointer(), (std::pair<double, double>{1919, 1079}));
  inj->set_display(display(2, 1920, 0, 3840, 1080), true);
  EXPECT_EQ(inj->tracked_pointer(), (std::pair<double, double>{2880, 540}));
  const uint32_t abs = mf::kMove | mf::kVirtualDesk | mf::kAbsolute;
  EXPECT_EQ(batches(), (Batches{{InputRecord::mouse(32759, 65535, 0, abs)}, {InputRecord::mouse(49164, 32798, 0, abs)}}));
}

// With the cursor hidden, a clip on the target display is kept even if the point lies outside it,
// and a clip on another display is released. With the cursor visible, the clip is released just
// when it excludes the point: fraction 65535 is x 1919, outside a clip that ends at 800. The
// pointer is placed in either case.
TEST_F(InjectorTest, PlacingThePointerLetsGoOfAConfinementOnlyWhenItMust) {
  struct Case {
    const char* name;
    varoplatform::InputRect clip;
    bool showing;
    uint16_t x;  // fraction of the target display 0..1920
    bool released;
  } cases[] = {
      {"hidden pointer held on this display, point inside", {0, 0, 1920, 1080}, false, 32768, false},
      {"hidden pointer held on this display, point outside", {0, 0, 800, 600}, false, 65535, false},
      {"hidden pointer held on another display", {1920, 0, 3840, 1080}, false, 32768, true},
      {"visible pointer held, point outside", {0, 0, 800, 600}, true, 65535, true},
      {"visible pointer held, point inside", {0, 0, 1920, 1080}, true, 32768, false},
  };
  for (const Case& c : cases) {
    sink->set_clip(c.clip);
    sink->set_cursor_showing(c.showing);
    log.clear();
    // The 100 is a fraction of 65535, about pixel 2 of 1080, so y lies inside the clips and x
    // alone decides.
    make()->place_pointer(c.x, 100);
    ASSERT_TRUE(input::drain());
    EXPECT_EQ(sink->clip_releases(), c.released ? 1u : 0u) << c.name;
    EXPECT_EQ(sink->batches().size(), 1u) << c.name;
    sink->clear();
    EXPECT_EQ(log.contains("input: let go of a program's hold on the pointer"), c.released) << c.name;
  }
  sink->set_clip(std::nullopt);  // the query fails: the pointer is placed all the same
  make()->place_pointer(0, 0);
  EXPECT_EQ(batches().size(), 1u);
}

// On a one-pixel desktop width - 1 would be 0, so the divisor is held at 1. Point 1 there gives 1
// * 65535 / 1, the top of the range.
TEST_F(InjectorTest, APlacedPointerIsOneAbsoluteRecordOverTheWholeDesktop) {
  struct Case {
    const char* name;
    // Unlike in HostDisplay, the last two numbers are width and height: {-1920, 0, 3840, 1080}
    // ends at x 1920 and gives the divisor 3839.
    varoplatform::VirtualScreen screen;
    HostDisplay target;
    uint16_t x, y;  // fractions of the target
    int32_t nx, ny;
  } cases[] = {
      {"top-left", {0, 0, 1920, 1080}, display(1, 0, 0, 1920, 1080), 0, 0, 0, 0},
      {"right - 1, bottom - 1", {0, 0, 1920, 1080}, display(1, 0, 0, 1920, 1080), 65535, 65535, 65535, 65535},
      // (0 + 1920) * 65535 / 3839 = 32776.04, to the nearest.
      {"left of zero", {-1920, 0, 3840, 1080}, display(1, 0, 0, 1920, 1080), 0, 0, 32776, 0},
      {"one pixel wide: the divisor is 1", {0, 0, 1, 1}, display(1, 0, 0, 1, 1), 65535, 65535, 0, 0},
      {"a point past a one-pixel desktop", {0, 0, 1, 1}, display(1, 1, 1, 2, 2), 0, 0, 65535, 65535},
  };
  for (const Case& c : cases) {
    sink->set_virtual_screen(c.screen);
    make(InputMode::inject, c.target)->place_pointer(c.x, c.y);
    const Batches got = batches();
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0], std::vector<InputRecord>{InputRecord::mouse(c.nx, c.ny, 0, 0xC001)}) << c.name;
  }
}

// One layout and a run of equal moves from the right edge of its first display, with the clock
// advanced after each. Empty switched_on and to mean that the pushes must not switch.
struct EdgeCase {
  const char* name;
  std::vector<HostDisplay> layout;
  double scale;
  double dx, dy;
  std::chrono::milliseconds every;
  int moves;
  std::optional<uint32_t> switched_on;  // the move (1-based) that switches, if one does
  std::optional<uint32_t> to;
  double x_after;
};

// With pushes of 10 every 10 ms, the fifth brings 50 points and is not enough; the sixth brings
// 60, 50 ms after the first, and switches, landing at 1919 + 10 = 1929. Pushes 50 ms apart never
// gather enough, and a mostly vertical move does not count. The neighbour need not overlap in
// height: from y 540 the display starting at 600 beats the one at 2000, though listed after it.
TEST_F(InjectorTest, EdgePushesSwitchDisplays) {
  const auto left = display(1, 0, 0, 1920, 1080), right = display(2, 1920, 0, 3840, 1080);
  const auto lower = display(3, 1920, 600, 3840, 1680), far = display(4, 1920, 2000, 3840, 3080);
  const std::vector<EdgeCase> cases = {
      {"six pushes of 10 in 100 ms", {left, right}, 1, 10, 0, 10ms, 6, 6, 2, 1929},
      {"pushes 50 ms apart restart", {left, right}, 1, 10, 0, 50ms, 10, {}, {}, 1919},
      {"diagonal is no push", {left, right}, 1, 10, 20, 10ms, 8, {}, {}, 1919},
      {"lower display still chosen", {left, far}, 1, 10, 0, 10ms, 6, 6, 4, 1929},
      {"nearest of two", {left, far, lower}, 1, 10, 0, 10ms, 6, 6, 3, 1929},
      {"scale 2 counts client pixels", {display(1, 0, 0, 1920, 1080, 2), right}, 2, 10, 0, 10ms, 6, 6, 2, 1939},
  };
  for (const EdgeCase& c : cases) {
    // In the last case this display's scale turns 10 client pixels into 20 on the host, so x ends
    // at 1919 + 20 = 1939. The push is still counted in client pixels and needs the same six
    // moves.
    auto first = c.layout.front();
    auto inj = make(InputMode::inject, first);
    inj->set_displays(c.layout);
    inj->place_pointer(65535, 32768);  // x 1919
    std::optional<uint32_t> got;
    int on = 0;
    for (int i = 1; i <= c.moves && !got; ++i) {
      got = inj->move_pointer(c.dx, c.dy);
      if (got) on = i;
      clock.advance(c.every);
    }
    EXPECT_EQ(got, c.to) << c.name;
    if (c.switched_on) {
      EXPECT_EQ(on, int(*c.switched_on)) << c.name;
    }
    EXPECT_EQ(inj->tracked_pointer().first, c.x_after) << c.name;
  }
  EXPECT_TRUE(log.has("input: the pointer was pushed through an edge onto display 2 (60 points in 50 ms)"));
}

TEST_F(InjectorTest, APushIsHeldUntilTheStreamRestartedAndSixTenthsPassed) {
  auto inj = make(InputMode::inject, display(1, 0, 0, 1920, 1080));
  inj->set_displays({display(1, 0, 0, 1920, 1080), display(2, 1920, 0, 3840, 1080)});
  inj->place_pointer(65535, 32768);
  std::optional<uint32_t> got;
  for (int i = 0; i < 6; ++i, clock.advance(10ms)) got = inj->move_pointer(10, 0);
  ASSERT_EQ(got, 2u);
  auto push_back = [&] {
    std::optional<uint32_t> back;
    // Eighty pushes of 100 over 800 ms are far more than a switch needs, so an empty result means
    // the hold is on.
    for (int i = 0; i < 80 && !back; ++i, clock.advance(10ms)) back = inj->move_pointer(-100, 0);
    return back;
  };
  clock.advance(2s);
  EXPECT_EQ(push_back(), std::nullopt);  // the stream has not restarted
  inj->restart_after_switch();
  clock.advance(500ms);
  EXPECT_EQ(inj->move_pointer(-100, 0), std::nullopt);  // within 0.6 s of the restart
  clock.advance(200ms);
  EXPECT_EQ(push_back(), 1u);
}

TEST_F(InjectorTest, ShortfallsAreSaidAtMostEveryFiveSeconds) {
  sink->set_shortfall(0, 87);
  auto inj = make();
  const std::string line = "input: the X server took 0 of 1 event(s) (error 87";
  for (int i = 0; i < 10; ++i) {
    inj->wheel(0, 120);
    // The shortfall must be noted before the clock advances, so that each falls at its own time, 0
    // to 3600 ms.
    ASSERT_TRUE(input::drain());
    clock.advance(400ms);
  }
  EXPECT_EQ(log.count(line), 1u);
  EXPECT_TRUE(log.contains(line + "): the desktop showing"));
  // Now 4000 + 2000 = 6000 ms, more than 5 s after the first line. The 10 it reports are the nine
  // kept quiet plus this one.
  clock.advance(2s);
  inj->wheel(0, 120);
  ASSERT_TRUE(input::drain());
  EXPECT_EQ(log.count(line), 2u);
  EXPECT_TRUE(log.contains(line + ", 10 time(s) since last said): "));
}

}  // namespace
}  // namespace varopane::host
