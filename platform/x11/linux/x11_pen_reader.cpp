// Pen tablets on X11 through XInput 2 valuators.
#include "platform/x11/pen_reader.h"

#include <algorithm>
#include <cmath>
#include <map>

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

namespace varoplatform {
namespace {

// Buttons of a pen as X numbers them: the tip is 1, the barrel buttons 2 and 3.
constexpr int kTip = 1, kBarrelLow = 2, kBarrelHigh = 3;

// Maps v linearly from the valuator's range to lo..hi: 512 in 0..2048 mapped to 0..1 gives 0.25.
// An empty or reversed range returns v as it is, which also avoids dividing by zero. Nothing is
// clamped here.
double scaled(double v, const ValuatorInfo& r, double lo, double hi) {
  if (!(r.max > r.min)) return v;
  return lo + (v - r.min) * (hi - lo) / (r.max - r.min);
}

// Turns raw XInput 2 events into pen reports on a connection of its own, which it closes at the
// end. Nothing runs in the background: events wait in the connection until take() drains them, and
// handle() adds one report for each pen event it can place.
class X11PenReader final : public PenReader {
 public:
  X11PenReader(Display* d, Window window, int opcode) : d_(d), window_(window), opcode_(opcode) {
    find_pens();
    // Raw events on the root reach every client that asks: the window's own pointer events,
    // which an XInput 2 selection on the window would take from the toolkit, stay untouched.
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    for (int e : {XI_RawMotion, XI_RawButtonPress, XI_RawButtonRelease, XI_HierarchyChanged}) XISetMask(bits, e);
    XIEventMask mask{XIAllDevices, int(sizeof bits), bits};
    XISelectEvents(d_, DefaultRootWindow(d_), &mask, 1);
    XFlush(d_);
  }
  ~X11PenReader() override { XCloseDisplay(d_); }

  std::vector<PenReport> take() override {
    while (XPending(d_)) {
      XEvent e;
      XNextEvent(d_, &e);
      // The order of the tests matters: event data is fetched only for XInput events, and once
      // fetched it must be released with XFreeEventData after handle() has read it.
      if (e.type != GenericEvent || e.xcookie.extension != opcode_ || !XGetEventData(d_, &e.xcookie)) continue;
      handle(e.xcookie.evtype, e.xcookie.data);
      XFreeEventData(d_, &e.xcookie);
    }
    // Hands over the gathered reports and leaves an empty list for the next call.
    return std::exchange(reports_, {});
  }

 private:
  struct Pen {
    PenAxes axes;
    bool eraser = false;
    PenReport last;
  };

  // Rebuilds the table from the devices present now. Every pen's last report is dropped with it,
  // so axis values start afresh after a device is added or removed.
  void find_pens() {
    pens_.clear();
    int count = 0;
    XIDeviceInfo* devices = XIQueryDevice(d_, XIAllDevices, &count);
    for (int i = 0; i < count; ++i) {
      // Master pointers are left out: they take on the axes of whichever slave moved last, and
      // handle() looks pens up by the source device.
      if (devices[i].use != XISlavePointer && devices[i].use != XIFloatingSlave) continue;
      std::vector<ValuatorInfo> valuators;
      for (int c = 0; c < devices[i].num_classes; ++c) {
        if (devices[i].classes[c]->type != XIValuatorClass) continue;
        auto* v = reinterpret_cast<XIValuatorClassInfo*>(devices[i].classes[c]);
        if (v->number < 0 || v->number > 31) continue;
        // The position in this vector is the valuator number, which pen_axes() returns as the axis
        // index. Numbers may have gaps or come out of order, so the vector grows as needed; the
        // limit of 31 matches the 32 slots in handle().
        if (valuators.size() <= size_t(v->number)) valuators.resize(size_t(v->number) + 1);
        char* label = v->label ? XGetAtomName(d_, v->label) : nullptr;
        valuators[size_t(v->number)] = ValuatorInfo{label ? label : "", v->min, v->max};
        if (label) XFree(label);
      }
      if (auto axes = pen_axes(valuators)) {
        std::string name = devices[i].name;
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) { return char(std::tolower(ch)); });
        pens_[devices[i].deviceid] = Pen{*axes, name.find("eraser") != std::string::npos, {}};
      }
    }
    XIFreeDeviceInfo(devices);
  }

  void handle(int type, void* data) {
    // This event carries no XIRawEvent, so it must be dealt with before the cast below.
    if (type == XI_HierarchyChanged) return find_pens();
    auto* e = static_cast<XIRawEvent*>(data);
    auto pen = pens_.find(e->sourceid);
    if (pen == pens_.end()) return;
    std::vector<std::optional<double>> values(32);
    const double* v = e->valuators.values;
    // Values are packed, one for each set bit: with bits 0 and 2 set, the second value belongs to
    // valuator 2. Slots left empty mean that the axis did not change.
    for (int i = 0; i < std::min(e->valuators.mask_len * 8, 32); ++i)
      if (XIMaskIsSet(e->valuators.mask, i)) values[size_t(i)] = *v++;
    PenReport r = pen_report(pen->second.axes, values, pen->second.last);
    // Where the pen is over the window, and its buttons, from the pointer it drives.
    Window root = 0, child = 0;
    double root_x = 0, root_y = 0, x = 0, y = 0;
    XIButtonState buttons{};
    XIModifierState mods{};
    XIGroupState group{};
    if (!XIQueryPointer(d_, e->deviceid, window_, &root, &child, &root_x, &root_y, &x, &y, &buttons, &mods, &group))
      return;
    auto held = [&](int button) { return button < buttons.mask_len * 8 && XIMaskIsSet(buttons.mask, button); };
    // Both states must be worked out before the button mask, which the caller owns, is freed.
    bool tip = held(kTip), barrel = held(kBarrelLow) || held(kBarrelHigh);
    if (buttons.mask) XFree(buttons.mask);
    // The query tells the state now, not when the event happened. If a tip press and release are
    // drained together, the query may show the tip up for both, so the event's own direction
    // overrides it.
    if (type == XI_RawButtonPress || type == XI_RawButtonRelease) {
      bool down = type == XI_RawButtonPress;
      if (e->detail == kTip) tip = down;
      if (e->detail == kBarrelLow || e->detail == kBarrelHigh) barrel = down;
    }
    XWindowAttributes a{};
    XGetWindowAttributes(d_, window_, &a);
    r.x = x;
    r.y = y;
    // Coordinates are relative to the window, so 0 up to width - 1 and height - 1 count as inside.
    // Contact needs this too: a tip pressed outside the window is not reported as touching.
    r.in_range = x >= 0 && y >= 0 && x < a.width && y < a.height;
    r.contact = r.in_range && tip;
    r.barrel = barrel;
    r.eraser = pen->second.eraser;
    // The next event may bring only some axes; pen_report() takes the others from here.
    pen->second.last = r;
    reports_.push_back(r);
  }

  Display* d_;
  Window window_;
  int opcode_;
  std::map<int, Pen> pens_;
  std::vector<PenReport> reports_;
};

}  // namespace

// Picks the axes by exact label; if several valuators match the same axis, the last one wins.
// Pressure is what makes a device a pen: without it the result is empty and find_pens() leaves the
// device out.
std::optional<PenAxes> pen_axes(std::span<const ValuatorInfo> valuators) {
  PenAxes axes;
  for (size_t i = 0; i < valuators.size(); ++i) {
    const auto& v = valuators[i];
    if (v.label == "Abs Pressure") axes.pressure = int(i), axes.pressure_range = v;
    else if (v.label == "Abs Tilt X") axes.tilt_x = int(i), axes.tilt_x_range = v;
    else if (v.label == "Abs Tilt Y") axes.tilt_y = int(i), axes.tilt_y_range = v;
    else if (v.label == "Abs Wheel" || v.label == "Abs Rotation" || v.label == "Abs Rz") axes.rotation = int(i), axes.rotation_range = v;
  }
  if (axes.pressure < 0) return std::nullopt;
  return axes;
}

// Starts from the last report and replaces only the axes that have a value, so a motion without
// pressure keeps the earlier pressure. Position, buttons and range are left for handle() to fill
// in.
PenReport pen_report(const PenAxes& axes, std::span<const std::optional<double>> values, const PenReport& last) {
  PenReport r = last;
  auto value = [&](int index) -> std::optional<double> {
    if (index < 0 || size_t(index) >= values.size()) return std::nullopt;
    return values[size_t(index)];
  };
  auto tilt = [](double v, const ValuatorInfo& range) {
    // Drivers that report degrees give a range within -90..90; others report raw steps.
    if (range.min >= -90 && range.max <= 90) return float(v);
    // A raw range of -9000..9000 turns 4500 into 45 degrees.
    return float(scaled(v, range, -90, 90));
  };
  if (auto p = value(axes.pressure))
    r.pressure = float(std::clamp(scaled(*p, axes.pressure_range, 0, 1), 0.0, 1.0));
  if (auto t = value(axes.tilt_x)) r.tilt_x = tilt(*t, axes.tilt_x_range);
  if (auto t = value(axes.tilt_y)) r.tilt_y = tilt(*t, axes.tilt_y_range);
  if (auto t = value(axes.rotation)) r.rotation = float(scaled(*t, axes.rotation_range, 0, 360));
  return r;
}

varo::Result<std::unique_ptr<PenReader>> open_x11_pen_reader(uint64_t window) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    const char* name = XDisplayName(nullptr);
    return varo::fail(std::string("no X display: ") + (name ? name : ""));
  }
  int opcode = 0, event = 0, error = 0, major = 2, minor = 2;
  if (!XQueryExtension(d, "XInputExtension", &opcode, &event, &error) || XIQueryVersion(d, &major, &minor) != Success) {
    XCloseDisplay(d);
    return varo::fail("X has no XInput 2 for pen tablets");
  }
  return std::unique_ptr<PenReader>(std::make_unique<X11PenReader>(d, Window(window), opcode));
}

}  // namespace varoplatform
