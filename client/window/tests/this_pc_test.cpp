// The "this PC" page beside the host list, driven by a simulated hosting controller that the
// test steps through its states; the page's clicks come back as the controller's requests.
#include <gtest/gtest.h>

#include <mutex>

#include "app_fixture.h"
#include "client/window/this_pc.h"

namespace varopane::client {
namespace {

using namespace fixture;

using varoplatform::HostingRequest;
using varoplatform::HostingState;
using varoplatform::HostOnThisPc;
using varoplatform::InstallOffer;
using Stage = varoplatform::SetupProgress::Stage;
using Kind = DrawnItem::Kind;

// A hosting controller whose state the test sets; requests are recorded, nothing is done.
class SteppedHosting final : public varoplatform::HostingControl {
 public:
  // Returns a copy made under the lock, so the caller holds a snapshot that a later step does not
  // change.
  HostingState state() const override {
    std::lock_guard lock(mutex_);
    return state_;
  }
  // The state stays as it is: after a click the page sees no progress until the test steps to it.
  void act(HostingRequest request) override {
    std::lock_guard lock(mutex_);
    requests.push_back(std::move(request));
  }
  void set_notify(std::function<void()> notify) override { notify_ = std::move(notify); }
  void look(bool on) override { looking = on; }
  void step(HostingState s) {
    {
      // The lock ends with this block, before the notification. The callback may ask for state(),
      // which takes the same non-recursive mutex and would otherwise deadlock.
      std::lock_guard lock(mutex_);
      state_ = std::move(s);
    }
    // Empty until set_notify has been called.
    if (notify_) notify_();
  }
  std::vector<HostingRequest> requests;
  bool looking = false;

 private:
  mutable std::mutex mutex_;
  HostingState state_;
  std::function<void()> notify_;
};

// Fields not named here keep their defaults, so there is no running host, no problem text and no
// failure detail.
HostingState offer(InstallOffer o, Stage stage = Stage::Idle, HostOnThisPc host = HostOnThisPc::NotSetUp) {
  HostingState s;
  s.host = host;
  s.offer = o;
  s.setup.stage = stage;
  return s;
}

TEST(SetUpOffer, BoxReminderOrNothing) {
  using S = this_pc::SetupShows;
  struct Case {
    InstallOffer offer;
    Stage stage;
    bool put_aside;
    S shows;
  };
  // Installing, Failed and Done give the box whatever the offer, even when put aside. Cancelled
  // counts like Idle. Putting aside takes Install from the box to nothing but leaves a reminder
  // for Update, and OpenInstalled is a reminder either way.
  const Case cases[] = {
      {InstallOffer::Install, Stage::Idle, false, S::Box},
      {InstallOffer::Install, Stage::Idle, true, S::Nothing},
      {InstallOffer::Update, Stage::Idle, true, S::Reminder},
      {InstallOffer::UserOnly, Stage::Idle, false, S::Box},
      {InstallOffer::OpenInstalled, Stage::Idle, false, S::Reminder},
      {InstallOffer::OpenInstalled, Stage::Idle, true, S::Reminder},
      {InstallOffer::Update, Stage::Cancelled, true, S::Reminder},
      {InstallOffer::None, Stage::Failed, false, S::Box},
      {InstallOffer::None, Stage::Installing, true, S::Box},
      {InstallOffer::OpenInstalled, Stage::Done, true, S::Box},
      {InstallOffer::None, Stage::Idle, false, S::Nothing},
  };
  for (const auto& c : cases)
    EXPECT_EQ(this_pc::setup_shows(offer(c.offer, c.stage), c.put_aside), c.shows)
        << int(c.offer) << " " << int(c.stage) << " " << c.put_aside;
  EXPECT_EQ(this_pc::idle_label(0), "Never");
  EXPECT_EQ(this_pc::idle_label(20), "After 20 minutes");
}

// The app runs in the real world except for the hosting controller, which the test shares with it
// to step states and read requests. A request can be checked as soon as the click returns; a
// change to the page is looked at after one more frame.
class ThisPcPage : public ::testing::Test {
 protected:
  ThisPcPage() : hosting(std::make_shared<SteppedHosting>()) {
    AppWorld world = real_world();
    world.hosting = hosting;
    a.emplace(std::vector<std::string>{}, "", world);
  }
  void show(HostingState s) {
    hosting->step(std::move(s));
    a->window().run_frame();
  }
  const PageRecord& drawn() { return a->app().drawn(); }
  // Counts only items drawn as buttons. "Not now" is not among them, so the tests look for it with
  // has().
  std::vector<std::string> buttons() { return drawn().labels(Kind::Button); }

  std::shared_ptr<SteppedHosting> hosting;
  // Optional because the app takes its world when it is made, and the world needs the controller
  // put in first.
  std::optional<AppOnSim> a;
};

TEST_F(ThisPcPage, LookingShowsOnlyTheSpinnerRowAndAProblemAtTheEnd) {
  show(HostingState{});
  // Drawing the page is what turns the controller's looking on; the test never calls look()
  // itself.
  EXPECT_TRUE(hosting->looking);
  EXPECT_TRUE(drawn().has("Hosting this PC"));
  EXPECT_TRUE(drawn().has("Looking for the host…"));
  EXPECT_EQ(buttons(), std::vector<std::string>{"Pair"});  // the host list's only
  // Beside the host list, in the right 340 points of the 1280-point window.
  EXPECT_FLOAT_EQ(drawn().find("Hosting this PC")->x, 1280 - 340 + 16);
  HostingState with_problem;
  with_problem.problem = "no host is running on this PC";
  show(with_problem);
  const DrawnItem* problem = drawn().find("no host is running on this PC");
  ASSERT_TRUE(problem);
  EXPECT_EQ(problem->colour, 0xE6AA5Au);
  EXPECT_EQ(drawn().labels().back(), "no host is running on this PC");
}

// Below 860 points the page is the bottom half of the window, from 860 on the right 340 points.
TEST_F(ThisPcPage, ItsPanelIsTheBottomHalfOfANarrowWindowAndTheRightSideOfAWideOne) {
  // The widths 859 and 860 pin the boundary. At 859x700 the panel starts halfway down, so the
  // heading is at x 16, y 350 + 16 = 366. At 860x700 it starts at 860 - 340 = 520, so the heading
  // is at x 536, y 16.
  struct Case {
    float width, height;
    float x, y;  // where the page's heading is drawn, inside the panel's 16-point padding
  } cases[] = {
      {859, 700, 16, 350 + 16},
      {480, 322, 16, 161 + 16},
      {860, 700, 860 - 340 + 16, 16},
      {1280, 720, 1280 - 340 + 16, 16},
  };
  for (const auto& c : cases) {
    // The size is set before show(), whose frame then lays the page out for it.
    a->window().state().inner_width = c.width;
    a->window().state().inner_height = c.height;
    show(HostingState{});
    const DrawnItem* heading = drawn().find("Hosting this PC");
    ASSERT_TRUE(heading) << c.width << "x" << c.height;
    EXPECT_FLOAT_EQ(heading->x, c.x) << c.width << "x" << c.height;
    EXPECT_FLOAT_EQ(heading->y, c.y) << c.width << "x" << c.height;
  }
}

TEST_F(ThisPcPage, TheSetUpBoxGoesAsideAndComesBackAndItsButtonsAsk) {
  show(offer(InstallOffer::Install));
  EXPECT_EQ(a->window().last_repaint_after(), std::chrono::seconds(1));  // the page stays current
  EXPECT_TRUE(drawn().has("Set up Varo Pane on this PC"));
  // "Pair" belongs to the host list and leads every button list in these tests.
  EXPECT_EQ(buttons(), (std::vector<std::string>{"Pair", "Install"}));
  EXPECT_TRUE(drawn().has("Not now"));
  EXPECT_TRUE(drawn().has("Other devices cannot connect to this PC: Varo Pane is not set up to host here."));
  ASSERT_TRUE(a->click("Install"));
  ASSERT_EQ(hosting->requests.size(), 1u);
  EXPECT_EQ(hosting->requests[0].kind, HostingRequest::Kind::InstallService);
  ASSERT_TRUE(a->click("Not now"));
  a->window().run_frame();
  EXPECT_FALSE(drawn().has("Set up Varo Pane on this PC"));
  // An Install offer put aside leaves no reminder, so this is the way back to the box.
  ASSERT_TRUE(a->click("Set up…"));
  a->window().run_frame();
  EXPECT_TRUE(drawn().has("Set up Varo Pane on this PC"));

  // For the user only: three controls in order; the reminder after "Not now".
  show(offer(InstallOffer::UserOnly, Stage::Idle, HostOnThisPc::UserHostStopped));
  EXPECT_EQ(buttons(), (std::vector<std::string>{"Pair", "Open Varo Pane", "Switch to full install"}));
  ASSERT_TRUE(a->click("Open Varo Pane"));
  // For a user-only setup the button starts the host; it does not ask for an install.
  EXPECT_EQ(hosting->requests.back().kind, HostingRequest::Kind::StartHost);
  ASSERT_TRUE(a->click("Not now"));
  a->window().run_frame();
  // The trailing "…" tells the reminder's button from the box's "Switch to full install". The
  // reminder's button brings the box back instead of sending the request itself.
  EXPECT_EQ(buttons(), (std::vector<std::string>{"Pair", "Open Varo Pane", "Switch to full install…"}));
  EXPECT_TRUE(drawn().has("Varo Pane is set up for you only."));

  // Under way, put aside or not: the box with its spinner and no buttons; failed: the detail.
  show(offer(InstallOffer::UserOnly, Stage::Installing));
  // "Not now" is still in force from the click above, and an install under way shows the box
  // regardless.
  EXPECT_TRUE(drawn().has("Installing… answer the system's prompt if it asks."));
  EXPECT_EQ(buttons(), std::vector<std::string>{"Pair"});
  // "Switch to full install…" brings the box back; a failure with no detail keeps its buttons.
  show(offer(InstallOffer::UserOnly, Stage::Idle, HostOnThisPc::UserHostStopped));
  // This label exists only on the reminder, so finding it shows that the setting aside outlived
  // the install stage.
  ASSERT_TRUE(a->click("Switch to full install…"));
  a->window().run_frame();
  EXPECT_TRUE(drawn().has("Varo Pane is set up for you only"));
  show(offer(InstallOffer::None, Stage::Failed));
  EXPECT_TRUE(drawn().has("Set up Varo Pane on this PC"));
  // offer() gives no detail, so the line ends right after the colon. The offer is None here, yet
  // "Install" is still there to try again.
  EXPECT_EQ(drawn().find("Setup did not finish: ")->colour, 0xE6AA5Au);
  EXPECT_EQ(buttons(), (std::vector<std::string>{"Pair", "Install"}));
  EXPECT_FALSE(a->window().closed());
}

TEST_F(ThisPcPage, AFinishedSetUpClosesTheWindow) {
  show(offer(InstallOffer::Install, Stage::Done));
  EXPECT_TRUE(drawn().has("Varo Pane is installed"));
  EXPECT_TRUE(drawn().has("Installed. Opening Varo Pane…"));
  // Closed within the same single frame that draws the message; no click is needed.
  EXPECT_TRUE(a->window().closed());
}

// The two ids differ only in their letter, so a request shows which device it names. Only the
// first device has a pairing date, and it is also the connected one.
HostingState running(bool may_manage) {
  HostingState s;
  s.host = HostOnThisPc::Running;
  varoplatform::RunningHost h;
  h.host_name = "Desk";
  h.paired = {{std::string(64, 'a'), "Laptop", "17 Dec 2026 10:00"}, {std::string(64, 'b'), "Tablet", std::nullopt}};
  h.connected_device = "Laptop";
  h.idle_minutes = 20;
  h.can_cover = true;
  h.as_service = true;
  h.may_manage = may_manage;
  s.running = h;
  return s;
}

TEST_F(ThisPcPage, RunningWithTwoDevicesRemoveArmsOneAtATime) {
  show(running(true));
  const DrawnItem* word = drawn().find("In use");
  ASSERT_TRUE(word);
  EXPECT_TRUE(drawn().has("Desk · system service"));
  EXPECT_TRUE(drawn().has("Laptop is connected."));
  EXPECT_TRUE(drawn().has("paired 17 Dec 2026 10:00"));
  EXPECT_EQ(buttons(), (std::vector<std::string>{"Pair", "Disconnect", "Show pairing code…", "Remove", "Remove"}));
  // No tooltip when the user may manage; the test without that right expects one on the same
  // button.
  EXPECT_FALSE(drawn().find("Remove")->tooltip);
  EXPECT_EQ(drawn().find("Lock this PC when it ends")->tooltip, "Lock this PC when a session ends");
  // "Remove" on the first, then on the second: the question moves; answering it forgets the second.
  auto remove_at = [&](size_t n) {
    // Both labels are counted because arming a button renames it, so index 1 stays the second
    // device whichever is armed. The click goes by position, since two buttons can share a label.
    // at() throws if there are too few, and the centre is taken before the new frame.
    std::vector<const DrawnItem*> found;
    for (const auto& i : drawn().items())
      if (i.label == "Remove" || i.label == "Remove for good?") found.push_back(&i);
    auto [x, y] = found.at(n)->centre();
    a->click(x, y);
    a->window().run_frame();
  };
  remove_at(0);
  EXPECT_EQ(buttons(), (std::vector<std::string>{"Pair", "Disconnect", "Show pairing code…", "Remove for good?", "Remove"}));
  remove_at(1);
  EXPECT_EQ(buttons(), (std::vector<std::string>{"Pair", "Disconnect", "Show pairing code…", "Remove", "Remove for good?"}));
  // Two first clicks on different devices only moved the question. A request needs a second click
  // on the button that is armed.
  EXPECT_TRUE(hosting->requests.empty());
  remove_at(1);
  ASSERT_EQ(hosting->requests.size(), 1u);
  // The device is named by its id, not by "Tablet".
  EXPECT_EQ(hosting->requests[0], (HostingRequest{HostingRequest::Kind::Forget, std::string(64, 'b')}));
  // 20 minutes, set elsewhere: the face says so and no entry is selected; "Never" asks for 0.
  const DrawnItem* idle = drawn().find("After 20 minutes");
  ASSERT_TRUE(idle);
  auto [x, y] = idle->centre();
  a->click(x, y);
  a->window().run_frame();  // the list settles where it fits
  std::vector<std::string> selected;
  for (const auto& i : drawn().items())
    if (i.kind == Kind::Selectable && i.on) selected.push_back(i.label);
  // Shows that the list is open, so the empty selection below means that no entry matches 20 and
  // not that nothing was drawn.
  EXPECT_TRUE(drawn().has("After 60 minutes"));
  EXPECT_TRUE(selected.empty());
  ASSERT_TRUE(a->click("Never"));
  // "Never" is sent as 0 minutes, the value idle_label() turns back into "Never".
  EXPECT_EQ(hosting->requests.back(), (HostingRequest{HostingRequest::Kind::IdleMinutes, "", false, 0}));
}

TEST_F(ThisPcPage, WithoutTheRightToManageEveryChangeSaysTheSystemAsksFirst) {
  auto s = running(false);
  s.running->connected_device.reset();
  s.running->service_connected = false;
  s.running->service_error = "the service is unreachable: refused";
  // Changes the line under the heading from "system service" to "your host".
  s.running->as_service = false;
  // Without this ability the setting to cover the screens is left out altogether.
  s.running->can_cover = false;
  show(s);
  EXPECT_EQ(drawn().find("Not reachable")->kind, Kind::Heading);
  EXPECT_EQ(drawn().find("●")->colour, 0xE6AA5Au);
  EXPECT_TRUE(drawn().has("Desk · your host"));
  EXPECT_TRUE(drawn().has("Not connected to the Varo Pane service: the service is unreachable: refused"));
  EXPECT_TRUE(drawn().has("No device is connected."));
  EXPECT_FALSE(drawn().has("Cover this PC's screens"));
  EXPECT_EQ(drawn().find("Remove")->tooltip, "The system asks for an administrator first");
  EXPECT_EQ(drawn().find("Lock this PC when it ends")->tooltip,
            "Lock this PC when a session ends (the system asks for an administrator)");
  EXPECT_TRUE(drawn().has("Removing a device and changing these needs an administrator: the system asks first."));
  ASSERT_TRUE(a->click("Lock this PC when it ends"));
  // The missing right changes only the tooltips and the note. The click still sends the request,
  // and asking for an administrator is left to the system. True asks to turn the lock on, which
  // running() leaves at its default.
  EXPECT_EQ(hosting->requests.back(), (HostingRequest{HostingRequest::Kind::LockWhenEnded, "", true}));
}

}  // namespace
}  // namespace varopane::client
