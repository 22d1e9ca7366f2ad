// The window operations' rules on the simulated window system: which windows are listed, their
// program names and owners, the keyboard following the display looked at, the front with Alt
// taps, questions before closing, the task switcher and window pictures.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "host/desktop/toplevel_windows.h"
#include "platform/x11/sim_windows.h"

namespace varopane::host {
namespace {

namespace vp = varoplatform;
using vp::WindowBox;
using vp::WindowRole;

// Boxes are left, top, right, bottom, so the two monitors share the edge at x = 1920. The display
// list built in SimDesktop repeats these numbers and has to agree with them, because a display
// that differs from its monitor is not matched.
const WindowBox kLeft{0, 0, 1920, 1080}, kRight{1920, 0, 3840, 1080};

// The context points at `system`, and its Alt callback captures `this`. A copied or moved
// SimDesktop would still act on the old one, so each test makes its own in place.
struct SimDesktop {
  SimDesktop() {
    system.set_monitors({kLeft, kRight});
    context.system = &system;
    // Routes the tap back into the simulated system, which then lets a window marked
    // `needs_alt_tap` come to the front and records "alt-tap" among its calls.
    context.tap_alt = [this] { system.alt_tapped(); };
    // Gives id 1 the span 0 to 1920 and id 2 the span 1920 to 3840, the same edges as kLeft and
    // kRight.
    for (uint32_t i = 0; i < 2; ++i) {
      HostDisplay d;
      d.id = i + 1;
      d.left = int32_t(1920 * i);
      d.right = int32_t(1920 * (i + 1));
      d.bottom = 1080;
      displays.push_back(d);
    }
  }
  // A window added later lies in front of the earlier ones. The default program has no
  // description, so its name comes out as the file's stem, "editor".
  void add(vp::WindowId id, std::string title, WindowBox frame, std::string program = "/usr/bin/editor") {
    vp::SimTopWindow w;
    w.id = id;
    w.title = std::move(title);
    w.frame = frame;
    w.program = std::move(program);
    system.add(w);
  }
  vp::SimWindowSystem system;
  toplevel::WindowContext context;
  std::vector<HostDisplay> displays;
};

// The titles are alike and not empty, so a window's role, owner or state decides each case. The
// owned window names an owner that is not in the system, and is still left out.
TEST(TopWindows, WhichWindowsAreListed) {
  struct Case {
    const char* what;
    vp::SimTopWindow w;
    bool listed;
  } cases[] = {
      {"plain", {.id = 1, .title = "A"}, true},
      {"hidden", {.id = 2, .title = "A", .visible = false}, false},
      {"minimised counts as shown", {.id = 3, .title = "A", .minimised = true}, true},
      {"tool", {.id = 4, .title = "A", .role = WindowRole::tool}, false},
      {"desktop", {.id = 5, .title = "A", .role = WindowRole::desktop}, false},
      {"dock", {.id = 6, .title = "A", .role = WindowRole::taskbar}, false},
      {"owned", {.id = 7, .title = "A", .owner = 1}, false},
      {"cloaked", {.id = 8, .title = "A", .cloaked = true}, false},
      {"packaged app", {.id = 9, .title = "A", .role = WindowRole::app_frame}, true},
  };
  // A new system for each case, so that no window of one case can influence the next.
  for (auto& c : cases) {
    vp::SimWindowSystem s;
    s.add(c.w);
    EXPECT_EQ(toplevel::is_listed(s, c.w.id), c.listed) << c.what;
  }
}

// The description wins unless it is missing or blank; then the file name without its extension is
// used. A leading dot is no extension, so ".hidden" stays whole. A packaged app runs inside a
// frame program whose own name would say nothing, so its window title is used instead.
TEST(TopWindows, ProgramNames) {
  struct Case {
    const char* what;
    WindowRole role;
    std::optional<std::string> program;
    std::optional<std::string> description;
    std::string app;
  } cases[] = {
      {"description", WindowRole::application, "/usr/bin/gedit", "Text Editor", "Text Editor"},
      {"no description: the stem", WindowRole::application, "/opt/tools/notepad.bin", std::nullopt, "notepad"},
      {"blank description: the stem", WindowRole::application, "/usr/bin/calc", "  \t", "calc"},
      {"a name that starts with its only dot", WindowRole::application, "/usr/bin/.hidden", std::nullopt, ".hidden"},
      {"program unreadable", WindowRole::application, std::nullopt, std::nullopt, ""},
      {"packaged app: its title", WindowRole::app_frame, "/usr/bin/frame-host", "Frame Host", "Calculator"},
  };
  for (auto& c : cases) {
    vp::SimWindowSystem s;
    s.add({.id = 1, .title = "Calculator", .role = c.role, .program = c.program});
    // Descriptions are filed under the program's path, so a case without a path cannot have one.
    if (c.program && c.description) s.set_description(*c.program, *c.description);
    EXPECT_EQ(toplevel::app_name(s, 1), c.app) << c.what;
  }
}

TEST(TopWindows, TheListKeepsTheOrderAndMarksFrontDisplayAndMinimised) {
  SimDesktop d;
  d.add(1, "Bottom", {100, 100, 500, 500});
  // Of its 600 pixels of width, 1800 to 1920 (120) lie on the left monitor and 1920 to 2400 (480)
  // on the right, hence display 2.
  d.add(2, "Spanning", {1800, 0, 2400, 400});  // most of it on the right
  d.add(3, "", {0, 0, 10, 10});                 // no title: left out
  // It overlaps no monitor but still gets display 2, whose right edge at 3840 is the nearer one.
  d.add(4, "Off every display", {9000, 0, 9100, 100});
  d.system.add({.id = 5, .title = "Palette", .owner = 2, .frame = {1920, 0, 2000, 80}});
  // Its program cannot be read: no name.
  d.system.add({.id = 6, .title = "Parked", .minimised = true, .frame = {2000, 100, 2400, 400}});
  // A tool window of the spanning one is in front: its owner counts as focused.
  d.system.set_foreground(5);
  // The result runs from the topmost window down, the reverse of the order of adding: 6, 4, 2, 1.
  // Window 3 drops out for its empty title and 5 for having an owner, though 5 still passes its
  // focus on to 2.
  auto list = toplevel::list_windows(d.system, d.displays);
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0], (toplevel::TopWindow{"Parked", "", 2, 6, false, true}));
  EXPECT_EQ(list[1], (toplevel::TopWindow{"Off every display", "editor", 2, 4, false, false}));
  EXPECT_EQ(list[2], (toplevel::TopWindow{"Spanning", "editor", 2, 2, true, false}));
  EXPECT_EQ(list[3], (toplevel::TopWindow{"Bottom", "editor", 1, 1, false, false}));
  // A display list that changed meanwhile: no display matches.
  auto other = d.displays;
  // The window's monitor still ends at 3840 while the list now says 3000. Displays are matched by
  // their edges, so the window is listed without a display instead of with a wrong one.
  other[1].right = 3000;
  EXPECT_EQ(toplevel::list_windows(d.system, other)[2].display, std::nullopt);
}

// A title is what a buffer of 512 UTF-16 units holds of it, in whole UTF-8.
TEST(TopWindows, TitlesAreCutAt512UnitsAndMadeWholeText) {
  const std::string face = "\xF0\x9F\x98\x80";  // one character, two units
  // Counts pieces, not bytes: 600 pieces of a two-byte character make 1200 bytes but 600 UTF-16
  // units.
  auto repeat = [](const std::string& piece, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += piece;
    return out;
  };
  // With 511 letters, the pair would fill units 512 and 513; half a pair is no text, so the whole
  // character goes and 511 letters remain. With 510 letters it fills units 511 and 512 and stays,
  // and the "b" after it is cut. The last case ends after two bytes of a three-byte sequence,
  // which together become one U+FFFD.
  struct Case {
    const char* what;
    std::string title, listed;
  } cases[] = {
      {"512 units stay", std::string(512, 'a'), std::string(512, 'a')},
      {"a longer one is cut", std::string(5000, 'a'), std::string(512, 'a')},
      {"a pair that would pass the end goes whole", std::string(511, 'a') + face, std::string(511, 'a')},
      {"a pair that fits stays", std::string(510, 'a') + face + "b", std::string(510, 'a') + face},
      {"two-byte characters count one unit each", repeat("\xC3\xA9", 600), repeat("\xC3\xA9", 512)},
      {"a sequence cut short is one replacement", "Notes \xE2\x82", "Notes \xEF\xBF\xBD"},
  };
  for (auto& c : cases) {
    SimDesktop d;
    d.add(1, c.title, {0, 0, 100, 100});
    auto list = toplevel::list_windows(d.system, d.displays);
    ASSERT_EQ(list.size(), 1u) << c.what;
    EXPECT_EQ(list[0].title, c.listed) << c.what;
  }
}

// activate() returns the box of the monitor the window is on. The call log is never cleared here,
// so each expected list repeats the calls before it.
TEST(TopWindows, ActivateRestoresAndTapsAltOnlyWhenHeldBack) {
  SimDesktop d;
  d.add(1, "Easy", {0, 0, 100, 100});
  d.system.add({.id = 2, .title = "Stubborn", .minimised = true, .frame = {2000, 0, 2100, 100}, .needs_alt_tap = true});
  EXPECT_EQ(toplevel::activate(d.context, 1), std::optional<WindowBox>(kLeft));
  EXPECT_EQ(d.system.calls(), (std::vector<std::string>{"front 0x1"}));
  // The order matters: the minimised window is restored first, the first attempt at the front is
  // refused, and the Alt tap comes just before the second attempt. Window 1 got there at once and
  // so caused no tap.
  EXPECT_EQ(toplevel::activate(d.context, 2), std::optional<WindowBox>(kRight));
  EXPECT_EQ(d.system.calls(),
            (std::vector<std::string>{"front 0x1", "restore 0x2", "front 0x2", "alt-tap", "front 0x2"}));
  EXPECT_EQ(d.system.foreground(), std::optional<vp::WindowId>(2));
}

TEST(TopWindows, TheKeyboardFollowsTheDisplayLookedAt) {
  {
    SimDesktop d;
    d.add(1, "On the left", {0, 0, 100, 100});
    // A dock is never listed, yet it is the fallback when the monitor looked at has no ordinary
    // window.
    d.system.add({.id = 9, .title = "panel", .role = WindowRole::taskbar, .frame = {1920, 1040, 3840, 1080}});
    d.system.set_foreground(1);
    // Only a dock on the right: it takes the keyboard.
    toplevel::keyboard_follows_front(d.context, kRight);
    EXPECT_EQ(d.system.foreground(), std::optional<vp::WindowId>(9));
  }
  {
    SimDesktop d;
    // The frame equals the monitor's box exactly, which makes it full-screen. Window 2 stands
    // ready on the right, so the full-screen rule alone keeps the keyboard where it is.
    d.add(1, "Game", kLeft);
    d.add(2, "On the right", {2000, 0, 2100, 100});
    d.system.set_foreground(1);
    // A full-screen window on the other display keeps it.
    toplevel::keyboard_follows_front(d.context, kRight);
    EXPECT_EQ(d.system.foreground(), std::optional<vp::WindowId>(1));
    EXPECT_TRUE(d.system.calls().empty());
  }
  {
    SimDesktop d;
    d.add(1, "Left", {0, 0, 100, 100});
    // Its frame lies on the right monitor too, but a minimised window is not on show there, so
    // window 3 is the one expected.
    d.system.add({.id = 2, .title = "Minimised right", .minimised = true, .frame = {2000, 0, 2100, 100}});
    d.add(3, "Right", {2000, 0, 2100, 100});
    d.add(4, "Top left", {0, 0, 100, 100});
    d.system.set_foreground(4);
    toplevel::keyboard_follows_front(d.context, kRight);
    EXPECT_EQ(d.system.foreground(), std::optional<vp::WindowId>(3));
    // Already on the display looked at: nothing happens.
    toplevel::keyboard_follows_front(d.context, kRight);
    // The first call brought window 3 forward and the second added nothing. The test's own
    // set_foreground is not recorded.
    EXPECT_EQ(d.system.calls().size(), 1u);
  }
}

TEST(TopWindows, TheTaskSwitcherComesToTheMonitorLookedAt) {
  SimDesktop d;
  // The switcher is 600 by 400 and centred on the left monitor: (1920 - 600) / 2 = 660 and (1080 -
  // 400) / 2 = 340.
  d.system.add({.id = 7, .title = "", .role = WindowRole::task_switcher, .frame = {660, 340, 1260, 740}});
  d.system.set_foreground(7);
  EXPECT_EQ(toplevel::bring_task_switcher(d.system, kRight), std::nullopt);  // Alt is not held
  d.system.set_alt_held(true);
  EXPECT_EQ(toplevel::bring_task_switcher(d.system, kRight), std::optional<vp::WindowId>(7));
  // Centred again on the right monitor: 1920 + 660 = 2580, with the top still at 340 and the size
  // unchanged.
  EXPECT_EQ(d.system.get(7)->frame, (WindowBox{2580, 340, 3180, 740}));
  // The id comes back although the switcher is already in place, but no second move is made, as
  // the single recorded call shows.
  EXPECT_EQ(toplevel::bring_task_switcher(d.system, kRight), std::optional<vp::WindowId>(7));
  EXPECT_EQ(d.system.calls(), (std::vector<std::string>{"move 0x7"}));
}

TEST(TopWindows, QuestionsBeforeClosing) {
  SimDesktop d;
  d.system.add({.id = 1, .title = "Draft", .frame = {0, 0, 100, 100}, .asks_before_close = true});
  d.add(2, "Simple", {0, 0, 100, 100});
  d.system.add({.id = 3, .title = "Frozen", .frame = {0, 0, 100, 100}, .hung = true});

  // True means that the request was made, not that the window has gone: it is also the answer for
  // the window that asks and for the hung one.
  ASSERT_TRUE(toplevel::close_window(d.system, 1));
  auto q = toplevel::blocking_popup(d.context, 1);
  ASSERT_TRUE(q);
  EXPECT_TRUE(q->is_popup);
  EXPECT_TRUE(q->responsive);
  EXPECT_EQ(d.system.title(q->window), "Save changes?");

  ASSERT_TRUE(toplevel::close_window(d.system, 2));
  EXPECT_EQ(toplevel::blocking_popup(d.context, 2), std::nullopt);

  ASSERT_TRUE(toplevel::close_window(d.system, 3));
  // A hung window can put up no question, so it is reported as its own blocker: the same id, no
  // popup, not responsive.
  EXPECT_EQ(toplevel::blocking_popup(d.context, 3), (toplevel::BlockingPopup{3, false, false}));

  // Owned and untitled windows are not closed or minimised through here.
  d.system.add({.id = 4, .title = "Owned", .owner = 3});
  d.system.add({.id = 5, .title = ""});
  // Window 4 fails for its owner and window 5 for its empty title, the same rules that keep them
  // off the list.
  for (vp::WindowId w : {4, 5}) {
    EXPECT_FALSE(toplevel::close_window(d.system, w));
    EXPECT_FALSE(toplevel::minimize_window(d.system, w));
  }
}

// Three bytes a pixel, all equal, so the picture is an even grey. The width is widened to size_t
// first so that the product is not computed in 32 bits.
vp::WindowImage solid(uint32_t w, uint32_t h, uint8_t v) { return {w, h, std::vector<uint8_t>(size_t(w) * h * 3, v)}; }

TEST(WindowPictures, DrawnHiddenBlackOrHung) {
  SimDesktop d;
  d.system.add({.id = 1, .title = "Drawn", .frame = {0, 0, 1920, 1080}, .image = solid(1920, 1080, 200)});
  d.system.add({.id = 2, .title = "Black", .frame = {0, 0, 100, 100}, .image = solid(100, 100, 0)});
  d.system.add({.id = 3, .title = "Frozen", .frame = {0, 0, 100, 100}, .hung = true, .image = solid(100, 100, 9)});
  // Its image is not black, and neither is the hung window's, so both are refused for their state
  // and not for what they show.
  d.system.add({.id = 4, .title = "Down", .minimised = true, .frame = {0, 0, 100, 100}, .image = solid(100, 100, 9)});
  d.system.add({.id = 5, .title = "Silent", .frame = {0, 0, 100, 100}});
  // The longest side is brought down to 320: 1920 / 6 = 320 and 1080 / 6 = 180.
  auto p = toplevel::window_picture(d.system, 1, 320);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->width, 320u);
  EXPECT_EQ(p->height, 180u);
  ASSERT_EQ(p->rgb.size(), 320u * 180 * 3);
  // Scaling an even picture may round by one step, so 199 to 201 is accepted.
  EXPECT_TRUE(std::all_of(p->rgb.begin(), p->rgb.end(), [](uint8_t v) { return v >= 199 && v <= 201; }));
  for (vp::WindowId w : {2, 3, 4, 5}) EXPECT_FALSE(toplevel::window_picture(d.system, w, 320)) << w;
}

// The protocol's ladder over the real JPEG encoder: a plain picture goes at quality 60; one of
// noise steps down; one that stays over 65536 bytes even at quality 15 is not sent.
TEST(WindowPictures, JpegQualityStepsDownUntilItFits) {
  std::vector<uint8_t> flat(320 * 180 * 3, 128);
  auto small = toplevel::window_preview_jpeg(flat, 320, 180);
  ASSERT_TRUE(small);
  // The same bytes as a direct encoding at 60 show that the first rung was taken.
  EXPECT_EQ(*small, *toplevel::encode_jpeg(flat, 320, 180, 60));

  // The generator's sequence for a given seed is fixed by the C++ standard, so each run encodes
  // the same noise.
  std::mt19937 random(1);
  std::vector<uint8_t> noise(320 * 320 * 3);
  for (auto& b : noise) b = uint8_t(random());
  auto q60 = toplevel::encode_jpeg(noise, 320, 320, 60);
  ASSERT_TRUE(q60);
  ASSERT_GT(q60->size(), 40000u) << "noise this size must not fit at 60";
  auto stepped = toplevel::window_preview_jpeg(noise, 320, 320);
  ASSERT_TRUE(stepped);
  // Smaller than the encoding at 60, so a lower quality was really used.
  EXPECT_LT(stepped->size(), q60->size());
  EXPECT_LE(stepped->size(), 65536u);

  // 65536 bytes for 1,440,000 pixels leave about 0.36 bits a pixel, too few for noise even on the
  // last rung.
  std::vector<uint8_t> big(1200 * 1200 * 3);
  for (auto& b : big) b = uint8_t(random());
  EXPECT_FALSE(toplevel::window_preview_jpeg(big, 1200, 1200));
}

}  // namespace
}  // namespace varopane::host
