// XInput 2 raw motion of the master pointers, on a connection of its own. A relative device (a
// mouse, a trackball) gives its counts as they are; an absolute one (a tablet, a virtual
// machine's pointer) gives the change of its position, scaled to the screen.
#include "platform/x11/x11_raw_motion.h"

#include <poll.h>

#include <map>
#include <mutex>
#include <optional>

#include "base/thread.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

namespace varoplatform {
namespace {

class X11RawMotion final : public RawMotion {
 public:
  X11RawMotion(Display* d, int xi_opcode, std::function<void()> wake)
      : d_(d), xi_opcode_(xi_opcode), wake_(std::move(wake)) {
    // Raw motion of the master pointers; the devices coming and going, which only the whole
    // set of devices reports.
    unsigned char motion[XIMaskLen(XI_LASTEVENT)] = {}, hierarchy[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(motion, XI_RawMotion);
    XISetMask(hierarchy, XI_HierarchyChanged);
    XIEventMask masks[2] = {{XIAllMasterDevices, int(sizeof motion), motion}, {XIAllDevices, int(sizeof hierarchy), hierarchy}};
    XISelectEvents(d_, DefaultRootWindow(d_), masks, 2);
    XFlush(d_);
    thread_ = varo::NamedThread("varopane-motion", [this](std::stop_token stop) { run(stop); });
  }

  ~X11RawMotion() override {
    thread_ = varo::NamedThread();
    XCloseDisplay(d_);
  }

  std::pair<double, double> take() override {
    std::lock_guard lock(mu_);
    return {std::exchange(dx_, 0), std::exchange(dy_, 0)};
  }

 private:
  // How a source device's first two valuators count: relative, or absolute over a range.
  struct Axis {
    bool absolute = false;
    double scale = 1;  // screen pixels per count, for an absolute axis
    std::optional<double> last;
  };
  struct Source {
    Axis x, y;
  };

  Source describe(int device) {
    Source s;
    int count = 0;
    XIDeviceInfo* info = XIQueryDevice(d_, device, &count);
    for (int i = 0; info && i < count; ++i)
      for (int c = 0; c < info[i].num_classes; ++c) {
        if (info[i].classes[c]->type != XIValuatorClass) continue;
        auto* v = reinterpret_cast<XIValuatorClassInfo*>(info[i].classes[c]);
        if (v->number > 1) continue;
        Axis& axis = v->number == 0 ? s.x : s.y;
        axis.absolute = v->mode == XIModeAbsolute;
        const double extent = v->number == 0 ? DisplayWidth(d_, DefaultScreen(d_)) : DisplayHeight(d_, DefaultScreen(d_));
        if (axis.absolute && v->max > v->min) axis.scale = extent / (v->max - v->min);
      }
    if (info) XIFreeDeviceInfo(info);
    return s;
  }

  static double step(Axis& axis, double value) {
    if (!axis.absolute) return value;
    const double moved = axis.last ? (value - *axis.last) * axis.scale : 0;
    axis.last = value;
    return moved;
  }

  void handle(const XIRawEvent& raw) {
    auto it = sources_.find(raw.sourceid);
    if (it == sources_.end()) it = sources_.emplace(raw.sourceid, describe(raw.sourceid)).first;
    double dx = 0, dy = 0;
    const double* value = raw.raw_values;
    for (int bit = 0; bit < raw.valuators.mask_len * 8; ++bit) {
      if (!XIMaskIsSet(raw.valuators.mask, bit)) continue;
      if (bit == 0) dx = step(it->second.x, *value);
      if (bit == 1) dy = step(it->second.y, *value);
      ++value;
    }
    if (dx == 0 && dy == 0) return;
    {
      std::lock_guard lock(mu_);
      dx_ += dx;
      dy_ += dy;
    }
    moved_ = true;
  }

  void run(std::stop_token stop) {
    const int fd = ConnectionNumber(d_);
    while (!stop.stop_requested()) {
      moved_ = false;
      while (XPending(d_)) {
        XEvent e;
        XNextEvent(d_, &e);
        if (e.type != GenericEvent || e.xcookie.extension != xi_opcode_ || !XGetEventData(d_, &e.xcookie)) continue;
        if (e.xcookie.evtype == XI_RawMotion) handle(*static_cast<XIRawEvent*>(e.xcookie.data));
        else if (e.xcookie.evtype == XI_HierarchyChanged) sources_.clear();  // devices came or went
        XFreeEventData(d_, &e.xcookie);
      }
      if (moved_ && wake_) wake_();
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, 20);
    }
  }

  Display* d_;
  int xi_opcode_;
  std::function<void()> wake_;
  std::map<int, Source> sources_;  // the reading thread's
  bool moved_ = false;
  std::mutex mu_;
  double dx_ = 0, dy_ = 0;
  varo::NamedThread thread_;
};

}  // namespace

varo::Result<std::unique_ptr<RawMotion>> open_x11_raw_motion(const std::string& display, std::function<void()> wake) {
  Display* d = XOpenDisplay(display.empty() ? nullptr : display.c_str());
  if (!d) return varo::fail("no X display");
  int opcode = 0, event = 0, error = 0, major = 2, minor = 2;
  if (!XQueryExtension(d, "XInputExtension", &opcode, &event, &error) || XIQueryVersion(d, &major, &minor) != Success ||
      major < 2 || (major == 2 && minor < 2)) {
    XCloseDisplay(d);
    return varo::fail("no XInput 2.2 on the X server");
  }
  return std::unique_ptr<RawMotion>(std::make_unique<X11RawMotion>(d, opcode, std::move(wake)));
}

}  // namespace varoplatform
