// RandR 1.5 monitors with their outputs' EDID names, rotations and refresh rates.
#include "x11_monitors.h"

#include "platform/x11/display_capture.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xresource.h>
#include <X11/extensions/Xrandr.h>

#include <cmath>
#include <cstdlib>
#include <span>

namespace varoplatform {

// Returns the first name found in the raw EDID bytes. The loop visits offsets 54, 72, 90 and 108,
// the last descriptor ending at byte 126, so a blob cut short has fewer descriptors read and may
// give an empty string.
std::string edid_monitor_name(std::span<const uint8_t> edid) {
  // Four 18-byte descriptors from byte 54; a display descriptor 0xFC holds the name, up to 13
  // bytes ended by a line feed and padded with spaces.
  for (size_t at = 54; at + 18 <= edid.size() && at <= 108; at += 18) {
    auto d = edid.subspan(at, 18);
    // A timing descriptor starts with a non-zero pixel clock, so three leading zero bytes tell a
    // display descriptor from it.
    if (d[0] != 0 || d[1] != 0 || d[2] != 0 || d[3] != 0xFC) continue;
    std::string name;
    // Bytes 5 to 17 are the 13 text bytes; a zero byte ends the name just as a line feed does.
    for (size_t i = 5; i < 18 && d[i] != 0x0A && d[i] != 0; ++i) name.push_back(char(d[i]));
    while (!name.empty() && name.back() == ' ') name.pop_back();
    // Only printable ASCII is kept; a broken EDID gives no name rather than control bytes.
    for (char c : name)
      if (c < 0x20 || c > 0x7E) return {};
    return name;
  }
  return {};
}

namespace x11 {
namespace {

std::string output_edid_name(Display* d, RROutput output) {
  // True means "only if it exists": None then says that the server has no such atom, so no output
  // can carry the property.
  Atom edid_atom = XInternAtom(d, "EDID", True);
  if (edid_atom == None) return {};
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // The length requested below counts 32-bit units, so 256 allows 1024 bytes. Only with format 8
  // is count a number of bytes, which the span relies on.
  std::string name;
  if (XRRGetOutputProperty(d, output, edid_atom, 0, 256, False, False, AnyPropertyType, &type, &format, &count,
                           &after, &data) == Success &&
      data && format == 8)
    name = edid_monitor_name(std::span<const uint8_t>(data, count));
  if (data) XFree(data);
  return name;
}

// The mask drops the reflection bits: 0x12, a 90 degree turn mirrored in x, becomes 2 and gives
// code 2.
uint32_t rotation_code(Rotation r) {
  switch (r & 0xf) {
    case RR_Rotate_90: return 2;
    case RR_Rotate_180: return 3;
    case RR_Rotate_270: return 4;
    default: return 1;
  }
}

}  // namespace

std::vector<Monitor> read_monitors(Display* d) {
  std::vector<Monitor> out;
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XRRQueryExtension(d, &event_base, &error_base) || !XRRQueryVersion(d, &major, &minor)) return out;
  // The monitor requests came with RandR 1.5, so a 1.4 server gives an empty list here instead of
  // a failing request.
  if (major < 1 || (major == 1 && minor < 5)) return out;
  Window root = DefaultRootWindow(d);
  int count = 0;
  XRRMonitorInfo* all = XRRGetMonitors(d, root, True, &count);
  if (!all) return out;
  // Reads the configuration the server already holds, without a slow hardware probe. If this gives
  // null, names and geometry are still reported, but no EDID name, rotation or rate.
  XRRScreenResources* res = XRRGetScreenResourcesCurrent(d, root);
  for (int i = 0; i < count; ++i) {
    const XRRMonitorInfo& m = all[i];
    Monitor mon;
    if (char* name = XGetAtomName(d, m.name)) {
      mon.randr_name = name;
      XFree(name);
    }
    mon.x = m.x;
    mon.y = m.y;
    mon.width = m.width > 0 ? uint32_t(m.width) : 0;
    mon.height = m.height > 0 ? uint32_t(m.height) : 0;
    mon.primary = m.primary;
    for (int o = 0; o < m.noutput; ++o) mon.outputs.push_back(m.outputs[o]);
    if (m.noutput > 0 && res) {
      mon.edid_name = output_edid_name(d, m.outputs[0]);
      if (XRROutputInfo* info = XRRGetOutputInfo(d, res, m.outputs[0])) {
        if (info->crtc) {
          if (XRRCrtcInfo* crtc = XRRGetCrtcInfo(d, res, info->crtc)) {
            mon.rotation = rotation_code(crtc->rotation);
            for (int k = 0; k < res->nmode; ++k) {
              const XRRModeInfo& mode = res->modes[k];
              if (mode.id != crtc->mode || mode.hTotal == 0 || mode.vTotal == 0) continue;
              // Pixels per second over pixels per frame, blanking included: 148500000 / (2200 *
              // 1125) is 60. The zero totals skipped above would divide by zero.
              double hz = double(mode.dotClock) / (double(mode.hTotal) * double(mode.vTotal));
              mon.refresh_hz = uint32_t(std::lround(hz));
            }
            XRRFreeCrtcInfo(crtc);
          }
        }
        XRRFreeOutputInfo(info);
      }
    }
    out.push_back(std::move(mon));
  }
  if (res) XRRFreeScreenResources(res);
  XRRFreeMonitors(all);
  return out;
}

std::optional<double> xft_dpi(Display* d) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::optional<double> dpi;
  if (XGetWindowProperty(d, DefaultRootWindow(d), XA_RESOURCE_MANAGER, 0, 1 << 16, False, XA_STRING, &type, &format,
                         &count, &after, &data) == Success &&
      data) {
    XrmInitialize();
    if (XrmDatabase db = XrmGetStringDatabase(reinterpret_cast<char*>(data))) {
      char* kind = nullptr;
      XrmValue value{};
      if (XrmGetResource(db, "Xft.dpi", "Xft.Dpi", &kind, &value) && value.addr) {
        // The value points into the database, so it is parsed before that is destroyed. Text that
        // is not a number parses as 0 and leaves dpi empty.
        double v = std::strtod(value.addr, nullptr);
        if (v >= 1) dpi = v;
      }
      XrmDestroyDatabase(db);
    }
  }
  if (data) XFree(data);
  return dpi;
}

}  // namespace x11
}  // namespace varoplatform
