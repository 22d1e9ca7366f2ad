// Input records carried out with XTest. Keys are pressed by keycode (evdev code + 8, which is
// how Xorg and Xvfb number keys); characters typed as Unicode go by the key that has them
// without modifiers, or get their keysym bound to a spare keycode (round robin, so a listener
// that reads a keysym late still finds it there); wheels become clicks of buttons 4 to 7.
// Our headers come first: Xlib defines macros (Status, None, Bool) that would clash with them.
#include "platform/x11/input.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <linux/input-event-codes.h>

#include <cmath>
#include <map>
#include <mutex>

#include "platform/x11/x11_display.h"

namespace varoplatform {

uint32_t x_keycode_of_scan(uint16_t scan, bool extended) {
  constexpr uint32_t kOffset = 8;
  if (!extended) {
    // Set 1 make codes 01..58 are the evdev codes themselves (Escape to F12).
    if (scan >= 0x01 && scan <= 0x58) return scan + kOffset;
    if (scan >= 0x64 && scan <= 0x6E) return KEY_F13 + (scan - 0x64) + kOffset;
    if (scan == 0x76) return KEY_F24 + kOffset;
    return 0;
  }
  struct Pair {
    uint16_t scan;
    uint16_t code;
  };
  static constexpr Pair kE0[] = {
      {0x1C, KEY_KPENTER}, {0x1D, KEY_RIGHTCTRL}, {0x35, KEY_KPSLASH},  {0x37, KEY_SYSRQ},
      {0x38, KEY_RIGHTALT}, {0x47, KEY_HOME},     {0x48, KEY_UP},       {0x49, KEY_PAGEUP},
      {0x4B, KEY_LEFT},     {0x4D, KEY_RIGHT},    {0x4F, KEY_END},      {0x50, KEY_DOWN},
      {0x51, KEY_PAGEDOWN}, {0x52, KEY_INSERT},   {0x53, KEY_DELETE},   {0x5B, KEY_LEFTMETA},
      {0x5C, KEY_RIGHTMETA}, {0x5D, KEY_COMPOSE},
  };
  for (const Pair& p : kE0)
    if (p.scan == scan) return p.code + kOffset;
  return 0;
}

namespace {

// Error codes of records we cannot carry out (beside X's own error codes, all below 256).
constexpr int kNoKeycode = 1000;
constexpr int kNoSpareKeycode = 1001;
constexpr int kRefused = 1002;

class X11InputSink final : public InputSink {
 public:
  explicit X11InputSink(Display* d) : d_(d) {
    int min = 0, max = 0;
    XDisplayKeycodes(d_, &min, &max);
    int per = 0;
    KeySym* map = XGetKeyboardMapping(d_, KeyCode(min), max - min + 1, &per);
    if (map) {
      for (int code = min; code <= max; ++code) {
        bool used = false;
        for (int i = 0; i < per; ++i) used = used || map[(code - min) * per + i] != NoSymbol;
        if (!used) spare_.push_back({KeyCode(code), 0});
        const KeySym first = map[(code - min) * per];
        if (first != NoSymbol && !plain_.count(first)) plain_[first] = KeyCode(code);
      }
      XFree(map);
    }
  }

  ~X11InputSink() override {
    std::lock_guard lock(mu_);
    // Give back every keycode we bound, so the keyboard map is as we found it.
    for (Spare& s : spare_)
      if (s.sym) unbind(s.code);
    XSync(d_, False);
    x11::DisplayCloser{}(d_);
  }

  SendOutcome send(std::span<const InputRecord> records) override {
    std::lock_guard lock(mu_);
    x11::clear_error();
    plain_ok_.reset();  // the modifiers are read again for each batch that types characters
    uint32_t taken = 0;
    int error = 0;
    for (const InputRecord& r : records) {
      error = r.kind == InputRecord::Kind::key ? key(r) : mouse(r);
      if (error) break;
      ++taken;
    }
    XSync(d_, False);
    if (!error && x11::last_error()) error = x11::last_error();
    return {taken, error};
  }

  std::optional<InputPoint> cursor_position() override {
    std::lock_guard lock(mu_);
    Window root_back = 0, child = 0;
    int x = 0, y = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    if (!XQueryPointer(d_, DefaultRootWindow(d_), &root_back, &child, &x, &y, &wx, &wy, &mask))
      return std::nullopt;
    return InputPoint{x, y};
  }

  VirtualScreen virtual_screen() override {
    std::lock_guard lock(mu_);
    return {0, 0, DisplayWidth(d_, DefaultScreen(d_)), DisplayHeight(d_, DefaultScreen(d_))};
  }

  // X lets no client lift another's pointer grab.
  std::optional<InputRect> clip() override { return std::nullopt; }
  bool release_clip() override { return false; }
  std::optional<bool> cursor_showing() override { return std::nullopt; }

 private:
  struct Spare {
    KeyCode code;
    KeySym sym;  // bound now; 0 when free
  };

  int key(const InputRecord& r) {
    const bool up = r.flags & keyflag::kKeyUp;
    if (r.flags & keyflag::kUnicode) return unicode_unit(r.scan, up);
    uint32_t code = x_keycode_of_scan(r.scan, r.flags & keyflag::kExtended);
    if (!code) return kNoKeycode;
    return XTestFakeKeyEvent(d_, code, up ? False : True, CurrentTime) ? 0 : kRefused;
  }

  // Characters are typed whole on their press; the release of a unit only ends a pair.
  int unicode_unit(uint16_t unit, bool up) {
    if (up) return 0;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      high_ = unit;
      return 0;
    }
    uint32_t cp = unit;
    if (unit >= 0xDC00 && unit <= 0xDFFF) {
      if (!high_) return 0;  // a lone low surrogate names no character
      cp = 0x10000 + ((uint32_t(high_) - 0xD800) << 10) + (unit - 0xDC00);
    }
    high_ = 0;
    return type_code_point(cp);
  }

  int type_code_point(uint32_t cp) {
    // Latin-1 keysyms are the code points themselves; the rest are 0x01000000 + code point.
    KeySym sym = cp < 0x100 ? KeySym(cp) : KeySym(0x01000000 + cp);
    // A character the keyboard has without Shift goes by its own key: no binding, nothing a
    // listener must hear of.
    // Only while no Shift, Caps Lock or third level is in effect: a bound key types its
    // character whatever the modifiers.
    if (!plain_ok_) plain_ok_ = (modifier_state() & (ShiftMask | LockMask | Mod5Mask)) == 0;
    if (auto own = plain_.find(sym); *plain_ok_ && own != plain_.end()) {
      if (!XTestFakeKeyEvent(d_, own->second, True, CurrentTime)) return kRefused;
      if (!XTestFakeKeyEvent(d_, own->second, False, CurrentTime)) return kRefused;
      return 0;
    }
    Spare* slot = nullptr;
    for (Spare& s : spare_)
      if (s.sym == sym) slot = &s;
    if (!slot) {
      if (spare_.empty()) return kNoSpareKeycode;
      // Round robin: a listener still reading an earlier character keeps its keysym for as
      // long as possible.
      slot = &spare_[next_ % spare_.size()];
      next_++;
      KeySym syms[2] = {sym, sym};
      XChangeKeyboardMapping(d_, slot->code, 2, syms, 1);
      slot->sym = sym;
      XSync(d_, False);
    }
    if (!XTestFakeKeyEvent(d_, slot->code, True, CurrentTime)) return kRefused;
    if (!XTestFakeKeyEvent(d_, slot->code, False, CurrentTime)) return kRefused;
    return 0;
  }

  unsigned modifier_state() {
    Window root_back = 0, child = 0;
    int x = 0, y = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(d_, DefaultRootWindow(d_), &root_back, &child, &x, &y, &wx, &wy, &mask);
    return mask;
  }

  void unbind(KeyCode code) {
    KeySym none[1] = {NoSymbol};
    XChangeKeyboardMapping(d_, code, 1, none, 1);
  }

  int mouse(const InputRecord& r) {
    using namespace mouseflag;
    if (r.flags & kMove) {
      if (r.flags & kAbsolute) {
        // Undo the 0..65535 normalisation against the root window.
        const int w = DisplayWidth(d_, DefaultScreen(d_)), h = DisplayHeight(d_, DefaultScreen(d_));
        const int x = int(std::lround(double(r.dx) * std::max(w - 1, 1) / 65535.0));
        const int y = int(std::lround(double(r.dy) * std::max(h - 1, 1) / 65535.0));
        if (!XTestFakeMotionEvent(d_, -1, x, y, CurrentTime)) return kRefused;
      } else if (!XTestFakeRelativeMotionEvent(d_, r.dx, r.dy, CurrentTime)) {
        return kRefused;
      }
    }
    const unsigned xbutton = r.data == 1 ? 8 : r.data == 2 ? 9 : 0;
    struct Flag {
      uint32_t flag;
      unsigned button;
      bool down;
    };
    const Flag buttons[] = {
        {kLeftDown, 1, true}, {kLeftUp, 1, false},   {kRightDown, 3, true}, {kRightUp, 3, false},
        {kMiddleDown, 2, true}, {kMiddleUp, 2, false}, {kXDown, xbutton, true}, {kXUp, xbutton, false},
    };
    for (const Flag& f : buttons) {
      if (!(r.flags & f.flag)) continue;
      if (!f.button || !XTestFakeButtonEvent(d_, f.button, f.down ? True : False, CurrentTime)) return kRefused;
    }
    if (r.flags & kWheel) {
      if (int e = wheel_clicks(rest_y_, r.data, 4, 5)) return e;
    }
    if (r.flags & kHWheel) {
      if (int e = wheel_clicks(rest_x_, r.data, 7, 6)) return e;
    }
    return 0;
  }

  // 120 units a click; what is left waits for the next record of the same axis.
  int wheel_clicks(int64_t& rest, int32_t amount, unsigned positive, unsigned negative) {
    rest += amount;
    const int64_t clicks = rest / 120;
    rest -= clicks * 120;
    const unsigned button = clicks > 0 ? positive : negative;
    for (int64_t i = 0; i < std::llabs(clicks); ++i) {
      if (!XTestFakeButtonEvent(d_, button, True, CurrentTime)) return kRefused;
      if (!XTestFakeButtonEvent(d_, button, False, CurrentTime)) return kRefused;
    }
    return 0;
  }

  std::mutex mu_;
  Display* d_;
  std::vector<Spare> spare_;
  std::map<KeySym, KeyCode> plain_;  // keysyms the first column of the keyboard map has
  std::optional<bool> plain_ok_;
  size_t next_ = 0;
  uint16_t high_ = 0;
  int64_t rest_x_ = 0, rest_y_ = 0;
};

}  // namespace

varo::Result<std::unique_ptr<InputSink>> open_x11_input(const std::string& display_name) {
  auto opened = x11::open_display(display_name);
  if (!opened) return opened.error();
  Display* d = opened.value().release();
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(d, &event_base, &error_base, &major, &minor)) {
    x11::DisplayCloser{}(d);
    return varo::fail("the X server has no XTest extension");
  }
  return std::unique_ptr<InputSink>(std::make_unique<X11InputSink>(d));
}

}  // namespace varoplatform
