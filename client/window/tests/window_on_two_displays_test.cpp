// The window and a host on two private X displays: the window on A, `varopane run --source
// display --input inject` on B with a small X client there that records what it is sent. Keys,
// clicks and the wheel typed into A with XTest arrive on B; the shortcuts that stay on the client
// do not; an unfocused window sends nothing and lets go of its held key once.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <thread>

#include "testkit/signal_service.h"
#include "testkit/testkit.h"
#include "testkit/x11_recorder.h"
#include "testkit/xvfb.h"
// Xlib last: its macros (Status, ...) would clash with our names.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

using namespace std::chrono_literals;
using varo::testkit::XInputEvent;
using Kind = varo::testkit::XInputEvent::Kind;

// The window of display `d` whose name starts with "Varo Pane", or none.
Window find_window(Display* d) {
  Window root = DefaultRootWindow(d), parent = 0, *children = nullptr, found = 0;
  unsigned count = 0;
  if (XQueryTree(d, root, &root, &parent, &children, &count)) {
    for (unsigned i = 0; i < count; ++i) {
      char* name = nullptr;
      if (XFetchName(d, children[i], &name) && name) {
        if (std::string(name).starts_with("Varo Pane")) found = children[i];
        XFree(name);
      }
    }
    if (children) XFree(children);
  }
  return found;
}

void key(Display* d, KeySym sym, bool down) {
  XTestFakeKeyEvent(d, XKeysymToKeycode(d, sym), down ? True : False, CurrentTime);
  XSync(d, False);
}

size_t count_keysym(const std::vector<XInputEvent>& events, Kind kind, uint64_t keysym) {
  return size_t(std::count_if(events.begin(), events.end(),
                              [&](const XInputEvent& e) { return e.kind == kind && e.keysym == keysym; }));
}

TEST(WindowOnTwoDisplays, TypingClickingAndScrollingReachTheHostsDisplay) {
  varo::testkit::SignalService svc({varo::testkit::signal_service_binary(), std::nullopt, std::nullopt, {}});
  ASSERT_TRUE(svc.started()) << svc.output();
  std::string why;
  auto a = varo::testkit::Xvfb::start(1280, 720, &why);
  ASSERT_TRUE(a) << why;
  auto b = varo::testkit::Xvfb::start(1280, 720, &why);
  ASSERT_TRUE(b) << why;
  auto recorder = varo::testkit::X11Recorder::open(b->display(), &why);
  ASSERT_TRUE(recorder) << why;

  varo::testkit::TempDir dir;
  const auto host_out = dir / "host.out";
  varo::testkit::Child host({VAROPANE_PROGRAM, "run", "--state", (dir / "host").string(), "--service", svc.url(),
                             "--source", "display", "--input", "inject", "--name", "Desk B", "--allow-loopback",
                             "--pair", "--auto-approve-pairing", "--no-audio"},
                            host_out, {"NO_COLOR=1", "DISPLAY=" + b->display()});
  std::string link;
  ASSERT_TRUE(varo::testkit::wait_until(
      [&] {
        std::istringstream lines(varo::testkit::read_file(host_out));
        for (std::string line; std::getline(lines, line);)
          if (line.starts_with("varopane://pair?")) link = line;
        return !link.empty() || !host.running();
      },
      30s));
  ASSERT_FALSE(link.empty()) << varo::testkit::read_file(host_out);

  const auto window_log = dir / "window.log";
  varo::testkit::Child window({VAROPANE_PROGRAM, "--state", (dir / "client").string(), "--link", link, "--loopback",
                               "--window", "0,0,1280x720", "--exit-after", "60"},
                              window_log, {"NO_COLOR=1", "DISPLAY=" + a->display(), "VARO_LOG=varopane::client=info"});
  ASSERT_TRUE(varo::testkit::wait_until(
      [&] { return varo::testkit::read_file(window_log).find("first picture shown") != std::string::npos; }, 40s))
      << varo::testkit::read_file(window_log);

  Display* d = XOpenDisplay(a->display().c_str());
  ASSERT_TRUE(d);
  // No window manager on A: the window is given the focus by hand.
  const Window target = find_window(d);
  ASSERT_NE(target, 0u);
  XSetInputFocus(d, target, RevertToPointerRoot, CurrentTime);
  // The picture's centre: the bar takes the window's top 44 points.
  XTestFakeMotionEvent(d, 0, 640, 44 + 338, CurrentTime);
  XSync(d, False);
  std::this_thread::sleep_for(500ms);
  (void)recorder->take_all(300ms);

  // Typed text arrives as the same keys.
  for (KeySym s : {XK_h, XK_i}) {
    key(d, s, true);
    key(d, s, false);
  }
  auto typed = recorder->take(4, 10s);
  EXPECT_EQ(varo::testkit::X11Recorder::text_of(typed), "hi");

  // A click at the picture's centre lands at B's centre; the wheel scrolls.
  XTestFakeButtonEvent(d, 1, True, CurrentTime);
  XTestFakeButtonEvent(d, 1, False, CurrentTime);
  XSync(d, False);
  std::this_thread::sleep_for(100ms);
  XTestFakeButtonEvent(d, 5, True, CurrentTime);
  XTestFakeButtonEvent(d, 5, False, CurrentTime);
  XSync(d, False);
  auto pointer = recorder->take_all(2s);
  auto click = std::find_if(pointer.begin(), pointer.end(),
                            [](const XInputEvent& e) { return e.kind == Kind::button_down && e.code == 1; });
  ASSERT_NE(click, pointer.end());
  EXPECT_NEAR(click->x, 640, 3);
  EXPECT_NEAR(click->y, 360, 3);
  EXPECT_TRUE(std::any_of(pointer.begin(), pointer.end(), [](const XInputEvent& e) {
    return e.kind == Kind::button_down && (e.code == 4 || e.code == 5);
  }));

  // Ctrl+Alt+S and Ctrl+Alt+F stay here: no S or F on B. (Full screen comes last: without a
  // window manager the switch takes the window's focus for a moment.)
  for (KeySym s : {XK_s, XK_f}) {
    key(d, XK_Control_L, true);
    key(d, XK_Alt_L, true);
    key(d, s, true);
    key(d, s, false);
    key(d, XK_Alt_L, false);
    key(d, XK_Control_L, false);
  }
  auto shortcuts = recorder->take_all(1500ms);
  EXPECT_EQ(count_keysym(shortcuts, Kind::key_down, XK_f), 0u);
  EXPECT_EQ(count_keysym(shortcuts, Kind::key_down, XK_s), 0u);
  EXPECT_NE(varo::testkit::read_file(window_log).find("full screen on"), std::string::npos);

  // A key held when the window loses the focus is released on B once; nothing more goes.
  XSetInputFocus(d, target, RevertToPointerRoot, CurrentTime);
  XSync(d, False);
  std::this_thread::sleep_for(500ms);
  key(d, XK_j, true);
  std::this_thread::sleep_for(300ms);
  XSetInputFocus(d, PointerRoot, RevertToPointerRoot, CurrentTime);
  XSync(d, False);
  std::this_thread::sleep_for(300ms);
  key(d, XK_k, true);
  key(d, XK_k, false);
  key(d, XK_j, false);
  auto unfocused = recorder->take_all(1500ms);
  EXPECT_EQ(count_keysym(unfocused, Kind::key_down, XK_j), 1u);
  EXPECT_EQ(count_keysym(unfocused, Kind::key_up, XK_j), 1u);
  EXPECT_EQ(count_keysym(unfocused, Kind::key_down, XK_k), 0u);

  // The clipboard both ways: a text copied on A arrives on B, one set on B arrives on A.
  ASSERT_TRUE(varo::testkit::have_program("xclip"));
  XSetInputFocus(d, target, RevertToPointerRoot, CurrentTime);
  XSync(d, False);
  auto copy = [](const std::string& display, const std::string& text) {
    return varo::testkit::run_command("printf '%s' '" + text + "' | DISPLAY=" + display +
                                      " xclip -selection clipboard -i >/dev/null 2>&1")
               .code == 0;
  };
  auto paste = [](const std::string& display) {
    return varo::testkit::run_command("DISPLAY=" + display + " xclip -selection clipboard -o 2>/dev/null").output;
  };
  ASSERT_TRUE(copy(a->display(), "copied on A"));
  EXPECT_TRUE(varo::testkit::wait_until([&] { return paste(b->display()) == "copied on A"; }, 10s))
      << paste(b->display());
  ASSERT_TRUE(copy(b->display(), "set on B"));
  EXPECT_TRUE(varo::testkit::wait_until([&] { return paste(a->display()) == "set on B"; }, 10s)) << paste(a->display());
  XCloseDisplay(d);
}

}  // namespace
