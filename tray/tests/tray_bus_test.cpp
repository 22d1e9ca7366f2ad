// The tray's icon as a StatusNotifierItem: a private session bus (dbus-daemon) with a watcher of
// the test's own, the tray program registering its item there, the item's tooltip and pictures
// read over the bus, and its menu opened by the watcher's side as a desktop's panel does.
#include <systemd/sd-bus.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "test_fonts.h"
#include "testkit/env.h"
#include "testkit/host_process.h"
#include "testkit/testkit.h"
#include "tray/tray_draw.h"
#include "x11_screen.h"

// Last: Xlib's macros (Status, None, Bool) would otherwise rename words in the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace varopane::tray {
namespace {

using namespace std::chrono_literals;
using varo::testkit::run_command;

sd_bus* connect_to(const std::string& address) {
  sd_bus* bus = nullptr;
  if (sd_bus_new(&bus) < 0) return nullptr;
  sd_bus_set_address(bus, address.c_str());
  sd_bus_set_bus_client(bus, 1);
  if (sd_bus_start(bus) < 0) {
    sd_bus_unref(bus);
    return nullptr;
  }
  return bus;
}

// A connection of the test's own to a private bus, closed when it goes (none when it did not
// connect).
struct BusClient {
  explicit BusClient(const std::string& address) : bus(connect_to(address)) {}
  BusClient(const BusClient&) = delete;
  BusClient& operator=(const BusClient&) = delete;
  ~BusClient() { sd_bus_flush_close_unref(bus); }
  sd_bus* bus;
};

// A service of the test's own on a private bus: one object under one well-known name, answered
// on a thread of its own, which holds `mutex_` while it handles a call. A service calls serve()
// last in its constructor, once what its calls read is set, and stop() first in its destructor,
// before what they touch goes.
class BusService {
 public:
  BusService(const BusService&) = delete;
  BusService& operator=(const BusService&) = delete;
  // The name is given back and the broker has said so before the connection closes: the broker
  // frees the name of a closed connection only when it notices, and a service started right
  // after would find the name still taken.
  ~BusService() {
    stop();
    sd_bus_slot_unref(slot_);
    if (ok_) sd_bus_release_name(bus_, name_.c_str());
    sd_bus_flush_close_unref(bus_);
  }
  bool ok() const { return ok_; }

 protected:
  explicit BusService(const std::string& address) : bus_(connect_to(address)) {}

  // The table's calls get `self`, the service itself.
  void serve(const char* path, const char* interface, const sd_bus_vtable* table, const char* name,
             void* self) {
    if (!bus_) return;
    name_ = name;
    ok_ = sd_bus_add_object_vtable(bus_, &slot_, path, interface, table, self) >= 0 &&
          sd_bus_request_name(bus_, name, 0) >= 0;
    thread_ = std::thread([this] {
      while (!stop_) {
        int r = 0;
        {
          std::lock_guard lock(mutex_);
          r = sd_bus_process(bus_, nullptr);
        }
        if (r == 0) sd_bus_wait(bus_, 50000);
        if (r < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));  // the bus is gone
      }
    });
  }

  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  sd_bus* bus_ = nullptr;
  std::mutex mutex_;

 private:
  sd_bus_slot* slot_ = nullptr;
  bool ok_ = false;
  std::string name_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The desktop's side of StatusNotifierItem, as small as a test needs: it owns the watcher's
// name and keeps the items that register, on a thread of its own.
class Watcher final : public BusService {
 public:
  explicit Watcher(const std::string& address) : BusService(address) {
    static const sd_bus_vtable table[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("RegisterStatusNotifierItem", "s", "", &Watcher::on_register, 0),
        SD_BUS_METHOD("RegisterStatusNotifierHost", "s", "", &Watcher::on_host, 0),
        SD_BUS_PROPERTY("IsStatusNotifierHostRegistered", "b", &Watcher::get_true, 0,
                        SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("ProtocolVersion", "i", &Watcher::get_version, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_VTABLE_END};
    serve("/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher", table, "org.kde.StatusNotifierWatcher",
          this);
  }
  ~Watcher() { stop(); }
  std::vector<std::string> items() {
    std::lock_guard lock(mutex_);
    return items_;
  }

 private:
  static int on_register(sd_bus_message* m, void* self_, sd_bus_error*) {
    auto* self = static_cast<Watcher*>(self_);
    const char* service = nullptr;
    sd_bus_message_read(m, "s", &service);
    self->items_.push_back(service ? service : "");
    return sd_bus_reply_method_return(m, "");
  }
  static int on_host(sd_bus_message* m, void*, sd_bus_error*) { return sd_bus_reply_method_return(m, ""); }
  static int get_true(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                      sd_bus_error*) {
    return sd_bus_message_append(reply, "b", 1);
  }
  static int get_version(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                         sd_bus_error*) {
    return sd_bus_message_append(reply, "i", 0);
  }

  std::vector<std::string> items_;
};

// The desktop portal's Settings as far as the tray reads them: Read answers the appearance's
// color-scheme as the portal does (a variant in a variant), and `change` says a new one with the
// SettingChanged signal.
class Portal final : public BusService {
 public:
  Portal(const std::string& address, std::uint32_t scheme) : BusService(address), scheme_(scheme) {
    static const sd_bus_vtable table[] = {
        SD_BUS_VTABLE_START(0), SD_BUS_METHOD("Read", "ss", "v", &Portal::on_read, 0), SD_BUS_VTABLE_END};
    serve("/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings", table,
          "org.freedesktop.portal.Desktop", this);
  }
  ~Portal() { stop(); }
  int reads() const { return reads_; }
  void change(std::uint32_t scheme) {
    std::lock_guard lock(mutex_);
    scheme_ = scheme;
    sd_bus_emit_signal(bus_, "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings", "SettingChanged",
                       "ssv", "org.freedesktop.appearance", "color-scheme", "u", scheme);
    sd_bus_flush(bus_);
  }

 private:
  static int on_read(sd_bus_message* m, void* self_, sd_bus_error* error) {
    auto* self = static_cast<Portal*>(self_);
    const char *ns = nullptr, *key = nullptr;
    sd_bus_message_read(m, "ss", &ns, &key);
    ++self->reads_;
    if (!ns || !key || std::string(ns) != "org.freedesktop.appearance" || std::string(key) != "color-scheme")
      return sd_bus_error_set(error, "org.freedesktop.portal.Error.NotFound", "Requested setting not found");
    sd_bus_message* reply = nullptr;
    int rc = sd_bus_message_new_method_return(m, &reply);
    if (rc >= 0) rc = sd_bus_message_open_container(reply, 'v', "v");
    if (rc >= 0) rc = sd_bus_message_append(reply, "v", "u", self->scheme_);
    if (rc >= 0) rc = sd_bus_message_close_container(reply);
    if (rc >= 0) rc = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return rc;
  }

  std::uint32_t scheme_ = 0;
  std::atomic<int> reads_{0};
};

// A session bus of the test's own.
struct PrivateBus {
  PrivateBus() {
    address = "unix:path=" + (dir / "bus").string();
    start();
  }
  // A bus (again) at the same address.
  void start() {
    daemon.reset();
    std::filesystem::remove(dir / "bus");
    daemon = std::make_unique<varo::testkit::Child>(
        std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--nopidfile",
                                 "--address=" + address},
        dir / "dbus.log");
    // The socket's file is there from its bind, before the daemon listens: started once it
    // takes a connection.
    started = varo::testkit::wait_until([&] {
      if (!daemon->running()) return false;
      sd_bus* probe = connect_to(address);
      sd_bus_flush_close_unref(probe);
      return probe != nullptr;
    });
  }
  varo::testkit::TempDir dir;
  std::string address;
  std::unique_ptr<varo::testkit::Child> daemon;
  bool started = false;
};

struct Tooltip {
  std::string title;
  int pictures = 0;
};

std::optional<Tooltip> read_tooltip(sd_bus* bus, const std::string& item) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  std::optional<Tooltip> out;
  if (sd_bus_get_property(bus, item.c_str(), "/StatusNotifierItem", "org.kde.StatusNotifierItem", "ToolTip",
                          &error, &reply, "(sa(iiay)ss)") >= 0) {
    const char *name = nullptr, *title = nullptr, *text = nullptr;
    Tooltip t;
    if (sd_bus_message_enter_container(reply, 'r', "sa(iiay)ss") >= 0 &&
        sd_bus_message_read(reply, "s", &name) >= 0 &&
        sd_bus_message_enter_container(reply, 'a', "(iiay)") >= 0) {
      while (sd_bus_message_skip(reply, "(iiay)") > 0) ++t.pictures;
      sd_bus_message_exit_container(reply);
      if (sd_bus_message_read(reply, "ss", &title, &text) >= 0) {
        t.title = title;
        out = t;
      }
    }
  }
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  return out;
}

// The item's pictures: side and how many of its pixels are not fully transparent.
std::vector<std::pair<int, int>> read_pixmaps(sd_bus* bus, const std::string& item) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  std::vector<std::pair<int, int>> out;
  if (sd_bus_get_property(bus, item.c_str(), "/StatusNotifierItem", "org.kde.StatusNotifierItem",
                          "IconPixmap", &error, &reply, "a(iiay)") >= 0 &&
      sd_bus_message_enter_container(reply, 'a', "(iiay)") >= 0) {
    while (sd_bus_message_enter_container(reply, 'r', "iiay") > 0) {
      int w = 0, h = 0;
      const void* data = nullptr;
      std::size_t size = 0;
      sd_bus_message_read(reply, "ii", &w, &h);
      sd_bus_message_read_array(reply, 'y', &data, &size);
      int seen = 0;
      if (w == h && size == std::size_t(w) * h * 4)
        for (std::size_t i = 0; i < size; i += 4)
          seen += static_cast<const std::uint8_t*>(data)[i] != 0;  // alpha first
      out.emplace_back(w == h && size == std::size_t(w) * h * 4 ? w : -1, seen);
      sd_bus_message_exit_container(reply);
    }
  }
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  return out;
}

// The colour of the item's first picture where it is most opaque (0xRRGGBB); none without one.
std::optional<std::uint32_t> icon_colour(sd_bus* bus, const std::string& item) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  std::optional<std::uint32_t> out;
  if (sd_bus_get_property(bus, item.c_str(), "/StatusNotifierItem", "org.kde.StatusNotifierItem", "IconPixmap",
                          &error, &reply, "a(iiay)") >= 0 &&
      sd_bus_message_enter_container(reply, 'a', "(iiay)") >= 0 &&
      sd_bus_message_enter_container(reply, 'r', "iiay") > 0) {
    int w = 0, h = 0;
    const void* data = nullptr;
    std::size_t size = 0;
    sd_bus_message_read(reply, "ii", &w, &h);
    sd_bus_message_read_array(reply, 'y', &data, &size);
    const auto* argb = static_cast<const std::uint8_t*>(data);
    std::size_t best = 0;
    for (std::size_t i = 0; i + 3 < size; i += 4)
      if (argb[i] > argb[best]) best = i;
    if (size >= 4) out = std::uint32_t(argb[best + 1]) << 16 | std::uint32_t(argb[best + 2]) << 8 | argb[best + 3];
  }
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  return out;
}

// A pane's background: a pixel just inside its lower left corner, where nothing is written.
std::optional<std::uint32_t> pane_background(const std::string& display, const std::string& name) {
  auto pane = test::named(display, name);
  if (!pane) return std::nullopt;
  test::Geometry g;
  auto px = test::pixels(display, pane->id, &g);
  if (px.empty() || g.width < 4 || g.height < 4) return std::nullopt;
  return px[std::size_t(g.height - 3) * std::size_t(g.width) + 3];
}

// What the pane asks of the window manager's frame: "dark" or "light".
std::string frame_variant(const std::string& display, const std::string& name) {
  auto pane = test::named(display, name);
  if (!pane) return "";
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return "";
  std::string out;
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, Window(pane->id), XInternAtom(d, "_GTK_THEME_VARIANT", False), 0, 64, False,
                         AnyPropertyType, &type, &format, &count, &after, &data) == Success &&
      data && format == 8)
    out.assign(reinterpret_cast<char*>(data), count);
  if (data) XFree(data);
  XCloseDisplay(d);
  return out;
}

bool name_has_owner(sd_bus* bus, const std::string& name) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int has = 0;
  if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "NameHasOwner", &error, &reply, "s", name.c_str()) >= 0)
    sd_bus_message_read(reply, "b", &has);
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  return has != 0;
}

// With a watcher on the session bus the icon is a StatusNotifierItem (and not docked in an
// XEmbed tray, though one runs too): it registers, its tooltip and pictures are there to read,
// the panel's ContextMenu opens the tray's own menu where the panel asked, and choosing "Close
// This Icon" ends the tray and takes the item off the bus.
TEST(TrayOnSessionBus, TheItemRegistersAndItsMenuOpensWhereThePanelAsks) {
  if (!varo::testkit::have_program("dbus-daemon"))
    GTEST_SKIP() << "no dbus-daemon (scripts/install-deps installs it)";
  test::ManagedScreen screen;
  ASSERT_TRUE(screen.start(800, 600, true)) << screen.why;
  const std::string display = screen.x->display();
  PrivateBus bus;
  ASSERT_TRUE(bus.started) << varo::testkit::read_file(bus.dir / "dbus.log");
  Watcher watcher(bus.address);
  ASSERT_TRUE(watcher.ok());

  varo::testkit::TempDir dir;
  varo::testkit::Child host({"sleep", "600"});
  varo::testkit::Child tray({varo::testkit::program, "tray", "--pipe", "VaroPaneHost-5eed", "--host-pid",
                             std::to_string(host.pid())},
                            dir / "tray.log",
                            {"DISPLAY=" + display, "XDG_RUNTIME_DIR=" + dir.path().string(),
                             "DBUS_SESSION_BUS_ADDRESS=" + bus.address,
                             "LSAN_OPTIONS=suppressions=" + std::string(VARO_SOURCE_DIR) +
                                 "/tray/tests/lsan-fonts.supp:print_suppressions=0"});
  ASSERT_TRUE(varo::testkit::wait_until([&] { return !watcher.items().empty(); }))
      << varo::testkit::read_file(dir / "tray.log");
  const std::string item = watcher.items().front();
  EXPECT_EQ(item, "org.kde.StatusNotifierItem-" + std::to_string(tray.pid()) + "-1");

  BusClient connection(bus.address);
  sd_bus* client = connection.bus;
  ASSERT_NE(client, nullptr);
  auto tip = read_tooltip(client, item);
  ASSERT_TRUE(tip);
  EXPECT_EQ(tip->title, "Varo Pane Host: not running");
  EXPECT_GT(tip->pictures, 0);
  auto pictures = read_pixmaps(client, item);
  ASSERT_FALSE(pictures.empty());
  bool has_22 = false;
  for (auto [side, seen] : pictures) {
    EXPECT_GT(side, 0) << "a picture whose bytes are not its side squared by four";
    EXPECT_GT(seen, side) << "an empty picture of " << side;
    has_22 = has_22 || side == 22;
  }
  EXPECT_TRUE(has_22) << "no picture the size of a panel's icon";
  EXPECT_FALSE(test::docked_icon(display)) << "the icon shows twice";

  sd_bus_error error = SD_BUS_ERROR_NULL;
  ASSERT_GE(sd_bus_call_method(client, item.c_str(), "/StatusNotifierItem", "org.kde.StatusNotifierItem",
                               "ContextMenu", &error, nullptr, "ii", 300, 400),
            0)
      << (error.message ? error.message : "");
  sd_bus_error_free(&error);
  std::optional<test::Found> menu;
  ASSERT_TRUE(varo::testkit::wait_until(
      [&] { return (menu = test::drawn_menu(display)).has_value(); }));
  EXPECT_NEAR(menu->g.x, 300, 2) << "at the panel's point";
  EXPECT_NEAR(menu->g.y + menu->g.height, 400, 2) << "above the panel's point";
  test::keep_screenshot(display, 0, std::string(VARO_BINARY_DIR) + "/tray-item-menu.png");
  ASSERT_EQ(run_command("xdotool key c").code, 0);
  auto ended = tray.wait(10s);
  ASSERT_TRUE(ended.has_value()) << "Close This Icon did not close the tray";
  EXPECT_EQ(*ended, 0);
  EXPECT_FALSE(name_has_owner(client, item));
}

// A desktop whose portal says it prefers dark: the status pane is drawn dark, its frame asked
// dark, the icon white; the portal's SettingChanged to light turns the pane light and the icon
// dark grey without a restart.
TEST(TrayOnSessionBus, ThePortalsColourSchemeDrawsThePanesAndIconAndIsFollowed) {
  if (!varo::testkit::have_program("dbus-daemon")) GTEST_SKIP() << "no dbus-daemon (scripts/install-deps installs it)";
  test::ManagedScreen screen;
  ASSERT_TRUE(screen.start(900, 700)) << screen.why;
  const std::string display = screen.x->display();
  PrivateBus bus;
  ASSERT_TRUE(bus.started) << varo::testkit::read_file(bus.dir / "dbus.log");
  Watcher watcher(bus.address);
  ASSERT_TRUE(watcher.ok());
  Portal portal(bus.address, 1);
  ASSERT_TRUE(portal.ok());

  varo::testkit::TempDir dir;
  varo::testkit::Child host({"sleep", "600"});
  varo::testkit::Child tray(
      {varo::testkit::program, "tray", "--pipe", "VaroPaneHost-5eed", "--host-pid", std::to_string(host.pid())},
      dir / "tray.log",
      {"DISPLAY=" + display, "XDG_RUNTIME_DIR=" + dir.path().string(), "DBUS_SESSION_BUS_ADDRESS=" + bus.address,
       "FONTCONFIG_FILE=" + test::fonts_conf(),
       "LSAN_OPTIONS=suppressions=" + std::string(VARO_SOURCE_DIR) + "/tray/tests/lsan-fonts.supp:print_suppressions=0"});
  ASSERT_TRUE(varo::testkit::wait_until([&] { return !watcher.items().empty(); }))
      << varo::testkit::read_file(dir / "tray.log");
  const std::string item = watcher.items().front();
  BusClient connection(bus.address);
  sd_bus* client = connection.bus;
  ASSERT_NE(client, nullptr);
  EXPECT_TRUE(varo::testkit::wait_until([&] { return icon_colour(client, item) == 0xFFFFFFu; }));
  EXPECT_EQ(portal.reads(), 1);

  // The status pane from the menu ("Status Window…" by its first letter).
  ASSERT_GE(sd_bus_call_method(client, item.c_str(), "/StatusNotifierItem", "org.kde.StatusNotifierItem",
                               "ContextMenu", nullptr, nullptr, "ii", 450, 650),
            0);
  ASSERT_TRUE(varo::testkit::wait_until([&] { return test::drawn_menu(display).has_value(); }));
  ASSERT_EQ(run_command("xdotool key s").code, 0);
  const std::uint32_t dark = draw::palette(true).colour[0], light = draw::palette(false).colour[0];
  ASSERT_NE(dark, light);
  ASSERT_TRUE(varo::testkit::wait_until([&] { return pane_background(display, "Varo Pane Host") == dark; }))
      << "the status pane is not dark: " << std::hex << pane_background(display, "Varo Pane Host").value_or(0);
  EXPECT_EQ(frame_variant(display, "Varo Pane Host"), "dark");
  std::this_thread::sleep_for(300ms);  // drawn
  test::keep_screenshot(display, test::named(display, "Varo Pane Host")->id,
                        std::string(VARO_BINARY_DIR) + "/tray-dark-status.png");

  portal.change(2);
  EXPECT_TRUE(varo::testkit::wait_until([&] { return pane_background(display, "Varo Pane Host") == light; }))
      << "the pane did not follow the portal";
  EXPECT_EQ(frame_variant(display, "Varo Pane Host"), "light");
  EXPECT_TRUE(varo::testkit::wait_until([&] { return icon_colour(client, item) == 0x202020u; }))
      << "the icon did not follow the portal";
  EXPECT_EQ(portal.reads(), 1) << "the signal's value is used as it comes";
  EXPECT_TRUE(tray.running());
}

// The icon follows the watcher: to the XEmbed tray that runs beside it when the watcher ends,
// back to a watcher that starts, to the tray again when the session bus itself ends, and to the
// watcher of a bus that comes later.
TEST(TrayOnSessionBus, TheIconFollowsTheWatcherAndTheBus) {
  if (!varo::testkit::have_program("dbus-daemon")) GTEST_SKIP() << "no dbus-daemon (scripts/install-deps installs it)";
  test::ManagedScreen screen;
  ASSERT_TRUE(screen.start(800, 600, true)) << screen.why;
  const std::string display = screen.x->display();
  PrivateBus bus;
  ASSERT_TRUE(bus.started) << varo::testkit::read_file(bus.dir / "dbus.log");
  auto watcher = std::make_unique<Watcher>(bus.address);
  ASSERT_TRUE(watcher->ok());
  varo::testkit::TempDir dir;
  varo::testkit::Child host({"sleep", "600"});
  varo::testkit::Child tray(
      {varo::testkit::program, "tray", "--pipe", "VaroPaneHost-5eed", "--host-pid", std::to_string(host.pid())},
      dir / "tray.log",
      {"DISPLAY=" + display, "XDG_RUNTIME_DIR=" + dir.path().string(), "DBUS_SESSION_BUS_ADDRESS=" + bus.address,
       "LSAN_OPTIONS=suppressions=" + std::string(VARO_SOURCE_DIR) + "/tray/tests/lsan-fonts.supp:print_suppressions=0"});
  ASSERT_TRUE(varo::testkit::wait_until([&] { return !watcher->items().empty(); }))
      << varo::testkit::read_file(dir / "tray.log");
  EXPECT_FALSE(test::docked_icon(display));
  watcher.reset();
  EXPECT_TRUE(varo::testkit::wait_until([&] { return test::docked_icon(display).has_value(); }))
      << "the watcher ended and the icon went nowhere";

  watcher = std::make_unique<Watcher>(bus.address);
  ASSERT_TRUE(watcher->ok());
  EXPECT_TRUE(varo::testkit::wait_until([&] { return !watcher->items().empty(); })) << "not registered again";
  EXPECT_TRUE(varo::testkit::wait_until([&] { return !test::docked_icon(display); })) << "the icon shows twice";

  bus.daemon->kill_now();
  EXPECT_TRUE(varo::testkit::wait_until([&] { return test::docked_icon(display).has_value(); }))
      << "the bus ended and the icon went nowhere";
  EXPECT_TRUE(tray.running());
  watcher.reset();

  // A bus that comes again later (as a user's session bus comes after the service started the
  // tray): the tray joins it, and its watcher has the icon.
  bus.start();
  ASSERT_TRUE(bus.started) << varo::testkit::read_file(bus.dir / "dbus.log");
  watcher = std::make_unique<Watcher>(bus.address);
  ASSERT_TRUE(watcher->ok());
  EXPECT_TRUE(varo::testkit::wait_until([&] { return !watcher->items().empty(); }))
      << "the bus that came later was not joined";
  EXPECT_TRUE(varo::testkit::wait_until([&] { return !test::docked_icon(display); })) << "the icon shows twice";
}

}  // namespace
}  // namespace varopane::tray
