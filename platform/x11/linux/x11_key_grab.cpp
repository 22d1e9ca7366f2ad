// The keyboard grab on X11. XInput 2's raw key events name the device a key came from, so keys
// that XTest made (on-screen keyboards, remote tools, tests) are told from a keyboard's; they
// arrive just before the grab's own event of the same key.
#include "platform/x11/key_grab.h"

#include <poll.h>

#include <atomic>
#include <set>
#include <thread>

#include "base/log.h"
#include "base/thread.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>

namespace varoplatform {
namespace {

constexpr const char* kTarget = "varoplatform::keys";

class X11KeyGrab final : public KeyGrab {
 public:
  X11KeyGrab(Display* d, Window window, int xi_opcode, KeyGrabHooks hooks)
      : d_(d), window_(window), root_(DefaultRootWindow(d)), xi_opcode_(xi_opcode), hooks_(std::move(hooks)) {
    super_[0] = XKeysymToKeycode(d_, XK_Super_L);
    super_[1] = XKeysymToKeycode(d_, XK_Super_R);
    find_xtest_devices();
    XIEventMask mask{};
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawKeyPress);
    XISetMask(bits, XI_RawKeyRelease);
    XISetMask(bits, XI_HierarchyChanged);
    mask.deviceid = XIAllDevices;
    mask.mask_len = sizeof bits;
    mask.mask = bits;
    XISelectEvents(d_, root_, &mask, 1);
    XFlush(d_);
    thread_ = varo::NamedThread("varopane-keys", [this](std::stop_token stop) { run(stop); });
  }

  ~X11KeyGrab() override {
    thread_.join();
    XCloseDisplay(d_);
  }

 private:
  void find_xtest_devices() {
    xtest_.clear();
    int count = 0;
    XIDeviceInfo* devices = XIQueryDevice(d_, XIAllDevices, &count);
    for (int i = 0; i < count; ++i)
      if (devices[i].use == XISlaveKeyboard && std::string_view(devices[i].name).find("XTEST") != std::string_view::npos)
        xtest_.insert(devices[i].deviceid);
    XIFreeDeviceInfo(devices);
  }

  bool window_focused() {
    Window focus = None;
    int revert = 0;
    XGetInputFocus(d_, &focus, &revert);
    // The focus may sit on the window or on a child the toolkit made inside it.
    for (Window w = focus; w != None && w != PointerRoot;) {
      if (w == window_) return true;
      Window root = 0, parent = 0, *children = nullptr;
      unsigned int n = 0;
      if (!XQueryTree(d_, w, &root, &parent, &children, &n)) return false;
      if (children) XFree(children);
      if (parent == root) return false;
      w = parent;
    }
    return false;
  }

  void apply(GrabMode want) {
    if (want == GrabMode::Keyboard && !window_focused()) want = GrabMode::SuperKeys;
    if (want == mode_) return;
    if (mode_ == GrabMode::Keyboard) XUngrabKeyboard(d_, CurrentTime);
    if (mode_ == GrabMode::SuperKeys)
      for (KeyCode k : super_)
        if (k) XUngrabKey(d_, k, AnyModifier, root_);
    if (want == GrabMode::Keyboard) {
      if (XGrabKeyboard(d_, window_, False, GrabModeAsync, GrabModeAsync, CurrentTime) != GrabSuccess) {
        VARO_DEBUG(kTarget, "keys: the keyboard is grabbed elsewhere; taking the Super keys only");
        want = GrabMode::SuperKeys;
      }
    }
    if (want == GrabMode::SuperKeys)
      for (KeyCode k : super_)
        if (k) XGrabKey(d_, k, AnyModifier, root_, False, GrabModeAsync, GrabModeSync);
    mode_ = want;
    XFlush(d_);
  }

  void handle(XEvent& e) {
    if (e.type == GenericEvent && e.xcookie.extension == xi_opcode_ && XGetEventData(d_, &e.xcookie)) {
      if (e.xcookie.evtype == XI_RawKeyPress || e.xcookie.evtype == XI_RawKeyRelease) {
        auto* raw = static_cast<XIRawEvent*>(e.xcookie.data);
        last_raw_injected_[raw->detail & 0xFF] = xtest_.count(raw->sourceid) != 0;
      } else if (e.xcookie.evtype == XI_HierarchyChanged) {
        find_xtest_devices();
      }
      XFreeEventData(d_, &e.xcookie);
      return;
    }
    if (e.type != KeyPress && e.type != KeyRelease) return;
    GrabbedKey key{e.xkey.keycode, e.type == KeyPress, last_raw_injected_[e.xkey.keycode & 0xFF]};
    bool keep = hooks_.decide(key);
    bool passive = mode_ == GrabMode::SuperKeys;
    if (passive && e.type == KeyPress) {
      // The passive grab froze the keyboard: keep the key, or hand it on as if never grabbed.
      XAllowEvents(d_, keep ? AsyncKeyboard : ReplayKeyboard, e.xkey.time);
    } else if (!keep) {
      // A grabbed keyboard cannot hand an event on: send it to the window with the focus.
      Window focus = None;
      int revert = 0;
      XGetInputFocus(d_, &focus, &revert);
      if (focus != None && focus != PointerRoot) {
        XEvent copy = e;
        copy.xkey.window = focus;
        XSendEvent(d_, focus, True, e.type == KeyPress ? KeyPressMask : KeyReleaseMask, &copy);
      }
    }
    XFlush(d_);
  }

  void run(std::stop_token stop) {
    int fd = ConnectionNumber(d_);
    while (!stop.stop_requested()) {
      apply(hooks_.mode());
      while (XPending(d_)) {
        XEvent e;
        XNextEvent(d_, &e);
        handle(e);
      }
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, 20);
    }
    apply(GrabMode::Off);
    XSync(d_, False);
  }

  Display* d_;
  Window window_;
  Window root_;
  int xi_opcode_;
  KeyGrabHooks hooks_;
  KeyCode super_[2] = {};
  std::set<int> xtest_;
  bool last_raw_injected_[256] = {};
  GrabMode mode_ = GrabMode::Off;
  varo::NamedThread thread_;
};

}  // namespace

varo::Result<std::unique_ptr<KeyGrab>> start_x11_key_grab(uint64_t window, KeyGrabHooks hooks) {
  // The grab's own connection: a grab belongs to the connection that made it. It is used by
  // one thread at a time (made here, then the grab's thread, then closed here after the join).
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    const char* name = XDisplayName(nullptr);
    return varo::fail(std::string("no X display: ") + (name ? name : ""));
  }
  int opcode = 0, event = 0, error = 0, major = 2, minor = 1;
  if (!XQueryExtension(d, "XInputExtension", &opcode, &event, &error) || XIQueryVersion(d, &major, &minor) != Success) {
    XCloseDisplay(d);
    return varo::fail("X has no XInput 2 to tell injected keys");
  }
  try {
    return std::unique_ptr<KeyGrab>(std::make_unique<X11KeyGrab>(d, Window(window), opcode, std::move(hooks)));
  } catch (const std::system_error& e) {
    XCloseDisplay(d);
    return varo::fail(varo::Error(e.what()).context(kNoThreadForKeys));
  }
}

}  // namespace varoplatform
