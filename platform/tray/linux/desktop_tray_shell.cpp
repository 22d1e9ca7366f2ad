// The tray's shell on a Linux desktop. The icon goes where the desktop keeps icons by the clock:
// a StatusNotifierItem registered with the watcher on the session bus when one runs there, else
// an XEmbed icon docked in the screen's system tray (the owner of _NET_SYSTEM_TRAY_S<n>). Its
// pop-up menu and message boxes are X windows of this shell's own, drawn with Xft. Everything
// runs on the tray's window loop: the X connection and the bus are two watches of it, and the
// menu and the message box run nested loops, as a modal menu does. The desktop's light or dark
// choice comes from the portal's Settings on the same bus, else from the XSETTINGS manager on
// the same X connection, and is followed as either changes.
//
// Icon events are handled outside the library calls that read them (sd_bus_process may not be
// called again from within its callbacks, and a menu nests the loop): they wait in a queue
// that the watches empty.
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <tuple>
#include <vector>

#include "platform/tray/tray_shell.h"
#include "platform/tray/window_loop.h"
#include "platform/x11/x11_display.h"
#include "platform/x11/xsettings.h"

// Last: Xlib's macros (Status, Bool, None) would rename words in the headers above.
#include <X11/Xatom.h>
#include <X11/Xft/Xft.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrender.h>
#include <X11/keysym.h>

namespace varoplatform {

namespace {

// The name serves three ways: as the destination and the interface of the registration call in
// add_item(), and as the name whose owner watcher_present() and on_owner_changed() look at.
constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettings = "org.freedesktop.portal.Settings";
constexpr const char* kAppearance = "org.freedesktop.appearance";

// One piece of work noted while an X event or a bus message is being read, and run later by
// run_deferred(). `event` and `at` count only for Kind::icon; the other two kinds are pushed with
// the defaults left in them.
struct Deferred {
  enum class Kind { icon, taskbar_created, theme_changed } kind = Kind::icon;
  TrayShell::IconEvent event = TrayShell::IconEvent::Select;
  // Empty for a click on the docked icon, and for a bus request at 0, 0; track_menu() then asks
  // the X server where the pointer is.
  std::optional<std::pair<int, int>> at;  // where the desktop asks the menu to open
};

// The menus' and message boxes' colours, 0xRRGGBB.
constexpr std::uint32_t kBackground = 0xF5F5F5, kText = 0x1B1B1B, kGreyed = 0x8C8C8C, kHover = 0xCCE4F7,
                        kLine = 0xD6D6D6, kBorder = 0x9A9A9A, kButton = 0xE1E1E1, kWarning = 0xF0A030;

// `place_` says where the icon is, and at most one place holds it: the item on the bus or the
// window docked in a tray. When that place goes away or a better one comes, the shell takes the
// icon down, sets Place::none and queues taskbar_created, so the tray calls add_icon() again and
// the choice is made afresh.
class DesktopShell final : public TrayShell {
 public:
  // The order matters: the atoms must exist before read_xsettings() asks for the settings manager,
  // the scale before the font is opened at its size, and the timers' window before a timer is set
  // on it.
  DesktopShell(WindowLoop& loop, x11::DisplayPtr display)
      : loop_(loop), owner_(std::move(display)), d_(owner_.get()) {
    screen_ = DefaultScreen(d_);
    root_ = RootWindow(d_, screen_);
    visual_ = DefaultVisual(d_, screen_);
    colormap_ = DefaultColormap(d_, screen_);
    char name[64];
    std::snprintf(name, sizeof name, "_NET_SYSTEM_TRAY_S%d", screen_);
    tray_selection_ = XInternAtom(d_, name, False);
    std::snprintf(name, sizeof name, "_XSETTINGS_S%d", screen_);
    xsettings_selection_ = XInternAtom(d_, name, False);
    xsettings_property_ = XInternAtom(d_, "_XSETTINGS_SETTINGS", False);
    // 96 dots per inch is scale 1, so 144 gives 1.5. A value outside 48 to 480, or text that
    // atof() reads as 0, leaves the scale at 1.
    if (const char* dpi = XGetDefault(d_, "Xft", "dpi")) {
      double v = std::atof(dpi);
      if (v >= 48 && v <= 480) scale_ = v / 96;
    }
    // A tray or a settings manager that starts later announces itself to the root window.
    XSelectInput(d_, root_, StructureNotifyMask);
    // A theme found here differs from the starting one and so queues theme_changed. The entry
    // waits in the queue, and is dropped by run_deferred() if no handler has been set by then.
    read_xsettings();
    // The font may be null. Measuring then gives 0, text is not drawn, and the layouts fall back
    // on fixed heights, so menus and boxes still open.
    font_ = XftFontOpen(d_, screen_, XFT_FAMILY, XftTypeString, "DejaVu Sans", XFT_PIXEL_SIZE, XftTypeDouble,
                        13.0 * scale_, nullptr);
    XFlush(d_);
    // The loop also calls this before it waits. That is needed because a round trip such as
    // XSync() can move events from the descriptor into Xlib's own queue, where the descriptor no
    // longer shows them.
    loop_.watch(ConnectionNumber(d_), [this] { return on_x(); });
    // One hidden window carries both timers, told apart by their ids: 1 for the tooltip, kBusTimer
    // for the look at the session bus.
    tip_timer_window_ = loop_.create_message_window([this](const LoopEvent& e) {
      if (e.kind == LoopEvent::Kind::Timer && e.timer == kBusTimer) {
        look_for_bus();
      } else if (e.kind == LoopEvent::Kind::Timer) {
        // Timers repeat until they are killed, and the tooltip is wanted once for a rest of the
        // pointer.
        loop_.kill_timer(tip_timer_window_, 1);
        if (pointer_on_icon_) show_tip();
      }
    });
    open_bus();
    // A session bus that comes later (the tray started before the user's session had one, or
    // the bus ended) is joined when it comes.
    loop_.set_timer(tip_timer_window_, kBusTimer, std::chrono::milliseconds(2000));
  }

  // The watch and the timers go first, since their callbacks hold `this`. The X connection belongs
  // to `owner_`, which is destroyed after this body, so windows, font and colours can still be
  // given back here.
  ~DesktopShell() override {
    loop_.unwatch(ConnectionNumber(d_));
    loop_.destroy(tip_timer_window_);
    hide_tip();
    close_bus();
    if (icon_window_) XDestroyWindow(d_, icon_window_);
    if (font_) XftFontClose(d_, font_);
    for (auto& [rgb, c] : colours_) XftColorFree(d_, visual_, colormap_, &c);
    XFlush(d_);
  }

  void set_handlers(Handlers handlers) override { handlers_ = std::move(handlers); }

  // The icon is stored before a place is sought, because dock() takes the window's name from it
  // and the item's property getters read it once the item is registered. The watcher is tried
  // first, then the system tray. On false the icon stays stored with Place::none, and a system
  // tray that starts later queues taskbar_created.
  bool add_icon(const ShellIcon& icon) override {
    icon_ = icon;
    if (place_ != Place::none) {
      modify_icon(icon);
      return true;
    }
    if (add_item()) {
      place_ = Place::item;
      return true;
    }
    if (dock()) {
      place_ = Place::docked;
      return true;
    }
    return false;
  }

  void modify_icon(const ShellIcon& icon) override {
    // Compared before `icon_` is replaced, so that an unchanged text neither rebuilds an open
    // tooltip nor sends NewToolTip.
    bool tooltip_changed = !icon_ || icon_->tooltip != icon.tooltip;
    icon_ = icon;
    if (place_ == Place::docked && icon_window_) {
      set_names(icon_window_, icon.tooltip);
      draw_icon();
      if (tip_ && tooltip_changed) show_tip();
      XFlush(d_);
    } else if (place_ == Place::item && bus_) {
      // The signals carry no picture or text: they tell the desktop to read the IconPixmap and
      // ToolTip properties again, which get_pixmap() and get_tooltip() answer from `icon_`.
      sd_bus_emit_signal(bus_, kItemPath, kItemInterface, "NewIcon", "");
      if (tooltip_changed) sd_bus_emit_signal(bus_, kItemPath, kItemInterface, "NewToolTip", "");
      sd_bus_flush(bus_);
    }
  }

  void delete_icon() override {
    if (place_ == Place::docked) undock();
    if (place_ == Place::item) remove_item();
    place_ = Place::none;
    icon_.reset();
  }

  std::uint32_t track_menu(const std::vector<ShellMenuItem>& items) override;
  void message_box(const std::string& text, const std::string& caption) override;
  bool bring_own_window_to_front(const std::string& title) override;
  DesktopTheme theme() override { return desktop_theme(color_scheme_, theme_name_); }

 private:
  // undock() and remove_item() take the icon down but leave `place_` alone; whoever calls them
  // sets it. A new caller must do the same, or add_icon() would take the icon for one still shown.
  enum class Place { none, docked, item };

  // ---- the X connection and the queue of icon events

  bool on_x() {
    // Reads what Xlib has until nothing is pending, then runs one deferred entry. The check for a
    // lost connection comes before XPending() on each turn, because an event just handled may have
    // been the one that found the server gone.
    bool any = false;
    while (!x11::connection_lost(d_) && XPending(d_)) {
      XEvent e;
      XNextEvent(d_, &e);
      handle(e);
      any = true;
    }
    // A server that went away leaves its descriptor readable for good: stop watching it.
    if (x11::connection_lost(d_)) loop_.unwatch(ConnectionNumber(d_));
    // run_deferred() stands on the left so that it is called even when events were handled; with
    // the operands swapped, `any` would skip it.
    return run_deferred() || any;
  }

  // Runs at most one entry and says whether it did. The loop calls the watches again before its
  // next wait, so a longer queue empties one entry a pass.
  bool run_deferred() {
    // One at a time and never nested: a menu's own loop leaves the next event for later.
    if (in_deferred_ || deferred_.empty()) return false;
    in_deferred_ = true;
    // Copied and taken off the queue before it runs: the handler may nest the loop, whose watches
    // push further entries on the same queue.
    Deferred next = deferred_.front();
    deferred_.pop_front();
    if (next.kind == Deferred::Kind::taskbar_created) {
      if (handlers_.taskbar_created) handlers_.taskbar_created();
    } else if (next.kind == Deferred::Kind::theme_changed) {
      if (handlers_.theme_changed) handlers_.theme_changed();
    } else {
      // Holds for the length of this one handler call. track_menu(), called from within it, opens
      // the menu there; once it is reset, a menu opened for another reason goes to the pointer.
      menu_at_ = next.at;
      if (handlers_.icon) handlers_.icon(next.event);
      menu_at_.reset();
    }
    in_deferred_ = false;
    return true;
  }

  // Offers an event to its takers in a fixed order: the settings manager, an open menu, the
  // innermost message box, the system tray's start and end, the tooltip, and last the docked icon.
  // The first that fits ends the call.
  void handle(XEvent& e);

  // ---- the XEmbed icon

  bool dock() {
    // The tray owns the selection named for this screen; without an owner there is no tray to dock
    // in. The window is made and dressed first, and the tray is then asked by message to take it.
    Window manager = XGetSelectionOwner(d_, tray_selection_);
    if (!manager) return false;
    // X errors come back later than the request that caused them. Clearing the old one here and
    // asking after the XSync() below makes last_error() speak of these requests.
    x11::clear_error();
    XSetWindowAttributes attrs{};
    // The tray's own background shows through the window, and XClearWindow() in draw_icon() paints
    // it again before the picture goes on.
    attrs.background_pixmap = ParentRelative;
    attrs.event_mask = ExposureMask | ButtonPressMask | ButtonReleaseMask | StructureNotifyMask |
                       EnterWindowMask | LeaveWindowMask;
    // 22 pixels at scale 1, 33 at scale 1.5.
    int side = int(std::lround(22 * scale_));
    Window w = XCreateWindow(d_, root_, 0, 0, side, side, 0, CopyFromParent, InputOutput, CopyFromParent,
                             CWBackPixmap | CWEventMask, &attrs);
    // Xlib takes properties of format 32 as an array of long, even where long has 64 bits.
    long info[2] = {0, 1};  // XEmbed version 0, mapped
    Atom xembed_info = XInternAtom(d_, "_XEMBED_INFO", False);
    XChangeProperty(d_, w, xembed_info, xembed_info, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(info), 2);
    XClassHint cls{const_cast<char*>("varopane-tray"), const_cast<char*>("VaroPane")};
    XSetClassHint(d_, w, &cls);
    // Trays size an icon by the least size it asks for.
    XSizeHints hints{};
    hints.flags = PMinSize | PBaseSize;
    hints.min_width = hints.min_height = hints.base_width = hints.base_height = side;
    XSetWMNormalHints(d_, w, &hints);
    set_names(w, icon_ ? icon_->tooltip : "");
    // Asks for the tray window's DestroyNotify, by which handle() learns that the tray ended. It
    // is selected before the request to dock, so an end right after docking is seen too.
    XSelectInput(d_, manager, StructureNotifyMask);
    XEvent m{};
    m.xclient.type = ClientMessage;
    m.xclient.window = manager;
    m.xclient.message_type = XInternAtom(d_, "_NET_SYSTEM_TRAY_OPCODE", False);
    m.xclient.format = 32;
    m.xclient.data.l[0] = CurrentTime;
    m.xclient.data.l[1] = 0;  // SYSTEM_TRAY_REQUEST_DOCK
    m.xclient.data.l[2] = long(w);
    XSendEvent(d_, manager, False, NoEventMask, &m);
    // Waits until the server has worked through the requests, so an error about a vanished tray
    // window is known before the result is read. Events that arrive meanwhile stay queued for
    // handle().
    XSync(d_, False);
    if (x11::last_error() != 0) {  // the tray went away meanwhile
      XDestroyWindow(d_, w);
      XFlush(d_);
      return false;
    }
    // Set only once docking went through; until then handle() takes no event as the icon's.
    icon_window_ = w;
    manager_ = manager;
    return true;
  }

  // The tooltip by the docked icon, shown while the pointer rests on it (XEmbed trays show none
  // of their own).
  void show_tip() {
    // An old tip goes first, so a call with a changed text replaces the window by one of the right
    // size. Without an icon or a text, no tip is left showing.
    hide_tip();
    if (!icon_window_ || !icon_ || icon_->tooltip.empty()) return;
    Window child;
    int ix = 0, iy = 0;
    XWindowAttributes a{};
    if (!XGetWindowAttributes(d_, icon_window_, &a)) return;
    XTranslateCoordinates(d_, icon_window_, root_, 0, 0, &ix, &iy, &child);
    const int pad = px(6);
    int width = text_width(icon_->tooltip) + 2 * pad;
    int height = (font_ ? font_->ascent + font_->descent : px(14)) + 2 * pad;
    auto [sw, sh] = screen_size();
    // Centred on the icon, then kept on the screen with its two border pixels. On a screen 1920
    // wide, an icon 22 wide at 1900 and a tip 100 wide give 1861, which is held to 1920 - 100 - 2
    // = 1818.
    int x = std::clamp(ix + a.width / 2 - width / 2, 0, std::max(0, sw - width - 2));
    // An icon in the lower half of the screen gets its tip above it, one in the upper half below
    // it. On a screen 1080 high, an icon 22 high at 1050 has its middle at 1061, past 540, so the
    // tip goes above.
    int y = iy + a.height / 2 > sh / 2 ? iy - height - px(6) : iy + a.height + px(6);
    tip_ = popup_window(x, std::max(0, y), width, height, true);
    set_window_type(tip_, "_NET_WM_WINDOW_TYPE_TOOLTIP");
    set_names(tip_, "Varo Pane Host: tooltip");
    XMapRaised(d_, tip_);
    tip_draw_ = XftDrawCreate(d_, tip_, visual_, colormap_);
    draw_tip();
    XFlush(d_);
  }
  // Called once when the tip opens and again whenever the server reports it exposed; the server
  // keeps no copy of the picture.
  void draw_tip() {
    if (!tip_ || !tip_draw_ || !icon_) return;
    XWindowAttributes a{};
    if (!XGetWindowAttributes(d_, tip_, &a)) return;
    fill(tip_, kBackground, 0, 0, a.width, a.height);
    text(tip_draw_, kText, px(6), px(6) + (font_ ? font_->ascent : 11), icon_->tooltip);
  }
  // Does nothing when no tip is up, as both handles are cleared here. The Xft drawing goes before
  // the window it draws on.
  void hide_tip() {
    if (tip_draw_) XftDrawDestroy(tip_draw_);
    tip_draw_ = nullptr;
    if (tip_) XDestroyWindow(d_, tip_);
    tip_ = 0;
  }

  void undock() {
    hide_tip();
    if (icon_window_) {
      XDestroyWindow(d_, icon_window_);
      icon_window_ = 0;
    }
    manager_ = 0;
    XFlush(d_);
  }

  // The name is written twice: the old WM_NAME for programs that know no other, and _NET_WM_NAME
  // as UTF-8, which bring_own_window_to_front() reads first. The length given is in bytes.
  void set_names(Window w, const std::string& text) {
    XStoreName(d_, w, text.c_str());
    XChangeProperty(d_, w, XInternAtom(d_, "_NET_WM_NAME", False), XInternAtom(d_, "UTF8_STRING", False), 8,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(text.data()), int(text.size()));
  }

  // The picture that fits the icon's place best: the largest that is not larger, else the
  // smallest.
  const std::pair<std::uint32_t, std::vector<std::uint8_t>>* picture_for(std::uint32_t side) const {
    if (!icon_) return nullptr;
    const std::pair<std::uint32_t, std::vector<std::uint8_t>>* best = nullptr;
    for (const auto& p : icon_->pictures) {
      // A picture whose bytes do not match its side is passed over: side 32 needs 32 * 32 * 4 =
      // 4096. The drawing code relies on this when it indexes the bytes.
      if (p.second.size() != std::size_t(p.first) * p.first * 4) continue;
      // The pictures may come in any order. For a place of 32 and sides 48, 16, 24: 48 is taken
      // first, 16 replaces it because it fits, and 24 replaces 16 as the larger that fits. With
      // sides 48 and 40 none fits, and the smaller, 40, wins.
      if (!best)
        best = &p;
      else if (p.first <= side && (best->first > side || p.first > best->first))
        best = &p;
      else if (best->first > side && p.first < best->first)
        best = &p;
    }
    return best;
  }

  // The tray's background, then the picture over it with its alpha.
  void draw_icon() {
    if (!icon_window_) return;
    XWindowAttributes a{};
    if (!XGetWindowAttributes(d_, icon_window_, &a)) return;
    // The picture is blended over what is there. Without the clear, half transparent edges would
    // grow denser each time the icon is drawn.
    XClearWindow(d_, icon_window_);
    auto* picture = picture_for(std::uint32_t(std::min(a.width, a.height)));
    if (!picture) return;
    const std::uint32_t n = picture->first;
    XRenderPictFormat* argb = XRenderFindStandardFormat(d_, PictStandardARGB32);
    XRenderPictFormat* target = XRenderFindVisualFormat(d_, a.visual);
    if (!argb || !target) return;
    // From malloc(), because XDestroyImage() releases the pixels with free().
    auto* data = static_cast<char*>(std::malloc(std::size_t(n) * n * 4));
    if (!data) return;
    const auto& bgra = picture->second;
    for (std::size_t i = 0; i < std::size_t(n) * n; ++i) {
      std::uint32_t alpha = bgra[i * 4 + 3];
      // XRender wants colours already multiplied by their alpha; adding 127 rounds to the nearest.
      // A value of 200 at alpha 128 gives (25600 + 127) / 255 = 100.
      auto pre = [&](std::uint8_t c) { return std::uint32_t((c * alpha + 127) / 255); };
      std::uint32_t px =
          alpha << 24 | pre(bgra[i * 4 + 2]) << 16 | pre(bgra[i * 4 + 1]) << 8 | pre(bgra[i * 4]);
      std::memcpy(data + i * 4, &px, 4);
    }
    Pixmap pixmap = XCreatePixmap(d_, icon_window_, n, n, 32);
    XImage* image = XCreateImage(d_, nullptr, 32, ZPixmap, 0, data, n, n, 32, int(n) * 4);
    // Without an image the pixels still belong to this function. Once there is one,
    // XDestroyImage() below frees both.
    if (!image) {
      std::free(data);
      XFreePixmap(d_, pixmap);
      return;
    }
    GC gc = XCreateGC(d_, pixmap, 0, nullptr);
    XPutImage(d_, pixmap, gc, image, 0, 0, 0, 0, n, n);
    XFreeGC(d_, gc);
    XDestroyImage(image);
    Picture src = XRenderCreatePicture(d_, pixmap, argb, 0, nullptr);
    Picture dst = XRenderCreatePicture(d_, icon_window_, target, 0, nullptr);
    // Centred in the window. When no picture fits, the offset is negative and the edges are cut
    // evenly: 32 in a window of 22 starts at -5.
    XRenderComposite(d_, PictOpOver, src, 0, dst, 0, 0, 0, 0, (a.width - int(n)) / 2, (a.height - int(n)) / 2,
                     n, n);
    XRenderFreePicture(d_, src);
    XRenderFreePicture(d_, dst);
    XFreePixmap(d_, pixmap);
  }

  // ---- the StatusNotifierItem

  void open_bus() {
    // On failure `bus_` stays null, which the rest of the class takes as no bus, and the bus timer
    // tries again.
    sd_bus* bus = nullptr;
    if (sd_bus_open_user(&bus) < 0) return;
    bus_ = bus;
    // Asks to hear of names changing hands on the bus, which is how the watcher's start and end
    // are noticed.
    sd_bus_match_signal(bus_, &owner_slot_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                        "org.freedesktop.DBus", "NameOwnerChanged", &DesktopShell::on_owner_changed, this);
    // The portal's color-scheme: asked without waiting (a portal that starts on the call may
    // take its time), then followed.
    sd_bus_match_signal(bus_, &setting_slot_, nullptr, kPortalPath, kSettings, "SettingChanged",
                        &DesktopShell::on_setting_changed, this);
    sd_bus_call_method_async(bus_, &read_slot_, kPortal, kPortalPath, kSettings, "Read", &DesktopShell::on_read, this,
                             "ss", kAppearance, "color-scheme");
    loop_.watch(sd_bus_get_fd(bus_), [this] {
      bool any = false;
      int rc = 0;
      while (bus_ && (rc = sd_bus_process(bus_, nullptr)) > 0) any = true;
      // A negative result ends the bus for good. A docked icon does not depend on it and stays;
      // look_for_bus() joins a new bus when there is one.
      if (rc < 0) {
        // The bus is gone (its descriptor would stay readable for good): so is the item, and
        // the tray adds its icon anew, to a system tray if there is one.
        bool was_item = place_ == Place::item;
        close_bus();
        if (was_item) {
          place_ = Place::none;
          deferred_.push_back({Deferred::Kind::taskbar_created});
        }
      }
      return run_deferred() || any;
    });
  }

  // Without a bus: one that is there now is joined, and an icon docked in a system tray moves
  // to its watcher when one runs.
  void look_for_bus() {
    // Called every two seconds, so with a bus open it must return at once. A newly joined bus
    // moves the icon only when it is docked and a watcher runs there.
    if (bus_) return;
    open_bus();
    if (!bus_ || place_ != Place::docked || !watcher_present()) return;
    undock();
    place_ = Place::none;
    deferred_.push_back({Deferred::Kind::taskbar_created});
    // This runs from a timer, outside sd_bus_process(), so the entry can be handled at once. If a
    // handler is already running, as with a menu open, run_deferred() leaves it queued.
    run_deferred();
  }

  void close_bus() {
    if (!bus_) return;
    // The descriptor is asked for and the item withdrawn while the bus is still open. The slots go
    // before the connection they belong to.
    loop_.unwatch(sd_bus_get_fd(bus_));
    remove_item();
    sd_bus_slot_unref(owner_slot_);
    owner_slot_ = nullptr;
    // sd_bus_slot_unref() returns null, so the assignment also clears the member; it takes null as
    // well, for a slot never made or already dropped.
    setting_slot_ = sd_bus_slot_unref(setting_slot_);
    read_slot_ = sd_bus_slot_unref(read_slot_);
    sd_bus_flush_close_unref(bus_);
    bus_ = nullptr;
  }

  bool watcher_present() {
    if (!bus_) return false;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int has = 0;
    // The question goes to the bus daemon and not to the watcher, so asking does not start one.
    // The call waits for its reply.
    int rc = sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                "NameHasOwner", &error, &reply, "s", kWatcher);
    // sd-bus stores a boolean of type "b" in an int; a C++ bool would be too small for what it
    // writes.
    if (rc >= 0) sd_bus_message_read(reply, "b", &has);
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    return rc >= 0 && has;
  }

  bool add_item() {
    if (!watcher_present()) return false;
    // Registration takes three steps: own a name such as org.kde.StatusNotifierItem-1234-1, offer
    // the object under it, and tell the watcher the name. A name or an object left from an earlier
    // try is used again. The name is stored only once the bus has granted it, so remove_item()
    // gives back nothing it does not hold.
    if (item_name_.empty()) {
      std::string name = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
      if (sd_bus_request_name(bus_, name.c_str(), 0) < 0) return false;
      item_name_ = name;
    }
    // The object must be there before the watcher is told of it, as the desktop may read its
    // properties as soon as it hears the name.
    if (!item_slot_ &&
        sd_bus_add_object_vtable(bus_, &item_slot_, kItemPath, kItemInterface, item_vtable(), this) < 0)
      return false;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int rc = sd_bus_call_method(bus_, kWatcher, "/StatusNotifierWatcher", kWatcher,
                                "RegisterStatusNotifierItem", &error, nullptr, "s", item_name_.c_str());
    sd_bus_error_free(&error);
    if (rc < 0) {
      // A refusal by the watcher takes back the object and the name, so that add_icon() can go on
      // to the system tray without a half made item on the bus.
      remove_item();
      return false;
    }
    return true;
  }

  // May be called with the item partly made or already gone: each part is looked at first and
  // cleared after. The flush sends the release now, before the caller goes on to another place or
  // closes the bus.
  void remove_item() {
    if (!bus_) return;
    if (item_slot_) item_slot_ = sd_bus_slot_unref(item_slot_);
    if (!item_name_.empty()) {
      sd_bus_release_name(bus_, item_name_.c_str());
      item_name_.clear();
    }
    sd_bus_flush(bus_);
  }

  static const sd_bus_vtable* item_vtable();

  // ---- the desktop's theme

  // The color-scheme's value in a message at its variant (the portal's Read wraps it twice,
  // its signal once); none when it is not an unsigned number.
  static std::optional<std::uint32_t> scheme_in(sd_bus_message* m) {
    // Each turn opens one variant. The signal's holds "u" and is read on the first turn; the
    // reply's holds "v" on the first turn and "u" on the second. The variants are left open, as
    // nothing more is read from the message.
    for (int depth = 0; depth < 2; ++depth) {
      char type = 0;
      const char* contents = nullptr;
      if (sd_bus_message_peek_type(m, &type, &contents) <= 0 || type != 'v' || !contents) return std::nullopt;
      if (sd_bus_message_enter_container(m, 'v', contents) < 0) return std::nullopt;
      if (std::strcmp(contents, "u") == 0) {
        std::uint32_t value = 0;
        if (sd_bus_message_read(m, "u", &value) < 0) return std::nullopt;
        return value;
      }
    }
    return std::nullopt;
  }

  // What is compared is the theme that results and not the number, so a new value that leads to
  // the same theme wakes nobody. An empty value hands the choice back to the XSETTINGS theme name.
  void set_scheme(std::optional<std::uint32_t> scheme) {
    const DesktopTheme before = theme();
    color_scheme_ = scheme;
    if (theme() != before) deferred_.push_back({Deferred::Kind::theme_changed});
  }

  static int on_read(sd_bus_message* m, void* self_, sd_bus_error*) {
    auto* self = static_cast<DesktopShell*>(self_);
    // The reply comes once, so its slot is dropped here, and close_bus() then finds null.
    self->read_slot_ = sd_bus_slot_unref(self->read_slot_);
    // No portal, or one without the setting: the XSETTINGS decide.
    if (sd_bus_message_is_method_error(m, nullptr)) return 0;
    self->set_scheme(scheme_in(m));
    return 0;
  }

  static int on_setting_changed(sd_bus_message* m, void* self_, sd_bus_error*) {
    auto* self = static_cast<DesktopShell*>(self_);
    const char *ns = nullptr, *key = nullptr;
    // The portal sends this signal for other settings too, and they are passed over. Reading the
    // two strings also moves the message on to its variant, where scheme_in() has to start.
    if (sd_bus_message_read(m, "ss", &ns, &key) < 0 || !ns || !key || std::strcmp(ns, kAppearance) != 0 ||
        std::strcmp(key, "color-scheme") != 0)
      return 0;
    self->set_scheme(scheme_in(m));
    return 0;
  }

  // The settings manager's theme name, and its window watched for changes (and its end).
  void read_xsettings() {
    // Serves the start, the end and a change of the settings manager alike: the owner is looked up
    // afresh each time, and the theme is compared before and after.
    const DesktopTheme before = theme();
    XGrabServer(d_);  // the owner cannot go between finding it and watching it
    xsettings_owner_ = XGetSelectionOwner(d_, xsettings_selection_);
    if (xsettings_owner_) XSelectInput(d_, xsettings_owner_, StructureNotifyMask | PropertyChangeMask);
    XUngrabServer(d_);
    // Cleared first, so that a manager that is gone or gives no readable setting leaves no old
    // theme name behind.
    theme_name_.reset();
    if (xsettings_owner_) {
      Atom type = 0;
      int format = 0;
      unsigned long count = 0, after = 0;
      unsigned char* data = nullptr;
      // The length counts units of four bytes, so up to 256 KiB are read. The property is a packed
      // block of bytes, hence the check for format 8 before it is parsed.
      if (XGetWindowProperty(d_, xsettings_owner_, xsettings_property_, 0, 65536, False, xsettings_property_, &type,
                             &format, &count, &after, &data) == Success &&
          data && format == 8)
        theme_name_ = x11::xsettings_string({data, count}, "Net/ThemeName");
      if (data) XFree(data);
    }
    XFlush(d_);
    if (theme() != before) deferred_.push_back({Deferred::Kind::theme_changed});
  }

  static int on_owner_changed(sd_bus_message* m, void* self_, sd_bus_error*) {
    // The bus reports every name that changes hands, so the first test lets through the watcher's
    // alone. `after` names the new owner and has no characters when the watcher has ended.
    auto* self = static_cast<DesktopShell*>(self_);
    const char *name = nullptr, *before = nullptr, *after = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &before, &after) < 0 || !name ||
        std::strcmp(name, kWatcher) != 0)
      return 0;
    // A watcher that ends takes the item with it, and one that starts (again) knows nothing of
    // it: either way the tray adds its icon anew, to the watcher when one runs, else to a system
    // tray. An icon docked in a system tray moves to a watcher that starts.
    const bool started = after && *after;
    // A watcher that restarts sends two signals. If both are read in one pass, the first takes the
    // item down and queues taskbar_created, and the second finds Place::none and queues nothing
    // more. If the icon was docked in between, the second moves it to the new watcher.
    if (self->place_ == Place::item) {
      self->remove_item();
      self->place_ = Place::none;
      self->deferred_.push_back({Deferred::Kind::taskbar_created});
    } else if (self->place_ == Place::docked && started) {
      self->undock();
      self->place_ = Place::none;
      self->deferred_.push_back({Deferred::Kind::taskbar_created});
    }
    return 0;
  }

  // One getter for the four text properties, told apart by the property's name that sd-bus passes
  // in.
  static int get_text(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply,
                      void* self_, sd_bus_error*) {
    (void)self_;
    std::string value;
    if (!std::strcmp(property, "Category"))
      value = "ApplicationStatus";
    else if (!std::strcmp(property, "Id"))
      value = "varopane-tray";
    else if (!std::strcmp(property, "Title"))
      value = "Varo Pane Host";
    else if (!std::strcmp(property, "Status"))
      value = "Active";
    return sd_bus_message_append(reply, "s", value.c_str());
  }

  // Shared by IconPixmap and the tooltip's picture field. The array is opened and closed even with
  // no icon, since the reply must match its signature; it is then empty.
  static int append_pixmaps(sd_bus_message* reply, const DesktopShell& self) {
    int rc = sd_bus_message_open_container(reply, 'a', "(iiay)");
    if (rc < 0) return rc;
    if (self.icon_)
      for (const auto& [n, bgra] : self.icon_->pictures) {
        if (bgra.size() != std::size_t(n) * n * 4) continue;
        // ARGB32 in network byte order.
        std::vector<std::uint8_t> argb(bgra.size());
        for (std::size_t i = 0; i < std::size_t(n) * n; ++i) {
          // The bytes are turned round one by one, so the order is the same on any host: blue 10,
          // green 20, red 30, alpha FF become FF, 30, 20, 10. The colours are not multiplied by
          // alpha here, unlike in draw_icon().
          argb[i * 4] = bgra[i * 4 + 3];
          argb[i * 4 + 1] = bgra[i * 4 + 2];
          argb[i * 4 + 2] = bgra[i * 4 + 1];
          argb[i * 4 + 3] = bgra[i * 4];
        }
        if ((rc = sd_bus_message_open_container(reply, 'r', "iiay")) < 0) return rc;
        if ((rc = sd_bus_message_append(reply, "ii", int(n), int(n))) < 0) return rc;
        if ((rc = sd_bus_message_append_array(reply, 'y', argb.data(), argb.size())) < 0) return rc;
        if ((rc = sd_bus_message_close_container(reply)) < 0) return rc;
      }
    return sd_bus_message_close_container(reply);
  }

  static int get_pixmap(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* self_,
                        sd_bus_error*) {
    return append_pixmaps(reply, *static_cast<DesktopShell*>(self_));
  }

  static int get_tooltip(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* self_,
                         sd_bus_error*) {
    auto* self = static_cast<DesktopShell*>(self_);
    // The fields must follow the signature: a string, the pictures, then two strings, the first of
    // which carries the icon's tooltip. A negative return makes the property read fail.
    int rc = sd_bus_message_open_container(reply, 'r', "sa(iiay)ss");
    if (rc < 0) return rc;
    if ((rc = sd_bus_message_append(reply, "s", "")) < 0) return rc;
    if ((rc = append_pixmaps(reply, *self)) < 0) return rc;
    std::string text = self->icon_ ? self->icon_->tooltip : "";
    if ((rc = sd_bus_message_append(reply, "ss", text.c_str(), "")) < 0) return rc;
    return sd_bus_message_close_container(reply);
  }

  static int get_false(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                       sd_bus_error*) {
    // A "b" is passed as an int. Answering false tells the desktop that the item has an action of
    // its own, so a plain click is sent as Activate.
    return sd_bus_message_append(reply, "b", 0);
  }

  static int on_method(sd_bus_message* m, void* self_, sd_bus_error*) {
    auto* self = static_cast<DesktopShell*>(self_);
    // Serves four methods. ContextMenu and Activate are queued; SecondaryActivate and Scroll are
    // answered and otherwise ignored, so the desktop gets a reply and no error.
    const char* member = sd_bus_message_get_member(m);
    int x = 0, y = 0;
    if (member && (!std::strcmp(member, "ContextMenu") || !std::strcmp(member, "Activate"))) {
      sd_bus_message_read(m, "ii", &x, &y);
      Deferred d;
      d.event = !std::strcmp(member, "ContextMenu") ? IconEvent::ContextMenu : IconEvent::Select;
      // A desktop that does not know the place sends 0, 0; the menu then opens at the pointer.
      if (x != 0 || y != 0) d.at = std::pair{x, y};
      self->deferred_.push_back(d);
    }
    // The reply leaves without waiting for the menu, which runs later from the queue. A caller
    // that waited until the menu closed could time out.
    return sd_bus_reply_method_return(m, "");
  }

  // ---- menus and message boxes

  XftColor* colour(std::uint32_t rgb) {
    // A colour is allocated on first use and kept until the shell ends. The pointer handed out
    // stays good when others are added, because a std::map does not move its entries.
    auto it = colours_.find(rgb);
    if (it != colours_.end()) return &it->second;
    // XRender has 16 bits a channel; times 257 repeats the byte, so 0xF5 becomes 0xF5F5 and 0xFF
    // becomes the full 0xFFFF.
    XRenderColor c{std::uint16_t(((rgb >> 16) & 0xFF) * 257), std::uint16_t(((rgb >> 8) & 0xFF) * 257),
                   std::uint16_t((rgb & 0xFF) * 257), 0xFFFF};
    XftColor out{};
    XftColorAllocValue(d_, visual_, colormap_, &c, &out);
    return &colours_.emplace(rgb, out).first->second;
  }
  // Gives the advance and not the width of the ink, so spaces at the end count and the next text
  // would start there.
  int text_width(const std::string& text) {
    if (!font_ || text.empty()) return 0;
    XGlyphInfo g{};
    XftTextExtentsUtf8(d_, font_, reinterpret_cast<const FcChar8*>(text.data()), int(text.size()), &g);
    return g.xOff;
  }
  // Turns a size at 96 dpi into screen pixels, rounded: px(6) is 6 at scale 1 and 8 at scale 1.25.
  int px(double dip) const { return int(std::lround(dip * scale_)); }
  // Sizes below zero become zero; made unsigned as they are, they would turn into huge rectangles.
  void fill(Drawable w, std::uint32_t rgb, int x, int y, int width, int height) {
    GC gc = XCreateGC(d_, w, 0, nullptr);
    XSetForeground(d_, gc, colour(rgb)->pixel);
    XFillRectangle(d_, w, gc, x, y, unsigned(std::max(0, width)), unsigned(std::max(0, height)));
    XFreeGC(d_, gc);
  }
  void text(XftDraw* draw, std::uint32_t rgb, int x, int baseline, const std::string& s) {
    if (!font_ || s.empty()) return;
    XftDrawStringUtf8(draw, colour(rgb), font_, x, baseline, reinterpret_cast<const FcChar8*>(s.data()),
                      int(s.size()));
  }
  // Makes the window but does not show it, so the caller can set its name and type first. With
  // `override_redirect` the window manager leaves it alone and it has a border of one pixel
  // outside width and height, which the menu's hit tests and the tooltip's clamp allow for. The
  // message box passes false and gets the window manager's frame.
  Window popup_window(int x, int y, int width, int height, bool override_redirect) {
    XSetWindowAttributes attrs{};
    attrs.override_redirect = override_redirect ? True : False;
    attrs.background_pixel = colour(kBackground)->pixel;
    attrs.border_pixel = colour(kBorder)->pixel;
    attrs.event_mask = ExposureMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask | KeyPressMask |
                       StructureNotifyMask | LeaveWindowMask;
    Window w = XCreateWindow(d_, root_, x, y, unsigned(width), unsigned(height), override_redirect ? 1 : 0,
                             CopyFromParent, InputOutput, CopyFromParent,
                             CWOverrideRedirect | CWBackPixel | CWBorderPixel | CWEventMask, &attrs);
    // A long because the property has format 32. bring_own_window_to_front() reads this property
    // to find a window's process.
    long pid = ::getpid();
    XChangeProperty(d_, w, XInternAtom(d_, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&pid), 1);
    XClassHint cls{const_cast<char*>("varopane-tray"), const_cast<char*>("VaroPane")};
    XSetClassHint(d_, w, &cls);
    return w;
  }
  // The callers set this before they map the window, as window managers read the type when it is
  // mapped.
  void set_window_type(Window w, const char* type) {
    Atom t = XInternAtom(d_, type, False);
    XChangeProperty(d_, w, XInternAtom(d_, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&t), 1);
  }
  // Focus and stacking belong to the window manager, so this only asks, by a message to the root
  // window on which it listens; the manager may refuse.
  void activate(Window w) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(d_, "_NET_ACTIVE_WINDOW", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = 2;  // a pager's request: the user asked for it
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d_, root_, False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  }
  std::pair<int, int> screen_size() const { return {DisplayWidth(d_, screen_), DisplayHeight(d_, screen_)}; }

  struct Menu;
  struct Box;

  WindowLoop& loop_;
  // Must stay declared before `d_`, which is initialised from it; members are initialised in the
  // order of their declaration.
  x11::DisplayPtr owner_;
  Display* d_;
  int screen_ = 0;
  Window root_ = 0;
  Visual* visual_ = nullptr;
  Colormap colormap_ = 0;
  Atom tray_selection_ = 0;
  Atom xsettings_selection_ = 0, xsettings_property_ = 0;
  Window xsettings_owner_ = 0;
  // Empty while no portal has given a usable answer; theme() then has the theme name to go by.
  std::optional<std::uint32_t> color_scheme_;
  std::optional<std::string> theme_name_;
  double scale_ = 1;
  XftFont* font_ = nullptr;
  std::map<std::uint32_t, XftColor> colours_;

  Handlers handlers_;
  std::deque<Deferred> deferred_;
  bool in_deferred_ = false;
  std::optional<std::pair<int, int>> menu_at_;

  std::optional<ShellIcon> icon_;
  Place place_ = Place::none;
  Window icon_window_ = 0, manager_ = 0;
  WindowId tip_timer_window_ = 0;  // the tooltip's timer (1) and the bus's (kBusTimer)
  static constexpr std::uint32_t kBusTimer = 2;
  bool pointer_on_icon_ = false;
  Window tip_ = 0;
  XftDraw* tip_draw_ = nullptr;

  // Null while there is no bus. The slots below belong to this connection and are dropped with it
  // in close_bus().
  sd_bus* bus_ = nullptr;
  sd_bus_slot* owner_slot_ = nullptr;
  sd_bus_slot* item_slot_ = nullptr;
  sd_bus_slot* setting_slot_ = nullptr;
  sd_bus_slot* read_slot_ = nullptr;
  // Not empty exactly while the name is owned on the bus; add_item() and remove_item() rely on
  // that.
  std::string item_name_;

  // These point at locals of track_menu() and message_box(), and are set only while those run.
  // `menu_` also keeps a second menu from opening; `box_` is the innermost box.
  Menu* menu_ = nullptr;
  Box* box_ = nullptr;
  // While a menu or a message box shows: where its window's events go.
  std::function<void(const XEvent&)> menu_open_, box_event_;
};

// sd-bus keeps a pointer to the table as long as the object is registered, so it has to be static.
// Properties marked CONST may be remembered by readers; the others may change.
const sd_bus_vtable* DesktopShell::item_vtable() {
  static const sd_bus_vtable table[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_PROPERTY("Category", "s", &DesktopShell::get_text, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("Id", "s", &DesktopShell::get_text, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("Title", "s", &DesktopShell::get_text, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("Status", "s", &DesktopShell::get_text, 0, 0),
      SD_BUS_PROPERTY("IconPixmap", "a(iiay)", &DesktopShell::get_pixmap, 0, 0),
      SD_BUS_PROPERTY("ToolTip", "(sa(iiay)ss)", &DesktopShell::get_tooltip, 0, 0),
      SD_BUS_PROPERTY("ItemIsMenu", "b", &DesktopShell::get_false, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_METHOD("ContextMenu", "ii", "", &DesktopShell::on_method, 0),
      SD_BUS_METHOD("Activate", "ii", "", &DesktopShell::on_method, 0),
      SD_BUS_METHOD("SecondaryActivate", "ii", "", &DesktopShell::on_method, 0),
      SD_BUS_METHOD("Scroll", "is", "", &DesktopShell::on_method, 0),
      SD_BUS_SIGNAL("NewIcon", "", 0),
      SD_BUS_SIGNAL("NewToolTip", "", 0),
      SD_BUS_SIGNAL("NewStatus", "s", 0),
      SD_BUS_VTABLE_END};
  return table;
}

// ---- the pop-up menu: one window per open level, the pointer and keyboard held while it shows

struct DesktopShell::Menu {
  // Points at an entry in the caller's list, which must therefore stay unchanged until
  // track_menu() returns. `top` is counted from inside the window's border.
  struct Row {
    const ShellMenuItem* item = nullptr;
    int top = 0, height = 0;
    // An entry with id 0 is shown greyed and cannot be chosen, since track_menu() answers 0 for no
    // choice.
    bool choosable() const {
      return (item->kind == ShellMenuItem::Kind::Item || item->kind == ShellMenuItem::Kind::Check) &&
             item->id != 0;
    }
  };
  // x and y are the outer corner on the screen, width and height leave out the border. `hover` is
  // the highlighted row, or -1 for none.
  struct Level {
    Window window = 0;
    XftDraw* draw = nullptr;
    int x = 0, y = 0, width = 0, height = 0;
    std::vector<Row> rows;
    int hover = -1;
  };
  // The index is the depth: 0 is the first menu, and the last level is the one that takes the
  // keys.
  std::vector<Level> levels;
  bool done = false;
  std::uint32_t chosen = 0;
  bool pressed_inside = false;
};

// Shows the menu and runs a nested loop until an entry is chosen or the menu is dismissed. Gives
// the entry's id, or 0 when nothing was chosen, the list was empty, a menu is already open or the
// loop is quitting.
std::uint32_t DesktopShell::track_menu(const std::vector<ShellMenuItem>& items) {
  if (menu_ || items.empty()) return 0;
  Menu menu;
  menu_ = &menu;
  const int pad = px(6), row_h = font_ ? font_->ascent + font_->descent + px(8) : px(24), sep_h = px(9);
  const int gutter = px(26), arrow = px(22);
  // Plain names, not a structured binding: the lambdas below capture them.
  const auto screen = screen_size();
  const int sw = screen.first, sh = screen.second;

  // `upward` puts the bottom of the window at y and not its top. `flip_x` is where the right edge
  // goes when the window would run off the screen on the right; for a submenu that is its parent's
  // left edge.
  auto open_level = [&](const std::vector<ShellMenuItem>& entries, int x, int y, bool upward, int flip_x) {
    Menu::Level level;
    int width = px(160), top = pad;
    for (const auto& e : entries) {
      Menu::Row row{&e, top, e.kind == ShellMenuItem::Kind::Separator ? sep_h : row_h};
      width = std::max(width, gutter + text_width(e.text) + arrow + px(12));
      level.rows.push_back(row);
      top += row.height;
    }
    level.width = width;
    level.height = top + pad;
    // On a screen 1920 wide, a first menu 160 wide at 1850 would end at 2010, so it moves to 1850
    // - 160 = 1690.
    level.x = x + width > sw ? std::max(0, flip_x - width) : x;
    level.y = upward ? y - level.height : y;
    // Without room above, an upward menu opens downward: at y 100 with height 300 the top would be
    // -200, so it becomes 100, as long as that leaves 300 below. A menu too tall for the screen
    // starts at its top edge.
    if (level.y < 0) level.y = upward ? std::min(y, sh - level.height) : 0;
    if (level.y + level.height > sh) level.y = std::max(0, sh - level.height);
    level.window = popup_window(level.x, level.y, level.width, level.height, true);
    set_window_type(level.window, "_NET_WM_WINDOW_TYPE_POPUP_MENU");
    set_names(level.window, "Varo Pane Host: menu");
    level.draw = XftDrawCreate(d_, level.window, visual_, colormap_);
    XMapRaised(d_, level.window);
    menu.levels.push_back(std::move(level));
  };
  // Keeps the first `depth` levels and closes those opened from them, deepest first; 0 closes the
  // whole menu.
  auto close_from = [&](std::size_t depth) {
    while (menu.levels.size() > depth) {
      auto& l = menu.levels.back();
      if (l.draw) XftDrawDestroy(l.draw);
      XDestroyWindow(d_, l.window);
      menu.levels.pop_back();
    }
  };

  int at_x = 0, at_y = 0;
  if (menu_at_) {
    std::tie(at_x, at_y) = *menu_at_;
  } else {
    Window r, c;
    int wx, wy;
    unsigned mask;
    XQueryPointer(d_, root_, &r, &c, &at_x, &at_y, &wx, &wy, &mask);
  }
  // Opens above the point, as suits a panel at the bottom; for one at the top edge open_level()
  // turns it downward.
  open_level(items, at_x, at_y, true, at_x);
  XSync(d_, False);
  // The pointer and the keyboard go to the menu while it shows; a tray that still holds the
  // button for a moment gives them up when it lets go.
  bool grabbed = false;
  // Up to 50 tries, 10 ms apart, so about half a second in which the loop stands still. After that
  // the menu goes on without the pointer grab.
  for (int i = 0; i < 50 && !grabbed; ++i) {
    grabbed =
        XGrabPointer(d_, menu.levels[0].window, True, ButtonPressMask | ButtonReleaseMask | PointerMotionMask,
                     GrabModeAsync, GrabModeAsync, 0, 0, CurrentTime) == GrabSuccess;
    if (!grabbed) ::usleep(10000);
  }
  XGrabKeyboard(d_, menu.levels[0].window, True, GrabModeAsync, GrabModeAsync, CurrentTime);
  XFlush(d_);

  // Catches the locals of this call by reference, so it must not outlive them; it is cleared right
  // after the nested loop.
  menu_open_ = [&, row_h](const XEvent& e) {
    // Works with screen coordinates, because under the grab an event may be reported to another
    // window than the one beneath the pointer. The search runs from the deepest level, as a
    // submenu may cover part of its parent, and the 2 counts both borders.
    auto level_at = [&](int rx, int ry) -> int {
      for (int i = int(menu.levels.size()) - 1; i >= 0; --i) {
        auto& l = menu.levels[std::size_t(i)];
        if (rx >= l.x && rx < l.x + l.width + 2 && ry >= l.y && ry < l.y + l.height + 2) return i;
      }
      return -1;
    };
    auto row_at = [&](const Menu::Level& l, int ry) -> int {
      // Takes off the window's corner and its border. With rows 24 high starting at 6 and 30, a
      // level at 100 and a pointer at 131, y is 30 and the second row is hit. The padding above
      // and below belongs to no row.
      int y = ry - l.y - 1;
      for (std::size_t i = 0; i < l.rows.size(); ++i)
        if (y >= l.rows[i].top && y < l.rows[i].top + l.rows[i].height) return int(i);
      return -1;
    };
    auto redraw = [&](Menu::Level& l) {
      fill(l.window, kBackground, 0, 0, l.width, l.height);
      for (std::size_t i = 0; i < l.rows.size(); ++i) {
        const auto& row = l.rows[i];
        const auto& item = *row.item;
        if (item.kind == ShellMenuItem::Kind::Separator) {
          fill(l.window, kLine, px(8), row.top + row.height / 2, l.width - px(16), std::max(1, px(1)));
          continue;
        }
        bool live = row.choosable() || item.kind == ShellMenuItem::Kind::Submenu;
        if (int(i) == l.hover && live) fill(l.window, kHover, px(2), row.top, l.width - px(4), row.height);
        // The baseline that centres the text: with a row 24 high, ascent 12 and descent 4 it is
        // (24 + 8) / 2 = 16, so the letters reach from 4 to 20.
        int base = row.top + (row.height + (font_ ? font_->ascent - font_->descent : 0)) / 2;
        std::uint32_t ink = live ? kText : kGreyed;
        if (item.kind == ShellMenuItem::Kind::Check && item.checked) text(l.draw, ink, px(8), base, "\u2713");
        text(l.draw, ink, gutter, base, item.text);
        if (item.kind == ShellMenuItem::Kind::Submenu) text(l.draw, ink, l.width - px(18), base, "\u25B8");
      }
    };
    // A greyed entry, a separator or a submenu leaves the menu open.
    auto choose_hover = [&](std::size_t depth) {
      auto& l = menu.levels[depth];
      if (l.hover < 0) return;
      const auto& row = l.rows[std::size_t(l.hover)];
      if (row.choosable()) {
        menu.chosen = row.item->id;
        menu.done = true;
      }
    };
    auto hover = [&](int depth, int row) {
      auto& l = menu.levels[std::size_t(depth)];
      bool opened_here = menu.levels.size() > std::size_t(depth) + 1;
      // The pointer sends many motions over one row. Nothing is done for them unless the row is a
      // submenu that is not open yet; without this test an open submenu would be closed and made
      // again at each motion.
      if (l.hover == row &&
          (opened_here || row < 0 || l.rows[std::size_t(row)].item->kind != ShellMenuItem::Kind::Submenu))
        return;
      l.hover = row;
      // Submenus of the former row go before the new row's opens, so at most one chain of levels
      // is up.
      close_from(std::size_t(depth) + 1);
      redraw(menu.levels[std::size_t(depth)]);
      if (row >= 0 && l.rows[std::size_t(row)].item->kind == ShellMenuItem::Kind::Submenu &&
          !l.rows[std::size_t(row)].item->items.empty()) {
        auto& here = menu.levels[std::size_t(depth)];
        // Adding a level can move the others in memory, so references into `levels`, such as
        // `here` and `l`, must not be used after this call.
        open_level(here.rows[std::size_t(row)].item->items, here.x + here.width,
                   here.y + here.rows[std::size_t(row)].top, false, here.x);
      }
    };
    switch (e.type) {
      case Expose:
        for (auto& l : menu.levels)
          if (l.window == e.xexpose.window && e.xexpose.count == 0) redraw(l);
        break;
      case MotionNotify: {
        int depth = level_at(e.xmotion.x_root, e.xmotion.y_root);
        // Outside the menu the highlight stays as it was. Over the padding the row is -1, which
        // clears the highlight and closes deeper levels.
        if (depth >= 0) hover(depth, row_at(menu.levels[std::size_t(depth)], e.xmotion.y_root));
        break;
      }
      case ButtonPress: {
        int depth = level_at(e.xbutton.x_root, e.xbutton.y_root);
        if (depth < 0)
          menu.done = true;  // a press elsewhere closes the menu
        else
          menu.pressed_inside = true;
        break;
      }
      case ButtonRelease: {
        int depth = level_at(e.xbutton.x_root, e.xbutton.y_root);
        if (depth < 0) break;
        // The row is taken from the release itself, so the entry under the pointer is chosen even
        // when no motion came before. hover() may open a submenu here; `depth` still names the
        // level released on.
        hover(depth, row_at(menu.levels[std::size_t(depth)], e.xbutton.y_root));
        choose_hover(std::size_t(depth));
        break;
      }
      case KeyPress: {
        // Index 0 gives the key without Shift, so a letter comes in lower case.
        KeySym key = XLookupKeysym(const_cast<XKeyEvent*>(&e.xkey), 0);
        // hover() and close_from() change the levels, so `l` must not be used after either.
        auto& l = menu.levels.back();
        int n = int(l.rows.size());
        if (key == XK_Escape) {
          if (menu.levels.size() > 1) {
            close_from(menu.levels.size() - 1);
          } else {
            menu.done = true;
          }
        } else if (key == XK_Return || key == XK_KP_Enter || key == XK_space) {
          choose_hover(menu.levels.size() - 1);
        } else if ((key == XK_Down || key == XK_Up) && n > 0) {
          int step = key == XK_Down ? 1 : -1;
          int at = l.hover;
          // At most n steps, so a menu without a live entry ends the search. Separators and greyed
          // entries are stepped over.
          for (int k = 0; k < n; ++k) {
            // Wraps at both ends. With five rows, Down from 4 gives (4 + 1 + 5) % 5 = 0. With no
            // highlight, Down starts from -1 and reaches 0, and Up starts from 5 and reaches 4.
            at = ((at < 0 ? (step > 0 ? -1 : n) : at) + step + n) % n;
            const auto& row = l.rows[std::size_t(at)];
            if (row.choosable() || row.item->kind == ShellMenuItem::Kind::Submenu) break;
          }
          l.hover = at;
          redraw(l);
        } else if (key == XK_Right && l.hover >= 0 &&
                   l.rows[std::size_t(l.hover)].item->kind == ShellMenuItem::Kind::Submenu) {
          int depth = int(menu.levels.size()) - 1;
          int row = l.hover;
          l.hover = -1;
          hover(depth, row);
        } else if (key == XK_Left && menu.levels.size() > 1) {
          close_from(menu.levels.size() - 1);
        } else if (key < 0x80 && std::isalnum(int(key))) {
          // A letter goes to the next entry that begins with it, and chooses it when no other
          // entry does, as in a menu without marked keys.
          auto starts = [&](const Menu::Row& row) {
            return (row.choosable() || row.item->kind == ShellMenuItem::Kind::Submenu) &&
                   !row.item->text.empty() &&
                   std::tolower(static_cast<unsigned char>(row.item->text[0])) == std::tolower(int(key));
          };
          int matches = int(std::count_if(l.rows.begin(), l.rows.end(), starts));
          // Starts after the highlighted row and comes to that row last: with five rows and row 3
          // highlighted the order is 4, 0, 1, 2, 3. Pressing the same letter again thus goes round
          // the entries that share it.
          for (int k = 1; k <= n && matches > 0; ++k) {
            int at = ((l.hover < 0 ? -1 : l.hover) + k + n) % n;
            if (!starts(l.rows[std::size_t(at)])) continue;
            const bool submenu = l.rows[std::size_t(at)].item->kind == ShellMenuItem::Kind::Submenu;
            if (matches == 1 && submenu) {  // opens it, its first entry ready for the arrows
              int depth = int(menu.levels.size()) - 1;
              l.hover = -1;
              hover(depth, at);
              break;
            }
            l.hover = at;
            redraw(l);
            if (matches == 1) choose_hover(menu.levels.size() - 1);
            break;
          }
        }
        break;
      }
      default:
        break;
    }
    (void)row_h;
  };

  // The lost connection is part of the condition because no further event would come to end the
  // menu.
  bool finished = loop_.run_until([&] { return menu.done || x11::connection_lost(d_); });
  menu_open_ = nullptr;
  // The grabs are given up and the requests flushed before the choice goes back, so that the
  // desktop can be used again whatever the caller does with it.
  XUngrabKeyboard(d_, CurrentTime);
  XUngrabPointer(d_, CurrentTime);
  close_from(0);
  XFlush(d_);
  menu_ = nullptr;
  return finished ? menu.chosen : 0;
}

// ---- the message box: a dialog with the warning, an OK button, and the keyboard's Return

struct DesktopShell::Box {
  Window window = 0;
  XftDraw* draw = nullptr;
  std::vector<std::string> lines;
  int width = 0, height = 0;
  int button_x = 0, button_y = 0, button_w = 0, button_h = 0;
  // A press began on the button and has not ended. Only a release on the button then closes the
  // box, so sliding off it takes the press back.
  bool pressed = false;
  bool done = false;
};

void DesktopShell::message_box(const std::string& message, const std::string& caption) {
  Box box;
  const int margin = px(20), icon = px(32), max_text = px(420),
            line_h = font_ ? font_->height + px(2) : px(18);
  // Words to lines within the width; a line break in the text starts a new line.
  std::string line;
  auto flush = [&] {
    box.lines.push_back(line);
    line.clear();
  };
  std::size_t i = 0;
  // Runs up to and including the text's end, so an empty message passes once, and the test after
  // the loop gives it one empty line. A line break at the very end adds no further line.
  while (i <= message.size()) {
    std::size_t end = message.find_first_of(" \n", i);
    if (end == std::string::npos) end = message.size();
    std::string word = message.substr(i, end - i);
    std::string joined = line.empty() ? word : line + " " + word;
    // A word wider than the limit gets a line of its own and is not cut; the box then grows, since
    // its width comes from the widest line.
    if (!line.empty() && text_width(joined) > max_text) {
      flush();
      line = word;
    } else {
      line = joined;
    }
    if (end < message.size() && message[end] == '\n') flush();
    i = end + 1;
  }
  if (!line.empty() || box.lines.empty()) flush();
  int text_w = 0;
  for (const auto& l : box.lines) text_w = std::max(text_w, text_width(l));
  box.button_w = std::max(px(88), text_width("OK") + px(32));
  box.button_h = px(30);
  // The margins stand left of the sign, between sign and text, and at the right. At scale 1 a text
  // of 200 gives 60 + 32 + 200 = 292, which is raised to 300.
  box.width = std::max(margin * 3 + icon + text_w, px(300));
  int text_h = int(box.lines.size()) * line_h;
  box.height = margin + std::max(icon, text_h) + margin + box.button_h + margin;
  box.button_x = box.width - margin - box.button_w;
  box.button_y = box.height - margin - box.button_h;
  auto [sw, sh] = screen_size();
  box.window = popup_window((sw - box.width) / 2, (sh - box.height) / 2, box.width, box.height, false);
  set_names(box.window, caption);
  set_window_type(box.window, "_NET_WM_WINDOW_TYPE_DIALOG");
  // Written as a property, which counts only before the window is mapped; for a mapped window the
  // state has to be asked for by a message.
  Atom above = XInternAtom(d_, "_NET_WM_STATE_ABOVE", False);
  XChangeProperty(d_, box.window, XInternAtom(d_, "_NET_WM_STATE", False), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&above), 1);
  // With this the close box sends a message, which ends the dialog. Without it a window manager
  // may close the whole X connection, and the tray icon with it.
  Atom wm_delete = XInternAtom(d_, "WM_DELETE_WINDOW", False);
  XSetWMProtocols(d_, box.window, &wm_delete, 1);
  XSizeHints hints{};
  hints.flags = PPosition | PMinSize | PMaxSize;
  hints.x = (sw - box.width) / 2;
  hints.y = (sh - box.height) / 2;
  // Least and greatest size are equal, so the window cannot be resized; the layout above is worked
  // out once.
  hints.min_width = hints.max_width = box.width;
  hints.min_height = hints.max_height = box.height;
  XSetWMNormalHints(d_, box.window, &hints);
  XWMHints wm{};
  wm.flags = InputHint;
  // Lets the window manager give the box the keyboard, without which Return and Escape would not
  // reach it.
  wm.input = True;
  XSetWMHints(d_, box.window, &wm);
  box.draw = XftDrawCreate(d_, box.window, visual_, colormap_);
  XMapRaised(d_, box.window);
  activate(box.window);
  XFlush(d_);

  auto redraw = [&] {
    fill(box.window, kBackground, 0, 0, box.width, box.height);
    // The warning sign: an amber disc with an exclamation mark.
    GC gc = XCreateGC(d_, box.window, 0, nullptr);
    XSetForeground(d_, gc, colour(kWarning)->pixel);
    // Angles are in 64ths of a degree, so this is the full circle.
    XFillArc(d_, box.window, gc, margin, margin, unsigned(icon), unsigned(icon), 0, 360 * 64);
    XFreeGC(d_, gc);
    int mark = text_width("!");
    text(box.draw, 0xFFFFFF, margin + (icon - mark) / 2,
         margin + icon / 2 + (font_ ? font_->ascent / 2 - 1 : 5), "!");
    int y = margin + (font_ ? font_->ascent : 12);
    for (const auto& l : box.lines) {
      text(box.draw, kText, margin * 2 + icon, y, l);
      y += line_h;
    }
    // The button's edge is a rectangle one pixel larger on each side, which the next fill covers
    // except for its rim.
    fill(box.window, kBorder, box.button_x - 1, box.button_y - 1, box.button_w + 2, box.button_h + 2);
    fill(box.window, box.pressed ? kHover : kButton, box.button_x, box.button_y, box.button_w, box.button_h);
    int label = text_width("OK");
    text(box.draw, kText, box.button_x + (box.button_w - label) / 2,
         box.button_y + (box.button_h + (font_ ? font_->ascent - font_->descent : 0)) / 2, "OK");
  };
  auto on_button = [&](int x, int y) {
    return x >= box.button_x && x < box.button_x + box.button_w && y >= box.button_y &&
           y < box.button_y + box.button_h;
  };
  // A box shown while another is up (an answer handled in this one's loop) takes the events for
  // its time and gives them back.
  Box* outer = box_;
  // Taken out before the new function is stored. Boxes can nest to any depth this way, as each one
  // keeps the function it displaced.
  auto outer_event = std::move(box_event_);
  box_ = &box;
  box_event_ = [&](const XEvent& e) {
    if (e.xany.window != box.window) return;
    switch (e.type) {
      case Expose:
        if (e.xexpose.count == 0) redraw();
        break;
      case ButtonPress:
        if (e.xbutton.button == 1 && on_button(e.xbutton.x, e.xbutton.y)) {
          box.pressed = true;
          redraw();
        }
        break;
      case ButtonRelease:
        if (e.xbutton.button == 1 && box.pressed) {
          box.pressed = false;
          redraw();
          if (on_button(e.xbutton.x, e.xbutton.y)) box.done = true;
        }
        break;
      case KeyPress: {
        KeySym key = XLookupKeysym(const_cast<XKeyEvent*>(&e.xkey), 0);
        if (key == XK_Return || key == XK_KP_Enter || key == XK_Escape || key == XK_space) box.done = true;
        break;
      }
      case ClientMessage:
        if (Atom(e.xclient.data.l[0]) == wm_delete) box.done = true;
        break;
      default:
        break;
    }
  };
  // Also ends when the loop quits or the server is gone; the caller gets no answer, so the reasons
  // need no telling apart.
  loop_.run_until([&] { return box.done || x11::connection_lost(d_); });
  // Put back before `box` goes out of scope, because the function set above refers to it.
  box_event_ = std::move(outer_event);
  box_ = outer;
  if (box.draw) XftDrawDestroy(box.draw);
  XDestroyWindow(d_, box.window);
  XFlush(d_);
}

// ---- finding a window of this program through the window manager's list

bool DesktopShell::bring_own_window_to_front(const std::string& title) {
  std::error_code ec;
  // A title alone could belong to some other program, so the program file behind the window is
  // compared with this one's. If our own cannot be read, nothing is searched.
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return false;
  // Reads a property as a list of numbers, up to 4096, which Xlib hands over as longs. A missing
  // property, another format or a window that has just closed gives an empty list.
  auto cardinals = [&](Window w, const char* name, Atom type) {
    std::vector<unsigned long> out;
    Atom actual;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    x11::clear_error();
    if (XGetWindowProperty(d_, w, XInternAtom(d_, name, False), 0, 4096, False, type, &actual, &format,
                           &count, &after, &data) == Success &&
        data && format == 32) {
      auto* v = reinterpret_cast<unsigned long*>(data);
      out.assign(v, v + count);
    }
    if (data) XFree(data);
    return out;
  };
  auto utf8 = [&](Window w, const char* name) {
    std::string out;
    Atom actual;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    x11::clear_error();
    if (XGetWindowProperty(d_, w, XInternAtom(d_, name, False), 0, 1024, False,
                           XInternAtom(d_, "UTF8_STRING", False), &actual, &format, &count, &after,
                           &data) == Success &&
        data && format == 8)
      out.assign(reinterpret_cast<char*>(data), count);
    if (data) XFree(data);
    return out;
  };
  const Atom hidden = XInternAtom(d_, "_NET_WM_STATE_HIDDEN", False);
  for (unsigned long w : cardinals(root_, "_NET_CLIENT_LIST", XA_WINDOW)) {
    std::string name = utf8(Window(w), "_NET_WM_NAME");
    if (name.empty()) {
      char* plain = nullptr;
      if (XFetchName(d_, Window(w), &plain) && plain) name = plain;
      if (plain) XFree(plain);
    }
    if (name != title) continue;
    XWindowAttributes a{};
    x11::clear_error();
    if (!XGetWindowAttributes(d_, Window(w), &a) || x11::last_error()) continue;
    // Many window managers unmap a minimised window, so being unmapped does not rule it out. An
    // unmapped window without the hidden state is one its program does not show, and is passed
    // over.
    auto states = cardinals(Window(w), "_NET_WM_STATE", XA_ATOM);
    bool minimised = std::find(states.begin(), states.end(), hidden) != states.end();
    if (a.map_state != IsViewable && !minimised) continue;
    auto pid = cardinals(Window(w), "_NET_WM_PID", XA_CARDINAL);
    if (pid.empty() || pid[0] == 0) continue;
    // Fails when the process has ended or belongs to another user; the search then goes on with
    // the next window.
    auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid[0]) + "/exe", ec);
    if (ec || exe != self) continue;
    // The window manager restores a minimised window that is activated.
    activate(Window(w));
    XFlush(d_);
    // Says that such a window was found and the request sent, not that the window manager followed
    // it.
    return true;
  }
  return false;
}

// ---- X events

void DesktopShell::handle(XEvent& e) {
  // Stands first so that a change of theme is noticed while a menu or a box is up. The root's
  // MANAGER message names the selection taken, which tells a settings manager from a system tray.
  if ((e.type == ClientMessage && e.xclient.window == root_ &&
       e.xclient.message_type == XInternAtom(d_, "MANAGER", False) &&
       Atom(e.xclient.data.l[1]) == xsettings_selection_) ||
      (e.type == DestroyNotify && xsettings_owner_ && e.xdestroywindow.window == xsettings_owner_) ||
      (e.type == PropertyNotify && xsettings_owner_ && e.xproperty.window == xsettings_owner_ &&
       e.xproperty.atom == xsettings_property_)) {
    // A settings manager started, ended or changed its settings.
    read_xsettings();
    return;
  }
  // With the grabs in place input goes to the menu whatever window it names, ahead of a box
  // beneath. An Expose of the docked icon is let through, so that the icon is still drawn.
  if (menu_open_ && (e.type == MotionNotify || e.type == ButtonPress || e.type == ButtonRelease ||
                     e.type == KeyPress || (e.type == Expose && e.xany.window != icon_window_))) {
    menu_open_(e);
    return;
  }
  if (box_event_ && box_ && e.xany.window == box_->window) {
    box_event_(e);
    return;
  }
  if (box_ && e.xany.window != icon_window_ && e.xany.window != root_ && e.xany.window != manager_)
    return;  // an outer box takes no input while an inner one is up
  if (e.type == ClientMessage && e.xclient.window == root_ &&
      e.xclient.message_type == XInternAtom(d_, "MANAGER", False) &&
      Atom(e.xclient.data.l[1]) == tray_selection_) {
    // A system tray started: an icon not shown elsewhere goes there.
    if (place_ != Place::item) {
      // A new owner of the selection means the old tray no longer holds the icon, so its window is
      // given up and a new one docked through add_icon().
      if (place_ == Place::docked) undock();
      place_ = Place::none;
      deferred_.push_back({Deferred::Kind::taskbar_created});
    }
    return;
  }
  if (e.type == DestroyNotify && manager_ && e.xdestroywindow.window == manager_) {
    // The tray is gone; the server handed our icon back to the root window, where it must not
    // show. A tray that starts again gets it anew.
    undock();
    if (place_ == Place::docked) place_ = Place::none;
    return;
  }
  if (tip_ && e.xany.window == tip_) {
    if (e.type == Expose && e.xexpose.count == 0) draw_tip();
    return;
  }
  if (e.xany.window != icon_window_ || !icon_window_) return;
  switch (e.type) {
    case Expose:
      if (e.xexpose.count == 0) draw_icon();
      break;
    // The tray sets the size after docking, and picture_for() may pick another picture for it.
    case ConfigureNotify:
    case MapNotify:
      draw_icon();
      break;
    case ReparentNotify:
      // The window starts as a child of the root and the tray takes it from there; coming back
      // means the tray let it go. Left mapped, it would stand on the desktop as a small window of
      // its own.
      if (e.xreparent.parent == root_ && place_ == Place::docked) {
        // Given back without the tray ending (it dropped the icon): not shown any more.
        XUnmapWindow(d_, icon_window_);
      }
      break;
    case EnterNotify:
      pointer_on_icon_ = true;
      // The pointer has to rest 600 ms. Leaving or pressing before that kills the timer, so
      // passing over the icon shows nothing.
      loop_.set_timer(tip_timer_window_, 1, std::chrono::milliseconds(600));
      break;
    case LeaveNotify:
      pointer_on_icon_ = false;
      loop_.kill_timer(tip_timer_window_, 1);
      hide_tip();
      break;
    case ButtonPress:
      loop_.kill_timer(tip_timer_window_, 1);
      hide_tip();
      break;
    case ButtonRelease:
      // The menu opens on the right button's release, as a context menu does; the left button
      // selects.
      if (e.xbutton.button == 3)
        deferred_.push_back({Deferred::Kind::icon, IconEvent::ContextMenu, std::nullopt});
      if (e.xbutton.button == 1) deferred_.push_back({Deferred::Kind::icon, IconEvent::Select, std::nullopt});
      break;
    default:
      break;
  }
}

// The shell of a tray without a display.
class ConsoleShell final : public TrayShell {
 public:
  void set_handlers(Handlers) override {}
  // Says that the icon found no place, so nothing is ever shown and no handler is called. Menus
  // answer 0, and a message goes to the error stream in place of a box.
  bool add_icon(const ShellIcon&) override { return false; }
  void modify_icon(const ShellIcon&) override {}
  void delete_icon() override {}
  std::uint32_t track_menu(const std::vector<ShellMenuItem>&) override { return 0; }
  void message_box(const std::string& text, const std::string& caption) override {
    std::cerr << caption << ": " << text << std::endl;
  }
  bool bring_own_window_to_front(const std::string&) override { return false; }
  DesktopTheme theme() override { return {}; }
};

}  // namespace

// The shell keeps a reference to the loop and uses it in its destructor, so the loop must outlive
// it. The display passes into the shell's ownership; when none can be opened, the error goes to
// the caller unchanged.
varo::Result<std::unique_ptr<TrayShell>> open_desktop_tray_shell(WindowLoop& loop) {
  auto display = x11::open_display("");
  if (!display) return varo::fail(display.error());
  std::unique_ptr<TrayShell> shell = std::make_unique<DesktopShell>(loop, std::move(*display));
  return shell;
}

std::unique_ptr<TrayShell> make_console_tray_shell() {
  return std::make_unique<ConsoleShell>();
}

}  // namespace varoplatform
