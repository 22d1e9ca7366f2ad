// The window command on a private X server with openbox: a test application draws known
// rectangles and text; the screenshot command's PNG and the X server's own copy of the screen
// show them where they belong, and the window's size, smallest size and place are read back
// from X.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>
#include <fstream>

#include <boost/asio/post.hpp>

#include "base/log.h"
#include "base/thread.h"
#include "client/window/window_command.h"
#include "imgui.h"
#include "platform/gl/sim_window.h"
#include "testkit/env.h"
#include "testkit/testkit.h"
#include "desktop_on_x.h"
#include "screenshot.h"

// Xlib last: its macros clash with names above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>
#include <X11/keysym.h>
#undef Status
#undef KeyPress
#undef KeyRelease

namespace varopane::client {
namespace {

using varo::testkit::TempDir;

struct Patch {
  float x, y, w, h;
  uint8_t r, g, b;
};
// In the window's pixels (its scale is 1 here).
const Patch kPatches[] = {
    {40, 40, 160, 100, 220, 30, 30},
    {240, 40, 160, 100, 30, 200, 60},
    {40, 180, 360, 80, 40, 60, 230},
};
constexpr const char* kLabel = "Varo Pane \u2318\u2303\u2325\u00b7\u2026\u00d7";
constexpr float kLabelX = 60, kLabelY = 300;

struct Rgb {
  uint8_t r, g, b;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};
std::ostream& operator<<(std::ostream& o, const Rgb& c) {
  return o << "rgb(" << int(c.r) << ", " << int(c.g) << ", " << int(c.b) << ")";
}

// What the application saw and what the X server showed while the window was up.
struct Seen {
  bool made = false;
  bool symbols_in_font = false;
  uint64_t frames = 0;
  int client_x = 0, client_y = 0;  // the client area on the screen
  unsigned width = 0, height = 0;
  long min_width = 0, min_height = 0;
  std::vector<Rgb> root;  // the whole screen
  int root_width = 0, root_height = 0;
  AppParts parts_seen;
};

// Where window `w`'s top-left corner is on its root window.
struct RootPoint {
  int x = 0, y = 0;
};
RootPoint root_origin(Display* d, Window w) {
  RootPoint p;
  Window child = 0;
  XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &p.x, &p.y, &child);
  return p;
}

void read_back(const std::string& display, Window window, Seen& seen) {
  Display* d = XOpenDisplay(display.c_str());
  ASSERT_NE(d, nullptr);
  Window child = 0;
  XTranslateCoordinates(d, window, DefaultRootWindow(d), 0, 0, &seen.client_x, &seen.client_y, &child);
  XWindowAttributes a{};
  XGetWindowAttributes(d, window, &a);
  seen.width = unsigned(a.width);
  seen.height = unsigned(a.height);
  XSizeHints hints{};
  long supplied = 0;
  if (XGetWMNormalHints(d, window, &hints, &supplied) && (hints.flags & PMinSize)) {
    seen.min_width = hints.min_width;
    seen.min_height = hints.min_height;
  }
  XWindowAttributes ra{};
  XGetWindowAttributes(d, DefaultRootWindow(d), &ra);
  XImage* image = XGetImage(d, DefaultRootWindow(d), 0, 0, unsigned(ra.width), unsigned(ra.height), AllPlanes, ZPixmap);
  ASSERT_NE(image, nullptr);
  seen.root_width = ra.width;
  seen.root_height = ra.height;
  seen.root.resize(size_t(ra.width) * size_t(ra.height));
  for (int y = 0; y < ra.height; ++y)
    for (int x = 0; x < ra.width; ++x) {
      unsigned long p = XGetPixel(image, x, y);
      seen.root[size_t(y) * size_t(ra.width) + size_t(x)] = Rgb{uint8_t(p >> 16), uint8_t(p >> 8), uint8_t(p)};
    }
  XDestroyImage(image);
  XCloseDisplay(d);
}

// Draws the patches and the label every frame, asks for a screenshot on frame 3 and, from frame
// 6 on, reads the screen back until a drawn frame has reached it (frames are shown by the
// window's drawing thread, a little after their update), then closes the window.
class PatchApp final : public varoplatform::WindowApplication {
 public:
  PatchApp(std::string display, std::filesystem::path shot, Seen& seen, AppParts parts)
      : display_(std::move(display)), shot_(std::move(shot)), seen_(seen) {
    seen_.made = true;
    seen_.parts_seen = std::move(parts);
  }
  void update(varoplatform::Frame& frame) override {
    ImDrawList* list = ImGui::GetBackgroundDrawList();
    for (const auto& p : kPatches)
      list->AddRectFilled(ImVec2(p.x, p.y), ImVec2(p.x + p.w, p.y + p.h), IM_COL32(p.r, p.g, p.b, 255));
    auto* font = static_cast<ImFont*>(frame.fonts().heading);
    list->AddText(font, font->FontSize, ImVec2(kLabelX, kLabelY), IM_COL32(255, 255, 255, 255), kLabel);
    seen_.symbols_in_font = true;
    for (ImWchar c : {0x2318, 0x2303, 0x2325, 0x00b7, 0x2026, 0x00d7})
      if (!font->FindGlyphNoFallback(c)) seen_.symbols_in_font = false;
    seen_.frames = frame.number() + 1;
    if (frame.number() == 3) {
      frame.command(varoplatform::window_command::Screenshot{shot_});
      frame.command(varoplatform::window_command::Screenshot{shot_.parent_path() / "no-such-folder" / "shot.png"});
    }
    if (frame.number() >= 6 && !shown_) {
      read_back(display_, Window(frame.native_window()), seen_);
      shown_ = on_screen(kPatches[0]) || frame.number() >= 1500;
    }
    if (shown_) frame.command(varoplatform::window_command::Close{});
    frame.repaint_after(std::chrono::milliseconds(20));
  }

 private:
  bool on_screen(const Patch& p) const {
    if (seen_.root.empty()) return false;
    size_t x = size_t(seen_.client_x + int(p.x + p.w / 2)), y = size_t(seen_.client_y + int(p.y + p.h / 2));
    return seen_.root[y * size_t(seen_.root_width) + x] == Rgb{p.r, p.g, p.b};
  }

  std::string display_;
  std::filesystem::path shot_;
  Seen& seen_;
  bool shown_ = false;
};

struct Png : varopane::client::testing::Screenshot {
  Rgb at(unsigned x, unsigned y) const {
    const uint8_t* p = &rgba[(size_t(y) * width + x) * 4];
    return Rgb{p[0], p[1], p[2]};
  }
};

class WindowCommandOnX : public testing::DesktopOnX {
 protected:
  WindowCommandOnX() : DesktopOnX(1600, 1000) {}

  varo::Status run(std::vector<std::string> args, Seen& seen) {
    args.insert(args.end(), {"--state", (dir_ / "state").string()});
    return run_window(args, [&](varoplatform::Frame&, AppParts parts) {
      return std::make_unique<PatchApp>(x_->display(), dir_ / "shot.png", seen, std::move(parts));
    });
  }

  template <class App>
  varo::Status run_app(std::vector<std::string> args, std::function<std::unique_ptr<App>()> make) {
    args.insert(args.end(), {"--state", (dir_ / "state").string()});
    return run_window(args, [&](varoplatform::Frame&, AppParts) { return make(); });
  }

  TempDir dir_;
};

TEST_F(WindowCommandOnX, ScreenshotAndScreenShowWhatTheApplicationDrew) {
  Seen seen;
  varo::log::Capture log;
  ASSERT_TRUE(run({"--name", "Test PC"}, seen).ok());
  // Each screenshot says where it went and how it went.
  EXPECT_TRUE(log.has("screenshot " + (dir_ / "shot.png").string() + ": saved"));
  EXPECT_TRUE(log.has("screenshot " + (dir_ / "no-such-folder" / "shot.png").string() + ": failed"));
  ASSERT_TRUE(seen.made);
  EXPECT_TRUE(seen.symbols_in_font);
  EXPECT_EQ(seen.parts_seen.options.name, "Test PC");
  ASSERT_TRUE(seen.parts_seen.store);
  EXPECT_TRUE(std::filesystem::exists(dir_ / "state" / "identity.bin"));
  EXPECT_EQ(seen.width, 1280u);
  EXPECT_EQ(seen.height, 720u);
  EXPECT_EQ(seen.min_width, 480);
  EXPECT_EQ(seen.min_height, 320);

  auto png = varopane::client::testing::read_screenshot<Png>(dir_ / "shot.png");
  ASSERT_TRUE(png) << "no screenshot";
  EXPECT_EQ(png->width, 1280u);
  EXPECT_EQ(png->height, 720u);
  ASSERT_FALSE(seen.root.empty());
  auto root_at = [&](int x, int y) {
    return seen.root[size_t(seen.client_y + y) * size_t(seen.root_width) + size_t(seen.client_x + x)];
  };
  for (const auto& p : kPatches) {
    Rgb want{p.r, p.g, p.b};
    for (auto [dx, dy] : {std::pair{0.5f, 0.5f}, {0.05f, 0.05f}, {0.95f, 0.95f}}) {
      int x = int(p.x + p.w * dx), y = int(p.y + p.h * dy);
      EXPECT_EQ(png->at(unsigned(x), unsigned(y)), want) << "screenshot at " << x << "," << y;
      EXPECT_EQ(root_at(x, y), want) << "screen at " << x << "," << y;
    }
    // Just outside the patch nothing of it is drawn.
    EXPECT_NE(png->at(unsigned(p.x + p.w + 2), unsigned(p.y + p.h / 2)), want);
  }
  // The label's glyphs: bright pixels in its line, the same in the screenshot and on the screen.
  int bright = 0, differing = 0;
  for (int y = int(kLabelY); y < int(kLabelY) + 24; ++y)
    for (int x = int(kLabelX); x < int(kLabelX) + 260; ++x) {
      Rgb p = png->at(unsigned(x), unsigned(y));
      bright += p.r >= 160 && p.g >= 160 && p.b >= 160;
      differing += !(p == root_at(x, y));
    }
  EXPECT_GT(bright, 150);
  EXPECT_EQ(differing, 0);
}

TEST_F(WindowCommandOnX, WindowOptionPlacesAndSizesTheClientArea) {
  Seen seen;
  ASSERT_TRUE(run({"--window", "10,20,800x600"}, seen).ok());
  EXPECT_EQ(seen.client_x, 10);
  EXPECT_EQ(seen.client_y, 20);
  EXPECT_EQ(seen.width, 800u);
  EXPECT_EQ(seen.height, 600u);
}

TEST_F(WindowCommandOnX, BadOptionsEndTheCommandBeforeAnyWindow) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--window", "10,20"}, "--window is X,Y,WxH"},
      {{"--window", "10,20,800"}, "--window is X,Y,WxH"},
      {{"--scale", "--keys", "literal"}, "--scale is fit, fill or native, not --keys"},
      {{"--bitrate", "0"}, "a bitrate is megabits a second (0.5 to 100), or auto"},
  };
  for (const auto& c : cases) {
    Seen seen;
    auto s = run(c.args, seen);
    ASSERT_FALSE(s.ok()) << c.error;
    EXPECT_EQ(s.error().text(), c.error);
    EXPECT_FALSE(seen.made);
  }
}

// What an application saw, kept by the test: the application goes with the window.
struct Heard {
  std::vector<varoplatform::WindowEvent> events;
  bool sent = false;
  uint64_t frames = 0;
  std::atomic<bool> watchdog_fired{false};
};

template <class T>
std::vector<T> all_of(const Heard& h) {
  std::vector<T> out;
  for (const auto& e : h.events)
    if (auto* v = std::get_if<T>(&e)) out.push_back(*v);
  return out;
}

// Collects the window's events while XTest types, clicks and scrolls into it.
class InputApp final : public varoplatform::WindowApplication {
 public:
  InputApp(std::string display, Heard& heard) : display_(std::move(display)), heard_(heard) {}
  void update(varoplatform::Frame& frame) override {
    for (const auto& e : frame.events()) heard_.events.push_back(e);
    frame.repaint_after(std::chrono::milliseconds(20));
    if (!heard_.sent && frame.viewport().focused && frame.number() >= 3) {
      heard_.sent = true;
      send_input(Window(frame.native_window()));
    }
    namespace we = varoplatform::window_event;
    bool done = !all_of<we::Wheel>(heard_).empty() && !all_of<we::Copy>(heard_).empty() &&
                all_of<we::Button>(heard_).size() >= 2;
    if (frame.number() > 500 || done) frame.command(varoplatform::window_command::Close{});
  }

 private:
  void send_input(Window w) {
    Display* d = XOpenDisplay(display_.c_str());
    auto [x, y] = root_origin(d, w);
    auto key = [&](KeySym sym, bool down) { XTestFakeKeyEvent(d, XKeysymToKeycode(d, sym), down, CurrentTime); };
    key(XK_a, true);
    key(XK_a, false);
    key(XK_Control_L, true);
    key(XK_c, true);
    key(XK_c, false);
    key(XK_Control_L, false);
    XTestFakeMotionEvent(d, DefaultScreen(d), x + 50, y + 60, CurrentTime);
    XTestFakeButtonEvent(d, 1, True, CurrentTime);
    XTestFakeButtonEvent(d, 1, False, CurrentTime);
    XTestFakeButtonEvent(d, 4, True, CurrentTime);  // one notch up
    XTestFakeButtonEvent(d, 4, False, CurrentTime);
    XSync(d, False);
    XCloseDisplay(d);
  }
  std::string display_;
  Heard& heard_;
};

TEST_F(WindowCommandOnX, InputArrivesAsTheFramesEvents) {
  namespace we = varoplatform::window_event;
  Heard heard;
  ASSERT_TRUE(run_app<InputApp>({}, [&] { return std::make_unique<InputApp>(x_->display(), heard); }).ok());
  ASSERT_TRUE(heard.sent) << "the window never had the focus";

  auto keys = all_of<we::KeyPress>(heard);
  auto is_a = [](const we::KeyPress& k) { return k.logical == varoplatform::Key::A && k.physical == varoplatform::Key::A; };
  ASSERT_GE(std::count_if(keys.begin(), keys.end(), is_a), 2);
  auto a_down = *std::find_if(keys.begin(), keys.end(), is_a);
  EXPECT_TRUE(a_down.down);
  EXPECT_FALSE(a_down.repeat);
  auto text = all_of<we::Text>(heard);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text[0].text, "a");
  // Ctrl+C is the copy command, not a press of C; its release still comes as a key.
  EXPECT_EQ(all_of<we::Copy>(heard).size(), 1u);
  EXPECT_EQ(std::count_if(keys.begin(), keys.end(),
                          [](const we::KeyPress& k) { return k.logical == varoplatform::Key::C && k.down; }),
            0);

  auto buttons = all_of<we::Button>(heard);
  ASSERT_GE(buttons.size(), 2u);
  EXPECT_EQ(buttons[0].button, varoplatform::PointerButton::Primary);
  EXPECT_TRUE(buttons[0].down);
  EXPECT_FALSE(buttons[1].down);
  EXPECT_FLOAT_EQ(buttons[0].x, 50);
  EXPECT_FLOAT_EQ(buttons[0].y, 60);
  auto moves = all_of<we::PointerMoved>(heard);
  ASSERT_FALSE(moves.empty());
  EXPECT_FLOAT_EQ(moves.back().x, 50);
  auto wheels = all_of<we::Wheel>(heard);
  ASSERT_EQ(wheels.size(), 1u);
  EXPECT_EQ(wheels[0].dy, 1.0f);
  EXPECT_EQ(wheels[0].unit, varoplatform::WheelUnit::Line);
}

// Captures the mouse (confined and hidden, as a session does) and moves it 2,000 pixels right
// with XTest's relative motion, in steps, far past the window's and the screen's edge.
class CaptureApp final : public varoplatform::WindowApplication {
 public:
  CaptureApp(std::string display, double& dx, double& dy) : display_(std::move(display)), dx_(dx), dy_(dy) {}
  void update(varoplatform::Frame& frame) override {
    namespace wc = varoplatform::window_command;
    for (const auto& e : frame.events())
      if (auto* m = std::get_if<varoplatform::window_event::RawMotion>(&e)) dx_ += m->dx, dy_ += m->dy;
    frame.repaint_after(std::chrono::milliseconds(20));
    if (!captured_ && frame.viewport().focused && frame.number() >= 3) {
      captured_ = true;
      frame.command(wc::Confine{true});
      frame.command(wc::CursorVisible{false});
      frame.command(wc::CursorPosition{frame.viewport().inner_width / 2, frame.viewport().inner_height / 2});
    } else if (captured_ && !sent_) {
      sent_ = true;
      Display* d = XOpenDisplay(display_.c_str());
      for (int i = 0; i < 100; ++i) {
        XTestFakeRelativeMotionEvent(d, 20, 0, CurrentTime);
        XSync(d, False);
      }
      XCloseDisplay(d);
    }
    if (dx_ >= 2000 || frame.number() > 1500) frame.command(wc::Close{});
  }

 private:
  std::string display_;
  double& dx_;
  double& dy_;
  bool captured_ = false, sent_ = false;
};

TEST_F(WindowCommandOnX, ACapturedMouseMovesOnPastTheEdgesAsRawMotion) {
  double dx = 0, dy = 0;
  ASSERT_TRUE(
      run_app<CaptureApp>({}, [&] { return std::make_unique<CaptureApp>(x_->display(), dx, dy); }).ok());
  EXPECT_EQ(dx, 2000);
  EXPECT_EQ(dy, 0);
}

// Draws nothing and asks for no frames: only the repainter, from another thread, wakes it.
class IdleApp final : public varoplatform::WindowApplication {
 public:
  explicit IdleApp(Heard& heard) : heard_(heard) {}
  ~IdleApp() override {
    if (waker_.joinable()) waker_.join();
    if (watchdog_.joinable()) watchdog_.join();
  }
  void update(varoplatform::Frame& frame) override {
    heard_.frames = frame.number() + 1;
    if (frame.number() < 5) {
      frame.repaint_after(std::chrono::milliseconds(10));
    } else if (frame.number() == 5) {
      auto repainter = frame.repainter();
      waker_ = std::thread([repainter] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        repainter->repaint();
      });
      // Only so that a broken wake-up fails here rather than hanging the test.
      watchdog_ = std::thread([repainter, &h = heard_, stop = stop_] {
        for (int i = 0; i < 600 && !*stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!*stop) {
          h.watchdog_fired = true;
          repainter->repaint();
        }
      });
    } else {
      *stop_ = true;
      frame.command(varoplatform::window_command::Close{});
    }
  }

 private:
  Heard& heard_;
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::thread waker_, watchdog_;
};

TEST_F(WindowCommandOnX, ARepaintFromAnotherThreadWakesTheLoop) {
  Heard heard;
  ASSERT_TRUE(run_app<IdleApp>({}, [&] { return std::make_unique<IdleApp>(heard); }).ok());
  EXPECT_EQ(heard.frames, 7u);
  EXPECT_FALSE(heard.watchdog_fired);
}

// A button the toolkit draws, clicked through XTest: the toolkit's pointer, buttons and display
// size come from what the window's events said (the window asks the X server nothing for them).
class ButtonApp final : public varoplatform::WindowApplication {
 public:
  struct Result {
    bool sent = false;
    bool clicked = false;
    ImVec2 pointer_at_click{0, 0};
    ImVec2 display{0, 0};
  };
  ButtonApp(std::string display, Result& result) : display_(std::move(display)), result_(result) {}
  void update(varoplatform::Frame& frame) override {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(400, 300));
    ImGui::Begin("buttons", nullptr, ImGuiWindowFlags_NoDecoration);
    ImGui::SetCursorPos(ImVec2(100, 100));
    if (ImGui::Button("Press", ImVec2(120, 40))) {
      result_.clicked = true;
      result_.pointer_at_click = ImGui::GetIO().MousePos;
    }
    ImGui::End();
    result_.display = ImGui::GetIO().DisplaySize;
    frame.repaint_after(std::chrono::milliseconds(20));
    if (!result_.sent && frame.viewport().focused && frame.number() >= 3) {
      result_.sent = true;
      click(Window(frame.native_window()));
    }
    if (result_.clicked || frame.number() > 1500) frame.command(varoplatform::window_command::Close{});
  }

 private:
  void click(Window w) {
    Display* d = XOpenDisplay(display_.c_str());
    auto [x, y] = root_origin(d, w);
    XTestFakeMotionEvent(d, DefaultScreen(d), x + 150, y + 115, CurrentTime);
    XSync(d, False);
    // Press and release at once: both reach the window within one frame, which must still
    // count the button as held for it.
    XTestFakeButtonEvent(d, 1, True, CurrentTime);
    XTestFakeButtonEvent(d, 1, False, CurrentTime);
    XSync(d, False);
    XCloseDisplay(d);
  }
  std::string display_;
  Result& result_;
};

TEST_F(WindowCommandOnX, TheToolkitTakesPointerAndButtonsFromTheWindowsEvents) {
  ButtonApp::Result result;
  ASSERT_TRUE(run_app<ButtonApp>({"--window", "30,40,800x600"},
                                 [&] { return std::make_unique<ButtonApp>(x_->display(), result); })
                  .ok());
  ASSERT_TRUE(result.sent) << "the window never had the focus";
  EXPECT_TRUE(result.clicked);
  EXPECT_FLOAT_EQ(result.pointer_at_click.x, 150);
  EXPECT_FLOAT_EQ(result.pointer_at_click.y, 115);
  EXPECT_FLOAT_EQ(result.display.x, 800);
  EXPECT_FLOAT_EQ(result.display.y, 600);
}

// One patch, drawn the same frame after frame (frames the window does not draw again), then in
// another colour; later covered by another window and uncovered. The screen must follow both
// times: the new colour, and the patch again where the other window was.
class ChangingPatchApp final : public varoplatform::WindowApplication {
 public:
  struct Result {
    bool second_colour_shown = false;
    bool shown_again_after_cover = false;
  };
  ChangingPatchApp(std::string display, Result& result) : display_(std::move(display)), result_(result) {}
  ~ChangingPatchApp() override {
    if (cover_) {
      XDestroyWindow(cover_display_, cover_);
      XCloseDisplay(cover_display_);
    }
  }
  void update(varoplatform::Frame& frame) override {
    const Patch& p = kPatches[0];
    const Rgb colour = step_ == 0 ? Rgb{p.r, p.g, p.b} : Rgb{20, 200, 200};
    ImGui::GetBackgroundDrawList()->AddRectFilled(ImVec2(p.x, p.y), ImVec2(p.x + p.w, p.y + p.h),
                                                  IM_COL32(colour.r, colour.g, colour.b, 255));
    frame.repaint_after(std::chrono::milliseconds(20));
    const Window w = Window(frame.native_window());
    const uint64_t n = frame.number();
    if (n > 1500) step_ = 9;
    switch (step_) {
      case 0:  // the first colour on screen, then unchanged frames, then the second colour
        if (!shown_at_ && n >= 6 && shows(w, colour)) shown_at_ = n;
        if (shown_at_ && n >= *shown_at_ + 10) step_ = 1;
        break;
      case 1:
        if (shows(w, colour)) {
          result_.second_colour_shown = true;
          cover(w);
          step_ = 2;
        }
        break;
      case 2:  // covered: the patch is gone from the screen until the cover goes
        if (!shows(w, colour)) {
          uncover();
          step_ = 3;
        }
        break;
      case 3:
        if (shows(w, colour)) {
          result_.shown_again_after_cover = true;
          step_ = 9;
        }
        break;
      default:
        frame.command(varoplatform::window_command::Close{});
    }
  }

 private:
  bool shows(Window w, Rgb colour) {
    Seen seen;
    read_back(display_, w, seen);
    const Patch& p = kPatches[0];
    if (seen.root.empty()) return false;
    size_t x = size_t(seen.client_x + int(p.x + p.w / 2)), y = size_t(seen.client_y + int(p.y + p.h / 2));
    return seen.root[y * size_t(seen.root_width) + x] == colour;
  }
  void cover(Window w) {
    cover_display_ = XOpenDisplay(display_.c_str());
    auto [x, y] = root_origin(cover_display_, w);
    XSetWindowAttributes a{};
    a.override_redirect = True;  // placed by us, not by the window manager
    a.background_pixel = WhitePixel(cover_display_, DefaultScreen(cover_display_));
    const Patch& p = kPatches[0];
    cover_ = XCreateWindow(cover_display_, DefaultRootWindow(cover_display_), x + int(p.x) - 10, y + int(p.y) - 10,
                           unsigned(p.w) + 20, unsigned(p.h) + 20, 0, CopyFromParent, InputOutput, CopyFromParent,
                           CWOverrideRedirect | CWBackPixel, &a);
    XMapRaised(cover_display_, cover_);
    XSync(cover_display_, False);
  }
  void uncover() {
    XDestroyWindow(cover_display_, cover_);
    XSync(cover_display_, False);
    XCloseDisplay(cover_display_);
    cover_ = 0;
  }
  std::string display_;
  Result& result_;
  int step_ = 0;
  std::optional<uint64_t> shown_at_;
  Display* cover_display_ = nullptr;
  Window cover_ = 0;
};

TEST_F(WindowCommandOnX, TheScreenFollowsAChangeAfterUnchangedFramesAndARedrawAfterCover) {
  ChangingPatchApp::Result result;
  ASSERT_TRUE(run_app<ChangingPatchApp>({}, [&] { return std::make_unique<ChangingPatchApp>(x_->display(), result); })
                  .ok());
  EXPECT_TRUE(result.second_colour_shown);
  EXPECT_TRUE(result.shown_again_after_cover);
}

// The pointer over the window, hidden once by the application (as the session does over the
// picture): it must stay hidden while frames go on, not come back with the next one.
class HiddenPointerApp final : public varoplatform::WindowApplication {
 public:
  struct Result {
    bool visible_before = false;  // the arrow was there to hide
    int hidden_frames = 0;        // frames in a row that showed no pointer after the hide
    bool came_back = false;
  };
  HiddenPointerApp(std::string display, Result& result) : display_(std::move(display)), result_(result) {
    d_ = XOpenDisplay(display_.c_str());
  }
  ~HiddenPointerApp() override {
    if (d_) XCloseDisplay(d_);
  }
  void update(varoplatform::Frame& frame) override {
    frame.repaint_after(std::chrono::milliseconds(20));
    const uint64_t n = frame.number();
    if (n > 1500 || result_.came_back || result_.hidden_frames >= 10) {
      frame.command(varoplatform::window_command::Close{});
      return;
    }
    if (!d_ || !frame.viewport().focused || n < 3) return;
    if (!moved_) {
      auto [x, y] = root_origin(d_, Window(frame.native_window()));
      XTestFakeMotionEvent(d_, DefaultScreen(d_), x + 200, y + 200, CurrentTime);
      XSync(d_, False);
      moved_ = true;
      return;
    }
    const bool visible = pointer_visible();
    if (!hidden_asked_) {
      if (!visible) return;  // the window's own arrow first
      result_.visible_before = true;
      frame.command(varoplatform::window_command::CursorVisible{false});
      hidden_asked_ = true;
    } else if (!visible) {
      ++result_.hidden_frames;
    } else if (result_.hidden_frames > 0) {
      result_.came_back = true;
    }
  }

 private:
  bool pointer_visible() {
    XFixesCursorImage* image = XFixesGetCursorImage(d_);
    if (!image) return false;
    bool any = false;
    for (size_t i = 0; i < size_t(image->width) * image->height; ++i) any = any || (image->pixels[i] >> 24) != 0;
    XFree(image);
    return any;
  }
  std::string display_;
  Result& result_;
  Display* d_ = nullptr;
  bool moved_ = false;
  bool hidden_asked_ = false;
};

TEST_F(WindowCommandOnX, APointerHiddenByTheApplicationStaysHidden) {
  HiddenPointerApp::Result result;
  ASSERT_TRUE(run_app<HiddenPointerApp>({}, [&] { return std::make_unique<HiddenPointerApp>(x_->display(), result); })
                  .ok());
  ASSERT_TRUE(result.visible_before) << "no pointer over the window to hide";
  EXPECT_FALSE(result.came_back);
  EXPECT_GE(result.hidden_frames, 10);
}

// The window command over the simulated window: the settings it asks for and an application
// that answers a close request once with a cancel.
TEST(WindowCommand, SettingsAndCloseRequestsOnTheSimulatedWindow) {
  class Stubborn final : public varoplatform::WindowApplication {
   public:
    void update(varoplatform::Frame& frame) override {
      for (const auto& e : frame.events())
        if (std::holds_alternative<varoplatform::window_event::CloseRequested>(e) && !refused_) {
          refused_ = true;
          frame.command(varoplatform::window_command::CancelClose{});
        }
      if (ImGui::Begin("Hosts")) ImGui::TextUnformatted("Varo Pane");
      ImGui::End();
    }

   private:
    bool refused_ = false;
  };
  TempDir dir;
  std::optional<varoplatform::WindowSettings> asked;
  int frames_after_first_close = -1;
  std::vector<std::string> args{"--state", (dir / "state").string(), "--window", "5,6,640x480"};
  auto s = run_window(
      args, [](varoplatform::Frame&, AppParts) { return std::make_unique<Stubborn>(); },
      [&](const varoplatform::WindowSettings& settings, const varoplatform::ApplicationFactory& factory) {
        asked = settings;
        varoplatform::SimWindow window(settings);
        if (!window.open(factory)) return varo::Status(varo::Error("no application"));
        window.run_frame();
        window.push(varoplatform::window_event::CloseRequested{});
        window.run_frame();
        frames_after_first_close = window.closed() ? 0 : 1;
        window.push(varoplatform::window_event::CloseRequested{});
        window.run_frame();
        return window.closed() ? varo::ok() : varo::Status(varo::Error("still open"));
      });
  ASSERT_TRUE(s.ok()) << s.error().text();
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->title, "Varo Pane");
  EXPECT_EQ(asked->width, 640);
  EXPECT_EQ(asked->height, 480);
  EXPECT_EQ(asked->min_width, 480);
  EXPECT_EQ(asked->min_height, 320);
  EXPECT_TRUE(asked->transparent);
  EXPECT_EQ(asked->position, (std::pair<float, float>{5, 6}));
  EXPECT_EQ(frames_after_first_close, 1);  // the first request was cancelled

  auto failed = run_window(
      args, [](varoplatform::Frame&, AppParts) { return std::make_unique<Stubborn>(); },
      [](const varoplatform::WindowSettings&, const varoplatform::ApplicationFactory&) {
        return varo::Status(varo::Error("no OpenGL 3.3 context: GLX: No GLXFBConfigs returned"));
      });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "the window could not open: no OpenGL 3.3 context: GLX: No GLXFBConfigs returned");
}

// The link's tasks run on two threads, both "varopane-link": two tasks that each wait for the
// other both get through, which one thread could not give them.
TEST(WindowCommand, TheLinkRuntimeHasTwoThreads) {
  class Idle final : public varoplatform::WindowApplication {
   public:
    void update(varoplatform::Frame&) override {}
  };
  using namespace std::chrono_literals;
  TempDir dir;
  std::mutex mu;
  std::condition_variable changed;
  int arrived = 0, met = 0, done = 0;
  std::set<std::thread::id> threads;
  std::set<std::string> names;
  auto made = [&](varoplatform::Frame&, AppParts parts) {
    for (int i = 0; i < 2; ++i)
      boost::asio::post(parts.runtime, [&] {
        std::unique_lock lock(mu);
        threads.insert(std::this_thread::get_id());
        names.insert(varo::current_thread_name());
        ++arrived;
        changed.notify_all();
        // Bounded only so that a single thread fails the test instead of hanging it.
        if (changed.wait_for(lock, 60s, [&] { return arrived == 2; })) ++met;
        ++done;
        changed.notify_all();
      });
    std::unique_lock lock(mu);
    changed.wait(lock, [&] { return done == 2; });
    return std::make_unique<Idle>();
  };
  std::vector<std::string> args{"--state", (dir / "state").string()};
  auto s = run_window(args, made, [](const varoplatform::WindowSettings& settings,
                                     const varoplatform::ApplicationFactory& factory) {
    varoplatform::SimWindow window(settings);
    if (!window.open(factory)) return varo::Status(varo::Error("no application"));
    window.run_frame();
    return varo::ok();
  });
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_EQ(met, 2);
  EXPECT_EQ(threads.size(), 2u);
  EXPECT_EQ(names, std::set<std::string>{"varopane-link"});
}

TEST(WindowCommand, AStateFolderThatCannotBeMadeEndsTheCommand) {
  TempDir dir;
  std::ofstream(dir / "file") << "x";
  std::vector<std::string> args{"--state", (dir / "file" / "below").string()};
  bool made = false;
  auto s = run_window(args, [&](varoplatform::Frame&, AppParts) -> std::unique_ptr<varoplatform::WindowApplication> {
    made = true;
    return nullptr;
  });
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "could not create " + (dir / "file" / "below").string() + ": Not a directory");
  EXPECT_FALSE(made);
}

}  // namespace
}  // namespace varopane::client
