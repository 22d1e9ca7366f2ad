// Virtual controllers on the recording pad bus and a virtual clock: the bus requests byte for
// byte, the serial search, the bus's faults, the slots' sequence and silence rules, and the
// dry-run driver's lines.
#include <gtest/gtest.h>

#include "base/log.h"
#include "host/input/gamepad.h"

namespace varopane::host {
namespace {

using namespace std::chrono_literals;
using varoplatform::SimPadBus;
namespace pb = varoplatform::padbus;
using Bytes = std::vector<uint8_t>;

// Plays a client's controller events into PadGamepads and checks what arrives at SimPadBus, which
// records each request with its bytes and its answer. change() plugs a slot in or out, update()
// turns a numbered state into a report, and release_silent() compares the virtual clock with the
// time a pad was last heard from. The slot a client names and the serial the bus knows are
// separate numbers: slot 0 gets serial 1 on an empty bus. Time moves only through clock.advance(),
// so the silence rules are tested without waiting.
varoproto::GamepadChange plug(uint8_t slot, bool connected, std::optional<std::string> name = "pad") {
  return {slot, connected, std::move(name)};
}

struct GamepadTest : ::testing::Test {
  // Every call makes a new bus, so `bus` and its recorded requests belong to the latest open().
  std::unique_ptr<PadGamepads> open(SimPadBus::Faults faults = {}, InputMode mode = InputMode::inject) {
    bus = std::make_shared<SimPadBus>(faults);
    return PadGamepads::open(mode, *bus, clock);
  }
  std::shared_ptr<SimPadBus> bus;
  varo::VirtualClock clock;
  varo::log::Capture log;
};

TEST_F(GamepadTest, RequestsReachTheBusByteForByte) {
  auto pads = open();
  ASSERT_TRUE(pads);
  pads->change(plug(0, true, "Pad One"));
  varoproto::PadState s;
  s.buttons = 0x1001;
  s.leftTrigger = 255;
  s.rightTrigger = 1;
  // The four axes differ in value and sign, so a swapped axis or a lost sign would show in the
  // bytes.
  s.thumbLX = -2, s.thumbLY = 3, s.thumbRX = 4, s.thumbRY = -5;
  EXPECT_TRUE(pads->update(0, 7, s));
  pads->change(plug(0, false));
  // Each request starts with its own length and then the serial, four bytes each, lowest byte
  // first. In the report, buttons 0x1001 become 01 10, and the stick values -2 and -5 become FE FF
  // and FB FF.
  const std::vector<SimPadBus::Request> want = {
      {pb::kPlugIn, {16, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0x5E, 0x04, 0x8E, 0x02}, 0},
      {pb::kWaitReady, {8, 0, 0, 0, 1, 0, 0, 0}, 0},
      // The triggers come before the sticks.
      {pb::kReport, {20, 0, 0, 0, 1, 0, 0, 0, 0x01, 0x10, 0xFF, 0x01, 0xFE, 0xFF, 3, 0, 4, 0, 0xFB, 0xFF}, 0},
      {pb::kUnplug, {8, 0, 0, 0, 1, 0, 0, 0}, 0},
  };
  EXPECT_EQ(bus->requests(), want);
  EXPECT_TRUE(log.has("gamepad: controller 0 (Pad One) plugged in"));
  EXPECT_TRUE(log.has("gamepad: controller 0 unplugged"));
  EXPECT_TRUE(bus->plugged().empty());
}

TEST_F(GamepadTest, TheSerialSearchSkipsTakenSerialsAndGivesUpAtTheEnd) {
  auto pads = open();
  bus->occupy(1);
  bus->occupy(2);
  pads->change(plug(1, true));
  auto requests = bus->requests();
  ASSERT_GE(requests.size(), 3u);
  EXPECT_EQ(requests[0].answer, pb::kErrorAlreadyExists);
  EXPECT_EQ(requests[1].answer, pb::kErrorAlreadyExists);
  // Byte 4 is the lowest byte of the serial, just after the length.
  EXPECT_EQ(requests[2].bytes[4], 3) << "serial 3 is the first free one";
  EXPECT_EQ(bus->plugged(), (std::set<uint32_t>{3}));

  auto full = open({.no_free_serial = true});
  full->change(plug(0, true, std::nullopt));
  // The search runs from 1 to 0xFFFE with one request per serial, then gives up.
  EXPECT_EQ(bus->requests().size(), 0xFFFEu) << "every serial was tried";
  EXPECT_TRUE(log.has("gamepad: controller 0 (a controller) could not be made: no free slot"));
  // Drops the long search from the record, so that the check for an empty list sees only the
  // update and the unplug.
  bus->clear();
  varoproto::PadState s;
  s.buttons = 0x1000;
  // The slot still counts as connected without a pad behind it, so a new state is accepted.
  EXPECT_TRUE(full->update(0, 1, s)) << "recorded";
  full->change(plug(0, false));
  EXPECT_TRUE(bus->requests().empty()) << "nothing is sent for a pad that could not be made";

  // A bus that refuses every plug-in, whatever the serial, is asked for each of them too.
  auto refused = open({.plug_in_refused = true});
  bus->clear();
  refused->change(plug(2, true));
  EXPECT_EQ(bus->requests().size(), 0xFFFEu);
  // The serial 0xFFFE is stored low byte first: FE here, FF in the next byte.
  EXPECT_EQ(bus->requests().back().bytes[4], 0xFE) << "the last serial tried is 0xFFFE";
  EXPECT_EQ(bus->requests().back().bytes[5], 0xFF);
  EXPECT_TRUE(log.has("gamepad: controller 2 (pad) could not be made: no free slot"));
}

TEST_F(GamepadTest, ABusThatIsMissingOrOfAnotherVersionOffersNoControllers) {
  struct Case {
    SimPadBus::Faults faults;
    InputMode mode;
    const char* line;
  } cases[] = {
      {{.no_bus = true}, InputMode::inject,
       "gamepad: no virtual pad bus on this PC, so a client's controllers stay with the client"},
      {{.wrong_version = true}, InputMode::inject,
       "gamepad: the virtual pad bus did not answer (bus version mismatch); not offering controllers"},
      {{}, InputMode::move_only, ""},
  };
  for (const Case& c : cases) {
    log.clear();
    // open() returns null in all three cases; move_only has an empty line because only the null
    // result is checked for it.
    EXPECT_EQ(open(c.faults, c.mode), nullptr) << c.line;
    if (*c.line) {
      EXPECT_TRUE(log.has(c.line)) << c.line;
    }
  }
  EXPECT_EQ(pad_bus_error_text(pb::kErrorDevNotExist), "target not ready");
  EXPECT_EQ(pad_bus_error_text(5), "win error: 5");

  auto refusing = open({.reports_refused = true});
  refusing->change(plug(0, true));
  varoproto::PadState s;
  s.rightTrigger = 9;
  // A refused report is not fatal: the pad stays and the bus's error goes to the log as text.
  refusing->update(0, 1, s);
  EXPECT_TRUE(log.has("gamepad: controller 0 did not take its state: target not ready"));
}

TEST_F(GamepadTest, SlotsTakeNewerNumbersAndReleaseSilentPads) {
  auto pads = open();
  pads->change(plug(0, true));
  pads->change(plug(0, true));  // already connected: ignored
  pads->change(plug(2, false));  // empty: ignored
  pads->change(plug(4, true));   // no such slot
  EXPECT_EQ(bus->plugged().size(), 1u);
  EXPECT_EQ(log.count("plugged in"), 1u);

  varoproto::PadState a;
  a.buttons = 0x1000;
  varoproto::PadState b = a;
  b.thumbLX = 100;
  EXPECT_TRUE(pads->update(0, 65535, a));
  // The number decides before the state does: b differs from a, but its number is not newer, so it
  // is dropped.
  EXPECT_FALSE(pads->update(0, 65535, b)) << "a repeat";
  // Numbers are 16 bits wide and wrap, so 0 is one step after 65535, while 65534 is then two steps
  // behind.
  EXPECT_TRUE(pads->update(0, 0, b)) << "0 comes after 65535";
  EXPECT_FALSE(pads->update(0, 65534, a)) << "older";
  EXPECT_FALSE(pads->update(1, 1, a)) << "an empty slot";

  clock.advance(900ms);
  // An unchanged state returns false yet restarts the silence. At the next check 1800 ms have
  // passed since the last report but only 900 ms since the pad was heard, so it is not released.
  EXPECT_FALSE(pads->update(0, 1, b)) << "the same state: nothing sent, but heard from";
  clock.advance(900ms);
  pads->release_silent();
  EXPECT_EQ(log.count("not heard from"), 0u);
  // 900 + 200 = 1100 ms of silence, past the limit of 1000 ms.
  clock.advance(200ms);
  bus->clear();
  pads->release_silent();
  pads->release_silent();
  clock.advance(2s);
  // A released pad is not released again, even after two more seconds, until then leaving one line
  // and one report.
  pads->release_silent();
  EXPECT_EQ(log.count("gamepad: controller 0 not heard from for 1000 ms: everything released"), 1u);
  EXPECT_EQ(bus->requests().size(), 1u) << "one neutral report";
  EXPECT_EQ(bus->last_report(1), varoplatform::PadReport{});

  pads->change(plug(3, true));
  pads->unplug_all();
  EXPECT_TRUE(log.has("gamepad: controller 0 unplugged (the session ended)"));
  EXPECT_TRUE(log.has("gamepad: controller 3 unplugged (the session ended)"));
  EXPECT_TRUE(bus->plugged().empty());
}

TEST_F(GamepadTest, DryRunSaysWhatThePadsWouldDo) {
  auto pads = open({}, InputMode::dry_run);
  ASSERT_TRUE(pads);
  pads->change(plug(0, true));
  EXPECT_TRUE(log.has("input (dry-run, not injected): controller 0 would appear as an Xbox 360 controller"));
  varoproto::PadState s;
  s.buttons = 0x1000 | 0x0001;
  s.leftTrigger = 255;
  const std::string line =
      "input (dry-run, not injected): controller 0 buttons [A Up] triggers 255/0 left stick (0, 0) right stick (0, 0)";
  pads->update(0, 1, s);
  EXPECT_EQ(log.count(line), 1u);
  clock.advance(100ms);
  s.leftTrigger = 200;  // still pressed: the same in the line's eyes
  pads->update(0, 2, s);
  EXPECT_EQ(log.count("controller 0 buttons"), 1u);
  // Equal wording does not silence the line for good: 300 ms after the first one it is logged
  // again, while at 100 ms nothing was added.
  clock.advance(200ms);
  s.leftTrigger = 255;
  pads->update(0, 3, s);
  EXPECT_EQ(log.count(line), 2u);
  pads->change(plug(0, false));
  EXPECT_TRUE(log.has("input (dry-run, not injected): controller 0 would go"));
  // The dry run speaks only through the log; plugging in, updating and unplugging send nothing to
  // the bus.
  EXPECT_TRUE(bus->requests().empty());
}

}  // namespace
}  // namespace varopane::host
