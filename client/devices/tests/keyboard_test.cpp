// The keyboard hook: its decision over tables of key sequences, the X key code table, one hook
// per process, and the real X11 grab on a private server, where keys that XTest makes count as
// injected and go on to the window while keys are taken.
#include <gtest/gtest.h>

#include <mutex>

#include "client/devices/keyboard.h"
#include "testkit/testkit.h"
#include "testkit/xvfb.h"
#include "client/book/input.h"

// Xlib last: its macros clash with names above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace varopane::client::keyboard {
namespace {

HookKey key(uint8_t index, std::optional<uint16_t> usage, bool down, bool windows = false, bool injected = false,
            bool fake_ctrl = false) {
  return HookKey{index, usage, windows, fake_ctrl, down, injected};
}
const HookDecision kPass{};
HookDecision taken(uint16_t usage, bool down) { return HookDecision{true, std::pair{usage, down}}; }

TEST(KeyboardHook, Decisions) {
  constexpr uint8_t kA = 38, kWin = 133, kTab = 23, kCtrl = 37;
  constexpr uint16_t uA = 4, uWin = 0xE3, uTab = 43;
  struct Step {
    bool taking, all_keys;
    HookKey key;
    HookDecision want;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"every key while taking all",
       {{true, true, key(kA, uA, true), taken(uA, true)}, {true, true, key(kA, uA, false), taken(uA, false)}}},
      {"nothing while not taking",
       {{false, true, key(kA, uA, true), kPass}, {false, true, key(kA, uA, false), kPass}}},
      {"only the Windows keys, so Alt+Tab stays here",
       {{true, false, key(kTab, uTab, true), kPass},
        {true, false, key(kWin, uWin, true, true), taken(uWin, true)},
        {true, false, key(kTab, uTab, false), kPass},
        {true, false, key(kWin, uWin, false, true), taken(uWin, false)}}},
      {"pressed before taking, released while taking: passed both times",
       {{false, true, key(kA, uA, true), kPass}, {true, true, key(kA, uA, false), kPass}}},
      {"pressed while taking, released after: the release is still taken",
       {{true, true, key(kA, uA, true), taken(uA, true)}, {false, true, key(kA, uA, false), taken(uA, false)}}},
      {"injected keys are never taken",
       {{true, true, key(kA, uA, true, false, true), kPass}, {true, true, key(kWin, uWin, true, true, true), kPass}}},
      {"keys without a usage pass", {{true, true, key(200, std::nullopt, true), kPass}}},
      {"the fake Ctrl of AltGr is taken unreported",
       {{true, true, key(kCtrl, std::nullopt, true, false, false, true), HookDecision{true, std::nullopt}},
        {true, true, key(kCtrl, std::nullopt, false, false, false, true), HookDecision{true, std::nullopt}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pressed pressed;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const auto& s = c.steps[i];
      EXPECT_EQ(decide(pressed, s.taking, s.all_keys, s.key), s.want) << "step " << i;
    }
    EXPECT_TRUE(pressed.none());
  }
}

TEST(KeyboardHook, XKeyCodesByTable) {
  struct Case {
    uint32_t keycode;
    std::optional<uint16_t> usage;
    bool windows;
  } cases[] = {
      {38, 0x04, false},   // A (evdev 30)
      {9, 0x29, false},    // Escape
      {105, 0xE4, false},  // right Ctrl (evdev 97, E0 1D)
      {108, 0xE6, false},  // right Alt (evdev 100, E0 38)
      {113, 0x50, false},  // Left (evdev 105, E0 4B)
      {104, 0x58, false},  // keypad Enter (evdev 96, E0 1C)
      {133, 0xE3, true},   // left Super (evdev 125, E0 5B)
      {134, 0xE7, true},   // right Super
      {127, varopane::client::book::input::kPause, false},
      {5, std::nullopt, false},  // below the first key
      {255, std::nullopt, false},
  };
  for (const auto& c : cases) {
    HookKey k = key_of_x(c.keycode, true, false);
    EXPECT_EQ(k.usage, c.usage) << c.keycode;
    EXPECT_EQ(k.windows_key, c.windows) << c.keycode;
    EXPECT_EQ(k.index, uint8_t(c.keycode));
  }
}

// A grab that does nothing, for the process-wide rule.
class FakeGrab final : public varoplatform::KeyGrab {};
varo::Result<std::unique_ptr<varoplatform::KeyGrab>> fake_grab(uint64_t, varoplatform::KeyGrabHooks) {
  return std::unique_ptr<varoplatform::KeyGrab>(std::make_unique<FakeGrab>());
}

TEST(KeyboardHook, OneHookAtATime) {
  auto first = take_keys([](uint16_t, bool) {}, 0, fake_grab);
  ASSERT_TRUE(first.ok());
  auto second = take_keys([](uint16_t, bool) {}, 0, fake_grab);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().text(), "the keyboard is already taken by this program");
  first->reset();
  EXPECT_TRUE(take_keys([](uint16_t, bool) {}, 0, fake_grab).ok());
  // A grab that cannot start leaves no hook behind; X's refusal and a missing thread are told
  // apart.
  struct Case {
    varo::Error error;
    const char* text;
  };
  const Case cases[] = {
      {varo::Error("no X display: :99"), "X refused the keyboard hook: no X display: :99"},
      {varo::Error("Resource temporarily unavailable").context(varoplatform::kNoThreadForKeys),
       "no thread for the keyboard hook: Resource temporarily unavailable"},
  };
  for (const auto& c : cases) {
    auto refused = take_keys([](uint16_t, bool) {}, 0, [&](uint64_t, varoplatform::KeyGrabHooks) {
      return varo::Result<std::unique_ptr<varoplatform::KeyGrab>>(c.error);
    });
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text(), c.text);
    EXPECT_TRUE(take_keys([](uint16_t, bool) {}, 0, fake_grab).ok()) << c.text;
  }
}

// The window the keys are meant for, on the test's own connection.
struct TestWindow {
  Display* d = nullptr;
  Window w = 0;
  explicit TestWindow(const std::string& display) {
    d = XOpenDisplay(display.c_str());
    if (!d) return;
    w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 200, 100, 0, 0, 0);
    XSelectInput(d, w, KeyPressMask | KeyReleaseMask | StructureNotifyMask);
    XMapWindow(d, w);
    XSync(d, False);
    varo::testkit::wait_until([&] {
      XWindowAttributes a{};
      XGetWindowAttributes(d, w, &a);
      return a.map_state == IsViewable;
    });
    XSetInputFocus(d, w, RevertToParent, CurrentTime);
    XSync(d, False);
  }
  ~TestWindow() {
    if (d) XCloseDisplay(d);
  }
  // Whether another client holds the keyboard.
  bool keyboard_grabbed_elsewhere() {
    int r = XGrabKeyboard(d, w, False, GrabModeAsync, GrabModeAsync, CurrentTime);
    if (r == GrabSuccess) XUngrabKeyboard(d, CurrentTime);
    XSync(d, False);
    return r == AlreadyGrabbed;
  }
  void tap(KeySym sym) {
    KeyCode k = XKeysymToKeycode(d, sym);
    XTestFakeKeyEvent(d, k, True, CurrentTime);
    XTestFakeKeyEvent(d, k, False, CurrentTime);
    XSync(d, False);
  }
  // Waits for a press and a release of the key.
  bool received(KeySym sym) {
    KeyCode k = XKeysymToKeycode(d, sym);
    bool down = false, up = false;
    varo::testkit::wait_until([&] {
      while (XPending(d)) {
        XEvent e;
        XNextEvent(d, &e);
        if (e.type == KeyPress && e.xkey.keycode == k) down = true;
        if (e.type == KeyRelease && e.xkey.keycode == k) up = true;
      }
      return down && up;
    }, std::chrono::seconds(5));
    return down && up;
  }
};

TEST(KeyboardHook, InjectedKeysGoOnToTheWindowWhileTaking) {
  std::string why;
  auto x = varo::testkit::Xvfb::start(640, 480, &why);
  ASSERT_TRUE(x) << why;
  ::setenv("DISPLAY", x->display().c_str(), 1);
  TestWindow window(x->display());
  ASSERT_TRUE(window.d);
  std::mutex lock;
  std::vector<std::pair<uint16_t, bool>> reported;
  auto hook = take_keys(
      [&](uint16_t usage, bool down) {
        std::lock_guard l(lock);
        reported.emplace_back(usage, down);
      },
      window.w);
  ASSERT_TRUE(hook.ok()) << hook.error().text();

  (*hook)->set_taking(true);
  EXPECT_TRUE((*hook)->is_taking());
  ASSERT_TRUE(varo::testkit::wait_until([&] { return window.keyboard_grabbed_elsewhere(); }));
  window.tap(XK_a);
  EXPECT_TRUE(window.received(XK_a));

  (*hook)->set_all_keys(false);  // the Super keys only
  ASSERT_TRUE(varo::testkit::wait_until([&] { return !window.keyboard_grabbed_elsewhere(); }));
  window.tap(XK_Super_L);
  EXPECT_TRUE(window.received(XK_Super_L));

  (*hook)->set_taking(false);
  hook->reset();
  std::lock_guard l(lock);
  EXPECT_TRUE(reported.empty());
}

}  // namespace
}  // namespace varopane::client::keyboard
