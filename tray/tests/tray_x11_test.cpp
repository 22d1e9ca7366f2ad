// The pairing pane on a real X server with a window manager: xdotool clicks the buttons where
// the layout put them, and the scripted host sees what the user did.
#include <gtest/gtest.h>

#include <csignal>

#include <atomic>
#include <sstream>
#include <thread>

#include "host/control/ask_host.h"
#include "host/setup/paired.h"
#include "scripted_host.h"
#include "test_fonts.h"
#include "testkit/env.h"
#include "testkit/host_process.h"
#include "testkit/signal_service.h"
#include "link/roles/pairing.h"
#include "tray/tray_app.h"
#include "x11_screen.h"

// Last: Xlib's macros (Status, None, Bool) would otherwise rename words in the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace varopane::tray {
namespace {

using namespace std::chrono_literals;
using varo::testkit::run_command;

using test::Geometry;
using test::ManagedScreen;

std::optional<std::string> pane_id() {
  auto r = run_command("xdotool search --onlyvisible --name '^Varo Pane Host: pairing$' 2>/dev/null");
  if (r.code != 0 || r.output.empty()) return std::nullopt;
  return r.output.substr(0, r.output.find('\n'));
}

// The client area on the screen (what clicks are aimed at), whatever the frame adds.
Geometry geometry(const std::string& display, const std::string& id);

// The request card as the tray lays it out at 96 DPI: its buttons and its height.
draw::Picture request_card(const host::control::Snapshot& s) {
  draw::PaneView view{PaneKind::Pairing, s};
  return *draw::render_pane(view, 1, false);
}

std::string at(const Geometry& g, const draw::PaneButton& b) {
  return std::to_string(g.x + (b.left + b.right) / 2) + " " + std::to_string(g.y + (b.top + b.bottom) / 2);
}

void keep_screenshot(const std::string& display, const std::string& id, const std::string& file) {
  test::keep_screenshot(display, std::stoul(id), file);
}

Geometry geometry(const std::string& display, const std::string& id) {
  Geometry g;
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return g;
  Window w = Window(std::stoul(id)), child;
  XWindowAttributes a{};
  XGetWindowAttributes(d, w, &a);
  XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &g.x, &g.y, &child);
  g.width = a.width;
  g.height = a.height;
  XCloseDisplay(d);
  return g;
}

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// Whether the X server's keyboard focus is on the window (the window manager's word aside).
bool has_input_focus(const std::string& display, const std::string& id) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return false;
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(d, &focus, &revert);
  XCloseDisplay(d);
  return focus == Window(std::stoul(id));
}

void send_close_box(const std::string& display, const std::string& id) {
  Display* d = XOpenDisplay(display.c_str());
  ASSERT_NE(d, nullptr);
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = Window(std::stoul(id));
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = long(XInternAtom(d, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, e.xclient.window, False, NoEventMask, &e);
  XCloseDisplay(d);
}

TEST(TrayOnX11, PairingPaneButtonsUnderXdotool) {
  ManagedScreen screen;
  ASSERT_TRUE(screen.start(1280, 800)) << screen.why;
  auto& x = screen.x;

  ScriptedHost host;
  std::string device(64, 'e');
  host.with([&](host::control::Snapshot& s) { s.request = host::control::Request{device, "Pixel 9", "482915", 57}; });
  host::control::Snapshot shown;
  host.with([&](host::control::Snapshot& s) { shown = s; });
  const draw::Picture card = request_card(shown);
  const auto& buttons = card.buttons;
  ASSERT_EQ(buttons.size(), 2u);
  const auto& deny = buttons[0];
  const auto& approve = buttons[1];

  std::atomic<bool> running{true};
  std::shared_ptr<varoplatform::LoopPoster> poster;
  std::atomic<varoplatform::WindowId> tray_window{0};
  std::string start_error;
  std::thread tray([&] {
    auto loop = varoplatform::open_x11_window_loop();
    if (!loop) {
      start_error = loop.error().text();
      running = false;
      return;
    }
    varoplatform::SimTrayShell shell;
    TrayServices s;
    s.loop = loop->get();
    s.shell = &shell;
    s.ask = host.asker();
    s.start_program = [](const std::vector<std::string>&) { return varo::ok(); };
    s.start_elevated = [](const std::vector<std::string>&) { return varo::ok(); };
    TrayApp app(s, "VaroPaneHost", {}, {});
    if (auto st = app.start(std::nullopt); !st) {
      start_error = st.error().text();
      running = false;
      return;
    }
    poster = (*loop)->poster();
    tray_window = app.tray_window();
    app.run();
    running = false;
  });
  struct Join {
    std::thread& t;
    std::atomic<varoplatform::WindowId>& w;
    std::shared_ptr<varoplatform::LoopPoster>& p;
    ~Join() {
      for (int i = 0; i < 500 && !w; ++i) std::this_thread::sleep_for(10ms);
      if (p) p->post(w, message::close);
      t.join();
    }
  } join{tray, tray_window, poster};

  // Within a poll the pane comes up at the bottom right, without the focus.
  std::optional<std::string> id;
  ASSERT_TRUE(varo::testkit::wait_until([&] { return (id = pane_id()).has_value() || !running; })) << start_error;
  ASSERT_TRUE(id) << start_error;
  auto seen = std::chrono::steady_clock::now();
  Geometry g = geometry(x->display(), *id);
  // Before any click: clicking a pane is a user's choice, and the window manager may then give
  // it the focus.
  auto active = run_command("xdotool getactivewindow 2>/dev/null");
  EXPECT_NE(first_line(active.output), *id) << "the pane took the focus";
  EXPECT_FALSE(has_input_focus(x->display(), *id)) << "the pane took the focus";
  auto early = run_command("xdotool mousemove --sync " + at(g, approve) + " click 1");
  bool in_time = std::chrono::steady_clock::now() - seen < 800ms;
  EXPECT_EQ(early.code, 0) << early.output;
  EXPECT_EQ(g.width, 600);
  EXPECT_EQ(g.height, card.height) << "the pane came up at another size than its card's";
  EXPECT_GT(g.x + g.width, 1280 - 40);
  EXPECT_LE(g.x + g.width, 1280 - 16);
  EXPECT_GT(g.y + g.height, 800 - 40);
  EXPECT_LE(g.y + g.height, 800 - 16);

  std::this_thread::sleep_for(1200ms);  // past the arming second
  if (in_time) {
    EXPECT_TRUE(host.commands().empty()) << "an Approve before the arming second did something";
  }
  // Pressed on Deny, released on Approve: nothing.
  auto across = run_command("xdotool mousemove --sync " + at(g, deny) + " mousedown 1 mousemove --sync " +
                            at(g, approve) + " mouseup 1");
  EXPECT_EQ(across.code, 0) << across.output;
  int answers = host.answers();
  ASSERT_TRUE(varo::testkit::wait_until([&] { return host.answers() > answers + 1; }));
  EXPECT_TRUE(host.commands().empty());

  ASSERT_EQ(run_command("xdotool mousemove --sync " + at(g, approve) + " click 1").code, 0);
  ASSERT_TRUE(varo::testkit::wait_until([&] { return !host.commands().empty(); }));
  EXPECT_EQ(host.commands(), (std::vector<std::string>{"approve " + device}));
  // The pane now says "Paired with Pixel 9." over a Done button, shorter than the request's card.
  // What the host answered says nothing of what the tray has taken in: its loop reads the answers
  // after the ask thread got them, later on a busy machine, so the test waits for the pane itself.
  auto pane_height = [&] {
    auto now = pane_id();
    return now ? geometry(x->display(), *now).height : 0;
  };
  ASSERT_TRUE(varo::testkit::wait_until([&] {
    int h = pane_height();
    return h != 0 && h != card.height;
  })) << "the pane kept the request's height " << card.height;
  keep_screenshot(x->display(), *id, std::string(VARO_BINARY_DIR) + "/tray-x11-paired.png");

  // The close box hides it, and the same request does not bring it back. The close comes once
  // the pane shows the new request's card: closed before the tray saw the request, the pane
  // rightly comes back for a request its user never saw.
  host.with([&](host::control::Snapshot& s) { s.request = host::control::Request{device, "Pixel 9", "111222", 50}; });
  ASSERT_TRUE(varo::testkit::wait_until([&] { return pane_height() == card.height; }))
      << pane_height() << " for the card's " << card.height;
  send_close_box(x->display(), *pane_id());
  ASSERT_TRUE(varo::testkit::wait_until([&] { return !pane_id().has_value(); }));
  answers = host.answers();
  ASSERT_TRUE(varo::testkit::wait_until([&] { return host.answers() > answers + 2; }));
  EXPECT_FALSE(pane_id().has_value());
}

// A hidden pane reads back where and as large as it was last placed, also while the window
// manager has not applied the placing yet (here: while it is stopped). The pairing pane is placed
// at its card's size and then at the screen's corner by what it reads back: read from the server
// instead, a busy window manager's late answer showed it at the size it was made with.
TEST(TrayOnX11, AHiddenPaneIsWhereAndAsLargeAsItWasPlaced) {
  ManagedScreen screen;
  ASSERT_TRUE(screen.start(1280, 800)) << screen.why;
  auto loop = varoplatform::open_x11_window_loop();
  ASSERT_TRUE(loop) << loop.error().text();
  varoplatform::PaneOptions options;
  options.title = "Placed";
  options.width = 600;
  options.height = 200;
  auto pane = (*loop)->create_pane(options, [](const varoplatform::LoopEvent&) {});
  ASSERT_TRUE(pane) << pane.error().text();
  const auto ext = (*loop)->frame_extents(*pane);
  const int wm = screen.wm->pid();
  ASSERT_GT(wm, 0);
  ASSERT_EQ(::kill(wm, SIGSTOP), 0);
  (*loop)->place(*pane, 100, 50, 600, 206);
  const auto frame = (*loop)->frame_rect(*pane);
  ::kill(wm, SIGCONT);
  EXPECT_EQ(frame.x, 100);
  EXPECT_EQ(frame.y, 50);
  EXPECT_EQ(frame.width, 600 + ext.width);
  EXPECT_EQ(frame.height, 206 + ext.height);
  (*loop)->destroy(*pane);
}

// The icon's tooltip as trayer holds it; empty while no icon is docked.
std::string docked_tooltip(const std::string& display) {
  auto icon = test::docked_icon(display);
  return icon ? icon->name : "";
}

bool icon_says(const std::string& display, const std::string& tooltip, std::chrono::milliseconds limit = 30s) {
  return varo::testkit::wait_until([&] { return docked_tooltip(display) == tooltip; }, limit);
}

// A real host started in the background starts its tray, whose icon trayer holds and which asks
// the host through the control pipe: a device asking to pair brings up the pane; Approve,
// clicked after the arming second, pairs it; the pane says so; and the tray ends with its host.
TEST(TrayOnX11, RealHostsTrayApprovesAPairingThroughThePipe) {
  varo::log::Capture client_log;
  ManagedScreen screen;
  ASSERT_TRUE(screen.start(1280, 800, true)) << screen.why;
  auto& x = screen.x;
  varo::testkit::TempDir dir;
  varo::testkit::ScopedEnv xdg("XDG_RUNTIME_DIR", dir.path().string());
  varo::testkit::ScopedEnv fonts("FONTCONFIG_FILE", test::fonts_conf());
  varo::testkit::SignalService service({varo::testkit::signal_service_binary()});
  ASSERT_TRUE(service.started());
  varo::testkit::HostRun host(service.url(), {"--background"});
  varo::testkit::ScopedEnv run_dir("VAROPANE_RUN_DIR", host.run_dir.string());
  ASSERT_TRUE(icon_says(x->display(), "Varo Pane Host: connected to the service"))
      << docked_tooltip(x->display()) << varo::testkit::read_file(host.folder / "host.log");

  // A phone pairs with the link the host holds.
  auto asked = host::hosting::ask_host(host.pipe_name(), host::control::command::State{});
  ASSERT_TRUE(asked) << asked.error().text();
  ASSERT_TRUE(asked->reply.state.pairing_link);
  auto link = varolink::pairing::parse_link(*asked->reply.state.pairing_link);
  ASSERT_TRUE(link);
  varo::testkit::Device phone("Pixel 9");
  std::shared_ptr<varolink::LinkSession> pairing;
  std::thread asking([&] { pairing = phone.connect(varolink::dial::pairing_options(*link, phone.secret(), "Pixel 9")); });
  struct Join {
    std::thread& t;
    ~Join() {
      if (t.joinable()) t.join();
    }
  } join{asking};

  std::optional<std::string> id;
  ASSERT_TRUE(varo::testkit::wait_until([&] { return (id = pane_id()).has_value(); }, 30s));
  EXPECT_TRUE(icon_says(x->display(), "Varo Pane Host: Pixel 9 asks to pair"));
  auto active = run_command("xdotool getactivewindow 2>/dev/null");
  EXPECT_NE(first_line(active.output), *id) << "the pane took the focus";
  EXPECT_FALSE(has_input_focus(x->display(), *id)) << "the pane took the focus";
  auto shown = host::hosting::ask_host(host.pipe_name(), host::control::command::State{});
  ASSERT_TRUE(shown && shown->reply.state.request);
  auto buttons = request_card(shown->reply.state).buttons;
  ASSERT_EQ(buttons.size(), 2u);
  Geometry g = geometry(x->display(), *id);
  std::this_thread::sleep_for(1200ms);  // past the arming second
  ASSERT_EQ(run_command("xdotool mousemove --sync " + at(g, buttons[1]) + " click 1").code, 0);
  asking.join();
  ASSERT_TRUE(pairing) << varo::testkit::read_file(host.folder / "host.log");
  pairing->close(varolink::CloseCode::ClosedByPeer, "paired");
  ASSERT_TRUE(varo::testkit::wait_until([&] { return host::main::load_paired(host.folder).size() == 1; }));
  EXPECT_EQ(host::main::load_paired(host.folder)[0].device_id, phone.identity.device_id().hex());
  // The pane stays up to say so.
  std::this_thread::sleep_for(700ms);
  ASSERT_TRUE(pane_id().has_value());
  keep_screenshot(x->display(), *pane_id(), std::string(VARO_BINARY_DIR) + "/tray-x11-real-host-paired.png");

  // The tray follows its host: when the host is gone, so is the icon.
  host.child->kill_now();
  EXPECT_TRUE(varo::testkit::wait_until([&] { return !test::docked_icon(x->display()); }));
  EXPECT_TRUE(varo::testkit::wait_until([&] { return !pane_id().has_value(); }));
  EXPECT_TRUE(varo::testkit::links_released(client_log, 1));
}

// How many pixels of the screen's area are light: the icon's white panes over the dark tray.
int light_pixels(const std::vector<std::uint32_t>& screen, int screen_width, const Geometry& area) {
  int n = 0;
  for (int y = area.y; y < area.y + area.height; ++y)
    for (int x = area.x; x < area.x + area.width; ++x) {
      std::uint32_t p = screen[std::size_t(y) * screen_width + x];
      if (((p >> 16) & 0xFF) > 180 && ((p >> 8) & 0xFF) > 180 && (p & 0xFF) > 180) ++n;
    }
  return n;
}

// The icon of a real host's tray in trayer: it shows (the screenshot is kept), a right click
// opens its menu, a letter chooses "Lock This PC When It Ends", which reaches the host over the
// control pipe, and a click on the menu's last entry, "Quit Varo Pane Host", ends the host and
// with it the tray.
TEST(TrayOnX11, TheIconInTrayerOpensAMenuWhoseChoicesReachTheHost) {
  ManagedScreen screen;
  ASSERT_TRUE(screen.start(800, 600, true)) << screen.why;
  const std::string display = screen.x->display();
  varo::testkit::TempDir dir;
  varo::testkit::ScopedEnv xdg("XDG_RUNTIME_DIR", dir.path().string());
  varo::testkit::ScopedEnv fonts("FONTCONFIG_FILE", test::fonts_conf());
  varo::testkit::SignalService service({varo::testkit::signal_service_binary()});
  ASSERT_TRUE(service.started());
  varo::testkit::HostRun host(service.url(), {"--background"});
  varo::testkit::ScopedEnv run_dir("VAROPANE_RUN_DIR", host.run_dir.string());
  ASSERT_TRUE(icon_says(display, "Varo Pane Host: connected to the service"))
      << docked_tooltip(display) << varo::testkit::read_file(host.folder / "host.log");
  auto icon = test::docked_icon(display);
  ASSERT_TRUE(icon);
  EXPECT_GE(icon->g.width, 16);
  EXPECT_GE(icon->g.height, 16);
  EXPECT_GE(icon->g.y + icon->g.height, 600 - 32) << "the icon is in the tray along the bottom edge";

  // The icon is drawn: its white panes stand out on the dark tray.
  Geometry whole;
  ASSERT_TRUE(varo::testkit::wait_until([&] {
    auto px = test::pixels(display, 0, &whole);
    return light_pixels(px, whole.width, icon->g) > icon->g.width * icon->g.height / 8;
  })) << "nothing drawn where the icon is";
  // The pointer resting on it shows the tooltip above it.
  ASSERT_EQ(run_command("xdotool mousemove --sync " + test::centre(icon->g)).code, 0);
  std::optional<test::Found> tip;
  ASSERT_TRUE(varo::testkit::wait_until([&] { return (tip = test::named(display, "Varo Pane Host: tooltip")).has_value(); }));
  EXPECT_LE(tip->g.y + tip->g.height, icon->g.y);
  std::this_thread::sleep_for(200ms);  // drawn
  test::keep_screenshot(display, 0, std::string(VARO_BINARY_DIR) + "/tray-trayer-icon.png");

  auto state = [&] { return host::hosting::ask_host(host.pipe_name(), host::control::command::State{}); };
  auto before = state();
  ASSERT_TRUE(before) << before.error().text();
  const bool locked = before->reply.state.settings.lock_when_ended;
  ASSERT_NE(before->reply.state.settings.idle_minutes, 5u);

  auto open_menu = [&]() -> std::optional<test::Found> {
    // From elsewhere: xdotool's --sync waits for a move, and the pointer may already be there.
    EXPECT_EQ(run_command("xdotool mousemove --sync 400 300 mousemove --sync " + test::centre(icon->g) + " click 3").code,
              0);
    std::optional<test::Found> menu;
    EXPECT_TRUE(varo::testkit::wait_until([&] { return (menu = test::drawn_menu(display)).has_value(); }));
    return menu;
  };
  auto menu = open_menu();
  ASSERT_TRUE(menu);
  // It opens by the pointer, above it, on the screen.
  EXPECT_LE(menu->g.y + menu->g.height, 600);
  EXPECT_GE(menu->g.x + menu->g.width, icon->g.x);
  test::keep_screenshot(display, 0, std::string(VARO_BINARY_DIR) + "/tray-trayer-menu.png");

  ASSERT_EQ(run_command("xdotool key l").code, 0);
  EXPECT_TRUE(varo::testkit::wait_until([&] { return !test::named(display, "Varo Pane Host: menu"); }));
  EXPECT_TRUE(varo::testkit::wait_until([&] {
    auto now = state();
    return now && now->reply.state.settings.lock_when_ended != locked;
  })) << "the choice did not reach the host";

  // A submenu by the keyboard: "e" opens "End Idle Sessions", "a" goes to its first "After …"
  // entry and Return chooses it.
  ASSERT_TRUE(open_menu());
  ASSERT_EQ(run_command("xdotool key e").code, 0);
  auto menus = [&] {
    int n = 0;
    test::find_window(display, [&](const test::Found& f) {
      n += f.name == "Varo Pane Host: menu";
      return false;
    });
    return n;
  };
  EXPECT_TRUE(varo::testkit::wait_until([&] { return menus() == 2; })) << "the submenu did not open";
  std::this_thread::sleep_for(300ms);  // drawn
  test::keep_screenshot(display, 0, std::string(VARO_BINARY_DIR) + "/tray-trayer-submenu.png");
  ASSERT_EQ(run_command("xdotool key a Return").code, 0);
  EXPECT_TRUE(varo::testkit::wait_until([&] {
    auto now = state();
    return now && now->reply.state.settings.idle_minutes == 5;
  })) << "the submenu's choice did not reach the host";
  EXPECT_TRUE(varo::testkit::wait_until([&] { return menus() == 0; }));

  // The menu's last entry, a row's height at most above its lower edge.
  menu = open_menu();
  ASSERT_TRUE(menu);
  std::string last = std::to_string(menu->g.x + menu->g.width / 2) + " " + std::to_string(menu->g.y + menu->g.height - 14);
  ASSERT_EQ(run_command("xdotool mousemove --sync " + last + " click 1").code, 0);
  auto ended = host.child->wait(20s);
  ASSERT_TRUE(ended.has_value()) << "the host did not quit: " << host.log();
  EXPECT_TRUE(varo::testkit::wait_until([&] { return !test::docked_icon(display); })) << "the icon outlived its host";
}

TEST(TrayOnX11, OneIconPerHostAndTheTrayEndsWithItsHost) {
  ManagedScreen screen;
  ASSERT_TRUE(screen.start(800, 600, true)) << screen.why;
  const std::string display = screen.x->display();
  varo::testkit::TempDir dir;
  const std::string& program = varo::testkit::program;
  std::vector<std::string> env{"DISPLAY=" + display, "XDG_RUNTIME_DIR=" + dir.path().string(),
                               "LSAN_OPTIONS=suppressions=" + std::string(VARO_SOURCE_DIR) +
                                   "/tray/tests/lsan-fonts.supp:print_suppressions=0"};
  varo::testkit::Child host({"sleep", "600"});
  varo::testkit::Child tray({program, "tray", "--pipe", "VaroPaneHost-5eed", "--host-pid", std::to_string(host.pid())},
                            dir / "tray.log", env);
  // The icon shows the host as not running: nothing answers on the pipe yet.
  ASSERT_TRUE(icon_says(display, "Varo Pane Host: not running")) << varo::testkit::read_file(dir / "tray.log");
  const auto first = test::docked_icon(display)->id;

  std::string second;
  for (const auto& e : env) second += e + " ";
  auto again = run_command(second + program + " tray --pipe VaroPaneHost-5eed 2>&1");
  EXPECT_EQ(again.code, 0) << again.output;
  EXPECT_EQ(again.output, "");
  auto icons = [&] {
    int n = 0;
    test::find_window(display, [&](const test::Found& f) {
      n += f.res_class == "VaroPane" && f.parent_class == "trayer";
      return false;
    });
    return n;
  };
  EXPECT_EQ(icons(), 1);
  EXPECT_EQ(test::docked_icon(display)->id, first);

  host.kill_now();
  auto status = tray.wait(10s);
  ASSERT_TRUE(status.has_value()) << "the tray outlived its host";
  EXPECT_EQ(*status, 0);
  EXPECT_FALSE(test::docked_icon(display)) << "the icon stayed in the tray";
}

// A tray with no system tray on the screen adds its icon as soon as one starts.
TEST(TrayOnX11, TheIconGoesToATrayThatStartsLater) {
  ManagedScreen screen;
  ASSERT_TRUE(screen.start(800, 600)) << screen.why;
  const std::string display = screen.x->display();
  varo::testkit::TempDir dir;
  varo::testkit::Child host({"sleep", "600"});
  varo::testkit::Child tray({varo::testkit::program, "tray", "--pipe", "VaroPaneHost-5eed", "--host-pid",
                             std::to_string(host.pid())},
                            dir / "tray.log",
                            {"DISPLAY=" + display, "XDG_RUNTIME_DIR=" + dir.path().string(),
                             "LSAN_OPTIONS=suppressions=" + std::string(VARO_SOURCE_DIR) +
                                 "/tray/tests/lsan-fonts.supp:print_suppressions=0"});
  // Nothing claims an icon that no tray shows: once the tray is up (its panes, hidden, exist),
  // no window of it shows by the clock.
  ASSERT_TRUE(varo::testkit::wait_until([&] {
    return test::find_window(display, [](const test::Found& f) { return f.name == "Varo Pane Host"; }, true).has_value();
  })) << varo::testkit::read_file(dir / "tray.log");
  EXPECT_FALSE(test::find_window(display, [](const test::Found& f) { return f.res_class == "VaroPane"; }))
      << "a window of the tray shows with no tray to hold the icon";
  varo::testkit::Child trayer({"trayer", "--edge", "bottom", "--align", "right", "--widthtype", "request", "--height",
                               "32"},
                              dir / "trayer.log", {"DISPLAY=" + display});
  EXPECT_TRUE(icon_says(display, "Varo Pane Host: not running")) << varo::testkit::read_file(dir / "tray.log");
  // And to the next one when that tray ends and another starts.
  trayer.kill_now();
  EXPECT_TRUE(varo::testkit::wait_until([&] { return !test::docked_icon(display); }));
  varo::testkit::Child again({"trayer", "--edge", "bottom", "--align", "right", "--widthtype", "request", "--height",
                              "32"},
                             dir / "trayer2.log", {"DISPLAY=" + display});
  EXPECT_TRUE(icon_says(display, "Varo Pane Host: not running")) << varo::testkit::read_file(dir / "tray.log");
}

// A window of this program titled "Varo Pane" comes to the front through the window manager,
// restored when it was minimised; one of another program with the same title does not.
TEST(TrayOnX11, AnOpenClientWindowOfThisProgramComesToTheFront) {
  ManagedScreen screen;
  ASSERT_TRUE(screen.start(800, 600)) << screen.why;
  const std::string display = screen.x->display();
  ASSERT_TRUE(varo::testkit::have_program("xterm"));
  varo::testkit::Child other({"xterm", "-title", "Varo Pane"}, std::nullopt, {"DISPLAY=" + display});
  ASSERT_TRUE(varo::testkit::wait_until([&] { return test::named(display, "Varo Pane").has_value(); }));

  auto loop = varoplatform::open_x11_window_loop();
  ASSERT_TRUE(loop) << loop.error().text();
  auto shell = varoplatform::open_desktop_tray_shell(**loop);
  ASSERT_TRUE(shell) << shell.error().text();
  EXPECT_FALSE((*shell)->bring_own_window_to_front("Varo Pane")) << "another program's window";

  // A window of this process, as the client window makes it, minimised.
  Display* d = XOpenDisplay(display.c_str());
  ASSERT_NE(d, nullptr);
  Window own = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 300, 200, 0, 0, 0);
  XStoreName(d, own, "Varo Pane");
  long pid = ::getpid();
  XChangeProperty(d, own, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&pid), 1);
  XMapWindow(d, own);
  XSync(d, False);
  auto active = [&] {
    Atom type;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    Window w = 0;
    if (XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_ACTIVE_WINDOW", False), 0, 1, False,
                           XA_WINDOW, &type, &format, &count, &after, &data) == Success &&
        data && count == 1)
      w = *reinterpret_cast<Window*>(data);
    if (data) XFree(data);
    return w;
  };
  auto viewable = [&] {
    XWindowAttributes a{};
    XGetWindowAttributes(d, own, &a);
    return a.map_state == IsViewable;
  };
  ASSERT_TRUE(varo::testkit::wait_until(viewable));
  XIconifyWindow(d, own, DefaultScreen(d));
  XSync(d, False);
  ASSERT_TRUE(varo::testkit::wait_until([&] { return !viewable(); }));
  // The window manager lists it as minimised.
  ASSERT_TRUE(varo::testkit::wait_until([&] { return (*shell)->bring_own_window_to_front("Varo Pane"); }));
  EXPECT_TRUE(varo::testkit::wait_until([&] { return viewable() && active() == own; })) << "not restored to the front";
  EXPECT_FALSE((*shell)->bring_own_window_to_front("Varo Pane Host")) << "another title";
  XDestroyWindow(d, own);
  XCloseDisplay(d);
}

// A warning is a dialog on the screen that the tray waits on: Forget with no host to ask shows
// "The device was not removed: …" until its OK is clicked, and then fails with it.
// A desktop's settings manager as XSETTINGS has it: the owner of _XSETTINGS_S0 with the settings
// in its _XSETTINGS_SETTINGS property (least significant byte first), announced to the root
// window.
class SettingsManager {
 public:
  explicit SettingsManager(const std::string& display) : d_(XOpenDisplay(display.c_str())) {
    if (!d_) return;
    window_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
    property_ = XInternAtom(d_, "_XSETTINGS_SETTINGS", False);
  }
  ~SettingsManager() {
    if (d_) XCloseDisplay(d_);
  }
  // Sets the theme name, an integer and a colour around it as a real manager would, and the
  // first time takes the selection.
  void theme(const std::string& name) {
    std::vector<std::uint8_t> b{0, 0, 0, 0};
    auto card = [&](std::uint32_t v, int width) {
      for (int i = 0; i < width; ++i) b.push_back(std::uint8_t(v >> (8 * i)));
    };
    auto text = [&](const std::string& t) {
      b.insert(b.end(), t.begin(), t.end());
      while (b.size() % 4) b.push_back(0);
    };
    auto head = [&](std::uint8_t type, const std::string& n) {
      b.push_back(type);
      b.push_back(0);
      card(std::uint32_t(n.size()), 2);
      text(n);
      card(0, 4);
    };
    card(++serial_, 4);
    card(3, 4);
    head(0, "Gtk/CursorBlinkTime");
    card(1200, 4);
    head(2, "Gtk/Colour");
    card(0, 4), card(0, 4);
    head(1, "Net/ThemeName");
    card(std::uint32_t(name.size()), 4);
    text(name);
    XChangeProperty(d_, window_, property_, property_, 8, PropModeReplace, b.data(), int(b.size()));
    if (serial_ == 1) {
      Atom selection = XInternAtom(d_, "_XSETTINGS_S0", False);
      XSetSelectionOwner(d_, selection, window_, CurrentTime);
      XEvent e{};
      e.xclient.type = ClientMessage;
      e.xclient.window = DefaultRootWindow(d_);
      e.xclient.message_type = XInternAtom(d_, "MANAGER", False);
      e.xclient.format = 32;
      e.xclient.data.l[0] = CurrentTime;
      e.xclient.data.l[1] = long(selection);
      e.xclient.data.l[2] = long(window_);
      XSendEvent(d_, DefaultRootWindow(d_), False, StructureNotifyMask, &e);
    }
    XFlush(d_);
  }
  bool ok() const { return d_ != nullptr; }

 private:
  Display* d_ = nullptr;
  Window window_ = 0;
  Atom property_ = 0;
  std::uint32_t serial_ = 0;
};

// Without a portal (no session bus at all) the XSETTINGS theme name decides: a dark theme draws
// the pairing pane dark, and a light one set while it shows turns it light.
TEST(TrayOnX11, WithoutAPortalTheSettingsManagersThemeNameDecidesAndIsFollowed) {
  ManagedScreen screen;
  ASSERT_TRUE(screen.start(900, 700)) << screen.why;
  const std::string display = screen.x->display();
  SettingsManager settings(display);
  ASSERT_TRUE(settings.ok());
  settings.theme("Adwaita-dark");
  varo::testkit::TempDir dir;
  varo::testkit::Child tray({varo::testkit::program, "tray", "--pairing", "--pipe", "VaroPaneHost-5eed"},
                            dir / "tray.log",
                            {"DISPLAY=" + display, "XDG_RUNTIME_DIR=" + dir.path().string(),
                             "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir / "no-bus").string(),
                             "FONTCONFIG_FILE=" + test::fonts_conf(),
                             "LSAN_OPTIONS=suppressions=" + std::string(VARO_SOURCE_DIR) +
                                 "/tray/tests/lsan-fonts.supp:print_suppressions=0"});
  auto background = [&]() -> std::uint32_t {
    auto id = pane_id();
    if (!id) return 0xFFFFFFFF;
    Geometry g;
    auto px = test::pixels(display, std::stoul(*id), &g);
    return px.size() > 16 ? px[std::size_t(g.height - 3) * std::size_t(g.width) + 3] : 0xFFFFFFFF;
  };
  const std::uint32_t dark = draw::palette(true).colour[0], light = draw::palette(false).colour[0];
  ASSERT_TRUE(varo::testkit::wait_until([&] { return background() == dark; }))
      << std::hex << background() << " " << varo::testkit::read_file(dir / "tray.log");
  std::this_thread::sleep_for(300ms);  // drawn
  keep_screenshot(display, *pane_id(), std::string(VARO_BINARY_DIR) + "/tray-dark-pairing.png");
  settings.theme("Adwaita");
  EXPECT_TRUE(varo::testkit::wait_until([&] { return background() == light; })) << std::hex << background();
  tray.stop();
}

TEST(TrayOnX11, AWarningIsADialogTheTrayWaitsOn) {
  ManagedScreen screen;
  ASSERT_TRUE(screen.start(800, 600)) << screen.why;
  const std::string display = screen.x->display();
  varo::testkit::TempDir dir;
  varo::testkit::Child tray({varo::testkit::program, "tray", "--forget", std::string(64, 'a'), "--pipe",
                             "VaroPaneHost-5eed"},
                            dir / "tray.log",
                            {"DISPLAY=" + display, "XDG_RUNTIME_DIR=" + dir.path().string(),
                             "LSAN_OPTIONS=suppressions=" + std::string(VARO_SOURCE_DIR) +
                                 "/tray/tests/lsan-fonts.supp:print_suppressions=0"});
  std::optional<test::Found> box;
  ASSERT_TRUE(varo::testkit::wait_until([&] { return (box = test::named(display, "Varo Pane Host")).has_value(); }))
      << varo::testkit::read_file(dir / "tray.log");
  std::this_thread::sleep_for(300ms);  // drawn
  test::keep_screenshot(display, 0, std::string(VARO_BINARY_DIR) + "/tray-warning.png");
  // Past the one-shot step's 5 s, the tray still waits for the user.
  std::this_thread::sleep_for(5500ms);
  EXPECT_TRUE(tray.running()) << "the tray went on without the user closing the warning";
  // OK, at the dialog's lower right.
  std::string ok = std::to_string(box->g.x + box->g.width - 20 - 44) + " " +
                   std::to_string(box->g.y + box->g.height - 20 - 15);
  ASSERT_EQ(run_command("xdotool mousemove --sync " + ok + " click 1").code, 0);
  auto ended = tray.wait(10s);
  ASSERT_TRUE(ended.has_value()) << "OK did not close the warning";
  EXPECT_NE(*ended, 0);
  EXPECT_NE(varo::testkit::read_file(dir / "tray.log").find("Error: The device was not removed: "), std::string::npos)
      << varo::testkit::read_file(dir / "tray.log");
}

}  // namespace
}  // namespace varopane::tray
