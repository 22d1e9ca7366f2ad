// Desktop duplication on an X server: outputs from RandR, images through MIT-SHM (plain
// XGetImage without it), changes through XDamage and the pointer through XFixes. A server that
// goes away ends the duplication with "not available", and the capture thread opens it anew.
// Our headers come first: Xlib defines macros (Status, None, Bool) that would clash with them.
#include "platform/x11/display_capture.h"
#include "platform/x11/x11_display.h"
#include "x11_monitors.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

namespace varoplatform {
namespace {

using SteadyClock = std::chrono::steady_clock;

using x11::DisplayPtr;
using x11::open_display;

std::vector<DisplayOutput> list_outputs(Display* d) {
  std::vector<DisplayOutput> out;
  double dpi = x11::xft_dpi(d).value_or(96.0);
  auto monitors = x11::read_monitors(d);
  for (size_t i = 0; i < monitors.size(); ++i) {
    const auto& m = monitors[i];
    if (m.width == 0 || m.height == 0) continue;
    DisplayOutput o;
    // Numbered by place in RandR's list, so two servers with different connector names (DP-1,
    // HDMI-1) still give the same first display.
    o.output_index = uint32_t(i);
    o.device = "\\\\.\\DISPLAY" + std::to_string(i + 1);
    o.name = m.edid_name.empty() ? m.randr_name : m.edid_name;
    o.left = m.x;
    o.top = m.y;
    o.right = m.x + int32_t(m.width);
    o.bottom = m.y + int32_t(m.height);
    o.primary = m.primary;
    o.rotation = m.rotation;
    o.refresh_hz = m.refresh_hz;
    o.dpi = dpi;
    out.push_back(std::move(o));
  }
  if (out.empty()) {
    // A server without RandR monitors has one screen, and that is the display.
    DisplayOutput o;
    o.name = "screen";
    o.device = "\\\\.\\DISPLAY1";
    o.right = DisplayWidth(d, DefaultScreen(d));
    o.bottom = DisplayHeight(d, DefaultScreen(d));
    o.primary = true;
    o.dpi = dpi;
    out.push_back(o);
  }
  return out;
}

class X11Duplication final : public DesktopDuplication {
 public:
  static varo::Result<std::unique_ptr<DesktopDuplication>> open(DisplayPtr d, const DisplayOutput& output);
  ~X11Duplication() override;

  varo::Result<Acquired> acquire_next_frame(std::chrono::milliseconds timeout) override;
  void release_frame() override {}
  void wake() override;

 private:
  X11Duplication() = default;
  varo::Result<DesktopImage> grab();
  static varo::Error lost() { return varo::Error("not available: the X server went away"); }
  // Reads the queued events; true when the layout of the screen changed.
  bool drain_events();

  DisplayPtr d_;
  int wake_fd_ = -1;  // an eventfd beside the X connection in each wait
  Window root_ = 0;
  DisplayOutput output_;
  XImage* image_ = nullptr;
  XShmSegmentInfo shm_{};
  bool shm_attached_ = false;
  bool have_damage_ = false;
  int damage_event_ = 0;
  Damage damage_ = 0;
  XserverRegion parts_ = 0;
  int randr_event_ = -1;
  bool first_ = true;
  bool dirty_ = false;
  // When the first change since the last image was told: the image's age starts there.
  std::optional<SteadyClock::time_point> dirty_since_;
};

varo::Result<std::unique_ptr<DesktopDuplication>> X11Duplication::open(DisplayPtr d, const DisplayOutput& output) {
  std::unique_ptr<X11Duplication> dup(new X11Duplication());
  Display* dpy = d.get();
  dup->d_ = std::move(d);
  dup->output_ = output;
  dup->root_ = DefaultRootWindow(dpy);
  dup->wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (dup->wake_fd_ < 0) return varo::fail("no event descriptor for the capture's waits");
  int screen = DefaultScreen(dpy);
  Visual* visual = DefaultVisual(dpy, screen);
  int depth = DefaultDepth(dpy, screen);
  uint32_t w = output.width(), h = output.height();
  if (w == 0 || h == 0) return varo::fail("the output has no area");

  if (XShmQueryExtension(dpy)) {
    dup->image_ = XShmCreateImage(dpy, visual, unsigned(depth), ZPixmap, nullptr, &dup->shm_, w, h);
    if (dup->image_) {
      dup->shm_.shmid = shmget(IPC_PRIVATE, size_t(dup->image_->bytes_per_line) * h, IPC_CREAT | 0600);
      void* at = dup->shm_.shmid < 0 ? reinterpret_cast<void*>(-1) : shmat(dup->shm_.shmid, nullptr, 0);
      bool attached = false;
      if (at != reinterpret_cast<void*>(-1)) {
        dup->shm_.shmaddr = dup->image_->data = static_cast<char*>(at);
        dup->shm_.readOnly = False;
        x11::clear_error();
        attached = XShmAttach(dpy, &dup->shm_);
        XSync(dpy, False);
        attached = attached && !x11::last_error();
      }
      // Marked for removal now, so the segment goes with the last process that uses it.
      if (dup->shm_.shmid >= 0) shmctl(dup->shm_.shmid, IPC_RMID, nullptr);
      if (attached) {
        dup->shm_attached_ = true;
      } else {
        // No segment of our own (limits, or a server that cannot attach it): the image comes
        // through the connection instead.
        if (at != reinterpret_cast<void*>(-1)) shmdt(at);
        dup->image_->data = nullptr;
        XDestroyImage(dup->image_);
        dup->image_ = nullptr;
      }
    }
  }
  if (!dup->image_) {
    // Without MIT-SHM (a remote server) each image travels through the connection.
    auto bytes = static_cast<char*>(calloc(size_t(w) * h, 4));
    dup->image_ = XCreateImage(dpy, visual, unsigned(depth), ZPixmap, 0, bytes, w, h, 32, 0);
    if (!dup->image_) {
      free(bytes);
      return varo::fail("no image for the desktop");
    }
  }
  if (dup->image_->bits_per_pixel != 32 || dup->image_->red_mask != 0xff0000 || dup->image_->green_mask != 0xff00 ||
      dup->image_->blue_mask != 0xff || dup->image_->byte_order != LSBFirst)
    return varo::fail("the X screen's pixels are not 32-bit BGRX");

  int damage_error = 0;
  if (XDamageQueryExtension(dpy, &dup->damage_event_, &damage_error)) {
    dup->have_damage_ = true;
    dup->damage_ = XDamageCreate(dpy, dup->root_, XDamageReportNonEmpty);
    dup->parts_ = XFixesCreateRegion(dpy, nullptr, 0);
  }
  int rr_error = 0, rr_event = 0;
  if (XRRQueryExtension(dpy, &rr_event, &rr_error)) {
    dup->randr_event_ = rr_event;
    XRRSelectInput(dpy, dup->root_, RRScreenChangeNotifyMask);
  }
  XSync(dpy, False);
  return std::unique_ptr<DesktopDuplication>(std::move(dup));
}

void X11Duplication::wake() {
  uint64_t one = 1;
  if (wake_fd_ >= 0) (void)!write(wake_fd_, &one, sizeof one);
}

X11Duplication::~X11Duplication() {
  if (wake_fd_ >= 0) close(wake_fd_);
  Display* dpy = d_.get();
  if (!dpy) return;
  if (have_damage_) {
    XDamageDestroy(dpy, damage_);
    XFixesDestroyRegion(dpy, parts_);
  }
  if (shm_attached_) {
    XShmDetach(dpy, &shm_);
    XSync(dpy, False);
    shmdt(shm_.shmaddr);
    image_->data = nullptr;
  }
  if (image_) XDestroyImage(image_);
}

bool X11Duplication::drain_events() {
  Display* dpy = d_.get();
  bool layout_changed = false;
  while (XPending(dpy)) {
    XEvent e;
    XNextEvent(dpy, &e);
    if (have_damage_ && e.type == damage_event_ + XDamageNotify) {
      XDamageSubtract(dpy, damage_, None, parts_);
      int n = 0;
      XRectangle bounds;
      XRectangle* rects = XFixesFetchRegionAndBounds(dpy, parts_, &n, &bounds);
      for (int i = 0; i < n; ++i) {
        int32_t l = rects[i].x, t = rects[i].y, r = l + rects[i].width, b = t + rects[i].height;
        if (l < output_.right && r > output_.left && t < output_.bottom && b > output_.top) {
          if (!dirty_since_) dirty_since_ = SteadyClock::now();
          dirty_ = true;
        }
      }
      if (rects) XFree(rects);
    } else if (randr_event_ >= 0 && e.type == randr_event_ + RRScreenChangeNotify) {
      XRRUpdateConfiguration(&e);
      layout_changed = true;
    }
  }
  return layout_changed;
}

varo::Result<DesktopImage> X11Duplication::grab() {
  Display* dpy = d_.get();
  x11::clear_error();
  bool got;
  if (shm_attached_) {
    got = XShmGetImage(dpy, root_, image_, output_.left, output_.top, AllPlanes);
  } else {
    got = XGetSubImage(dpy, root_, output_.left, output_.top, output_.width(), output_.height(), AllPlanes, ZPixmap,
                       image_, 0, 0) != nullptr;
  }
  if (x11::connection_lost(dpy)) return lost();
  if (!got || x11::last_error()) return varo::fail("the X server did not give the desktop image");
  DesktopImage img;
  img.width = output_.width();
  img.height = output_.height();
  img.format = DesktopFormat::bgra8;
  img.stride = size_t(image_->bytes_per_line);
  img.data = reinterpret_cast<const uint8_t*>(image_->data);
  return img;
}

varo::Result<Acquired> X11Duplication::acquire_next_frame(std::chrono::milliseconds timeout) {
  auto deadline = SteadyClock::now() + timeout;
  Acquired a;
  for (;;) {
    bool layout_changed = drain_events();
    if (x11::connection_lost(d_.get())) return lost();
    if (layout_changed) {
      a.kind = AcquireKind::access_lost;
      return a;
    }
    // Without XDamage every wait ends in a fresh image.
    if (first_ || dirty_) {
      first_ = false;
      dirty_ = false;
      auto img = grab();
      if (!img) return std::move(img).error();
      a.kind = AcquireKind::frame;
      a.frame.image = *img;
      a.frame.presented_at = dirty_since_;
      dirty_since_.reset();
      return a;
    }
    auto left = deadline - SteadyClock::now();
    if (left.count() <= 0) {
      if (!have_damage_) {
        dirty_ = true;
        continue;
      }
      a.kind = AcquireKind::timeout;
      return a;
    }
    pollfd p[2] = {{ConnectionNumber(d_.get()), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    // Rounded up: a wait cut to whole milliseconds would end a wait of one at once, and a
    // capture that waits a millisecond at a time would ask in a spin.
    int ms = int(std::min<int64_t>(std::chrono::ceil<std::chrono::milliseconds>(left).count(), 1000));
    if (poll(p, 2, ms) < 0 && errno != EINTR)
      return varo::fail("the X connection cannot be waited on");
    if (p[0].revents & (POLLHUP | POLLERR)) return lost();
    if (p[1].revents & POLLIN) {
      uint64_t count = 0;
      (void)!read(wake_fd_, &count, sizeof count);
      a.kind = AcquireKind::timeout;
      return a;
    }
  }
}

class X11DisplayCapture final : public DisplayCapture {
 public:
  explicit X11DisplayCapture(std::string name) : name_(std::move(name)) {}

  varo::Result<std::vector<DisplayOutput>> outputs() override {
    auto d = open_display(name_);
    if (!d) return std::move(d).error();
    return list_outputs(d->get());
  }

  varo::Result<DisplayOutput> find_output(uint32_t adapter_index, uint32_t output_index) override {
    auto list = outputs();
    if (!list) return std::move(list).error();
    // An X server drives its screen as one adapter.
    if (adapter_index != 0) return varo::fail("the display's adapter is gone");
    for (auto& o : *list)
      if (o.output_index == output_index) return o;
    return varo::fail("the display is gone");
  }

  varo::Result<std::unique_ptr<DesktopDuplication>> duplicate(const DisplayOutput& output, bool hdr) override {
    if (hdr) return varo::fail("not available: X11 has no HDR surfaces");
    auto d = open_display(name_);
    if (!d) return std::move(d).error();
    return X11Duplication::open(std::move(*d), output);
  }

 private:
  std::string name_;
};

class X11PointerSource final : public PointerSource {
 public:
  explicit X11PointerSource(DisplayPtr d) : d_(std::move(d)) {}
  ~X11PointerSource() override {
    if (image_) XFree(image_);
  }

  varo::Result<PointerState> pointer() override {
    if (!fetch()) return varo::fail("the X server gave no pointer image");
    PointerState s;
    s.x = image_->x;
    s.y = image_->y;
    s.shape = image_->cursor_serial;
    size_t n = size_t(image_->width) * image_->height;
    for (size_t i = 0; i < n && !s.showing; ++i) s.showing = (image_->pixels[i] >> 24) != 0;
    return s;
  }

  std::optional<PointerIcon> icon(uint64_t shape) override {
    // X hands out the current shape only; an older one is gone.
    if (!image_ || image_->cursor_serial != shape) {
      if (!fetch() || image_->cursor_serial != shape) return std::nullopt;
    }
    PointerIcon icon;
    icon.hot_x = image_->xhot;
    icon.hot_y = image_->yhot;
    PointerBitmap bm;
    bm.width = image_->width;
    bm.height = image_->height;
    size_t n = size_t(bm.width) * bm.height;
    bm.pixels.resize(n);
    for (size_t i = 0; i < n; ++i) {
      // XFixes gives premultiplied alpha; the bitmap keeps straight alpha.
      uint32_t p = uint32_t(image_->pixels[i]);
      uint32_t a = p >> 24;
      auto un = [a](uint32_t c) { return a == 0 ? 0u : std::min(255u, (c * 255 + a / 2) / a); };
      bm.pixels[i] = a << 24 | un((p >> 16) & 0xff) << 16 | un((p >> 8) & 0xff) << 8 | un(p & 0xff);
    }
    icon.colour = std::move(bm);
    return icon;
  }

 private:
  bool fetch() {
    if (image_) XFree(image_);
    image_ = XFixesGetCursorImage(d_.get());
    return image_ != nullptr;
  }

  DisplayPtr d_;
  XFixesCursorImage* image_ = nullptr;
};

}  // namespace

std::unique_ptr<DisplayCapture> x11_display_capture(std::string display) {
  return std::make_unique<X11DisplayCapture>(std::move(display));
}

varo::Result<std::unique_ptr<PointerSource>> x11_pointer_source(std::string display) {
  auto d = open_display(display);
  if (!d) return std::move(d).error();
  int event_base = 0, error_base = 0;
  if (!XFixesQueryExtension(d->get(), &event_base, &error_base)) return varo::fail("the X server has no XFixes");
  return std::unique_ptr<PointerSource>(std::make_unique<X11PointerSource>(std::move(*d)));
}

}  // namespace varoplatform
