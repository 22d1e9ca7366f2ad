// Top-level windows through EWMH and ICCCM under a window manager: the stacking list, the
// active window, window types and states, WM_TRANSIENT_FOR owners, the program from _NET_WM_PID
// and a desktop entry's Name, _NET_WM_PING for hung programs, and pictures through XComposite
// (the screen's windows are redirected while this lives, so a covered window keeps its drawing).
// Every request goes through the shared error handler: a stale id is refused by the server and
// the call gives none or false.
#include "platform/x11/windows.h"

#include "base/scope_guard.h"
#include "platform/x11/x11_display.h"
#include "x11_monitors.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/XKBlib.h>
#include <X11/keysym.h>
#include <X11/extensions/Xcomposite.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

namespace varoplatform {
namespace {

using namespace std::chrono_literals;

// Answers questions about other programs' windows, and asks for changes to them, over one X
// connection. A public call that uses the connection takes the one mutex, then works through the
// private helpers, which expect it to be held. Property reads funnel into two helpers that give an
// empty result on failure, so a window that vanishes between two steps turns into an empty answer,
// none or false. Changes are requests to the window manager, the server or the program: success
// means that the request went out and was not refused, not that the window has already changed.
class EwmhWindows final : public WindowSystem {
 public:
  // The initialisers lean on the order of the fields: the connection is moved into owner_ first,
  // then d_ and root_ are read from it.
  explicit EwmhWindows(x11::DisplayPtr d) : owner_(std::move(d)), d_(owner_.get()), root_(DefaultRootWindow(d_)) {
    // No events are asked for but while a ping waits for its answer (see `hung`): every other
    // call reads replies only, and events asked for would pile up in Xlib's queue unread.
    int event = 0, error = 0;
    composite_ = XCompositeQueryExtension(d_, &event, &error);
    // Automatic redirection leaves painting the windows onto the screen to the server; with manual
    // redirection this process would have to draw them itself.
    if (composite_) XCompositeRedirectSubwindows(d_, root_, CompositeRedirectAutomatic);
    XSync(d_, False);
  }

  std::vector<WindowId> windows() override {
    std::lock_guard lk(mu_);
    // The property runs from the bottom window to the top one, so it is copied in reverse: 5, 8, 3
    // becomes 3, 8, 5, with the topmost window first. Without the property the list is empty.
    auto list = cardinal_list(root_, "_NET_CLIENT_LIST_STACKING", XA_WINDOW);
    std::vector<WindowId> out(list.rbegin(), list.rend());
    return out;
  }

  std::optional<WindowId> foreground() override {
    std::lock_guard lk(mu_);
    auto active = cardinal_list(root_, "_NET_ACTIVE_WINDOW", XA_WINDOW);
    // A window manager may write 0 when no window has the focus; that is no window, the same as a
    // missing property.
    if (active.empty() || active[0] == 0) return std::nullopt;
    return WindowId(active[0]);
  }

  bool is_window(WindowId w) override {
    std::lock_guard lk(mu_);
    return alive(w);
  }

  bool visible(WindowId w) override {
    std::lock_guard lk(mu_);
    XWindowAttributes a{};
    if (!attributes(w, a)) return false;
    // A minimised window is usually unmapped, so its map state alone would make it look invisible.
    // The hidden state keeps it counted as visible, and minimised() tells the two apart.
    return a.map_state == IsViewable || has_state(w, "_NET_WM_STATE_HIDDEN");
  }

  WindowRole role(WindowId w) override {
    std::lock_guard lk(mu_);
    auto types = cardinal_list(Window(w), "_NET_WM_WINDOW_TYPE", XA_ATOM);
    // The types are tried in the order the window lists them and the first one known here decides.
    // Others are passed over, so a window that lists just a normal type falls through to the
    // taskbar check below.
    for (auto t : types) {
      if (t == atom("_NET_WM_WINDOW_TYPE_DESKTOP")) return WindowRole::desktop;
      if (t == atom("_NET_WM_WINDOW_TYPE_DOCK")) return WindowRole::taskbar;
      if (t == atom("_NET_WM_WINDOW_TYPE_UTILITY") || t == atom("_NET_WM_WINDOW_TYPE_TOOLBAR") ||
          t == atom("_NET_WM_WINDOW_TYPE_MENU") || t == atom("_NET_WM_WINDOW_TYPE_SPLASH"))
        return WindowRole::tool;
    }
    if (has_state(w, "_NET_WM_STATE_SKIP_TASKBAR")) return WindowRole::tool;
    return WindowRole::application;
  }

  // X11 has no cloaking.
  bool cloaked(WindowId) override { return false; }

  std::optional<WindowId> owner(WindowId w) override {
    std::lock_guard lk(mu_);
    return transient_for(Window(w));
  }

  std::string title(WindowId w) override {
    std::lock_guard lk(mu_);
    // The UTF-8 name is preferred; the older WM_NAME, which may be in another encoding, is read
    // and converted when the first is missing or empty.
    std::string name = utf8_property(Window(w), "_NET_WM_NAME");
    if (!name.empty()) return name;
    XTextProperty prop{};
    x11::clear_error();
    if (!XGetWMName(d_, Window(w), &prop) || x11::last_error() || !prop.value) return {};
    char** list = nullptr;
    int count = 0;
    // A positive result counts characters that could not be converted and still comes with usable
    // text; failures are negative. Hence the comparison with >= and not ==.
    if (Xutf8TextPropertyToTextList(d_, &prop, &list, &count) >= Success && list && count > 0) name = list[0];
    if (list) XFreeStringList(list);
    XFree(prop.value);
    return name;
  }

  std::optional<std::string> program_path(WindowId w) override {
    std::unique_lock lk(mu_);
    auto pid = cardinal_list(Window(w), "_NET_WM_PID", XA_CARDINAL);
    // The rest reads /proc and needs no connection, so other callers need not wait for it.
    lk.unlock();
    if (pid.empty() || pid[0] == 0) return std::nullopt;
    std::error_code ec;
    // The link names the running executable. Reading it fails once the process has ended or when
    // its owner denies access, and the answer is then none.
    auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid[0]) + "/exe", ec);
    if (ec) return std::nullopt;
    return exe.string();
  }

  std::optional<std::string> program_description(const std::string& path) override {
    // Takes no lock, as it reads only the environment and files. The folder is dropped:
    // "/usr/bin/foo" is looked up as "foo".
    return desktop_entry_name(std::filesystem::path(path).filename().string());
  }

  bool minimised(WindowId w) override {
    std::lock_guard lk(mu_);
    return has_state(w, "_NET_WM_STATE_HIDDEN");
  }

  std::optional<WindowBox> frame(WindowId w) override {
    std::lock_guard lk(mu_);
    return frame_box(Window(w));
  }

  std::vector<WindowBox> monitors() override {
    std::lock_guard lk(mu_);
    std::vector<WindowBox> out;
    for (auto& m : x11::read_monitors(d_))
      out.push_back(WindowBox{m.x, m.y, m.x + int32_t(m.width), m.y + int32_t(m.height)});
    // With no monitors listed, the whole screen stands in as one, so callers get at least one box.
    if (out.empty()) out.push_back(WindowBox{0, 0, DisplayWidth(d_, DefaultScreen(d_)), DisplayHeight(d_, DefaultScreen(d_))});
    return out;
  }

  bool restore(WindowId w) override {
    std::lock_guard lk(mu_);
    if (!alive(w)) return false;
    // Mapping an iconic window asks the window manager to show it again (ICCCM 4.1.4).
    x11::clear_error();
    XMapWindow(d_, Window(w));
    // Errors arrive later than the requests that caused them. Waiting for the server here makes a
    // refusal of the map request show in last_error() before it is read; the other calls that
    // change a window do the same.
    XSync(d_, False);
    return !x11::last_error();
  }

  bool request_front(WindowId w) override {
    std::lock_guard lk(mu_);
    if (!alive(w)) return false;
    // As a pager asks: the window manager does not hold it back for focus stealing.
    return send_to_root(Window(w), "_NET_ACTIVE_WINDOW", 2, CurrentTime, 0);
  }

  bool close(WindowId w) override {
    std::lock_guard lk(mu_);
    if (!alive(w)) return false;
    // A window that takes WM_DELETE_WINDOW is asked directly, so its program can still save or put
    // a question to the user. True means that the message was sent; the window may stay open.
    if (takes_protocol(Window(w), "WM_DELETE_WINDOW")) {
      XEvent e{};
      e.xclient.type = ClientMessage;
      e.xclient.window = Window(w);
      e.xclient.message_type = atom("WM_PROTOCOLS");
      e.xclient.format = 32;
      e.xclient.data.l[0] = long(atom("WM_DELETE_WINDOW"));
      e.xclient.data.l[1] = CurrentTime;
      x11::clear_error();
      Status sent = XSendEvent(d_, Window(w), False, NoEventMask, &e);
      XSync(d_, False);
      return sent && !x11::last_error();
    }
    // This message carries the time first and the source second (2, a pager), the reverse of
    // _NET_ACTIVE_WINDOW in request_front().
    return send_to_root(Window(w), "_NET_CLOSE_WINDOW", CurrentTime, 2, 0);
  }

  bool minimise(WindowId w) override {
    std::lock_guard lk(mu_);
    if (!alive(w)) return false;
    x11::clear_error();
    // This too is a message to the window manager, so true does not yet mean that the window is
    // minimised.
    Status ok = XIconifyWindow(d_, Window(w), DefaultScreen(d_));
    XSync(d_, False);
    return ok && !x11::last_error();
  }

  bool enabled(WindowId w) override {
    std::lock_guard lk(mu_);
    if (!alive(w)) return false;
    // A question the program shows for this window: a mapped modal transient of it.
    for (auto c : cardinal_list(root_, "_NET_CLIENT_LIST", XA_WINDOW)) {
      // Only direct transients count: a dialog owned by another dialog of this window blocks that
      // dialog, not this window.
      if (c == w || transient_for(Window(c)) != std::optional<WindowId>(w)) continue;
      XWindowAttributes a{};
      // The dialog must be both on show and modal; one that is unmapped leaves its owner enabled.
      if (attributes(c, a) && a.map_state == IsViewable && has_state(c, "_NET_WM_STATE_MODAL")) return false;
    }
    return true;
  }

  bool hung(WindowId w) override {
    std::lock_guard lk(mu_);
    // Programs that never promised to answer a ping are reported as not hung, since their silence
    // says nothing. The lock is held for the whole wait, so other calls can be delayed by up to
    // 250 ms.
    if (!alive(w) || !takes_protocol(Window(w), "_NET_WM_PING")) return false;
    // A new number for each ping keeps a late answer to an earlier one from counting. The mask
    // keeps it within 31 bits, so it comes back equal after travelling as a signed 32-bit value.
    long stamp = long(++ping_serial_) & 0x7fffffff;
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = Window(w);
    e.xclient.message_type = atom("WM_PROTOCOLS");
    e.xclient.format = 32;
    e.xclient.data.l[0] = long(atom("_NET_WM_PING"));
    e.xclient.data.l[1] = stamp;
    e.xclient.data.l[2] = long(w);
    // The answer comes to the root as a substructure notice: asked for only until it came, and
    // whatever else came meanwhile is dropped with the wait.
    XSelectInput(d_, root_, SubstructureNotifyMask);
    // Runs on each way out, and before the lock is released because it is declared after it. The
    // syncing call with True also empties Xlib's queue, so leftover notices do not pile up or
    // reach the next ping.
    varo::ScopeGuard unselect([this] {
      XSelectInput(d_, root_, NoEventMask);
      XSync(d_, True);
    });
    x11::clear_error();
    XSendEvent(d_, Window(w), False, NoEventMask, &e);
    XFlush(d_);
    auto deadline = std::chrono::steady_clock::now() + 250ms;
    Atom protocols = atom("WM_PROTOCOLS"), ping = atom("_NET_WM_PING");
    for (;;) {
      // The queue is emptied before the clock is looked at, so an answer that arrives just as the
      // wait runs out still counts.
      while (XPending(d_)) {
        XEvent got;
        XNextEvent(d_, &got);
        if (got.type == ClientMessage && got.xclient.message_type == protocols &&
            Atom(got.xclient.data.l[0]) == ping && got.xclient.data.l[1] == stamp &&
            WindowId(got.xclient.data.l[2]) == w)
          return false;
      }
      // A lost server is no sign that the program hangs, and without this check the silence would
      // be taken for one.
      if (x11::connection_lost(d_)) return false;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // The time left is cut to whole milliseconds, so with 0.4 ms to go the wait is already over
      // and the window counts as hung.
      if (left.count() <= 0) return true;
      pollfd p{ConnectionNumber(d_), POLLIN, 0};
      // Other windows' notices can end this wait early; the loop then works out the remaining time
      // anew, so they never extend the deadline.
      poll(&p, 1, int(left.count()));
    }
  }

  bool alt_held() override {
    std::lock_guard lk(mu_);
    char keys[32] = {};
    XQueryKeymap(d_, keys);
    for (KeySym sym : {XK_Alt_L, XK_Alt_R}) {
      KeyCode code = XKeysymToKeycode(d_, sym);
      // The map holds one bit for each of 256 key codes: code 64 is bit 0 of byte 8. Code 0 means
      // that the keyboard has no such key and must not be looked up.
      if (code && (keys[code / 8] & (1 << (code % 8)))) return true;
    }
    return false;
  }

  bool move(WindowId w, int32_t x, int32_t y) override {
    std::lock_guard lk(mu_);
    if (!alive(w)) return false;
    // With north-west gravity the window manager places the frame's corner where asked.
    x11::clear_error();
    XMoveWindow(d_, Window(w), x, y);
    XSync(d_, False);
    return !x11::last_error();
  }

  varo::Result<WindowImage> picture(WindowId w) override {
    std::lock_guard lk(mu_);
    if (!composite_) return varo::fail("the X server has no Composite extension");
    if (!alive(w)) return varo::fail("the window is gone");
    // The screen's windows are redirected at the top: the window manager's frame holds the
    // storage, and the client's own drawing is the part of it the client covers.
    Window top = top_level_of(Window(w));
    XWindowAttributes a{}, client{};
    if (!attributes(top, a) || a.map_state != IsViewable || !attributes(w, client))
      return varo::fail("the window is not shown");
    int cx = 0, cy = 0;
    Window child = 0;
    x11::clear_error();
    // Finds where the client's corner lies inside the frame. A window without a frame is its own
    // top level and starts at 0, 0.
    if (top != Window(w) && (!XTranslateCoordinates(d_, Window(w), top, 0, 0, &cx, &cy, &child) || x11::last_error()))
      return varo::fail("the window is not shown");
    if (top == Window(w)) cx = cy = 0;
    // Keeps the read within the frame, as the server refuses an area that reaches outside. A
    // client 800 wide at x 2 in a frame 804 wide gives min(800, 802) = 800; in a frame 700 wide it
    // gives 698.
    int cw = std::min(client.width, a.width - cx), ch = std::min(client.height, a.height - cy);
    if (cx < 0 || cy < 0 || cw <= 0 || ch <= 0) return varo::fail("the window is not shown");
    // A window inside a redirected frame keeps its pixels in the frame's storage, so the
    // server reads them from there even where other windows cover it.
    x11::clear_error();
    XImage* img = XGetImage(d_, Window(w), 0, 0, unsigned(cw), unsigned(ch), AllPlanes, ZPixmap);
    XSync(d_, False);
    if (!img || x11::last_error()) {
      if (img) XDestroyImage(img);
      return varo::fail("the window's picture could not be read");
    }
    WindowImage out;
    out.width = uint32_t(cw);
    out.height = uint32_t(ch);
    // Three bytes per pixel, rows from the top without padding. The cast comes first so that the
    // product is worked out in size_t and not in 32 bits.
    out.rgb.resize(size_t(out.width) * out.height * 3);
    // Counts the zero bits below a colour mask: 0xff00 gives 8. The test for a zero mask keeps the
    // loop from running forever.
    auto shift_of = [](unsigned long mask) {
      int s = 0;
      while (mask && !(mask & 1)) {
        mask >>= 1;
        ++s;
      }
      return s;
    };
    int rs = shift_of(img->red_mask), gs = shift_of(img->green_mask), bs = shift_of(img->blue_mask);
    for (uint32_t y = 0; y < out.height; ++y) {
      for (uint32_t x = 0; x < out.width; ++x) {
        unsigned long p = XGetPixel(img, int(x), int(y));
        uint8_t* o = &out.rgb[(size_t(y) * out.width + x) * 3];
        // With masks of 0xff0000, 0xff00 and 0xff, the pixel 0x336699 is stored as 0x33, 0x66,
        // 0x99.
        o[0] = uint8_t((p & img->red_mask) >> rs);
        o[1] = uint8_t((p & img->green_mask) >> gs);
        o[2] = uint8_t((p & img->blue_mask) >> bs);
      }
    }
    XDestroyImage(img);
    return out;
  }

 private:
  // False creates a name that the server does not know yet, so comparisons are made with a real
  // atom and not with None.
  Atom atom(const char* name) { return XInternAtom(d_, name, False); }

  bool attributes(WindowId w, XWindowAttributes& a) {
    if (w == 0) return false;
    // The stored error outlives the request that caused it, so it is cleared before a request
    // whose outcome is read. Otherwise an old refusal would fail a good call.
    x11::clear_error();
    Status ok = XGetWindowAttributes(d_, Window(w), &a);
    return ok && !x11::last_error();
  }

  bool alive(WindowId w) {
    XWindowAttributes a{};
    // The root is turned away, so calls such as close(), move() and minimise() cannot be aimed at
    // the whole desktop.
    return w != 0 && w != root_ && attributes(w, a);
  }

  // Reads a property of 32-bit items: window ids, atoms or numbers. A missing property, another
  // type or format, or a refused request gives an empty list; at most 4096 items are read.
  std::vector<unsigned long> cardinal_list(Window w, const char* property, Atom type_wanted) {
    std::vector<unsigned long> out;
    if (w == 0) return out;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    x11::clear_error();
    if (XGetWindowProperty(d_, w, atom(property), 0, 4096, False, type_wanted, &type, &format, &count, &after,
                           &data) == Success &&
        !x11::last_error() && data && format == 32)
      out.assign(reinterpret_cast<unsigned long*>(data), reinterpret_cast<unsigned long*>(data) + count);
    if (data) XFree(data);
    return out;
  }

  std::string utf8_property(Window w, const char* property) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string out;
    x11::clear_error();
    // The length is counted in 32-bit units, so 1024 asks for at most 4096 bytes of text.
    if (XGetWindowProperty(d_, w, atom(property), 0, 1024, False, atom("UTF8_STRING"), &type, &format, &count, &after,
                           &data) == Success &&
        !x11::last_error() && data && format == 8)
      out.assign(reinterpret_cast<char*>(data), count);
    if (data) XFree(data);
    return out;
  }

  bool has_state(WindowId w, const char* state) {
    auto states = cardinal_list(Window(w), "_NET_WM_STATE", XA_ATOM);
    return std::find(states.begin(), states.end(), atom(state)) != states.end();
  }

  std::optional<WindowId> transient_for(Window w) {
    Window t = 0;
    x11::clear_error();
    // A dialog that names the root as its owner belongs to no single window, so it is given none.
    if (!XGetTransientForHint(d_, w, &t) || x11::last_error() || t == 0 || t == root_) return std::nullopt;
    return WindowId(t);
  }

  bool takes_protocol(Window w, const char* name) {
    Atom* list = nullptr;
    int count = 0;
    bool found = false;
    x11::clear_error();
    if (XGetWMProtocols(d_, w, &list, &count) && !x11::last_error()) {
      for (int i = 0; i < count; ++i) found = found || list[i] == atom(name);
    }
    if (list) XFree(list);
    return found;
  }

  bool send_to_root(Window w, const char* type, long l0, long l1, long l2) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = atom(type);
    e.xclient.format = 32;
    e.xclient.data.l[0] = l0;
    e.xclient.data.l[1] = l1;
    e.xclient.data.l[2] = l2;
    x11::clear_error();
    // The window manager listens on the root with these two masks; the message is about w but is
    // delivered there.
    Status sent = XSendEvent(d_, root_, False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    XSync(d_, False);
    return sent && !x11::last_error();
  }

  // The child of the root that holds the window: the window manager's frame around it.
  Window top_level_of(Window w) {
    Window at = w;
    // Climbs until the parent is the root: client, then frame, then root gives the frame. The
    // limit bounds the climb; past 16 levels, or when a window vanishes on the way, w itself is
    // returned.
    for (int depth = 0; depth < 16; ++depth) {
      Window root = 0, parent = 0, *children = nullptr;
      unsigned int n = 0;
      x11::clear_error();
      if (!XQueryTree(d_, at, &root, &parent, &children, &n) || x11::last_error()) return w;
      if (children) XFree(children);
      if (parent == root_ || parent == 0) return at;
      at = parent;
    }
    return w;
  }

  std::optional<WindowBox> frame_box(Window w) {
    XWindowAttributes a{};
    if (!attributes(w, a)) return std::nullopt;
    int x = 0, y = 0;
    Window child = 0;
    x11::clear_error();
    // The position in the attributes is relative to the parent, often the frame, so the client's
    // corner is translated to the root's coordinates.
    if (!XTranslateCoordinates(d_, w, root_, 0, 0, &x, &y, &child) || x11::last_error()) return std::nullopt;
    long left = 0, right = 0, top = 0, bottom = 0;
    auto extents = cardinal_list(w, "_NET_FRAME_EXTENTS", XA_CARDINAL);
    // The order is left, right, top, bottom. A client of 800 by 600 at 100, 130 with extents 2, 2,
    // 28, 2 gives the box 98, 102 to 902, 732. Without the property the box is the client's own
    // area.
    if (extents.size() == 4) left = long(extents[0]), right = long(extents[1]), top = long(extents[2]), bottom = long(extents[3]);
    return WindowBox{int32_t(x - left), int32_t(y - top), int32_t(x + a.width + right),
                     int32_t(y + a.height + bottom)};
  }

  // The Name of the first desktop entry whose Exec runs this program.
  static std::optional<std::string> desktop_entry_name(const std::string& program) {
    std::vector<std::filesystem::path> dirs;
    // The user's own folder goes first, so an entry there wins over a system one for the same
    // program.
    if (const char* home = std::getenv("XDG_DATA_HOME"); home && *home) dirs.emplace_back(home);
    else if (const char* h = std::getenv("HOME"); h && *h) dirs.push_back(std::filesystem::path(h) / ".local/share");
    std::string data_dirs = std::getenv("XDG_DATA_DIRS") ? std::getenv("XDG_DATA_DIRS") : "";
    if (data_dirs.empty()) data_dirs = "/usr/local/share:/usr/share";
    for (size_t at = 0; at <= data_dirs.size();) {
      size_t end = data_dirs.find(':', at);
      if (end == std::string::npos) end = data_dirs.size();
      // Empty parts are skipped: "/a::/b" gives just /a and /b.
      if (end > at) dirs.emplace_back(data_dirs.substr(at, end - at));
      at = end + 1;
    }
    for (auto& dir : dirs) {
      std::error_code ec;
      std::vector<std::filesystem::path> entries;
      for (auto it = std::filesystem::directory_iterator(dir / "applications", ec);
           !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        if (it->path().extension() == ".desktop") entries.push_back(it->path());
      // A folder is listed in no fixed order; sorting makes the same entry win each time when
      // several run the same program.
      std::sort(entries.begin(), entries.end());
      for (auto& file : entries) {
        std::ifstream in(file);
        std::string line, name, exec;
        bool in_entry = false;
        while (std::getline(in, line)) {
          if (!line.empty() && line[0] == '[') {
            // Later groups, such as those for extra actions, have Name and Exec lines of their
            // own, which must not be taken for the program's.
            in_entry = line == "[Desktop Entry]";
            continue;
          }
          if (!in_entry) continue;
          // Translated names are written "Name[de]=" and do not match, so the untranslated one is
          // taken.
          if (line.starts_with("Name=") && name.empty()) name = line.substr(5);
          if (line.starts_with("Exec=") && exec.empty()) exec = line.substr(5);
        }
        // The first word of Exec names the program, with or without its folder.
        std::string first = exec.substr(0, exec.find(' '));
        // "/usr/bin/foo %U" and "foo" both match the program "foo". An entry that starts its
        // program through a wrapper such as env is matched under the wrapper's name.
        if (!name.empty() && !first.empty() && std::filesystem::path(first).filename().string() == program)
          return name;
      }
    }
    return std::nullopt;
  }

  // Guards the connection, the ping number and the calling order of clear, request and check. It
  // is not recursive, so a private helper must not lock it, nor may one public method call another
  // that does while holding it.
  std::mutex mu_;
  // Must stay declared ahead of d_ and root_, which are set from it; d_ is a plain pointer to the
  // same connection and closes nothing.
  x11::DisplayPtr owner_;
  Display* d_;
  Window root_;
  bool composite_ = false;
  uint64_t ping_serial_ = 0;
};

}  // namespace

// A failure to connect is passed on as the error. The window system made here owns its connection
// and closes it when destroyed.
varo::Result<std::unique_ptr<WindowSystem>> ewmh_window_system(const std::string& display) {
  auto d = x11::open_display(display);
  if (!d) return std::move(d).error();
  return std::unique_ptr<WindowSystem>(std::make_unique<EwmhWindows>(std::move(*d)));
}

}  // namespace varoplatform
