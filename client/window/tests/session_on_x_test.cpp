// The session in the real window under Xvfb. Against a scripted host that lists two displays: the
// title bar windowed, with a notice and in full screen, and the displays tray, each as a
// screenshot checked by its pixels where the frame record says the parts were drawn. Against the
// program's own host (`varopane run` over its test pattern): the scripted menu, quality page and
// quality choice, of which one "quality" goes once the choice has settled and a new stream
// description follows; over its X display, the zoom's region. The pictures stay in
// $VARO_SCREENSHOTS when that names a folder.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>

#include "app_fixture.h"
#include "base/log.h"
#include "client/window/session/session_view.h"
#include "client/window/session/title_bar.h"
#include "client/window/window_command.h"
#include "pattern_host.h"
#include "testkit/env.h"
#include "testkit/x11_desktop.h"
#include "testkit/xvfb.h"
#include "screenshot.h"

namespace varopane::client {
namespace {

using namespace std::chrono_literals;
using varoproto::Kind;

struct Rgb {
  int r = 0, g = 0, b = 0;
};

struct Shot : varopane::client::testing::Screenshot {
  Rgb at(float x, float y) const {
    const unsigned px = std::min(unsigned(std::max(x, 0.f)), width - 1), py = std::min(unsigned(std::max(y, 0.f)), height - 1);
    const uint8_t* p = &rgba[(size_t(py) * width + px) * 4];
    return {p[0], p[1], p[2]};
  }
  bool is(float x, float y, Rgb want, int tolerance = 3) const {
    Rgb got = at(x, y);
    return std::abs(got.r - want.r) <= tolerance && std::abs(got.g - want.g) <= tolerance &&
           std::abs(got.b - want.b) <= tolerance;
  }
  // Whether a pixel of the column at x in rows from..to (each included) passes the test.
  bool any_row(float x, float from, float to, const std::function<bool(Rgb)>& test) const {
    for (float y = std::floor(from); y <= to; ++y)
      if (test(at(x, y))) return true;
    return false;
  }
  // Whether some pixel inside the item is close to the colour.
  bool has(const DrawnItem& item, Rgb want, int tolerance) const {
    for (float y = item.y; y < item.bottom(); ++y)
      for (float x = item.x; x < item.right(); ++x)
        if (is(x, y, want, tolerance)) return true;
    return false;
  }
};

std::ostream& operator<<(std::ostream& out, Rgb c) { return out << "rgb(" << c.r << ", " << c.g << ", " << c.b << ")"; }

// Wraps the App: after each of its frames `step` looks at it and may ask for more (a screenshot,
// a command); the window closes when `step` says so or after `limit` seconds.
class WatchedApp final : public varoplatform::WindowApplication {
 public:
  using Step = std::function<bool(App&, varoplatform::Frame&)>;  // true: done
  WatchedApp(std::unique_ptr<App> app, Step step, double limit)
      : app_(std::move(app)), step_(std::move(step)), limit_(limit) {}
  void update(varoplatform::Frame& frame) override {
    app_->update(frame);
    if (!done_ && (step_(*app_, frame) || app_->seconds_since_start() > limit_)) {
      done_ = true;
      frame.command(varoplatform::window_command::Close{});
    }
    frame.repaint_after(std::chrono::milliseconds(15));
  }

 private:
  std::unique_ptr<App> app_;
  Step step_;
  double limit_;
  bool done_ = false;
};

class SessionOnX : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    x_ = varo::testkit::Xvfb::start(1000, 700, &why);
    ASSERT_TRUE(x_) << why;
    display_.emplace("DISPLAY", x_->display());
    if (const char* keep = std::getenv("VARO_SCREENSHOTS")) out_ = keep;
    else out_ = dir_.path();
    std::filesystem::create_directories(out_);
  }
  void TearDown() override {
    display_.reset();
  }
  varo::Status run(std::vector<std::string> args, AppWorld world, WatchedApp::Step step, double limit) {
    return run_window(args, [&](varoplatform::Frame& creation, AppParts parts) {
      return std::make_unique<WatchedApp>(std::make_unique<App>(creation, std::move(parts), std::move(world)),
                                          std::move(step), limit);
    });
  }

  varo::testkit::TempDir dir_;
  std::filesystem::path out_;
  std::unique_ptr<varo::testkit::Xvfb> x_;
  std::optional<varo::testkit::ScopedEnv> display_;  // this process's DISPLAY on the Xvfb
};

// What a screenshot frame drew, by label.
struct Drawn {
  std::vector<DrawnItem> items;
  std::optional<DrawnItem> find(std::string_view label) const {
    for (const auto& i : items)
      if (i.label == label) return i;
    return std::nullopt;
  }
};

TEST_F(SessionOnX, TitleBarAndDisplaysTrayByTheirPixels) {
  fixture::HostLink host;
  const auto state = dir_ / "state";
  std::filesystem::create_directories(state);
  std::ofstream(state / "hosts.json") << fixture::HostLink::kHosts;
  std::vector<std::string> args = {"--state", state.string(), "--host", "Desk", "--window", "0,0,1000x600"};

  // The shots in order, each once its condition holds and the frame after has been drawn.
  enum Stage { Welcome, Windowed, Notice, Tray, FullScreen, Done };
  Stage stage = Welcome;
  std::map<Stage, Drawn> drawn_at;
  std::map<Stage, std::filesystem::path> shot_at;
  int settle = 0;
  bool welcomed = false, asked_full_screen = false, full_screen_settled = false;
  auto shoot = [&](const App& app, varoplatform::Frame& frame, Stage at) {
    shot_at[at] = out_ / fmt::format("session-{}.png", int(at));
    drawn_at[at].items = app.drawn().items();
    frame.command(varoplatform::window_command::Screenshot{shot_at[at]});
  };
  auto step = [&](App& app, varoplatform::Frame& frame) {
    while (auto m = host.next_message(0ms)) {
      if (m->kind() != Kind::Hello || welcomed) continue;
      welcomed = true;
      // No sound offered: a speaker that cannot start would put its notice in the title.
      auto w = fixture::welcome({"displays", "quality", "frameRate"});
      w.hostName = "Desk";
      host.send(varoproto::ControlMessage(w));
      host.send(varoproto::ControlMessage(
          varoproto::DisplayList{{{11, "Left", 0, 0, 1920, 1080}, {12, "Right", 1920, 0, 1920, 1080}}, 11}));
    }
    Session* s = app.session();
    if (!s) return false;
    // A few frames for each state to settle, so that hover and animations are over.
    if (settle > 0) {
      --settle;
      return false;
    }
    switch (stage) {
      case Welcome:
        if (s->welcomed() && s->displays && s->display == 11) stage = Windowed, settle = 5;
        return false;
      case Windowed:
        shoot(app, frame, Windowed);
        s->set_notice("The mouse is free again.", varo::real_clock().now());
        stage = Notice, settle = 3;
        return false;
      case Notice:
        shoot(app, frame, Notice);
        s->notice.reset();
        s->tray_open = true;
        stage = Tray;
        return false;
      case Tray:
        if (s->tray_reveal < 1) return false;
        shoot(app, frame, Tray);
        s->tray_open = false;
        stage = FullScreen;
        return false;
      case FullScreen:
        if (s->tray_reveal > 0) return false;
        if (!asked_full_screen) {
          asked_full_screen = true;
          frame.command(varoplatform::window_command::Fullscreen{true});
          return false;
        }
        if (!frame.viewport().fullscreen || frame.viewport().inner_height < 700) return false;
        if (!full_screen_settled) {
          full_screen_settled = true;
          settle = 5;
          return false;
        }
        shoot(app, frame, FullScreen);
        stage = Done, settle = 3;
        return false;
      case Done: return true;
    }
    return true;
  };
  auto ran = run(args, host.world(real_world()), step, 120);
  ASSERT_TRUE(ran) << ran.error().text();
  ASSERT_EQ(stage, Done);

  const Rgb bar{22, 23, 27}, pill{44, 44, 44};
  {
    // Windowed, 1000 wide: the bar's colour, the menu button's pill 792..844 on the bar's middle
    // row, its separator a point above its bottom, and the host's name with its display.
    auto shot = varopane::client::testing::read_screenshot<Shot>(shot_at[Windowed]);
    ASSERT_TRUE(shot);
    const auto& d = drawn_at[Windowed];
    auto b = d.find("title-bar");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->right() - b->x, 1000);
    EXPECT_TRUE(shot->is(500, 4, bar)) << shot->at(500, 4);
    const float middle = (b->y + b->bottom()) / 2;
    for (float x : {792.f, 800.f, 838.f, 843.f}) EXPECT_TRUE(shot->is(x, middle, pill)) << x << ": " << shot->at(x, middle);
    for (float x : {789.f, 846.f}) EXPECT_TRUE(shot->is(x, middle, bar)) << x << ": " << shot->at(x, middle);
    // A one-point line on a pixel row's middle: brighter than the bar, never brighter than itself.
    EXPECT_TRUE(shot->any_row(500, b->bottom() - 2, b->bottom() - 2, [](Rgb c) { return c.g >= 28 && c.g <= 41 && c.r <= 41; }))
        << shot->at(500, b->bottom() - 2);
    // The quick buttons: displays and quality in one pill ending 8 before the menu.
    auto displays = d.find("quick-displays");
    ASSERT_TRUE(displays);
    EXPECT_EQ(displays->text, "off");
    EXPECT_TRUE(shot->is(784 - 2, middle, pill)) << shot->at(782, middle);
    auto title = d.find("title");
    ASSERT_TRUE(title);
    EXPECT_EQ(title->text, "Desk · Left");
    EXPECT_TRUE(shot->has(*title, {205, 205, 205}, 30));
  }
  {
    // A notice takes the title's place in the same colour.
    auto shot = varopane::client::testing::read_screenshot<Shot>(shot_at[Notice]);
    ASSERT_TRUE(shot);
    auto title = drawn_at[Notice].find("title");
    ASSERT_TRUE(title);
    EXPECT_EQ(title->text, "The mouse is free again.");
    EXPECT_GT(title->right() - title->x, drawn_at[Windowed].find("title")->right() - drawn_at[Windowed].find("title")->x);
    EXPECT_TRUE(shot->has(*title, {205, 205, 205}, 30));
  }
  {
    // The tray: "Displays" over two tiles, the current one outlined in blue, the other in grey,
    // both filled dark grey, over the tray's own fill.
    auto shot = varopane::client::testing::read_screenshot<Shot>(shot_at[Tray]);
    ASSERT_TRUE(shot);
    const auto& d = drawn_at[Tray];
    auto title = d.find("tray-title");
    ASSERT_TRUE(title);
    EXPECT_EQ(title->text, "Displays");
    auto current = d.find("tray-tile-current"), other = d.find("tray-tile");
    ASSERT_TRUE(current && other);
    EXPECT_EQ(current->text, "Left");
    EXPECT_EQ(other->text, "Right");
    EXPECT_LT(current->right(), other->x);  // as the displays stand
    const float cx = (current->x + current->right()) / 2, ox = (other->x + other->right()) / 2;
    EXPECT_TRUE(shot->is(cx, current->y + 1, {86, 156, 255}, 6)) << shot->at(cx, current->y + 1);
    // A one-point grey line: between the tile's fill and the grey wherever it falls on the rows.
    EXPECT_TRUE(shot->any_row(ox, other->y - 1, other->y + 1, [](Rgb c) {
      return c.r >= 60 && c.r <= 96 && std::abs(c.r - c.g) <= 3 && std::abs(c.g - c.b) <= 3;
    })) << shot->at(ox, other->y);
    EXPECT_TRUE(shot->is(cx, current->y + 12, {48, 48, 48})) << shot->at(cx, current->y + 12);
    EXPECT_TRUE(shot->is(ox, other->y + 12, {48, 48, 48})) << shot->at(ox, other->y + 12);
    auto tray = d.find("tray");
    ASSERT_TRUE(tray);
    // Alpha 242 over the black of a session without pictures yet.
    const Rgb over_black{20 * 242 / 255, 22 * 242 / 255, 27 * 242 / 255};
    EXPECT_TRUE(shot->is(tray->x + 8, tray->bottom() - 20, over_black, 4)) << shot->at(tray->x + 8, tray->bottom() - 20);
  }
  {
    // Full screen: the bar as a strip under the picture with its line along the top; no window
    // buttons, the menu 12 points from the right, the exit and put-away buttons left of it.
    auto shot = varopane::client::testing::read_screenshot<Shot>(shot_at[FullScreen]);
    ASSERT_TRUE(shot);
    EXPECT_EQ(shot->width, 1000u);
    EXPECT_EQ(shot->height, 700u);
    const auto& d = drawn_at[FullScreen];
    auto b = d.find("title-bar");
    ASSERT_TRUE(b);
    EXPECT_FLOAT_EQ(b->bottom() - b->y, title_bar::kFullScreenStrip);
    EXPECT_GT(b->y, 300);
    auto menu = d.find("session-menu-button");
    ASSERT_TRUE(menu);
    EXPECT_FLOAT_EQ(menu->right(), b->right() - 12);
    EXPECT_FALSE(d.find("session-close"));
    auto exit = d.find("session-exit-full-screen"), away = d.find("session-put-away");
    ASSERT_TRUE(exit && away);
    EXPECT_LT(away->right(), exit->x);
    const float middle = (b->y + b->bottom()) / 2;
    EXPECT_TRUE(shot->is(menu->x + 1, middle, pill)) << shot->at(menu->x + 1, middle);
    EXPECT_TRUE(shot->is(menu->right() + 3, middle, bar)) << shot->at(menu->right() + 3, middle);
    EXPECT_TRUE(shot->is((b->x + b->right()) / 2, b->bottom() - 3, bar)) << shot->at((b->x + b->right()) / 2, b->bottom() - 3);
    // The line may straddle two rows: somewhere brighter than the bar, never brighter than itself.
    EXPECT_TRUE(shot->any_row((b->x + b->right()) / 2, b->y - 1, b->y + 1,
                              [](Rgb c) { return c.g >= 28 && c.g <= 41 && c.r <= 41; }))
        << shot->at((b->x + b->right()) / 2, b->y);
  }
}

size_t count_of(const std::string& text, std::string_view part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST_F(SessionOnX, TheScriptedQualityGoesOnceSettledAndTheStreamFollows) {
  testing_host::TestPatternHost host;
  ASSERT_TRUE(host.start()) << host.log();
  std::vector<std::string> args = {"--state", (dir_ / "client").string(), "--link", host.link, "--loopback",
                                   "--window", "0,0,1000x600", "--open-menu-after", "1", "--show-quality-after", "2",
                                   "--quality-after", "3", "--quality", "6,50"};

  bool menu_drawn = false, quality_page_drawn = false;
  std::optional<varo::Clock::time_point> changed, sent;
  std::optional<varoproto::StreamDescription> before;  // the last description before the quality went
  std::vector<std::pair<varo::Clock::time_point, varoproto::StreamDescription>> after;
  auto step = [&](App& app, varoplatform::Frame&) {
    Session* s = app.session();
    if (!s) return false;
    const auto now = varo::real_clock().now();
    if (s->menu_open && app.drawn().has("Picture Quality…")) menu_drawn = true;
    if (s->quality_open && app.drawn().has("Picture Quality")) quality_page_drawn = true;
    if (!changed && s->quality_changed_at) changed = s->quality_changed_at;
    if (changed && !sent && s->quality_sent) sent = now;
    if (s->stream) {
      if (!sent) before = s->stream;
      else if (after.empty() || !(after.back().second == *s->stream)) after.emplace_back(now, *s->stream);
    }
    // Done once a description of the smaller picture came after the quality went.
    return before && !after.empty() && after.back().second.width < before->width * 3 / 4;
  };
  auto ran = run(args, real_world(), step, 150);
  ASSERT_TRUE(ran) << ran.error().text();

  EXPECT_TRUE(menu_drawn);
  EXPECT_TRUE(quality_page_drawn);
  ASSERT_TRUE(changed);
  ASSERT_TRUE(sent) << host.log();
  EXPECT_GE(*sent - *changed, 250ms);
  ASSERT_TRUE(before);
  ASSERT_FALSE(after.empty()) << host.log();
  // Half the resolution each way, at most the bitrate asked for.
  const auto& last = after.back().second;
  EXPECT_NEAR(double(last.width), before->width / 2.0, 4) << before->width;
  EXPECT_NEAR(double(last.height), before->height / 2.0, 4) << before->height;
  EXPECT_LE(last.bitrate, 6000000);
  // The host got one quality.
  EXPECT_EQ(count_of(host.log(), "session: quality "), 1u) << host.log();
  EXPECT_NE(host.log().find("session: quality 6000 kbps, scale 0.50"), std::string::npos) << host.log();
}

// Zoomed about the middle of the program's own host's X display, the window asks for the part in
// view; the host's stream follows with that region at its own pixels: the window shows some 400
// of the picture's pixels across, where a crop of the whole display's picture would have some
// 125, and the host captured the part asked (the edge between its green and magenta halves lies
// under the window's middle).
TEST_F(SessionOnX, ZoomAsksForItsRegionAndTheStreamShowsItAtFullDetail) {
  // The host's own X display: green on its left half, magenta on its right.
  std::string why;
  auto desk = varo::testkit::Xvfb::start(3200, 1800, &why);
  ASSERT_TRUE(desk) << why;
  ASSERT_TRUE(varo::testkit::fill_root(desk->display(), 0, 0, 1600, 1800, 0x20c020, &why)) << why;
  ASSERT_TRUE(varo::testkit::fill_root(desk->display(), 1600, 0, 1600, 1800, 0xc020c0, &why)) << why;
  testing_host::TestPatternHost host;
  host.x_display = desk->display();
  ASSERT_TRUE(host.start()) << host.log();
  varo::log::Capture log;
  std::vector<std::string> args = {"--state", (dir_ / "client").string(), "--link", host.link, "--loopback",
                                   "--window", "0,0,1000x600", "--zoom-after", "2", "--zoom", "8"};
  std::optional<varoproto::Region> asked, streamed;
  std::optional<std::chrono::steady_clock::time_point> streamed_at, shot_at;
  std::vector<std::filesystem::path> shots;
  uint64_t last_shot_frame = 0;
  double shown_across = 0;  // the picture's pixels the window shows across, at the shots
  auto step = [&](App& app, varoplatform::Frame& frame) {
    Session* s = app.session();
    if (!s) return false;
    const auto now = std::chrono::steady_clock::now();
    if (s->region_sent && s->region_sent->width < 0.5) asked = s->region_sent;
    if (asked && s->stream && s->stream->region && s->stream->region->width < 0.5 && !streamed_at) {
      streamed = s->stream->region;
      streamed_at = now;
    }
    // Three seconds of the new stream first (its earliest pictures come at a low bitrate), then
    // a shot every half second.
    if (streamed_at && shots.size() < 6 && now - *streamed_at > std::chrono::seconds(3) &&
        (!shot_at || now - *shot_at > std::chrono::milliseconds(500))) {
      shot_at = now;
      const auto tex = view::texture_coords(s->zoom, s->stream->region);
      shown_across = (tex.u1 - tex.u0) * double(s->picture_width);
      shots.push_back(out_ / fmt::format("zoomed-{}.png", shots.size()));
      last_shot_frame = frame.number();
      frame.command(varoplatform::window_command::Screenshot{shots.back()});
    }
    return shots.size() == 6 && frame.number() > last_shot_frame + 3;
  };
  auto ran = run(args, real_world(), step, 120);
  ASSERT_TRUE(ran) << ran.error().text();
  ASSERT_TRUE(asked) << host.log();
  EXPECT_TRUE(log.contains("region: asking for ")) << "no region asked";
  ASSERT_TRUE(streamed) << host.log();
  EXPECT_NEAR(streamed->x, asked->x, 0.002);
  EXPECT_NEAR(streamed->width, asked->width, 0.002);
  // The region's own pixels, some 400 of them across, where a crop of the whole display's picture
  // would show some 125.
  EXPECT_GT(shown_across, 300);

  // In some row of some shot, green ends left of the middle and magenta begins: the edge.
  auto green = [](Rgb c) { return c.g > 150 && c.r < 110 && c.b < 110; };
  auto magenta = [](Rgb c) { return c.r > 150 && c.b > 150 && c.g < 110; };
  std::optional<std::pair<int, int>> edge;
  for (const auto& path : shots) {
    auto png = testing::read_screenshot<Shot>(path);
    ASSERT_TRUE(png) << "no screenshot at " << path;
    for (float y = 60; y < 590 && !edge; y += 40) {
      std::optional<int> last_green, first_magenta;
      for (int x = 300; x < 700 && !first_magenta; ++x) {
        const Rgb c = png->at(float(x), y);
        if (green(c)) last_green = x;
        else if (magenta(c) && last_green && x - *last_green < 40) first_magenta = x;
      }
      if (last_green && first_magenta) edge = std::pair{*last_green, *first_magenta};
    }
    if (edge) break;
  }
  ASSERT_TRUE(edge) << "no shot shows the edge";
  EXPECT_NEAR(edge->first, 500, 12);
}

}  // namespace
}  // namespace varopane::client
