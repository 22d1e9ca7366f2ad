// The running tray on the headless window loop with a scripted host: the pairing pane's road,
// clicks and their hit rules, scrolling, DPI, the icon host, the ask thread's order, the host
// watch, and the one-shot modes.
#include "tray/tray_app.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include "scripted_host.h"
#include "testkit/testkit.h"
#include "tray/program_stamp.h"
#include "tray/tray_render.h"
#include "update/feed.h"

namespace varopane::tray {
namespace {

using namespace std::chrono_literals;
using varoplatform::LoopEvent;

// Two kinds of waiting meet here. The tray's timers are stepped with loop->advance(), while the
// host answers on another thread, so a test uses until() for what depends on an answer.
struct TrayOnHeadlessLoop : ::testing::Test {
  std::unique_ptr<varoplatform::HeadlessWindowLoop> loop = varoplatform::make_headless_window_loop();
  varoplatform::SimTrayShell shell;
  ScriptedHost host;
  std::vector<std::vector<std::string>> started, elevated;
  std::unique_ptr<TrayApp> app;
  // The self-updater a test hands the tray, and what the tray gave it to call after an install.
  std::shared_ptr<varopane::update::feed::SelfUpdate> updater;
  std::function<void()> installed;
  int restarts = 0;
  // The icon's lock as the tray holds it, and the commands that reached the host while it held it.
  std::atomic<bool> locked{true};
  // Guards the list below, which the ask callback fills away from the test's thread.
  std::mutex sent_mutex;
  std::vector<std::string> sent_while_locked;

  // A held ask is let go first so that it can return. The tray is then destroyed by hand because
  // its callbacks use members declared after app, such as sent_mutex, which would otherwise be
  // destroyed before it.
  ~TrayOnHeadlessLoop() override {
    host.release();
    app.reset();
  }

  // Set updater, the theme and the host's first state before this call: without an updater the
  // tray is given no start_self_update at all. A failed ASSERT in here leaves only this function,
  // so the test itself goes on.
  void start(TrayMode mode = {}, std::optional<std::uint32_t> host_pid = std::nullopt) {
    TrayServices s;
    s.loop = loop.get();
    s.shell = &shell;
    s.ask = [this, ask = host.asker()](std::string_view pipe, const host::control::Command& c) {
      if (!host::control::is_state(c) && locked) {
        std::lock_guard lock(sent_mutex);
        sent_while_locked.push_back(host::control::describe(c));
      }
      return ask(pipe, c);
    };
    // From here on the ask callback above stops noting commands, which is how a test tells what
    // was sent before the lock went from what was sent after it.
    s.release_lock = [this] { locked = false; };
    s.start_program = [this](const std::vector<std::string>& a) -> varo::Status {
      started.push_back(a);
      return varo::ok();
    };
    s.start_elevated = [this](const std::vector<std::string>& a) -> varo::Status {
      elevated.push_back(a);
      return varo::ok();
    };
    // Short, so that a change made with host.with() reaches the tray within some tens of
    // milliseconds.
    s.poll_hidden = 40ms;
    s.poll_shown = 20ms;
    s.restart = [this]() -> varo::Status {
      ++restarts;
      return varo::ok();
    };
    if (updater) {
      s.start_self_update = [this](std::function<void()> done) {
        installed = std::move(done);
        return updater;
      };
    }
    // The last argument is handed on to the programs the tray starts: a double click is expected
    // to start "connect --state /nonexistent".
    app = std::make_unique<TrayApp>(s, "VaroPaneHost", mode, std::vector<std::string>{"--state", "/nonexistent"});
    ASSERT_TRUE(app->start(host_pid));
  }
  // Pumps the loop on this thread until the condition holds.
  bool until(const std::function<bool()>& cond) {
    // Drains before each look at the condition, so work waiting in the loop, such as an answer
    // that has just come in, counts.
    return varo::testkit::wait_until([&] {
      loop->drain();
      return cond();
    });
  }
  varoplatform::WindowId pairing() { return app->pane_window(PaneKind::Pairing); }
  // Null when the pane, as drawn now, has no such button; tests wait on that. The pointer leads
  // into the pane's own list, so copy the button before anything repaints the pane.
  const draw::PaneButton* button(PaneKind kind, draw::PaneAction::Kind action) {
    for (const auto& b : app->buttons(kind))
      if (b.action.kind == action) return &b;
    return nullptr;
  }
  // Aims at the middle of the button: a left of 100 and a right of 180 give an x of 140. The
  // button's enabled flag is not looked at, so a test can click a disabled one.
  void mouse(varoplatform::WindowId w, LoopEvent::Kind kind, draw::PaneButton b) {
    LoopEvent e;
    e.kind = kind;
    e.window = w;
    e.x = (b.left + b.right) / 2;
    e.y = (b.top + b.bottom) / 2;
    loop->inject(e);
  }
  void click(varoplatform::WindowId w, draw::PaneButton b) {  // a copy: the clicks repaint the pane
    mouse(w, LoopEvent::Kind::LeftDown, b);
    mouse(w, LoopEvent::Kind::LeftUp, b);
  }
  // The device id is the same 64 letters at each call, so two calls with different codes are two
  // requests from one device.
  void ask_to_pair(const char* code = "482915") {
    host.with([&](host::control::Snapshot& s) { s.request = host::control::Request{std::string(64, 'e'), "Pixel 9", code, 57}; });
  }
};

TEST_F(TrayOnHeadlessLoop, PairingRequestFromPopUpToPaired) {
  start();
  EXPECT_EQ(shell.icon()->tooltip, "Varo Pane Host: not running") << "before the first answer";
  ASSERT_TRUE(until([&] { return shell.icon()->tooltip == "Varo Pane Host: connected to the service"; }));
  ask_to_pair();
  ASSERT_TRUE(until([&] { return loop->visible(pairing()); }));
  EXPECT_FALSE(loop->activated(pairing())) << "a request never takes the focus";
  EXPECT_EQ(shell.icon()->tooltip, "Varo Pane Host: Pixel 9 asks to pair");
  // 16 pixels from the work area's bottom-right corner.
  auto frame = loop->frame_rect(pairing());
  // The work area ends at 1920 by 1040, so the pane's right edge must be at 1904 and its bottom
  // edge at 1024.
  EXPECT_EQ(frame.x + frame.width, 1920 - 16);
  EXPECT_EQ(frame.y + frame.height, 1040 - 16);

  ASSERT_TRUE(until([&] { return button(PaneKind::Pairing, draw::PaneAction::Kind::Approve) != nullptr; }));
  // Copies, because the pane is drawn again while it arms. Clicks use only their positions, so
  // this copy, still marked disabled, also serves for the click that counts.
  auto approve = *button(PaneKind::Pairing, draw::PaneAction::Kind::Approve);
  auto deny = *button(PaneKind::Pairing, draw::PaneAction::Kind::Deny);
  EXPECT_FALSE(approve.enabled);
  click(pairing(), approve);  // before the arming second: nothing
  loop->advance(1050ms);      // the repaint timer draws it armed
  EXPECT_TRUE(button(PaneKind::Pairing, draw::PaneAction::Kind::Approve)->enabled);
  // Pressed on Deny, released on Approve: nothing.
  mouse(pairing(), LoopEvent::Kind::LeftDown, deny);
  // The pane must remember where the button went down: a release alone on an armed Approve would
  // otherwise pair the device.
  mouse(pairing(), LoopEvent::Kind::LeftUp, approve);
  EXPECT_TRUE(host.commands().empty());

  click(pairing(), approve);
  ASSERT_TRUE(until([&] { return app->state().notice == "Paired with Pixel 9."; }));
  // Exactly one command: neither the early click nor the press that began on Deny was kept and
  // sent later.
  EXPECT_EQ(host.commands(), (std::vector<std::string>{"approve " + std::string(64, 'e')}));
  ASSERT_TRUE(until([&] { return button(PaneKind::Pairing, draw::PaneAction::Kind::Done) != nullptr; }));
  EXPECT_TRUE(loop->visible(pairing())) << "the notice stays until Done";
  click(pairing(), *button(PaneKind::Pairing, draw::PaneAction::Kind::Done));
  EXPECT_FALSE(loop->visible(pairing()));
}

TEST_F(TrayOnHeadlessLoop, ClosedPaneStaysShutForThatRequestOnly) {
  start();
  ask_to_pair("111111");
  ASSERT_TRUE(until([&] { return loop->visible(pairing()); }));
  LoopEvent close;
  close.kind = LoopEvent::Kind::Close;
  close.window = pairing();
  loop->inject(close);
  EXPECT_FALSE(loop->visible(pairing()));
  // Waits for at least three more answers, for instance from 5 to 8. Each still carries the same
  // request, so a pane that opened on any answer with a request would be back by then.
  int answers = host.answers();
  ASSERT_TRUE(until([&] { return host.answers() > answers + 2; }));
  loop->drain();
  EXPECT_FALSE(loop->visible(pairing()));
  EXPECT_TRUE(host.commands().empty()) << "closing sends nothing in the icon's tray";
  // Only the code differs from the first request, and that is enough to make it a new one which
  // opens the pane.
  ask_to_pair("222222");
  EXPECT_TRUE(until([&] { return loop->visible(pairing()); }));
}

TEST_F(TrayOnHeadlessLoop, QueuedCommandsReachTheHostInOrderOneAtATime) {
  start();
  ASSERT_TRUE(until([&] { return app->state().last.has_value(); }));
  host.with([](host::control::Snapshot& s) { s.session = host::control::SessionInfo{"Galaxy Tab", "loopback"}; });
  // The session has to be in the tray's own last answer before Disconnect is chosen below.
  ASSERT_TRUE(until([&] { return app->state().last && app->state().last->session; }));
  // The three choices follow each other without draining the loop, so the second is made before
  // the tray has handled an answer to the first. It has to build on the tray's pending settings,
  // or it would send cover_screens=false.
  shell.context_menu("Cover This PC's Screens");
  shell.context_menu("After 15 Minutes");
  shell.context_menu("Disconnect");
  ASSERT_TRUE(until([&] { return host.commands().size() == 3; }));
  EXPECT_EQ(host.commands(), (std::vector<std::string>{
                                 "settings cover_screens=true lock_when_ended=false idle_minutes=0",
                                 // the first change holds although the host has not answered it yet
                                 "settings cover_screens=true lock_when_ended=false idle_minutes=15",
                                 "disconnect"}));
  // Each settings command carries all three values, so order matters: were two under way at once,
  // the older could be applied last and put idle_minutes back to 0.
  EXPECT_EQ(host.max_in_flight(), 1);
  // The menu the shell last showed is the running host's.
  EXPECT_EQ(shell.last_menu().back().text, "Quit Varo Pane Host");
}

TEST_F(TrayOnHeadlessLoop, QuitClosesAfterOneAndAHalfSecondsWhenTheHostNeverAnswers) {
  start();
  ASSERT_TRUE(until([&] { return app->state().last.has_value(); }));
  // Held only after the first answer, so the tray has already heard from a running host when Quit
  // is chosen.
  host.hold();
  shell.context_menu("Quit Varo Pane Host");
  // Looks just before and exactly at the limit: still open at 1400 ms, closed at 1500 ms. Closing
  // must not wait for the ask that is still held.
  loop->advance(1400ms);
  EXPECT_FALSE(app->closed());
  loop->advance(100ms);
  EXPECT_TRUE(app->closed());
  EXPECT_FALSE(shell.icon().has_value()) << "the icon goes with the tray";
}

TEST_F(TrayOnHeadlessLoop, StatusPaneScrollsWithinItsContent) {
  // Set before the pane opens, and low enough that the sample log does not fit, which gives the
  // wheel something to scroll.
  loop->set_work_area({0, 0, 1280, 400});
  host.with([](host::control::Snapshot& s) { s.log = draw::sample_log(); });
  start();
  ASSERT_TRUE(until([&] { return app->state().last.has_value(); }));
  shell.context_menu("Status Window…");
  auto status = app->pane_window(PaneKind::Status);
  ASSERT_TRUE(loop->visible(status));
  EXPECT_TRUE(loop->activated(status));
  auto frame = loop->frame_rect(status);
  // As tall as the work area allows: 400 - 2 × 16 - the frame.
  EXPECT_EQ(frame.height, 400 - 32);
  LoopEvent wheel;
  wheel.kind = LoopEvent::Kind::Wheel;
  wheel.window = status;
  // One notch of the wheel is 120, and a negative value scrolls down; a notch moves the content 48
  // pixels.
  wheel.wheel = -120;
  loop->inject(wheel);
  EXPECT_EQ(app->scroll(PaneKind::Status), 48);
  // A hundred notches would be 4800 pixels. The pane stops at the end of its content instead, and
  // the exact end is left open because it depends on the log's length.
  wheel.wheel = -120 * 100;
  loop->inject(wheel);
  std::int32_t bottom = app->scroll(PaneKind::Status);
  EXPECT_GT(bottom, 48);
  // Far more notches up than it takes to get back, so the offset would turn negative if it were
  // not held at 0.
  wheel.wheel = 120 * 1000;
  loop->inject(wheel);
  EXPECT_EQ(app->scroll(PaneKind::Status), 0);
  // A doubled DPI makes the pane twice as wide.
  loop->set_dpi(status, 192);
  LoopEvent dpi;
  dpi.kind = LoopEvent::Kind::DpiChanged;
  dpi.window = status;
  dpi.dpi = 192;
  loop->inject(dpi);
  std::int32_t w = 0, h = 0;
  (void)loop->picture(status, &w, &h);
  // 192 DPI is twice the usual 96, so this is a pane 520 wide at normal scale. The picture is
  // measured, not the frame, which shows that the pane was really drawn again at the new size.
  EXPECT_EQ(w, 1040);
}

// The icon's white or dark grey panes: the colour of its most opaque pixel.
std::uint32_t icon_colour(const varoplatform::ShellIcon& icon) {
  // Takes the first picture of the icon, which must hold at least one pixel.
  const auto& [side, bgra] = icon.pictures.front();
  std::size_t best = 0;
  // Four bytes a pixel with the opacity last. Clear and half-clear pixels say little about the
  // colour, so the most opaque one is used, the first of equals.
  for (std::size_t i = 0; i + 3 < bgra.size(); i += 4)
    if (bgra[i + 3] > bgra[best + 3]) best = i;
  // The bytes lie blue, green, red and are turned round into 0xRRGGBB.
  return std::uint32_t(bgra[best + 2]) << 16 | std::uint32_t(bgra[best + 1]) << 8 | bgra[best];
}

// The desktop's theme at the start and after a change: the panes' background, the icon's colour.
TEST_F(TrayOnHeadlessLoop, PanesAndIconAreDrawnInTheDesktopsThemeAndFollowIt) {
  // The first flag makes the panes dark, the second makes the icon dark grey for a light panel. It
  // is set before start() to test the theme found at the start.
  shell.set_theme({true, false});
  start();
  ASSERT_TRUE(until([&] { return app->state().last.has_value(); }));
  shell.context_menu("Status Window…");
  auto status = app->pane_window(PaneKind::Status);
  ASSERT_TRUE(loop->visible(status));
  // Reads a pixel near the bottom left corner, clear of the pane's content: at 520 by 368 that is
  // index 366 × 520 + 2 = 190322. Without a picture it gives a value with the top byte set, which
  // no masked pixel can equal, so a missing picture does not pass for a white one.
  auto background = [&] {
    loop->drain();
    std::int32_t w = 0, h = 0;
    auto px = loop->picture(status, &w, &h);
    return px.empty() ? 0xFFFFFFFFu : px[std::size_t(h - 2) * std::size_t(w) + 2] & 0xFFFFFF;
  };
  EXPECT_EQ(background(), draw::palette(true).colour[0]);
  EXPECT_EQ(icon_colour(*shell.icon()), 0xFFFFFFu);
  // A light desktop: light panes and a dark grey icon, drawn again at once.
  shell.set_theme({false, true});
  EXPECT_EQ(background(), draw::palette(false).colour[0]);
  EXPECT_EQ(icon_colour(*shell.icon()), 0x202020u);
  // Nothing said about the panel: the white icon again.
  shell.set_theme({false, false});
  // The two flags are independent: the panes are light here just as in the step before, yet the
  // icon is white.
  EXPECT_EQ(icon_colour(*shell.icon()), 0xFFFFFFu);
}

TEST(DesktopTheme, ThePortalsSchemeElseTheThemeName) {
  using varoplatform::DesktopTheme;
  // Scheme 1 is dark and 2 is light, and either one beats the name: 2 with "Adwaita-dark" is
  // light. With 0, an unknown number such as 7 or no scheme, a name ending in "dark", in either
  // case of letters, makes the theme dark. A name never sets the second flag, so "Adwaita" alone
  // leaves both false.
  struct Case {
    std::optional<std::uint32_t> scheme;
    std::optional<std::string> name;
    DesktopTheme theme;
  } cases[] = {
      {1, "Adwaita", {true, false}},      {2, "Adwaita-dark", {false, true}}, {0, "Adwaita-dark", {true, false}},
      {0, "Adwaita", {false, false}},     {std::nullopt, "Arc-Dark", {true, false}},
      {7, std::nullopt, {false, false}},  {std::nullopt, std::nullopt, {false, false}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(varoplatform::desktop_theme(c.scheme, c.name), c.theme)
        << (c.scheme ? int(*c.scheme) : -1) << " " << c.name.value_or("(none)");
}

TEST_F(TrayOnHeadlessLoop, IconAddIsRetriedAndComesBackAfterTheTaskbarRestarts) {
  // Refused from the start, so the tray's very first try to add its icon fails.
  shell.refuse_adds(true);
  start();
  ASSERT_TRUE(until([&] { return app->state().answered; }));
  EXPECT_FALSE(shell.icon().has_value());
  shell.refuse_adds(false);
  // Long enough for the tray's retry timer to fire. adds() is 1 afterwards, so it counts the icons
  // accepted and not the refused tries.
  loop->advance(2000ms);
  ASSERT_TRUE(shell.icon().has_value());
  EXPECT_EQ(shell.adds(), 1);
  // Nothing is drained or advanced after this, so the tray must add its icon again as soon as it
  // hears of the new taskbar.
  shell.restart_taskbar();
  EXPECT_TRUE(shell.icon().has_value());
  EXPECT_EQ(shell.adds(), 2);
}

TEST_F(TrayOnHeadlessLoop, DoubleClicksWithinFiveSecondsStartOneWindow) {
  start();
  shell.double_click();
  shell.double_click();
  EXPECT_EQ(started.size(), 1u);
  // The pause ends at exactly five seconds: the next double click already starts a window again.
  loop->advance(5000ms);
  shell.double_click();
  EXPECT_EQ(started, (std::vector<std::vector<std::string>>{{"connect", "--state", "/nonexistent"},
                                                            {"connect", "--state", "/nonexistent"}}));
  // Once the window shows, a double click brings it to the front and starts none.
  shell.add_own_window("Varo Pane");
  // Past the pause once more, so it is the window now showing, and not the pause, that keeps the
  // count of started programs at two.
  loop->advance(5000ms);
  shell.double_click();
  shell.double_click();
  EXPECT_EQ(shell.brought("Varo Pane"), 2);
  EXPECT_EQ(started.size(), 2u);
}

// An administrator's step that failed, as its waiting thread reports it, is the status pane's
// problem.
TEST_F(TrayOnHeadlessLoop, AFailedAdministratorsStepBecomesTheProblem) {
  start();
  // The reporter is called from a thread that is not the loop's, as in real use, and that thread
  // has ended before the loop is drained. The report must therefore not depend on the thread still
  // being there.
  std::thread([report = app->problem_reporter()] { report("The device was not removed: refused"); }).join();
  ASSERT_TRUE(until([&] { return app->state().problem.has_value(); }));
  // The tray adds the full stop; the report came without one.
  EXPECT_EQ(app->state().problem, "The device was not removed: refused.");
}

TEST_F(TrayOnHeadlessLoop, EndsWhenTheHostProcessEnds) {
  // A real process, because the tray watches a real process id. It sleeps far longer than the test
  // lasts, so only kill_now() ends it.
  varo::testkit::Child sleeper({"sleep", "600"});
  start({}, std::uint32_t(sleeper.pid()));
  ASSERT_TRUE(until([&] { return shell.icon().has_value(); }));
  // The host process is still alive here, so the tray closing later can be put down to its end.
  EXPECT_FALSE(app->closed());
  sleeper.kill_now();
  EXPECT_TRUE(until([&] { return app->closed(); }));
  EXPECT_FALSE(shell.icon().has_value());
}

TEST_F(TrayOnHeadlessLoop, ForgetModeEndsAfterItsAnswerAndWarnsOfARefusal) {
  start({TrayMode::Kind::Forget, std::string(64, 'b')});
  ASSERT_TRUE(until([&] { return app->closed(); }));
  EXPECT_EQ(host.commands(), (std::vector<std::string>{"forget " + std::string(64, 'b')}));
  EXPECT_TRUE(shell.boxes().empty());
  EXPECT_FALSE(shell.icon().has_value()) << "one-shot trays show no icon";

  // The tray holds a plain pointer to the loop, so it has to go before the loop is replaced.
  app.reset();
  loop = varoplatform::make_headless_window_loop();
  // The scripted host stays the same and keeps the first run's command in its list, so this run is
  // judged by the box it shows.
  host.refuse("this caller may not manage the host");
  start({TrayMode::Kind::Forget, std::string(64, 'b')});
  ASSERT_TRUE(until([&] { return app->closed(); }));
  EXPECT_EQ(shell.boxes(), (std::vector<std::string>{
                               "Varo Pane Host: The device was not removed: this caller may not manage the host."}));
}

TEST_F(TrayOnHeadlessLoop, OneShotModeEndsAfterFiveSecondsWhateverHappens) {
  // Held before the start, so the tray never gets an answer and only its own time limit can end
  // it.
  host.hold();
  start({TrayMode::Kind::Privacy, "", {PrivacyChange::Field::IdleMinutes, false, 5}});
  // Still open at 4900 ms and closed at 5000 ms, which pins the limit from both sides.
  loop->advance(4900ms);
  EXPECT_FALSE(app->closed());
  loop->advance(100ms);
  EXPECT_TRUE(app->closed());
}

TEST_F(TrayOnHeadlessLoop, CopyLinkPutsThePairingLinkOnTheClipboard) {
  start();
  ASSERT_TRUE(until([&] { return app->state().last.has_value(); }));
  shell.context_menu("Show Pairing Code…");
  // Chosen from the menu by the user, so unlike a pane opened by a request this one takes the
  // focus.
  ASSERT_TRUE(loop->activated(pairing()));
  // The scripted host sets a pairing link only when it applies BeginPairing, so the button appears
  // after that answer and not at once.
  ASSERT_TRUE(until([&] { return button(PaneKind::Pairing, draw::PaneAction::Kind::CopyLink) != nullptr; }));
  click(pairing(), *button(PaneKind::Pairing, draw::PaneAction::Kind::CopyLink));
  EXPECT_EQ(loop->clipboard(), "varopane://pair?v=1&host=x");
  // Copying is the tray's own work: nothing but the command that opened pairing reached the host.
  EXPECT_EQ(host.commands(), (std::vector<std::string>{"begin_pairing"}));
}

TEST_F(TrayOnHeadlessLoop, RestartsOnceTheHostRunsTheNewProgramOnDisk) {
  varo::testkit::TempDir dir;
  auto program = dir / "varopane";
  // The stream is a temporary and is closed at the end of the statement, so the stamp is taken
  // from the finished file.
  std::ofstream(program) << "old";
  auto start_stamp = program_stamp(program);
  ASSERT_TRUE(start_stamp);
  std::ofstream(program, std::ios::trunc) << "the new program";
  auto new_stamp = program_stamp(program);
  ASSERT_TRUE(new_stamp);
  // Everything below rests on the two stamps being different.
  ASSERT_NE(*new_stamp, *start_stamp);
  // The file on disk is already the new one in all three cases, and still none calls for a
  // restart: the host runs our own old program, gives no stamp, or runs a program that is neither.
  EXPECT_FALSE(same_program(*start_stamp, *start_stamp, program));
  EXPECT_FALSE(same_program(*start_stamp, "", program));
  EXPECT_FALSE(same_program(*start_stamp, "1-1", program)) << "another stamp that is not the file on disk";

  int restarts = 0;
  // Does without the fixture's start() because the tray needs a start stamp and a program file
  // here. The restarts counted are those of the local variable above, which hides the fixture's
  // member.
  auto start_with_stamp = [&] {
    TrayServices s;
    s.loop = loop.get();
    s.shell = &shell;
    s.ask = host.asker();
    s.start_program = [](const std::vector<std::string>&) { return varo::ok(); };
    s.start_elevated = [](const std::vector<std::string>&) { return varo::ok(); };
    s.poll_hidden = 20ms;
    s.start_stamp = start_stamp;
    s.program_file = program;
    s.restart = [&]() -> varo::Status {
      ++restarts;
      return varo::ok();
    };
    app = std::make_unique<TrayApp>(s, "VaroPaneHost", TrayMode{}, std::vector<std::string>{});
    ASSERT_TRUE(app->start(std::nullopt));
  };
  // Set before the start, so even the first answer names a program that is neither ours nor the
  // one on disk.
  host.with([&](host::control::Snapshot& s) { s.program = "1-1"; });
  start_with_stamp();
  int answers = host.answers();
  ASSERT_TRUE(until([&] { return host.answers() > answers + 2; }));
  loop->drain();
  EXPECT_FALSE(app->closed()) << "a host on another program, while ours is unchanged";
  // Now the host's stamp matches the file on disk and differs from the tray's own, and only both
  // together make the tray restart and close.
  host.with([&](host::control::Snapshot& s) { s.program = *new_stamp; });
  ASSERT_TRUE(until([&] { return app->closed(); }));
  EXPECT_EQ(restarts, 1);
}

bool menu_has(const std::vector<varoplatform::ShellMenuItem>& items, std::string_view text) {
  for (const auto& i : items)
    if (i.text == text) return true;
  return false;
}

TEST_F(TrayOnHeadlessLoop, AnUpdateWaitsForAnIdleHostAndThenTheHostStartsAgainOnIt) {
  // Has to exist before start(), which passes the updater on only if there is one.
  updater = std::make_shared<varopane::update::feed::SelfUpdate>();
  host.with([](host::control::Snapshot& s) { s.sessions = 0; });
  start();
  ASSERT_TRUE(installed) << "the tray of the icon runs the self-updater";
  // The tray raises and lowers this flag from the host's answers: up with no session, down when a
  // client connects, up again when it has left.
  ASSERT_TRUE(until([&] { return updater->may_install.load(); }));
  host.with([](host::control::Snapshot& s) {
    s.sessions = 1;
    s.session = host::control::SessionInfo{"Galaxy Tab", "loopback"};
  });
  ASSERT_TRUE(until([&] { return !updater->may_install; })) << "a client is connected";
  host.with([](host::control::Snapshot& s) {
    s.sessions = 0;
    s.session.reset();
  });
  ASSERT_TRUE(until([&] { return updater->may_install.load(); }));

  // Nothing found: no line. A downloaded update offers itself; choosing it asks for the install.
  shell.context_menu("");
  EXPECT_FALSE(menu_has(shell.last_menu(), "Update to 0.3.0"));
  varopane::update::feed::set_status(*updater, varopane::update::feed::Status{varopane::update::feed::Status::Kind::Available, "0.3.0"});
  shell.context_menu("Update to 0.3.0");
  // Reads the request and clears it in one step, so the check after the failure line below can
  // only see a request made by that line.
  EXPECT_TRUE(updater->install_requested.exchange(false));
  // A failure is shown, and choosing its line installs nothing.
  varopane::update::feed::set_status(*updater, varopane::update::feed::Status{varopane::update::feed::Status::Kind::Failed, "could not fetch x: refused"});
  shell.context_menu("could not fetch x: refused");
  EXPECT_TRUE(menu_has(shell.last_menu(), "could not fetch x: refused"));
  EXPECT_FALSE(updater->install_requested);

  // Installed: the user's own host is asked to start again on the new program; the icon stays
  // until that host starts the new program's tray.
  installed();
  // The whole list is compared, so this also shows that the menu choices above sent the host
  // nothing.
  ASSERT_TRUE(until([&] { return host.commands() == std::vector<std::string>{"restart"}; }));
  EXPECT_FALSE(app->closed());
  EXPECT_EQ(restarts, 0);
  // The host's new tray finds the icon's lock free: it went before the restart was asked for.
  EXPECT_FALSE(locked);
  // The ask callback may still be running on its own thread, so the list is read under its mutex.
  std::lock_guard lock(sent_mutex);
  // front() is reached only when the expectation fails, and then the list has an entry.
  EXPECT_TRUE(sent_while_locked.empty()) << sent_while_locked.front();
}

TEST_F(TrayOnHeadlessLoop, BesideTheServiceTheTrayStartsItsNewProgramItself) {
  updater = std::make_shared<varopane::update::feed::SelfUpdate>();
  // This flag alone sets the test apart from the one before: the tray now restarts itself and
  // closes instead of sending "restart".
  host.with([](host::control::Snapshot& s) { s.as_service = true; });
  start();
  // The tray learns from an answer that its host is the service's, so installed() must not be
  // called before one has come in.
  ASSERT_TRUE(until([&] { return app->state().last.has_value(); }));
  installed();
  ASSERT_TRUE(until([&] { return app->closed(); }));
  EXPECT_EQ(restarts, 1);
  EXPECT_FALSE(locked);
  EXPECT_TRUE(host.commands().empty()) << "the service's host is updated by the service";
}

TEST_F(TrayOnHeadlessLoop, OnlyTheIconRunsTheSelfUpdater) {
  updater = std::make_shared<varopane::update::feed::SelfUpdate>();
  // The updater is on offer here, so an empty installed means that the tray never called
  // start_self_update.
  start(TrayMode{TrayMode::Kind::Pairing});
  EXPECT_FALSE(installed);
  EXPECT_EQ(app->self_update(), nullptr);
}

TEST(ElevatedArgs, OnlyPlainWords) {
  // Letters, digits and dashes pass, including the leading dashes of an option.
  EXPECT_TRUE(check_elevated_args({"tray", "--forget", "ab12", "--pipe", "VaroPaneHost-3f"}));
  // One bad word beside a good one refuses the whole list. An empty word counts as bad, and so
  // does a letter outside ASCII: the two escaped bytes are é in UTF-8.
  for (const char* bad : {"", "a b", "a/b", "caf\xC3\xA9", "x;y"}) {
    auto st = check_elevated_args({"tray", bad});
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().text(), "not something to start an administrator's window with");
  }
}

}  // namespace
}  // namespace varopane::tray
