// The client's input in the host's terms: keys as HID usages with the modifier changes each
// keyboard mode asks for, wheel steps, raw motion and mouse buttons as pointer events.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <ranges>
#include <variant>
#include <vector>

#include "client/book/hosts.h"
#include "protocol/control.h"
#include "protocol/datagram.h"
#include "protocol/records.h"

namespace varopane::client::book::input {

// A USB HID Keyboard/Keypad page usage.
using Usage = std::uint16_t;
using varoproto::KeyEvent;
using varoproto::MouseButton;

// Modifier keys are usages 224 to 231: left Ctrl, Shift, Alt, GUI, then the right ones. A
// modifier byte keeps bit n for usage 224 + n.
inline constexpr Usage kLeftCtrl = 224;
inline constexpr Usage kLeftShift = 225;
inline constexpr Usage kLeftAlt = 226;
inline constexpr Usage kLeftGui = 227;
inline constexpr Usage kRightCtrl = 228;
inline constexpr Usage kRightShift = 229;
inline constexpr Usage kRightAlt = 230;
inline constexpr Usage kRightGui = 231;
inline constexpr Usage kSpace = 44;
// The Pause key has no single make code; the keyboard hook reports it as this usage by itself.
inline constexpr Usage kPause = 72;

inline constexpr bool is_modifier(Usage usage) { return usage >= kLeftCtrl && usage <= kRightGui; }

// The host's platform as its welcome names it; Other is a host that is not a PC (a Mac).
enum class HostPlatform : std::uint8_t { Other = 0, Windows = 1, Linux = 2 };

// What the host's welcome allows, as far as keys, the wheel and the clipboard care.
struct HostCaps {
  bool host_keys = false;  // features hold "hostKeys"
  bool mouse = false;      // features hold "mouse": wheel notches and whole raw counts
  bool clipboard = false;  // features hold "clipboard"
  bool displays = false;   // features hold "displays"
  bool inject = false;     // inputMode is exactly "inject"
  HostPlatform platform = HostPlatform::Other;

  // Comparisons are exact and case-sensitive; a missing or unknown platform is Other.
  static HostCaps from_welcome(const varoproto::HostWelcome& welcome);
  friend bool operator==(const HostCaps&, const HostCaps&) = default;
};

// The client window's own Ctrl+Alt shortcuts, by the code key_event returns.
enum class LocalShortcut : std::uint8_t {
  FullScreen = 0,    // F
  CaptureMouse = 1,  // M
  SystemKeys = 2,    // K: system shortcuts to the host
  Displays = 3,      // D
  Statistics = 4,    // S
  Disconnect = 5,    // Q
  PutAway = 6,       // W
  Windows = 7,       // L: the host's window list
  RightArrow = 8,
  LeftArrow = 9,
};

// ---- Pointer events --------------------------------------------------------------------------

// The pointer's place on the picture, each a fraction from 0 to 1.
struct Position {
  double x = 0;
  double y = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

// A counted press or release; the click count is the click's place in a run of clicks.
struct ButtonChange {
  MouseButton button = MouseButton::Left;
  bool down = false;
  std::uint64_t click_count = 1;
  friend bool operator==(const ButtonChange&, const ButtonChange&) = default;
};

// What the translator hands to the wire. The alternative's index is the event's kind:
// 0 position, 1 move (float motion), 2 delta (whole counts), 3 button, 4 scroll (points; both
// code bytes stay 0), 5 wheel (120ths of a notch).
using PointerEvent = std::variant<Position, varoproto::PointerMove, varoproto::PointerDelta,
                                  ButtonChange, varoproto::Scroll, varoproto::Wheel>;

// ---- Free functions ----------------------------------------------------------------------------

// The usage of a PC scan code set 1 make code, `extended` standing for the E0 prefix; none for
// codes no PC key of ours has (the hook then passes the key on).
std::optional<Usage> scan_code_to_usage(std::uint16_t code, bool extended);

// The wire mask of a modifier byte: Shift 1, Ctrl 2, Alt 4, GUI 8, either side.
std::uint32_t modifier_mask(std::uint8_t mods);
// The fold mask of a modifier byte, used to match shortcuts: Ctrl 1, Shift 2, Alt 4, GUI 8.
std::uint8_t fold_modifiers(std::uint8_t mods);

// One release per button, in the given order, each with click count 1.
std::vector<PointerEvent> release_buttons(const std::vector<MouseButton>& buttons);

class InputSink;

// One report of the pen as the window hands it on: x and y fractions of the picture, pressure
// 0..1, tilts and twist in degrees.
struct PenSample {
  double x = 0, y = 0;
  float pressure = 0, tilt_x = 0, tilt_y = 0, twist = 0;
  bool contact = false, eraser = false, barrel = false;
  friend bool operator==(const PenSample&, const PenSample&) = default;
};

// ---- The translator -------------------------------------------------------------------------

// What one key press or release gives: the events to send in order, and the code of a local
// shortcut that the window acts on in place of sending the key.
struct KeyResult {
  std::vector<KeyEvent> events;
  std::optional<LocalShortcut> shortcut;
};

// One session's input state on the client: the keys held and what the host was told of them,
// the keyboard mode in effect, and the pointer's buttons and carried fractions. It is made
// before the host's welcome is known (the host then counts as not a PC) and reset by each
// welcome. Used on the window's thread only.
class InputTranslator {
 public:
  explicit InputTranslator(KeyMapping mapping);
  InputTranslator(KeyMapping mapping, std::chrono::steady_clock::time_point start);

  // Runs on every welcome: forgets every key and button held, sends nothing.
  void configure(const HostCaps& caps);

  // ---- Keys

  KeyResult key_event(Usage usage, bool down);
  // Lets go of every key held, then of every modifier the host holds.
  std::vector<KeyEvent> release_all();
  // Appends the modifier presses and releases that bring the host to the wanted modifiers.
  void sync_modifiers(std::vector<KeyEvent>& out);
  // The wire mask of the modifiers the host has been told are held.
  std::uint32_t modifiers() const { return modifier_mask(host_mods_); }
  // The window's "send the Windows key" action: GUI+Space for a host that is not a PC.
  std::vector<KeyEvent> tap_meta();
  std::vector<KeyEvent> meta_space_tap();
  // Resets the keys as configure does, for a new mapping, keeping the host's caps. The caller
  // lets go of everything first. True when the mapping makes a difference for this host.
  bool reset_keys(KeyMapping mapping);

  // The caller's millisecond clock, set before each key event (it times the GUI tap).
  void set_now_ms(std::uint64_t now_ms) { now_ms_ = now_ms; }
  std::uint64_t now_ms() const { return now_ms_; }
  // Another input went between a GUI press and its release, so that release is no tap.
  void disarm_tap() { tap_armed_ = false; }

  // ---- Pointer

  // Wheel steps in lines (a page counts as 10); the horizontal axis is turned round.
  std::optional<PointerEvent> scroll(float dx, float dy);
  // Raw mouse motion; only while the pointer is captured.
  std::optional<PointerEvent> relative_move(float dx, float dy);
  // A button press or release at a window position (points) and a picture position
  // (fractions); none, one or two events (a position first when not captured).
  std::vector<PointerEvent> press_button(MouseButton button, bool down, float window_x, float window_y,
                                         double picture_x, double picture_y, bool over_picture,
                                         std::uint64_t now_ms);
  // Empties the held buttons and returns them in press order, for input::release_buttons.
  std::vector<MouseButton> take_held_buttons();
  const std::vector<MouseButton>& held_buttons() const { return held_buttons_; }
  void set_captured(bool captured) { captured_ = captured; }
  bool captured() const { return captured_; }

  // ---- The window's operations: translate and send through the sink

  // One key: times it, keeps keys pressed while suspended from ever reaching the host, sends
  // the translation's events unless suspended. The local shortcut comes back even then.
  std::optional<LocalShortcut> handle_key(Usage usage, bool down, InputSink& sink);
  // The toolkit's modifier flags of this frame, with right Alt's physical state (Ctrl with
  // right Alt is AltGr's Ctrl and stays off the host).
  void sync_toolkit_modifiers(bool alt, bool ctrl, bool shift, bool command, bool right_alt_down, InputSink& sink);
  // One pointer event, the modifiers brought up to date first when `sync_mods` (wheel, scroll).
  void send_pointer(const std::optional<PointerEvent>& event, bool sync_mods, InputSink& sink);
  // A button as press_button takes it; while suspended only releases of held buttons go out.
  void handle_button(MouseButton button, bool down, float window_x, float window_y, double picture_x,
                     double picture_y, bool over_picture, std::uint64_t now_ms, InputSink& sink);
  // The pen's report; none: the pen left the range.
  void handle_pen(const std::optional<PenSample>& sample, InputSink& sink);
  // The host has the pen in range: its last report has not been followed by its leaving.
  bool pen_in_range() const { return pen_.has_value(); }
  // Releases everything held towards the host: pen, keys, modifiers, buttons.
  void let_go(InputSink& sink);
  // Input held back (the window put away or not taking input). Suspending lets go of
  // everything; resuming sends nothing.
  void set_suspended(bool suspended, InputSink& sink);
  bool suspended() const { return suspended_; }
  // Lets go of everything, then switches the mapping; true when it makes a difference here.
  bool set_key_mapping(KeyMapping mapping, InputSink& sink);
  // Ctrl+Alt+Del as six key messages, the translator's state untouched.
  static void send_ctrl_alt_del(InputSink& sink);
  void send_meta_tap(InputSink& sink);
  // Milliseconds since the translator was made, 0 if the clock went back.
  std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point now) const;

  // ---- State the window reads

  const HostCaps& caps() const { return caps_; }
  KeyMapping key_mapping() const { return key_mapping_; }
  // The host is not a PC, so shortcuts and modifiers are translated.
  bool translates() const { return translate_; }
  std::uint8_t host_mods() const { return host_mods_; }
  std::uint8_t local_mods() const { return local_mods_; }

 private:
  enum class State : std::uint8_t { Translated = 0, TranslatedShift = 1, Plain = 2 };

  void reset_keyboard(KeyMapping mode, HostPlatform platform);
  void modifier_event(Usage usage, bool down, KeyResult& out);
  void key_press(Usage usage, KeyResult& out);
  void key_release(Usage usage, KeyResult& out);
  std::uint8_t wanted_mods() const;
  KeyEvent change_host_mod(unsigned bit, bool down);
  bool is_swallowed(Usage usage) const;

  // Keyboard
  bool tap_armed_ = false;
  Usage tap_usage_ = 0;
  std::uint64_t tap_time_ms_ = 0;
  std::vector<Usage> swallowed_;
  std::map<Usage, Usage> pressed_;  // key held on the client -> usage sent for it
  std::uint64_t now_ms_ = 0;
  bool translate_ = true;
  bool host_other_ = true;
  KeyMapping mode_;
  State state_ = State::Plain;
  std::uint8_t need_ = 0;    // fold mask the active translation was matched with
  std::uint8_t forced_ = 0;  // modifier byte the active translation holds on the host
  std::uint8_t local_mods_ = 0;
  std::uint8_t host_mods_ = 0;
  KeyMapping key_mapping_;
  HostCaps caps_;

  // Pointer
  std::vector<MouseButton> held_buttons_;
  std::uint64_t last_click_ms_ = 0;
  float last_click_x_ = 0;
  float last_click_y_ = 0;
  std::uint64_t click_count_ = 0;
  std::optional<MouseButton> last_button_;
  float delta_rest_x_ = 0;
  float delta_rest_y_ = 0;
  float wheel_rest_x_ = 0;
  float wheel_rest_y_ = 0;
  bool captured_ = false;
  bool host_mouse_ = false;
  HostPlatform host_platform_ = HostPlatform::Other;

  // The window's side
  bool suspended_ = false;
  std::vector<Usage> held_while_suspended_;
  std::vector<Usage> toolkit_mods_;
  std::chrono::steady_clock::time_point start_;
  std::optional<PenSample> pen_;
};

// ---- To the host -------------------------------------------------------------------------------

// The pointer datagrams the window sends (the host also takes zoom steps, which this client
// never produces).
using PointerDatagram = std::variant<varoproto::PointerMove, varoproto::PointerPosition, varoproto::Scroll,
                                     varoproto::Wheel, varoproto::PointerDelta>;

// The session's two roads to the host, as the window's input uses them; the client session
// fills it, tests record it.
class InputSink {
 public:
  virtual ~InputSink() = default;
  // One pointer datagram, numbered by the session and sent unreliably.
  virtual void send_pointer(const PointerDatagram& datagram) = 0;
  // One control message, queued on the control stream.
  virtual void send(varoproto::ControlMessage message) = 0;
  // The pen: a change of its state on the control stream, a moving sample as a datagram.
  virtual void send_pen_state(const PenSample& sample, bool in_range) = 0;
  virtual void send_pen_sample(const PenSample& sample) = 0;
};

// Sends one pointer event: motion, scrolling and wheel steps as datagrams that may be lost, a
// button as a "button" message carrying `modifiers` (the wire mask), which never is. Positions
// become 16-bit fractions (NaN and below 0 give 0, above 1 gives 65535).
void send_pointer_event(InputSink& sink, const PointerEvent& event, std::uint32_t modifiers);

// A key event of the window layer's frame: its key code and whether it is a press (a repeat is
// a press too).
template <class E>
concept KeyRecord = requires(const E& e) {
  static_cast<std::int64_t>(e.key);
  { e.pressed } -> std::convertible_to<bool>;
};

// Byte i of the answer is 1 when the events hold a press of the key code in byte i of `keys`
// (bytes 0 to 4; bytes 5 to 7 of the answer stay 0). Key-up events do not count.
template <std::ranges::input_range Events>
  requires KeyRecord<std::ranges::range_value_t<Events>>
std::uint64_t keys_pressed(std::uint64_t keys, const Events& events) {
  std::uint64_t answer = 0;
  for (const auto& e : events) {
    if (!e.pressed) continue;
    const auto key = static_cast<std::int64_t>(e.key);
    for (unsigned i = 0; i < 5; ++i) {
      if (key == static_cast<std::int64_t>((keys >> (8 * i)) & 0xFF)) answer |= std::uint64_t{1} << (8 * i);
    }
  }
  return answer;
}

// ---- GLFW keys -------------------------------------------------------------------------------

// The usage of a GLFW key code (GLFW names keys by their place on a US keyboard, so this is
// the key's position, as the scan codes are). Only usages that scan_code_to_usage also gives
// come out, and Pause as kPause; none for GLFW_KEY_UNKNOWN and keys without a PC usage.
std::optional<Usage> glfw_key_to_usage(int glfw_key);

}  // namespace varopane::client::book::input
