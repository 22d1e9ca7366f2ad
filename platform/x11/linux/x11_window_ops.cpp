// Window operations on X11: the window manager's EWMH states (above, skip taskbar and pager,
// maximised, full screen) and _NET_ACTIVE_WINDOW, the ICCCM input hint, RandR monitors with
// _NET_WORKAREA, and Xft.dpi for the scale.
#include "platform/x11/window_ops.h"
#include "platform/x11/x11_display.h"
#include "x11_monitors.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xresource.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

namespace varoplatform {

// Puts a window into its corner form above the others and back again, and reports window, cursor
// and monitor geometry, over one Xlib connection. State changes go as messages to the root window
// for the window manager to carry out, while geometry and the input hint are set on the window
// itself. enter_corner returns the record that bring_to_front later needs, so the caller has to
// keep it. Coordinates arrive as doubles and pass through to_screen, which makes NaN 0 and clamps
// to the int32_t range, because converting an out-of-range double is undefined.
int32_t to_screen(double v, bool round) {
  if (std::isnan(v)) return 0;
  double r = round ? std::round(v) : std::trunc(v);
  return int32_t(std::clamp(r, double(INT32_MIN), double(INT32_MAX)));
}

namespace {

constexpr long kRemove = 0, kAdd = 1;

class X11WindowOps final : public WindowOps {
 public:
  explicit X11WindowOps(x11::DisplayPtr d) : owner_(std::move(d)), d_(owner_.get()), root_(DefaultRootWindow(d_)) {}

  // Asks for the above state again with each move, and rounds where enter_corner truncates: a
  // width of 199.6 becomes 200 here and 199 there.
  void move_window(uint64_t window, const ScreenRect& r) override {
    Window w = Window(window);
    set_state(w, kAdd, "_NET_WM_STATE_ABOVE");
    place(w, to_screen(r.x, true), to_screen(r.y, true), to_screen(r.width, true), to_screen(r.height, true));
    // Xlib only queues the move, and nothing after it waits for a reply, so without the flush it
    // could stay in the buffer.
    XFlush(d_);
  }

  // Reads everything it has to restore before it changes anything. If the window's attributes
  // cannot be read it returns nullopt with the window untouched.
  std::optional<WindowRestore> enter_corner(uint64_t window, const ScreenRect& r) override {
    Window w = Window(window);
    XWindowAttributes a{};
    if (!XGetWindowAttributes(d_, w, &a)) return std::nullopt;
    WindowRestore saved;
    // window_rect gives the outer frame, but place takes the client area's size, so only the
    // corner is kept from it. With a 30 pixel title bar, a client height of 600 would otherwise
    // come back as 630.
    saved.frame = window_rect(window);
    saved.frame.width = a.width;
    saved.frame.height = a.height;
    auto states = atoms(w, "_NET_WM_STATE");
    auto has = [&](const char* name) { return std::count(states.begin(), states.end(), atom(name)) > 0; };
    saved.maximised_horizontally = has("_NET_WM_STATE_MAXIMIZED_HORZ");
    saved.maximised_vertically = has("_NET_WM_STATE_MAXIMIZED_VERT");
    saved.fullscreen = has("_NET_WM_STATE_FULLSCREEN");
    saved.above = has("_NET_WM_STATE_ABOVE");
    saved.skip_taskbar = has("_NET_WM_STATE_SKIP_TASKBAR");
    saved.skip_pager = has("_NET_WM_STATE_SKIP_PAGER");
    if (XWMHints* hints = XGetWMHints(d_, w)) {
      // Without the InputHint flag the input field carries no meaning, and the window counts as
      // taking focus.
      saved.takes_focus = !(hints->flags & InputHint) || hints->input;
      XFree(hints);
    }

    // A window that is maximised or full screen would not take the corner's size.
    set_state(w, kRemove, "_NET_WM_STATE_FULLSCREEN");
    set_state(w, kRemove, "_NET_WM_STATE_MAXIMIZED_HORZ", "_NET_WM_STATE_MAXIMIZED_VERT");
    set_state(w, kAdd, "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER");
    set_state(w, kAdd, "_NET_WM_STATE_ABOVE");
    set_input_hint(w, false);
    place(w, to_screen(r.x, false), to_screen(r.y, false), to_screen(r.width, false), to_screen(r.height, false));
    XFlush(d_);
    return saved;
  }

  // Undoes enter_corner from its record, then asks for activation. The plain geometry goes first
  // and the maximised and full screen states after it, since a window already in those states
  // would not take the size.
  void bring_to_front(uint64_t window, const WindowRestore& saved) override {
    Window w = Window(window);
    set_input_hint(w, saved.takes_focus);
    set_state(w, saved.skip_taskbar ? kAdd : kRemove, "_NET_WM_STATE_SKIP_TASKBAR");
    set_state(w, saved.skip_pager ? kAdd : kRemove, "_NET_WM_STATE_SKIP_PAGER");
    set_state(w, saved.above ? kAdd : kRemove, "_NET_WM_STATE_ABOVE");
    place(w, to_screen(saved.frame.x, false), to_screen(saved.frame.y, false), to_screen(saved.frame.width, false),
          to_screen(saved.frame.height, false));
    if (saved.maximised_horizontally || saved.maximised_vertically)
      set_state(w, kAdd, saved.maximised_horizontally ? "_NET_WM_STATE_MAXIMIZED_HORZ" : nullptr,
                saved.maximised_vertically ? "_NET_WM_STATE_MAXIMIZED_VERT" : nullptr);
    if (saved.fullscreen) set_state(w, kAdd, "_NET_WM_STATE_FULLSCREEN");
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = atom("_NET_ACTIVE_WINDOW");
    e.xclient.format = 32;
    e.xclient.data.l[0] = 2;  // from a pager-like request: the window manager does not refuse it
    // No user action's timestamp is at hand. The next word stays 0, which names no currently
    // active window of the requester.
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d_, root_, False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    XFlush(d_);
  }

  // Client area plus decorations, in root coordinates. A client at 105, 130 of 800 by 600 with
  // extents 5, 5, 30, 5 gives 100, 100, 810, 635. Without the extents property it is the client
  // area alone; a failed query gives a default ScreenRect.
  ScreenRect window_rect(uint64_t window) override {
    Window w = Window(window);
    XWindowAttributes a{};
    if (!XGetWindowAttributes(d_, w, &a)) return {};
    int x = 0, y = 0;
    Window child = 0;
    // The attributes' own x and y are relative to the parent, which may be the window manager's
    // frame, so the origin is translated to the root.
    if (!XTranslateCoordinates(d_, w, root_, 0, 0, &x, &y, &child)) return {};
    long left = 0, right = 0, top = 0, bottom = 0;
    auto extents = cardinals(w, "_NET_FRAME_EXTENTS");
    if (extents.size() == 4) left = extents[0], right = extents[1], top = extents[2], bottom = extents[3];
    return ScreenRect{double(x - left), double(y - top), double(a.width + left + right),
                      double(a.height + top + bottom)};
  }

  std::pair<double, double> cursor_pos() override {
    Window root = 0, child = 0;
    int x = 0, y = 0, wx = 0, wy = 0;
    unsigned int mask = 0;
    // This fails when the pointer is on another X screen; the caller then gets 0, 0 and cannot
    // tell it from the real corner.
    if (!XQueryPointer(d_, root_, &root, &child, &x, &y, &wx, &wy, &mask)) return {0, 0};
    return {double(x), double(y)};
  }

  bool pointer_buttons_down() override {
    Window root = 0, child = 0;
    int x = 0, y = 0, wx = 0, wy = 0;
    unsigned int mask = 0;
    if (!XQueryPointer(d_, root_, &root, &child, &x, &y, &wx, &wy, &mask)) return false;
    // Button 2 and the wheel do not count.
    return (mask & (Button1Mask | Button3Mask)) != 0;
  }

  std::vector<MonitorInfo> monitors() override {
    std::vector<MonitorInfo> out;
    double scale = xft_scale();
    auto area = cardinals(root_, "_NET_WORKAREA");
    for (auto& mon : x11::read_monitors(d_)) {
      MonitorInfo m;
      m.name = mon.randr_name;
      m.bounds = ScreenRect{double(mon.x), double(mon.y), double(mon.width), double(mon.height)};
      m.work = m.bounds;
      // Four values per desktop: x, y, width, height. For an area of 0, 30, 3840, 1050 and a
      // monitor at 1920, 0 of 1920 by 1080, the work area is 1920, 30, 1920, 1050. A monitor that
      // the area does not touch keeps its full bounds.
      if (area.size() >= 4) {
        // The first desktop's work area, cut to this monitor.
        double x0 = std::max(m.bounds.x, double(area[0])), y0 = std::max(m.bounds.y, double(area[1]));
        double x1 = std::min(m.bounds.x + m.bounds.width, double(area[0] + area[2]));
        double y1 = std::min(m.bounds.y + m.bounds.height, double(area[1] + area[3]));
        if (x1 > x0 && y1 > y0) m.work = ScreenRect{x0, y0, x1 - x0, y1 - y0};
      }
      m.scale = scale;
      out.push_back(std::move(m));
    }
    return out;
  }

 private:
  Atom atom(const char* name) { return XInternAtom(d_, name, False); }

  std::vector<Atom> atoms(Window w, const char* property) {
    std::vector<Atom> out;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d_, w, atom(property), 0, 64, False, XA_ATOM, &type, &format, &count, &after, &data) ==
            Success &&
        data && format == 32)
      out.assign(reinterpret_cast<Atom*>(data), reinterpret_cast<Atom*>(data) + count);
    if (data) XFree(data);
    return out;
  }

  // Reads at most 64 items. A missing property, or one of another type or format, gives an empty
  // list. Xlib hands 32-bit items over as longs, even where a long has 64 bits, hence the cast to
  // long rather than int32_t.
  std::vector<long> cardinals(Window w, const char* property) {
    std::vector<long> out;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d_, w, atom(property), 0, 64, False, XA_CARDINAL, &type, &format, &count, &after, &data) ==
            Success &&
        data && format == 32)
      out.assign(reinterpret_cast<long*>(data), reinterpret_cast<long*>(data) + count);
    if (data) XFree(data);
    return out;
  }

  // Asks the window manager to add or remove up to two states (EWMH _NET_WM_STATE).
  void set_state(Window w, long action, const char* first, const char* second = nullptr) {
    if (!first && !second) return;
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = atom("_NET_WM_STATE");
    e.xclient.format = 32;
    e.xclient.data.l[0] = action;
    // A lone second name moves into the first slot, so callers may pass null for either one.
    e.xclient.data.l[1] = long(first ? atom(first) : atom(second));
    e.xclient.data.l[2] = long(first && second ? atom(second) : 0);
    e.xclient.data.l[3] = 2;
    // The event goes to the root with the substructure masks because that is where a window
    // manager listens; the window concerned is only named inside it.
    XSendEvent(d_, root_, False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  }

  // XSetWMHints replaces the whole property, so the present hints are read and written back with
  // one field changed; otherwise the icon, group and urgency hints would be lost.
  void set_input_hint(Window w, bool takes_focus) {
    XWMHints* hints = XGetWMHints(d_, w);
    XWMHints fresh{};
    XWMHints* h = hints ? hints : &fresh;
    h->flags |= InputHint;
    h->input = takes_focus ? True : False;
    XSetWMHints(d_, w, h);
    if (hints) XFree(hints);
  }

  // The frame's top-left corner at x, y (the window manager's north-west gravity) and the
  // client area's size.
  void place(Window w, int x, int y, int width, int height) {
    // X refuses a size of 0, and a negative one would turn into a huge unsigned number.
    XMoveResizeWindow(d_, w, x, y, unsigned(std::max(width, 1)), unsigned(std::max(height, 1)));
  }

  // 96 dpi is scale 1, so 144 gives 1.5; with no setting the scale is 1.
  double xft_scale() { return x11::xft_dpi(d_).value_or(96.0) / 96.0; }

  // Declared before d_ and root_ because both are initialised from it, in declaration order. d_
  // only borrows the connection.
  x11::DisplayPtr owner_;
  Display* d_;
  Window root_;
};

}  // namespace

varo::Result<std::unique_ptr<WindowOps>> open_x11_window_ops() {
  // Through the shared handlers: a refused request on a stale window or a lost server must not
  // end the client.
  auto d = x11::open_display("");
  if (!d) {
    const char* name = XDisplayName(nullptr);
    return varo::fail(std::string("no X display: ") + (name ? name : ""));
  }
  return std::unique_ptr<WindowOps>(std::make_unique<X11WindowOps>(std::move(*d)));
}

}  // namespace varoplatform
