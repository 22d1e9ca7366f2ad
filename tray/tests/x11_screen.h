// What the tray's tests on a real X server share: a screen with a window manager, optionally
// with Debian's XEmbed system tray (trayer) along its bottom edge; finding windows by name and
// the icon docked in the tray; and screenshots kept beside the build for a person to look at.
#pragma once

#include <cairo.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include "testkit/env.h"
#include "testkit/testkit.h"
#include "testkit/x11_desktop.h"
#include "testkit/xvfb.h"

// Last: Xlib's macros (Status, None, Bool) would otherwise rename words in the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace varopane::tray::test {

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
};

// An X server with a window manager, this process's DISPLAY on it, for xdotool to click on;
// with `with_tray`, trayer too, holding the screen's system tray selection.
struct ManagedScreen {
  // False, with the reason in `why`, when a part could not start.
  bool start(int width, int height, bool with_tray = false) {
    if (!varo::testkit::have_program("xdotool")) {
      why = "no xdotool";
      return false;
    }
    if (with_tray && !varo::testkit::have_program("trayer")) {
      why = "no trayer (scripts/install-deps installs it)";
      return false;
    }
    x = varo::testkit::Xvfb::start(width, height, &why);
    if (x) wm = varo::testkit::WindowManager::start(x->display(), &why);
    if (!wm) return false;
    display.emplace("DISPLAY", x->display());
    if (!with_tray) return true;
    // The icon goes to the XEmbed tray only where no StatusNotifierWatcher runs: no session bus
    // of the machine's takes it.
    no_bus.emplace("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string());
    tray = std::make_unique<varo::testkit::Child>(
        std::vector<std::string>{"trayer", "--edge", "bottom", "--align", "right", "--widthtype", "request",
                                 "--height", "32", "--SetDockType", "true", "--transparent", "true",
                                 "--alpha", "0", "--tint", "0x283848"},
        dir / "trayer.log", std::vector<std::string>{"DISPLAY=" + x->display()});
    if (!varo::testkit::wait_until([&] { return tray_owner() != 0; })) {
      why = "trayer did not take the system tray: " + varo::testkit::read_file(dir / "trayer.log");
      return false;
    }
    return true;
  }
  // The owner of _NET_SYSTEM_TRAY_S0; 0 for none.
  unsigned long tray_owner() const;
  std::string why;
  varo::testkit::TempDir dir;
  std::unique_ptr<varo::testkit::Xvfb> x;
  std::unique_ptr<varo::testkit::WindowManager> wm;
  std::optional<varo::testkit::ScopedEnv> display, no_bus;
  std::unique_ptr<varo::testkit::Child> tray;
};

// A window on the screen: its id, name, class, where it is and the class of the nearest window
// above it that has one.
struct Found {
  unsigned long id = 0;
  std::string name, res_class, parent_class;
  Geometry g;  // on the screen
};

namespace detail {
// Windows come and go while a test walks the tree (a tray that ends, a menu that closes): a
// request about one that is gone fails quietly instead of ending the test process, as Xlib's
// own handler would.
inline Display* open(const std::string& display) {
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  return XOpenDisplay(display.c_str());
}
inline std::string name_of(Display* d, Window w) {
  std::string out;
  Atom type;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), 0, 1024, False,
                         XInternAtom(d, "UTF8_STRING", False), &type, &format, &count, &after,
                         &data) == Success &&
      data && format == 8)
    out.assign(reinterpret_cast<char*>(data), count);
  if (data) XFree(data);
  if (out.empty()) {
    char* plain = nullptr;
    if (XFetchName(d, w, &plain) && plain) out = plain;
    if (plain) XFree(plain);
  }
  return out;
}
inline std::string class_of(Display* d, Window w) {
  XClassHint hint{};
  std::string out;
  if (XGetClassHint(d, w, &hint)) {
    if (hint.res_class) out = hint.res_class;
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
  }
  return out;
}
template <typename F>
void walk(Display* d, Window w, const std::string& above, F& f) {
  std::string own = class_of(d, w);
  f(w, own, above);
  Window root, up, *children = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, w, &root, &up, &children, &n)) return;
  for (unsigned i = 0; i < n; ++i) walk(d, children[i], own.empty() ? above : own, f);
  if (children) XFree(children);
}
}  // namespace detail

// The first window that `pick` takes, searched through the whole tree: mapped ones only unless
// `hidden_too`.
template <typename Pick>
std::optional<Found> find_window(const std::string& display, Pick pick, bool hidden_too = false) {
  Display* d = detail::open(display);
  if (!d) return std::nullopt;
  std::optional<Found> out;
  auto visit = [&](Window w, const std::string& own, const std::string& above) {
    if (out) return;
    XWindowAttributes a{};
    if (!XGetWindowAttributes(d, w, &a) || (a.map_state != IsViewable && !hidden_too)) return;
    Found f;
    f.id = w;
    f.name = detail::name_of(d, w);
    f.res_class = own;
    f.parent_class = above;
    Window child;
    XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &f.g.x, &f.g.y, &child);
    f.g.width = a.width;
    f.g.height = a.height;
    if (pick(f)) out = f;
  };
  detail::walk(d, DefaultRootWindow(d), "", visit);
  XCloseDisplay(d);
  return out;
}

inline unsigned long ManagedScreen::tray_owner() const {
  Display* d = detail::open(x->display());
  if (!d) return 0;
  Window owner = XGetSelectionOwner(d, XInternAtom(d, "_NET_SYSTEM_TRAY_S0", False));
  XCloseDisplay(d);
  return owner;
}

inline std::optional<Found> named(const std::string& display, const std::string& name) {
  return find_window(display, [&](const Found& f) { return f.name == name; });
}

// The tray's icon where trayer holds it: a window of ours inside trayer's.
inline std::optional<Found> docked_icon(const std::string& display) {
  return find_window(display,
                     [](const Found& f) { return f.res_class == "VaroPane" && f.parent_class == "trayer"; });
}

// The window's pixels (0x00RRGGBB), rows from the top; the root window for `id` 0.
inline std::vector<std::uint32_t> pixels(const std::string& display, unsigned long id, Geometry* g) {
  std::vector<std::uint32_t> out;
  Display* d = detail::open(display);
  if (!d) return out;
  Window w = id ? Window(id) : DefaultRootWindow(d);
  XWindowAttributes a{};
  XGetWindowAttributes(d, w, &a);
  XImage* image = XGetImage(d, w, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
  if (image) {
    out.resize(std::size_t(a.width) * a.height);
    for (int y = 0; y < a.height; ++y)
      for (int x = 0; x < a.width; ++x)
        out[std::size_t(y) * a.width + x] = std::uint32_t(XGetPixel(image, x, y)) & 0xFFFFFF;
    XDestroyImage(image);
  }
  if (g) *g = {0, 0, a.width, a.height};
  XCloseDisplay(d);
  return out;
}

// The tray's menu once it takes keys: the tray draws its rows only after it has taken the
// pointer and the keyboard, so a key sent once the rows show reaches the menu. Until then the
// window is its plain background.
inline std::optional<Found> drawn_menu(const std::string& display) {
  auto menu = named(display, "Varo Pane Host: menu");
  if (!menu) return std::nullopt;
  Geometry g;
  auto px = pixels(display, menu->id, &g);
  const bool drawn = !px.empty() && std::any_of(px.begin(), px.end(), [&](std::uint32_t p) { return p != px[0]; });
  return drawn ? menu : std::nullopt;
}

// The window's pixels (the whole screen for `id` 0) as a PNG.
inline void keep_screenshot(const std::string& display, unsigned long id, const std::string& file) {
  Geometry g;
  auto px = pixels(display, id, &g);
  ASSERT_FALSE(px.empty());
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, g.width, g.height);
  cairo_surface_flush(s);
  auto* data = cairo_image_surface_get_data(s);
  int stride = cairo_image_surface_get_stride(s);
  for (int y = 0; y < g.height; ++y)
    for (int x = 0; x < g.width; ++x)
      reinterpret_cast<std::uint32_t*>(data + y * stride)[x] = px[std::size_t(y) * g.width + x];
  cairo_surface_mark_dirty(s);
  EXPECT_EQ(cairo_surface_write_to_png(s, file.c_str()), CAIRO_STATUS_SUCCESS);
  cairo_surface_destroy(s);
}

inline std::string centre(const Geometry& g) {
  return std::to_string(g.x + g.width / 2) + " " + std::to_string(g.y + g.height / 2);
}

}  // namespace varopane::tray::test
