// Privacy covers on X11: override-redirect black windows (no window manager moves, frames or
// focuses them) with an empty input shape so the mouse reaches the windows underneath, words
// drawn with Xft, and RandR's notices of changed screens. X11 has no capture exclusion.
#include <algorithm>
#include <cstring>

#include "platform/x11/cover_windows.h"
#include "platform/x11/x11_display.h"

// Xlib last: its macros (Status among them) clash with names above.
#include <X11/Xatom.h>
#include <X11/Xft/Xft.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/shape.h>
#undef Status

namespace varoplatform {

namespace {

// Puts black windows over the screen and draws optional grey words on them, all through one X
// connection that the cover object owns. A cover's id is its X window id: create makes the window
// unmapped, show maps it, and place and raise bring it back to the top. The server fills in the
// black by itself, but words are lost when a cover is exposed, so take_events names the exposed
// covers and paint draws them again. Xft drawables are kept per cover and fonts per pixel size.
// The second class answers for capture exclusion, which it refuses.
constexpr const char* kClass = "VaroPanePrivacyCover";

void set_names(Display* d, Window w, const char* title) {
  XClassHint cls;
  // XClassHint takes non-const pointers, hence the local copy. Xlib sends the text during
  // XSetClassHint, so the string need not outlive this function.
  std::string name = kClass;
  cls.res_name = name.data();
  cls.res_class = name.data();
  XSetClassHint(d, w, &cls);
  XStoreName(d, w, title);
  // XStoreName writes the older WM_NAME as plain STRING; _NET_WM_NAME carries the same bytes
  // marked as UTF-8. With format 8 the length counts bytes, not characters.
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom net_name = XInternAtom(d, "_NET_WM_NAME", False);
  XChangeProperty(d, w, net_name, utf8, 8, PropModeReplace, reinterpret_cast<const unsigned char*>(title),
                  int(std::strlen(title)));
}

class X11CoverWindows final : public CoverWindows {
 public:
  explicit X11CoverWindows(x11::DisplayPtr d) : d_(std::move(d)) {
    // The parameter has been moved from by now, so the pointer comes from the member.
    Display* d0 = d_.get();
    screen_ = DefaultScreen(d0);
    root_ = RootWindow(d0, screen_);
    // The control window: never shown; it names the covers' owner for anyone listing windows.
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    control_ = XCreateWindow(d0, root_, 0, 0, 1, 1, 0, CopyFromParent, InputOnly, CopyFromParent, CWOverrideRedirect,
                             &attrs);
    set_names(d0, control_, "Varo Pane privacy");
    int error_base = 0;
    // Extension events are numbered from a base the server picks, so rr_event_ means something
    // only when this succeeds. randr_ records that for take_events.
    if (XRRQueryExtension(d0, &rr_event_, &error_base)) {
      XRRSelectInput(d0, root_, RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
      randr_ = true;
    }
    // Channels are 16 bits wide: 0x8080 is half brightness and 0xffff full opacity. The colour is
    // allocated once, for the same visual and colormap that draw_words gives its drawables.
    XRenderColor grey{0x8080, 0x8080, 0x8080, 0xffff};
    XftColorAllocValue(d0, DefaultVisual(d0, screen_), DefaultColormap(d0, screen_), &grey, &grey_);
    XFlush(d0);
  }

  // Xft's objects go before the windows they draw on, and everything goes before d_, which closes
  // the connection after this body has run.
  ~X11CoverWindows() override {
    Display* d = d_.get();
    for (auto& [w, font] : fonts_) XftFontClose(d, font);
    for (auto& [id, cover] : covers_) {
      if (cover.draw) XftDrawDestroy(cover.draw);
      XDestroyWindow(d, Window(id));
    }
    XftColorFree(d, DefaultVisual(d, screen_), DefaultColormap(d, screen_), &grey_);
    XDestroyWindow(d, control_);
    XFlush(d);
  }

  varo::Result<Id> create(const CoverRect& r) override {
    Display* d = d_.get();
    x11::clear_error();
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    attrs.background_pixel = BlackPixel(d, screen_);
    attrs.border_pixel = 0;
    attrs.event_mask = ExposureMask;
    // X refuses a window with a zero side, so an empty rectangle becomes 1 pixel wide or high.
    Window w = XCreateWindow(d, root_, r.x, r.y, std::max(1u, r.width), std::max(1u, r.height), 0, CopyFromParent,
                             InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel | CWBorderPixel | CWEventMask,
                             &attrs);
    // XCreateWindow picks the id on the client side and returns it even if the server will refuse.
    // Only this round trip brings the error back in time for the check.
    XSync(d, False);
    if (!w || x11::last_error()) return varo::fail("the X server refused the window (error " + std::to_string(x11::last_error()) + ")");
    set_names(d, w, "Varo Pane privacy cover");
    XWMHints hints{};
    hints.flags = InputHint;
    hints.input = False;
    XSetWMHints(d, w, &hints);
    // No input region: clicks and motion go to whatever lies below.
    XShapeCombineRectangles(d, w, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
    // From here on take_events reports the window's exposures and the destructor destroys it. The
    // drawable waits for the first words.
    covers_[Id(w)].draw = nullptr;
    XFlush(d);
    return Id(w);
  }

  varo::Status show(Id cover) override {
    Display* d = d_.get();
    x11::clear_error();
    XMapRaised(d, Window(cover));
    // Mapping is only queued until this round trip; without it an error for a bad id would arrive
    // after the check and show would report success.
    XSync(d, False);
    if (x11::last_error()) return varo::fail("the X server would not show the cover");
    return varo::ok();
  }

  // Moves, resizes and raises without waiting for the server, so a failure is not reported here.
  void place(Id cover, const CoverRect& r) override {
    Display* d = d_.get();
    XMoveResizeWindow(d, Window(cover), r.x, r.y, std::max(1u, r.width), std::max(1u, r.height));
    XRaiseWindow(d, Window(cover));
    XFlush(d);
  }

  void raise(Id cover) override {
    XRaiseWindow(d_.get(), Window(cover));
    XFlush(d_.get());
  }

  void destroy(Id cover) override {
    auto it = covers_.find(cover);
    if (it != covers_.end()) {
      // The drawable is bound to the window and has to be released while the window still exists.
      // Once the entry is erased, exposures still queued for this id are ignored.
      if (it->second.draw) XftDrawDestroy(it->second.draw);
      covers_.erase(it);
    }
    XDestroyWindow(d_.get(), Window(cover));
    XFlush(d_.get());
  }

  void paint(Id cover, const std::optional<CoverWords>& words) override {
    Display* d = d_.get();
    Window w = Window(cover);
    XWindowAttributes wa{};
    // The size is asked of the server, not remembered, so words are centred correctly after place.
    // The call fails for a window that is gone, and nothing is drawn.
    if (!XGetWindowAttributes(d, w, &wa)) return;
    // Fills the window with its black background, wiping earlier words. It raises no Expose event,
    // so painting does not cause another paint. Without words the cover stays plain black.
    XClearWindow(d, w);
    if (words) draw_words(cover, wa.width, wa.height, *words);
    XFlush(d);
  }

  // Readable when the server has sent something. A call that waits for a reply, as paint does, may
  // already have moved events into Xlib's queue, where polling this descriptor does not show them;
  // take_events reads that queue too.
  int event_fd() override { return ConnectionNumber(d_.get()); }

  Events take_events() override {
    Display* d = d_.get();
    Events events;
    while (XPending(d) > 0) {
      XEvent e;
      XNextEvent(d, &e);
      // One exposure can come as several rectangles, with count falling to 0 on the last, for
      // example 2, 1, 0. Acting on the last alone gives one repaint for the series.
      if (e.type == Expose && e.xexpose.count == 0) {
        Id id = Id(e.xexpose.window);
        if (covers_.count(id) && std::find(events.exposed.begin(), events.exposed.end(), id) == events.exposed.end())
          events.exposed.push_back(id);
      } else if (randr_ && (e.type == rr_event_ + RRScreenChangeNotify || e.type == rr_event_ + RRNotify)) {
        // Xlib caches the screen's size and refreshes it only when handed the event; otherwise
        // DisplayWidth and its like would keep the old values.
        XRRUpdateConfiguration(&e);
        events.displays_changed = true;
      }
    }
    return events;
  }

 private:
  struct Cover {
    XftDraw* draw = nullptr;
  };

  // The face asked for is "Segoe UI" at its normal weight (fontconfig's 80, a font's 400, where
  // fontconfig's "medium" is 500); fontconfig gives its nearest (DejaVu Sans Book on Debian).
  XftFont* font(int pixels) {
    auto it = fonts_.find(pixels);
    if (it != fonts_.end()) return it->second;
    XftFont* f = XftFontOpen(d_.get(), screen_, XFT_FAMILY, XftTypeString, "Segoe UI", XFT_PIXEL_SIZE, XftTypeDouble,
                             double(pixels), XFT_WEIGHT, XftTypeInteger, FC_WEIGHT_NORMAL, nullptr);
    // Only a font that opened is cached, so a failed size is tried again next time. Cached fonts
    // stay open until the destructor.
    if (f) fonts_[pixels] = f;
    return f;
  }

  void draw_words(Id cover, int width, int height, const CoverWords& words) {
    Display* d = d_.get();
    auto& c = covers_[cover];
    if (!c.draw) c.draw = XftDrawCreate(d, Window(cover), DefaultVisual(d, screen_), DefaultColormap(d, screen_));
    if (!c.draw) return;
    // A 1080 pixel high cover gets 33 pixel text; one of 400 would get 12 and is lifted to 16, one
    // of 4320 would get 135 and is held to 96.
    int size = std::clamp(height / 32, 16, 96);
    XftFont* f = font(size);
    if (!f) return;
    const auto* text = reinterpret_cast<const FcChar8*>(words.text.data());
    XGlyphInfo extents{};
    XftTextExtentsUtf8(d, f, text, int(words.text.size()), &extents);
    // Moves the words by sixths of the height: at 1080, a shift of -1 lifts them 180 pixels.
    int shift = words.shift_sixths * (height / 6);
    int x = (width - int(extents.xOff)) / 2;
    // Xft places text by its baseline, hence the added ascent. With height 1080, ascent 31,
    // descent 8 and no shift, the line's top is at 520 and y is 551.
    int y = (height - (f->ascent + f->descent)) / 2 + f->ascent + shift;
    XftDrawStringUtf8(c.draw, &grey_, f, x, y, text, int(words.text.size()));
  }

  x11::DisplayPtr d_;
  int screen_ = 0;
  Window root_ = 0;
  Window control_ = 0;
  bool randr_ = false;
  int rr_event_ = 0;
  XftColor grey_{};
  // Keyed by X window id.
  std::map<Id, Cover> covers_;
  std::map<int, XftFont*> fonts_;
};

class X11CaptureExclusion final : public CaptureExclusion {
 public:
  varo::Status exclude(CoverWindows::Id) override {
    return varo::fail("an X server cannot leave a window out of the picture");
  }
  // Succeeds with 0 for every window, whereas exclude always fails.
  varo::Result<uint32_t> affinity(CoverWindows::Id) override { return 0u; }
};

}  // namespace

varo::Result<std::unique_ptr<CoverWindows>> x11_cover_windows(const std::string& display) {
  auto d = x11::open_display(display);
  if (!d) return std::move(d).error();
  return std::unique_ptr<CoverWindows>(std::make_unique<X11CoverWindows>(std::move(*d)));
}

// The object holds no state and needs no connection to the server.
std::shared_ptr<CaptureExclusion> x11_capture_exclusion() { return std::make_shared<X11CaptureExclusion>(); }

}  // namespace varoplatform
