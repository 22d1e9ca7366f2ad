// A host process and a client process on a private X desktop: two RandR monitors side by side
// (the left one painted red, the right one blue), openbox and the tests' own X programs. The
// client sees the monitor it chose in the pictures it decodes, gets the display list when it
// changes, the stream follows the window in use, and the window list and its actions, the
// previews, the sound and the virtual display work as a person at the client would use them.
#include <gtest/gtest.h>
#include <signal.h>
#include <turbojpeg.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "desktop_session.h"
#include "switch_report_line.h"
#include "host/desktop/toplevel_windows.h"
#include "platform/x11/windows.h"
#include "testkit/pulse_daemon.h"
#include "testkit/x11_desktop.h"
#include "testkit/xvfb.h"

// Last: Xlib's macros would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace varopane::host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::DesktopClient;
using varo::testkit::Child;
using varo::testkit::wait_until;
using varopane::client::session::SessionEvent;
using varoproto::ControlMessage;
using varoproto::Kind;

constexpr int kScreenWidth = 5760;  // room right of the monitors for a virtual one
constexpr int kScreenHeight = 1080;
constexpr unsigned long kRed = 0xdc1e1e;
constexpr unsigned long kBlue = 0x1e1edc;
constexpr unsigned long kGreen = 0x1edc1e;
const std::string kAsking = std::string(VARO_BINARY_DIR) + "/host/desktop/varo_asking_window";

// The root window's background, painted into a pixmap so that it comes back wherever a window
// leaves the screen; the connection keeps the pixmap alive.
class Background {
 public:
  explicit Background(const std::string& name) {
    d_ = XOpenDisplay(name.c_str());
    if (!d_) return;
    pixmap_ = XCreatePixmap(d_, DefaultRootWindow(d_), kScreenWidth, kScreenHeight, unsigned(DefaultDepth(d_, 0)));
  }
  ~Background() {
    if (!d_) return;
    XFreePixmap(d_, pixmap_);
    XCloseDisplay(d_);
  }
  bool ok() const { return d_ != nullptr; }
  void fill(int x, int y, int w, int h, unsigned long rgb) {
    GC gc = XCreateGC(d_, pixmap_, 0, nullptr);
    XSetForeground(d_, gc, rgb);
    XFillRectangle(d_, pixmap_, gc, x, y, unsigned(w), unsigned(h));
    XFreeGC(d_, gc);
    Window root = DefaultRootWindow(d_);
    XSetWindowBackgroundPixmap(d_, root, pixmap_);
    XClearWindow(d_, root);
    XSync(d_, False);
  }
  // The screen's colour at one point, as 0xRRGGBB.
  unsigned long pixel(int x, int y) {
    XImage* image = XGetImage(d_, DefaultRootWindow(d_), x, y, 1, 1, AllPlanes, ZPixmap);
    if (!image) return ~0ul;
    unsigned long rgb = XGetPixel(image, 0, 0) & 0xffffff;
    XDestroyImage(image);
    return rgb;
  }
  void put_pointer(int x, int y) {
    XWarpPointer(d_, None, DefaultRootWindow(d_), 0, 0, 0, 0, x, y);
    XSync(d_, False);
  }

 private:
  Display* d_ = nullptr;
  Pixmap pixmap_ = 0;
};

// The pixels of a JPEG as RGB; empty when it does not decode.
std::vector<uint8_t> decode_jpeg(const std::vector<uint8_t>& jpeg, int& width, int& height) {
  tjhandle tj = tjInitDecompress();
  int sub = 0, space = 0;
  std::vector<uint8_t> rgb;
  if (tjDecompressHeader3(tj, jpeg.data(), (unsigned long)jpeg.size(), &width, &height, &sub, &space) == 0) {
    rgb.resize(size_t(width) * size_t(height) * 3);
    if (tjDecompress2(tj, jpeg.data(), (unsigned long)jpeg.size(), rgb.data(), width, 0, height, TJPF_RGB, 0) != 0)
      rgb.clear();
  }
  tjDestroy(tj);
  return rgb;
}

// "... the client's last key or click 1523 ms ago)" → 1523; none for "never".
std::optional<int64_t> click_age(const std::string& line) {
  static const std::regex age("last key or click ([0-9]+) ms ago");
  std::smatch m;
  if (!std::regex_search(line, m, age)) return std::nullopt;
  return std::stoll(m[1].str());
}

class DesktopSession : public ::testing::Test {
 protected:
  // The desktop: the X server with its two monitors painted, openbox, and a sound server with
  // a default sink and a cable when asked for.
  void start_desktop(bool sound = false) {
    std::string why;
    x_ = varo::testkit::Xvfb::start(kScreenWidth, kScreenHeight, &why);
    ASSERT_TRUE(x_) << why;
    ASSERT_TRUE(varo::testkit::set_monitors(
        x_->display(), {{"left", 0, 0, 1920, 1080, true}, {"right", 1920, 0, 1920, 1080}}, &why))
        << why;
    wm_ = varo::testkit::WindowManager::start(x_->display(), &why);
    ASSERT_TRUE(wm_) << why;
    background_ = std::make_unique<Background>(x_->display());
    ASSERT_TRUE(background_->ok());
    background_->fill(0, 0, 1920, 1080, kRed);
    background_->fill(1920, 0, 1920, 1080, kBlue);
    background_->fill(3840, 0, 1920, 1080, 0x808080);
    background_->put_pointer(960, 540);
    if (sound) {
      pulse_ = varo::testkit::PulseDaemon::start({{"speakers", "Speakers (test)"}, {"cable", "CABLE Input (test)"}},
                                                 std::nullopt, &why);
      ASSERT_TRUE(pulse_) << why;
    }
  }

  // The host child and the client end, connected; the window system the test acts through.
  void start_session(RunOptions options = test::desktop_options(), std::string system_dir = {},
                     varopane::client::session::HelloParams hello = test::desktop_hello()) {
    test::DesktopHost end{x_->display(), pulse_ ? pulse_->server() : std::string(), std::move(system_dir),
                          std::move(options), simulated_pads_};
    host_ = std::make_unique<varo::testkit::Forked>([&](int fd) { test::run_desktop_host(fd, setup_, end); });
    log_ = std::make_unique<test::HostLog>(*host_);
    ASSERT_TRUE(client_.connect(setup_, std::move(hello)));
    ASSERT_TRUE(log_->has("started")) << log_->all();
    auto s = varoplatform::ewmh_window_system(x_->display());
    ASSERT_TRUE(s.ok()) << s.error().text();
    windows_ = std::move(*s);
    context_.system = windows_.get();
  }

  void TearDown() override {
    client_.stop();
    if (host_) {
      if (log_) log_->has("ended", 20s);
      host_->wait(10s);
    }
    log_.reset();
    host_.reset();
  }

  std::unique_ptr<Child> program(std::vector<std::string> argv) {
    return std::make_unique<Child>(std::move(argv), dir_ / "programs.log",
                                   std::vector<std::string>{"DISPLAY=" + x_->display()});
  }
  // The listed window with this title, once it is there.
  toplevel::WindowId window(const std::string& title) {
    toplevel::WindowId found = 0;
    wait_until(
        [&] {
          for (auto w : windows_->windows())
            if (windows_->title(w) == title && toplevel::is_listed(*windows_, w)) found = w;
          return found != 0;
        },
        20s);
    return found;
  }
  // A window with this title, also one that is not listed.
  toplevel::WindowId any_window(const std::string& title) {
    toplevel::WindowId found = 0;
    wait_until(
        [&] {
          for (auto w : windows_->windows())
            if (windows_->title(w) == title) found = w;
          return found != 0;
        },
        20s);
    return found;
  }
  bool front_is(toplevel::WindowId w) {
    return wait_until([&] { return windows_->foreground() == std::optional<toplevel::WindowId>(w); }, 10s);
  }
  void click() {
    for (bool down : {true, false}) {
      varoproto::MouseButtonEvent e;
      e.down = down;
      client_.session().send(ControlMessage::make<Kind::Button>(e));
    }
  }
  // The next window list after `n` lists were seen.
  std::optional<varoproto::WindowList> list_after(size_t n) {
    auto got = client_.nth<SessionEvent::Windows>(n + 1);
    if (!got) return std::nullopt;
    return got->windows;
  }
  // A display list after the first `after` ones names `id` as streamed.
  bool current_is(uint32_t id, size_t after) {
    return client_.wait([&](const DesktopClient::Seen& s) {
      auto lists = DesktopClient::all_locked<SessionEvent::Displays>(s);
      for (size_t i = after; i < lists.size(); ++i)
        if (lists[i].displays.current == id) return true;
      return false;
    });
  }
  // Asks for lists until one shows the window as `test` wants it; the window manager may act
  // a moment after a fresh list was made.
  template <class F>
  bool listed_as(uint64_t id, F test) {
    return wait_until(
        [&] {
          size_t n = client_.count<SessionEvent::Windows>();
          client_.send_text(R"({"b":{},"t":"listWindows"})");
          auto got = list_after(n);
          if (!got) return false;
          auto e = entry(*got, id);
          return e && test(*e);
        },
        20s);
  }
  static std::optional<varoproto::WindowInfo> entry(const varoproto::WindowList& list, uint64_t id) {
    for (auto& w : list.windows)
      if (w.id == id) return w;
    return std::nullopt;
  }

  varo::testkit::TempDir dir_;
  std::unique_ptr<varo::testkit::Xvfb> x_;
  std::unique_ptr<varo::testkit::WindowManager> wm_;
  std::unique_ptr<Background> background_;
  std::unique_ptr<varo::testkit::PulseDaemon> pulse_;
  test::PairSetup setup_;
  std::unique_ptr<varo::testkit::Forked> host_;
  std::unique_ptr<test::HostLog> log_;
  DesktopClient client_;
  std::unique_ptr<varoplatform::WindowSystem> windows_;
  toplevel::WindowContext context_;
  bool simulated_pads_ = false;
};

auto red = [](const varopane::client::DecodedPicture& p) { return test::middle_channel(p) == 0; };
auto blue = [](const varopane::client::DecodedPicture& p) { return test::middle_channel(p) == 2; };
// The leading channel a fifth of the way across and down, where the tests' windows never are.
auto corner_is = [](int channel) {
  return [channel](const varopane::client::DecodedPicture& p) {
    if (p.rgba.empty()) return false;
    size_t i = ((p.height / 5) * p.width + p.width / 5) * 4;
    return test::leading_channel(&p.rgba[i]) == channel;
  };
};

TEST_F(DesktopSession, ChoosingAMonitorStreamsItAndTheListComesOnlyOnChange) {
  start_desktop();
  start_session();
  auto first = client_.nth<SessionEvent::Displays>(1);
  ASSERT_TRUE(first);
  auto& listed = first->displays.displays;
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].name, "left");
  EXPECT_TRUE(listed[0].primary);
  EXPECT_EQ(listed[1].name, "right");
  EXPECT_EQ(listed[1].x, 1920.0);
  EXPECT_EQ(listed[1].width, 1920.0);
  uint32_t left = listed[0].id, right = listed[1].id;
  EXPECT_EQ(first->displays.current, left);
  EXPECT_TRUE(client_.picture_where(red)) << "the left monitor is streamed first";

  // The other monitor: its colour decodes, one switch line, the list names it current.
  client_.session().send(ControlMessage::make<Kind::SelectDisplay>({right}));
  EXPECT_TRUE(client_.picture_where(blue));
  EXPECT_TRUE(log_->has(fmt::format("session: switching to display {} (right)", right)));
  EXPECT_TRUE(current_is(right, 1));
  // The switch's report, once its first key frame went out.
  ASSERT_TRUE(log_->has(fmt::format("session: switch to display {} took", right))) << log_->all();
  auto reports = log_->lines("session: switch to display");
  ASSERT_EQ(reports.size(), 1u);
  auto report = test::parse_switch_report(reports[0]);
  ASSERT_TRUE(report) << reports[0];
  EXPECT_EQ(report->pointer, "no pointer moves meanwhile");
  test::expect_stages_fit(*report);

  // An absent id: the warning and the list again, the stream stays.
  size_t lists = client_.count<SessionEvent::Displays>();
  client_.session().send(ControlMessage::make<Kind::SelectDisplay>({77}));
  EXPECT_TRUE(log_->has("session: the client asked for display 77, which is not there"));
  EXPECT_TRUE(current_is(right, lists));
  EXPECT_EQ(log_->count("session: switching to display"), 1u);
  EXPECT_EQ(log_->count("session: switch to display"), 1u);

  // Nothing changes through two refresh passes: no list. A new scale (the desktop's Xft.dpi)
  // moves every monitor in the client's logical pixels: one list.
  std::this_thread::sleep_for(1s);
  lists = client_.count<SessionEvent::Displays>();
  std::this_thread::sleep_for(5500ms);
  EXPECT_EQ(client_.count<SessionEvent::Displays>(), lists) << "no change, no list";
  std::string why;
  ASSERT_TRUE(varo::testkit::set_xft_dpi(x_->display(), 144, &why)) << why;
  auto scaled = client_.nth<SessionEvent::Displays>(lists + 1);
  ASSERT_TRUE(scaled) << log_->all();
  ASSERT_EQ(scaled->displays.displays.size(), 2u);
  EXPECT_EQ(scaled->displays.displays[1].x, 1280.0);
  EXPECT_EQ(scaled->displays.displays[1].width, 1280.0);
  std::this_thread::sleep_for(5500ms);
  EXPECT_EQ(client_.count<SessionEvent::Displays>(), lists + 1);
}

TEST_F(DesktopSession, TheStreamFollowsTheWindowInUseOnlySoonAfterAClick) {
  start_desktop();
  auto app = program({kAsking, "Busy work"});
  start_session();
  auto w = window("Busy work");
  ASSERT_NE(w, 0u);
  // Over the middle of the left monitor, where the pointer and the clicks are.
  ASSERT_TRUE(windows_->move(w, 760, 390));
  ASSERT_TRUE(toplevel::activate(context_, w));
  ASSERT_TRUE(front_is(w));
  ASSERT_TRUE(client_.picture_where(corner_is(0)));
  ASSERT_TRUE(log_->has("session: the window in use is on display 1 (streamed: 1;"));

  // A click, and the window goes to the other monitor 1.5 s later: the stream follows. On a
  // machine so busy that the host saw the move long after, the round is tried again.
  bool followed = false;
  for (int round = 0; round < 3 && !followed; ++round) {
    size_t seen = log_->count("session: the window in use is on display 2");
    click();
    std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE(windows_->move(w, 1920 + 760, 390));
    ASSERT_TRUE(wait_until([&] { return log_->count("session: the window in use is on display 2") > seen; }, 20s));
    followed = log_->has("session: switching to display 2 (right), following the window in use", 10s);
    if (followed) break;
    auto age = click_age(log_->lines("session: the window in use is on display 2").back());
    ASSERT_TRUE(age);
    ASSERT_GT(*age, 1700) << "seen soon after the click, yet not followed";
    size_t back = log_->count("session: the window in use is on display 1");
    ASSERT_TRUE(windows_->move(w, 760, 390));
    ASSERT_TRUE(wait_until([&] { return log_->count("session: the window in use is on display 1") > back; }, 20s));
  }
  ASSERT_TRUE(followed);
  EXPECT_TRUE(client_.picture_where(corner_is(2)));

  // 2.5 s after the click the move is only logged.
  size_t seen = log_->count("session: the window in use is on display 1");
  click();
  // The host stamps the click when its X connection sees it, a little after ours.
  std::this_thread::sleep_for(2700ms);
  ASSERT_TRUE(windows_->move(w, 760, 390));
  ASSERT_TRUE(wait_until([&] { return log_->count("session: the window in use is on display 1") > seen; }, 20s));
  auto line = log_->lines("session: the window in use is on display 1").back();
  EXPECT_NE(line.find("(streamed: 2;"), std::string::npos) << line;
  EXPECT_GE(click_age(line).value_or(0), 2500) << line;
  std::this_thread::sleep_for(2s);  // several checks later
  EXPECT_EQ(log_->count("following the window in use"), 1u);
  EXPECT_EQ(log_->count("session: switching to display"), 1u);
}

TEST_F(DesktopSession, WindowListSelectionAndActions) {
  start_desktop();
  auto far = program({"xterm", "-T", "Far terminal", "-geometry", "60x20+2100+100"});
  auto going = program({"xterm", "-T", "Going terminal", "-geometry", "60x20+200+500"});
  auto asking = program({kAsking, "Unsaved work"});
  auto stuck = program({kAsking, "Stuck work"});
  auto palette = program({kAsking, "Palette", "grey", "tool"});
  start_session();
  auto f = window("Far terminal"), g = window("Going terminal"), a = window("Unsaved work"), s = window("Stuck work");
  auto p = any_window("Palette");
  ASSERT_TRUE(f && g && a && s && p);
  ASSERT_TRUE(windows_->minimise(f));
  ASSERT_TRUE(wait_until([&] { return windows_->minimised(f); }, 10s));
  ASSERT_TRUE(toplevel::activate(context_, a));
  ASSERT_TRUE(front_is(a));

  client_.send_text(R"({"b":{},"t":"listWindows"})");
  auto first = list_after(0);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->windows.size(), 4u) << "the tool window is not listed";
  EXPECT_FALSE(entry(*first, p));
  EXPECT_EQ(first->windows[0].id, a) << "the window in front heads the stack";
  EXPECT_TRUE(first->windows[0].focused);
  EXPECT_EQ(first->windows[0].app, "varo_asking_window");
  EXPECT_EQ(first->windows[0].display, std::optional<uint32_t>(1));
  auto far_entry = entry(*first, f);
  ASSERT_TRUE(far_entry);
  EXPECT_EQ(far_entry->app, "XTerm");
  EXPECT_TRUE(far_entry->minimized);
  EXPECT_FALSE(far_entry->focused);
  EXPECT_EQ(far_entry->display, std::optional<uint32_t>(2));

  // The minimised window on the other monitor: restored, in front, the stream follows, and the
  // fresh list shows it focused.
  client_.send_text(fmt::format(R"({{"b":{{"id":{}}},"t":"selectWindow"}})", f));
  auto fresh = list_after(1);
  ASSERT_TRUE(fresh);
  auto now = entry(*fresh, f);
  ASSERT_TRUE(now);
  EXPECT_TRUE(now->focused);
  EXPECT_FALSE(now->minimized);
  EXPECT_TRUE(log_->has(fmt::format("session: window 0x{:x} brought to the front", f)));
  EXPECT_TRUE(log_->has("session: switching to display 2 (right), following the window in use"));
  EXPECT_TRUE(client_.picture_where(blue));

  // Each action, what the host logs, and the fresh list after it.
  kill(stuck->pid(), SIGSTOP);
  struct Case {
    const char* action;
    toplevel::WindowId id;
    std::string line;
    bool listed_after;
  };
  std::vector<Case> cases = {
      {"close", g, " was asked to close, and is gone", false},
      {"close", a, " was asked to close, and is still there: its program asks something first; brought to the front",
       true},
      {"close", s, " was asked to close, and is still there: its program does not answer", true},
      {"minimize", f, ": minimize asked", true},
      {"close", p, " is not in the list; nothing done", false},
  };
  for (auto& c : cases) {
    size_t lists = client_.count<SessionEvent::Windows>();
    client_.send_text(fmt::format(R"({{"b":{{"action":"{}","id":{}}},"t":"windowAction"}})", c.action, c.id));
    auto line = fmt::format("session: window 0x{:x}{}", c.id, c.line);
    EXPECT_TRUE(log_->has(line)) << line << "\n" << log_->all();
    auto after = list_after(lists);
    ASSERT_TRUE(after) << line;
    EXPECT_EQ(entry(*after, c.id).has_value(), c.listed_after) << line;
    if (c.id == a) {
      // The question of the window that asks came to the front.
      auto question = any_window("Save changes?");
      ASSERT_NE(question, 0u);
      EXPECT_TRUE(front_is(question));
    }
    if (std::string(c.action) == "minimize") {
      EXPECT_TRUE(listed_as(c.id, [](const varoproto::WindowInfo& e) { return e.minimized; }));
    }
  }
  kill(stuck->pid(), SIGCONT);
  EXPECT_TRUE(going->wait(10s).has_value()) << "the closed terminal ended";

  // A made-up id is never acted on, and the host lives on.
  client_.send_text(R"({"b":{"id":4096},"t":"selectWindow"})");
  EXPECT_TRUE(log_->has("session: window 0x1000 is not there any more"));
}

// Choosing the other monitor takes the keyboard along: the window in front there gets it, so
// what the client types next lands where it looks.
TEST_F(DesktopSession, ChoosingAMonitorGivesTheKeyboardToItsWindow) {
  start_desktop();
  auto left_term = program({"xterm", "-T", "Left terminal", "-geometry", "60x20+200+100"});
  auto right_term = program({"xterm", "-T", "Right terminal", "-geometry", "60x20+2100+100"});
  start_session();
  auto l = window("Left terminal"), r = window("Right terminal");
  ASSERT_TRUE(l && r);
  auto first = client_.nth<SessionEvent::Displays>(1);
  ASSERT_TRUE(first);
  uint32_t right = first->displays.displays[1].id;
  // The left terminal goes in front only now: on a busy machine the window manager may still be
  // giving the focus to the terminal mapped last while the session starts.
  ASSERT_TRUE(toplevel::activate(context_, l));
  ASSERT_TRUE(front_is(l));

  client_.session().send(ControlMessage::make<Kind::SelectDisplay>({right}));
  EXPECT_TRUE(front_is(r)) << log_->all();
  EXPECT_TRUE(log_->has(fmt::format("windows: the keyboard goes to window {:#x}, on the monitor looked at", r)));
}

TEST_F(DesktopSession, WindowRequestsWithMoveOnlyInputAreUnexpected) {
  start_desktop();
  auto options = test::desktop_options();
  options.input = InputMode::move_only;
  start_session(options);
  client_.send_text(R"({"b":{},"t":"listWindows"})");
  client_.send_text(R"({"b":{"action":"close","id":1},"t":"windowAction"})");
  EXPECT_TRUE(log_->has("session: unexpected listWindows from client"));
  EXPECT_TRUE(log_->has("session: unexpected windowAction from client"));
  EXPECT_EQ(client_.count<SessionEvent::Windows>(), 0u);
}

TEST_F(DesktopSession, PreviewsOfMonitorsAndWindows) {
  start_desktop();
  auto noisy = program({kAsking, "Noisy", "noise"});
  auto far = program({"xterm", "-T", "Hidden terminal", "-geometry", "60x20+2100+100"});
  start_session();
  auto n = window("Noisy"), h = window("Hidden terminal");
  ASSERT_TRUE(n && h);
  ASSERT_TRUE(windows_->move(n, 2400, 600));  // off the middle of both monitors
  ASSERT_TRUE(windows_->minimise(h));
  ASSERT_TRUE(wait_until([&] { return windows_->minimised(h); }, 10s));
  ASSERT_TRUE(client_.nth<SessionEvent::Displays>(1));
  // The right monitor settled before its first preview, so that a later one is a real change:
  // the noise painted at its new place (not just the window's plain background, which the
  // server paints first when it shows the window there) and the terminal gone from the screen.
  constexpr unsigned long kNoisyBackground = 0x3366cc;  // the asking window's own colour
  ASSERT_TRUE(wait_until([&] {
    const unsigned long noise = background_->pixel(2400 + 200, 600 + 150);
    return noise != kBlue && noise != kNoisyBackground && background_->pixel(2100 + 20, 100 + 20) == kBlue;
  }, 30s)) << "the right monitor never settled";

  client_.send_text(R"({"b":{"enabled":true,"maxWidth":320,"intervalMs":500},"t":"displayPreviews"})");
  ASSERT_TRUE(client_.nth<SessionEvent::DisplayPreview>(2));
  auto pictures = client_.all<SessionEvent::DisplayPreview>();
  std::map<uint32_t, int> colour;
  for (auto& p : pictures) {
    EXPECT_EQ(p.preview.width, 320);
    EXPECT_EQ(p.preview.height, 180);
    int w = 0, hh = 0;
    auto rgb = decode_jpeg(p.preview.jpeg, w, hh);
    ASSERT_FALSE(rgb.empty());
    EXPECT_EQ(w, 320);
    EXPECT_EQ(hh, 180);
    colour[p.preview.id] = test::leading_channel(&rgb[(size_t(90) * 320 + 160) * 3]);
  }
  EXPECT_EQ(colour[1], 0) << "the left monitor is red";
  EXPECT_EQ(colour[2], 2) << "the right monitor is blue";

  // An unchanged screen is not sent again; a repainted monitor is, alone.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(client_.count<SessionEvent::DisplayPreview>(), 2u);
  background_->fill(0, 0, 1920, 1080, kGreen);
  int w = 0, hh = 0;
  // On a busy machine a preview may catch the fill half done, and the finished one follows.
  auto green_at_middle = [&](const varoproto::DisplayPreview& p) {
    auto rgb = decode_jpeg(p.jpeg, w, hh);
    return !rgb.empty() && test::leading_channel(&rgb[(size_t(90) * 320 + 160) * 3]) == 1;
  };
  EXPECT_TRUE(wait_until([&] {
    auto all = client_.all<SessionEvent::DisplayPreview>();
    return all.size() > 2 && green_at_middle(all.back().preview);
  }, 60s)) << "the repainted monitor's preview never came";
  std::this_thread::sleep_for(2s);
  auto after = client_.all<SessionEvent::DisplayPreview>();
  ASSERT_GT(after.size(), 2u);
  for (size_t i = 2; i < after.size(); ++i)
    EXPECT_EQ(after[i].preview.id, 1u) << "preview " << i << " is of the unchanged right monitor";
  EXPECT_TRUE(green_at_middle(after.back().preview));

  // Window pictures: within 320 pixels and 40,000 bytes even for noise; none of a minimised one.
  client_.send_text(fmt::format(R"({{"b":{{"id":{},"maxEdge":1000}},"t":"previewWindow"}})", n));
  auto shown = client_.nth<SessionEvent::WindowPreview>(1);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->preview.id, n);
  ASSERT_TRUE(shown->preview.jpeg);
  EXPECT_LE(shown->preview.jpeg->size(), 40000u);
  EXPECT_EQ(std::max(shown->preview.width, shown->preview.height), 320);
  ASSERT_FALSE(decode_jpeg(*shown->preview.jpeg, w, hh).empty());
  EXPECT_EQ(w, shown->preview.width);
  EXPECT_EQ(hh, shown->preview.height);
  client_.send_text(fmt::format(R"({{"b":{{"id":{}}},"t":"previewWindow"}})", h));
  auto none = client_.nth<SessionEvent::WindowPreview>(2);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->preview.id, h);
  EXPECT_FALSE(none->preview.jpeg);
  EXPECT_EQ(none->preview.width, 0);

  // A burst beyond the queue: the ones dropped are warned of and get no answer.
  constexpr size_t kBurst = 120;
  for (size_t i = 0; i < kBurst; ++i)
    client_.send_text(fmt::format(R"({{"b":{{"id":{},"maxEdge":320}},"t":"previewWindow"}})", n));
  EXPECT_TRUE(log_->has("session: too many window pictures asked for at once; one is dropped"));
  const std::string dropped = "session: too many window pictures asked for at once; one is dropped";
  EXPECT_TRUE(wait_until([&] { return client_.count<SessionEvent::WindowPreview>() - 2 + log_->count(dropped) == kBurst; },
                         120s))
      << client_.count<SessionEvent::WindowPreview>() << " answers, " << log_->count(dropped) << " dropped";
}

// The stretch of a recording that carries sound.
std::vector<int16_t> loud_part(const std::vector<int16_t>& all) {
  auto loud = [](int16_t s) { return std::abs(int(s)) > 2000; };
  auto first = std::find_if(all.begin(), all.end(), loud);
  auto last = std::find_if(all.rbegin(), all.rend(), loud).base();
  if (first >= last) return {};
  return {first, last};
}

TEST_F(DesktopSession, SoundAndMicrophoneInASession) {
  start_desktop(true);
  start_session();
  auto& session = client_.session();

  // The host's sound: a 440 Hz tone played into the default sink reaches the client.
  session.set_sound(true);
  ASSERT_TRUE(log_->has("session: the computer's sound on"));
  std::vector<int16_t> heard;
  std::atomic<bool> listening{true};
  std::thread reader([&] {
    std::vector<int16_t> block(960);  // 10 ms of stereo
    while (listening) {
      session.read_sound(block);
      for (size_t i = 0; i < block.size(); i += 2) heard.push_back(block[i]);
      std::this_thread::sleep_for(10ms);
    }
  });
  varo::testkit::write_samples(dir_ / "tone.raw", varo::testkit::sine_tone(440, 3.0));
  auto played = pulse_->run("paplay --raw --format=s16le --rate=48000 --channels=2 " + (dir_ / "tone.raw").string());
  EXPECT_EQ(played.code, 0) << played.output;
  std::this_thread::sleep_for(500ms);
  listening = false;
  reader.join();
  auto tone = loud_part(heard);
  EXPECT_GT(tone.size(), 24000u) << "half a second of the tone came through";
  EXPECT_NEAR(varo::testkit::crossing_hertz(tone), 440, 10);

  // The client's microphone comes out of the cable's monitor.
  ASSERT_TRUE(session.set_microphone(true));
  ASSERT_TRUE(log_->has("session: the client's microphone on"));
  auto recorder = pulse_->spawn({"parec", "--device=cable.monitor", "--raw", "--format=s16le", "--rate=48000",
                                 "--channels=2", (dir_ / "cable.raw").string()},
                                dir_ / "parec.log");
  // An idle null sink's monitor may stay quiet for a while after a recording starts on it: the
  // voice goes on a second at a time until the recording holds half a second of it.
  auto voice = varo::testkit::left_channel(varo::testkit::sine_tone(1000, 1.0));
  std::vector<int16_t> cable;
  for (int second = 0; second < 15 && cable.size() <= 24000; ++second) {
    for (size_t at = 0; at < voice.size(); at += 960) {
      session.send_microphone(std::span<const int16_t>(voice).subspan(at, std::min<size_t>(960, voice.size() - at)));
      std::this_thread::sleep_for(20ms);
    }
    cable = loud_part(varo::testkit::left_channel(varo::testkit::read_samples(dir_ / "cable.raw")));
  }
  recorder->stop();
  // What the recorder still held when it stopped counts too.
  cable = loud_part(varo::testkit::left_channel(varo::testkit::read_samples(dir_ / "cable.raw")));
  EXPECT_GT(cable.size(), 24000u);
  EXPECT_NEAR(varo::testkit::crossing_hertz(cable), 1000, 25);

  // Off stops each.
  session.set_sound(false);
  ASSERT_TRUE(session.set_microphone(false));
  EXPECT_TRUE(log_->has("session: the computer's sound off"));
  EXPECT_TRUE(log_->has("session: the client's microphone off"));
  EXPECT_TRUE(wait_until([&] { return pulse_->recording_from().empty() && pulse_->playing_on().empty(); }, 20s))
      << "nothing records or plays on the host's sound server";
}

TEST_F(DesktopSession, AMicrophoneOnTheCapturedDeviceIsNotPlayed) {
  start_desktop(true);
  auto options = test::desktop_options();
  options.mic_device = "Speakers";
  start_session(options);
  ASSERT_TRUE(client_.session().set_microphone(true));
  EXPECT_TRUE(log_->has("session: the microphone is not played: Speakers (test) is the device whose sound is sent to "
                        "the client, so it would hear itself. Give --mic-device another one"));
  EXPECT_EQ(log_->count("session: the client's microphone on"), 0u);
  EXPECT_TRUE(pulse_->playing_on().empty());
}

// The stand-in driver's system folder: its tools and its folder with the settings file.
fs::path driver_folder(const fs::path& dir) {
  const fs::path data = fs::path(VARO_SOURCE_DIR) / "host/desktop/tests/data";
  const fs::path stand_ins = fs::path(VARO_BINARY_DIR) / "system";
  auto system = dir / "system";
  auto driver = dir / "VDD";
  fs::create_directories(system);
  fs::create_directories(driver);
  fs::copy_file(data / "vdd_settings.xml", driver / "vdd_settings.xml");
  std::ofstream(system / "virtual-display-driver.conf")
      << "instance=ROOT\\DISPLAY\\0000\nfolder=" << driver.string() << "\nmonitor=VDDMonitor\n";
  fs::create_symlink(stand_ins / "pnputil", system / "pnputil");
  fs::create_symlink(stand_ins / "reg", system / "reg");
  return system;
}

TEST_F(DesktopSession, TheVirtualDisplayIsAMonitorOfTheClientsSize) {
  start_desktop();
  auto system = driver_folder(dir_.path());
  auto hello = test::desktop_hello();
  hello.viewport = {1280, 720, 1.0, "window"};
  start_session(test::desktop_options(), system.string(), hello);
  ASSERT_TRUE(client_.nth<SessionEvent::Displays>(1));
  ASSERT_TRUE(client_.picture_where(red));

  client_.send_text(R"({"b":{"enabled":true},"t":"virtualDisplay"})");
  auto on = client_.nth<SessionEvent::VirtualDisplay>(1);
  ASSERT_TRUE(on);
  EXPECT_TRUE(on->state.enabled);
  EXPECT_TRUE(log_->has("virtual display: making one of 1280x720 at 60 Hz"));
  std::optional<varoproto::DisplayInfo> made;
  ASSERT_TRUE(client_.wait([&](const DesktopClient::Seen& s) {
    for (auto& d : DesktopClient::all_locked<SessionEvent::Displays>(s))
      for (auto& x : d.displays.displays)
        if (x.virtual_ && d.displays.current == x.id) made = x;
    return made.has_value();
  }));
  EXPECT_EQ(made->width, 1280.0);
  EXPECT_EQ(made->x, 3840.0) << "right of the two monitors";
  EXPECT_TRUE(fs::exists(dir_ / "VDD" / "varo-pane-display-on"));
  // The stand-in's monitor shows what lies there: the grey of the screen's spare part.
  EXPECT_TRUE(client_.picture_where([](auto& p) {
    if (p.rgba.empty()) return false;
    size_t i = ((p.height / 2) * p.width + p.width / 2) * 4;
    return std::abs(int(p.rgba[i]) - 0x80) < 30 && std::abs(int(p.rgba[i + 2]) - 0x80) < 30;
  }));

  // 61 frames a second: 120 Hz; a new viewport: a new size, the display shown before kept.
  client_.session().send(ControlMessage::make<Kind::FrameRate>({61}));
  EXPECT_TRUE(log_->has("virtual display: making one of 1280x720 at 120 Hz"));
  client_.session().set_viewport({1024, 600, 1.0, "window"});
  EXPECT_TRUE(log_->has("virtual display: making one of 1024x600 at 120 Hz"));

  client_.send_text(R"({"b":{"enabled":false},"t":"virtualDisplay"})");
  auto off = client_.nth<SessionEvent::VirtualDisplay>(2);
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->state.enabled);
  EXPECT_FALSE(off->state.reason);
  EXPECT_TRUE(log_->has("virtual display: gone"));
  EXPECT_TRUE(client_.picture_where(red)) << "back on the display shown before";
  EXPECT_FALSE(fs::exists(dir_ / "VDD" / "varo-pane-display-on"));

  // Larger than the screen's spare part: the driver fails, the second reason.
  client_.session().set_viewport({2560, 1440, 1.0, "window"});
  client_.send_text(R"({"b":{"enabled":true},"t":"virtualDisplay"})");
  auto failed = client_.nth<SessionEvent::VirtualDisplay>(3);
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->state.enabled);
  EXPECT_EQ(failed->state.reason, std::optional<std::string>("This PC could not make a display of your window's size."));
  EXPECT_TRUE(log_->has("virtual display: pnputil"));
  EXPECT_FALSE(fs::exists(dir_ / "VDD" / "varo-pane-display-on"));
}

TEST_F(DesktopSession, WithoutADriverTheVirtualDisplayHasTheFirstReason) {
  start_desktop();
  start_session(test::desktop_options(), (dir_ / "no-system").string());
  client_.send_text(R"({"b":{"enabled":true},"t":"virtualDisplay"})");
  auto answer = client_.nth<SessionEvent::VirtualDisplay>(1);
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->state.enabled);
  EXPECT_EQ(answer->state.reason,
            std::optional<std::string>("This PC cannot make a display of your window's size: it needs the Virtual "
                                       "Display Driver, and Varo Pane running as the service."));
}

// The client's controller on a simulated pad bus in the host: plugged in on "gamepad", its
// datagrams reach the pad's reports, a pad that falls silent is released after 1 s, and the
// session's end unplugs it. The datagrams are sent by hand: the client's own resender would
// never let the pad fall silent.
TEST_F(DesktopSession, ControllersPlugInReportAndAreReleased) {
  start_desktop();
  simulated_pads_ = true;
  auto hello = test::desktop_hello();
  hello.features.push_back("gamepad");
  start_session(test::desktop_options(), {}, hello);
  ASSERT_TRUE(client_.nth<SessionEvent::Welcome>(1));
  client_.session().send(ControlMessage::make<Kind::Gamepad>(varoproto::GamepadChange{0, true, "Test pad"}));
  ASSERT_TRUE(log_->has("pads 1 "));
  varoproto::PadState pressed;
  pressed.buttons = 0x1000;
  pressed.thumbLX = 12000;
  auto link = client_.session().link();
  for (uint16_t seq = 1; seq <= 25 && !log_->has("pads 1 4096", 40ms); ++seq)
    link->send_datagram(varoproto::Datagram{seq, varoproto::Gamepad{0, pressed}}.encode());
  ASSERT_TRUE(log_->has("pads 1 4096"));
  EXPECT_TRUE(log_->has("gamepad: controller 0 not heard from for 1000 ms: everything released", 20s));
  EXPECT_TRUE(log_->has("pads 1 0"));

  client_.stop();
  EXPECT_TRUE(log_->has("pads 0 -"));
  EXPECT_TRUE(log_->has("gamepad: controller 0 unplugged (the session ended)"));
}

}  // namespace
}  // namespace varopane::host