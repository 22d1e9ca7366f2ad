// Keys and text: HID usages to PC scan codes (set 1), the modifiers a key's wire mask implies
// pressed around it, Ctrl+Alt+Del, and text typed as UTF-16 units.
#include <fmt/format.h>

#include "base/log.h"
#include "host/input/input.h"
#include "host/system/system_account.h"
#include "base/text.h"

namespace varopane::host {
namespace input {
namespace {

// Turns what a client types into records for the desktop. InputInjector::key translates a usage to
// a scan code, deals with Ctrl+Alt+Del apart, and otherwise submits the modifiers the event
// implies, the key, and the modifier releases, in that order. It keeps held_keys_, the swap
// setting and swallowed_key_ under mu_ and lets go of that lock before it submits. type_text goes
// round the tables for most characters and sends UTF-16 units, with real keys just for Tab and
// Enter.
constexpr ScanKey k(uint16_t scan, bool ext = false) { return {scan, ext}; }

// Usages 4..101 by the published USB HID to PS/2 translation; 0 marks a usage without PC key.
constexpr ScanKey kUsages4To101[] = {
    // 4..29: a..z
    k(0x1E), k(0x30), k(0x2E), k(0x20), k(0x12), k(0x21), k(0x22), k(0x23), k(0x17), k(0x24), k(0x25), k(0x26),
    k(0x32), k(0x31), k(0x18), k(0x19), k(0x10), k(0x13), k(0x1F), k(0x14), k(0x16), k(0x2F), k(0x11), k(0x2D),
    k(0x15), k(0x2C),
    // 30..39: 1..0
    k(0x02), k(0x03), k(0x04), k(0x05), k(0x06), k(0x07), k(0x08), k(0x09), k(0x0A), k(0x0B),
    // 40..50: Enter, Escape, Backspace, Tab, Space, - = [ ] \ non-US #
    k(0x1C), k(0x01), k(0x0E), k(0x0F), k(0x39), k(0x0C), k(0x0D), k(0x1A), k(0x1B), k(0x2B), k(0x2B),
    // 51..57: ; ' ` , . / Caps Lock
    k(0x27), k(0x28), k(0x29), k(0x33), k(0x34), k(0x35), k(0x3A),
    // 58..69: F1..F12
    k(0x3B), k(0x3C), k(0x3D), k(0x3E), k(0x3F), k(0x40), k(0x41), k(0x42), k(0x43), k(0x44), k(0x57), k(0x58),
    // 70..72: Print Screen, Scroll Lock, Pause (none)
    k(0x37, true), k(0x46), k(0),
    // 73..82: Insert, Home, Page Up, Delete, End, Page Down, Right, Left, Down, Up
    k(0x52, true), k(0x47, true), k(0x49, true), k(0x53, true), k(0x4F, true), k(0x51, true), k(0x4D, true),
    k(0x4B, true), k(0x50, true), k(0x48, true),
    // 83..88: Num Lock, keypad / * - + Enter
    k(0x45), k(0x35, true), k(0x37), k(0x4A), k(0x4E), k(0x1C, true),
    // 89..99: keypad 1..9, 0, full stop
    k(0x4F), k(0x50), k(0x51), k(0x4B), k(0x4C), k(0x4D), k(0x47), k(0x48), k(0x49), k(0x52), k(0x53),
    // 100, 101: non-US backslash, Application
    k(0x56), k(0x5D, true),
};
// 101 - 4 + 1 is 98, so an index of usage - 4 stays inside the table. A missing or doubled entry
// would shift the keys after it.
static_assert(std::size(kUsages4To101) == 98);

// In the order of usages 224 to 231: Ctrl, Shift, Alt and Win on the left, then the same on the
// right. The right Ctrl and Alt differ from the left ones by the extended flag alone.
constexpr ScanKey kModifiers[] = {k(0x1D), k(0x2A), k(0x38), k(0x5B, true),
                                  k(0x1D, true), k(0x36), k(0x38, true), k(0x5C, true)};

}  // namespace

std::optional<ScanKey> scan_of_usage(int64_t usage, bool swap) {
  // With the swap on, Ctrl and Command trade places on both sides before the tables are asked: 224
  // gives the left Win key and 227 the left Ctrl. Shift and Alt fall through unchanged.
  if (swap) {
    switch (usage) {
      case 224: return k(0x5B, true);
      case 227: return k(0x1D);
      case 228: return k(0x5C, true);
      case 231: return k(0x1D, true);
      default: break;
    }
  }
  if (usage >= 4 && usage <= 101) {
    ScanKey key = kUsages4To101[usage - 4];
    // Pause (usage 72) ends here, since its entry is 0.
    if (key.scan == 0) return std::nullopt;
    return key;
  }
  // F13 to F23 run on from 0x64 to 0x6E; F24 breaks the run and has a line of its own.
  if (usage >= 104 && usage <= 114) return k(uint16_t(0x64 + (usage - 104)));
  if (usage == 115) return k(0x76);
  if (usage >= 224 && usage <= 231) return kModifiers[usage - 224];
  return std::nullopt;
}

// Gives the left-hand key for a modifier in the mask, and applies the same swap as scan_of_usage
// so that the two agree. A mask with just kCtrl gives 0x1D, or extended 0x5B with the swap on.
std::vector<ScanKey> modifier_scan_codes(bool swap, uint32_t mask) {
  std::vector<ScanKey> out;
  if (mask & varoproto::modifier::kShift) out.push_back(k(0x2A));
  if (mask & varoproto::modifier::kAlt) out.push_back(k(0x38));
  if (mask & varoproto::modifier::kCtrl) out.push_back(swap ? k(0x5B, true) : k(0x1D));
  if (mask & varoproto::modifier::kMeta) out.push_back(swap ? k(0x1D) : k(0x5B, true));
  return out;
}

// Puts left and right keys in one class. Ctrl and Alt ignore the extended flag because their
// right-hand keys carry it; Shift must lack it and Win must have it.
std::optional<ModifierClass> class_of(ScanKey key) {
  switch (key.scan) {
    case 0x1D: return ModifierClass::ctrl;
    case 0x38: return ModifierClass::alt;
    case 0x2A:
    case 0x36:
      if (!key.extended) return ModifierClass::shift;
      return std::nullopt;
    case 0x5B:
    case 0x5C:
      if (key.extended) return ModifierClass::win;
      return std::nullopt;
    default: return std::nullopt;
  }
}

// A class counts as held if a pressed key belongs to it or the event's mask implies it. Both are
// looked at after the swap, so cls names the PC modifier, not the key on the client's keyboard.
bool held_modifiers(const std::set<ScanKey>& held, bool swap, uint32_t mask, ModifierClass cls) {
  for (const ScanKey& key : held)
    if (class_of(key) == cls) return true;
  for (const ScanKey& key : modifier_scan_codes(swap, mask))
    if (class_of(key) == cls) return true;
  return false;
}

}  // namespace input

namespace {
constexpr const char* kTarget = "varopane::host::input";
using input::ScanKey;
using varoplatform::InputRecord;
namespace kf = varoplatform::keyflag;

InputRecord key_record(ScanKey key, bool up) {
  return InputRecord::key(key.scan, kf::kScanCode | (key.extended ? kf::kExtended : 0) | (up ? kf::kKeyUp : 0));
}
}  // namespace

void InputInjector::set_keyboard_mode(bool apple) {
  std::lock_guard lock(mu_);
  swap_ctrl_command_ = apple;
}

// A key that ends up injected is sent in up to three batches: missing modifiers down, the key, the
// modifiers up. Ctrl+Alt+Del and its release may return long before that.
void InputInjector::key(const varoproto::KeyEvent& event) {
  bool swap = false;
  {
    std::lock_guard lock(mu_);
    swap = swap_ctrl_command_;
  }
  const std::optional<ScanKey> mapped = input::scan_of_usage(event.usage, swap);
  if (mapped) {
    bool sas = false;
    {
      std::lock_guard lock(mu_);
      // Delete (76) and the keypad's full stop (99) both complete the chord.
      if (event.down && (event.usage == 76 || event.usage == 99)) {
        using input::ModifierClass;
        // With the swap on, the client's Control key is in the win class, so either Control or
        // Command serves as the chord's Ctrl.
        const bool ctrl = input::held_modifiers(held_keys_, swap, event.modifiers, ModifierClass::ctrl) ||
                          (swap && input::held_modifiers(held_keys_, swap, event.modifiers, ModifierClass::win));
        sas = ctrl && input::held_modifiers(held_keys_, swap, event.modifiers, ModifierClass::alt);
      } else if (!event.down && swallowed_key_ == *mapped) {
        // The press that raised the sequence was never posted or put in held_keys_, so its release
        // is dropped too. Otherwise the desktop would see a key go up that never went down.
        swallowed_key_.reset();
        return;
      }
    }
    if (sas) {
      // Only the system account may raise the secure attention sequence; anyone else posts
      // the keys, which the desktop may or may not act on.
      if (mode_ == InputMode::inject && !main::is_local_system()) {
        // From here the event goes on as an ordinary key, so swallowed_key_ stays as it was.
        VARO_INFO(kTarget, "input: Ctrl+Alt+Del needs the host installed as a service; posted as keys");
      } else {
        {
          std::lock_guard lock(mu_);
          // Set before the library is asked, so the release is dropped even when no SendSAS can be
          // loaded.
          swallowed_key_ = *mapped;
        }
        if (mode_ != InputMode::inject) {
          VARO_INFO(kTarget, "input ({}, not injected): Ctrl+Alt+Del", input_mode_word(mode_));
        } else if (auto send_sas = input::load_send_sas()) {
          (*send_sas)(false);
          VARO_INFO(kTarget, "input: Ctrl+Alt+Del sent (SendSAS)");
        }
        return;
      }
    }
  }
  if (!gate(fmt::format("key usage 0x{:02x} {} mods={}", event.usage, event.down ? "down" : "up", event.modifiers)))
    return;
  if (!mapped) {
    VARO_INFO(kTarget, "input: no PC key for usage 0x{:02x}", event.usage);
    return;
  }
  std::vector<ScanKey> kept;
  {
    std::lock_guard lock(mu_);
    if (event.down) {
      // The key joins the held ones before its modifiers are worked out. A left Ctrl press whose
      // mask already has Ctrl then finds its own class held, and isn't pressed twice and released
      // at once.
      held_keys_.insert(*mapped);
      for (const ScanKey& m : input::modifier_scan_codes(swap_ctrl_command_, event.modifiers)) {
        bool held = false;
        // Compared by class, not by key: a held right Shift makes the left Shift of the mask
        // unnecessary.
        for (const ScanKey& h : held_keys_) held = held || input::class_of(h) == input::class_of(m);
        if (!held) kept.push_back(m);
      }
    } else {
      // A release leaves kept empty, so the key's up record goes alone.
      held_keys_.erase(*mapped);
    }
  }
  if (!kept.empty()) {
    std::vector<InputRecord> downs;
    for (const ScanKey& m : kept) downs.push_back(key_record(m, false));
    submit(std::move(downs));
  }
  submit({key_record(*mapped, !event.down)});
  if (!kept.empty()) {
    std::vector<InputRecord> ups;
    // Released in the reverse of the order they were pressed, so the modifiers nest around the
    // key.
    for (auto it = kept.rbegin(); it != kept.rend(); ++it) ups.push_back(key_record(*it, true));
    submit(std::move(ups));
  }
}

void InputInjector::type_text(const std::string& text) {
  // A malformed sequence stands for U+FFFD: a bad message types something visible.
  const std::u32string chars = varo::utf8_decode(text);
  // The gate is told the number of characters, not the text.
  if (!gate(fmt::format("text of {} character(s)", chars.size()))) return;
  std::vector<InputRecord> records;
  // One UTF-16 unit is a press and a release carrying the unit itself in place of a scan code, so
  // no keyboard layout is consulted here.
  auto unit = [&](uint16_t u) {
    records.push_back(InputRecord::key(u, kf::kUnicode));
    records.push_back(InputRecord::key(u, kf::kUnicode | kf::kKeyUp));
  };
  for (char32_t c : chars) {
    const auto cp = uint32_t(c);
    // Dropping the carriage return makes a CR LF pair one Enter.
    if (cp == '\r') continue;
    if (cp == '\t' || cp == '\n') {
      const ScanKey key{uint16_t(cp == '\t' ? 0x0F : 0x1C), false};
      records.push_back(key_record(key, false));
      records.push_back(key_record(key, true));
    } else if (cp > 0xFFFF) {
      // Above U+FFFF a character becomes a surrogate pair. U+1F600 less 0x10000 is 0xF600; its
      // upper bits give 0xD83D and its lower ten 0xDE00.
      unit(uint16_t(0xD800 + ((cp - 0x10000) >> 10)));
      unit(uint16_t(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      unit(uint16_t(cp));
    }
  }
  // Batches hold at most 64 records: 100 plain letters are 200 records, sent as 64, 64, 64 and 8.
  // Records are added in pairs and 64 is even, so a batch never ends between a press and its
  // release.
  for (size_t at = 0; at < records.size(); at += 64) {
    const size_t end = std::min(records.size(), at + 64);
    submit(std::vector<InputRecord>(records.begin() + long(at), records.begin() + long(end)));
  }
}

}  // namespace varopane::host
