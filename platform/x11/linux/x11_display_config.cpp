// The display configuration on an X server: RandR monitors as paths on the CPU adapter, no HDR,
// modes through RandR. Also the refusal texts and flag readings both backends share.
#include "platform/x11/display_config.h"
#include "platform/x11/x11_display.h"
#include "x11_monitors.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <cmath>

namespace varoplatform {

// Finds, describes and changes the displays of an X server, and holds the small conversions and
// refusal texts used for that. Each lookup or mode change opens its own connection, reads the
// monitors afresh and turns a device name into a place in that list, so nothing is remembered
// between calls except the display's name. A mode change then takes one of two ways: a monitor
// without outputs is defined again at the new size, while one with outputs gets a matching RandR
// mode on its CRTC. HDR requests end in a refusal.
HdrState hdr_state(std::optional<uint32_t> flags) {
  if (!flags) return HdrState::none;
  // Enabled is tested first and wins even when force_disabled is set too. Supported together with
  // force_disabled falls through to none, since HDR could not be switched on.
  if (*flags & colour_flags::enabled) return HdrState::on;
  if ((*flags & colour_flags::supported) && !(*flags & colour_flags::force_disabled)) return HdrState::off_possible;
  return HdrState::none;
}

// The level is in thousandths of 80 nits: 1000 gives 80 nits and 2500 gives 200.
double sdr_white_nits(uint32_t level) { return double(level) / 1000.0 * 80.0; }

varo::Error hdr_refusal(const std::string& system, bool on, const std::string& device, int32_t code) {
  return varo::Error(system + " did not switch HDR " + (on ? "on" : "off") + " on " + device + " (" +
                     std::to_string(code) + ")");
}

// The code goes in brackets at the end, so a 1920x1080 request at 60 Hz that met X error 8 ends in
// "(-8)".
varo::Error mode_refusal(const std::string& system, uint32_t width, uint32_t height, uint32_t hz,
                         const std::string& device, int32_t code) {
  return varo::Error(system + " did not take " + std::to_string(width) + "x" + std::to_string(height) + " at " +
                     std::to_string(hz) + " Hz on " + device + " (" + std::to_string(code) + ")");
}

namespace {

constexpr const char* kSystem = "the X server";

// The monitor's place in RandR's list from \\.\DISPLAYn; none for another name.
std::optional<size_t> place_of(const std::string& device, size_t count) {
  const std::string prefix = "\\\\.\\DISPLAY";
  // At least one and at most six digits may follow the prefix, so n stays below a million and
  // cannot overflow.
  if (!device.starts_with(prefix) || device.size() == prefix.size() || device.size() > prefix.size() + 6)
    return std::nullopt;
  size_t n = 0;
  for (size_t i = prefix.size(); i < device.size(); ++i) {
    if (device[i] < '0' || device[i] > '9') return std::nullopt;
    n = n * 10 + size_t(device[i] - '0');
  }
  // Numbers start at 1 and places at 0: with three monitors DISPLAY2 gives place 1, while
  // DISPLAY0, DISPLAY4 and DISPLAY02 give none. Refusing a leading zero leaves each monitor a
  // single name.
  if (n == 0 || n > count || device[prefix.size()] == '0') return std::nullopt;
  return n - 1;
}

class X11DisplayConfig final : public DisplayConfig {
 public:
  explicit X11DisplayConfig(std::string display) : name_(std::move(display)) {}

  std::optional<DisplayTarget> find_target(const std::string& device) override {
    auto d = x11::open_display(name_);
    if (!d) return std::nullopt;
    auto monitors = x11::read_monitors(d->get());
    auto at = place_of(device, monitors.size());
    if (!at) return std::nullopt;
    Luid cpu = cpu_luid();
    // The same adapter and place fill both halves of the target. The place holds only for the
    // monitor list just read; a later change of monitors can shift it.
    return DisplayTarget{cpu, uint32_t(*at), cpu, uint32_t(*at)};
  }

  // X11 has neither: the displays count as SDR and the white level is unknown.
  std::optional<uint32_t> advanced_colour(const DisplayTarget&) override { return std::nullopt; }
  std::optional<uint32_t> sdr_white_level(const DisplayTarget&) override { return std::nullopt; }

  varo::Result<void> set_hdr(const std::string& device, bool on) override {
    // Looked up first so that an unknown device is reported as missing and not as a display that
    // refused HDR.
    if (!find_target(device)) return varo::fail("no display " + device);
    return hdr_refusal(kSystem, on, device, kNotSupported);
  }

  varo::Result<void> set_mode(const std::string& device, uint32_t width, uint32_t height, uint32_t hz) override {
    // Owns the connection and must stay in scope until the helper returns, since d is only
    // borrowed from it.
    auto opened = x11::open_display(name_);
    if (!opened) return std::move(opened).error();
    Display* d = opened->get();
    auto monitors = x11::read_monitors(d);
    auto at = place_of(device, monitors.size());
    if (!at) return varo::fail("no display " + device);
    const auto& mon = monitors[*at];
    // Without an output there is no CRTC or mode list to work with, so only the monitor's
    // rectangle can change.
    if (mon.outputs.empty()) return resize_monitor(d, mon, device, width, height, hz);
    return set_output_mode(d, mon, device, width, height, hz);
  }

  varo::Result<std::vector<AdapterInfo>> list_adapters() override {
    auto g = cpu_graphics();
    auto a = g->adapter(0);
    if (!a) return std::move(a).error();
    return std::vector<AdapterInfo>{AdapterInfo{a->name, a->luid}};
  }

 private:
  static Luid cpu_luid() {
    auto a = cpu_graphics()->adapter(0);
    // An empty Luid stands in when the adapter cannot be had, so find_target still succeeds.
    return a ? a->luid : Luid{};
  }

  // A monitor that a client drew on the screen (no output of its own) takes any size that stays
  // inside the screen: beyond it nothing could be captured.
  varo::Result<void> resize_monitor(Display* d, const x11::Monitor& mon, const std::string& device, uint32_t width,
                              uint32_t height, uint32_t hz) {
    int screen = DefaultScreen(d);
    int64_t sw = DisplayWidth(d, screen), sh = DisplayHeight(d, screen);
    // The sums are 64-bit so that a huge width cannot wrap round and pass. On a screen 3840 wide,
    // a monitor at x 1920 may be 1920 wide, as 3840 is not beyond the edge, but not 1921. The rate
    // plays no part in the test.
    if (width == 0 || height == 0 || mon.x + int64_t(width) > sw || mon.y + int64_t(height) > sh)
      return mode_refusal(kSystem, width, height, hz, device, kBadMode);
    // Allocated with no outputs, which keeps the monitor a drawn one, so the next set_mode comes
    // this way again.
    XRRMonitorInfo* info = XRRAllocateMonitor(d, 0);
    // The name is the monitor's RandR name, not the device name, so that the deletion below hits
    // the existing monitor and the new one takes its place.
    info->name = XInternAtom(d, mon.randr_name.c_str(), False);
    info->primary = mon.primary;
    info->automatic = False;
    info->x = mon.x;
    info->y = mon.y;
    info->width = int(width);
    info->height = int(height);
    // In millimetres, multiplying before dividing to keep precision: 1920 pixels are 20 inches at
    // 96 DPI, and 1920 * 254 / 960 is 508.
    info->mwidth = int(width) * 254 / 960;  // 96 DPI
    info->mheight = int(height) * 254 / 960;
    x11::clear_error();
    // The server refuses to reshape a monitor in place; it takes a new one of the same name.
    XRRDeleteMonitor(d, DefaultRootWindow(d), info->name);
    XRRSetMonitor(d, DefaultRootWindow(d), info);
    XRRFreeMonitors(info);
    // Deleting and setting return no status of their own. This waits for the server to handle
    // both, so an error from either is in last_error for the next line.
    XSync(d, False);
    if (int e = x11::last_error()) return mode_refusal(kSystem, width, height, hz, device, -e);
    return varo::ok();
  }

  varo::Result<void> set_output_mode(Display* d, const x11::Monitor& mon, const std::string& device, uint32_t width,
                               uint32_t height, uint32_t hz) {
    Window root = DefaultRootWindow(d);
    // Takes the configuration the server already holds, without making it probe the outputs again,
    // which can be slow.
    XRRScreenResources* res = XRRGetScreenResourcesCurrent(d, root);
    if (!res) return mode_refusal(kSystem, width, height, hz, device, kBadMode);
    // The refusal stands unless a later step replaces it: it is the answer when the output cannot
    // be read, has no matching mode or is driven by no CRTC.
    varo::Result<void> result = mode_refusal(kSystem, width, height, hz, device, kBadMode);
    RROutput output = RROutput(mon.outputs[0]);
    if (XRROutputInfo* info = XRRGetOutputInfo(d, res, output)) {
      RRMode chosen = None;
      // The output lists only the ids of modes it supports; sizes and timings are in the screen's
      // resources, hence the search by id. The output's order decides, and its first match ends
      // the search.
      for (int m = 0; m < info->nmode && chosen == None; ++m) {
        for (int k = 0; k < res->nmode; ++k) {
          const XRRModeInfo& mode = res->modes[k];
          if (mode.id != info->modes[m] || mode.width != width || mode.height != height) continue;
          // Either total being zero would make the division below meaningless.
          if (mode.hTotal == 0 || mode.vTotal == 0) continue;
          // Refresh rate is pixels per second over pixels per frame, blanking included: 148500000
          // / (2200 * 1125) is 60. Rounding lets a 59.94 Hz mode answer a request for 60.
          double rate = double(mode.dotClock) / (double(mode.hTotal) * double(mode.vTotal));
          if (std::lround(rate) == long(hz)) chosen = mode.id;
        }
      }
      if (chosen != None && info->crtc) {
        // Read so that position, rotation and outputs can be passed back unchanged and only the
        // mode differs. The outputs array belongs to this structure, which is therefore freed
        // after the call.
        if (XRRCrtcInfo* crtc = XRRGetCrtcInfo(d, res, info->crtc)) {
          x11::clear_error();
          int status = XRRSetCrtcConfig(d, res, info->crtc, CurrentTime, crtc->x, crtc->y, chosen, crtc->rotation,
                                        crtc->outputs, crtc->noutput);
          XSync(d, False);
          if (status == RRSetConfigSuccess && !x11::last_error()) result = varo::ok();
          else result = mode_refusal(kSystem, width, height, hz, device, -std::max(status, x11::last_error()));
          XRRFreeCrtcInfo(crtc);
        }
      }
      XRRFreeOutputInfo(info);
    }
    XRRFreeScreenResources(res);
    return result;
  }

  std::string name_;
};

}  // namespace

std::unique_ptr<DisplayConfig> x11_display_config(std::string display) {
  return std::make_unique<X11DisplayConfig>(std::move(display));
}

}  // namespace varoplatform
