// The window operations on a real desktop: a private Xvfb split into two monitors, openbox,
// xterm and the tests' own window that asks before it closes.
#include <gtest/gtest.h>
#include <signal.h>
#include <turbojpeg.h>

#include "host/desktop/toplevel_windows.h"
#include "protocol/window_previews.h"
#include "testkit/testkit.h"
#include "testkit/x11_desktop.h"
#include "testkit/xvfb.h"

// Last: Xlib's macros would break the headers above.
#include <X11/Xlib.h>

namespace varopane::host {
namespace {

using namespace std::chrono_literals;
using varo::testkit::Child;
using varo::testkit::wait_until;

// The helper takes the window's title as its first argument and, for one that draws only black,
// the word "black" as its second.
const std::string kAsking = std::string(VARO_BINARY_DIR) + "/host/desktop/varo_asking_window";

// Each test gets its own X server, window manager and connection, so windows and focus never carry
// over. The order in SetUp matters: the server first, then its split into monitors, then the
// window manager, and last the window system that talks to both.
class Desktop : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    x_ = varo::testkit::Xvfb::start(2560, 720, &why);
    ASSERT_TRUE(x_) << why;
    ASSERT_TRUE(varo::testkit::set_monitors(x_->display(), {{"left", 0, 0, 1280, 720, true}, {"right", 1280, 0, 1280, 720}},
                                            &why))
        << why;
    // The EWMH properties that list the windows and name the active one are kept up to date by a
    // window manager; a bare X server has none.
    wm_ = varo::testkit::WindowManager::start(x_->display(), &why);
    ASSERT_TRUE(wm_) << why;
    auto s = varoplatform::ewmh_window_system(x_->display());
    ASSERT_TRUE(s.ok()) << s.error().text();
    system_ = std::move(*s);
    // A plain pointer: system_ owns the object and has to outlive the use of the context. No Alt
    // callback is set here.
    context_.system = system_.get();
    // The same edges as the two monitors set above, since a display is found by comparing them.
    for (int i = 0; i < 2; ++i) {
      displays_.push_back(HostDisplay{});
      displays_[i].id = uint32_t(i + 1);
      displays_[i].left = 1280 * i;
      displays_[i].right = 1280 * (i + 1);
      displays_[i].bottom = 720;
    }
  }
  // The caller has to keep the returned Child for as long as the window is needed, since
  // destroying it ends the program.
  std::unique_ptr<Child> start(std::vector<std::string> argv) {
    return std::make_unique<Child>(std::move(argv), dir_ / "programs.log",
                                   std::vector<std::string>{"DISPLAY=" + x_->display()});
  }
  // The window with this title once it is listed.
  toplevel::WindowId window(const std::string& title) {
    // Zero stands for "not found", so callers check for it before using the id.
    toplevel::WindowId found = 0;
    // A program shows its window some time after it starts, so the list is read again for up to 10
    // seconds. If two windows share the title, the last in the list wins.
    wait_until(
        [&] {
          for (auto& w : toplevel::list_windows(*system_, displays_))
            if (w.title == title) found = w.id;
          return found != 0;
        },
        10s);
    return found;
  }
  // Reads a new list on each call, so that the state seen is the present one; empty when the
  // window is not listed at that moment.
  std::optional<toplevel::TopWindow> entry(toplevel::WindowId id) {
    for (auto& w : toplevel::list_windows(*system_, displays_))
      if (w.id == id) return w;
    return std::nullopt;
  }

  // Members are destroyed from the last to the first, so the connection closes before the window
  // manager and the server stop, and the folder with the log goes last.
  varo::testkit::TempDir dir_;
  std::unique_ptr<varo::testkit::Xvfb> x_;
  std::unique_ptr<varo::testkit::WindowManager> wm_;
  std::unique_ptr<varoplatform::WindowSystem> system_;
  toplevel::WindowContext context_;
  std::vector<HostDisplay> displays_;
};

TEST_F(Desktop, ListsActivatesAndMinimises) {
  // The position +1400+60 puts the left edge beyond 1280, so the terminal opens on display 2.
  auto term = start({"xterm", "-T", "term one", "-geometry", "80x24+1400+60"});
  auto asking = start({kAsking, "Unsaved work"});
  auto t = window("term one");
  auto a = window("Unsaved work");
  ASSERT_NE(t, 0u);
  ASSERT_NE(a, 0u);
  auto te = entry(t);
  ASSERT_TRUE(te);
  // The desktop entry that runs xterm names it.
  EXPECT_EQ(te->app, "XTerm");
  EXPECT_EQ(te->display, std::optional<uint32_t>(2));
  EXPECT_EQ(entry(a)->app, "varo_asking_window");
  EXPECT_EQ(entry(a)->display, std::optional<uint32_t>(1));

  // Going back to the terminal at the end shows that a window which has been covered can come
  // forward again.
  for (auto w : {t, a, t}) {
    auto m = toplevel::activate(context_, w);
    ASSERT_TRUE(m);
    // The window manager handles the request in its own time, so the front is polled and not read
    // once.
    EXPECT_TRUE(wait_until([&] { return system_->foreground() == std::optional(w); }, 2s));
    EXPECT_TRUE(entry(w)->focused);
    EXPECT_EQ(toplevel::foreground_window(*system_)->first, w);
  }

  ASSERT_TRUE(toplevel::minimize_window(*system_, t));
  // The entry is tested before it is used, because the window could be off the list while its
  // state changes.
  ASSERT_TRUE(wait_until([&] { return entry(t) && entry(t)->minimized; }, 5s));
  // Still on the display of its last place.
  EXPECT_EQ(entry(t)->display, std::optional<uint32_t>(2));
  EXPECT_FALSE(toplevel::window_picture(*system_, t, 320));
  toplevel::activate(context_, t);
  EXPECT_TRUE(wait_until([&] { return !entry(t)->minimized && system_->foreground() == std::optional(t); }, 5s));
}

TEST_F(Desktop, ClosingAsksOrGoes) {
  auto term = start({"xterm", "-T", "closing term"});
  auto asking = start({kAsking, "Unsaved work"});
  auto t = window("closing term");
  auto a = window("Unsaved work");
  ASSERT_NE(t, 0u);
  ASSERT_NE(a, 0u);

  ASSERT_TRUE(toplevel::close_window(*system_, t));
  EXPECT_EQ(toplevel::blocking_popup(context_, t), std::nullopt);
  // The terminal has nothing to ask, so the request to close ends its process as well as its
  // window.
  EXPECT_TRUE(term->wait(5s).has_value());

  ASSERT_TRUE(toplevel::close_window(*system_, a));
  // The clock starts after the request was sent, so the 800 ms cover the search for the question
  // alone.
  auto began = std::chrono::steady_clock::now();
  auto popup = toplevel::blocking_popup(context_, a);
  ASSERT_TRUE(popup);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 800ms);
  EXPECT_TRUE(popup->is_popup);
  EXPECT_TRUE(popup->responsive);
  EXPECT_EQ(system_->title(popup->window), "Save changes?");
}

// The window system reads replies only: it asks the server for no events on the root (each
// window coming or going would queue one, unread, for the session's life), also after a ping.
TEST(WindowEvents, NoneAreAskedForOnTheRoot) {
  std::string why;
  auto x = varo::testkit::Xvfb::start(640, 480, &why);
  ASSERT_TRUE(x) << why;
  auto s = varoplatform::ewmh_window_system(x->display());
  ASSERT_TRUE(s.ok()) << s.error().text();
  // A second connection plays the other program and also looks at the root: all_event_masks joins
  // what every client has selected, so the window system's own selection shows up here.
  Display* other = XOpenDisplay(x->display().c_str());
  ASSERT_TRUE(other);
  Window made = XCreateSimpleWindow(other, DefaultRootWindow(other), 0, 0, 10, 10, 0, 0, 0);
  Atom ping = XInternAtom(other, "_NET_WM_PING", False);
  XSetWMProtocols(other, made, &ping, 1);  // pinged, and never answers
  XMapWindow(other, made);
  // Xlib buffers requests. Without the sync the window system, on its own connection, could look
  // before the window exists or has announced the ping.
  XSync(other, False);
  auto asked = [&] {
    XWindowAttributes a{};
    XGetWindowAttributes(other, DefaultRootWindow(other), &a);
    return a.all_event_masks & (SubstructureNotifyMask | StructureNotifyMask);
  };
  (void)(*s)->windows();
  EXPECT_EQ(asked(), 0) << "events on the root asked for";
  // The window announces _NET_WM_PING but nothing on this connection reads events, so the ping
  // stays unanswered and the window counts as hung.
  EXPECT_TRUE((*s)->hung(made));
  EXPECT_EQ(asked(), 0) << "still asked for after a ping";
  XCloseDisplay(other);
}

TEST_F(Desktop, AStoppedProgramIsItsOwnBlockerAndNotResponsive) {
  auto asking = start({kAsking, "Stopped work"});
  auto a = window("Stopped work");
  ASSERT_NE(a, 0u);
  EXPECT_FALSE(system_->hung(a));
  // A stopped process reads no messages, yet the server keeps its window. The request to close can
  // therefore still be sent, and only the answer is missing.
  kill(asking->pid(), SIGSTOP);
  ASSERT_TRUE(toplevel::close_window(*system_, a));
  auto popup = toplevel::blocking_popup(context_, a);
  // Continued before the popup is checked, because a failed ASSERT leaves the test at once and the
  // program would stay stopped.
  kill(asking->pid(), SIGCONT);
  ASSERT_TRUE(popup);
  EXPECT_EQ(popup->window, a);
  EXPECT_FALSE(popup->is_popup);
  EXPECT_FALSE(popup->responsive);
}

TEST_F(Desktop, PicturesOfCoveredWindowsAndNoneOfBlackOnes) {
  auto term = start({"xterm", "-T", "pictured", "-geometry", "80x24+10+10", "-bg", "white"});
  auto t = window("pictured");
  ASSERT_NE(t, 0u);
  auto black = start({kAsking, "Black window", "black"});
  auto b = window("Black window");
  ASSERT_NE(b, 0u);
  auto cover = start({kAsking, "Cover"});
  auto c = window("Cover");
  ASSERT_NE(c, 0u);
  toplevel::activate(context_, c);
  // The cover lies over the terminal; the terminal's own drawing still comes.
  auto drawn = system_->picture(t);
  ASSERT_TRUE(drawn.ok()) << drawn.error().text();
  std::optional<toplevel::WindowPicture> pic;
  // The assignment inside the condition keeps the last picture taken. The terminal may not have
  // drawn yet on the first attempts.
  ASSERT_TRUE(wait_until([&] { return (pic = toplevel::window_picture(*system_, t, 320)).has_value(); }, 5s));
  // Scaled from the terminal's own drawing, its longest side 320 at most.
  const varoproto::PixelSize own{int64_t(drawn->width), int64_t(drawn->height)};
  // The terminal's size in pixels depends on its font, so the expected size comes from the
  // protocol's own calculation and not from a fixed number.
  auto want = varoproto::window_previews::picture_size(own, own, 320);
  ASSERT_TRUE(want);
  EXPECT_EQ(pic->width, uint32_t(want->width));
  EXPECT_EQ(pic->height, uint32_t(want->height));
  auto jpeg = toplevel::window_preview_jpeg(pic->rgb, pic->width, pic->height);
  ASSERT_TRUE(jpeg);
  tjhandle tj = tjInitDecompress();
  int w = 0, h = 0, sub = 0, space = 0;
  // The size is read back from the JPEG's header, which shows that the encoder was given width and
  // height in the right order.
  EXPECT_EQ(tjDecompressHeader3(tj, jpeg->data(), jpeg->size(), &w, &h, &sub, &space), 0);
  tjDestroy(tj);
  EXPECT_EQ(w, want->width);
  EXPECT_EQ(h, want->height);
  // Mostly white: the terminal's background, not the cover's blue.
  size_t white = 0;
  // Counts pixels whose red and blue are both above 200; a plain blue lacks the red. The next
  // check wants more than half of the pixels to be like that.
  for (size_t i = 0; i + 2 < pic->rgb.size(); i += 3) white += pic->rgb[i] > 200 && pic->rgb[i + 2] > 200;
  EXPECT_GT(white * 2, pic->rgb.size() / 3);

  // A window that draws only black gives none, whatever its decorations.
  EXPECT_FALSE(toplevel::window_picture(*system_, b, 320).has_value());
}

// Xlib's default handler ends the process when a request names a window that does not exist, so
// merely getting through these calls is part of the test.
TEST_F(Desktop, StaleIdsGiveNothingAndTheProcessLivesOn) {
  auto asking = start({kAsking, "Short lived"});
  auto gone = window("Short lived");
  ASSERT_NE(gone, 0u);
  asking.reset();
  // The server removes the window after the program's connection has closed, which takes a moment.
  ASSERT_TRUE(wait_until([&] { return !system_->is_window(gone); }, 5s));
  // An id that was good until now, zero, and a number that cannot be a window: X ids have their
  // top three bits clear, and this one does not.
  for (toplevel::WindowId w : {gone, toplevel::WindowId(0), toplevel::WindowId(0x5eadbeef)}) {
    EXPECT_FALSE(toplevel::is_listed(*system_, w));
    EXPECT_FALSE(toplevel::monitor_rect(*system_, w));
    EXPECT_FALSE(toplevel::activate(context_, w));
    EXPECT_FALSE(toplevel::close_window(*system_, w));
    EXPECT_FALSE(toplevel::minimize_window(*system_, w));
    EXPECT_FALSE(toplevel::blocking_popup(context_, w));
    EXPECT_FALSE(toplevel::window_picture(*system_, w, 320));
    EXPECT_EQ(system_->title(w), "");
    EXPECT_FALSE(system_->program_path(w));
    EXPECT_FALSE(system_->hung(w));
    EXPECT_FALSE(system_->restore(w));
    EXPECT_FALSE(system_->move(w, 1, 1));
    EXPECT_FALSE(system_->picture(w).ok());
  }
  // The connection still works.
  EXPECT_FALSE(system_->monitors().empty());
}

}  // namespace
}  // namespace varopane::host
