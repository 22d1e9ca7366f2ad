// The stand-in for the device tool and the virtual display driver behind it. "/enum-devices
// /class Display" lists the driver; "/enable-device ID" reads the driver's vdd_settings.xml
// (the monitor count and the entry the host marked) and adds a RandR monitor of that size,
// named as the driver names its monitors, to the right of the others; "/disable-device ID"
// deletes it. A monitor that would leave the X server's screen could not be captured, so the
// enable then fails.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "driver_conf.h"

namespace {

int refused(Display*, XErrorEvent*) { return 0; }

struct Entry {
  int count = 0;
  int width = 0, height = 0;
  bool marked = false;
};

int number_between(const std::string& text, size_t from, const char* open, const char* close) {
  size_t a = text.find(open, from);
  if (a == std::string::npos) return -1;
  a += std::strlen(open);
  size_t b = text.find(close, a);
  if (b == std::string::npos) return -1;
  try {
    return std::stoi(text.substr(a, b - a));
  } catch (...) {
    return -1;
  }
}

bool read_settings(const std::string& folder, Entry& e) {
  std::ifstream in(folder + "/vdd_settings.xml", std::ios::binary);
  if (!in) return false;
  std::stringstream all;
  all << in.rdbuf();
  std::string text = all.str();
  e.count = number_between(text, 0, "<count>", "</count>");
  if (e.count < 0) return false;
  size_t mark = text.find("<!-- Varo Pane: the client's size -->");
  if (mark == std::string::npos) return true;
  e.width = number_between(text, mark, "<width>", "</width>");
  e.height = number_between(text, mark, "<height>", "</height>");
  e.marked = e.width > 0 && e.height > 0;
  return true;
}

// Deletes our monitor if it is there; gives the right edge of the others.
int remove_ours(Display* d, Window root, Atom name) {
  int n = 0, right = 0;
  XRRMonitorInfo* all = XRRGetMonitors(d, root, False, &n);
  bool ours = false;
  for (int i = 0; i < n; ++i) {
    if (all[i].name == name) ours = true;
    else right = std::max(right, all[i].x + all[i].width);
  }
  if (all) XRRFreeMonitors(all);
  if (ours) XRRDeleteMonitor(d, root, name);
  XSync(d, False);
  return right;
}

}  // namespace

int main(int argc, char** argv) {
  auto conf = varopane::host::stand_in::read_driver_conf(argv[0]);
  std::string verb = argc > 1 ? argv[1] : "";
  if (verb == "/enum-devices") {
    std::printf("Microsoft PnP Utility\r\n\r\n");
    if (conf) {
      std::printf("Instance ID:                %s\r\n", conf->instance.c_str());
      std::printf("Device Description:         Virtual Display Driver\r\n");
      std::printf("Class Name:                 Display\r\n\r\n");
    }
    return 0;
  }
  if (verb != "/enable-device" && verb != "/disable-device") {
    std::printf("Invalid command.\n");
    return 1;
  }
  if (!conf || argc < 3 || conf->instance != argv[2]) {
    std::printf("Failed to %s device: there is no such device.\n", verb == "/enable-device" ? "enable" : "disable");
    return 1;
  }
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::printf("The driver found no X display.\n");
    return 1;
  }
  XSetErrorHandler(refused);
  Window root = DefaultRootWindow(d);
  Atom name = XInternAtom(d, conf->monitor.c_str(), False);
  int right = remove_ours(d, root, name);
  if (verb == "/disable-device") {
    std::printf("Device disabled successfully.\n");
    XCloseDisplay(d);
    return 0;
  }
  Entry e;
  if (!read_settings(conf->folder, e)) {
    std::printf("The driver could not read its settings.\n");
    XCloseDisplay(d);
    return 1;
  }
  if (e.count >= 1) {
    int w = e.marked ? e.width : 1920, h = e.marked ? e.height : 1080;
    int screen = DefaultScreen(d);
    if (right + w > DisplayWidth(d, screen) || h > DisplayHeight(d, screen)) {
      std::printf("The driver has no room for %dx%d right of the other monitors.\n", w, h);
      XCloseDisplay(d);
      return 1;
    }
    XRRMonitorInfo* info = XRRAllocateMonitor(d, 0);
    info->name = name;
    info->primary = False;
    info->automatic = False;
    info->x = right;
    info->y = 0;
    info->width = w;
    info->height = h;
    info->mwidth = w * 254 / 960;
    info->mheight = h * 254 / 960;
    XRRSetMonitor(d, root, info);
    XRRFreeMonitors(info);
    XSync(d, False);
  }
  std::printf("Device enabled successfully.\n");
  XCloseDisplay(d);
  return 0;
}
