// The client's input translation: scan codes and GLFW keys to usages, the key events of each
// keyboard mode for PC and Mac hosts, wheel steps with their carried fractions, raw motion and
// button counting.
#include "client/book/input.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace varopane::client::book::input {
namespace {

using varoproto::PointerDelta;
using varoproto::PointerMove;
using varoproto::Scroll;
using varoproto::Wheel;

// ---- Scan codes and GLFW keys ----------------------------------------------------------------

TEST(ScanCodes, NamedCodesGiveTheirUsages) {
  // A code is paired with whether the E0 prefix came before it; an empty usage means the pair
  // stands for no key and nothing may be sent.
  struct Case {
    std::uint16_t code;
    bool extended;
    std::optional<Usage> usage;
  };
  // The prefix can pick another key for the same code: 0x1D is 224 alone and 228 with E0, while
  // 0x45 gives 83 both ways. 0x21D ends in the byte 0x1D and must still give nothing, so a code
  // may not be cut down to its low byte before the lookup.
  const Case cases[] = {
      {0x1D, false, 224}, {0x1D, true, 228},  {0x5B, true, 227},  {0x5C, true, 231},
      {0x2B, false, 49},  {0x45, false, 83},  {0x45, true, 83},   {0x73, false, 135},
      {0x70, false, 136}, {0x7D, false, 137}, {0x79, false, 138}, {0x7B, false, 139},
      {0x76, false, 115}, {0x64, false, 104}, {0x6E, false, 114}, {0x37, true, 70},
      {0x37, false, 85},  {0x35, true, 84},   {0x35, false, 56},  {0x1C, true, 88},
      {0x1C, false, 40},  {0x56, false, 100}, {0x5D, true, 101},  {0x38, true, 230},
      {0x38, false, 226}, {0x1E, false, 4},   {0x2C, false, 29},  {0x0B, false, 39},
      {0x57, false, 68},  {0x58, false, 69},  {0x4D, true, 79},   {0x4B, true, 80},
      {0x54, false, {}},  {0x59, false, {}},  {0x10, true, {}},   {0x00, false, {}},
      {0x2A, true, {}},   {0x7E, false, {}},  {0x7F, false, {}},  {0x100, false, {}},
      {0x21D, false, {}}, {0xFFFF, true, {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(scan_code_to_usage(c.code, c.extended), c.usage) << std::hex << c.code << " ext " << c.extended;
}

// Every code from 0 to 0x1FF with and without E0: exactly the usages of the PC keys come out,
// each from one code (Num Lock from two), and the E0 codes are exactly the nineteen listed.
TEST(ScanCodes, ProduceExactlyThePcKeys) {
  // A multiset, so that two codes giving the same usage are counted and not merged; the count is
  // checked further down.
  std::multiset<Usage> produced;
  std::set<std::uint16_t> extended_codes;
  for (std::uint16_t code = 0; code < 0x200; ++code) {
    for (bool ext : {false, true}) {
      if (auto u = scan_code_to_usage(code, ext)) {
        produced.insert(*u);
        if (ext) extended_codes.insert(code);
      }
    }
  }
  std::set<Usage> expected;
  // Both ends of each range are included. The gaps matter as much: 50, 72, 102 and 103 lie between
  // ranges, so a table entry that gives one of them fails the comparison.
  for (auto [lo, hi] : {std::pair{4, 49}, {51, 71}, {73, 101}, {104, 115}, {135, 139}, {224, 231}})
    for (int u = lo; u <= hi; ++u) expected.insert(static_cast<Usage>(u));
  EXPECT_EQ(std::set<Usage>(produced.begin(), produced.end()), expected);
  // 83 is expected twice because 0x45 gives it with and without E0; a second code for any other
  // usage is a mistake in the table.
  for (Usage u : expected) EXPECT_EQ(produced.count(u), u == 83 ? 2u : 1u) << u;
  EXPECT_EQ(extended_codes, (std::set<std::uint16_t>{0x1C, 0x1D, 0x35, 0x37, 0x38, 0x45, 0x47, 0x48, 0x49,
                                                     0x4B, 0x4D, 0x4F, 0x50, 0x51, 0x52, 0x53, 0x5B, 0x5C,
                                                     0x5D}));
}

// The left number is a GLFW key, the right one the usage. Two keys may share a usage, as 161 and
// 162 both give 100, and keys without a counterpart, with GLFW's unknown key -1 among them, give
// nothing.
TEST(GlfwKeys, GiveTheUsagesOfTheSameKeyPosition) {
  const std::pair<int, std::optional<Usage>> cases[] = {
      {65, 4},    {90, 29},   {48, 39},   {49, 30},   {57, 38},   {32, 44},   {92, 49},   {161, 100},
      {162, 100}, {256, 41},  {262, 79},  {263, 80},  {284, 72},  {290, 58},  {301, 69},  {302, 104},
      {313, 115}, {320, 98},  {321, 89},  {329, 97},  {335, 88},  {340, 225}, {341, 224}, {342, 226},
      {343, 227}, {344, 229}, {345, 228}, {346, 230}, {347, 231}, {348, 101}, {-1, {}},   {314, {}},
      {336, {}},  {0, {}},    {400, {}},
  };
  for (const auto& [key, usage] : cases) EXPECT_EQ(glfw_key_to_usage(key), usage) << key;
  // Nothing reaches the host that a PC keyboard could not send, Pause aside.
  std::set<Usage> from_scan_codes;
  for (std::uint16_t code = 0; code < 0x100; ++code)
    for (bool ext : {false, true})
      if (auto u = scan_code_to_usage(code, ext)) from_scan_codes.insert(*u);
  // Goes from the unknown key -1 to well past the last key in the table, so a stray entry is found
  // even if the list above does not name it.
  for (int key = -1; key <= 400; ++key) {
    auto u = glfw_key_to_usage(key);
    if (u && *u != kPause) {
      EXPECT_TRUE(from_scan_codes.count(*u)) << key << " -> " << *u;
    }
  }
}

// Feature words, input mode and platform are matched letter for letter. The host is a PC only for
// exactly windows or linux; a missing, empty or differently written platform counts as Other, the
// value the key mapping treats as a Mac.
TEST(HostCapsFromWelcome, ReadsFeaturesModeAndPlatformExactly) {
  varoproto::HostWelcome w;
  w.features = {"hostKeys", "mouse", "clipboard", "displays", "audio"};
  w.inputMode = "inject";
  w.platform = "linux";
  EXPECT_EQ(HostCaps::from_welcome(w), (HostCaps{true, true, true, true, true, HostPlatform::Linux}));
  w.platform = "windows";
  EXPECT_EQ(HostCaps::from_welcome(w).platform, HostPlatform::Windows);
  for (std::optional<std::string> other : {std::optional<std::string>{}, std::optional<std::string>{"Windows"},
                                           std::optional<std::string>{"macos"}, std::optional<std::string>{""}}) {
    w.platform = other;
    EXPECT_EQ(HostCaps::from_welcome(w).platform, HostPlatform::Other);
  }
  // Each word is off by a capital or a trailing space. The platform is still the empty text left
  // by the loop, which reads as Other, so the whole result has to equal the default capabilities.
  w.features = {"Mouse", "hostkeys", "clipboard "};
  w.inputMode = "Inject";
  EXPECT_EQ(HostCaps::from_welcome(w), HostCaps{});
  w.inputMode = "move-only";
  EXPECT_FALSE(HostCaps::from_welcome(w).inject);
}

// Two bit orders meet here. The incoming byte runs Ctrl, Shift, Alt, GUI, left keys in the low
// half and right keys in the high half; the mask sent to the host has Shift as 1, Ctrl as 2, Alt
// as 4 and GUI as 8. Folding only merges the halves and keeps the first order, so right Ctrl,
// 0x10, folds to 1 while left Ctrl gives the mask 2.
TEST(ModifierMasks, EitherSideSetsTheBit) {
  // bytes: bit n is usage 224 + n
  EXPECT_EQ(modifier_mask(0x01), 2u);   // left Ctrl
  EXPECT_EQ(modifier_mask(0x20), 1u);   // right Shift
  EXPECT_EQ(modifier_mask(0x44), 4u);   // both Alts
  EXPECT_EQ(modifier_mask(0x80), 8u);   // right GUI
  EXPECT_EQ(modifier_mask(0xFF), 15u);
  EXPECT_EQ(fold_modifiers(0x10), 1u);  // right Ctrl
  EXPECT_EQ(fold_modifiers(0x02), 2u);  // left Shift
  EXPECT_EQ(fold_modifiers(0x05), 5u);  // Ctrl+Alt
  EXPECT_EQ(fold_modifiers(0x88), 8u);
}

// ---- Keys ---------------------------------------------------------------------------------------

struct Ev {
  // The mask is the state after the event: pressing Ctrl already carries its 2, and letting go of
  // it carries 0.
  int usage;
  bool down;
  std::uint32_t mask;
  friend bool operator==(const Ev&, const Ev&) = default;
};
// gtest finds this operator when a comparison fails and prints readable events with it instead of
// raw bytes.
std::ostream& operator<<(std::ostream& os, const Ev& e) {
  return os << (e.down ? "press " : "release ") << e.usage << " (" << e.mask << ")";
}

std::vector<Ev> evs(const std::vector<KeyEvent>& in) {
  std::vector<Ev> out;
  for (const KeyEvent& e : in) out.push_back({static_cast<int>(e.usage), e.down, e.modifiers});
  return out;
}

// The host's mouse is switched on here, which makes the wheel go out in notches and captured
// motion in whole counts; cases about hosts without it build their own capabilities.
HostCaps caps_for(HostPlatform platform) {
  HostCaps c;
  c.platform = platform;
  c.mouse = true;
  return c;
}

// The mapping is given at construction and the host only with configure, in the same order as a
// real connection where the welcome comes later.
InputTranslator translator(KeyMapping mapping, HostPlatform platform) {
  InputTranslator t(mapping);
  t.configure(caps_for(platform));
  return t;
}

// Presses (+u) and releases (-u) in order; all events, in sending order.
std::vector<Ev> play(InputTranslator& t, const std::vector<int>& steps) {
  // The sign carries press or release, so a whole sequence fits in a list of numbers. A local
  // shortcut fails the check in the loop, so keys that are meant to trigger one have to go through
  // key_event directly.
  std::vector<Ev> out;
  for (int s : steps) {
    KeyResult r = t.key_event(static_cast<Usage>(std::abs(s)), s > 0);
    EXPECT_FALSE(r.shortcut) << s;
    for (const Ev& e : evs(r.events)) out.push_back(e);
  }
  return out;
}

constexpr int kA = 4, kC = 6, kQ = 20, kZ = 29, kTab = 43, kF4 = 61, kLeft = 80, kBack = 42;

TEST(KeyMapping, ModifiersInEachModeAndPlatform) {
  struct Case {
    std::string name;
    KeyMapping mapping;
    HostPlatform platform;
    std::vector<int> steps;
    std::vector<Ev> expected;
  };
  // In position mode on a Mac host Alt and GUI change places. Pressing 226 sends 227 with mask 8,
  // pressing 227 then sends 226 and the mask grows to 8 + 4 = 12, and releasing 226 must let go of
  // the 227 that was sent for it, leaving 4.
  const std::vector<Case> cases = {
      {"pc host: Ctrl+C as it is", KeyMapping::Shortcuts, HostPlatform::Windows, {224, kC, -kC, -224},
       {{224, true, 2}, {kC, true, 2}, {kC, false, 2}, {224, false, 0}}},
      {"linux host: Alt+F4 as it is", KeyMapping::Shortcuts, HostPlatform::Linux, {226, kF4, -kF4, -226},
       {{226, true, 4}, {kF4, true, 4}, {kF4, false, 4}, {226, false, 0}}},
      {"pc host, position: GUI stays GUI", KeyMapping::Position, HostPlatform::Windows, {227, kA},
       {{227, true, 8}, {kA, true, 8}}},
      {"mac, shortcuts: Ctrl is Command", KeyMapping::Shortcuts, HostPlatform::Other, {224, kC, -kC, -224},
       {{227, true, 8}, {kC, true, 8}, {kC, false, 8}, {227, false, 0}}},
      {"mac, shortcuts: right GUI is right Ctrl", KeyMapping::Shortcuts, HostPlatform::Other, {231, kA},
       {{228, true, 2}, {kA, true, 2}}},
      {"mac, position: Alt is Command, GUI is Option", KeyMapping::Position, HostPlatform::Other,
       {226, 227, kA, -kA, -226, -227},
       {{227, true, 8}, {226, true, 12}, {kA, true, 12}, {kA, false, 12}, {227, false, 4}, {226, false, 0}}},
      {"mac, position: right Alt is right GUI", KeyMapping::Position, HostPlatform::Other, {230},
       {{231, true, 8}}},
      {"mac, position: Ctrl+Left is no shortcut", KeyMapping::Position, HostPlatform::Other, {224, kLeft},
       {{224, true, 2}, {kLeft, true, 2}}},
      {"mac, literal: nothing changes", KeyMapping::Literal, HostPlatform::Other, {224, 227, kC, kF4},
       {{224, true, 2}, {227, true, 10}, {kC, true, 10}, {kF4, true, 10}}},
      {"mac, literal: Alt+Tab is no shortcut", KeyMapping::Literal, HostPlatform::Other, {226, kTab},
       {{226, true, 4}, {kTab, true, 4}}},
      {"pc host: Alt+Tab is no shortcut", KeyMapping::Shortcuts, HostPlatform::Windows, {226, kTab},
       {{226, true, 4}, {kTab, true, 4}}},
  };
  // Several cases end with keys still held, so each one needs a translator of its own.
  for (const Case& c : cases) {
    InputTranslator t = translator(c.mapping, c.platform);
    EXPECT_EQ(play(t, c.steps), c.expected) << c.name;
  }
}

TEST(KeyMapping, MacShortcutTranslations) {
  struct Case {
    std::string name;
    std::vector<int> steps;
    std::vector<Ev> expected;
  };
  // A translation swaps the modifiers on the host before the key goes out. For Alt+Tab, Alt was
  // already sent as 226, so it is released (mask 0), 227 is pressed (mask 8) and only then does
  // Tab follow. The second Tab finds 227 in place and sends no modifiers, and letting go of Alt
  // releases 227. With Shift held the masks run 5, 1, 9, as Shift stays down throughout.
  const std::vector<Case> cases = {
      {"Alt+Tab twice, then Alt let go",
       {226, kTab, -kTab, kTab, -kTab, -226},
       {{226, true, 4}, {226, false, 0}, {227, true, 8}, {kTab, true, 8}, {kTab, false, 8},
        {kTab, true, 8}, {kTab, false, 8}, {227, false, 0}}},
      {"Alt+F4 is Command+Q",
       {226, kF4, -kF4, -226},
       {{226, true, 4}, {226, false, 0}, {227, true, 8}, {kQ, true, 8}, {kQ, false, 8}, {227, false, 0}}},
      {"Shift+Alt+F4 matches no row",
       {225, 226, kF4},
       {{225, true, 1}, {226, true, 5}, {kF4, true, 5}}},
      {"Shift+Alt+Tab keeps Shift while GUI replaces Alt",
       {225, 226, kTab, -kTab, -225, -226},
       {{225, true, 1}, {226, true, 5}, {226, false, 1}, {227, true, 9}, {kTab, true, 9}, {kTab, false, 9},
        {225, false, 8}, {227, false, 0}}},
      {"Ctrl+Left is Option+Left",
       {224, kLeft, -kLeft, -224},
       {{227, true, 8}, {227, false, 0}, {226, true, 4}, {kLeft, true, 4}, {kLeft, false, 4},
        {226, false, 0}}},
      {"Ctrl+Shift+Backspace matches no row",
       {224, 225, kBack},
       {{227, true, 8}, {225, true, 9}, {kBack, true, 9}}},
      {"right Alt counts as Alt for Alt+Tab",
       {230, kTab, -230},
       {{230, true, 4}, {230, false, 0}, {227, true, 8}, {kTab, true, 8}, {227, false, 0}}},
      {"a plain key after a translation brings the mapping back",
       {226, kTab, -kTab, kA},
       {{226, true, 4}, {226, false, 0}, {227, true, 8}, {kTab, true, 8}, {kTab, false, 8},
        {227, false, 0}, {226, true, 4}, {kA, true, 4}}},
      {"Shift pressed during a translation is held back",
       {226, kF4, 225},
       {{226, true, 4}, {226, false, 0}, {227, true, 8}, {kQ, true, 8}}},
      {"a repeat sends the same usage, no modifier events",
       {226, kF4, kF4, kF4},
       {{226, true, 4}, {226, false, 0}, {227, true, 8}, {kQ, true, 8}, {kQ, true, 8}, {kQ, true, 8}}},
      {"a release never pressed sends nothing", {-kA, -kF4}, {}},
  };
  // This table is about shortcuts mode with a Mac host only, where Ctrl is sent as 227 and Alt as
  // itself until a row matches.
  for (const Case& c : cases) {
    InputTranslator t = translator(KeyMapping::Shortcuts, HostPlatform::Other);
    EXPECT_EQ(play(t, c.steps), c.expected) << c.name;
  }
}

TEST(KeyMapping, GuiTapBecomesSearchOnAMacHost) {
  struct Case {
    std::string name;
    HostPlatform platform;
    KeyMapping mapping;
    // The press is at 1000, so this is the hold time plus 1000. Exactly 500 ms still counts as a
    // tap, 501 does not, and a release stamped earlier than the press counts as no time held.
    std::uint64_t release_at;
    bool key_between;
    bool fires;
  };
  const std::vector<Case> cases = {
      {"quick tap", HostPlatform::Other, KeyMapping::Shortcuts, 1100, false, true},
      {"500 ms", HostPlatform::Other, KeyMapping::Shortcuts, 1500, false, true},
      {"501 ms", HostPlatform::Other, KeyMapping::Shortcuts, 1501, false, false},
      {"clock went back", HostPlatform::Other, KeyMapping::Shortcuts, 900, false, true},
      {"key between", HostPlatform::Other, KeyMapping::Shortcuts, 1100, true, false},
      {"windows host", HostPlatform::Windows, KeyMapping::Shortcuts, 1100, false, false},
      {"position mode", HostPlatform::Other, KeyMapping::Position, 1100, false, false},
  };
  for (const Case& c : cases) {
    InputTranslator t = translator(c.mapping, c.platform);
    // The time has to be set before the key event it belongs to, because key_event takes no time
    // itself.
    t.set_now_ms(1000);
    std::vector<Ev> got = evs(t.key_event(227, true).events);
    if (c.key_between) {
      for (const Ev& e : play(t, {kA, -kA})) got.push_back(e);
    }
    t.set_now_ms(c.release_at);
    for (const Ev& e : evs(t.key_event(227, false).events)) got.push_back(e);

    // What the left GUI key is sent as: itself on a PC host, left Ctrl in shortcuts mode and left
    // Alt in position mode. The mask in the next line has to follow the same choice, 8, 2 or 4.
    const Usage gui_sent = c.platform != HostPlatform::Other ? 227 : c.mapping == KeyMapping::Shortcuts ? 224 : 226;
    const std::uint32_t mask = c.platform != HostPlatform::Other ? 8 : c.mapping == KeyMapping::Shortcuts ? 2 : 4;
    std::vector<Ev> expected = {{gui_sent, true, mask}};
    if (c.key_between) expected.insert(expected.end(), {{kA, true, mask}, {kA, false, mask}});
    expected.push_back({gui_sent, false, 0});
    // The search chord comes after the release of the GUI key's own mapping, so it starts with
    // nothing held and its masks are just 8 and 0.
    if (c.fires) expected.insert(expected.end(), {{227, true, 8}, {44, true, 8}, {44, false, 8}, {227, false, 0}});
    EXPECT_EQ(got, expected) << c.name;
  }
}

TEST(KeyMapping, GuiTapNeedsNothingElseHeld) {
  InputTranslator t = translator(KeyMapping::Shortcuts, HostPlatform::Other);
  // Shift held first: the GUI press is no lone press.
  play(t, {225, 227, -225});
  // Shift is up again by now, yet no search follows: whether a press can become a tap is settled
  // by what was held when it went down.
  EXPECT_EQ(play(t, {-227}), (std::vector<Ev>{{224, false, 0}}));
  // The other GUI key's release does not fire the first one's tap.
  t.key_event(227, true);
  // A second GUI key counts as another key in between, so neither its own release nor the later
  // one of the first key may send the search chord.
  t.key_event(231, true);
  t.key_event(231, false);
  EXPECT_EQ(play(t, {-227}), (std::vector<Ev>{{224, false, 0}}));
  // Right GUI alone taps as well.
  EXPECT_EQ(play(t, {231, -231}),
            (std::vector<Ev>{{228, true, 2}, {228, false, 0}, {227, true, 8}, {44, true, 8}, {44, false, 8},
                             {227, false, 0}}));
}

// Ctrl with Alt and one of the listed keys belongs to the client. The host may see the two
// modifiers but nothing of the third key, neither press, repeat nor release, or it would be left
// with half a keystroke.
TEST(KeyMapping, LocalShortcutsAreSwallowed) {
  const std::pair<Usage, LocalShortcut> keys[] = {
      {9, LocalShortcut::FullScreen}, {16, LocalShortcut::CaptureMouse}, {14, LocalShortcut::SystemKeys},
      {7, LocalShortcut::Displays},   {22, LocalShortcut::Statistics},   {20, LocalShortcut::Disconnect},
      {26, LocalShortcut::PutAway},   {15, LocalShortcut::Windows},      {79, LocalShortcut::RightArrow},
      {80, LocalShortcut::LeftArrow},
  };
  for (HostPlatform platform : {HostPlatform::Windows, HostPlatform::Other}) {
    for (const auto& [usage, code] : keys) {
      InputTranslator t = translator(KeyMapping::Shortcuts, platform);
      // Sides may be mixed, as here, with one exception: left Ctrl with right Alt is what AltGr
      // produces on many layouts, and it has to keep typing characters.
      play(t, {228, 226});  // right Ctrl and left Alt
      KeyResult press = t.key_event(usage, true);
      EXPECT_EQ(press.shortcut, code) << usage;
      EXPECT_TRUE(press.events.empty());
      // The keyboard repeats a held key. If each repeat reported the shortcut again, full screen
      // would flip back and forth for as long as the key is down.
      KeyResult repeat = t.key_event(usage, true);
      EXPECT_FALSE(repeat.shortcut);
      EXPECT_TRUE(repeat.events.empty());
      EXPECT_TRUE(t.key_event(usage, false).events.empty());
      // Once released it is a shortcut again.
      EXPECT_EQ(t.key_event(usage, true).shortcut, code);
    }
  }
  // Not shortcuts: AltGr (left Ctrl with right Alt), extra Shift or GUI, another key.
  const std::pair<std::vector<int>, Usage> ordinary[] = {
      {{224, 230}, 9}, {{224, 226, 225}, 9}, {{224, 226, 227}, 16}, {{224, 226}, kA}, {{226}, 9}};
  // One wrong modifier is enough to make the key an ordinary one, which on a PC host goes out as a
  // single press with its own usage.
  for (const auto& [mods, usage] : ordinary) {
    InputTranslator t = translator(KeyMapping::Shortcuts, HostPlatform::Windows);
    play(t, mods);
    KeyResult r = t.key_event(usage, true);
    EXPECT_FALSE(r.shortcut) << usage;
    ASSERT_EQ(r.events.size(), 1u);
    EXPECT_EQ(r.events[0].usage, usage);
  }
}

TEST(KeyMapping, ReleaseAllLetsGoOfKeysThenModifiers) {
  InputTranslator t = translator(KeyMapping::Shortcuts, HostPlatform::Windows);
  play(t, {225, kZ, kA});
  // Keys go first and still carry Shift's mask 1; Shift goes last with 0. The other way round the
  // host would see A and Z held for a moment without Shift.
  EXPECT_EQ(evs(t.release_all()), (std::vector<Ev>{{kA, false, 1}, {kZ, false, 1}, {225, false, 0}}));
  EXPECT_EQ(t.host_mods(), 0);
  EXPECT_TRUE(t.release_all().empty());
  // Released keys are gone: their later release sends nothing, and modifiers start afresh.
  EXPECT_TRUE(play(t, {-kA, -225}).empty());

  // A translated key releases the usage sent for it; swallowed keys are forgotten.
  InputTranslator mac = translator(KeyMapping::Shortcuts, HostPlatform::Other);
  // With Ctrl and Alt held, key 9 is swallowed as a shortcut. Ctrl is then let go, so F4 meets Alt
  // alone and goes out as Q under 227, and that is what must be released: Q and 227, not F4 and
  // Alt, and nothing for key 9.
  play(mac, {224, 226});
  EXPECT_TRUE(mac.key_event(9, true).shortcut);
  play(mac, {-224, kF4});
  EXPECT_EQ(evs(mac.release_all()), (std::vector<Ev>{{kQ, false, 8}, {227, false, 0}}));
  // If the swallowed mark had survived, this press would be taken for a repeat and give nothing;
  // mask 0 shows that the modifiers are forgotten as well.
  EXPECT_EQ(play(mac, {9}), (std::vector<Ev>{{9, true, 0}}));
}

// A PC host opens its menu on a bare tap of GUI, while any other host gets GUI with Space. The
// choice depends on the host alone, so the literal mapping gives the chord too.
TEST(KeyMapping, TapMetaAndMetaSpace) {
  InputTranslator pc = translator(KeyMapping::Shortcuts, HostPlatform::Windows);
  EXPECT_EQ(evs(pc.tap_meta()), (std::vector<Ev>{{227, true, 8}, {227, false, 0}}));
  // Shift stays held from here on, so the masks of the next taps start from 1: GUI makes it 9 and
  // its release returns it to 1, not to 0.
  play(pc, {225});
  EXPECT_EQ(evs(pc.tap_meta()), (std::vector<Ev>{{227, true, 9}, {227, false, 1}}));
  const std::vector<Ev> search = {{227, true, 8}, {44, true, 8}, {44, false, 8}, {227, false, 0}};
  EXPECT_EQ(evs(pc.meta_space_tap()), (std::vector<Ev>{{227, true, 9}, {44, true, 9}, {44, false, 9}, {227, false, 1}}));
  InputTranslator mac = translator(KeyMapping::Literal, HostPlatform::Other);
  EXPECT_EQ(evs(mac.tap_meta()), search);
  // Before any welcome the host counts as not a PC.
  InputTranslator fresh(KeyMapping::Shortcuts);
  EXPECT_TRUE(fresh.translates());
  EXPECT_EQ(evs(fresh.tap_meta()), search);
}

TEST(KeyMapping, WelcomeAndNewMappingForgetEverything) {
  // There is no configure yet, so the host counts as a Mac and position mode sends Alt as 227.
  InputTranslator t(KeyMapping::Position);
  EXPECT_EQ(play(t, {226, kA}), (std::vector<Ev>{{227, true, 8}, {kA, true, 8}}));
  // Key A and Alt are still down at this point. A new welcome drops them without sending anything,
  // so the release of A that follows is one of a key never pressed.
  t.configure(caps_for(HostPlatform::Windows));
  EXPECT_FALSE(t.translates());
  EXPECT_EQ(t.modifiers(), 0u);
  EXPECT_TRUE(play(t, {-kA}).empty());
  EXPECT_EQ(play(t, {226}), (std::vector<Ev>{{226, true, 4}}));

  InputTranslator mac = translator(KeyMapping::Literal, HostPlatform::Other);
  play(mac, {224});
  // Ctrl is still held when the mapping changes. The reset forgets it, so the next press counts as
  // a new one and goes out under the new mapping as 227.
  EXPECT_TRUE(mac.reset_keys(KeyMapping::Shortcuts));
  EXPECT_EQ(mac.key_mapping(), KeyMapping::Shortcuts);
  EXPECT_EQ(play(mac, {224}), (std::vector<Ev>{{227, true, 8}}));
  // A later welcome keeps the new mapping.
  mac.configure(caps_for(HostPlatform::Other));
  EXPECT_EQ(play(mac, {224}), (std::vector<Ev>{{227, true, 8}}));
  InputTranslator pc = translator(KeyMapping::Shortcuts, HostPlatform::Linux);
  // The answer is false on a PC host even though the mapping is another one, since no mapping
  // changes what such a host is sent.
  EXPECT_FALSE(pc.reset_keys(KeyMapping::Position));
}

// ---- Wheel, motion and buttons ---------------------------------------------------------------

using Opt = std::optional<PointerEvent>;

// One line is 120 units and only whole units are sent, the rest being kept. A step of 0.005 is
// 0.6: nothing goes out, then 1.2 sends 1 and keeps 0.2, then 0.8 sends nothing, then 1.4 sends 1.
TEST(Wheel, NotchesCarryTheirFractions) {
  struct Step {
    float dx, dy;
    Opt expected;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  // 400 lines are 48000 units: 32767 go at once and 15233 with the next step. A step with any part
  // not finite is dropped whole, so the 1 beside the infinity adds nothing, and the 0.6 from
  // before still makes 1.2 with the last step.
  const std::vector<Case> cases = {
      {"one line", {{0, 1, Wheel{0, 120}}}},
      {"a quarter line", {{0, 0.25f, Wheel{0, 30}}}},
      {"small steps add up", {{0, 0.005f, {}}, {0, 0.005f, Wheel{0, 1}}, {0, 0.005f, {}}, {0, 0.005f, Wheel{0, 1}}}},
      {"horizontal is turned round", {{1, 0, Wheel{-120, 0}}, {-0.5f, 0, Wheel{60, 0}}}},
      {"down is negative", {{0, -1, Wheel{0, -120}}, {0, -0.005f, {}}, {0, -0.005f, Wheel{0, -1}}}},
      // The rest past 16 bits comes out with the next step, even one of nothing.
      {"beyond 16 bits", {{0, 400, Wheel{0, 32767}}, {0, 0, Wheel{0, 15233}}, {0, 0, {}}}},
      {"beyond 16 bits downwards", {{0, -300, Wheel{0, -32768}}, {0, 0, Wheel{0, -3232}}}},
      {"non-finite input leaves the rest alone",
       {{0, 0.005f, {}}, {NAN, 0, {}}, {0, INFINITY, {}}, {-INFINITY, 1, {}}, {0, 0.005f, Wheel{0, 1}}}},
  };
  for (const Case& c : cases) {
    // The steps of a case share one translator, as the kept rest is what they are about; the next
    // case must start without it.
    InputTranslator t = translator(KeyMapping::Shortcuts, HostPlatform::Windows);
    int i = 0;
    for (const Step& s : c.steps) {
      EXPECT_EQ(t.scroll(s.dx, s.dy), s.expected) << c.name << " step " << i;
      ++i;
    }
  }
}

// The rest is fed again on every call, so an enormous (finite) step must never make it
// infinite or NaN: the steps stay whole and saturate, and the other direction still works.
TEST(Wheel, HugeStepsSaturateWithoutBreakingTheRest) {
  InputTranslator t = translator(KeyMapping::Shortcuts, HostPlatform::Windows);
  // The horizontal direction is turned round, so the same large input ends at -32768 across and
  // 32767 down the other axis.
  EXPECT_EQ(t.scroll(FLT_MAX, FLT_MAX), Opt(Wheel{-32768, 32767}));
  EXPECT_EQ(t.scroll(FLT_MAX, FLT_MAX), Opt(Wheel{-32768, 32767}));
  EXPECT_EQ(t.scroll(0, 0), Opt(Wheel{-32768, 32767}));
  EXPECT_EQ(t.scroll(-FLT_MAX, -FLT_MAX), Opt(Wheel{32767, -32768}));

  InputTranslator motion = translator(KeyMapping::Shortcuts, HostPlatform::Windows);
  // Relative motion gives nothing unless the pointer is captured, so this has to come before the
  // first move.
  motion.set_captured(true);
  EXPECT_EQ(motion.relative_move(FLT_MAX, -FLT_MAX), Opt(PointerDelta{32767, -32768}));
  EXPECT_EQ(motion.relative_move(FLT_MAX, -FLT_MAX), Opt(PointerDelta{32767, -32768}));
  EXPECT_EQ(motion.relative_move(-FLT_MAX, FLT_MAX), Opt{});  // the saturated rest is spent
  EXPECT_EQ(motion.relative_move(-FLT_MAX, FLT_MAX), Opt(PointerDelta{-32768, 32767}));
}

TEST(Wheel, SmoothScrollingForHostsWithoutTheMouse) {
  // Without the host's mouse a step goes out at once as a distance and no rest is kept: 80 for
  // each line on Windows and Linux, 40 on any other host. The horizontal sign stays as it came, so
  // -0.5 gives -40. A step of nothing, or a result that is not finite, sends nothing.
  const std::tuple<HostPlatform, float, float, Opt> cases[] = {
      {HostPlatform::Linux, 0, 1, Scroll{0, 80, 0, 0}},
      {HostPlatform::Windows, -0.5f, 2, Scroll{-40, 160, 0, 0}},
      {HostPlatform::Other, 0, 1, Scroll{0, 40, 0, 0}},
      {HostPlatform::Other, -0.25f, 0.125f, Scroll{-10, 5, 0, 0}},
      {HostPlatform::Linux, 0, 0, {}},
      {HostPlatform::Linux, NAN, 1, {}},
      // 80 times this is beyond a float: it would reach the host as infinity.
      {HostPlatform::Linux, 0, FLT_MAX, {}},
  };
  for (const auto& [platform, dx, dy, expected] : cases) {
    InputTranslator t(KeyMapping::Shortcuts);
    // The mouse capability stays at its default, off, and that is what selects smooth scrolling
    // here.
    HostCaps caps;
    caps.platform = platform;
    t.configure(caps);
    EXPECT_EQ(t.scroll(dx, dy), expected) << static_cast<int>(platform) << " " << dx << "," << dy;
  }
}

TEST(Motion, RawMotionOnlyWhileCaptured) {
  InputTranslator t = translator(KeyMapping::Shortcuts, HostPlatform::Windows);
  EXPECT_EQ(t.relative_move(5, 5), Opt{});
  t.set_captured(true);
  EXPECT_EQ(t.relative_move(0.4f, 0), Opt{});
  EXPECT_EQ(t.relative_move(0.4f, 0), Opt{});
  EXPECT_EQ(t.relative_move(0.4f, 0), Opt(PointerDelta{1, 0}));  // 0.2 kept
  EXPECT_EQ(t.relative_move(0.7f, 0), Opt{});
  EXPECT_EQ(t.relative_move(0.15f, 0), Opt(PointerDelta{1, 0}));
  // The rest across is 0.05, so -1.5 makes -1.45: -1 is sent and -0.45 kept, which with the next
  // -0.6 reaches -1.05. Down, 2.5 sends 2 and keeps 0.5, and 0.6 more makes 1.1.
  EXPECT_EQ(t.relative_move(-1.5f, 2.5f), Opt(PointerDelta{-1, 2}));  // truncated toward zero
  EXPECT_EQ(t.relative_move(-0.6f, 0.6f), Opt(PointerDelta{-1, 1}));
  EXPECT_EQ(t.relative_move(NAN, 1), Opt{});
  EXPECT_EQ(t.relative_move(40000, -40000), Opt(PointerDelta{32767, -32768}));

  // Without the host's "mouse" the motion goes as it came.
  InputTranslator plain(KeyMapping::Shortcuts);
  // Default capabilities have no mouse, so fractions pass through unrounded and nothing is carried
  // over; a move of exactly zero is still left out.
  plain.configure(HostCaps{});
  plain.set_captured(true);
  EXPECT_EQ(plain.relative_move(0.4f, -0.25f), Opt(PointerMove{0.4f, -0.25f}));
  EXPECT_EQ(plain.relative_move(0, 0), Opt{});
  // A welcome frees the pointer.
  plain.configure(HostCaps{});
  // Whoever captures the pointer has to set it again after each welcome, or the motion that
  // follows is lost, as the next line shows.
  EXPECT_FALSE(plain.captured());
  EXPECT_EQ(plain.relative_move(1, 1), Opt{});
}

// One button event at a point of the window and a time in milliseconds. The window point only
// serves to measure how far apart two clicks are; an empty expected list means the event is not
// passed on.
struct Press {
  MouseButton button;
  bool down;
  float wx, wy;
  std::uint64_t at;
  std::vector<PointerEvent> expected;
};

// The pair sent for a button while the pointer is free: first the position in the picture, so the
// host's pointer is in place before the click lands.
std::vector<PointerEvent> at(double x, double y, MouseButton b, bool down, std::uint64_t count) {
  return {Position{x, y}, ButtonChange{b, down, count}};
}

// All presses go through one translator, since a click count depends on the press before it. The
// position in the picture stays at 0.5, 0.25, which shows that distance is taken from the window
// point.
void run_presses(InputTranslator& t, const std::string& name, const std::vector<Press>& presses) {
  int i = 0;
  for (const Press& p : presses) {
    EXPECT_EQ(t.press_button(p.button, p.down, p.wx, p.wy, 0.5, 0.25, true, p.at), p.expected)
        << name << " press " << i;
    ++i;
  }
}

TEST(Buttons, ClicksCountWithinTimeAndDistance) {
  constexpr auto L = MouseButton::Left;
  constexpr auto R = MouseButton::Right;
  struct Case {
    std::string name;
    std::vector<Press> presses;
  };
  // Time and distance run from press to press, and both limits are exclusive. From 10,10 to 13,13
  // is about 4.2 points and counts on, to 13,14 it is exactly 5 and starts anew. 1799 is 499 ms
  // after the press at 1300 and makes a third click, while 1500 after 1000 is a full 500 ms and
  // gives 1. One count is kept for the last button pressed, so a release of another button reports
  // 1.
  const std::vector<Case> cases = {
      {"double click",
       {{L, true, 10, 10, 1000, at(0.5, 0.25, L, true, 1)}, {L, false, 10, 10, 1050, at(0.5, 0.25, L, false, 1)},
        {L, true, 13, 13, 1300, at(0.5, 0.25, L, true, 2)}, {L, false, 13, 13, 1350, at(0.5, 0.25, L, false, 2)},
        {L, true, 13, 13, 1799, at(0.5, 0.25, L, true, 3)}}},
      {"500 ms later is a new click",
       {{L, true, 10, 10, 1000, at(0.5, 0.25, L, true, 1)}, {L, false, 10, 10, 1010, at(0.5, 0.25, L, false, 1)},
        {L, true, 10, 10, 1500, at(0.5, 0.25, L, true, 1)}}},
      {"5 points away is a new click",
       {{L, true, 10, 10, 1000, at(0.5, 0.25, L, true, 1)}, {L, false, 10, 10, 1010, at(0.5, 0.25, L, false, 1)},
        {L, true, 13, 14, 1100, at(0.5, 0.25, L, true, 1)}}},
      {"another button is a new click",
       {{L, true, 10, 10, 1000, at(0.5, 0.25, L, true, 1)}, {L, false, 10, 10, 1010, at(0.5, 0.25, L, false, 1)},
        {R, true, 10, 10, 1100, at(0.5, 0.25, R, true, 1)}, {R, false, 10, 10, 1110, at(0.5, 0.25, R, false, 1)},
        {L, true, 10, 10, 1200, at(0.5, 0.25, L, true, 1)}}},
      {"a clock that went back counts as no time",
       {{L, true, 10, 10, 1000, at(0.5, 0.25, L, true, 1)}, {L, false, 10, 10, 1010, at(0.5, 0.25, L, false, 1)},
        {L, true, 10, 10, 400, at(0.5, 0.25, L, true, 2)}}},
      {"a held button's second press and an unheld release give nothing",
       {{L, true, 10, 10, 1000, at(0.5, 0.25, L, true, 1)}, {L, true, 10, 10, 1001, {}},
        {R, false, 10, 10, 1002, {}}, {L, false, 10, 10, 1003, at(0.5, 0.25, L, false, 1)},
        {L, false, 10, 10, 1004, {}}}},
      {"a release after another button's press reports 1",
       {{L, true, 10, 10, 1000, at(0.5, 0.25, L, true, 1)}, {L, false, 10, 10, 1010, at(0.5, 0.25, L, false, 1)},
        {L, true, 10, 10, 1100, at(0.5, 0.25, L, true, 2)}, {R, true, 10, 10, 1150, at(0.5, 0.25, R, true, 1)},
        {L, false, 10, 10, 1200, at(0.5, 0.25, L, false, 1)}}},
  };
  for (const Case& c : cases) {
    InputTranslator t = translator(KeyMapping::Shortcuts, HostPlatform::Windows);
    run_presses(t, c.name, c.presses);
  }
}

// A press counts when the pointer is over the picture or captured. Back and Forward need the
// host's mouse capability on top of that, while Left and Middle do without it.
TEST(Buttons, WhichPressesCount) {
  struct Case {
    std::string name;
    MouseButton button;
    bool over_picture;
    bool captured;
    bool host_mouse;
    bool counts;
  };
  const std::vector<Case> cases = {
      {"left over the picture", MouseButton::Left, true, false, false, true},
      {"middle while captured", MouseButton::Middle, false, true, false, true},
      {"right off the picture", MouseButton::Right, false, false, true, false},
      {"back without the host's mouse", MouseButton::Back, true, false, false, false},
      {"back with the host's mouse", MouseButton::Back, true, false, true, true},
      {"forward captured with the host's mouse", MouseButton::Forward, false, true, true, true},
      {"forward off the picture", MouseButton::Forward, false, false, true, false},
  };
  for (const Case& c : cases) {
    InputTranslator t(KeyMapping::Shortcuts);
    HostCaps caps;
    caps.mouse = c.host_mouse;
    t.configure(caps);
    t.set_captured(c.captured);
    const auto got = t.press_button(c.button, true, 1, 1, 0.5, 0.5, c.over_picture, 10);
    EXPECT_EQ(!got.empty(), c.counts) << c.name;
    // A press that does not count must not be remembered as held, or its release would be sent to
    // a host that never saw the button go down.
    EXPECT_EQ(t.held_buttons().size(), c.counts ? 1u : 0u) << c.name;
    // The release of a counted press always goes, wherever the pointer is.
    EXPECT_EQ(t.press_button(c.button, false, 1, 1, 0.5, 0.5, false, 20).empty(), !c.counts) << c.name;
  }
}

TEST(Buttons, PositionGoesFirstOnlyWhenNotCaptured) {
  InputTranslator t = translator(KeyMapping::Shortcuts, HostPlatform::Windows);
  // Positions are held within 0 to 1 before they go out, so 1.5 becomes 1 and -0.2 becomes 0; NaN,
  // in the release below, becomes 0 too.
  EXPECT_EQ(t.press_button(MouseButton::Left, true, 0, 0, 1.5, -0.2, true, 0),
            at(1.0, 0.0, MouseButton::Left, true, 1));
  EXPECT_EQ(t.press_button(MouseButton::Left, false, 0, 0, NAN, 0.75, true, 0),
            at(0.0, 0.75, MouseButton::Left, false, 1));
  // The next press is 100 ms after the first but more than 140 points away. With a free pointer
  // that would be a new click; while captured the window point has no meaning, so the count goes
  // on to 2.
  t.set_captured(true);
  // Captured: no position, and distance does not break a double click.
  EXPECT_EQ(t.press_button(MouseButton::Left, true, 100, 100, 0.5, 0.5, false, 100),
            (std::vector<PointerEvent>{ButtonChange{MouseButton::Left, true, 2}}));
}

TEST(Buttons, HeldButtonsAreReleasedOnceInPressOrder) {
  InputTranslator t = translator(KeyMapping::Shortcuts, HostPlatform::Windows);
  // The order is neither left to right nor by name, so only a list kept in the order of the
  // presses can match.
  for (MouseButton b : {MouseButton::Right, MouseButton::Back, MouseButton::Left})
    t.press_button(b, true, 0, 0, 0.5, 0.5, true, 0);
  // Taking the buttons also empties the list, so they cannot be released twice: a release that
  // arrives later from the window finds nothing held and gives nothing.
  const std::vector<MouseButton> held = t.take_held_buttons();
  EXPECT_EQ(held, (std::vector<MouseButton>{MouseButton::Right, MouseButton::Back, MouseButton::Left}));
  EXPECT_EQ(release_buttons(held), (std::vector<PointerEvent>{ButtonChange{MouseButton::Right, false, 1},
                                                              ButtonChange{MouseButton::Back, false, 1},
                                                              ButtonChange{MouseButton::Left, false, 1}}));
  EXPECT_TRUE(t.held_buttons().empty());
  EXPECT_TRUE(t.press_button(MouseButton::Right, false, 0, 0, 0.5, 0.5, true, 0).empty());

  // A welcome forgets held buttons and the last click.
  t.press_button(MouseButton::Left, true, 0, 0, 0.5, 0.5, true, 10);
  // The last click was 10 ms before the next press and in the same place. If it were remembered,
  // the count below would be 2.
  t.configure(caps_for(HostPlatform::Windows));
  EXPECT_TRUE(t.held_buttons().empty());
  EXPECT_EQ(t.press_button(MouseButton::Left, true, 0, 0, 0.5, 0.5, true, 20), at(0.5, 0.5, MouseButton::Left, true, 1));
}

TEST(Wheel, WelcomeDropsCarriedFractions) {
  InputTranslator t = translator(KeyMapping::Shortcuts, HostPlatform::Windows);
  t.set_captured(true);
  EXPECT_EQ(t.scroll(0, 0.005f), Opt{});
  EXPECT_EQ(t.relative_move(0.6f, 0), Opt{});
  t.configure(caps_for(HostPlatform::Windows));
  // The welcome has also ended the capture. Without setting it again the move below would give
  // nothing for that reason alone and prove nothing about the rest.
  t.set_captured(true);
  // Had the first 0.6 of a unit been kept, this step would make 1.2 and send 1. The motion in the
  // next line works with the same numbers.
  EXPECT_EQ(t.scroll(0, 0.005f), Opt{});
  EXPECT_EQ(t.relative_move(0.6f, 0), Opt{});
}

// ---- Pressed-key checks -----------------------------------------------------------------------

// A key event as the window layer records it for a frame.
struct FrameKey {
  // The key is a full int and can be negative or above 255, unlike the single bytes it is compared
  // with.
  int key;
  bool pressed;
  bool repeat;
};

// The first key goes into the lowest byte. Each byte is widened to 64 bits before the shift,
// because an int cannot be shifted by 32.
constexpr std::uint64_t pack(std::uint8_t k0, std::uint8_t k1, std::uint8_t k2, std::uint8_t k3, std::uint8_t k4) {
  return std::uint64_t{k0} | std::uint64_t{k1} << 8 | std::uint64_t{k2} << 16 | std::uint64_t{k3} << 24 |
         std::uint64_t{k4} << 32;
}

// Question and answer share one layout: byte n of the answer is 1 when the key in byte n of the
// question was pressed or repeated in the frame, and 0 otherwise.
TEST(KeysPressed, OneByteAnswerPerAskedKey) {
  // Key 68 sits in bytes 0 and 2, so one press of it has to answer 0x10001; 83 in byte 1 answers
  // 0x100.
  const std::uint64_t keys = pack(68, 83, 68, 70, 77);
  struct Case {
    const char* what;
    std::vector<FrameKey> events;
    std::uint64_t answer;
  };
  // 68 + 256 = 324 and -188 both have 68 as their low byte, so comparing only that byte would
  // report a key nobody pressed.
  const Case cases[] = {
      {"no events", {}, 0},
      {"a press of a key asked twice answers in both bytes", {{68, true, false}}, 0x0000000000010001},
      {"repeats count, releases do not", {{83, true, true}, {70, false, false}}, 0x0000000000000100},
      {"every asked key", {{77, true, false}, {70, true, false}, {83, true, false}, {68, true, false}}, 0x0000000101010101},
      {"other keys, and codes past a byte that share its low bits", {{69, true, false}, {68 + 256, true, false}, {-188, true, false}}, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(keys_pressed(keys, c.events), c.answer) << c.what;
  // The three high bytes of the question are not keys.
  EXPECT_EQ(keys_pressed(keys | 0x5800000000000000, std::vector<FrameKey>{{0x58, true, false}}), 0u);
}

}  // namespace
}  // namespace varopane::client::book::input
