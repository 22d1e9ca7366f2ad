// The keyboard hook: its decision, the X key codes it reads, and the one hook of the process.
#include "client/devices/keyboard.h"

#include "base/log.h"
#include "client/book/input.h"

namespace varopane::client::keyboard {
namespace {

constexpr const char* kTarget = "varopane::client::keyboard";

struct ScanCode {
  uint16_t code = 0;
  bool extended = false;
};

// Linux's evdev codes to PC set-1 scan codes: codes 1 to 88 are the same in both; the keys
// after them mostly carry the E0 prefix.
std::optional<ScanCode> evdev_to_set1(uint32_t evdev) {
  if (evdev >= 1 && evdev <= 88) return ScanCode{uint16_t(evdev), false};
  switch (evdev) {
    case 89: return ScanCode{0x73, false};   // RO
    case 92: return ScanCode{0x79, false};   // Henkan
    case 93: return ScanCode{0x70, false};   // Katakana/Hiragana
    case 94: return ScanCode{0x7B, false};   // Muhenkan
    case 96: return ScanCode{0x1C, true};    // keypad Enter
    case 97: return ScanCode{0x1D, true};    // right Ctrl
    case 98: return ScanCode{0x35, true};    // keypad /
    case 99: return ScanCode{0x37, true};    // Print Screen
    case 100: return ScanCode{0x38, true};   // right Alt
    case 102: return ScanCode{0x47, true};   // Home
    case 103: return ScanCode{0x48, true};   // Up
    case 104: return ScanCode{0x49, true};   // Page Up
    case 105: return ScanCode{0x4B, true};   // Left
    case 106: return ScanCode{0x4D, true};   // Right
    case 107: return ScanCode{0x4F, true};   // End
    case 108: return ScanCode{0x50, true};   // Down
    case 109: return ScanCode{0x51, true};   // Page Down
    case 110: return ScanCode{0x52, true};   // Insert
    case 111: return ScanCode{0x53, true};   // Delete
    case 113: return ScanCode{0x20, true};   // Mute
    case 114: return ScanCode{0x2E, true};   // Volume Down
    case 115: return ScanCode{0x30, true};   // Volume Up
    case 117: return ScanCode{0x59, false};  // keypad =
    case 121: return ScanCode{0x7E, false};  // keypad ,
    case 124: return ScanCode{0x7D, false};  // Yen
    case 125: return ScanCode{0x5B, true};   // left Super
    case 126: return ScanCode{0x5C, true};   // right Super
    case 127: return ScanCode{0x5D, true};   // Menu
    default: return std::nullopt;
  }
}

constexpr uint32_t kEvdevPause = 119;
constexpr uint32_t kEvdevLeftSuper = 125, kEvdevRightSuper = 126;

// The process's one hook.
std::mutex g_slot_lock;
bool g_slot_taken = false;

class Hook final : public KeyboardHook {
 public:
  explicit Hook(KeySink sink) : sink_(std::move(sink)) {}
  ~Hook() override {
    taking_.store(false);
    grab_.reset();  // joins the grab's thread: no decision runs after this
    std::lock_guard lock(g_slot_lock);
    g_slot_taken = false;
  }

  void set_taking(bool taking) override { taking_.store(taking, std::memory_order_relaxed); }
  bool is_taking() const override { return taking_.load(std::memory_order_relaxed); }
  void set_all_keys(bool all_keys) override { all_keys_.store(all_keys, std::memory_order_relaxed); }

  varoplatform::GrabMode mode() const {
    if (!taking_.load(std::memory_order_relaxed)) {
      // A key whose press was taken has its release to come: the grab stays until then.
      std::lock_guard lock(lock_);
      if (!pressed_.any()) return varoplatform::GrabMode::Off;
    }
    return all_keys_.load(std::memory_order_relaxed) ? varoplatform::GrabMode::Keyboard
                                                     : varoplatform::GrabMode::SuperKeys;
  }

  bool on_key(const varoplatform::GrabbedKey& grabbed) {
    HookKey key = key_of_x(grabbed.keycode, grabbed.down, grabbed.injected);
    HookDecision d;
    {
      std::lock_guard lock(lock_);
      d = decide(pressed_, taking_.load(std::memory_order_relaxed), all_keys_.load(std::memory_order_relaxed), key);
    }
    if (d.report) sink_(d.report->first, d.report->second);  // no lock held
    return d.swallow;
  }

  std::unique_ptr<varoplatform::KeyGrab> grab_;

 private:
  KeySink sink_;
  mutable std::mutex lock_;
  Pressed pressed_;
  std::atomic<bool> taking_{false};
  std::atomic<bool> all_keys_{true};
};

}  // namespace

HookDecision decide(Pressed& pressed, bool taking, bool all_keys, const HookKey& key) {
  if (key.injected) return {};
  if (!key.usage && !key.fake_ctrl) return {};
  auto taken = [&] {
    HookDecision d{true, std::nullopt};
    if (!key.fake_ctrl) d.report = std::pair{*key.usage, key.down};
    return d;
  };
  if (key.down) {
    if (!taking || !(all_keys || key.windows_key)) return {};
    pressed.set(key.index);
    return taken();
  }
  bool was = pressed.test(key.index);
  pressed.reset(key.index);
  return was ? taken() : HookDecision{};
}

HookKey key_of_x(uint32_t keycode, bool down, bool injected) {
  HookKey key;
  key.index = uint8_t(keycode & 0xFF);
  key.down = down;
  key.injected = injected;
  uint32_t evdev = keycode >= 8 ? keycode - 8 : 0;
  key.windows_key = evdev == kEvdevLeftSuper || evdev == kEvdevRightSuper;
  if (evdev == kEvdevPause) {
    key.usage = varopane::client::book::input::kPause;
  } else if (auto sc = evdev_to_set1(evdev)) {
    key.usage = varopane::client::book::input::scan_code_to_usage(sc->code, sc->extended);
  }
  return key;
}

varo::Result<std::unique_ptr<KeyboardHook>> take_keys(KeySink sink, uint64_t window, const GrabStarter& start) {
  {
    std::lock_guard lock(g_slot_lock);
    if (g_slot_taken) return varo::fail("the keyboard is already taken by this program");
    g_slot_taken = true;
  }
  auto hook = std::make_unique<Hook>(std::move(sink));  // its drop empties the slot again
  Hook* h = hook.get();
  auto grab = start(window, varoplatform::KeyGrabHooks{[h] { return h->mode(); },
                                                       [h](const varoplatform::GrabbedKey& k) { return h->on_key(k); }});
  if (!grab) {
    // A thread that could not start is said as itself; anything else is X's refusal.
    if (grab.error().chain().front() == varoplatform::kNoThreadForKeys) return std::move(grab).error();
    return std::move(grab).error().context("X refused the keyboard hook");
  }
  hook->grab_ = std::move(*grab);
  VARO_DEBUG(kTarget, "keyboard: hook installed");
  return std::unique_ptr<KeyboardHook>(std::move(hook));
}

}  // namespace varopane::client::keyboard
