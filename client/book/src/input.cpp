// Key, modifier, wheel, motion and button translation of the client's input into the host's
// terms, and the key code tables that feed it.
#include "client/book/input.h"

#include <algorithm>
#include <array>
#include <cfloat>
#include <climits>
#include <cmath>
#include <string_view>
#include <utility>

namespace varopane::client::book::input {

namespace {

// ---- Scan code set 1 -> usage ----------------------------------------------------------------

// Plain make codes 0x00..0x7F; 0 marks a code without a usage. 0x2B is Backslash (49), never
// Non-US Hash, which shares the code.
constexpr std::array<Usage, 0x80> kPlainCodes = [] {
  std::array<Usage, 0x80> t{};
  const std::pair<std::uint8_t, Usage> pairs[] = {
      {0x01, 41},  {0x02, 30},  {0x03, 31},  {0x04, 32},  {0x05, 33},  {0x06, 34},  {0x07, 35},
      {0x08, 36},  {0x09, 37},  {0x0A, 38},  {0x0B, 39},  {0x0C, 45},  {0x0D, 46},  {0x0E, 42},
      {0x0F, 43},  {0x10, 20},  {0x11, 26},  {0x12, 8},   {0x13, 21},  {0x14, 23},  {0x15, 28},
      {0x16, 24},  {0x17, 12},  {0x18, 18},  {0x19, 19},  {0x1A, 47},  {0x1B, 48},  {0x1C, 40},
      {0x1D, 224}, {0x1E, 4},   {0x1F, 22},  {0x20, 7},   {0x21, 9},   {0x22, 10},  {0x23, 11},
      {0x24, 13},  {0x25, 14},  {0x26, 15},  {0x27, 51},  {0x28, 52},  {0x29, 53},  {0x2A, 225},
      {0x2B, 49},  {0x2C, 29},  {0x2D, 27},  {0x2E, 6},   {0x2F, 25},  {0x30, 5},   {0x31, 17},
      {0x32, 16},  {0x33, 54},  {0x34, 55},  {0x35, 56},  {0x36, 229}, {0x37, 85},  {0x38, 226},
      {0x39, 44},  {0x3A, 57},  {0x3B, 58},  {0x3C, 59},  {0x3D, 60},  {0x3E, 61},  {0x3F, 62},
      {0x40, 63},  {0x41, 64},  {0x42, 65},  {0x43, 66},  {0x44, 67},  {0x45, 83},  {0x46, 71},
      {0x47, 95},  {0x48, 96},  {0x49, 97},  {0x4A, 86},  {0x4B, 92},  {0x4C, 93},  {0x4D, 94},
      {0x4E, 87},  {0x4F, 89},  {0x50, 90},  {0x51, 91},  {0x52, 98},  {0x53, 99},  {0x56, 100},
      {0x57, 68},  {0x58, 69},  {0x64, 104}, {0x65, 105}, {0x66, 106}, {0x67, 107}, {0x68, 108},
      {0x69, 109}, {0x6A, 110}, {0x6B, 111}, {0x6C, 112}, {0x6D, 113}, {0x6E, 114}, {0x76, 115},
      {0x73, 135}, {0x70, 136}, {0x7D, 137}, {0x79, 138}, {0x7B, 139},
  };
  // Runs at compile time, so a pair with a code of 0x80 or more stops the build instead of writing
  // past the table.
  for (const auto& [code, usage] : pairs) t[code] = usage;
  return t;
}();

// E0-prefixed make codes. 0x45 is how Windows reports Num Lock, which is plain 0x45 on the wire
// of the keyboard; the media, browser and power keys have no usage here.
constexpr std::pair<std::uint8_t, Usage> kExtendedCodes[] = {
    {0x1C, 88},  {0x1D, 228}, {0x35, 84}, {0x37, 70}, {0x38, 230}, {0x45, 83}, {0x47, 74},
    {0x48, 82},  {0x49, 75},  {0x4B, 80}, {0x4D, 79}, {0x4F, 77},  {0x50, 81}, {0x51, 78},
    {0x52, 73},  {0x53, 76},  {0x5B, 227}, {0x5C, 231}, {0x5D, 101},
};

// ---- Shortcut tables --------------------------------------------------------------------------

constexpr std::uint8_t kFoldCtrl = 1;
constexpr std::uint8_t kFoldShift = 2;
// The fold has a fourth bit, 8, for the Windows or Command key. It has no name here and is set in
// fold_modifiers.
constexpr std::uint8_t kFoldAlt = 4;

// Turns a modifier's usage into its bit of the modifier byte: kLeftCtrl gives 1, and a right-hand
// key sits four bits above its left twin. The argument must be one of the eight modifiers, or the
// bit falls outside the byte.
constexpr std::uint8_t bit_of(Usage modifier) { return static_cast<std::uint8_t>(1u << (modifier - kLeftCtrl)); }
constexpr std::uint8_t kShiftBits = bit_of(kLeftShift) | bit_of(kRightShift);

// Shortcuts of a PC that a Mac spells with other modifiers ("shortcuts" mode only).
struct ShortcutRow {
  Usage key;
  std::uint8_t with;  // fold mask held, Shift not counted
  bool with_shift;    // the row also applies while Shift is held
  // Key pressed on the host in place of `key`. key_press records it in pressed_, so repeats and
  // the release name it too.
  Usage sent;
  std::uint8_t forced;  // modifier byte held on the host meanwhile
};
// A row needs the exact fold apart from Shift. Ctrl+Left has fold 1 and matches, but with the
// Windows key also held the fold is 9 and the key goes out untranslated.
constexpr ShortcutRow kShortcutRows[] = {
    {43, kFoldAlt, true, 43, bit_of(kLeftGui)},    // Alt+Tab: Command+Tab
    {61, kFoldAlt, false, 20, bit_of(kLeftGui)},   // Alt+F4: Command+Q
    {80, kFoldCtrl, true, 80, bit_of(kLeftAlt)},   // Ctrl+Left: Option+Left (word left)
    {79, kFoldCtrl, true, 79, bit_of(kLeftAlt)},   // Ctrl+Right: Option+Right
    {42, kFoldCtrl, false, 42, bit_of(kLeftAlt)},  // Ctrl+Backspace: Option+Backspace
    {76, kFoldCtrl, false, 76, bit_of(kLeftAlt)},  // Ctrl+Delete: Option+Delete
};

// The window's own Ctrl+Alt shortcuts, by usage.
constexpr std::pair<Usage, LocalShortcut> kLocalShortcuts[] = {
    {9, LocalShortcut::FullScreen},  {16, LocalShortcut::CaptureMouse}, {14, LocalShortcut::SystemKeys},
    {7, LocalShortcut::Displays},    {22, LocalShortcut::Statistics},   {20, LocalShortcut::Disconnect},
    {26, LocalShortcut::PutAway},    {15, LocalShortcut::Windows},      {79, LocalShortcut::RightArrow},
    {80, LocalShortcut::LeftArrow},
};

// Swaps the two modifier bits of a pair on both sides.
std::uint8_t swap_bits(std::uint8_t mods, unsigned a, unsigned b) {
  // Both bits are read before either is cleared, so a pair with both held stays held. Swapping
  // bits 0 and 3 turns 0x01 into 0x08 and leaves 0x09 as it is.
  const std::uint8_t mask = static_cast<std::uint8_t>((1u << a) | (1u << b));
  const bool has_a = mods & (1u << a);
  const bool has_b = mods & (1u << b);
  mods &= static_cast<std::uint8_t>(~mask);
  if (has_a) mods |= static_cast<std::uint8_t>(1u << b);
  if (has_b) mods |= static_cast<std::uint8_t>(1u << a);
  return mods;
}

// The modifiers a Mac host gets for those held on a PC keyboard.
std::uint8_t map_modifiers(std::uint8_t mods, KeyMapping mode) {
  switch (mode) {
    case KeyMapping::Shortcuts:  // Ctrl is Command
      // Bits 0 and 3 are left Ctrl and left GUI, 4 and 7 the right-hand pair. The swap works both
      // ways, so the Windows key reaches the Mac as Control.
      return swap_bits(swap_bits(mods, 0, 3), 4, 7);
    case KeyMapping::Position:  // the key beside Space stays the key beside Space
      // Here Alt and GUI change places, bits 2 and 3 on the left and 6 and 7 on the right, while
      // Ctrl stays Control.
      return swap_bits(swap_bits(mods, 2, 3), 6, 7);
    case KeyMapping::Literal:
      break;
  }
  return mods;
}

// ---- Pointer arithmetic -----------------------------------------------------------------------

// A carried total split into a whole step for the wire and the fraction kept. The total is
// computed in double so that no finite input overflows before it is clamped; the rest is kept
// within float range so it never turns infinite (and a later total never NaN).
struct Split {
  std::int16_t step;
  float rest;
};
// Truncation goes toward zero, so -0.5 gives step 0 and rest -0.5. What the clamp cuts off stays
// in the rest: 40000 gives step 32767 and rest 7233, which goes out with the next event.
Split split(double total) {
  const double whole = std::clamp(std::trunc(total), -32768.0, 32767.0);
  const double rest = std::clamp(total - whole, -static_cast<double>(FLT_MAX), static_cast<double>(FLT_MAX));
  return {static_cast<std::int16_t>(whole), static_cast<float>(rest)};
}

// NaN is tested first because std::clamp would hand it back unchanged.
double clamp_fraction(double f) { return std::isnan(f) ? 0.0 : std::clamp(f, 0.0, 1.0); }

}  // namespace

// The same code can mean different keys with and without the E0 prefix: 0x1C is Enter (40) when
// plain and keypad Enter (88) when extended.
std::optional<Usage> scan_code_to_usage(std::uint16_t code, bool extended) {
  if (extended) {
    for (const auto& [c, usage] : kExtendedCodes)
      if (c == code) return usage;
    return std::nullopt;
  }
  // The size test has to come first, since a 16-bit code can lie far beyond the 128 entries.
  if (code >= kPlainCodes.size() || kPlainCodes[code] == 0) return std::nullopt;
  return kPlainCodes[code];
}

// Merges the left and right key of each kind into one wire bit, so the side is lost. Code that
// needs the side has to look at the modifier byte itself.
std::uint32_t modifier_mask(std::uint8_t mods) {
  const auto either = [mods](Usage left) {
    return (mods & (bit_of(left) | bit_of(static_cast<Usage>(left + 4)))) != 0;
  };
  std::uint32_t mask = 0;
  if (either(kLeftShift)) mask |= varoproto::modifier::kShift;
  if (either(kLeftCtrl)) mask |= varoproto::modifier::kCtrl;
  if (either(kLeftAlt)) mask |= varoproto::modifier::kAlt;
  if (either(kLeftGui)) mask |= varoproto::modifier::kMeta;
  return mask;
}

// Built on modifier_mask, so either side counts the same: Ctrl+Alt folds to 1 + 4 = 5 whichever
// keys are held. That lets the shortcut tables list each combination once.
std::uint8_t fold_modifiers(std::uint8_t mods) {
  const std::uint32_t wire = modifier_mask(mods);
  std::uint8_t fold = 0;
  if (wire & varoproto::modifier::kCtrl) fold |= kFoldCtrl;
  if (wire & varoproto::modifier::kShift) fold |= kFoldShift;
  if (wire & varoproto::modifier::kAlt) fold |= kFoldAlt;
  if (wire & varoproto::modifier::kMeta) fold |= 8;
  return fold;
}

// The releases carry no position, so letting go does not move the host's pointer. Each has a click
// count of 1.
std::vector<PointerEvent> release_buttons(const std::vector<MouseButton>& buttons) {
  std::vector<PointerEvent> out;
  out.reserve(buttons.size());
  for (MouseButton b : buttons) out.emplace_back(ButtonChange{b, false, 1});
  return out;
}

// Picks the sink call by the event's type. The modifiers go out with button changes alone; the
// other kinds ignore them.
void send_pointer_event(InputSink& sink, const PointerEvent& event, std::uint32_t modifiers) {
  struct Send {
    InputSink& sink;
    std::uint32_t modifiers;
    void operator()(const Position& p) const {
      sink.send_pointer(
          varoproto::PointerPosition{varoproto::datagram::to_fraction16(p.x), varoproto::datagram::to_fraction16(p.y)});
    }
    void operator()(const varoproto::PointerMove& m) const { sink.send_pointer(m); }
    void operator()(const varoproto::PointerDelta& d) const { sink.send_pointer(d); }
    // The button alone travels reliably: a lost press or release would leave the host's
    // button held or never pressed, while lost motion is made good by the next.
    void operator()(const ButtonChange& b) const {
      // The count is unsigned here and signed on the wire, so a value above INT64_MAX would turn
      // negative without this limit.
      const auto count = static_cast<std::int64_t>(std::min<std::uint64_t>(b.click_count, INT64_MAX));
      sink.send(varoproto::ControlMessage::make<varoproto::Kind::Button>({b.button, b.down, count, modifiers}));
    }
    // The host does not use the scroll's code bytes; this client always sends them as 0.
    void operator()(const varoproto::Scroll& s) const { sink.send_pointer(varoproto::Scroll{s.dx, s.dy, 0, 0}); }
    void operator()(const varoproto::Wheel& w) const { sink.send_pointer(w); }
  };
  std::visit(Send{sink, modifiers}, event);
}

// Feature words are matched exactly, and an absent one leaves its capability false. A platform
// other than "windows" or "linux" leaves caps.platform at its default.
HostCaps HostCaps::from_welcome(const varoproto::HostWelcome& welcome) {
  const auto has = [&](std::string_view word) {
    return std::find(welcome.features.begin(), welcome.features.end(), word) != welcome.features.end();
  };
  HostCaps caps;
  caps.host_keys = has("hostKeys");
  caps.mouse = has("mouse");
  caps.clipboard = has("clipboard");
  caps.displays = has("displays");
  caps.inject = welcome.inputMode == "inject";
  if (welcome.platform == "windows")
    caps.platform = HostPlatform::Windows;
  else if (welcome.platform == "linux")
    caps.platform = HostPlatform::Linux;
  return caps;
}

// ---- InputTranslator: keys -----------------------------------------------------------------------

InputTranslator::InputTranslator(KeyMapping mapping) : InputTranslator(mapping, std::chrono::steady_clock::now()) {}

// key_mapping_ is the user's choice and outlives a change of host. mode_ is the mapping in force,
// which configure sets again from that choice. start is the zero point for elapsed_ms.
InputTranslator::InputTranslator(KeyMapping mapping, std::chrono::steady_clock::time_point start)
    : mode_(mapping), key_mapping_(mapping), start_(start) {}

// Forgets held keys and modifiers without telling the host. If the host still believes keys are
// down, their releases must go out first, as set_key_mapping does through let_go.
void InputTranslator::reset_keyboard(KeyMapping mode, HostPlatform platform) {
  pressed_.clear();
  swallowed_.clear();
  tap_armed_ = false;
  now_ms_ = 0;
  // Modifiers and shortcuts are translated for hosts that are neither Windows nor Linux; those two
  // get the keys as they are pressed.
  translate_ = host_other_ = platform == HostPlatform::Other;
  mode_ = mode;
  state_ = State::Plain;
  local_mods_ = host_mods_ = 0;
}

// Prepares for a new host and sends nothing. The chosen key mapping is kept, as are suspended_ and
// the keys noted in held_while_suspended_.
void InputTranslator::configure(const HostCaps& caps) {
  reset_keyboard(key_mapping_, caps.platform);
  caps_ = caps;
  held_buttons_.clear();
  // With no last button, the first press on the new host counts as a single click, however soon it
  // follows one on the old host.
  last_button_.reset();
  wheel_rest_x_ = wheel_rest_y_ = delta_rest_x_ = delta_rest_y_ = 0;
  captured_ = false;
  host_mouse_ = caps.mouse;
  host_platform_ = caps.platform;
  // A new host knows none of the modifiers or the pen this side last told the old one.
  toolkit_mods_.clear();
  pen_.reset();
}

// Sends no releases, so the caller has to let go of the keys beforehand. The result tells whether
// keys are translated for this host.
bool InputTranslator::reset_keys(KeyMapping mapping) {
  key_mapping_ = mapping;
  reset_keyboard(mapping, caps_.platform);
  return translate_;
}

// The modifier byte the host should have now. In the plain state it follows the keys held here;
// during a translated shortcut the row's forced byte replaces them.
std::uint8_t InputTranslator::wanted_mods() const {
  switch (state_) {
    case State::Plain:
      return translate_ ? map_modifiers(local_mods_, mode_) : local_mods_;
    case State::TranslatedShift:
      // Shift passes through beside the forced byte. Ctrl+Shift+Left has local byte 0x03 and
      // forced 0x04, giving 0x06: the Mac sees Option+Shift+Left and no Ctrl.
      return static_cast<std::uint8_t>((local_mods_ & kShiftBits) | forced_);
    case State::Translated:
      break;
  }
  return forced_;
}

KeyEvent InputTranslator::change_host_mod(unsigned bit, bool down) {
  if (down)
    host_mods_ |= static_cast<std::uint8_t>(1u << bit);
  else
    host_mods_ &= static_cast<std::uint8_t>(~(1u << bit));
  return KeyEvent{static_cast<std::int64_t>(kLeftCtrl + bit), down, modifiers()};
}

// Sends just the difference between what the host holds and wanted_mods, so calling it when
// nothing changed adds no event. Releases come before presses: on Ctrl+Left in shortcuts mode
// Command (0x08) goes up before Option (0x04) goes down, so the host does not see the two
// together.
void InputTranslator::sync_modifiers(std::vector<KeyEvent>& out) {
  const std::uint8_t wanted = wanted_mods();
  for (unsigned bit = 0; bit < 8; ++bit)
    if ((host_mods_ & (1u << bit)) && !(wanted & (1u << bit))) out.push_back(change_host_mod(bit, false));
  for (unsigned bit = 0; bit < 8; ++bit)
    if (!(host_mods_ & (1u << bit)) && (wanted & (1u << bit))) out.push_back(change_host_mod(bit, true));
}

bool InputTranslator::is_swallowed(Usage usage) const {
  return std::find(swallowed_.begin(), swallowed_.end(), usage) != swallowed_.end();
}

// Updates the key state and returns the events without sending them. handle_key decides whether
// they go out, which keeps the state current while input is suspended.
KeyResult InputTranslator::key_event(Usage usage, bool down) {
  KeyResult out;
  if (is_modifier(usage))
    modifier_event(usage, down, out);
  else if (down)
    key_press(usage, out);
  else
    key_release(usage, out);
  return out;
}

void InputTranslator::modifier_event(Usage usage, bool down, KeyResult& out) {
  const std::uint8_t before = local_mods_;
  if (down)
    local_mods_ |= bit_of(usage);
  else
    local_mods_ &= static_cast<std::uint8_t>(~bit_of(usage));
  // The translation ends as soon as a modifier it was matched with is let go.
  if (state_ != State::Plain && (need_ & ~fold_modifiers(local_mods_)) != 0) state_ = State::Plain;
  // Must follow the state change above: once the shortcut's modifier is released, wanted_mods is
  // back to the plain mapping and the forced modifier is let go here.
  sync_modifiers(out.events);

  if (!down) {
    const std::uint64_t held = now_ms_ >= tap_time_ms_ ? now_ms_ - tap_time_ms_ : 0;
    // A tap counts when the released key is the one that armed it, no other modifier is held and
    // at most 500 ms have passed. A clock that went backwards counts as 0 ms.
    if (tap_armed_ && tap_usage_ == usage && local_mods_ == 0 && held <= 500) {
      // In shortcuts mode the Windows key itself went to the Mac as Control. Its release is
      // already in out.events, so Command+Space begins after it.
      std::vector<KeyEvent> tap = meta_space_tap();
      out.events.insert(out.events.end(), tap.begin(), tap.end());
    }
    tap_armed_ = false;
    return;
  }
  // A lone Windows key tapped on a PC keyboard opens the search of a Mac host (Command+Space).
  if (pressed_.empty() && before == 0 && host_other_ && mode_ == KeyMapping::Shortcuts &&
      (usage == kLeftGui || usage == kRightGui)) {
    tap_armed_ = true;
    tap_time_ms_ = now_ms_;
  } else {
    tap_armed_ = false;
  }
  tap_usage_ = usage;
}

// The order of the tests matters: a repeat of a key already sent comes first, then a swallowed
// key, then the window's own shortcuts, and translation last.
void InputTranslator::key_press(Usage usage, KeyResult& out) {
  tap_armed_ = false;
  if (auto it = pressed_.find(usage); it != pressed_.end()) {  // auto-repeat
    // A repeat names the usage sent at the first press and does not look at the shortcut tables
    // again, even if the modifiers have changed since.
    out.events.push_back(KeyEvent{it->second, true, modifiers()});
    return;
  }
  if (is_swallowed(usage)) return;

  const std::uint8_t fold = fold_modifiers(local_mods_);
  // AltGr on Windows arrives as left Ctrl plus right Alt, so right Alt is excluded to keep typed
  // characters from setting off a shortcut. The fold must be exactly 5; with Shift it is 7 and the
  // key goes to the host.
  if (fold == (kFoldCtrl | kFoldAlt) && !(local_mods_ & bit_of(kRightAlt))) {
    for (const auto& [key, code] : kLocalShortcuts) {
      if (key == usage) {
        // Remembered so that the key's repeats and its release stay away from the host, which got
        // no press for it.
        swallowed_.push_back(usage);
        out.shortcut = code;
        return;
      }
    }
  }

  Usage sent = usage;
  // A new key ends the previous key's translation. If a row matches below, the state is set again
  // before sync_modifiers runs, so a second Tab under Alt leaves Command held.
  state_ = State::Plain;
  if (translate_ && mode_ == KeyMapping::Shortcuts) {
    const bool shift = fold & kFoldShift;
    const std::uint8_t without_shift = fold & static_cast<std::uint8_t>(~kFoldShift);
    for (const ShortcutRow& row : kShortcutRows) {
      if (row.key != usage || row.with != without_shift || (shift && !row.with_shift)) continue;
      state_ = row.with_shift ? State::TranslatedShift : State::Translated;
      need_ = row.with;
      forced_ = row.forced;
      sent = row.sent;
      break;
    }
  }
  // The modifiers go out before the key, so the host already holds the right ones when the key
  // arrives.
  sync_modifiers(out.events);
  out.events.push_back(KeyEvent{sent, true, modifiers()});
  // Keeps what was sent under the key pressed here. After Alt+F4 went out as Q (20), the release
  // of F4 (61) sends the release of 20, even if Alt was let go first.
  pressed_[usage] = sent;
}

// Leaves state_ alone, so after Alt+Tab Command stays down on the Mac until Alt is released, and
// its application switcher stays open. A release with no recorded press sends nothing.
void InputTranslator::key_release(Usage usage, KeyResult& out) {
  tap_armed_ = false;
  if (auto it = std::find(swallowed_.begin(), swallowed_.end(), usage); it != swallowed_.end()) {
    swallowed_.erase(it);
    return;
  }
  if (auto it = pressed_.find(usage); it != pressed_.end()) {
    out.events.push_back(KeyEvent{it->second, false, modifiers()});
    pressed_.erase(it);
  }
}

// Lets go of the keys first, in order of usage and with the modifiers still in place, then of the
// modifiers.
std::vector<KeyEvent> InputTranslator::release_all() {
  std::vector<Usage> sent;
  sent.reserve(pressed_.size());
  for (const auto& [usage, to] : pressed_) sent.push_back(to);
  pressed_.clear();
  std::sort(sent.begin(), sent.end());
  std::vector<KeyEvent> out;
  // Read before the local modifiers are cleared, so the key releases still carry the modifiers the
  // host holds.
  const std::uint32_t mask = modifiers();
  for (Usage u : sent) out.push_back(KeyEvent{u, false, mask});
  local_mods_ = 0;
  state_ = State::Plain;
  tap_armed_ = false;
  swallowed_.clear();
  // With no local modifiers and the plain state, wanted_mods is 0, so each modifier still down on
  // the host is released here.
  sync_modifiers(out);
  return out;
}

// Goes through change_host_mod to keep host_mods_ in step. The left GUI bit ends clear even if it
// was set before; the next sync_modifiers presses it again if it is still wanted.
std::vector<KeyEvent> InputTranslator::meta_space_tap() {
  std::vector<KeyEvent> out;
  const unsigned gui = kLeftGui - kLeftCtrl;
  out.push_back(change_host_mod(gui, true));
  out.push_back(KeyEvent{kSpace, true, modifiers()});
  out.push_back(KeyEvent{kSpace, false, modifiers()});
  out.push_back(change_host_mod(gui, false));
  return out;
}

// A host that is neither Windows nor Linux gets Command+Space whatever the key mapping; the others
// get the GUI key pressed and released alone.
std::vector<KeyEvent> InputTranslator::tap_meta() {
  if (host_other_) return meta_space_tap();
  const unsigned gui = kLeftGui - kLeftCtrl;
  std::vector<KeyEvent> out;
  out.push_back(change_host_mod(gui, true));
  out.push_back(change_host_mod(gui, false));
  return out;
}

// ---- InputTranslator: pointer ----------------------------------------------------------------

std::optional<PointerEvent> InputTranslator::scroll(float dx, float dy) {
  // Refused before any arithmetic, because a NaN or infinity would spoil the carried rests for
  // later scrolls.
  if (!std::isfinite(dx) || !std::isfinite(dy)) return std::nullopt;
  if (host_mouse_) {
    // Wheel units grow to the right and upwards on the host, hence the turned horizontal axis.
    const Split x = split(static_cast<double>(wheel_rest_x_) - 120.0 * dx);
    // The rest carries small scrolls over: steps of 0.004 add 0.48 each, so the first two send
    // nothing and the third reaches 1.44, sending 1 and keeping 0.44.
    const Split y = split(static_cast<double>(wheel_rest_y_) + 120.0 * dy);
    wheel_rest_x_ = x.rest;
    wheel_rest_y_ = y.rest;
    if (x.step == 0 && y.step == 0) return std::nullopt;
    return varoproto::Wheel{x.step, y.step};
  }
  if (dx == 0 && dy == 0) return std::nullopt;
  // Hosts without the mouse feature get scroll distances instead of wheel units: a dy of 1 becomes
  // 40 on a Mac and 80 on Windows or Linux.
  const float k = host_platform_ == HostPlatform::Other ? 40.0f : 80.0f;
  const float sx = dx * k;
  const float sy = dy * k;
  // A product beyond float range would reach the host as infinity.
  if (!std::isfinite(sx) || !std::isfinite(sy)) return std::nullopt;
  return varoproto::Scroll{sx, sy, 0, 0};
}

// Works while the mouse is captured. A host with the mouse feature gets whole steps with the
// fraction carried: three moves of 0.4 send nothing, nothing, then 1. Other hosts get the
// fractions directly.
std::optional<PointerEvent> InputTranslator::relative_move(float dx, float dy) {
  if (!std::isfinite(dx) || !std::isfinite(dy) || !captured_) return std::nullopt;
  if (host_mouse_) {
    const Split x = split(static_cast<double>(delta_rest_x_) + dx);
    const Split y = split(static_cast<double>(delta_rest_y_) + dy);
    delta_rest_x_ = x.rest;
    delta_rest_y_ = y.rest;
    if (x.step == 0 && y.step == 0) return std::nullopt;
    return varoproto::PointerDelta{x.step, y.step};
  }
  if (dx == 0 && dy == 0) return std::nullopt;
  return varoproto::PointerMove{dx, dy};
}

// Returns the events of a press or release, or none when it is not for the host. held_buttons_
// lists the presses accepted here, which decides later whether a release goes out.
std::vector<PointerEvent> InputTranslator::press_button(MouseButton button, bool down, float window_x,
                                                        float window_y, double picture_x, double picture_y,
                                                        bool over_picture, std::uint64_t now_ms) {
  const auto held = std::find(held_buttons_.begin(), held_buttons_.end(), button);
  std::uint64_t count = 1;
  if (down) {
    const bool extra = button == MouseButton::Back || button == MouseButton::Forward;
    // A press has to fall on the picture unless the mouse is captured. Back and Forward also need
    // a host with the mouse feature.
    if (!(over_picture || captured_) || (extra && !host_mouse_)) return {};
    if (held != held_buttons_.end()) return {};
    held_buttons_.push_back(button);
    const std::uint64_t since = now_ms >= last_click_ms_ ? now_ms - last_click_ms_ : 0;
    // The same button within 499 ms of its last press raises the count, so three presses 200 ms
    // apart give 1, 2, 3. A move of 5 or more starts again at 1, except while captured, when the
    // window position is not considered.
    if (last_button_ == button && since <= 499) {
      count = click_count_ + 1;
      const float distance = std::hypot(window_x - last_click_x_, window_y - last_click_y_);
      if (!captured_ && distance >= 5.0f) count = 1;
    }
    // Stored at each accepted press, so the next click is measured from the latest one and not
    // from the first of the series.
    last_click_ms_ = now_ms;
    last_click_x_ = window_x;
    last_click_y_ = window_y;
    click_count_ = count;
    last_button_ = button;
  } else {
    // A release whose press was not accepted is dropped. One whose press was accepted goes out
    // wherever the pointer is now, so the host's button does not stay down.
    if (held == held_buttons_.end()) return {};
    held_buttons_.erase(held);
    // The release repeats its press's count, unless another button was pressed in between; then it
    // is 1.
    count = last_button_ == button ? click_count_ : 1;
  }
  std::vector<PointerEvent> out;
  // The position goes before the button so that the click lands at that point. While captured the
  // pointer moves by deltas and no position is sent.
  if (!captured_) out.emplace_back(Position{clamp_fraction(picture_x), clamp_fraction(picture_y)});
  out.emplace_back(ButtonChange{button, down, count});
  return out;
}

// Empties the list as it hands it over, so a later release of one of these buttons is not sent a
// second time.
std::vector<MouseButton> InputTranslator::take_held_buttons() { return std::exchange(held_buttons_, {}); }

// ---- GLFW keys -----------------------------------------------------------------------------------

std::optional<Usage> glfw_key_to_usage(int key) {
  // Letters and digits follow their ASCII order in GLFW's numbering.
  if (key >= 65 && key <= 90) return static_cast<Usage>(4 + (key - 65));  // A..Z
  // 0 is in the table below, because its usage (39) follows that of 9 while GLFW numbers it before
  // 1. Keypad 0 is there for the same reason.
  if (key >= 49 && key <= 57) return static_cast<Usage>(30 + (key - 49));  // 1..9
  if (key >= 290 && key <= 301) return static_cast<Usage>(58 + (key - 290));  // F1..F12
  if (key >= 302 && key <= 313) return static_cast<Usage>(104 + (key - 302));  // F13..F24
  if (key >= 321 && key <= 329) return static_cast<Usage>(89 + (key - 321));  // keypad 1..9
  static constexpr std::pair<int, Usage> kKeys[] = {
      {48, 39},    // 0
      {32, 44},    // Space
      {39, 52},    // '
      {44, 54},    // ,
      {45, 45},    // -
      {46, 55},    // .
      {47, 56},    // /
      {59, 51},    // ;
      {61, 46},    // =
      {91, 47},    // [
      {92, 49},    // backslash
      {93, 48},    // ]
      {96, 53},    // `
      // The key between left Shift and Z: X11 reports it as WORLD_1, other back ends as WORLD_2.
      {161, 100},
      {162, 100},
      {256, 41},   // Escape
      {257, 40},   // Enter
      {258, 43},   // Tab
      {259, 42},   // Backspace
      {260, 73},   // Insert
      {261, 76},   // Delete
      {262, 79},   // Right
      {263, 80},   // Left
      {264, 81},   // Down
      {265, 82},   // Up
      {266, 75},   // Page Up
      {267, 78},   // Page Down
      {268, 74},   // Home
      {269, 77},   // End
      {280, 57},   // Caps Lock
      {281, 71},   // Scroll Lock
      {282, 83},   // Num Lock
      {283, 70},   // Print Screen
      {284, kPause},
      {320, 98},   // keypad 0
      {330, 99},   // keypad .
      {331, 84},   // keypad /
      {332, 85},   // keypad *
      {333, 86},   // keypad -
      {334, 87},   // keypad +
      {335, 88},   // keypad Enter
      {340, kLeftShift},
      {341, kLeftCtrl},
      {342, kLeftAlt},
      {343, kLeftGui},
      {344, kRightShift},
      {345, kRightCtrl},
      {346, kRightAlt},
      {347, kRightGui},
      {348, 101},  // Menu: Application
  };
  for (const auto& [k, usage] : kKeys)
    if (k == key) return usage;
  // Also the answer for GLFW_KEY_UNKNOWN, which is -1.
  return std::nullopt;
}

// ---- InputTranslator: the window's operations ------------------------------------------------

namespace {

void send_keys(InputSink& sink, const std::vector<KeyEvent>& events) {
  for (const auto& e : events) sink.send(varoproto::ControlMessage(e));
}

}  // namespace

std::uint64_t InputTranslator::elapsed_ms(std::chrono::steady_clock::time_point now) const {
  // A time before the start would give a negative count, which the unsigned type would turn into a
  // huge one.
  if (now < start_) return 0;
  return std::uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(now - start_).count());
}

std::optional<LocalShortcut> InputTranslator::handle_key(Usage usage, bool down, InputSink& sink) {
  // The clock is set before key_event, which uses it to time a tap of the Windows key.
  set_now_ms(elapsed_ms(std::chrono::steady_clock::now()));
  if (!is_modifier(usage)) {
    auto held = std::find(held_while_suspended_.begin(), held_while_suspended_.end(), usage);
    if (held != held_while_suspended_.end()) {
      // A key pressed while input was held back: its repeats and its release never go out.
      if (!down) {
        // No return here: key_event still has to see the release to keep its state right. After
        // input resumes it finds no recorded press and produces nothing.
        held_while_suspended_.erase(held);
      } else if (!suspended_) {
        return std::nullopt;
      }
    } else if (down && suspended_) {
      held_while_suspended_.push_back(usage);
    }
  }
  // Runs while suspended too, so the window's own shortcuts still work then; just the sending is
  // held back.
  KeyResult result = key_event(usage, down);
  if (!suspended_) send_keys(sink, result.events);
  return result.shortcut;
}

void InputTranslator::sync_toolkit_modifiers(bool alt, bool ctrl, bool shift, bool command, bool right_alt_down,
                                             InputSink& sink) {
  std::vector<Usage> now;
  // Ctrl together with right Alt is taken as AltGr and left out. With alt, ctrl and right_alt_down
  // set, the list holds kRightAlt alone.
  if (ctrl && !(alt && right_alt_down)) now.push_back(kLeftCtrl);
  if (shift) now.push_back(kLeftShift);
  if (alt) now.push_back(right_alt_down ? kRightAlt : kLeftAlt);
  if (command) now.push_back(kLeftGui);
  for (Usage u : toolkit_mods_)
    if (std::find(now.begin(), now.end(), u) == now.end()) handle_key(u, false, sink);
  // Modifiers that were already down are passed again. Their bit is set already, so sync_modifiers
  // finds no difference and sends nothing for them.
  for (Usage u : now) handle_key(u, true, sink);
  toolkit_mods_ = std::move(now);
}

void InputTranslator::send_pointer(const std::optional<PointerEvent>& event, bool sync_mods, InputSink& sink) {
  if (suspended_ || !event) return;
  if (sync_mods) {
    // A pointer event while the Windows key is down means it is in use with the pointer, so its
    // release must not open the search.
    tap_armed_ = false;
    std::vector<KeyEvent> keys;
    sync_modifiers(keys);
    send_keys(sink, keys);
  }
  send_pointer_event(sink, *event, modifiers());
}

void InputTranslator::handle_button(MouseButton button, bool down, float window_x, float window_y, double picture_x,
                                    double picture_y, bool over_picture, std::uint64_t now_ms, InputSink& sink) {
  if (suspended_) {
    if (down) return;
    if (std::find(held_buttons_.begin(), held_buttons_.end(), button) == held_buttons_.end()) return;
  }
  const bool was_suspended = std::exchange(suspended_, false);
  auto events = press_button(button, down, window_x, window_y, picture_x, picture_y, over_picture, now_ms);
  suspended_ = was_suspended;
  if (events.empty()) return;
  tap_armed_ = false;
  std::vector<KeyEvent> keys;
  // Pending modifier changes go out ahead of the button, so that a Ctrl+click reaches the host
  // with its modifier already down.
  sync_modifiers(keys);
  send_keys(sink, keys);
  for (const auto& e : events) send_pointer_event(sink, e, modifiers());
}

void InputTranslator::handle_pen(const std::optional<PenSample>& sample, InputSink& sink) {
  // The last sample is taken out at once and stored again at the end. If input is suspended it
  // stays forgotten, so the first sample afterwards goes out as a full state.
  std::optional<PenSample> stored = std::exchange(pen_, std::nullopt);
  if (!sample) {
    if (stored) {
      PenSample gone = *stored;
      // The pen leaves with contact lifted, so the host does not keep a stroke going after the pen
      // is gone.
      gone.contact = false;
      sink.send_pen_state(gone, false);
    }
    return;
  }
  if (suspended_) return;
  const PenSample& s = *sample;
  // A first sample, or a change of contact, eraser or barrel, is sent as a state. Changes of
  // place, pressure, tilt or twist go as a sample, and an identical reading sends nothing.
  if (!stored || stored->contact != s.contact || stored->eraser != s.eraser || stored->barrel != s.barrel) {
    sink.send_pen_state(s, true);
  } else if (stored->x != s.x || stored->y != s.y || stored->pressure != s.pressure || stored->tilt_x != s.tilt_x ||
             stored->tilt_y != s.tilt_y || stored->twist != s.twist) {
    sink.send_pen_sample(s);
  }
  pen_ = s;
}

void InputTranslator::let_go(InputSink& sink) {
  handle_pen(std::nullopt, sink);
  send_keys(sink, release_all());
  // The modifiers are given as 0 because release_all has just let go of them on the host.
  for (const auto& e : release_buttons(take_held_buttons())) send_pointer_event(sink, e, 0);
  toolkit_mods_.clear();
}

void InputTranslator::set_suspended(bool suspended, InputSink& sink) {
  if (suspended == suspended_) return;
  if (suspended) {
    let_go(sink);
    // Cleared on suspending but not on resuming: a key pressed meanwhile and still down must stay
    // silent until it is released.
    held_while_suspended_.clear();
    suspended_ = true;
    return;
  }
  // Everything was let go when suspending, and nothing pressed since went out.
  (void)release_all();
  (void)take_held_buttons();
  // With the list empty, modifiers still held on the keyboard are pressed on the host at the next
  // sync_toolkit_modifiers.
  toolkit_mods_.clear();
  suspended_ = false;
}

bool InputTranslator::set_key_mapping(KeyMapping mapping, InputSink& sink) {
  // Has to come before reset_keys, which forgets the pressed keys; the other way round the host
  // would get no releases for them.
  let_go(sink);
  return reset_keys(mapping);
}

void InputTranslator::send_ctrl_alt_del(InputSink& sink) {
  // The third value is the modifier mask after each event: 2 for Ctrl, 6 for Ctrl+Alt, 0 at the
  // end. Usage 76 is Delete. The sequence goes out as written, past the key mapping and without
  // touching host_mods_.
  static constexpr KeyEvent kSequence[] = {
      {kLeftCtrl, true, 2}, {kLeftAlt, true, 6}, {76, true, 6}, {76, false, 6}, {kLeftAlt, false, 2},
      {kLeftCtrl, false, 0},
  };
  for (const auto& e : kSequence) sink.send(varoproto::ControlMessage(e));
}

void InputTranslator::send_meta_tap(InputSink& sink) { send_keys(sink, tap_meta()); }

}  // namespace varopane::client::book::input
