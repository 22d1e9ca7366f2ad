// The body records of the control messages: plain values, one per message kind (a few
// kinds share one). Their JSON form is fixed by the field tables in control.cpp; C++
// member names are the JSON key names so the two read alike.
#pragma once

#include "protocol/bytes.h"

#include "base/json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace varoproto {

// The only protocol version either end speaks.
inline constexpr std::int64_t kProtocolVersion = 1;

// ---- Small bodies -----------------------------------------------------------------------

struct ByeBody {
  std::string reason;
  friend bool operator==(const ByeBody&, const ByeBody&) = default;
};

struct PausedBody {
  bool paused = false;
  friend bool operator==(const PausedBody&, const PausedBody&) = default;
};

struct FocusBody {
  bool focused = false;
  friend bool operator==(const FocusBody&, const FocusBody&) = default;
};

// Names a host display by its 32-bit id.
struct SelectBody {
  std::uint32_t id = 0;
  friend bool operator==(const SelectBody&, const SelectBody&) = default;
};

// Names a host window by its handle.
struct WindowBody {
  std::uint64_t id = 0;
  friend bool operator==(const WindowBody&, const WindowBody&) = default;
};

// "dataSaver", "audio", "mic" and "hdr": the kind says what is switched.
struct EnabledBody {
  bool enabled = false;
  friend bool operator==(const EnabledBody&, const EnabledBody&) = default;
};

struct FpsBody {
  std::uint32_t fps = 0;
  friend bool operator==(const FpsBody&, const FpsBody&) = default;
};

// Text the host types as characters.
struct TextBody {
  std::string text;
  friend bool operator==(const TextBody&, const TextBody&) = default;
};

struct ClipboardContent {
  std::string text;
  friend bool operator==(const ClipboardContent&, const ClipboardContent&) = default;
};

// The sender's stream figures; every figure is optional.
struct StatsReport {
  std::optional<double> fps;
  std::optional<double> kbps;
  std::optional<std::int64_t> framesDropped;
  std::optional<double> codecMs;
  std::optional<double> frameAgeMs;
  std::optional<double> rttMs;
  friend bool operator==(const StatsReport&, const StatsReport&) = default;
};

struct ClockPing {
  std::uint32_t id = 0;
  std::int64_t clientTime = 0;  // microseconds since 1970 on the client's clock
  friend bool operator==(const ClockPing&, const ClockPing&) = default;
};

struct ClockPong {
  std::uint32_t id = 0;
  std::int64_t clientTime = 0;  // the ping's clientTime, unchanged
  std::int64_t hostTime = 0;    // microseconds since 1970 on the host's clock
  friend bool operator==(const ClockPong&, const ClockPong&) = default;
};

// ---- Session set-up -----------------------------------------------------------------------

struct Viewport {
  std::int64_t width = 0;   // physical pixels
  std::int64_t height = 0;  // physical pixels
  double scale = 1.0;       // physical pixels per logical pixel
  std::string layout;       // "window" or "fullscreen"
  friend bool operator==(const Viewport&, const Viewport&) = default;
};

struct ClientHello {
  std::int64_t protocolVersion = kProtocolVersion;
  std::string deviceName;  // a peer's text: clean it before logging or showing it
  Viewport viewport;
  std::vector<std::string> codecs;
  std::vector<std::string> features;
  std::optional<std::string> platform;
  friend bool operator==(const ClientHello&, const ClientHello&) = default;
};

// A part of the display as fractions of its width and height.
struct Region {
  double x = 0;
  double y = 0;
  double width = 1;
  double height = 1;
  friend bool operator==(const Region&, const Region&) = default;
};

struct StreamDescription {
  std::string codec;
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::int64_t fps = 0;
  std::int64_t bitrate = 0;  // bits per second
  std::string source;        // "display" or "test-pattern"
  double desktopWidth = 0;   // logical pixels
  double desktopHeight = 0;
  std::int64_t generation = 0;
  std::optional<Region> region;  // none: the whole display
  bool hdr = false;
  friend bool operator==(const StreamDescription&, const StreamDescription&) = default;
};

struct HostWelcome {
  std::int64_t protocolVersion = kProtocolVersion;
  std::string hostName;  // a peer's text: clean it before logging or showing it
  StreamDescription stream;
  std::string inputMode;  // "inject", "move-only" or "dry-run"
  std::vector<std::string> features;
  std::optional<std::string> platform;
  friend bool operator==(const HostWelcome&, const HostWelcome&) = default;
};

struct StreamQuality {
  std::optional<std::int64_t> bitrate;  // bits per second; none leaves it to the host
  std::optional<double> scale;          // fraction of the full size; none: full size
  friend bool operator==(const StreamQuality&, const StreamQuality&) = default;
};

struct WakeInfo {
  std::string mac;  // six lower-case hex pairs joined by ':'
  std::optional<std::string> ipv4;
  std::optional<std::string> token;
  friend bool operator==(const WakeInfo&, const WakeInfo&) = default;
};

// ---- Displays -----------------------------------------------------------------------------

struct DisplayInfo {
  std::uint32_t id = 0;
  std::string name;
  double x = 0;  // logical pixels on the host's desktop
  double y = 0;
  double width = 0;
  double height = 0;
  bool primary = false;
  bool virtual_ = false;  // JSON key "virtual"
  friend bool operator==(const DisplayInfo&, const DisplayInfo&) = default;
};

struct DisplayList {
  std::vector<DisplayInfo> displays;
  std::uint32_t current = 0;
  friend bool operator==(const DisplayList&, const DisplayList&) = default;
};

struct DisplayPreviewRequest {
  bool enabled = false;
  std::optional<std::int64_t> maxWidth;
  std::optional<std::int64_t> intervalMs;
  friend bool operator==(const DisplayPreviewRequest&, const DisplayPreviewRequest&) = default;
};

struct DisplayPreview {
  std::uint32_t id = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;
  Bytes jpeg;
  friend bool operator==(const DisplayPreview&, const DisplayPreview&) = default;
};

struct VirtualDisplayState {
  bool enabled = false;
  std::optional<std::string> reason;
  friend bool operator==(const VirtualDisplayState&, const VirtualDisplayState&) = default;
};

// ---- Input ----------------------------------------------------------------------------------

enum class MouseButton : std::uint8_t { Left, Right, Middle, Back, Forward };
enum class GestureKind : std::uint8_t { Zoom, Rotate, SwipeHorizontal, SwipeVertical };

// Bits of the modifier mask of button and key events.
namespace modifier {
inline constexpr std::uint32_t kShift = 1;
inline constexpr std::uint32_t kCtrl = 2;
inline constexpr std::uint32_t kAlt = 4;
inline constexpr std::uint32_t kMeta = 8;
}  // namespace modifier

struct MouseButtonEvent {
  MouseButton button = MouseButton::Left;
  bool down = false;
  std::int64_t clickCount = 1;
  std::uint32_t modifiers = 0;
  friend bool operator==(const MouseButtonEvent&, const MouseButtonEvent&) = default;
};

struct KeyEvent {
  std::int64_t usage = 0;  // USB HID keyboard page usage
  bool down = false;
  std::uint32_t modifiers = 0;  // the mask after this key's change
  friend bool operator==(const KeyEvent&, const KeyEvent&) = default;
};

struct GestureEvent {
  GestureKind kind = GestureKind::Zoom;
  double value = 0;
  std::uint8_t phase = 0;  // 1 begins, 2 continues, 3 and 4 end
  friend bool operator==(const GestureEvent&, const GestureEvent&) = default;
};

struct CursorShape {
  std::uint32_t id = 0;
  double width = 0;  // logical pixels of the host display
  double height = 0;
  double hotX = 0;
  double hotY = 0;
  std::optional<Bytes> png;  // only the first time an id is sent
  friend bool operator==(const CursorShape&, const CursorShape&) = default;
};

struct PenState {
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  std::uint16_t pressure = 0;
  std::int8_t tiltX = 0;   // -90..90 once read
  std::int8_t tiltY = 0;   // -90..90 once read
  std::uint16_t twist = 0; // 0..359 once read
  bool inRange = false;
  bool contact = false;
  bool eraser = false;
  bool barrel = false;
  std::optional<std::uint16_t> index;  // pen counter of the last pen datagram, 65535: none yet
  friend bool operator==(const PenState&, const PenState&) = default;
};

struct GamepadChange {
  std::uint8_t id = 0;  // slot, 0 to 3 (higher ones are ignored)
  bool connected = false;
  std::optional<std::string> name;
  friend bool operator==(const GamepadChange&, const GamepadChange&) = default;
};

// ---- Windows --------------------------------------------------------------------------------

enum class WindowActionKind : std::uint8_t { Minimize, Close };

struct WindowInfo {
  std::uint64_t id = 0;
  std::string title;
  std::string app;
  std::optional<std::uint32_t> display;
  bool focused = false;
  bool minimized = false;
  friend bool operator==(const WindowInfo&, const WindowInfo&) = default;
};

struct WindowList {
  std::vector<WindowInfo> windows;
  friend bool operator==(const WindowList&, const WindowList&) = default;
};

struct WindowPreviewRequest {
  std::uint64_t id = 0;
  std::optional<std::int64_t> maxEdge;
  friend bool operator==(const WindowPreviewRequest&, const WindowPreviewRequest&) = default;
};

struct WindowPreview {
  std::uint64_t id = 0;
  std::int64_t width = 0;  // 0 when no picture could be made
  std::int64_t height = 0;
  std::optional<Bytes> jpeg;
  friend bool operator==(const WindowPreview&, const WindowPreview&) = default;
};

struct WindowAction {
  std::uint64_t id = 0;
  WindowActionKind action = WindowActionKind::Minimize;
  friend bool operator==(const WindowAction&, const WindowAction&) = default;
};

// JSON codecs of every record (field tables in control.cpp).
VARO_JSON_DECLARE(ByeBody);
VARO_JSON_DECLARE(PausedBody);
VARO_JSON_DECLARE(FocusBody);
VARO_JSON_DECLARE(SelectBody);
VARO_JSON_DECLARE(WindowBody);
VARO_JSON_DECLARE(EnabledBody);
VARO_JSON_DECLARE(FpsBody);
VARO_JSON_DECLARE(TextBody);
VARO_JSON_DECLARE(ClipboardContent);
VARO_JSON_DECLARE(StatsReport);
VARO_JSON_DECLARE(ClockPing);
VARO_JSON_DECLARE(ClockPong);
VARO_JSON_DECLARE(Viewport);
VARO_JSON_DECLARE(ClientHello);
VARO_JSON_DECLARE(Region);
VARO_JSON_DECLARE(StreamDescription);
VARO_JSON_DECLARE(HostWelcome);
VARO_JSON_DECLARE(StreamQuality);
VARO_JSON_DECLARE(WakeInfo);
VARO_JSON_DECLARE(DisplayInfo);
VARO_JSON_DECLARE(DisplayList);
VARO_JSON_DECLARE(DisplayPreviewRequest);
VARO_JSON_DECLARE(DisplayPreview);
VARO_JSON_DECLARE(VirtualDisplayState);
VARO_JSON_DECLARE(MouseButtonEvent);
VARO_JSON_DECLARE(KeyEvent);
VARO_JSON_DECLARE(GestureEvent);
VARO_JSON_DECLARE(CursorShape);
VARO_JSON_DECLARE(PenState);
VARO_JSON_DECLARE(GamepadChange);
VARO_JSON_DECLARE(WindowInfo);
VARO_JSON_DECLARE(WindowList);
VARO_JSON_DECLARE(WindowPreviewRequest);
VARO_JSON_DECLARE(WindowPreview);
VARO_JSON_DECLARE(WindowAction);
VARO_JSON_DECLARE(MouseButton);
VARO_JSON_DECLARE(GestureKind);
VARO_JSON_DECLARE(WindowActionKind);

}  // namespace varoproto
