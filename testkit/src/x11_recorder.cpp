/*
 * Records the key, button and pointer events that reach a screen-sized X window, and turns
 * recorded key presses back into text. Opening maps the window and gives it the focus; the two
 * take methods then pump the connection through read_one, which appends to events_, and hand the
 * collected list over. Between those calls nothing is read, so events wait on the connection until
 * the next one. text_of needs only a list, not a connection.
 */
#include "testkit/x11_recorder.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <poll.h>

namespace varo::testkit {

struct X11Recorder::Impl {
  Display* d = nullptr;
  Window w = 0;
  ~Impl() {
    if (d) XCloseDisplay(d);
  }
};

std::unique_ptr<X11Recorder> X11Recorder::open(const std::string& display, std::string* why) {
  std::unique_ptr<X11Recorder> r(new X11Recorder);
  r->impl_ = std::make_unique<Impl>();
  Display* d = r->impl_->d = XOpenDisplay(display.c_str());
  if (!d) {
    if (why) *why = "cannot open the X display " + display;
    return nullptr;
  }
  const int screen = DefaultScreen(d);
  XSetWindowAttributes a{};
  // Window managers do not intercept such a window, so it maps at once, unframed and at 0,0. The
  // focus request below depends on that, as X refuses focus to a window that is not viewable.
  a.override_redirect = True;
  a.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask;
  Window w = r->impl_->w = XCreateWindow(d, DefaultRootWindow(d), 0, 0, unsigned(DisplayWidth(d, screen)),
                                         unsigned(DisplayHeight(d, screen)), 0, CopyFromParent, InputOutput,
                                         CopyFromParent, CWOverrideRedirect | CWEventMask, &a);
  XMapRaised(d, w);
  XSync(d, False);
  XSetInputFocus(d, w, RevertToParent, CurrentTime);
  // Xlib loads its keyboard map at the first keysym lookup and only then asks to hear of map
  // changes, in a request that waits in its output buffer. A keycode bound for a character
  // between that load and the request's arrival is never reported, and its keysym stays
  // NoSymbol here. Loading now, and sending the request before any key comes, closes that gap.
  XKeysymToKeycode(d, XK_a);
  XSync(d, False);
  return r;
}

X11Recorder::~X11Recorder() = default;

// True means one event was consumed, not that one was recorded: a keyboard map change also returns
// true. False means the deadline passed with nothing pending.
bool X11Recorder::read_one(std::chrono::steady_clock::time_point until) {
  Display* d = impl_->d;
  // XPending flushes our requests and sees events Xlib has already queued, which poll on the
  // socket would miss.
  while (!XPending(d)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    poll(&p, 1, int(left.count()));
  }
  XEvent e;
  XNextEvent(d, &e);
  switch (e.type) {
    case MappingNotify:
      XRefreshKeyboardMapping(&e.xmapping);
      break;
    case KeyPress:
    case KeyRelease:
      // Index 0 is the keysym without modifiers, so Shift+A is recorded as a plain "a" key.
      events_.push_back({e.type == KeyPress ? XInputEvent::Kind::key_down : XInputEvent::Kind::key_up,
                         e.xkey.keycode, XLookupKeysym(&e.xkey, 0), e.xkey.x_root, e.xkey.y_root});
      break;
    case ButtonPress:
    case ButtonRelease:
      events_.push_back({e.type == ButtonPress ? XInputEvent::Kind::button_down : XInputEvent::Kind::button_up,
                         e.xbutton.button, 0, e.xbutton.x_root, e.xbutton.y_root});
      break;
    case MotionNotify:
      events_.push_back({XInputEvent::Kind::motion, 0, 0, e.xmotion.x_root, e.xmotion.y_root});
      break;
    default:
      break;
  }
  return true;
}

std::vector<XInputEvent> X11Recorder::take(size_t count, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  // Returns fewer than count events on timeout. Moving events_ out leaves it empty for the next
  // call.
  while (events_.size() < count && read_one(until)) {
  }
  return std::move(events_);
}

std::vector<XInputEvent> X11Recorder::take_all(std::chrono::milliseconds quiet) {
  // The deadline is set once and arriving events do not extend it; past it, only events already
  // pending are still read.
  const auto until = std::chrono::steady_clock::now() + quiet;
  while (read_one(until)) {
  }
  return std::move(events_);
}

namespace {
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | cp >> 6);
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // U+20AC becomes E2 82 AC: the top 4 bits, then two groups of 6.
    out += char(0xE0 | cp >> 12);
    out += char(0x80 | (cp >> 6 & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | cp >> 18);
    out += char(0x80 | (cp >> 12 & 0x3F));
    out += char(0x80 | (cp >> 6 & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}
}  // namespace

std::string X11Recorder::text_of(const std::vector<XInputEvent>& events) {
  std::string out;
  for (const XInputEvent& e : events) {
    if (e.kind != XInputEvent::Kind::key_down) continue;
    if (e.keysym == XK_Tab) {
      out += '\t';
    } else if (e.keysym == XK_Return) {
      out += '\n';
    } else if (e.keysym >= 0x20 && e.keysym < 0x100) {
      append_utf8(out, uint32_t(e.keysym));
    } else if (e.keysym >= 0x01000100 && e.keysym <= 0x0110FFFF) {
      append_utf8(out, uint32_t(e.keysym - 0x01000000));
    }
  }
  return out;
}

}  // namespace varo::testkit
