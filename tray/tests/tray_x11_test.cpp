// The pairing pane on a real X server with a window manager: xdotool clicks the buttons where
// the layout put them, and the scripted host sees what the user did.
#include <cairo.h>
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
#include "testkit/x11_desktop.h"
#include "testkit/xvfb.h"
#include "tray/tray_app.h"

// Last: Xlib's macros (Status, None, Bool) would otherwise rename words in the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace varopane::tray {
namespace {

using namespace std::chrono_literals;
using varo::testkit::run_command;

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
};

// An X server with a window manager, this process's DISPLAY on it, for xdotool to click on.
struct ManagedScreen {
  // False, with the reason in `why`, when a part could not start.
  bool start(int width, int height) {
    if (!varo::testkit::have_program("xdotool")) {
      why = "no xdotool";
      return false;
    }
    x = varo::testkit::Xvfb::start(width, height, &why);
    if (x) wm = varo::testkit::WindowManager::start(x->display(), &why);
    if (!wm) return false;
    display.emplace("DISPLAY", x->display());
    return true;
  }
  std::string why;
  std::unique_ptr<varo::testkit::Xvfb> x;
  std::unique_ptr<varo::testkit::WindowManager> wm;
  std::optional<varo::testkit::ScopedEnv> display;
};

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

// The pane's pixels as a PNG beside the test's build, for a person to look at.
void keep_screenshot(const std::string& display, const std::string& id, const std::string& file) {
  Display* d = XOpenDisplay(display.c_str());
  ASSERT_NE(d, nullptr);
  Window w = Window(std::stoul(id));
  XWindowAttributes a{};
  XGetWindowAttributes(d, w, &a);
  XImage* image = XGetImage(d, w, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
  ASSERT_NE(image, nullptr);
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, a.width, a.height);
  cairo_surface_flush(s);
  auto* data = cairo_image_surface_get_data(s);
  int stride = cairo_image_surface_get_stride(s);
  for (int y = 0; y < a.height; ++y)
    for (int x = 0; x < a.width; ++x)
      reinterpret_cast<std::uint32_t*>(data + y * stride)[x] = std::uint32_t(XGetPixel(image, x, y)) & 0xFFFFFF;
  cairo_surface_mark_dirty(s);
  EXPECT_EQ(cairo_surface_write_to_png(s, file.c_str()), CAIRO_STATUS_SUCCESS);
  cairo_surface_destroy(s);
  XDestroyImage(image);
  XCloseDisplay(d);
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

// A real host started in the background starts its tray, which asks it through the control
// pipe: a device asking to pair brings up the pane; Approve, clicked after the arming second,
// pairs it; the pane says so; and the tray ends with its host.
TEST(TrayOnX11, RealHostsTrayApprovesAPairingThroughThePipe) {
  varo::log::Capture client_log;
  ManagedScreen screen;
  ASSERT_TRUE(screen.start(1280, 800)) << screen.why;
  auto& x = screen.x;
  varo::testkit::TempDir dir;
  varo::testkit::ScopedEnv shell("VAROPANE_TRAY_SHELL_FILE", (dir / "shell.json").string());
  varo::testkit::ScopedEnv xdg("XDG_RUNTIME_DIR", dir.path().string());
  varo::testkit::ScopedEnv fonts("FONTCONFIG_FILE", test::fonts_conf());
  varo::testkit::SignalService service({varo::testkit::signal_service_binary()});
  ASSERT_TRUE(service.started());
  varo::testkit::HostRun host(service.url(), {"--background"});
  varo::testkit::ScopedEnv run_dir("VAROPANE_RUN_DIR", host.run_dir.string());
  auto shell_says = [&](const std::string& text) {
    return varo::testkit::wait_until(
        [&] { return varo::testkit::read_file(dir / "shell.json").find(text) != std::string::npos; }, 30s);
  };
  ASSERT_TRUE(shell_says("Varo Pane Host: connected to the service"))
      << varo::testkit::read_file(dir / "shell.json") << varo::testkit::read_file(host.folder / "host.log");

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
  ASSERT_TRUE(varo::testkit::wait_until([&] { return (id = pane_id()).has_value(); }, 30s))
      << varo::testkit::read_file(dir / "shell.json");
  EXPECT_TRUE(shell_says("Varo Pane Host: Pixel 9 asks to pair"));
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
  EXPECT_TRUE(shell_says("\"icon\": null")) << varo::testkit::read_file(dir / "shell.json");
  EXPECT_TRUE(varo::testkit::wait_until([&] { return !pane_id().has_value(); }));
  EXPECT_TRUE(varo::testkit::links_released(client_log, 1));
}

TEST(TrayOnX11, OneIconPerHostAndTheTrayEndsWithItsHost) {
  std::string why;
  auto x = varo::testkit::Xvfb::start(800, 600, &why);
  ASSERT_TRUE(x) << why;
  varo::testkit::TempDir dir;
  const std::string& program = varo::testkit::program;
  std::vector<std::string> env{"DISPLAY=" + x->display(), "XDG_RUNTIME_DIR=" + dir.path().string(),
                               "VAROPANE_TRAY_SHELL_FILE=" + (dir / "shell.json").string(),
                               "LSAN_OPTIONS=suppressions=" + std::string(VARO_SOURCE_DIR) +
                                   "/tray/tests/lsan-fonts.supp:print_suppressions=0"};
  varo::testkit::Child host({"sleep", "600"});
  varo::testkit::Child tray({program, "tray", "--pipe", "VaroPaneHost-5eed", "--host-pid", std::to_string(host.pid())},
                            dir / "tray.log", env);
  // The icon shows the host as not running: nothing answers on the pipe yet.
  ASSERT_TRUE(varo::testkit::wait_until([&] {
    return varo::testkit::read_file(dir / "shell.json").find("Varo Pane Host: not running") != std::string::npos;
  })) << varo::testkit::read_file(dir / "tray.log");

  std::string second;
  for (const auto& e : env) second += e + " ";
  auto again = run_command(second + program + " tray --pipe VaroPaneHost-5eed 2>&1");
  EXPECT_EQ(again.code, 0) << again.output;
  EXPECT_EQ(again.output, "");

  host.kill_now();
  auto status = tray.wait(10s);
  ASSERT_TRUE(status.has_value()) << "the tray outlived its host";
  EXPECT_EQ(*status, 0);
  EXPECT_NE(varo::testkit::read_file(dir / "shell.json").find("\"icon\": null"), std::string::npos)
      << varo::testkit::read_file(dir / "shell.json");
}

}  // namespace
}  // namespace varopane::tray
