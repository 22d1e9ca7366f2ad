// The gamepad poller on SDL's real controller path, driven by a virtual SDL joystick that
// looks like an Xbox pad; and the pass rhythm over a reader that counts its queries.
#include <gtest/gtest.h>

#include <SDL.h>
#include <sys/resource.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "client/devices/gamepads.h"
#include "testkit/fork.h"
#include "testkit/testkit.h"
#include "virtual_pad.h"

namespace varopane::client {
namespace {

using varoplatform::PadState;
namespace pb = varoplatform::pad_button;

using sdl_pad::VirtualPad;

struct Events {
  std::mutex lock;
  std::vector<GamepadEvent> all;
  GamepadSink sink() {
    return [this](GamepadEvent e) {
      std::lock_guard l(lock);
      all.push_back(std::move(e));
    };
  }
  std::vector<GamepadEvent> take() {
    std::lock_guard l(lock);
    return std::exchange(all, {});
  }
};

class GamepadsOnSdl : public ::testing::Test {
 protected:
  void SetUp() override {
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER), 0) << SDL_GetError();
  }
  void TearDown() override {
    SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
    if (SDL_WasInit(SDL_INIT_EVERYTHING) == 0) SDL_Quit();
  }
};

TEST_F(GamepadsOnSdl, APadIsFoundReportedEveryPassAndLostThePassAfterUnplugging) {
  auto reader = varoplatform::open_sdl_gamepads();
  ASSERT_TRUE(reader.ok()) << reader.error().text();
  Events events;
  bool connected[varoplatform::kGamepadSlots] = {};
  uint64_t pass = 0;
  // Passes with nothing plugged in, so that the pad arrives between two looks at empty slots.
  for (; pass < 5; ++pass) gamepads::poll_once(**reader, connected, pass, events.sink());
  EXPECT_TRUE(events.take().empty());

  VirtualPad pad;
  ASSERT_TRUE(pad.plugged()) << SDL_GetError();
  uint64_t plugged_at = pass;
  std::vector<GamepadEvent> got;
  for (; got.empty() && pass < plugged_at + 200; ++pass) {
    gamepads::poll_once(**reader, connected, pass, events.sink());
    got = events.take();
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_LE(pass - plugged_at, gamepads::kEmptySlotPasses);
  auto* c = std::get_if<GamepadEvent::Connected>(&got[0].value);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->name, "Controller 1");
  EXPECT_EQ(c->slot, 0);
  EXPECT_TRUE(std::holds_alternative<GamepadEvent::State>(got[1].value));

  // The Xbox layout: up is positive, triggers 0..255 (SDL maps a trigger's whole axis onto them).
  pad.axis(SDL_CONTROLLER_AXIS_LEFTX, 1000);
  pad.axis(SDL_CONTROLLER_AXIS_LEFTY, -32768);  // fully up
  pad.axis(SDL_CONTROLLER_AXIS_RIGHTY, 200);
  pad.axis(SDL_CONTROLLER_AXIS_TRIGGERLEFT, 32767);
  pad.axis(SDL_CONTROLLER_AXIS_TRIGGERRIGHT, -32768);
  pad.button(SDL_CONTROLLER_BUTTON_A, true);
  pad.button(SDL_CONTROLLER_BUTTON_DPAD_LEFT, true);
  gamepads::poll_once(**reader, connected, pass++, events.sink());
  auto moved = events.take();
  ASSERT_EQ(moved.size(), 1u);
  auto* s = std::get_if<GamepadEvent::State>(&moved[0].value);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->state, (PadState{uint16_t(pb::a | pb::dpad_left), 1000, 32767, 0, -200, 255, 0}));

  // A state every pass, changed or not.
  for (int i = 0; i < 3; ++i, ++pass) {
    gamepads::poll_once(**reader, connected, pass, events.sink());
    auto again = events.take();
    ASSERT_EQ(again.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<GamepadEvent::State>(again[0].value));
  }
  pad.button(SDL_CONTROLLER_BUTTON_A, false);
  gamepads::poll_once(**reader, connected, pass++, events.sink());
  auto changed = events.take();
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(std::get<GamepadEvent::State>(changed[0].value).state.buttons, pb::dpad_left);

  pad.unplug();
  gamepads::poll_once(**reader, connected, pass++, events.sink());
  auto gone = events.take();
  ASSERT_EQ(gone.size(), 1u);
  auto* d = std::get_if<GamepadEvent::Disconnected>(&gone[0].value);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->slot, 0);
  gamepads::poll_once(**reader, connected, pass++, events.sink());
  EXPECT_TRUE(events.take().empty());
}

TEST_F(GamepadsOnSdl, ThePollerThreadReportsAndStopsWhenDropped) {
  Events events;
  VirtualPad pad;
  ASSERT_TRUE(pad.plugged()) << SDL_GetError();
  auto poller = gamepads::start(events.sink());
  std::vector<GamepadEvent> seen;
  ASSERT_TRUE(varo::testkit::wait_until([&] {
    for (auto& e : events.take()) seen.push_back(std::move(e));
    return seen.size() >= 3;
  }));
  EXPECT_EQ(std::get<GamepadEvent::Connected>(seen[0].value).name, "Controller 1");
  EXPECT_TRUE(std::holds_alternative<GamepadEvent::State>(seen[1].value));
  poller.reset();  // joins
  events.take();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(events.take().empty());
}

// Counts what the poller asks, so the rhythm of looking at empty slots shows.
class CountingReader final : public varoplatform::GamepadReader {
 public:
  int reads = 0;
  std::optional<PadState> slot2;
  void refresh() override {}
  std::optional<PadState> read(int slot) override {
    ++reads;
    return slot == 2 ? slot2 : std::nullopt;
  }
};

TEST(Gamepads, EmptySlotsAreLookedAtOnlyEverySixtyFourthPass) {
  CountingReader reader;
  bool connected[varoplatform::kGamepadSlots] = {};
  Events events;
  for (uint64_t pass = 0; pass < 128; ++pass) gamepads::poll_once(reader, connected, pass, events.sink());
  EXPECT_EQ(reader.reads, 8);  // passes 0 and 64, four slots each
  reader.slot2 = PadState{pb::b};
  reader.reads = 0;
  for (uint64_t pass = 128; pass < 192; ++pass) gamepads::poll_once(reader, connected, pass, events.sink());
  EXPECT_EQ(reader.reads, 4 + 63);  // all four at 128, then only the connected one
  auto got = events.take();
  ASSERT_EQ(got.size(), 65u);
  EXPECT_EQ(std::get<GamepadEvent::Connected>(got[0].value).name, "Controller 3");
}

// Where no thread can be started, the poller owns none and reports nothing; the window goes on.
// The child runs as a user that may have only the one process it is.
TEST(Gamepads, APollerWithoutAThreadReportsNothingAndEndsQuietly) {
  varo::testkit::Forked child([](int fd) {
    const rlimit one{1, 1};
    if (::setrlimit(RLIMIT_NPROC, &one) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
      varo::testkit::say(fd, "cannot drop to a user with one process");
      return;
    }
    try {
      std::thread([] {}).join();
      varo::testkit::say(fd, "a thread started after all");
      return;
    } catch (const std::system_error&) {
    }
    auto reader = std::make_unique<CountingReader>();
    reader->slot2 = PadState{pb::a};
    bool sent = false;
    auto poller = gamepads::start([&](GamepadEvent) { sent = true; }, std::move(reader));
    varo::testkit::say(fd, poller ? "started" : "none");
    poller.reset();
    varo::testkit::say(fd, sent ? "reported" : "quiet");
  });
  const std::string first = child.line();
  if (first.find("thread started") != std::string::npos || first.find("cannot drop") != std::string::npos)
    GTEST_SKIP() << first;
  EXPECT_EQ(first, "started");
  EXPECT_EQ(child.line(), "quiet");
  EXPECT_EQ(child.wait(), 0);
}

}  // namespace
}  // namespace varopane::client
