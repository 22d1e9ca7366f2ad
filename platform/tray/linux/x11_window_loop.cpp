// The window loop on Xlib: panes are plain X windows showing our pictures; the loop waits on
// the X connection and an eventfd that posts from other threads write to.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <vector>

#include "platform/tray/window_loop.h"
#include "platform/tray/window_loop_core.h"
#include "platform/x11/window_ops.h"
#include "platform/x11/x11_display.h"

// Last: Xlib's macros (Status, Bool, None) would rename words in the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace varoplatform {

namespace {

// Turns X events, posts, timers and watches into LoopEvents for the panes' procedures, on one
// thread and one X connection. run_until empties the X queue first, then serves posts, timers and
// watches, paints at most one pane, and sleeps only if nothing happened. Showing, placing and
// invalidating merely mark a pane dirty; the Paint event follows from the loop, and its procedure
// can answer with present. panes_ and by_window_ must change together, since events arrive by X
// window while callers use the WindowId. The clipboard text stays in this process and is handed
// out on request while the loop runs.
class X11Loop final : public WindowLoop {
 public:
  X11Loop(x11::DisplayPtr display, std::unique_ptr<WindowOps> ops, int wake_fd)
      : d_(std::move(display)),
        ops_(std::move(ops)),
        wake_fd_(wake_fd),
        core_(varo::real_clock(), [fd = wake_fd] {
          std::uint64_t one = 1;
          [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
        }) {
    Display* d = d_.get();
    root_ = DefaultRootWindow(d);
    // These atom members have no initial value, so an atom used elsewhere in the class must be
    // listed here. False makes the server create a name that it does not know yet.
    for (auto& [name, atom] : std::initializer_list<std::pair<const char*, Atom*>>{
             {"WM_DELETE_WINDOW", &wm_delete_},
             {"WM_PROTOCOLS", &wm_protocols_},
             {"_NET_WM_NAME", &net_wm_name_},
             {"UTF8_STRING", &utf8_},
             {"_NET_WM_PID", &net_wm_pid_},
             {"_NET_WM_STATE", &net_wm_state_},
             {"_NET_WM_STATE_ABOVE", &state_above_},
             {"_NET_WM_STATE_SKIP_TASKBAR", &state_skip_taskbar_},
             {"_NET_WM_STATE_SKIP_PAGER", &state_skip_pager_},
             {"_NET_WM_USER_TIME", &net_wm_user_time_},
             {"_NET_ACTIVE_WINDOW", &net_active_window_},
             {"_NET_FRAME_EXTENTS", &net_frame_extents_},
             {"_NET_WM_ICON", &net_wm_icon_},
             {"RESOURCE_MANAGER", &resource_manager_},
             {"CLIPBOARD", &clipboard_atom_},
             {"TARGETS", &targets_},
         })
      *atom = XInternAtom(d, name, False);
    // Brings root property changes to handle, which looks for new resources. Selecting before the
    // first read_dpi means that a change falling between the two still arrives as an event.
    XSelectInput(d, root_, PropertyChangeMask);
    dpi_ = read_dpi();
  }

  ~X11Loop() override {
    // The connection is still open here, because members are destroyed only after the destructor's
    // body.
    for (auto& [id, p] : panes_) XDestroyWindow(d_.get(), p.window);
    if (selection_window_) XDestroyWindow(d_.get(), selection_window_);
    XFlush(d_.get());
    ::close(wake_fd_);
  }

  WindowId create_message_window(Procedure procedure) override { return core_.add(std::move(procedure)); }

  // Makes the window and its properties but does not map it; that is left to show.
  varo::Result<WindowId> create_pane(const PaneOptions& options, Procedure procedure) override {
    Display* d = d_.get();
    XSetWindowAttributes attrs{};
    attrs.background_pixel = BlackPixel(d, DefaultScreen(d));
    // handle can only react to what is selected here, so a new kind of input needs its mask added
    // too.
    attrs.event_mask = ExposureMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask | LeaveWindowMask |
                       StructureNotifyMask;
    // Xlib reports errors late. Clearing the old one and then waiting in XSync ties whatever
    // last_error holds to this XCreateWindow.
    x11::clear_error();
    // X refuses windows of zero width or height, hence the minimum of 1.
    Window w = XCreateWindow(d, root_, 0, 0, std::max(1, options.width), std::max(1, options.height), 0, CopyFromParent,
                             InputOutput, CopyFromParent, CWBackPixel | CWEventMask, &attrs);
    XSync(d, False);
    if (!w || x11::last_error() != 0) return varo::fail("the X server did not make the pane's window");
    // With this protocol the window manager sends a message when the user closes the pane, which
    // handle turns into Close. Without it, closing could cut the whole connection.
    XSetWMProtocols(d, w, &wm_delete_, 1);
    XStoreName(d, w, options.title.c_str());
    // XStoreName is meant for Latin-1 titles; this property carries the same bytes marked as
    // UTF-8.
    XChangeProperty(d, w, net_wm_name_, utf8_, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(options.title.data()), int(options.title.size()));
    // Xlib wants format 32 data as an array of long, even where long has 64 bits. The same holds
    // for the icon and for the extents read back later.
    long pid = ::getpid();
    XChangeProperty(d, w, net_wm_pid_, XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&pid), 1);
    XClassHint cls{const_cast<char*>("varopane-tray"), const_cast<char*>("VaroPane")};
    XSetClassHint(d, w, &cls);
    // Writing the state property directly works because the window is not mapped yet; once it is,
    // changes have to be asked of the window manager by message.
    std::vector<Atom> states;
    if (options.topmost) states.push_back(state_above_);
    if (options.tool_window) states.insert(states.end(), {state_skip_taskbar_, state_skip_pager_});
    if (!states.empty())
      XChangeProperty(d, w, net_wm_state_, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(states.data()), int(states.size()));
    std::vector<long> icon;
    for (const auto& [n, bgra] : options.icons) {
      // A picture whose byte count does not fit its size is left out, as the loop below would read
      // past its end.
      if (bgra.size() != std::size_t(n) * n * 4) continue;
      // Each icon is its width, its height and then one ARGB value per pixel. The bytes 11 22 33
      // FF (blue, green, red, alpha) become 0xFF332211.
      icon.push_back(long(n));
      icon.push_back(long(n));
      for (std::size_t i = 0; i < std::size_t(n) * n; ++i)
        icon.push_back(long(std::uint32_t(bgra[i * 4 + 3]) << 24 | std::uint32_t(bgra[i * 4 + 2]) << 16 |
                            std::uint32_t(bgra[i * 4 + 1]) << 8 | bgra[i * 4]));
    }
    if (!icon.empty())
      XChangeProperty(d, w, net_wm_icon_, XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<unsigned char*>(icon.data()),
                      int(icon.size()));
    WindowId id = core_.add(std::move(procedure));
    // From here on, events for w find the pane; destroy has to take out both entries.
    panes_[id] = Pane{w};
    by_window_[w] = id;
    return id;
  }

  // For a message window only the core entry goes. For a pane, events still queued for its window
  // no longer find it in by_window_ and are dropped by handle. Pane pointers from pane() are
  // invalid afterwards.
  void destroy(WindowId window) override {
    core_.remove(window);
    if (auto it = panes_.find(window); it != panes_.end()) {
      by_window_.erase(it->second.window);
      XDestroyWindow(d_.get(), it->second.window);
      panes_.erase(it);
      XFlush(d_.get());
    }
  }

  std::shared_ptr<LoopPoster> poster() override { return core_.poster(); }
  void set_timer(WindowId w, std::uint32_t id, std::chrono::milliseconds after) override { core_.set_timer(w, id, after); }
  void kill_timer(WindowId w, std::uint32_t id) override { core_.kill_timer(w, id); }

  void run() override { run_until([] { return false; }); }

  // Returns true when done holds and false after quit or a lost connection. A turn that did
  // anything goes round again before sleeping, since a handler may have satisfied done or caused
  // more work.
  bool run_until(const std::function<bool()>& done) override {
    Display* d = d_.get();
    while (!core_.quitting()) {
      if (done()) return true;
      bool any = false;
      // Xlib may already have read events into its own queue, where poll on the socket cannot see
      // them, so the queue must be emptied before the wait.
      while (XPending(d) && !core_.quitting()) {
        XEvent e;
        XNextEvent(d, &e);
        handle(e);
        any = true;
      }
      any = core_.deliver_posts() || any;
      any = core_.fire_timers() || any;
      any = run_watches() || any;
      for (auto& [id, p] : panes_)
        if (p.dirty && p.visible && !core_.quitting()) {
          // Cleared before the dispatch, so that an invalidate made while painting survives and
          // leads to another Paint.
          p.dirty = false;
          LoopEvent e;
          e.kind = LoopEvent::Kind::Paint;
          e.window = id;
          core_.dispatch(e);
          any = true;
          // The procedure may have created or destroyed panes, which can break the iteration. As
          // any is true, the next turn starts afresh and finds the other dirty panes.
          break;
        }
      // Requests sit in Xlib's buffer until flushed; sleeping first would leave drawing unsent.
      XFlush(d);
      // Without the server no more events can come, so the loop quits for good instead of waiting.
      if (x11::connection_lost(d)) {
        core_.quit();
        break;
      }
      if (any) continue;
      // A timeout of -1 waits without limit, which is right when no timer is set.
      int timeout = -1;
      auto next = core_.next_deadline();
      if (next != varo::Clock::time_point::max()) {
        // Rounding up keeps a timer due in 0.2 ms from making the loop spin with a timeout of 0;
        // the wait is capped at a minute and then worked out again.
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(next - varo::real_clock().now()).count();
        timeout = int(std::clamp<long long>(ms, 0, 60000));
      }
      // The wake-up must stay at index 1, where it is read below. The X entry only ends the wait,
      // and XPending finds the events.
      std::vector<pollfd> fds{{ConnectionNumber(d), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      for (auto& [fd, ready] : watches_) fds.push_back({fd, POLLIN, 0});
      ::poll(fds.data(), nfds_t(fds.size()), timeout);
      // If poll fails, revents keeps its initial 0 and nothing is read. Otherwise the read resets
      // the counter, so that one wake-up does not end every later wait.
      if (fds[1].revents & POLLIN) {
        std::uint64_t count = 0;
        [[maybe_unused]] auto n = ::read(wake_fd_, &count, sizeof count);
      }
    }
    return false;
  }

  void quit() override { core_.quit(); }

  // Maps a hidden pane, with or without the focus. For one already visible it only updates the
  // input hint and, if asked, requests activation.
  void show(WindowId w, bool activate) override {
    Pane* p = pane(w);
    if (!p) return;
    Display* d = d_.get();
    XWMHints hints{};
    hints.flags = InputHint;
    // Tells the window manager whether the pane wants keyboard input at all.
    hints.input = activate ? True : False;
    XSetWMHints(d, p->window, &hints);
    if (!p->visible) {
      // A user time of 0 asks the window manager not to give the new window the focus.
      long zero = 0;
      // This must be settled before mapping, when the window manager reads it. An activating show
      // deletes the zero that an earlier quiet show may have left.
      if (!activate)
        XChangeProperty(d, p->window, net_wm_user_time_, XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&zero), 1);
      else
        XDeleteProperty(d, p->window, net_wm_user_time_);
      XMapRaised(d, p->window);
      // Records what we asked for, without waiting for the server to confirm; dirty makes the loop
      // paint the new window.
      p->visible = true;
      p->dirty = true;
    }
    if (activate) {
      XEvent e{};
      e.xclient.type = ClientMessage;
      e.xclient.window = p->window;
      e.xclient.message_type = net_active_window_;
      e.xclient.format = 32;
      e.xclient.data.l[0] = 2;  // a pager's request: honoured even without a user time
      e.xclient.data.l[1] = CurrentTime;
      // Sent to the root window with the redirect mask, the message reaches the window manager,
      // which decides on the activation.
      XSendEvent(d, root_, False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    }
    XFlush(d);
  }

  void hide(WindowId w) override {
    Pane* p = pane(w);
    if (!p || !p->visible) return;
    // Withdrawing also tells the window manager to let go of the window, which a bare unmap may
    // not do for an iconified one. The next show is then a fresh mapping.
    XWithdrawWindow(d_.get(), p->window, DefaultScreen(d_.get()));
    p->visible = false;
    XFlush(d_.get());
  }

  bool visible(WindowId w) override {
    Pane* p = pane(w);
    return p && p->visible;
  }

  // Gives the frame's left and top widths as x and y, and the total it adds as width and height.
  // The property's order is left, right, top, bottom, so 4, 4, 24, 4 becomes {4, 24, 8, 28}. An
  // absent or malformed property gives no value.
  std::optional<WindowRect> read_extents(Window window) {
    std::optional<WindowRect> out;
    Atom type;
    int format;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d_.get(), window, net_frame_extents_, 0, 4, False, XA_CARDINAL, &type, &format, &count,
                           &after, &data) == Success &&
        data && count == 4 && format == 32) {
      auto* v = reinterpret_cast<long*>(data);
      out = WindowRect{std::int32_t(v[0]), std::int32_t(v[2]), std::int32_t(v[0] + v[1]), std::int32_t(v[2] + v[3])};
    }
    // Xlib can hand back a buffer even when the property was not usable, so it is freed on both
    // paths.
    if (data) XFree(data);
    return out;
  }

  // Tries the property first, then asks the window manager and polls up to 40 times at 5 ms, so a
  // call can block the loop for about 200 ms.
  WindowRect frame_extents(WindowId w) override {
    Pane* p = pane(w);
    if (!p) return {};
    if (auto ext = read_extents(p->window)) return *ext;
    if (no_extents_) return {};
    // A window not yet mapped has no frame: ask the window manager what it would add, and wait
    // a little for the answer. Without a window manager nothing comes, and we stop asking.
    Display* d = d_.get();
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = p->window;
    e.xclient.message_type = XInternAtom(d, "_NET_REQUEST_FRAME_EXTENTS", False);
    e.xclient.format = 32;
    XSendEvent(d, root_, False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    XSync(d, False);
    for (int i = 0; i < 40; ++i) {
      if (auto ext = read_extents(p->window)) return *ext;
      ::usleep(5000);
    }
    // Holds for all panes of this loop, so the long wait is not repeated. The property is still
    // read first on each call, so extents that appear later are used.
    no_extents_ = true;
    return {};
  }

  WindowRect frame_rect(WindowId w) override {
    Pane* p = pane(w);
    if (!p) return {};
    Display* d = d_.get();
    XWindowAttributes a{};
    if (!XGetWindowAttributes(d, p->window, &a)) return {};
    int x = 0, y = 0;
    Window child;
    // Finds the client area's corner in root coordinates, because a framing window manager makes
    // the window's own x and y relative to the frame.
    XTranslateCoordinates(d, p->window, root_, 0, 0, &x, &y, &child);
    WindowRect ext = frame_extents(w);
    // A hidden pane is where, and as large as, it was last placed: the window manager applies a
    // placing in its own time, and until then the server still has the window's old size.
    if (!p->visible && p->placed) return {p->x, p->y, p->width + ext.width, p->height + ext.height};
    // With extents {4, 24, 8, 28}, a 300 by 200 client area at 104, 224 gives a frame at 100, 200
    // of 308 by 228.
    return {x - ext.x, y - ext.y, a.width + ext.width, a.height + ext.height};
  }

  // The position is the frame's corner but the size is the client area's, so a caller who wants a
  // given frame size must first subtract the extents.
  void place(WindowId w, std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height) override {
    Pane* p = pane(w);
    if (!p) return;
    XSizeHints hints{};
    // The position flags ask the window manager to keep x and y instead of choosing a place
    // itself.
    hints.flags = USPosition | PPosition | PWinGravity;
    hints.x = x, hints.y = y;
    hints.win_gravity = NorthWestGravity;  // x, y is the frame's top-left corner
    XSetWMNormalHints(d_.get(), p->window, &hints);
    XMoveResizeWindow(d_.get(), p->window, x, y, std::max(1, width), std::max(1, height));
    p->placed = true;
    p->x = x, p->y = y;
    // Stored with the same minimum as sent, so that frame_rect answers for a hidden pane with the
    // size really asked for.
    p->width = std::max(1, width), p->height = std::max(1, height);
    p->dirty = true;
    XFlush(d_.get());
  }

  // Uses the first monitor listed. If ops_ is missing or lists none, the answer is the whole
  // screen, with panels not taken off.
  WindowRect work_area() override {
    auto monitors = ops_ ? ops_->monitors() : std::vector<MonitorInfo>{};
    if (!monitors.empty()) {
      const auto& w = monitors.front().work;
      return {std::int32_t(w.x), std::int32_t(w.y), std::int32_t(w.width), std::int32_t(w.height)};
    }
    Display* d = d_.get();
    return {0, 0, DisplayWidth(d, DefaultScreen(d)), DisplayHeight(d, DefaultScreen(d))};
  }

  std::uint32_t dpi(WindowId) override { return dpi_; }

  void invalidate(WindowId w) override {
    if (Pane* p = pane(w)) p->dirty = true;
  }

  // Draws at once, and keeps no copy for later: after an expose the picture comes from a new
  // Paint.
  void present(WindowId w, const std::uint32_t* pixels, std::int32_t width, std::int32_t height,
               std::int32_t stride) override {
    Pane* p = pane(w);
    if (!p || width <= 0 || height <= 0) return;
    Display* d = d_.get();
    int screen = DefaultScreen(d);
    // The pixels are 32 bits each, which does not fit shallower screens; there nothing is drawn.
    if (DefaultDepth(d, screen) < 24) return;
    // XDestroyImage frees the data, so the image gets its own copy.
    auto* data = static_cast<char*>(std::malloc(std::size_t(width) * height * 4));
    if (!data) return;
    // stride counts bytes and may exceed the row. For a width of 3 and a stride of 16, 12 bytes of
    // each 16 are copied, giving the packed rows that XCreateImage is told of.
    for (std::int32_t row = 0; row < height; ++row)
      std::memcpy(data + std::size_t(row) * width * 4, reinterpret_cast<const char*>(pixels) + std::size_t(row) * stride,
                  std::size_t(width) * 4);
    XImage* image = XCreateImage(d, DefaultVisual(d, screen), DefaultDepth(d, screen), ZPixmap, 0, data, width, height,
                                 32, width * 4);
    // Without an image nobody has taken over data, so it is freed here.
    if (!image) {
      std::free(data);
      return;
    }
    GC gc = DefaultGC(d, screen);
    XPutImage(d, p->window, gc, image, 0, 0, 0, 0, width, height);
    // XPutImage has already copied the pixels into its request, so image and data can go now.
    XDestroyImage(image);
    XFlush(d);
  }

  const varo::Clock& clock() override { return varo::real_clock(); }

  // A second watch on the same descriptor replaces the first.
  void watch(int fd, std::function<bool()> ready) override { watches_[fd] = std::move(ready); }
  void unwatch(int fd) override { watches_.erase(fd); }

  // The frame's look as GTK asks for it: window managers that draw dark frames read this.
  void set_dark_frame(WindowId id, bool dark) override {
    Pane* p = pane(id);
    if (!p) return;
    Display* d = d_.get();
    const char* variant = dark ? "dark" : "light";
    XChangeProperty(d, p->window, XInternAtom(d, "_GTK_THEME_VARIANT", False), XInternAtom(d, "UTF8_STRING", False), 8,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(variant), int(std::strlen(variant)));
    XFlush(d);
  }

  void set_clipboard(const std::string& text) override {
    Display* d = d_.get();
    // A selection needs a window as its owner. This one is made at first use, is not mapped, and
    // is not in by_window_.
    if (!selection_window_) selection_window_ = XCreateSimpleWindow(d, root_, 0, 0, 1, 1, 0, 0, 0);
    // X stores no clipboard text itself; other programs ask the owner, and answer_selection reads
    // this string for each of them.
    clipboard_ = text;
    XSetSelectionOwner(d, clipboard_atom_, selection_window_, CurrentTime);
    XFlush(d);
  }

 private:
  // A watch may add or remove watches, or run a nested loop: each runs from a copy of the list.
  bool run_watches() {
    // The result tells run_until whether a watch did something, in which case it must not sleep
    // yet.
    bool any = false;
    for (auto& [fd, ready] : std::map(watches_))
      if (!core_.quitting() && watches_.count(fd)) any = ready() || any;
    return any;
  }

  struct Pane {
    Window window = 0;
    bool visible = false;
    bool dirty = false;
    bool placed = false;
    std::int32_t x = 0, y = 0;           // the frame's place when last placed
    std::int32_t width = 0, height = 0;  // the client area's size when last placed
  };
  // Gives null for message windows and destroyed panes, so callers must test it. The pointer stays
  // good while other panes come and go, until its own pane is erased.
  Pane* pane(WindowId w) {
    auto it = panes_.find(w);
    return it == panes_.end() ? nullptr : &it->second;
  }

  std::uint32_t read_dpi() {
    auto monitors = ops_ ? ops_->monitors() : std::vector<MonitorInfo>{};
    // 96 dots per inch stand for scale 1, so 1.5 gives 144 and 1.1 gives 105.6, rounded to 106.
    // With no monitor known the scale is 1.
    double scale = monitors.empty() ? 1.0 : monitors.front().scale;
    return std::uint32_t(std::lround(scale * 96));
  }

  // Another program asks for the clipboard we hold: UTF-8 text, or the list of what we offer.
  void answer_selection(const XSelectionRequestEvent& r) {
    Display* d = d_.get();
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.requestor = r.requestor;
    reply.selection = r.selection;
    reply.target = r.target;
    reply.time = r.time;
    // None tells the asker that it was refused; only the branches that stored something replace
    // it.
    reply.property = None;
    // Old clients may name no property, and by convention the target's name is then used.
    Atom property = r.property == None ? r.target : r.property;
    if (r.selection == clipboard_atom_ && (r.target == utf8_ || r.target == XA_STRING)) {
      XChangeProperty(d, r.requestor, property, r.target, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(clipboard_.data()), int(clipboard_.size()));
      reply.property = property;
    } else if (r.selection == clipboard_atom_ && r.target == targets_) {
      Atom offered[] = {targets_, utf8_, XA_STRING};
      XChangeProperty(d, r.requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(offered), 3);
      reply.property = property;
    }
    // Sent on refusal as well, so that the asker is not left waiting.
    XSendEvent(d, r.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
  }

  void handle(XEvent& e) {
    // Comes before the pane lookup, since the clipboard's window is not a pane.
    if (e.type == SelectionRequest) {
      answer_selection(e.xselectionrequest);
      return;
    }
    if (e.type == PropertyNotify && e.xproperty.window == root_) {
      // The root window's properties change for many reasons; only this one can mean new display
      // settings.
      if (e.xproperty.atom != resource_manager_) return;
      std::uint32_t dpi = read_dpi();
      LoopEvent setting;
      setting.kind = LoopEvent::Kind::SettingChanged;
      // The ids are copied first, because a procedure may create or destroy panes during the
      // dispatches.
      std::vector<WindowId> panes;
      for (auto& [id, p] : panes_) panes.push_back(id);
      if (dpi != dpi_) {
        // Stored before the dispatch, so a procedure calling dpi() already gets the new value.
        // Panes hear of the new dpi before the general SettingChanged.
        dpi_ = dpi;
        for (WindowId id : panes) {
          LoopEvent ev;
          ev.kind = LoopEvent::Kind::DpiChanged;
          ev.window = id;
          ev.dpi = dpi;
          core_.dispatch(ev);
        }
      }
      for (WindowId id : panes) {
        setting.window = id;
        core_.dispatch(setting);
      }
      return;
    }
    auto it = by_window_.find(e.xany.window);
    if (it == by_window_.end()) return;
    WindowId id = it->second;
    LoopEvent ev;
    ev.window = id;
    switch (e.type) {
      case Expose:
        // count tells how many more Expose events follow in this series, so one repaint is marked
        // at the last.
        if (e.xexpose.count == 0)
          if (Pane* p = pane(id)) p->dirty = true;
        return;
      // visible follows show and hide alone, so an unmap reported by the server does not change
      // it.
      case UnmapNotify:
        return;
      case ClientMessage:
        if (e.xclient.message_type == wm_protocols_ && Atom(e.xclient.data.l[0]) == wm_delete_) {
          ev.kind = LoopEvent::Kind::Close;
          break;
        }
        return;
      case MotionNotify:
        ev.kind = LoopEvent::Kind::MouseMove;
        ev.x = e.xmotion.x, ev.y = e.xmotion.y;
        break;
      case LeaveNotify:
        ev.kind = LoopEvent::Kind::MouseLeave;
        break;
      case ButtonPress:
      case ButtonRelease: {
        ev.x = e.xbutton.x, ev.y = e.xbutton.y;
        unsigned b = e.xbutton.button;
        if (b == 1) {
          ev.kind = e.type == ButtonPress ? LoopEvent::Kind::LeftDown : LoopEvent::Kind::LeftUp;
        } else if ((b == 4 || b == 5) && e.type == ButtonPress) {
          ev.kind = LoopEvent::Kind::Wheel;
          // X reports the wheel as buttons 4 (up) and 5 (down). Each press counts as one notch of
          // 120, and the matching release is ignored.
          ev.wheel = b == 4 ? 120 : -120;
        } else {
          return;
        }
        break;
      }
      default:
        return;
    }
    core_.dispatch(ev);
  }

  // Declared first and so destroyed last, after the other members.
  x11::DisplayPtr d_;
  std::unique_ptr<WindowOps> ops_;
  int wake_fd_;
  LoopCore core_;
  Window root_ = 0;
  Atom wm_delete_, wm_protocols_, net_wm_name_, utf8_, net_wm_pid_, net_wm_state_, state_above_, state_skip_taskbar_,
      state_skip_pager_, net_wm_user_time_, net_active_window_, net_frame_extents_, net_wm_icon_, resource_manager_,
      clipboard_atom_, targets_;
  Window selection_window_ = 0;
  std::string clipboard_;
  std::uint32_t dpi_ = 96;
  bool no_extents_ = false;
  std::map<WindowId, Pane> panes_;
  std::map<Window, WindowId> by_window_;
  std::map<int, std::function<bool()>> watches_;
};

}  // namespace

varo::Result<std::unique_ptr<WindowLoop>> open_x11_window_loop() {
  auto display = x11::open_display("");
  if (!display) return varo::fail(display.error());
  // Failure here is not fatal: the loop then runs without ops_, at 96 dpi and with the whole
  // screen as work area.
  auto ops = open_x11_window_ops();
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return varo::system_error("could not make the loop's wake-up", errno);
  std::unique_ptr<WindowLoop> loop =
      std::make_unique<X11Loop>(std::move(*display), ops ? std::move(*ops) : nullptr, fd);
  return loop;
}

}  // namespace varoplatform
