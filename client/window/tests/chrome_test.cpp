// The session's chrome and input: the title bar's geometry and texts, the menu row, the
// displays tray with its Ctrl+Alt hold, the shortcuts that stay here, the local devices'
// toggles, the host's pointer, clipboard sending and pen mapping; on the recording window and a
// live link where the host must see the result.
#include <gtest/gtest.h>

#include <GLFW/glfw3.h>

#include <cmath>
#include <condition_variable>
#include <mutex>

#include "app_fixture.h"
#include "client/window/session/devices.h"
#include "client/window/session/display_tray.h"
#include "client/devices/keyboard.h"
#include "client/window/session/menu_row.h"
#include "client/window/session/session_extras.h"
#include "client/devices/speaker.h"
#include "client/window/session/title_bar.h"
#include "imgui.h"
#include "virtual_pad.h"

namespace varopane::client {
namespace {

using namespace fixture;
using varoproto::Kind;
namespace we = varoplatform::window_event;

// ---- Geometry and texts ---------------------------------------------------------------------

TEST(TitleBar, ControlsStandWhereTheBarsSizeAndModePutThem) {
  // The controls' height follows the bar's, within 24..30.
  EXPECT_EQ(title_bar::layout({0, 0, 1000, 40}, false, 0).control_height, 30);
  EXPECT_EQ(title_bar::layout({0, 0, 1000, 30}, false, 0).control_height, 24);
  EXPECT_EQ(title_bar::layout({0, 0, 1000, 60}, false, 0).control_height, 30);

  // Windowed, ending at 1000: the menu button 792..844, close 954..1000, then maximise, minimise.
  auto w = title_bar::layout({0, 0, 1000, 44}, false, 2);
  EXPECT_EQ(w.menu.x, 792);
  EXPECT_EQ(w.menu.x + w.menu.width, 844);
  EXPECT_EQ(w.close->x, 954);
  EXPECT_EQ(w.maximise->x, 908);
  EXPECT_EQ(w.minimise->x, 862);
  // Two quick buttons in a pill 4 points wider at each end, ending 8 before the menu button.
  ASSERT_TRUE(w.group);
  EXPECT_EQ(w.group->x + w.group->width, 784);
  EXPECT_EQ(w.group->width, 2 * (30 + 4) + 8);
  EXPECT_EQ(w.quick[0].x, w.group->x + 4);
  EXPECT_EQ(w.text_right, w.group->x - 8);
  EXPECT_FALSE(w.exit_full_screen);

  // Full screen: no window buttons, the controls reach the right edge, exit and put-away left of them.
  auto f = title_bar::layout({0, 0, 1000, 36}, true, 0);
  EXPECT_FALSE(f.close);
  EXPECT_FALSE(f.group);
  EXPECT_EQ(f.menu.x + f.menu.width, 988);
  EXPECT_EQ(f.exit_full_screen->x + f.exit_full_screen->width / 2, f.menu.x - 26);
  EXPECT_EQ(f.put_away->x + f.put_away->width / 2, f.exit_full_screen->x - 22);
  EXPECT_EQ(f.text_right, f.put_away->x - 8);
}

TEST(TitleBar, TheFramelessWindowsEdgesResizeIt) {
  using E = varoplatform::ResizeEdge;
  struct Case {
    float x, y;
    std::optional<E> edge;
  } cases[] = {{2, 2, E::NorthWest},   {997, 3, E::NorthEast}, {1, 598, E::SouthWest}, {999, 599, E::SouthEast},
               {3, 300, E::West},      {995, 300, E::East},    {500, 5, E::North},     {500, 595, E::South},
               {6, 300, std::nullopt}, {500, 300, std::nullopt}, {1000, 300, std::nullopt}};
  for (auto c : cases) EXPECT_EQ(title_bar::resize_edge(1000, 600, c.x, c.y), c.edge) << c.x << "," << c.y;
}

TEST(TitleBar, QuickButtonsTitleAndFrameAreas) {
  Session s;
  // No welcome and no displays: no quick buttons, an empty title.
  EXPECT_TRUE(title_bar::quick_buttons(s).empty());
  EXPECT_EQ(title_bar::title_text(s, false), "");
  s.welcome = welcome({"frameRate", "audio", "mic"});
  s.welcome->hostName = "Desk";
  s.displays = varoproto::DisplayList{{{1, "Left", 0, 0, 1920, 1080}}, 1};
  s.display = 1;
  using QB = title_bar::QuickButton;
  EXPECT_EQ(title_bar::quick_buttons(s), (std::vector<QB>{QB::Displays, QB::Quality, QB::Sound, QB::Microphone}));
  // One display: the host's name; two: with the display's; a current notice replaces both.
  EXPECT_EQ(title_bar::title_text(s, false), "Desk");
  s.displays->displays.push_back({2, "Right", 1920, 0, 1920, 1080});
  s.display = 2;
  EXPECT_EQ(title_bar::title_text(s, false), "Desk · Right");
  s.notice = "The mouse is free again.";
  EXPECT_EQ(title_bar::title_text(s, true), "The mouse is free again.");
  EXPECT_EQ(title_bar::title_text(s, false), "Desk · Right");

  // Windowed the bar is 44 across the top; in full screen a 16:9 picture sits over a 36 strip.
  auto w = title_bar::frame_areas(1280, 720, false, 16.0 / 9);
  EXPECT_EQ(w.bar, (ViewRect{0, 0, 1280, 44}));
  EXPECT_EQ(w.picture, (ViewRect{0, 44, 1280, 676}));
  auto f = title_bar::frame_areas(1920, 1080, true, 16.0 / 9);
  EXPECT_FLOAT_EQ(f.picture.height, 1044);
  EXPECT_FLOAT_EQ(f.picture.width, 1044 * 16.0f / 9);
  EXPECT_FLOAT_EQ(f.picture.y, 0);
  EXPECT_FLOAT_EQ(f.bar.y, 1044);
  EXPECT_FLOAT_EQ(f.bar.width, std::max(f.picture.width, 960.f));
}

// A window application that draws one menu row per frame.
class RowApp final : public varoplatform::WindowApplication {
 public:
  RowApp(bool checked, std::string shortcut) : checked_(checked), shortcut_(std::move(shortcut)) {}
  void update(varoplatform::Frame& frame) override {
    record.clear();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(frame.viewport().inner_width, frame.viewport().inner_height));
    ImGui::Begin("##rows", nullptr, ImGuiWindowFlags_NoDecoration);
    clicked |= menu_row::draw(record, checked_, "Statistics", shortcut_);
    ImGui::End();
  }
  bool clicked = false;
  PageRecord record;

 private:
  bool checked_;
  std::string shortcut_;
};

TEST(MenuRow, RowsAre28PointsWithTheirCheckMarkAndShortcut) {
  auto check = menu_row::check_mark(10, 50);
  EXPECT_EQ(check[0], (std::array<float, 2>{19.5f, 50}));
  EXPECT_EQ(check[1], (std::array<float, 2>{22.5f, 53.5f}));
  EXPECT_EQ(check[2], (std::array<float, 2>{28.5f, 46}));

  for (bool checked : {false, true}) {
    varoplatform::SimWindow window({});
    RowApp* app = nullptr;
    window.open([&](varoplatform::Frame&) {
      auto made = std::make_unique<RowApp>(checked, checked ? "Ctrl+Alt+S" : "");
      app = made.get();
      return made;
    });
    window.run_frame();
    const DrawnItem* found = app->record.find("Statistics");
    ASSERT_TRUE(found);
    const DrawnItem row = *found;
    EXPECT_EQ(row.kind, DrawnItem::Kind::Selectable);
    EXPECT_EQ(row.on, checked);
    EXPECT_FLOAT_EQ(row.height, 28);
    EXPECT_GT(row.width, 1000);  // the whole width
    // An unchecked row without a shortcut draws only its label.
    EXPECT_EQ(app->record.has("menu-row-check"), checked);
    EXPECT_EQ(app->record.has("menu-row-shortcut"), checked);
    // A click on it answers true.
    window.push(we::PointerMoved{row.x + 40, row.y + 10});
    window.push(we::Button{varoplatform::PointerButton::Primary, true, row.x + 40, row.y + 10});
    window.run_frame();
    window.push(we::Button{varoplatform::PointerButton::Primary, false, row.x + 40, row.y + 10});
    window.run_frame();
    EXPECT_TRUE(app->clicked);
  }
}

TEST(DisplayTray, LayoutHeightAndReveal) {
  // One 1920x1080 display in a 200x200 tray with gap 8: inset 4, centred vertically.
  std::vector<varoproto::DisplayInfo> one{{7, "Only", 0, 0, 1920, 1080}};
  auto spots = display_tray::layout(one, 200, 200, 8);
  ASSERT_EQ(spots.size(), 1u);
  EXPECT_FLOAT_EQ(spots[0].width, 192);
  EXPECT_FLOAT_EQ(spots[0].height, 112.5f - 8);
  EXPECT_FLOAT_EQ(spots[0].y, 43.75f + 4);
  // Sizeless displays are left out; none left, or no room, gives nothing.
  EXPECT_TRUE(display_tray::layout(std::vector<varoproto::DisplayInfo>{{1, "", 0, 0, 0, 1080}}, 200, 200, 8).empty());
  EXPECT_TRUE(display_tray::layout(one, 0, 200, 8).empty());

  for (auto [area, height] : {std::pair{600.f, 252.f}, {300.f, 150.f}, {1000.f, 300.f}})
    EXPECT_FLOAT_EQ(display_tray::tray_height(area), height) << area;

  // At 60 frames a second the reveal is 0.2 after one frame and whole after about 25.
  Session s;
  s.tray_open = true;
  EXPECT_TRUE(display_tray::step_reveal(s, 1.f / 60));
  EXPECT_NEAR(s.tray_reveal, 0.2f, 1e-6);
  int frames = 1;
  while (display_tray::step_reveal(s, 1.f / 60)) ++frames;
  EXPECT_EQ(s.tray_reveal, 1.f);
  EXPECT_NEAR(frames + 1, 25, 2);
}

TEST(DisplayTray, PreviewsAreAskedOnceStoppedOnceAndNeverWhilePaused) {
  Session s;
  EXPECT_FALSE(display_tray::previews_change(s));
  s.tray_open = true;
  auto asked = display_tray::previews_change(s);
  ASSERT_TRUE(asked);
  EXPECT_EQ(*asked, (varoproto::DisplayPreviewRequest{true, 320, std::nullopt}));
  s.tray_reveal = 0.5f;
  EXPECT_FALSE(display_tray::previews_change(s));  // still wanted: nothing again
  s.tray_open = false;
  EXPECT_FALSE(display_tray::previews_change(s));  // still showing while it slides up
  s.tray_reveal = 0;
  auto stopped = display_tray::previews_change(s);
  ASSERT_TRUE(stopped);
  EXPECT_FALSE(stopped->enabled);
  s.video_paused = true;
  s.tray_open = true;
  EXPECT_FALSE(display_tray::previews_change(s));
}

TEST(DisplayTray, HoldScripts) {
  Session s;
  s.displays = varoproto::DisplayList{{{1, "Left", 0, 0, 1920, 1080}, {2, "Right", 1920, 0, 1920, 1080}}, 1};
  s.display = 1;
  // Held alone: the tray opens on the current display.
  EXPECT_FALSE(display_tray::track_hold(s, true, 10).switch_to);
  EXPECT_TRUE(s.tray_open);
  EXPECT_EQ(display_tray::title(s), "Let go of Ctrl+Alt to stay on Left");
  // Right moves the target without sending; letting go switches and closes the tray.
  EXPECT_FALSE(display_tray::step(s, 1));
  EXPECT_EQ(display_tray::title(s), "Let go of Ctrl+Alt to switch to Right");
  EXPECT_EQ(display_tray::track_hold(s, false, 20).switch_to, 2u);
  EXPECT_FALSE(s.tray_open);
  EXPECT_EQ(display_tray::title(s), "Displays");

  // Ctrl+Alt+D in the hold's first frame: a shortcut, no tray from the hold.
  display_tray::key_pressed(s, 7);
  EXPECT_FALSE(display_tray::track_hold(s, true, 30).switch_to);
  EXPECT_FALSE(s.tray_open);
  EXPECT_TRUE(s.switcher_hold.used);
  display_tray::track_hold(s, false, 40);
  // Another key while the hold's tray is open closes it; letting go then switches nothing.
  display_tray::track_hold(s, true, 50);
  ASSERT_TRUE(s.tray_open);
  display_tray::key_pressed(s, 4);
  display_tray::track_hold(s, true, 60);
  EXPECT_FALSE(s.tray_open);
  EXPECT_FALSE(display_tray::track_hold(s, false, 70).switch_to);

  // Outside a hold: the next display with two or more, nothing with one; no list: nothing.
  EXPECT_EQ(display_tray::step(s, 1), 2u);
  s.displays->displays.pop_back();
  EXPECT_FALSE(display_tray::step(s, 1));
  s.displays.reset();
  display_tray::track_hold(s, true, 80);
  EXPECT_EQ(display_tray::title(s), "Session");
  EXPECT_FALSE(display_tray::track_hold(s, false, 90).switch_to);
}

TEST(DisplayTray, CtrlAltCountsOnlyWithoutShiftWindowsOrAltGr) {
  struct Case {
    uint8_t mods;
    bool held;
  } cases[] = {{0x05, true}, {0x14, true}, {0x07, false}, {0x0D, false}, {0x45, false}, {0x01, false}, {0x44, false}};
  for (auto c : cases) EXPECT_EQ(display_tray::ctrl_alt_held(true, c.mods, {}, false), c.held) << int(c.mods);
  EXPECT_TRUE(display_tray::ctrl_alt_held(false, 0, {.alt = true, .ctrl = true}, false));
  EXPECT_FALSE(display_tray::ctrl_alt_held(false, 0, {.alt = true, .ctrl = true}, true));
}

TEST(SessionExtras, HostPointerAndPen) {
  Session s;
  // Nothing received yet: the plain marker at the point.
  auto mark = extras::host_pointer_mark(s, 100, 50, 0, 500);
  EXPECT_FALSE(mark.image);
  EXPECT_EQ(mark.rect, (ViewRect{100, 50, 0, 0}));
  // An image on a picture narrower than 0.75 of the host's desktop is drawn at 0.75.
  s.cursors[3] = CursorImage{9, 32, 32, 4, 8};
  s.cursor = 3;
  s.stream = varoproto::StreamDescription{};
  s.stream->desktopWidth = 1920;
  mark = extras::host_pointer_mark(s, 100, 50, 0, 960);
  ASSERT_TRUE(mark.image);
  EXPECT_EQ(mark.rect, (ViewRect{97, 44, 24, 24}));
  // Wider, at the picture's own scale.
  mark = extras::host_pointer_mark(s, 100, 50, 0, 3840);
  EXPECT_EQ(mark.rect, (ViewRect{92, 34, 64, 64}));

  // Pen samples land at the visible region's origin on a picture of no width.
  varopane::client::book::Zoom zoom;
  zoom.zoom_by(std::log(2.0) / std::log(1.25), 0.5, 0.5, 0.5, 0.5);
  pen::PenSample sample;
  sample.x = 300;
  sample.y = 200;
  auto [x, y] = extras::pen_point(sample, {100, 100, 0, 200}, 1.5f, zoom);
  EXPECT_DOUBLE_EQ(x, zoom.origin_x);
  EXPECT_DOUBLE_EQ(y, zoom.origin_y);
  // On a picture at (100, 100) 400x200 points at 1.5 pixels a point, through the zoom.
  auto [px, py] = extras::pen_point(sample, {100, 100, 400, 200}, 1.5f, zoom);
  EXPECT_NEAR(px, zoom.origin_x + 0.25 / zoom.scale, 1e-6);
  EXPECT_NEAR(py, zoom.origin_y + 0.16666667 / zoom.scale, 1e-6);
}

// ---- On a live session ---------------------------------------------------------------------

// A clipboard of this test's own: its text and change number set by the test.
// A clipboard of this test, read by the window's looker thread. `hold_reads` keeps every read
// waiting (at most 10 s) until the test lets it go, as an owner that does not answer would.
class FakeClipboard final : public LocalClipboard {
 public:
  uint64_t change_number() override {
    std::lock_guard lock(mu_);
    return number_;
  }
  std::optional<std::string> read_text() override {
    std::unique_lock lock(mu_);
    ++reads_begun_;
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return !held_; });
    ++reads_done_;
    return text_;
  }
  varo::Status write_text(const std::string& t) override {
    std::lock_guard lock(mu_);
    text_ = t;
    ++number_;
    return varo::ok();
  }
  // Another program copies.
  void put(std::string t) { (void)write_text(t); }
  std::optional<std::string> text() {
    std::lock_guard lock(mu_);
    return text_;
  }
  void hold_reads(bool held) {
    {
      std::lock_guard lock(mu_);
      held_ = held;
    }
    cv_.notify_all();
  }
  std::pair<int, int> reads() {
    std::lock_guard lock(mu_);
    return {reads_begun_, reads_done_};
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> text_;
  uint64_t number_ = 1;
  bool held_ = false;
  int reads_begun_ = 0, reads_done_ = 0;
};

we::KeyPress key(int glfw_key, bool down, std::optional<varoplatform::Key> physical = std::nullopt) {
  we::KeyPress k;
  k.native_key = glfw_key;
  k.physical = physical;
  k.down = down;
  return k;
}

// The "key" messages the host got, as usage and down.
std::vector<std::pair<int64_t, bool>> keys_at_host(LiveSession& live, size_t at_least) {
  std::vector<std::pair<int64_t, bool>> out;
  while (out.size() < at_least) {
    auto m = live.next(Kind::Key);
    if (!m) break;
    out.emplace_back(m->get<Kind::Key>()->usage, m->get<Kind::Key>()->down);
  }
  return out;
}

TEST(LiveChrome, CtrlAltFStaysHereAndAltGrFGoesToTheHost) {
  LiveSession live({});
  ASSERT_TRUE(live.welcomed_with(welcome({"hostKeys"})));
  auto& w = live.a().window();
  // Ctrl+Alt+F twice: full screen and back; F never reaches the host.
  for (int i = 0; i < 2; ++i) {
    for (auto k : {key(GLFW_KEY_LEFT_CONTROL, true), key(GLFW_KEY_LEFT_ALT, true), key(GLFW_KEY_F, true),
                   key(GLFW_KEY_F, false), key(GLFW_KEY_LEFT_ALT, false), key(GLFW_KEY_LEFT_CONTROL, false)})
      w.push(k);
    w.run_frame();
    EXPECT_EQ(w.state().fullscreen, i == 0);
  }
  // Right Alt with Ctrl is AltGr: an ordinary key for the host.
  w.right_alt = true;
  for (auto k : {key(GLFW_KEY_LEFT_CONTROL, true), key(GLFW_KEY_RIGHT_ALT, true), key(GLFW_KEY_F, true),
                 key(GLFW_KEY_F, false), key(GLFW_KEY_RIGHT_ALT, false), key(GLFW_KEY_LEFT_CONTROL, false)})
    w.push(k);
  w.run_frame();
  w.right_alt = false;
  auto keys = keys_at_host(live, 12);
  const auto f_down = std::count(keys.begin(), keys.end(), std::pair<int64_t, bool>{9, true});
  EXPECT_EQ(f_down, 1) << "F reached the host " << f_down << " times";
  EXPECT_FALSE(w.state().fullscreen);
}

TEST(LiveChrome, HoldingCtrlAltPicksTheSecondDisplayAndATileClickDoesTheSame) {
  LiveSession live({});
  ASSERT_TRUE(live.next(Kind::Hello));
  live.send(varoproto::ControlMessage(welcome({"displays"})));
  live.send(varoproto::ControlMessage(
      varoproto::DisplayList{{{11, "Left", 0, 0, 1920, 1080}, {12, "Right", 1920, 0, 1920, 1080}}, 11}));
  ASSERT_TRUE(live.a().frames_until([&] { return live.s().displays.has_value(); }));
  auto& w = live.a().window();
  const PageRecord& drawn = live.a().app().drawn();
  w.push(key(GLFW_KEY_LEFT_CONTROL, true));
  w.push(key(GLFW_KEY_LEFT_ALT, true));
  for (int i = 0; i < 30; ++i) w.run_frame();
  ASSERT_TRUE(live.s().tray_open);
  ASSERT_TRUE(drawn.find("tray-title"));
  EXPECT_EQ(drawn.find("tray-title")->text, "Let go of Ctrl+Alt to stay on Left");
  // The tray asked for previews once.
  auto previews = live.next(Kind::DisplayPreviews);
  ASSERT_TRUE(previews);
  EXPECT_TRUE(previews->get<Kind::DisplayPreviews>()->enabled);
  w.push(key(GLFW_KEY_RIGHT, true, varoplatform::Key::ArrowRight));
  w.push(key(GLFW_KEY_RIGHT, false, varoplatform::Key::ArrowRight));
  w.run_frame();
  w.run_frame();
  ASSERT_TRUE(drawn.find("tray-title"));
  EXPECT_EQ(drawn.find("tray-title")->text, "Let go of Ctrl+Alt to switch to Right");
  EXPECT_TRUE(drawn.has("tray-tile-target"));
  w.push(key(GLFW_KEY_LEFT_ALT, false));
  w.push(key(GLFW_KEY_LEFT_CONTROL, false));
  w.run_frame();
  auto select = live.next(Kind::SelectDisplay);
  ASSERT_TRUE(select);
  EXPECT_EQ(select->get<Kind::SelectDisplay>()->id, 12u);
  EXPECT_EQ(live.s().display, 12u);
  EXPECT_FALSE(live.s().tray_open);

  // The quick button opens the tray; a click on the other tile switches back.
  live.s().tray_open = true;
  for (int i = 0; i < 30; ++i) w.run_frame();
  std::optional<DrawnItem> tile;
  for (const auto& item : drawn.items())
    if (item.label == "tray-tile" && item.text == "Left") tile = item;
  ASSERT_TRUE(tile);
  const auto [x, y] = tile->centre();
  w.push(we::PointerMoved{x, y});
  w.push(we::Button{varoplatform::PointerButton::Primary, true, x, y});
  w.run_frame();
  w.push(we::Button{varoplatform::PointerButton::Primary, false, x, y});
  w.run_frame();
  select = live.next(Kind::SelectDisplay);
  ASSERT_TRUE(select);
  EXPECT_EQ(select->get<Kind::SelectDisplay>()->id, 11u);
}

TEST(LiveChrome, CtrlVSendsAChangedClipboardBeforeTheKeys) {
  auto clipboard = std::make_shared<FakeClipboard>();
  AppWorld world = real_world();
  world.clipboard = [clipboard] { return clipboard; };
  LiveSession live({}, world);
  ASSERT_TRUE(live.next(Kind::Hello));
  live.send(varoproto::ControlMessage(welcome({"hostKeys", "clipboard"})));
  ASSERT_TRUE(live.a().frames_until([&] { return live.s().clipboard_watch.has_value(); }));
  auto& w = live.a().window();
  // The window loses the focus; meanwhile the clipboard changes; the focus comes back with Ctrl+V.
  w.state().focused = false;
  w.run_frame();
  clipboard->put("copied here");
  w.state().focused = true;
  for (auto k : {key(GLFW_KEY_LEFT_CONTROL, true), key(GLFW_KEY_V, true, varoplatform::Key::V),
                 key(GLFW_KEY_V, false, varoplatform::Key::V), key(GLFW_KEY_LEFT_CONTROL, false)})
    w.push(k);
  w.run_frame();
  auto sent = live.next(Kind::Clipboard);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->get<Kind::Clipboard>()->text, "copied here");
  EXPECT_EQ(std::count(live.skipped.begin(), live.skipped.end(), Kind::Key), 0);
  auto keys = keys_at_host(live, 4);
  EXPECT_EQ(keys, (std::vector<std::pair<int64_t, bool>>{{224, true}, {25, true}, {25, false}, {224, false}}));

  // A text over 256 KiB is not offered; one of exactly 256 KiB is.
  clipboard->put(std::string(262145, 'x'));
  w.run_frame();
  clipboard->put(std::string(262144, 'y'));
  w.run_frame();
  auto large = live.next(Kind::Clipboard);
  ASSERT_TRUE(large);
  EXPECT_EQ(large->get<Kind::Clipboard>()->text, std::string(262144, 'y'));

  // A text the host sent lands here and is not sent back.
  live.send(varoproto::ControlMessage(varoproto::ClipboardContent{"from the host"}));
  ASSERT_TRUE(live.a().frames_until([&] { return clipboard->text() == "from the host"; }));
  for (int i = 0; i < 5; ++i) w.run_frame();
  live.a().clock.advance(1100ms);
  ASSERT_TRUE(live.next(Kind::Stats));
  EXPECT_EQ(std::count(live.skipped.begin(), live.skipped.end(), Kind::Clipboard), 0);
}

// What this PC's clipboard held before the session goes to the host only with a paste; and a
// clipboard whose owner does not answer keeps the looker waiting, never the window's frames.
TEST(LiveChrome, TheClipboardGoesOnAChangeOrAPasteAndItsReadsNeverHoldTheFrame) {
  auto clipboard = std::make_shared<FakeClipboard>();
  clipboard->put("a secret copied before");
  AppWorld world = real_world();
  world.clipboard = [clipboard] { return clipboard; };
  LiveSession live({}, world);
  ASSERT_TRUE(live.next(Kind::Hello));
  live.send(varoproto::ControlMessage(welcome({"hostKeys", "clipboard"})));
  ASSERT_TRUE(live.a().frames_until([&] { return live.s().clipboard_watch && live.s().clipboard_watch->seen; }));
  auto& w = live.a().window();
  for (int i = 0; i < 10; ++i) w.run_frame();
  live.a().clock.advance(1100ms);
  ASSERT_TRUE(live.next(Kind::Stats));
  EXPECT_EQ(std::count(live.skipped.begin(), live.skipped.end(), Kind::Clipboard), 0);
  // Ctrl+V: the text goes before the paste's keys.
  for (auto k : {key(GLFW_KEY_LEFT_CONTROL, true), key(GLFW_KEY_V, true, varoplatform::Key::V),
                 key(GLFW_KEY_V, false, varoplatform::Key::V), key(GLFW_KEY_LEFT_CONTROL, false)})
    w.push(k);
  w.run_frame();
  live.skipped.clear();
  auto sent = live.next(Kind::Clipboard);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->get<Kind::Clipboard>()->text, "a secret copied before");
  EXPECT_EQ(std::count(live.skipped.begin(), live.skipped.end(), Kind::Key), 0);

  // An owner that does not answer: the change is seen, its read waits, the frames go on.
  clipboard->hold_reads(true);
  clipboard->put("slow");
  ASSERT_TRUE(varo::testkit::wait_until([&] { return clipboard->reads().first > clipboard->reads().second; },
                                        std::chrono::seconds(10)));
  for (auto k : {key(GLFW_KEY_LEFT_CONTROL, true), key(GLFW_KEY_V, true, varoplatform::Key::V),
                 key(GLFW_KEY_V, false, varoplatform::Key::V), key(GLFW_KEY_LEFT_CONTROL, false)})
    w.push(k);
  for (int i = 0; i < 5; ++i) w.run_frame();
  EXPECT_GT(clipboard->reads().first, clipboard->reads().second);  // the frames did not wait for it
  clipboard->hold_reads(false);
  sent = live.next(Kind::Clipboard);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->get<Kind::Clipboard>()->text, "slow");
}

// The local devices on seams of this test: each counts what it was asked.
struct FakeDevices {
  int hooks = 0, microphones = 0;
  bool microphone_fails = false;
  AppWorld world() {
    AppWorld w = real_world();
    w.take_keys = [this](std::function<void(uint16_t, bool)>, uint64_t) -> varo::Result<std::unique_ptr<keyboard::KeyboardHook>> {
      ++hooks;
      struct Hook final : keyboard::KeyboardHook {
        void set_taking(bool t) override { taking = t; }
        bool is_taking() const override { return taking; }
        void set_all_keys(bool) override {}
        bool taking = false;
      };
      return std::unique_ptr<keyboard::KeyboardHook>(std::make_unique<Hook>());
    };
    w.start_microphone = [this](std::function<void(std::span<const int16_t>)>)
        -> varo::Result<std::unique_ptr<sound::SoundThread>> {
      ++microphones;
      if (microphone_fails) return varo::Error("no default microphone");
      return std::make_unique<sound::SoundThread>(varo::NamedThread());
    };
    w.new_speaker = [] { return std::unique_ptr<sound::Speaker>(); };
    return w;
  }
};

TEST(LiveChrome, TogglesActOnlyOnAChangeAndTheEndLetsEverythingGo) {
  FakeDevices fakes;
  LiveSession live({}, fakes.world());
  ASSERT_TRUE(live.welcomed_with(welcome({"hostKeys", "mic"})));
  auto& s = live.s();
  auto& w = live.a().window();
  const auto t = live.a().clock.now();
  const AppWorld world = fakes.world();

  // System keys on twice: one hook, one notice; a second "on" only re-applies.
  devices::set_system_keys(s, world, live.a().app().poster(), 0, true, t);
  EXPECT_EQ(s.notice, "System shortcuts go to the host. Control+Alt+K takes them back.");
  s.notice.reset();
  devices::set_system_keys(s, world, live.a().app().poster(), 0, true, t);
  EXPECT_FALSE(s.notice);
  EXPECT_EQ(fakes.hooks, 1);

  // The microphone: off while off sends nothing; a failure leaves it off with its notice.
  devices::set_microphone(s, world, false, t);
  fakes.microphone_fails = true;
  devices::set_microphone(s, world, true, t);
  EXPECT_EQ(s.notice, "The microphone cannot be used: no default microphone");
  EXPECT_FALSE(s.devices.microphone);
  fakes.microphone_fails = false;
  devices::set_microphone(s, world, true, t);
  devices::set_microphone(s, world, true, t);
  EXPECT_EQ(fakes.microphones, 2);
  auto mic = live.next(Kind::Mic);
  ASSERT_TRUE(mic);
  EXPECT_TRUE(mic->get<Kind::Mic>()->enabled);

  // Sound wanted from a host that does not offer it: nothing starts.
  s.sound = true;
  devices::sync_speaker(s, world, t);
  EXPECT_FALSE(s.devices.speaker);

  // The mouse captured, a key held: the end frees the mouse and releases the key on the host.
  devices::set_mouse_captured(s, w, true, t);
  EXPECT_TRUE(s.input.captured());
  w.push(key(GLFW_KEY_A, true, varoplatform::Key::A));
  w.run_frame();
  ASSERT_EQ(keys_at_host(live, 1), (std::vector<std::pair<int64_t, bool>>{{4, true}}));
  devices::stop_local_devices(s, world, w, true, t);
  EXPECT_FALSE(s.input.captured());
  EXPECT_FALSE(s.devices.keyboard);
  EXPECT_FALSE(s.devices.microphone);
  EXPECT_EQ(keys_at_host(live, 1), (std::vector<std::pair<int64_t, bool>>{{4, false}}));
  bool shown = false;
  for (const auto& c : w.commands())
    if (auto* v = std::get_if<varoplatform::window_command::CursorVisible>(&c)) shown = v->visible;
  EXPECT_TRUE(shown);
}

// Every local device on seams that count what is alive: the hook with its modes, speakers,
// microphones and pad pollers.
struct CountedDevices {
  struct Live {
    int speakers = 0, pollers = 0, microphones = 0;
    std::optional<bool> hook_all_keys, hook_taking;
  };
  std::shared_ptr<Live> live = std::make_shared<Live>();
  AppWorld world() {
    AppWorld w = real_world();
    auto l = live;
    w.take_keys = [l](std::function<void(uint16_t, bool)>, uint64_t) -> varo::Result<std::unique_ptr<keyboard::KeyboardHook>> {
      struct Hook final : keyboard::KeyboardHook {
        explicit Hook(std::shared_ptr<Live> l) : l(std::move(l)) { this->l->hook_taking = false; }
        ~Hook() override { l->hook_all_keys.reset(), l->hook_taking.reset(); }
        void set_taking(bool t) override { l->hook_taking = t; }
        bool is_taking() const override { return *l->hook_taking; }
        void set_all_keys(bool all) override { l->hook_all_keys = all; }
        std::shared_ptr<Live> l;
      };
      return std::unique_ptr<keyboard::KeyboardHook>(std::make_unique<Hook>(l));
    };
    w.new_speaker = [l] {
      struct Speaker final : sound::Speaker {
        explicit Speaker(std::shared_ptr<Live> l) : l(std::move(l)) {}
        ~Speaker() override { l->speakers -= started; }
        varo::Status start(sound::SoundSource) override {
          started = 1;
          ++l->speakers;
          return varo::ok();
        }
        void stop() override {}
        bool playing() const override { return started; }
        std::shared_ptr<Live> l;
        int started = 0;
      };
      return std::unique_ptr<sound::Speaker>(std::make_unique<Speaker>(l));
    };
    w.start_microphone = [l](std::function<void(std::span<const int16_t>)>)
        -> varo::Result<std::unique_ptr<sound::SoundThread>> {
      ++l->microphones;
      return std::make_unique<sound::SoundThread>(varo::NamedThread());
    };
    w.start_gamepads = [l](GamepadSink) {
      struct Poller final : gamepads::Poller {
        explicit Poller(std::shared_ptr<Live> l) : l(std::move(l)) { ++this->l->pollers; }
        ~Poller() override { --l->pollers; }
        std::shared_ptr<Live> l;
      };
      return std::unique_ptr<gamepads::Poller>(std::make_unique<Poller>(l));
    };
    return w;
  }
};

bool enabled(const std::optional<varoproto::ControlMessage>& m, Kind kind) {
  if (kind == Kind::Audio) return m->get<Kind::Audio>()->enabled;
  return m->get<Kind::Mic>()->enabled;
}

// The statistics say what this PC's devices do for the session: the hook's keys, the sound and
// the microphone, as they run.
TEST(LiveChrome, TheStatusTextSaysWhichKeysSoundAndMicrophoneGo) {
  CountedDevices devices;
  LiveSession live({}, devices.world());
  ASSERT_TRUE(live.welcomed_with(welcome({"hostKeys", "audio", "mic"})));
  auto& s = live.s();
  auto status = [&] {
    live.a().clock.advance(1100ms);
    live.a().window().run_frame();
    return s.status_text;
  };
  EXPECT_NE(status().find(", the Windows key taken  mouse pointing"), std::string::npos) << s.status_text;
  EXPECT_NE(s.status_text.find("sound on  microphone off"), std::string::npos) << s.status_text;
  const auto t = live.a().clock.now();
  devices::set_microphone(s, devices.world(), true, t);
  devices::set_system_keys(s, devices.world(), live.a().app().poster(), 0, true, t);
  EXPECT_NE(status().find(", system shortcuts taken"), std::string::npos) << s.status_text;
  EXPECT_NE(s.status_text.find("sound on  microphone on"), std::string::npos) << s.status_text;
  // Without the focus the hook takes nothing, and the sound off is said off.
  live.a().window().state().focused = false;
  s.sound = false;
  devices::sync_speaker(s, devices.world(), t);
  live.a().window().run_frame();
  EXPECT_NE(status().find("expects  mouse"), std::string::npos) << s.status_text;
  EXPECT_NE(s.status_text.find("sound off  microphone on"), std::string::npos) << s.status_text;
}

// The title bar's sound button stops the speaker and tells the host, and the host's saved
// settings then hold the sound with the data saver and the games' capture, as the menu keeps them.
TEST(LiveChrome, TheSoundButtonKeepsTheSoundWithItsCompanionsForTheHost) {
  CountedDevices devices;
  LiveSession live({}, devices.world());
  ASSERT_TRUE(live.next(Kind::Hello));
  live.send(varoproto::ControlMessage(welcome({"audio"})));
  ASSERT_TRUE(live.a().frames_until([&] { return devices.live->speakers == 1; }));
  live.a().window().run_frame();
  const DrawnItem* button = live.a().app().drawn().find("quick-sound");
  ASSERT_TRUE(button);
  auto [x, y] = button->centre();
  live.a().click(x, y);
  EXPECT_EQ(devices.live->speakers, 0);
  auto audio = live.next(Kind::Audio);
  ASSERT_TRUE(audio);
  while (audio && audio->get<Kind::Audio>()->enabled) audio = live.next(Kind::Audio);
  ASSERT_TRUE(audio);
  live.a().app().save_session_choices();
  const auto& saved = live.a().app().hosts().entries().front().settings;
  EXPECT_EQ(saved.sound, false);
  EXPECT_EQ(saved.data_saver, false);
  EXPECT_EQ(saved.capture_for_games, true);
}

// The menu's system shortcuts switch the hook's keys as the shortcut does, with its words; its
// Disconnect lets the devices go before the goodbye.
TEST(LiveChrome, TheMenusSystemShortcutsTakeTheKeysAndItsDisconnectLetsTheDevicesGo) {
  CountedDevices devices;
  LiveSession live({}, devices.world());
  ASSERT_TRUE(live.next(Kind::Hello));
  live.send(varoproto::ControlMessage(welcome({"hostKeys", "audio"})));
  ASSERT_TRUE(live.a().frames_until([&] { return devices.live->speakers == 1; }));
  auto pick = [&](const char* row) {
    live.s().menu_open = true;
    live.a().window().run_frame();
    live.a().window().run_frame();  // the pop-up takes its size in its first frame
    ASSERT_TRUE(live.a().click(row)) << row;
  };
  EXPECT_EQ(devices.live->hook_all_keys, false);
  pick("System Shortcuts to the Host");
  EXPECT_TRUE(live.s().system_keys);
  EXPECT_EQ(devices.live->hook_all_keys, true);
  EXPECT_EQ(live.s().notice, "System shortcuts go to the host. Control+Alt+K takes them back.");
  pick("Disconnect");
  EXPECT_EQ(devices.live->speakers, 0);
  EXPECT_FALSE(devices.live->hook_taking);
  EXPECT_TRUE(live.next(Kind::Bye));
}

TEST(LiveChrome, TheCornerPausesEveryDeviceAndTakingUpBringsBackSoundAndPads) {
  CountedDevices devices;
  LiveSession live({}, devices.world());
  ASSERT_TRUE(live.welcomed_with(welcome({"hostKeys", "audio", "mic", "gamepad"})));
  auto& s = live.s();
  auto& w = live.a().window();
  const auto& d = *devices.live;
  // With system shortcuts off the hook is still taken, for the Windows keys alone.
  EXPECT_EQ(d.hook_all_keys, false);
  w.run_frame();
  EXPECT_EQ(d.hook_taking, true);
  EXPECT_EQ(d.speakers, 1);
  EXPECT_EQ(d.pollers, 1);
  auto audio = live.next(Kind::Audio);
  ASSERT_TRUE(audio);
  EXPECT_TRUE(enabled(audio, Kind::Audio));
  devices::set_microphone(s, devices.world(), true, live.a().clock.now());
  auto mic = live.next(Kind::Mic);
  ASSERT_TRUE(mic);
  EXPECT_TRUE(enabled(mic, Kind::Mic));

  // The close button puts the window away: nothing of this computer's goes on to the host.
  w.push(we::CloseRequested{});
  w.run_frame();
  ASSERT_TRUE(live.a().app().put_away_state());
  EXPECT_EQ(d.speakers, 0);
  EXPECT_EQ(d.pollers, 0);
  EXPECT_FALSE(s.devices.microphone);
  EXPECT_EQ(d.hook_taking, false);
  audio = live.next(Kind::Audio);
  ASSERT_TRUE(audio);
  EXPECT_FALSE(enabled(audio, Kind::Audio));
  mic = live.next(Kind::Mic);
  ASSERT_TRUE(mic);
  EXPECT_FALSE(enabled(mic, Kind::Mic));
  auto paused = live.next(Kind::VideoPaused);
  ASSERT_TRUE(paused);
  EXPECT_TRUE(paused->get<Kind::VideoPaused>()->paused);
  auto previews = live.next(Kind::DisplayPreviews);
  ASSERT_TRUE(previews);
  EXPECT_EQ(*previews->get<Kind::DisplayPreviews>(), (varoproto::DisplayPreviewRequest{true, 640, 1000}));
  EXPECT_TRUE(s.video_paused && s.previews_requested);

  // Taken up: sound and pads come back; the microphone waits for the user.
  live.a().app().take_up(w);
  previews = live.next(Kind::DisplayPreviews);
  ASSERT_TRUE(previews);
  EXPECT_FALSE(previews->get<Kind::DisplayPreviews>()->enabled);
  paused = live.next(Kind::VideoPaused);
  ASSERT_TRUE(paused);
  EXPECT_FALSE(paused->get<Kind::VideoPaused>()->paused);
  audio = live.next(Kind::Audio);
  ASSERT_TRUE(audio);
  EXPECT_TRUE(enabled(audio, Kind::Audio));
  EXPECT_EQ(d.speakers, 1);
  EXPECT_EQ(d.pollers, 1);
  EXPECT_FALSE(s.devices.microphone);
  EXPECT_EQ(d.microphones, 1);
  EXPECT_FALSE(s.video_paused || s.previews_requested);
  w.run_frame();
  EXPECT_EQ(d.hook_taking, true);
}

// A session welcomed while the window sits in its corner (as after a reconnect there) starts
// paused: no sound, no pads, no keys taken, previews in place of the stream.
TEST(LiveChrome, ASessionWelcomedInTheCornerStartsPaused) {
  CountedDevices devices;
  LiveSession live({}, devices.world());
  ASSERT_TRUE(live.next(Kind::Hello));
  live.a().app().put_away(live.a().window());
  ASSERT_TRUE(live.next(Kind::VideoPaused));
  live.send(varoproto::ControlMessage(welcome({"hostKeys", "audio", "gamepad", "dataSaver"})));
  ASSERT_TRUE(live.a().frames_until([&] { return live.s().welcomed(); }));
  const auto& d = *devices.live;
  EXPECT_EQ(d.speakers, 0);
  EXPECT_EQ(d.pollers, 0);
  EXPECT_EQ(d.hook_taking, false);
  auto paused = live.next(Kind::VideoPaused);
  ASSERT_TRUE(paused);
  EXPECT_TRUE(paused->get<Kind::VideoPaused>()->paused);
  auto previews = live.next(Kind::DisplayPreviews);
  ASSERT_TRUE(previews);
  EXPECT_TRUE(previews->get<Kind::DisplayPreviews>()->enabled);
  EXPECT_EQ(std::count(live.skipped.begin(), live.skipped.end(), Kind::Audio), 0);
  live.a().app().take_up(live.a().window());
  auto audio = live.next(Kind::Audio);
  ASSERT_TRUE(audio);
  EXPECT_TRUE(enabled(audio, Kind::Audio));
  EXPECT_EQ(d.pollers, 1);
}

// The scripted tray, microphone and HDR steps, each when its time came; minimising stops the
// tray's previews and the video, and the window back asks for both again.
// "--exit-after" ends a session as a disconnect does: every device of the session lets go and
// the window gets its frame back before the host is told goodbye and the window closes.
TEST(LiveChrome, ExitAfterLetsTheDevicesGoAndSaysGoodbye) {
  CountedDevices devices;
  LiveSession live({"--exit-after", "3"}, devices.world());
  ASSERT_TRUE(live.next(Kind::Hello));
  live.send(varoproto::ControlMessage(welcome({"hostKeys", "audio", "gamepad"})));
  ASSERT_TRUE(live.a().frames_until([&] { return devices.live->speakers == 1 && devices.live->pollers == 1; }));
  auto& w = live.a().window();
  w.run_frame();
  EXPECT_EQ(devices.live->hook_taking, true);
  live.a().clock.advance(3100ms);
  w.run_frame();
  EXPECT_TRUE(w.closed());
  EXPECT_EQ(devices.live->speakers, 0);
  EXPECT_EQ(devices.live->pollers, 0);
  EXPECT_FALSE(devices.live->hook_taking);  // the hook is gone
  std::optional<bool> decorated;
  for (const auto& c : w.commands())
    if (auto* d = std::get_if<varoplatform::window_command::Decorations>(&c)) decorated = d->on;
  EXPECT_EQ(decorated, true);
  EXPECT_TRUE(live.next(Kind::Bye));
}

TEST(LiveChrome, ScriptedStepsAndMinimisingStopThePreviews) {
  CountedDevices devices;
  LiveSession live({"--hdr", "--open-tray-after", "1", "--mic-after", "2", "--hdr-off-after", "3"}, devices.world());
  ASSERT_TRUE(live.next(Kind::Hello));
  live.send(varoproto::ControlMessage(welcome({"displays", "mic", "hdr"})));
  auto hdr = live.next(Kind::Hdr);
  ASSERT_TRUE(hdr);
  EXPECT_TRUE(hdr->get<Kind::Hdr>()->enabled);
  auto& w = live.a().window();
  live.a().clock.advance(1100ms);
  auto previews = live.next(Kind::DisplayPreviews);
  ASSERT_TRUE(previews);
  EXPECT_EQ(*previews->get<Kind::DisplayPreviews>(), (varoproto::DisplayPreviewRequest{true, 320, std::nullopt}));
  EXPECT_FALSE(live.s().devices.microphone);
  live.a().clock.advance(1000ms);
  auto mic = live.next(Kind::Mic);
  ASSERT_TRUE(mic);
  EXPECT_TRUE(enabled(mic, Kind::Mic));
  live.a().clock.advance(1000ms);
  hdr = live.next(Kind::Hdr);
  ASSERT_TRUE(hdr);
  EXPECT_FALSE(hdr->get<Kind::Hdr>()->enabled);
  EXPECT_FALSE(live.s().hdr);
  EXPECT_EQ(devices.live->microphones, 1);

  w.state().minimised = true;
  previews = live.next(Kind::DisplayPreviews);
  ASSERT_TRUE(previews);
  EXPECT_FALSE(previews->get<Kind::DisplayPreviews>()->enabled);
  auto paused = live.next(Kind::VideoPaused);
  ASSERT_TRUE(paused);
  EXPECT_TRUE(paused->get<Kind::VideoPaused>()->paused);
  w.state().minimised = false;
  paused = live.next(Kind::VideoPaused);
  ASSERT_TRUE(paused);
  EXPECT_FALSE(paused->get<Kind::VideoPaused>()->paused);
  previews = live.next(Kind::DisplayPreviews);
  ASSERT_TRUE(previews);
  EXPECT_TRUE(previews->get<Kind::DisplayPreviews>()->enabled);
}

// The speaker's thread finds no sound server: the sound button is not lit, and the window says
// why, once.
TEST(LiveChrome, TheSoundButtonIsNotLitWhileTheSoundCannotPlay) {
  varo::testkit::TempDir dir;
  const char* old = std::getenv("PULSE_SERVER");
  std::optional<std::string> kept;
  if (old) kept = old;
  ::setenv("PULSE_SERVER", ("unix:" + (dir / "no-server").string()).c_str(), 1);
  LiveSession live({});
  ASSERT_TRUE(live.next(Kind::Hello));
  live.send(varoproto::ControlMessage(welcome({"audio"})));
  auto lit = [&] {
    const DrawnItem* button = live.a().app().drawn().find("quick-sound");
    return button ? std::optional<bool>(button->text == "on") : std::nullopt;
  };
  ASSERT_TRUE(live.a().frames_until([&] { return live.s().notice && live.s().notice->starts_with("The host's sound cannot play: "); }));
  ASSERT_TRUE(live.s().devices.speaker);
  live.a().window().run_frame();
  EXPECT_EQ(lit(), false);
  live.s().notice.reset();
  for (int i = 0; i < 3; ++i) live.a().window().run_frame();
  EXPECT_FALSE(live.s().notice);
  if (kept) ::setenv("PULSE_SERVER", kept->c_str(), 1);
  else ::unsetenv("PULSE_SERVER");
}

// A game hides the host's pointer: the mouse is captured 200 ms after the local pointer moved
// over the picture, or at once on a click there; the picture counts up to the area's edge.
TEST(LiveChrome, AGameThatHidesThePointerGetsTheMouseAfterAMoveOrAClick) {
  for (bool click : {false, true}) {
    SCOPED_TRACE(click ? "click" : "move");
    LiveSession live({});
    ASSERT_TRUE(live.welcomed_with(welcome({"hostKeys", "mouse"})));
    auto& s = live.s();
    auto& w = live.a().window();
    live.a().app().poster().post(AppMessage{AppMessage::Session{
        varopane::client::session::SessionEvent{varopane::client::session::SessionEvent::Pointer{30000, 30000, 1, false, false}}}});
    w.run_frame();
    ASSERT_TRUE(s.capture_armed);
    // Within the window's 6-point resize margin, still over the picture.
    w.push(we::PointerMoved{3, 400});
    if (click) w.push(we::Button{varoplatform::PointerButton::Primary, true, 3, 400, {}});
    w.run_frame();
    w.run_frame();
    if (!click) {
      EXPECT_FALSE(s.input.captured());
      ASSERT_TRUE(s.capture_timer);
      live.a().clock.advance(200ms);
      w.run_frame();
      w.run_frame();
    }
    EXPECT_TRUE(s.input.captured());
    EXPECT_TRUE(s.captured_for_game);
    EXPECT_FALSE(s.capture_armed);
  }
}

// The host's pointer shows again: a capture made for a game ends, one the user made stays.
TEST(LiveChrome, OnlyACaptureMadeForAGameEndsWhenTheHostsPointerShows) {
  LiveSession live({});
  ASSERT_TRUE(live.welcomed_with(welcome({"hostKeys", "mouse"})));
  auto& s = live.s();
  auto& w = live.a().window();
  auto pointer = [&](bool shown) {
    live.a().app().poster().post(AppMessage{AppMessage::Session{
        varopane::client::session::SessionEvent{varopane::client::session::SessionEvent::Pointer{30000, 30000, 1, shown, false}}}});
    w.run_frame();
    w.run_frame();
  };
  for (bool for_game : {false, true}) {
    devices::set_mouse_captured(s, w, true, live.a().clock.now());
    s.captured_for_game = for_game;
    pointer(false);
    pointer(true);
    EXPECT_EQ(s.input.captured(), !for_game) << (for_game ? "for a game" : "by the user");
    EXPECT_FALSE(s.capture_timer);
    devices::set_mouse_captured(s, w, false, live.a().clock.now());
  }
}

// A virtual SDL pad on this computer, read by the session's own poller thread: plugged, moved and
// unplugged, it reaches the host as "gamepad" messages and gamepad datagrams.
TEST(LiveChrome, AnSdlPadReachesTheHostAsMessagesAndDatagrams) {
  sdl_pad::SdlControllers sdl;
  ASSERT_TRUE(sdl.ok()) << SDL_GetError();
  LiveSession live({});
  ASSERT_TRUE(live.welcomed_with(welcome({"gamepad"})));
  auto pad = std::make_unique<sdl_pad::VirtualPad>();
  ASSERT_TRUE(pad->plugged()) << SDL_GetError();
  // An empty slot is looked at about once a second: the pad is found within a few.
  auto plugged = live.next(Kind::Gamepad);
  ASSERT_TRUE(plugged);
  EXPECT_EQ(*plugged->get<Kind::Gamepad>(), (varoproto::GamepadChange{0, true, "Controller 1"}));
  pad->button(SDL_CONTROLLER_BUTTON_A, true);
  pad->axis(SDL_CONTROLLER_AXIS_LEFTX, 12000);
  auto moved_at_host = [&] {
    for (const auto& bytes : live.datagrams) {
      auto d = varoproto::Datagram::decode(varolink::ByteView(bytes.data(), bytes.size()));
      if (!d) continue;
      if (auto* g = std::get_if<varoproto::Gamepad>(&d->body))
        if (g->slot == 0 && g->state.buttons == 0x1000 && g->state.thumbLX == 12000) return true;
    }
    return false;
  };
  ASSERT_TRUE(varo::testkit::wait_until([&] {
    live.a().clock.advance(1100ms);  // the next statistics carry the frames past the datagrams
    (void)live.next(Kind::Stats);
    return moved_at_host();
  }, 30s));
  pad.reset();  // unplugged
  auto unplugged = live.next(Kind::Gamepad);
  ASSERT_TRUE(unplugged);
  EXPECT_EQ(*unplugged->get<Kind::Gamepad>(), (varoproto::GamepadChange{0, false, std::nullopt}));
}

// The tablet's reports as the window's pen reader hands them over, queued by the test.
struct ScriptedPen {
  std::vector<varoplatform::PenReport> queued;
  AppWorld world() {
    AppWorld w = real_world();
    w.open_pen = [this](uint64_t) -> varo::Result<std::unique_ptr<varoplatform::PenReader>> {
      struct Reader final : varoplatform::PenReader {
        explicit Reader(ScriptedPen& p) : pen(p) {}
        std::vector<varoplatform::PenReport> take() override { return std::exchange(pen.queued, {}); }
        ScriptedPen& pen;
      };
      return std::unique_ptr<varoplatform::PenReader>(std::make_unique<Reader>(*this));
    };
    return w;
  }
};

varoplatform::PenReport pen_at(double x, double y, bool in_range, bool contact, float pressure) {
  varoplatform::PenReport r;
  r.x = x, r.y = y, r.in_range = in_range, r.contact = contact, r.pressure = pressure, r.tilt_x = 30;
  return r;
}

// The window as if a 1280x676 picture had come: it fills the view under the 44-point bar, so
// (640, 44 + 338) is the picture's middle.
varoplatform::SimWindow& picture_shown(LiveSession& live) {
  auto& w = live.a().window();
  w.native = 42;
  live.s().picture_width = 1280;
  live.s().picture_height = 676;
  w.run_frame();
  return w;
}

// The host's pointer is drawn at the local pointer over the picture, but not while the host has
// the pen in range.
TEST(LiveChrome, TheHostsPointerFollowsTheMouseUnlessThePenIsInRange) {
  ScriptedPen pen;
  LiveSession live({}, pen.world());
  ASSERT_TRUE(live.welcomed_with(welcome({"hostKeys", "pen"})));
  auto& w = live.a().window();
  w.native = 42;
  w.push(we::PointerMoved{300, 300});
  w.run_frame();
  EXPECT_TRUE(live.a().app().drawn().has("host-pointer"));
  pen.queued = {pen_at(640, 44 + 338, true, false, 0)};
  w.run_frame();
  EXPECT_FALSE(live.a().app().drawn().has("host-pointer"));
  pen.queued = {pen_at(640, 44 + 338, false, false, 0)};
  w.run_frame();
  EXPECT_TRUE(live.a().app().drawn().has("host-pointer"));
}

// A pen over the picture: its coming, its touch and its leaving go as "pen" changes at their
// place on the picture, its moves as pen datagrams; over the title bar it stays here. The mouse
// still reaches the host through the window while the host has the pen.
TEST(LiveChrome, PenOverThePictureGoesAsChangesAndDatagrams) {
  ScriptedPen pen;
  LiveSession live({}, pen.world());
  ASSERT_TRUE(live.welcomed_with(welcome({"hostKeys", "pen"})));
  auto& w = picture_shown(live);
  w.run_frame();
  // Over the bar: not the host's.
  pen.queued = {pen_at(640, 20, true, false, 0)};
  w.run_frame();
  // Into the picture's middle, down, moved a quarter to the right, lifted and gone.
  pen.queued = {pen_at(640, 44 + 338, true, false, 0), pen_at(640, 44 + 338, true, true, 0.5f)};
  w.run_frame();
  // The mouse clicks while the pen touches: the window takes it as ever.
  w.push(we::Button{varoplatform::PointerButton::Primary, true, 300, 300});
  w.push(we::Button{varoplatform::PointerButton::Primary, false, 300, 300});
  pen.queued = {pen_at(960, 44 + 338, true, true, 0.75f)};
  w.run_frame();
  pen.queued = {pen_at(960, 44 + 338, true, false, 0), pen_at(960, 44 + 338, false, false, 0)};
  w.run_frame();

  std::vector<varoproto::PenState> changes;
  for (int i = 0; i < 4; ++i) {
    auto m = live.next(Kind::Pen);
    ASSERT_TRUE(m) << "change " << i;
    changes.push_back(*m->get<Kind::Pen>());
  }
  // Hover, touch, lift: in range at the middle; the last one leaves the range.
  EXPECT_TRUE(changes[0].inRange && !changes[0].contact);
  EXPECT_NEAR(changes[0].x, 32768, 80);
  EXPECT_NEAR(changes[0].y, 32768, 80);
  EXPECT_EQ(changes[0].tiltX, 30);
  EXPECT_TRUE(changes[1].inRange && changes[1].contact);
  EXPECT_NEAR(changes[1].pressure, 32768, 80);
  EXPECT_TRUE(changes[2].inRange && !changes[2].contact);
  EXPECT_NEAR(changes[2].x, 49152, 80);
  EXPECT_FALSE(changes[3].inRange);
  EXPECT_EQ(std::count(live.skipped.begin(), live.skipped.end(), Kind::Button), 2);
  // The move while touching went as a datagram.
  EXPECT_TRUE(live.datagrams_until([&] {
    for (const auto& bytes : live.datagrams) {
      auto d = varoproto::datagram::decode_pen(varolink::ByteView(bytes.data(), bytes.size()));
      if (d && std::abs(int(d->record.x) - 49152) <= 80 && std::abs(int(d->record.pressure) - 49151) <= 80) return true;
    }
    return false;
  }));
}

// The session's end stops taking the pen: what it did since the last frame still goes, it is let
// go of on the host, and a report over the picture afterwards is no longer the host's.
TEST(LiveChrome, TheEndOfTheSessionStopsTakingThePen) {
  ScriptedPen pen;
  LiveSession live({}, pen.world());
  ASSERT_TRUE(live.welcomed_with(welcome({"hostKeys", "pen"})));
  auto& w = picture_shown(live);
  pen.queued = {pen_at(640, 44 + 338, true, true, 0.5f)};
  w.run_frame();
  // A move and a lift made after the last frame, then the window is closed.
  pen.queued = {pen_at(960, 44 + 338, true, true, 0.5f), pen_at(960, 44 + 338, true, false, 0)};
  live.a().app().quit(w);
  ASSERT_TRUE(w.closed());
  EXPECT_TRUE(pen.queued.empty());
  // The next report is the pen's leaving the host; from then on the pen stays here.
  (void)live.s().pen.record(pen_at(640, 44 + 338, true, false, 0));
  EXPECT_FALSE(live.s().pen.record(pen_at(641, 44 + 338, true, false, 0)));

  auto touch = live.next(Kind::Pen);
  ASSERT_TRUE(touch);
  EXPECT_TRUE(touch->get<Kind::Pen>()->contact);
  auto lifted = live.next(Kind::Pen);
  ASSERT_TRUE(lifted);
  EXPECT_TRUE(lifted->get<Kind::Pen>()->inRange);
  EXPECT_FALSE(lifted->get<Kind::Pen>()->contact);
  EXPECT_NEAR(lifted->get<Kind::Pen>()->x, 49152, 80);  // where the last move took it
  auto gone = live.next(Kind::Pen);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->get<Kind::Pen>()->inRange);
}

// The frameless window's margins: arrows along the edges, the two diagonals at the corners, and a
// press there starts the window manager's resize from that edge.
TEST(LiveChrome, TheResizeMarginsShowArrowsAndTheCornersDiagonals) {
  using C = varoplatform::CursorIcon;
  using E = varoplatform::ResizeEdge;
  LiveSession live({});
  ASSERT_TRUE(live.welcomed_with(welcome({"hostKeys"})));
  auto& w = live.a().window();
  const float r = w.viewport().inner_width - 1, b = w.viewport().inner_height - 1;
  struct Case {
    float x, y;
    C cursor;
    E edge;
  } cases[] = {{2, 2, C::ResizeNwSe, E::NorthWest},   {r, 2, C::ResizeNeSw, E::NorthEast},
               {2, b, C::ResizeNeSw, E::SouthWest},   {r, b, C::ResizeNwSe, E::SouthEast},
               {2, 300, C::ResizeHorizontal, E::West}, {r, 300, C::ResizeHorizontal, E::East},
               {640, 2, C::ResizeVertical, E::North},  {640, b, C::ResizeVertical, E::South}};
  for (const auto& c : cases) {
    w.push(we::PointerMoved{c.x, c.y});
    w.push(we::Button{varoplatform::PointerButton::Primary, true, c.x, c.y, {}});
    const size_t before = w.commands().size();
    w.run_frame();
    std::optional<C> cursor;
    std::optional<E> resize;
    for (size_t i = before; i < w.commands().size(); ++i) {
      if (auto* icon = std::get_if<varoplatform::window_command::SetCursorIcon>(&w.commands()[i])) cursor = icon->icon;
      if (auto* start = std::get_if<varoplatform::window_command::StartResize>(&w.commands()[i])) resize = start->edge;
    }
    EXPECT_EQ(cursor, c.cursor) << c.x << "," << c.y;
    EXPECT_EQ(resize, c.edge) << c.x << "," << c.y;
    w.push(we::Button{varoplatform::PointerButton::Primary, false, c.x, c.y, {}});
    w.run_frame();
  }
}

// A host that takes no pen gets none: the pen over the picture stays with this computer.
TEST(LiveChrome, AHostWithoutThePenGetsNone) {
  ScriptedPen pen;
  LiveSession live({}, pen.world());
  ASSERT_TRUE(live.welcomed_with(welcome({"hostKeys"})));
  auto& w = picture_shown(live);
  pen.queued = {pen_at(640, 44 + 338, true, false, 0), pen_at(640, 44 + 338, true, true, 0.5f)};
  w.run_frame();
  pen.queued = {pen_at(640, 44 + 338, false, false, 0)};
  w.run_frame();
  // A key after the pen: the control stream keeps the order, so any pen change would come first.
  w.push(key(GLFW_KEY_B, true, varoplatform::Key::B));
  w.run_frame();
  ASSERT_TRUE(live.next(Kind::Key));
  EXPECT_EQ(std::count(live.skipped.begin(), live.skipped.end(), Kind::Pen), 0);
  for (const auto& bytes : live.datagrams)
    EXPECT_FALSE(varoproto::datagram::decode_pen(varolink::ByteView(bytes.data(), bytes.size())));
}

TEST(LiveChrome, UnfocusedNothingGoesAndHeldKeysAreReleasedOnce) {
  LiveSession live({});
  ASSERT_TRUE(live.welcomed_with(welcome({"hostKeys"})));
  auto& w = live.a().window();
  w.push(key(GLFW_KEY_B, true, varoplatform::Key::B));
  w.run_frame();
  w.state().focused = false;
  w.run_frame();
  w.push(key(GLFW_KEY_C, true, varoplatform::Key::C));
  w.push(we::Button{varoplatform::PointerButton::Primary, true, 400, 400});
  w.run_frame();
  w.run_frame();
  w.state().focused = true;
  w.push(key(GLFW_KEY_D, true, varoplatform::Key::D));
  w.run_frame();
  auto keys = keys_at_host(live, 3);
  EXPECT_EQ(keys, (std::vector<std::pair<int64_t, bool>>{{5, true}, {5, false}, {7, true}}));
  EXPECT_EQ(std::count(live.skipped.begin(), live.skipped.end(), Kind::Button), 0);
}

}  // namespace
}  // namespace varopane::client
