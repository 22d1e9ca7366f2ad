// Window operations on a private X server with openbox: two RandR monitors at Xft.dpi 144,
// the put-away corner and back, exact placement, and the rounding of screen coordinates.
#include <gtest/gtest.h>

#include <cmath>

#include "platform/x11/window_ops.h"
#include "testkit/testkit.h"
#include "testkit/x11_desktop.h"
#include "testkit/xvfb.h"

// Xlib last: its macros clash with names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace varoplatform {
namespace {

using varo::testkit::wait_until;

TEST(WindowOps, ScreenCoordinates) {
  // Covers halves going away from zero when rounding (-100.5 to -101) and plain truncation
  // otherwise (-100.7 to -100). NaN becomes 0 and a value past the int32 range stops at its limit,
  // since a bare cast of either would be undefined.
  struct Case {
    double v;
    bool round;
    int32_t want;
  } cases[] = {
      {100.5, true, 101},  {-100.5, true, -101}, {100.5, false, 100}, {-100.7, false, -100},
      {NAN, true, 0},      {NAN, false, 0},      {1e12, true, INT32_MAX}, {-1e12, false, INT32_MIN},
      {INFINITY, true, INT32_MAX},
  };
  for (const auto& c : cases) EXPECT_EQ(to_screen(c.v, c.round), c.want) << c.v << " round " << c.round;
}

// Gives each test its own X server, window manager and plain window, with a second connection, d_,
// that reads back from the server what ops_ did.
class WindowOpsOnX : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    x_ = varo::testkit::Xvfb::start(1600, 1000, &why);
    ASSERT_TRUE(x_) << why;
    // The monitors split the 1600 wide screen in halves, so the right one starts at x 800.
    ASSERT_TRUE(varo::testkit::set_monitors(
        x_->display(), {{"left", 0, 0, 800, 1000, true}, {"right", 800, 0, 800, 1000, false}}, &why))
        << why;
    // 144 dpi over the usual 96 is the scale of 1.5 that the monitor test expects.
    ASSERT_TRUE(varo::testkit::set_xft_dpi(x_->display(), 144, &why)) << why;
    wm_ = varo::testkit::WindowManager::start(x_->display(), &why);
    ASSERT_TRUE(wm_) << why;
    ::setenv("DISPLAY", x_->display().c_str(), 1);
    // No display name is passed here, so DISPLAY has to point at the private server before this
    // call.
    auto ops = open_x11_window_ops();
    ASSERT_TRUE(ops.ok()) << ops.error().text();
    ops_ = std::move(*ops);
    d_ = XOpenDisplay(x_->display().c_str());
    ASSERT_TRUE(d_);
    w_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 100, 100, 640, 400, 0, 0, 0);
    XMapWindow(d_, w_);
    // The window id is later used over ops_'s own connection, so the server must have handled the
    // create and map requests first.
    XSync(d_, False);
    // Managed once the window manager shows it: it gives the frame's extents before it places
    // the window, and a test that read the place in between would take that one for the window's.
    ASSERT_TRUE(wait_until([&] { return frame_extents_known() && viewable(); })) << wm_->log();
  }
  // GoogleTest runs this even when an assertion in SetUp failed, so d_ may still be null.
  void TearDown() override {
    if (d_) XCloseDisplay(d_);
  }

  bool frame_extents_known() {
    Atom type;
    int format;
    // n starts at 0, so a failed read counts as no extents; the property is complete with four
    // numbers, one for each side of the frame.
    unsigned long n = 0, after;
    unsigned char* data = nullptr;
    XGetWindowProperty(d_, w_, XInternAtom(d_, "_NET_FRAME_EXTENTS", False), 0, 4, False, XA_CARDINAL, &type, &format,
                       &n, &after, &data);
    if (data) XFree(data);
    return n == 4;
  }
  bool viewable() {
    XWindowAttributes a{};
    // IsViewable needs every ancestor mapped as well, so it also waits for the frame the window
    // manager puts around the window.
    return XGetWindowAttributes(d_, w_, &a) && a.map_state == IsViewable;
  }
  std::vector<std::string> states() {
    std::vector<std::string> out;
    Atom type;
    int format;
    unsigned long n = 0, after;
    unsigned char* data = nullptr;
    XGetWindowProperty(d_, w_, XInternAtom(d_, "_NET_WM_STATE", False), 0, 32, False, XA_ATOM, &type, &format, &n,
                       &after, &data);
    for (unsigned long i = 0; i < n; ++i) {
      // Xlib hands out format 32 data as an array of longs, which is the size of an Atom, so the
      // cast also holds where a long has 64 bits.
      char* name = XGetAtomName(d_, reinterpret_cast<Atom*>(data)[i]);
      out.emplace_back(name);
      XFree(name);
    }
    if (data) XFree(data);
    return out;
  }
  bool has_state(const std::string& s) {
    // Reads the property afresh on each call, which lets wait_until poll it.
    auto all = states();
    return std::find(all.begin(), all.end(), s) != all.end();
  }
  Window active() {
    Atom type;
    int format;
    unsigned long n = 0, after;
    unsigned char* data = nullptr;
    XGetWindowProperty(d_, DefaultRootWindow(d_), XInternAtom(d_, "_NET_ACTIVE_WINDOW", False), 0, 1, False,
                       XA_WINDOW, &type, &format, &n, &after, &data);
    // Gives 0 when the root window has no such property, which equals no real window.
    Window w = n == 1 ? *reinterpret_cast<Window*>(data) : 0;
    if (data) XFree(data);
    return w;
  }
  // The client area's place and size.
  ScreenRect client() {
    XWindowAttributes a{};
    XGetWindowAttributes(d_, w_, &a);
    int x = 0, y = 0;
    Window child;
    // Once the window sits in a frame, its x and y attributes are relative to that frame;
    // translating its origin to the root gives the place on the screen.
    XTranslateCoordinates(d_, w_, DefaultRootWindow(d_), 0, 0, &x, &y, &child);
    return ScreenRect{double(x), double(y), double(a.width), double(a.height)};
  }

  // Members are destroyed in reverse order, so ops_ and the window manager go before the server
  // they are connected to. Keep x_ first.
  std::unique_ptr<varo::testkit::Xvfb> x_;
  std::unique_ptr<varo::testkit::WindowManager> wm_;
  std::unique_ptr<WindowOps> ops_;
  Display* d_ = nullptr;
  Window w_ = 0;
};

TEST_F(WindowOpsOnX, MonitorsWithWorkAreasAndScale) {
  auto monitors = ops_->monitors();
  ASSERT_EQ(monitors.size(), 2u);
  EXPECT_EQ(monitors[0].name, "left");
  EXPECT_EQ(monitors[0].bounds, (ScreenRect{0, 0, 800, 1000}));
  EXPECT_EQ(monitors[1].name, "right");
  EXPECT_EQ(monitors[1].bounds, (ScreenRect{800, 0, 800, 1000}));
  for (const auto& m : monitors) {
    EXPECT_DOUBLE_EQ(m.scale, 1.5);
    EXPECT_GE(m.work.x, m.bounds.x);
    EXPECT_LE(m.work.x + m.work.width, m.bounds.x + m.bounds.width);
    EXPECT_GT(m.work.width, 0);
  }
  // Without the resource the scale is 1.
  ASSERT_TRUE(varo::testkit::set_xft_dpi(x_->display(), 0));
  // The same ops_ object must notice the change, so the scale may not be kept from when it was
  // opened.
  EXPECT_DOUBLE_EQ(ops_->monitors()[0].scale, 1.0);
}

TEST_F(WindowOpsOnX, CornerAndBackRestoreGeometryAndState) {
  // Read after SetUp has waited for the window manager, so this is the place it chose, which need
  // not be the 100,100 asked for.
  ScreenRect before = client();

  // The corner's position is cut, not rounded: 1400.9 gives 1400 and 880.2 gives 880. The position
  // is checked on the window's rectangle from ops_, the size on the client area.
  auto saved = ops_->enter_corner(w_, ScreenRect{1400.9, 880.2, 180, 100});
  ASSERT_TRUE(saved);
  ASSERT_TRUE(wait_until([&] {
    ScreenRect f = ops_->window_rect(w_);
    return has_state("_NET_WM_STATE_SKIP_TASKBAR") && has_state("_NET_WM_STATE_ABOVE") && f.x == 1400 &&
           f.y == 880 && client().width == 180 && client().height == 100;
  })) << "frame " << ops_->window_rect(w_).x << "," << ops_->window_rect(w_).y;

  ops_->bring_to_front(w_, *saved);
  // The window manager acts on requests in its own time, so all conditions are polled until they
  // hold together. The exact comparison with before works because both rectangles come from whole
  // pixels.
  ASSERT_TRUE(wait_until([&] {
    return !has_state("_NET_WM_STATE_SKIP_TASKBAR") && !has_state("_NET_WM_STATE_ABOVE") && client() == before &&
           active() == w_;
  })) << "client " << client().x << "," << client().y << " " << client().width << "x" << client().height
       << " (before " << before.x << "," << before.y << " " << before.width << "x" << before.height << "), active "
       << (active() == w_) << ", skip taskbar " << has_state("_NET_WM_STATE_SKIP_TASKBAR") << ", above "
       << has_state("_NET_WM_STATE_ABOVE");
}

TEST_F(WindowOpsOnX, MoveWindowRoundsAndIsTopmost) {
  // Unlike the corner, this rounds: a width of 100.5 gives 101. The NaN for x ends as 0 and must
  // not spoil the other three values.
  ops_->move_window(w_, ScreenRect{NAN, 50, 100.5, 80});
  ASSERT_TRUE(wait_until([&] {
    ScreenRect f = ops_->window_rect(w_);
    return has_state("_NET_WM_STATE_ABOVE") && f.x == 0 && f.y == 50 && client().width == 101 &&
           client().height == 80;
  })) << "frame " << ops_->window_rect(w_).x << " client width " << client().width;
  auto [px, py] = ops_->cursor_pos();
  EXPECT_TRUE(px >= 0 && px < 1600 && py >= 0 && py < 1000);
}

}  // namespace
}  // namespace varoplatform
