// The put-away corner of the real window in a session with the program's own host, on a private
// X desktop of 3840x1080 split into two RandR monitors at 144 dots an inch under openbox: put
// away it goes 480x270 above the others and off the taskbar, 30 pixels inside its monitor's
// bottom right; dragged across and thrown it settles in the other monitor's top left and
// remembers that; losing that monitor moves it; a click takes it up.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <thread>

#include "pattern_host.h"
#include "platform/x11/window_ops.h"
#include "testkit/x11_desktop.h"
#include "testkit/xvfb.h"
// Xlib last: its macros (Status, ...) would clash with our names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace varopane::client {
namespace {

using namespace std::chrono_literals;
using varo::testkit::wait_until;
using varoplatform::ScreenRect;

// The client windows the window manager lists, and their names and states.
class Desktop {
 public:
  explicit Desktop(const std::string& display) : d_(XOpenDisplay(display.c_str())) {}
  ~Desktop() {
    if (d_) XCloseDisplay(d_);
  }
  bool open() const { return d_ != nullptr; }

  // The managed window whose name starts with "Varo Pane"; 0 when there is none.
  Window find(const std::string& prefix) {
    Window found = 0;
    for (Window w : property_windows(DefaultRootWindow(d_), "_NET_CLIENT_LIST")) {
      char* name = nullptr;
      if (XFetchName(d_, w, &name) && name) {
        if (std::string(name).starts_with(prefix)) found = w;
        XFree(name);
      }
    }
    return found;
  }
  bool has_state(Window w, const char* state) {
    const Atom want = XInternAtom(d_, state, False);
    for (Window a : property_windows(w, "_NET_WM_STATE"))
      if (a == want) return true;
    return false;
  }
  std::pair<int, int> client_size(Window w) {
    XWindowAttributes a{};
    if (!XGetWindowAttributes(d_, w, &a)) return {0, 0};
    return {a.width, a.height};
  }
  void move_pointer(int x, int y) {
    XTestFakeMotionEvent(d_, 0, x, y, CurrentTime);
    XSync(d_, False);
  }
  void button(bool down) {
    XTestFakeButtonEvent(d_, 1, down ? True : False, CurrentTime);
    XSync(d_, False);
  }

 private:
  // A property that holds a list of 32-bit values (windows or atoms).
  std::vector<unsigned long> property_windows(Window w, const char* property) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> out;
    if (XGetWindowProperty(d_, w, XInternAtom(d_, property, False), 0, 1024, False, AnyPropertyType, &type, &format,
                           &count, &after, &data) == Success &&
        data && format == 32) {
      auto* values = reinterpret_cast<unsigned long*>(data);
      out.assign(values, values + count);
    }
    if (data) XFree(data);
    return out;
  }
  Display* d_;
};

std::string rect_text(const ScreenRect& r) {
  return std::to_string(int(r.x)) + "," + std::to_string(int(r.y)) + " " + std::to_string(int(r.width)) + "x" +
         std::to_string(int(r.height));
}

TEST(CornerOnX, PutAwayThrownAcrossFollowsTheMonitorsAndAClickTakesItUp) {
  testing_host::TestPatternHost host;
  ASSERT_TRUE(host.start()) << host.log();

  std::string why;
  auto x = varo::testkit::Xvfb::start(3840, 1080, &why);
  ASSERT_TRUE(x) << why;
  ASSERT_TRUE(varo::testkit::set_monitors(x->display(), {{"left", 0, 0, 1920, 1080, true}, {"right", 1920, 0, 1920, 1080}},
                                          &why))
      << why;
  ASSERT_TRUE(varo::testkit::set_xft_dpi(x->display(), 144, &why)) << why;
  auto wm = varo::testkit::WindowManager::start(x->display(), &why);
  ASSERT_TRUE(wm) << why;

  const auto state = host.dir / "client";
  const auto window_log = host.dir / "window.log";
  varo::testkit::Child window({VAROPANE_PROGRAM, "--state", state.string(), "--link", host.link, "--loopback",
                               "--window", "100,100,960x584", "--close-after", "5", "--exit-after", "300"},
                              window_log, {"NO_COLOR=1", "DISPLAY=" + x->display(), "VARO_LOG=varopane::client=info"});
  auto logged = [&](std::string_view part) {
    return varo::testkit::read_file(window_log).find(part) != std::string::npos;
  };
  ASSERT_TRUE(wait_until([&] { return logged("put away in a corner") || !window.running(); }, 90s))
      << varo::testkit::read_file(window_log);

  // The operations the window itself uses read the desktop here too.
  std::optional<std::string> old_display;
  if (const char* old = std::getenv("DISPLAY")) old_display = old;
  ::setenv("DISPLAY", x->display().c_str(), 1);
  auto ops = varoplatform::open_x11_window_ops();
  if (old_display) ::setenv("DISPLAY", old_display->c_str(), 1);
  else ::unsetenv("DISPLAY");
  ASSERT_TRUE(ops) << ops.error().text();
  Desktop desk(x->display());
  ASSERT_TRUE(desk.open());
  Window w = 0;
  ASSERT_TRUE(wait_until([&] { return (w = desk.find("Varo Pane")) != 0; }, 20s));

  // The picture under the 44-point bar is 16:9 (1440x810 pixels). At 1.5 pixels a point the
  // long side is 480; the work area is the whole monitor here.
  auto sits_at = [&](double x0, double y0) {
    const ScreenRect f = (*ops)->window_rect(w);
    return f.x == x0 && f.y == y0 && desk.client_size(w) == std::pair{480, 270};
  };
  ASSERT_TRUE(wait_until([&] { return sits_at(1920 - 480 - 30, 1080 - 270 - 30); }, 30s))
      << rect_text((*ops)->window_rect(w)) << "\n" << varo::testkit::read_file(window_log);
  EXPECT_TRUE(desk.has_state(w, "_NET_WM_STATE_ABOVE"));
  EXPECT_TRUE(desk.has_state(w, "_NET_WM_STATE_SKIP_TASKBAR"));

  // Pressed in its middle and pulled a little further each time until the window follows (it
  // does once the pull passes 5 points from where the press was seen).
  double px = 1410 + 240, py = 780 + 135;
  desk.move_pointer(int(px), int(py));
  std::this_thread::sleep_for(100ms);
  desk.button(true);
  ASSERT_TRUE(wait_until([&] {
    px += 2, py -= 2;
    desk.move_pointer(int(px), int(py));
    return (*ops)->window_rect(w).x > 1410;
  }, 20s)) << rect_text((*ops)->window_rect(w));
  // Once it stands still it keeps its offset from the pointer: the pointer is led across to the
  // other monitor, where the window's middle comes to rest in the upper left quarter ...
  ScreenRect still{};
  ASSERT_TRUE(wait_until([&] {
    const ScreenRect before = (*ops)->window_rect(w);
    std::this_thread::sleep_for(150ms);
    still = (*ops)->window_rect(w);
    return still == before;
  }, 20s));
  const double kx = px - still.x, ky = py - still.y;
  const double to_x = 1960, to_y = 200;
  for (int i = 1; i <= 40; ++i) {
    desk.move_pointer(int(std::lround(px + (to_x + kx - px) * i / 40)), int(std::lround(py + (to_y + ky - py) * i / 40)));
    std::this_thread::sleep_for(10ms);
  }
  px = to_x + kx, py = to_y + ky;
  ASSERT_TRUE(wait_until([&] {
    const ScreenRect f = (*ops)->window_rect(w);
    return std::abs(f.x - to_x) <= 1 && std::abs(f.y - to_y) <= 1;
  }, 20s)) << rect_text((*ops)->window_rect(w));
  // ... then, the way across a moment old (the speed counts only the last tenth of a second),
  // thrown upwards and let go: at whatever speed, it lands in that monitor's top left.
  std::this_thread::sleep_for(200ms);
  for (int i = 1; i <= 4; ++i) desk.move_pointer(int(px), int(py - 30 * i));
  desk.button(false);
  ASSERT_TRUE(wait_until([&] { return sits_at(1920 + 30, 30); }, 20s)) << rect_text((*ops)->window_rect(w));
  EXPECT_TRUE(logged("put away: let go at"));
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(state / "put-away.json"); }, 10s));
  EXPECT_EQ(varo::testkit::read_file(state / "put-away.json"), R"({"monitor":"right","right":false,"bottom":false})");

  // The right monitor goes: within about a second the window moves to the same corner of the one left.
  ASSERT_TRUE(varo::testkit::set_monitors(x->display(), {{"left", 0, 0, 1920, 1080, true}}, &why)) << why;
  ASSERT_TRUE(wait_until([&] { return sits_at(30, 30); }, 20s)) << rect_text((*ops)->window_rect(w));

  // A click outside its small button takes it up: a normal window again, at the size it was
  // opened with (960x584 points, 1.5 pixels a point).
  desk.move_pointer(30 + 240, 30 + 135);
  std::this_thread::sleep_for(100ms);
  desk.button(true);
  desk.button(false);
  ASSERT_TRUE(wait_until([&] { return logged("taken up again"); }, 20s)) << varo::testkit::read_file(window_log);
  EXPECT_TRUE(wait_until(
      [&] { return !desk.has_state(w, "_NET_WM_STATE_ABOVE") && desk.client_size(w) == std::pair{1440, 876}; }, 20s))
      << desk.client_size(w).first << "x" << desk.client_size(w).second;
  EXPECT_TRUE(window.running()) << varo::testkit::read_file(window_log);
}

}  // namespace
}  // namespace varopane::client
