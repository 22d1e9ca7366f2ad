// Window manager, monitors and DPI on a test X server.
#include "testkit/x11_desktop.h"

#include <algorithm>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

#include <chrono>

namespace varo::testkit {
namespace {

struct Connection {
  Display* d = nullptr;
  explicit Connection(const std::string& name) : d(XOpenDisplay(name.c_str())) {}
  ~Connection() {
    if (d) XCloseDisplay(d);
  }
};

// True once a window manager names its check window on the root (EWMH).
bool wm_present(Display* d) {
  Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  bool found = XGetWindowProperty(d, DefaultRootWindow(d), check, 0, 1, False, XA_WINDOW, &type, &format, &count,
                                  &after, &data) == Success &&
               count == 1;
  if (data) XFree(data);
  return found;
}

// True once the window manager has framed a window it was asked to map. A window mapped while
// openbox is still starting may be lost (it drops the events it has queued by then), so the
// probe is made again until one is framed.
bool manages_windows(Display* d) {
  Atom extents = XInternAtom(d, "_NET_FRAME_EXTENTS", False);
  Window probe = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 10, 10, 0, 0, 0);
  // The probe never takes the focus: openbox does not clear _NET_ACTIVE_WINDOW when a focused
  // window goes away, and the X server hands the dead probe's id to the next client's window,
  // which would then look active to every test.
  XWMHints hints{};
  hints.flags = InputHint;
  hints.input = False;
  XSetWMHints(d, probe, &hints);
  long zero = 0;
  XChangeProperty(d, probe, XInternAtom(d, "_NET_WM_USER_TIME", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&zero), 1);
  XMapWindow(d, probe);
  XSync(d, False);
  bool framed = wait_until(
      [&] {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        XGetWindowProperty(d, probe, extents, 0, 4, False, XA_CARDINAL, &type, &format, &count, &after, &data);
        if (data) XFree(data);
        return count == 4;
      },
      std::chrono::milliseconds(500));
  XDestroyWindow(d, probe);
  XSync(d, False);
  return framed;
}

}  // namespace

std::unique_ptr<WindowManager> WindowManager::start(const std::string& display, std::string* why) {
  if (!have_program("openbox")) {
    if (why) *why = "openbox is not installed";
    return nullptr;
  }
  std::unique_ptr<WindowManager> wm(new WindowManager());
  std::filesystem::create_directories(wm->dir_ / "config");
  std::filesystem::create_directories(wm->dir_ / "cache");
  wm->child_ = std::make_unique<Child>(std::vector<std::string>{"openbox", "--sm-disable"}, wm->dir_ / "openbox.log",
                                       std::vector<std::string>{"DISPLAY=" + display,
                                                                "XDG_CONFIG_HOME=" + (wm->dir_ / "config").string(),
                                                                "XDG_CACHE_HOME=" + (wm->dir_ / "cache").string()});
  Connection c(display);
  if (!c.d) {
    if (why) *why = "no connection to " + display;
    return nullptr;
  }
  bool up = wait_until([&] { return (wm_present(c.d) && manages_windows(c.d)) || !wm->child_->running(); },
                        std::chrono::seconds(15));
  if (!up || !wm->child_->running()) {
    if (why) *why = "openbox did not take the screen: " + wm->log();
    return nullptr;
  }
  return wm;
}

WindowManager::~WindowManager() {
  if (child_) child_->stop();
}

std::string WindowManager::log() const { return read_file(dir_ / "openbox.log"); }

int WindowManager::pid() const { return child_ ? child_->pid() : -1; }

bool set_monitors(const std::string& display, const std::vector<MonitorSpec>& monitors, std::string* why) {
  Connection c(display);
  if (!c.d) {
    if (why) *why = "no connection to " + display;
    return false;
  }
  Window root = DefaultRootWindow(c.d);
  // The server's own monitors cannot be deleted; they give way to a monitor that takes their
  // outputs, so the first monitor here takes them all and the others have none.
  std::vector<RROutput> outputs;
  std::vector<Atom> earlier;  // monitors set before (not the server's own), which go unless named again
  int count = 0;
  if (XRRMonitorInfo* old = XRRGetMonitors(c.d, root, False, &count)) {
    for (int i = 0; i < count; ++i) {
      for (int o = 0; o < old[i].noutput; ++o) outputs.push_back(old[i].outputs[o]);
      if (!old[i].automatic) earlier.push_back(old[i].name);
    }
    XRRFreeMonitors(old);
  }
  int mm_per_px_num = 254, mm_per_px_den = 960;  // 96 DPI
  for (size_t i = 0; i < monitors.size(); ++i) {
    const auto& m = monitors[i];
    XRRMonitorInfo* info = XRRAllocateMonitor(c.d, i == 0 ? int(outputs.size()) : 0);
    for (size_t o = 0; i == 0 && o < outputs.size(); ++o) info->outputs[o] = outputs[o];
    info->name = XInternAtom(c.d, m.name.c_str(), False);
    info->primary = m.primary;
    info->automatic = False;
    info->x = m.x;
    info->y = m.y;
    info->width = m.width;
    info->height = m.height;
    info->mwidth = m.width * mm_per_px_num / mm_per_px_den;
    info->mheight = m.height * mm_per_px_num / mm_per_px_den;
    XRRSetMonitor(c.d, root, info);
    XRRFreeMonitors(info);
  }
  for (Atom name : earlier) {
    const bool kept = std::any_of(monitors.begin(), monitors.end(), [&](const MonitorSpec& m) {
      return XInternAtom(c.d, m.name.c_str(), False) == name;
    });
    if (!kept) XRRDeleteMonitor(c.d, root, name);
  }
  XSync(c.d, False);
  int now = 0;
  XRRMonitorInfo* got = XRRGetMonitors(c.d, root, False, &now);
  if (got) XRRFreeMonitors(got);
  if (now != int(monitors.size())) {
    if (why) *why = "the server kept " + std::to_string(now) + " monitors";
    return false;
  }
  return true;
}

bool set_xft_dpi(const std::string& display, int dpi, std::string* why) {
  Connection c(display);
  if (!c.d) {
    if (why) *why = "no connection to " + display;
    return false;
  }
  std::string resources = "Xft.dpi:\t" + std::to_string(dpi) + "\n";
  XChangeProperty(c.d, DefaultRootWindow(c.d), XA_RESOURCE_MANAGER, XA_STRING, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(resources.data()), int(resources.size()));
  XSync(c.d, False);
  return true;
}

bool fill_root(const std::string& display, int x, int y, int width, int height, unsigned long rgb, std::string* why) {
  Connection c(display);
  if (!c.d) {
    if (why) *why = "no connection to " + display;
    return false;
  }
  GC gc = XCreateGC(c.d, DefaultRootWindow(c.d), 0, nullptr);
  XSetForeground(c.d, gc, rgb);
  XFillRectangle(c.d, DefaultRootWindow(c.d), gc, x, y, unsigned(width), unsigned(height));
  XFreeGC(c.d, gc);
  XSync(c.d, False);
  return true;
}

}  // namespace varo::testkit
