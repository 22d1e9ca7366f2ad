// The session's displays and windows over a real link session pair: the display list sent on
// change, choosing another display, the window list and its actions on a simulated window
// system, the virtual display made and taken away, and the rule that follows the window in use.
#include <gtest/gtest.h>

#include "base/log.h"
#include "host/input/input.h"
#include "host/system/desktop.h"
#include "platform/system/desktop.h"
#include "platform/x11/input.h"
#include "session_pair.h"
#include "switch_report_line.h"

namespace varopane::host {
namespace {

using namespace std::chrono_literals;
using test::SessionPair;
using test::small_hello;
using varoproto::ControlMessage;
using varoproto::Kind;
using varo::testkit::wait_until;

HostDisplay display(uint32_t id, std::string name, int32_t left, bool primary) {
  HostDisplay d;
  d.id = id;
  d.friendly_name = std::move(name);
  d.left = left;
  d.right = left + 1920;
  d.bottom = 1080;
  d.refresh_hz = 60;
  d.primary = primary;
  return d;
}

RunOptions display_options() {
  RunOptions o = SessionPair::pattern_options();
  o.source = CaptureSource::display;  // no capture here: the pattern stands in, the choice is real
  o.input = InputMode::inject;
  return o;
}

varoproto::ClientHello displays_hello() {
  auto h = small_hello();
  h.features = {"displays", "windowList"};
  return h;
}

struct DisplayPair {
  DisplayPair() : pair(display_options()) {
    pair.services->displays = {display(1, "Left", 0, true), display(2, "Right", 1920, false)};
    pair.services->windows = windows;
    pair.services->virtual_display =
        std::make_shared<test::FakeVirtualDisplay>(pair.services->journal, pair.services->displays,
                                                   pair.services->displays_mu);
    windows->set_monitors({{0, 0, 1920, 1080}, {1920, 0, 3840, 1080}});
  }
  std::optional<varoproto::DisplayList> list() {
    auto m = pair.next(Kind::Displays);
    if (!m) return std::nullopt;
    return *m->get<Kind::Displays>();
  }
  std::shared_ptr<varoplatform::SimWindowSystem> windows = std::make_shared<varoplatform::SimWindowSystem>();
  SessionPair pair;
};

std::optional<test::SwitchReportLine> report_line(const varo::log::Capture& log) {
  for (auto& e : log.events())
    if (auto r = test::parse_switch_report(e.message)) return r;
  return std::nullopt;
}

TEST(SessionDisplays, ListAndChoiceOfDisplays) {
  varo::log::Capture log;
  DisplayPair d;
  // The right display at 150 percent: 2880 by 1620 pixels from the left edge 2880.
  auto& right = d.pair.services->displays[1];
  right.left = 2880;
  right.right = 5760;
  right.bottom = 1620;
  right.scale = 1.5;
  d.pair.start();
  ASSERT_TRUE(d.pair.hello(displays_hello()));
  auto first = d.list();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->current, 1u);
  ASSERT_EQ(first->displays.size(), 2u);
  EXPECT_EQ(first->displays[1].name, "Right");
  // In logical pixels.
  EXPECT_EQ(first->displays[1].x, 1920.0);
  EXPECT_EQ(first->displays[1].width, 1920.0);
  EXPECT_EQ(first->displays[1].height, 1080.0);
  EXPECT_EQ(first->displays[0].width, 1920.0);

  // Another display: one switch line, a new stream, and the list naming it current.
  d.pair.send(ControlMessage::make<Kind::SelectDisplay>({2}));
  auto moved = d.list();
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->current, 2u);
  EXPECT_EQ(log.count("session: switching to display 2 (Right)"), 1u);
  EXPECT_GE(d.pair.seen_count(Kind::Stream), 1u);
  // Its report once the new stream's first key frame went out; no pointer moved meanwhile.
  ASSERT_TRUE(wait_until([&] { return log.contains("session: switch to display 2 took"); }, 20s));
  auto report = report_line(log);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->display, 2u);
  EXPECT_EQ(report->pointer, "no pointer moves meanwhile");
  test::expect_stages_fit(*report);

  // The same display again: no switch line, only the list; an absent one: the warning and the list.
  d.pair.send(ControlMessage::make<Kind::SelectDisplay>({2}));
  ASSERT_TRUE(d.list());
  d.pair.send(ControlMessage::make<Kind::SelectDisplay>({9}));
  auto again = d.list();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->current, 2u);
  EXPECT_TRUE(log.has("session: the client asked for display 9, which is not there"));
  EXPECT_EQ(log.count("session: switching to display"), 1u);
  EXPECT_EQ(log.count("session: switch to display"), 1u) << "one report per switch, none without one";

  // Unchanged displays send nothing more; a renamed one sends one new list on the next pass.
  size_t before = d.pair.seen_count(Kind::Displays);
  {
    std::lock_guard lk(d.pair.services->displays_mu);
    d.pair.services->displays[0].friendly_name = "Left (renamed)";
  }
  auto renamed = d.list();
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->displays[0].name, "Left (renamed)");
  EXPECT_EQ(d.pair.seen_count(Kind::Displays), before + 1);
  d.pair.send(R"({"b":{"id":1,"clientTime":5},"t":"ping"})");
  std::this_thread::sleep_for(3s);  // longer than a pass
  ASSERT_TRUE(d.pair.next(Kind::Pong));
  EXPECT_EQ(d.pair.seen_count(Kind::Displays), before + 1) << "no change, no list";
}

// The control loop counts each pointer motion datagram into the switch being timed; a wheel is
// no pointer move, and nothing is counted once the switch was reported.
TEST(SessionDisplays, PointerMovesAreCountedWhileASwitchIsTimed) {
  DisplayPair d;
  d.pair.start();
  ASSERT_TRUE(d.pair.hello(displays_hello()));
  auto& s = *d.pair.session;
  session::start_switch_timing(s, 2, s.clock().now(), 0);
  using varoproto::Datagram;
  auto dg = [&](uint16_t seq, Datagram::Body b) { d.pair.client.session->send_datagram(Datagram{seq, b}.encode()); };
  auto& j = d.pair.services->journal;
  auto moves = [&] {
    std::lock_guard lk(s.switch_mu);
    return s.switch_timing.moves;
  };
  dg(1, varoproto::Wheel{0, -3});
  dg(2, varoproto::PointerPosition{100, 200});
  dg(3, varoproto::PointerDelta{4, 5});
  dg(4, varoproto::PointerMove{1.5, 2.5});
  ASSERT_TRUE(wait_until(
      [&] { return j.count("wheel 0 -3") && j.count("place 100 200") && j.count("raw 4 5") && j.count("move 1.5 2.5"); }, 10s));
  EXPECT_EQ(moves(), 3u);

  {
    std::lock_guard lk(s.switch_mu);
    s.switch_timing.started.reset();
  }
  dg(5, varoproto::PointerDelta{6, 7});
  ASSERT_TRUE(wait_until([&] { return j.count("raw 6 7") == 1; }, 10s));
  EXPECT_EQ(moves(), 3u) << "not counted once the switch was reported";
}

TEST(SessionDisplays, WindowListSelectionAndActions) {
  varo::log::Capture log;
  DisplayPair d;
  auto& w = *d.windows;
  w.add({0x100, "Notes", varoplatform::WindowRole::application, {}, true, false, true, {1920, 0, 2900, 700}, "/usr/bin/notes"});
  w.add({0x200, "Editor", varoplatform::WindowRole::application, {}, true, false, false, {0, 0, 900, 700}, "/usr/bin/editor",
         false, true});
  // A title as long as a program likes: the list carries 512 units of it.
  w.add({0x300, "Stuck" + std::string(5000, '.'), varoplatform::WindowRole::application, {}, true, false, false,
         {0, 0, 900, 700}, "/usr/bin/stuck", true});
  w.add({0x400, "Palette", varoplatform::WindowRole::tool, {}, true, false, false, {0, 0, 200, 200}, "/usr/bin/editor"});
  w.set_foreground(0x300);
  d.pair.start();
  ASSERT_TRUE(d.pair.hello(displays_hello()));
  ASSERT_TRUE(d.list());

  d.pair.send(R"({"b":{},"t":"listWindows"})");
  auto listed = d.pair.next(Kind::Windows);
  ASSERT_TRUE(listed);
  auto& all = listed->get<Kind::Windows>()->windows;
  ASSERT_EQ(all.size(), 3u) << "the tool window is not listed";
  EXPECT_EQ(all[0].id, 0x300u);
  EXPECT_EQ(all[0].title, "Stuck" + std::string(507, '.'));
  EXPECT_TRUE(all[0].focused);
  EXPECT_EQ(all[2].title, "Notes");
  EXPECT_TRUE(all[2].minimized);
  EXPECT_EQ(all[2].display, std::optional<uint32_t>(2));

  // A minimised window on the other display: restored, in front, and the stream follows it.
  d.pair.send(R"({"b":{"id":256},"t":"selectWindow"})");
  auto fresh = d.pair.next(Kind::Windows);
  ASSERT_TRUE(fresh);
  auto& now = fresh->get<Kind::Windows>()->windows;
  ASSERT_FALSE(now.empty());
  EXPECT_EQ(now[0].id, 0x100u);
  EXPECT_TRUE(now[0].focused);
  EXPECT_FALSE(now[0].minimized);
  EXPECT_TRUE(log.has("session: window 0x100 brought to the front"));
  EXPECT_TRUE(log.has("session: switching to display 2 (Right), following the window in use"));

  struct Case {
    std::string action;
    uint64_t id;
    std::string line;
  };
  for (auto& c : std::vector<Case>{
           {"close", 0x200, "session: window 0x200 was asked to close, and is still there: its program asks something first; brought to the front"},
           {"close", 0x300, "session: window 0x300 was asked to close, and is still there: its program does not answer"},
           {"minimize", 0x100, "session: window 0x100: minimize asked"},
           {"close", 0x400, "session: window 0x400 is not in the list; nothing done"},
           {"close", 0x1, "session: window 0x1 is not in the list; nothing done"},
       }) {
    size_t lists = d.pair.seen_count(Kind::Windows);
    d.pair.send(fmt::format(R"({{"b":{{"action":"{}","id":{}}},"t":"windowAction"}})", c.action, c.id));
    ASSERT_TRUE(d.pair.next(Kind::Windows)) << c.line;
    EXPECT_EQ(d.pair.seen_count(Kind::Windows), lists + 1);
    EXPECT_TRUE(log.has(c.line)) << c.line;
  }
  EXPECT_TRUE(w.get(0x100)->minimised);
  // A client's made-up id never reaches the window system's front request.
  d.pair.send(R"({"b":{"id":4096},"t":"selectWindow"})");
  ASSERT_TRUE(d.pair.next(Kind::Windows));
  EXPECT_TRUE(log.has("session: window 0x1000 is not there any more"));
}

// The simulated windows, with a look at some of the calls as they are made: the verb ("windows",
// "foreground", "front", "minimise", "picture") is handed to `seen` on the calling thread.
class ObservedWindows final : public varoplatform::WindowSystem {
 public:
  ObservedWindows(std::shared_ptr<varoplatform::SimWindowSystem> sim, std::function<void(const std::string&)> seen)
      : sim_(std::move(sim)), seen_(std::move(seen)) {}

  std::vector<varoplatform::WindowId> windows() override { return seen_("windows"), sim_->windows(); }
  std::optional<varoplatform::WindowId> foreground() override { return seen_("foreground"), sim_->foreground(); }
  bool is_window(varoplatform::WindowId w) override { return sim_->is_window(w); }
  bool visible(varoplatform::WindowId w) override { return sim_->visible(w); }
  varoplatform::WindowRole role(varoplatform::WindowId w) override { return sim_->role(w); }
  bool cloaked(varoplatform::WindowId w) override { return sim_->cloaked(w); }
  std::optional<varoplatform::WindowId> owner(varoplatform::WindowId w) override { return sim_->owner(w); }
  std::string title(varoplatform::WindowId w) override { return sim_->title(w); }
  std::optional<std::string> program_path(varoplatform::WindowId w) override { return sim_->program_path(w); }
  std::optional<std::string> program_description(const std::string& path) override {
    return sim_->program_description(path);
  }
  bool minimised(varoplatform::WindowId w) override { return sim_->minimised(w); }
  std::optional<varoplatform::WindowBox> frame(varoplatform::WindowId w) override { return sim_->frame(w); }
  std::vector<varoplatform::WindowBox> monitors() override { return sim_->monitors(); }
  bool restore(varoplatform::WindowId w) override { return sim_->restore(w); }
  bool request_front(varoplatform::WindowId w) override { return seen_("front"), sim_->request_front(w); }
  bool close(varoplatform::WindowId w) override { return sim_->close(w); }
  bool minimise(varoplatform::WindowId w) override { return seen_("minimise"), sim_->minimise(w); }
  bool enabled(varoplatform::WindowId w) override { return sim_->enabled(w); }
  bool hung(varoplatform::WindowId w) override { return sim_->hung(w); }
  bool alt_held() override { return sim_->alt_held(); }
  bool move(varoplatform::WindowId w, int32_t x, int32_t y) override { return sim_->move(w, x, y); }
  varo::Result<varoplatform::WindowImage> picture(varoplatform::WindowId w) override {
    return seen_("picture"), sim_->picture(w);
  }

 private:
  std::shared_ptr<varoplatform::SimWindowSystem> sim_;
  std::function<void(const std::string&)> seen_;
};

// On a system host whose console shows the lock screen, each window request and the task that
// follows the window in use first move their thread onto that desktop, so that they reach the
// windows the person at the PC sees.
TEST(SessionDisplays, WindowRequestsReachTheDesktopThatTakesInput) {
  struct Case {
    std::string request;  // none: the following task alone
    std::string verb;     // the window call it makes
  };
  const Case cases[] = {
      {R"({"b":{},"t":"listWindows"})", "windows"},
      {R"({"b":{"id":256},"t":"selectWindow"})", "front"},
      {R"({"b":{"id":256,"maxEdge":100},"t":"previewWindow"})", "picture"},
      {R"({"b":{"action":"minimize","id":256},"t":"windowAction"})", "minimise"},
      {"", "foreground"},
  };
  for (auto& c : cases) {
    auto desks = std::make_shared<varoplatform::SimDesktops>();
    desks->lock();
    desktop::process().follow_desktops(desks);
    struct Unfollow {
      ~Unfollow() { desktop::process().follow_desktops(nullptr); }
    } unfollow;
    DisplayPair d;
    d.windows->add({0x100, "Notes", varoplatform::WindowRole::application, {}, true, false, false, {0, 0, 900, 700},
                    "/usr/bin/notes"});
    // The desktop of the calling thread on the simulated console, for each call of the verb.
    struct Seen {
      std::mutex mu;
      std::vector<std::string> desktops;
    };
    auto seen = std::make_shared<Seen>();
    d.pair.services->windows_over =
        std::make_shared<ObservedWindows>(d.windows, [seen, desks, verb = c.verb](const std::string& called) {
          if (called != verb) return;
          auto on = desks->desktop_of(std::this_thread::get_id());
          std::lock_guard lk(seen->mu);
          seen->desktops.push_back(on);
        });
    // Only the task under test may move a thread of the shared pool onto the lock screen.
    d.pair.options->follow_focus = c.request.empty();
    d.pair.start();
    ASSERT_TRUE(d.pair.hello(displays_hello()));
    if (!c.request.empty()) d.pair.send(c.request);
    ASSERT_TRUE(wait_until(
        [&] {
          std::lock_guard lk(seen->mu);
          return !seen->desktops.empty();
        },
        10s))
        << c.verb;
    std::lock_guard lk(seen->mu);
    EXPECT_EQ(seen->desktops.front(), "Winlogon") << c.verb;
  }
}

// The task that follows the window in use ticks every 33 ms on the session's clock: a pass whose
// window calls take 20 ms leaves 13 ms to the next tick, not another 33.
TEST(SessionDisplays, TheWindowFollowerKeepsItsPeriodWhenAPassTakesTime) {
  varo::VirtualClock clock;
  struct Ticks {
    std::mutex mu;
    std::vector<varo::Clock::time_point> at;  // the first window call of each pass
  };
  auto ticks = std::make_shared<Ticks>();
  DisplayPair d;
  d.pair.clock = &clock;
  d.pair.services->windows_over =
      std::make_shared<ObservedWindows>(d.windows, [ticks, &clock](const std::string& verb) {
        if (verb != "foreground") return;
        auto now = clock.now();
        {
          std::lock_guard lk(ticks->mu);
          if (!ticks->at.empty() && now == ticks->at.back() + 20ms) return;  // the same pass's second look
          ticks->at.push_back(now);
        }
        clock.advance(20ms);  // a slow window call
      });
  auto count = [&] {
    std::lock_guard lk(ticks->mu);
    return ticks->at.size();
  };
  d.pair.start();
  ASSERT_TRUE(d.pair.hello(displays_hello()));
  clock.advance(33ms);  // the first watching tick
  ASSERT_TRUE(wait_until([&] { return count() == 1; }, 10s));
  for (size_t n = 2; n <= 4; ++n) {
    clock.advance(13ms);
    ASSERT_TRUE(wait_until([&] { return count() == n; }, 10s)) << "tick " << n << " is not 33 ms after the last";
  }
  std::lock_guard lk(ticks->mu);
  for (size_t i = 1; i < ticks->at.size(); ++i) EXPECT_EQ(ticks->at[i] - ticks->at[i - 1], 33ms);
}

// "previewWindow" through the session: the edge it asks for held to 64..320, the picture in the
// window's proportions and never enlarged, a sliver still one pixel high, and no picture (the
// id alone) for a window over 16384 pixels wide or one whose picture is black once scaled.
TEST(SessionDisplays, WindowPicturesKeepTheirBounds) {
  DisplayPair d;
  auto& w = *d.windows;
  auto solid = [](uint32_t width, uint32_t height, uint8_t v) {
    return varoplatform::WindowImage{width, height, std::vector<uint8_t>(size_t(width) * height * 3, v)};
  };
  auto speck = solid(1000, 1000, 0);
  speck.rgb[3 * 500500] = 1;  // one dim pixel, gone once averaged down
  w.add({.id = 0x500, .title = "Wide", .frame = {0, 0, 1600, 900}, .program = "/usr/bin/a", .image = solid(1600, 900, 200)});
  w.add({.id = 0x600, .title = "Small", .frame = {0, 0, 40, 30}, .program = "/usr/bin/a", .image = solid(40, 30, 200)});
  w.add({.id = 0x700, .title = "Sliver", .frame = {0, 0, 3000, 2}, .program = "/usr/bin/a", .image = solid(3000, 2, 200)});
  w.add({.id = 0x800, .title = "Huge", .frame = {0, 0, 16385, 100}, .program = "/usr/bin/a", .image = solid(8, 8, 200)});
  w.add({.id = 0x900, .title = "Speck", .frame = {0, 0, 1000, 1000}, .program = "/usr/bin/a", .image = speck});
  d.pair.start();
  ASSERT_TRUE(d.pair.hello(displays_hello()));

  struct Case {
    const char* what;
    const char* request;
    uint64_t id;
    int64_t width, height;  // 0: the id alone, no picture
  };
  const Case cases[] = {
      {"an edge of 10 is 64", R"({"b":{"id":1280,"maxEdge":10},"t":"previewWindow"})", 0x500, 64, 36},
      {"an edge of 5000 is 320", R"({"b":{"id":1280,"maxEdge":5000},"t":"previewWindow"})", 0x500, 320, 180},
      {"no edge: 320, a smaller window at its own size", R"({"b":{"id":1536},"t":"previewWindow"})", 0x600, 40, 30},
      {"a sliver keeps one pixel", R"({"b":{"id":1792},"t":"previewWindow"})", 0x700, 320, 1},
      {"over 16384 wide: none", R"({"b":{"id":2048},"t":"previewWindow"})", 0x800, 0, 0},
      {"black once scaled: none", R"({"b":{"id":2304},"t":"previewWindow"})", 0x900, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    d.pair.send(c.request);
    auto m = d.pair.next(Kind::WindowPreview);
    ASSERT_TRUE(m);
    auto& p = *m->get<Kind::WindowPreview>();
    EXPECT_EQ(p.id, c.id);
    EXPECT_EQ(p.width, c.width);
    EXPECT_EQ(p.height, c.height);
    EXPECT_EQ(p.jpeg.has_value(), c.width > 0);
  }
}

// The keys the input thread injects reach the simulated window manager: Alt taps count as the
// user's own key, which lets a held-back window to the front.
class AltTapSink final : public varoplatform::InputSink {
 public:
  explicit AltTapSink(std::shared_ptr<varoplatform::SimWindowSystem> windows) : windows_(std::move(windows)) {}
  varoplatform::SendOutcome send(std::span<const varoplatform::InputRecord> records) override {
    for (auto& r : records)
      if (r.kind == varoplatform::InputRecord::Kind::key && r.scan == 0x38 &&
          (r.flags & varoplatform::keyflag::kKeyUp)) {
        alt_ups += 1;
        windows_->alt_tapped();
      }
    return inner_.send(records);
  }
  std::optional<varoplatform::InputPoint> cursor_position() override { return inner_.cursor_position(); }
  varoplatform::VirtualScreen virtual_screen() override { return inner_.virtual_screen(); }
  std::optional<varoplatform::InputRect> clip() override { return inner_.clip(); }
  bool release_clip() override { return inner_.release_clip(); }
  std::optional<bool> cursor_showing() override { return inner_.cursor_showing(); }
  std::atomic<int> alt_ups{0};

 private:
  std::shared_ptr<varoplatform::SimWindowSystem> windows_;
  varoplatform::SimInputSink inner_;
};

// "selectDisplay" takes the keyboard along to the window in front on the chosen display; a window
// manager that holds that window back lets it come after the session's Alt taps.
TEST(SessionDisplays, TheKeyboardGoesToTheChosenDisplaysWindow) {
  varo::log::Capture log;
  DisplayPair d;
  auto& w = *d.windows;
  w.add({0x100, "Left notes", varoplatform::WindowRole::application, {}, true, false, false, {0, 0, 900, 700},
         "/usr/bin/notes"});
  varoplatform::SimTopWindow right{0x200, "Right notes", varoplatform::WindowRole::application, {}, true, false, false,
                                   {1920, 0, 2900, 700}, "/usr/bin/notes"};
  right.needs_alt_tap = true;
  w.add(right);
  w.set_foreground(0x100);
  auto sink = std::make_shared<AltTapSink>(d.windows);
  auto before = input::install_sink(sink);
  d.pair.start();
  ASSERT_TRUE(d.pair.hello(displays_hello()));
  ASSERT_TRUE(d.list());

  d.pair.send(ControlMessage::make<Kind::SelectDisplay>({2}));
  ASSERT_TRUE(wait_until([&] { return w.foreground() == std::optional<varoplatform::WindowId>(0x200); }, 20s))
      << "the keyboard stayed on the left display";
  EXPECT_TRUE(log.has("windows: the keyboard goes to window 0x200, on the monitor looked at"));
  EXPECT_EQ(sink->alt_ups.load(), 2) << "Alt down, up, down, up";
  EXPECT_FALSE(log.contains("did not let window"));

  // Back to the left display, whose window comes at once: no taps.
  d.pair.send(ControlMessage::make<Kind::SelectDisplay>({1}));
  ASSERT_TRUE(wait_until([&] { return w.foreground() == std::optional<varoplatform::WindowId>(0x100); }, 20s));
  EXPECT_EQ(sink->alt_ups.load(), 2);
  d.pair.client.session->close(varolink::CloseCode::ClosedByPeer, "closed");
  d.pair.wait_ended();
  input::install_sink(before);
}

TEST(SessionDisplays, WindowRequestsNeedADisplayAndInjectedInput) {
  varo::log::Capture log;
  SessionPair pair;  // the test pattern, dry-run
  pair.start();
  ASSERT_TRUE(pair.hello(displays_hello()));
  pair.send(R"({"b":{},"t":"listWindows"})");
  pair.send(R"({"b":{"id":1,"clientTime":5},"t":"ping"})");
  ASSERT_TRUE(pair.next(Kind::Pong));
  EXPECT_EQ(pair.seen_count(Kind::Windows), 0u);
  EXPECT_TRUE(log.has("session: unexpected listWindows from client"));
}

TEST(SessionDisplays, VirtualDisplayMadeReshapedAndTakenAway) {
  varo::log::Capture log;
  DisplayPair d;
  d.pair.start();
  auto hello = displays_hello();
  hello.viewport = {1280, 720, 1.0, "window"};
  ASSERT_TRUE(d.pair.hello(hello));
  ASSERT_TRUE(d.list());

  d.pair.send(R"({"b":{"enabled":true},"t":"virtualDisplay"})");
  auto on = d.pair.next(Kind::VirtualDisplay);
  ASSERT_TRUE(on);
  EXPECT_TRUE(on->get<Kind::VirtualDisplay>()->enabled);
  EXPECT_EQ(d.pair.services->journal.count("virtual display 1280x720 60"), 1u);
  ASSERT_TRUE(wait_until([&] { return d.pair.session->fmt_status().ends_with("on display 50"); }, 10s));
  bool marked = false;
  {
    std::lock_guard lk(d.pair.session->mu);
    for (auto& x : d.pair.session->state.sent_displays->displays) marked = marked || (x.id == 50 && x.virtual_);
  }
  EXPECT_TRUE(marked);

  // 61 frames a second asks for 120 Hz: the display is made again, the one shown before kept.
  d.pair.send(ControlMessage::make<Kind::FrameRate>({61}));
  ASSERT_TRUE(wait_until([&] { return d.pair.services->journal.count("virtual display 1280x720 120") == 1; }, 10s));
  // A viewport past the bounds: the display takes 7680 by 480, each side even.
  d.pair.send(R"({"b":{"height":101,"layout":"window","scale":1.0,"width":10001},"t":"viewport"})");
  ASSERT_TRUE(wait_until([&] { return d.pair.services->journal.count("virtual display 7680x480 120") == 1; }, 10s));

  // A driver that cannot remake it: the warning for each kind of change, and nothing else
  // follows (no rebuild, no "stream" again).
  d.pair.services->virtual_display->fail = true;
  while (d.pair.next(Kind::Stream, 2s)) {
  }  // the 120 Hz display's streams
  d.pair.send(ControlMessage::make<Kind::FrameRate>({30}));
  ASSERT_TRUE(wait_until([&] { return log.has("virtual display: could not change its rate: the driver's monitor did not come"); }, 10s));
  // Each change looks at its own part of the shape: a viewport that keeps the display's size
  // remakes nothing, though the rate asked for still differs from the display's.
  const size_t tries = d.pair.services->journal.count("virtual display 7680x480 60");  // the rate's
  d.pair.send(R"({"b":{"height":101,"layout":"window","scale":1.0,"width":10001},"t":"viewport"})");
  d.pair.send(R"({"b":{"id":9,"clientTime":5},"t":"ping"})");
  ASSERT_TRUE(d.pair.next(Kind::Pong));
  EXPECT_EQ(d.pair.services->journal.count("virtual display 7680x480 60"), tries);
  EXPECT_FALSE(log.has("virtual display: could not reshape it: the driver's monitor did not come"));
  d.pair.send(R"({"b":{"height":900,"layout":"window","scale":1.0,"width":1600},"t":"viewport"})");
  ASSERT_TRUE(wait_until([&] { return log.has("virtual display: could not reshape it: the driver's monitor did not come"); }, 10s));
  EXPECT_FALSE(d.pair.next(Kind::Stream, 3s)) << "a failed reshape is where the change stops";
  EXPECT_TRUE(d.pair.session->fmt_status().ends_with("on display 50"));
  // A rate that the display already has remakes nothing, though its size differs from the
  // viewport's: the new rate rebuilds the stream on it.
  d.pair.send(ControlMessage::make<Kind::FrameRate>({90}));
  ASSERT_TRUE(d.pair.next(Kind::Stream));
  EXPECT_EQ(d.pair.services->journal.count("virtual display 1600x900 120"), 0u);
  EXPECT_TRUE(d.pair.session->fmt_status().ends_with("on display 50"));
  d.pair.services->virtual_display->fail = false;

  d.pair.send(R"({"b":{"enabled":false},"t":"virtualDisplay"})");
  auto off = d.pair.next(Kind::VirtualDisplay);
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->get<Kind::VirtualDisplay>()->enabled);
  EXPECT_FALSE(off->get<Kind::VirtualDisplay>()->reason);
  EXPECT_EQ(d.pair.services->journal.count("virtual display off"), 1u);
  EXPECT_TRUE(d.pair.session->fmt_status().ends_with("on display 1"));
  EXPECT_TRUE(log.has("virtual display: gone"));

  // A driver that fails: the second reason, and the driver switched off.
  d.pair.services->virtual_display->fail = true;
  d.pair.send(R"({"b":{"enabled":true},"t":"virtualDisplay"})");
  auto failed = d.pair.next(Kind::VirtualDisplay);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->get<Kind::VirtualDisplay>()->reason,
            std::optional<std::string>("This PC could not make a display of your window's size."));
  EXPECT_EQ(d.pair.services->journal.count("virtual display off"), 2u);
}

TEST(SessionDisplays, VirtualDisplayShape) {
  EXPECT_EQ(session::virtual_shape(varoproto::Viewport{300, 9000, 1.0, ""}, 60), (session::VirtualShape{640, 4320, 60}));
  EXPECT_EQ(session::virtual_shape(varoproto::Viewport{1921, 1081, 1.0, ""}, 61), (session::VirtualShape{1920, 1080, 120}));
  EXPECT_EQ(session::virtual_shape(std::nullopt, 60), (session::VirtualShape{1920, 1080, 60}));
}

// The following rule: two equal observations in a row settle; a settled move to another display
// is followed only within 2 s of the client's last key or click, never at the first settling,
// and a window flickering between displays never settles.
TEST(SessionDisplays, FollowingTheWindowInUse) {
  using session::WindowSeen;
  auto at = [](uint32_t display) { return std::optional<WindowSeen>(WindowSeen{0xa, display}); };
  std::optional<std::chrono::nanoseconds> clicked = 1500ms;
  {
    session::WindowFollower f;
    EXPECT_FALSE(f.observe(at(1), 1, clicked));
    EXPECT_FALSE(f.observe(at(1), 1, clicked)) << "the first settling never switches";
    EXPECT_FALSE(f.observe(at(2), 1, clicked));
    EXPECT_EQ(f.observe(at(2), 1, clicked), std::optional<uint32_t>(2));
  }
  {
    session::WindowFollower f;
    f.observe(at(1), 1, clicked);
    f.observe(at(1), 1, clicked);
    f.observe(at(2), 1, 2500ms);
    EXPECT_FALSE(f.observe(at(2), 1, 2500ms)) << "too long after the last click";
    EXPECT_FALSE(f.observe(at(2), 1, std::nullopt));
  }
  {
    session::WindowFollower f;
    f.observe(at(1), 1, clicked);
    f.observe(at(1), 1, clicked);
    for (int i = 0; i < 10; ++i) EXPECT_FALSE(f.observe(at(i % 2 ? 1 : 2), 1, clicked));
  }
  {
    session::WindowFollower f;
    f.observe(std::nullopt, 1, clicked);
    f.observe(std::nullopt, 1, clicked);
    f.observe(at(2), 1, 2000ms);
    EXPECT_EQ(f.observe(at(2), 1, 2000ms), std::optional<uint32_t>(2)) << "2.000 s still counts";
  }
}

}  // namespace
}  // namespace varopane::host