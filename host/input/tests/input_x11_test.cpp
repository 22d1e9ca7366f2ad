// The injector through XTest on a private Xvfb whose 3840x1080 screen RandR splits into two
// monitors side by side, read back by a focused full-screen window of the test.
#include <gtest/gtest.h>

#include "base/log.h"
#include "host/input/input.h"
#include "testkit/x11_desktop.h"
#include "testkit/x11_recorder.h"
#include "testkit/xvfb.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>

#include <thread>

namespace varopane::host {
namespace {

using namespace std::chrono_literals;
using Kind = varo::testkit::XInputEvent::Kind;
using varo::testkit::X11Recorder;
using varo::testkit::XInputEvent;

// Sends real X input and checks what a window receives. The fixture starts a server, splits its
// screen, opens the recorder's window and then installs the XTest sink; injected input goes
// through the server to the recorder, which returns it as events with a kind, a code and a keysym.
// Clock and server are real, so the tests read with time limits and leave out of a comparison what
// depends on speed.
HostDisplay display(uint32_t id, int32_t left) {
  HostDisplay d;
  d.id = id;
  d.left = left, d.top = 0, d.right = left + 1920, d.bottom = 1080;
  return d;
}

struct XInjectorTest : ::testing::Test {
  void SetUp() override {
    std::string why;
    x = varo::testkit::Xvfb::start(3840, 1080, &why);
    ASSERT_TRUE(x) << why;
    ASSERT_TRUE(varo::testkit::set_monitors(x->display(), {{"left", 0, 0, 1920, 1080, true}, {"right", 1920, 0, 1920, 1080}},
                                            &why))
        << why;
    recorder = X11Recorder::open(x->display(), &why);
    ASSERT_TRUE(recorder) << why;
    auto sink = varoplatform::open_x11_input(x->display());
    ASSERT_TRUE(sink) << sink.error().text();
    input::install_sink(std::move(*sink));
  }
  // Queued input is sent while the server still runs: x is destroyed only after TearDown()
  // returns.
  void TearDown() override {
    input::drain();
    input::install_sink(nullptr);
  }
  std::unique_ptr<InputInjector> make(InputMode mode) {
    auto inj = std::make_unique<InputInjector>(mode, 1.5, display(1, 0), varo::real_clock());
    inj->set_keyboard_mode(false);
    return inj;
  }
  // Declared before the recorder: members are destroyed in reverse order, so the recorder goes
  // before the server it is connected to.
  std::unique_ptr<varo::testkit::Xvfb> x;
  std::unique_ptr<X11Recorder> recorder;
};

// The server's RandR monitors as the host's displays, ids from 1 in the server's order.
std::vector<HostDisplay> monitors(const std::string& name) {
  std::vector<HostDisplay> out;
  Display* d = XOpenDisplay(name.c_str());
  // An unreachable server gives an empty list, so the caller's check for two monitors fails
  // instead of a null Display being used.
  if (!d) return out;
  int n = 0;
  // True asks for active monitors only, and n receives their count. The array is the caller's to
  // give back with XRRFreeMonitors().
  XRRMonitorInfo* m = XRRGetMonitors(d, DefaultRootWindow(d), True, &n);
  for (int i = 0; i < n; ++i) {
    HostDisplay h = display(uint32_t(i + 1), m[i].x);
    h.right = m[i].x + m[i].width;
    h.bottom = m[i].y + m[i].height;
    h.primary = m[i].primary;
    out.push_back(h);
  }
  XRRFreeMonitors(m);
  XCloseDisplay(d);
  return out;
}

// Drops motion and keys but keeps the order, so pointer events cannot upset a comparison of
// clicks.
std::vector<std::pair<Kind, uint32_t>> buttons_of(const std::vector<XInputEvent>& events) {
  std::vector<std::pair<Kind, uint32_t>> out;
  for (const auto& e : events)
    if (e.kind == Kind::button_down || e.kind == Kind::button_up) out.push_back({e.kind, e.code});
  return out;
}

TEST_F(XInjectorTest, KeysButtonsAndWheelArriveAsSent) {
  auto inj = make(InputMode::inject);
  inj->key({4, true, 2});
  inj->key({4, false, 0});
  // Two calls make four events, since mask 2 on the press adds Ctrl around it. Ctrl is already up
  // again when A comes up.
  auto keys = recorder->take(4, 3s);
  ASSERT_EQ(keys.size(), 4u);
  EXPECT_EQ(keys[0].keysym, uint64_t(XK_Control_L));
  EXPECT_EQ(keys[1].keysym, uint64_t(XK_a));
  EXPECT_EQ(keys[2].kind, Kind::key_up);
  EXPECT_EQ(keys[2].keysym, uint64_t(XK_Control_L));
  EXPECT_EQ(keys[3].kind, Kind::key_up);
  EXPECT_EQ(keys[3].keysym, uint64_t(XK_a));

  // Text after keys: the window has read the keyboard map before the text binds keycodes.
  const std::string text = "h\xc3\xa9llo w\xc3\xb6rld\xf0\x9f\x98\x80\tend\n";
  inj->type_text(text);
  // The text has 17 characters, the four-byte one counting once, and each arrives as a press and a
  // release: 34 events.
  EXPECT_EQ(X11Recorder::text_of(recorder->take(2 * 17, 5s)), text);

  // 240 is two notches of 120, and X reports a notch as a click of button 4. Back and Forward
  // arrive as buttons 8 and 9.
  inj->wheel(0, 240);
  inj->mouse_button({varoproto::MouseButton::Back, true, 1, 0});
  inj->mouse_button({varoproto::MouseButton::Back, false, 1, 0});
  inj->mouse_button({varoproto::MouseButton::Forward, true, 1, 0});
  inj->mouse_button({varoproto::MouseButton::Forward, false, 1, 0});
  ASSERT_TRUE(input::drain());
  EXPECT_EQ(buttons_of(recorder->take_all(300ms)),
            (std::vector<std::pair<Kind, uint32_t>>{{Kind::button_down, 4}, {Kind::button_up, 4}, {Kind::button_down, 4},
                                                    {Kind::button_up, 4}, {Kind::button_down, 8}, {Kind::button_up, 8},
                                                    {Kind::button_down, 9}, {Kind::button_up, 9}}));
}

TEST_F(XInjectorTest, AnEdgePushMovesTheRealPointerOntoTheNextDisplay) {
  varo::log::Capture log;
  auto inj = make(InputMode::inject);
  const auto split = monitors(x->display());
  ASSERT_EQ(split.size(), 2u);
  EXPECT_EQ(split[1].left, 1920);
  inj->set_displays(split);
  inj->place_pointer(65535, 32768);
  ASSERT_TRUE(input::drain());
  EXPECT_EQ(inj->pointer_position(), (std::pair<int32_t, int32_t>{1919, 540}));
  std::optional<uint32_t> switched;
  // No waiting between the moves: the six must fall close together in real time to add up to one
  // push of 60 points.
  for (int i = 0; i < 6 && !switched; ++i) switched = inj->move_pointer(10, 0);
  EXPECT_EQ(switched, 2u);
  ASSERT_TRUE(input::drain());
  EXPECT_EQ(inj->pointer_position(), (std::pair<int32_t, int32_t>{1929, 540}));
  EXPECT_TRUE(log.contains("input: the pointer was pushed through an edge onto display 2 (60 points in "));
  // Held until the stream restarts, and 0.6 s after that.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(inj->move_pointer(-100, 0), std::nullopt);
  inj->set_display(split[1], false);
  inj->restart_after_switch();
  for (int i = 0; i < 10; ++i) EXPECT_EQ(inj->move_pointer(-100, 0), std::nullopt);
  // Just past the 0.6 s hold that restart_after_switch() began; a shorter sleep could leave the
  // last pushes without effect.
  std::this_thread::sleep_for(650ms);
  std::optional<uint32_t> back;
  for (int i = 0; i < 10 && !back; ++i) back = inj->move_pointer(-100, 0);
  EXPECT_EQ(back, 1u);
}

TEST_F(XInjectorTest, MoveOnlyInjectsMotionAndDryRunNothing) {
  varo::log::Capture log;
  auto mover = make(InputMode::move_only);
  mover->key({4, true, 0});
  mover->mouse_button({varoproto::MouseButton::Left, true, 1, 0});
  mover->move_pointer_raw(5, 0);
  mover->key({4, false, 0});
  ASSERT_TRUE(input::drain());
  auto seen = recorder->take_all(300ms);
  // Without this check an empty list would pass the loop below with nothing compared.
  ASSERT_FALSE(seen.empty());
  for (const auto& e : seen) EXPECT_EQ(e.kind, Kind::motion);
  EXPECT_TRUE(log.has("input (move-only, not injected): key usage 0x04 down mods=0"));

  auto dry = make(InputMode::dry_run);
  dry->key({4, true, 0});
  dry->move_pointer(30, 30);
  dry->place_pointer(100, 100);
  dry->wheel(0, 120);
  dry->type_text("x");
  // A real key is sent last because silence alone proves little. Events arrive in the order sent,
  // so if B is the first one seen, the dry-run calls before it sent nothing.
  make(InputMode::inject)->key({5, true, 0});  // the marker: B
  auto after = recorder->take(1, 3s);
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after.front().kind, Kind::key_down);
  EXPECT_EQ(after.front().keysym, uint64_t(XK_b));
  EXPECT_TRUE(log.has("input (dry-run, not injected): wheel dx=0 dy=120"));
  EXPECT_TRUE(log.has("input (dry-run, not injected): text of 1 character(s)"));
}

}  // namespace
}  // namespace varopane::host
