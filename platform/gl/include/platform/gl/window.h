// The client's native window: one window with an OpenGL surface on which the application draws
// with Dear ImGui once per frame. The window layer hands the application the frame's input as
// events and takes what the toolkit cannot do as commands (start a move or resize by an edge,
// confine the pointer, take a screenshot, ...). An input event or a repaint request from any
// thread wakes the loop at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"
#include "platform/core/yuv.h"

namespace varoplatform {

// The toolkit's 84 logical keys, in the order the window's key mapping indexes them.
enum class Key : uint8_t {
  ArrowDown, ArrowLeft, ArrowRight, ArrowUp,
  Escape, Tab, Backspace, Enter, Space,
  Insert, Delete, Home, End, PageUp, PageDown,
  Copy, Cut, Paste,
  Colon, Comma, Backslash, Slash, Pipe, Questionmark, Exclamationmark,
  OpenBracket, CloseBracket, OpenCurlyBracket, CloseCurlyBracket,
  Backtick, Minus, Period, Plus, Equals, Semicolon, Quote,
  Num0, Num1, Num2, Num3, Num4, Num5, Num6, Num7, Num8, Num9,
  A, B, C, D, E, F, G, H, I, J, K, L, M, N, O, P, Q, R, S, T, U, V, W, X, Y, Z,
  F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12,
};
inline constexpr int kKeyCount = 84;
inline constexpr int key_index(Key k) { return static_cast<int>(k); }

struct Modifiers {
  bool alt = false;
  bool ctrl = false;
  bool shift = false;
  bool command = false;  // an Apple keyboard's Command key; never set on a PC keyboard
  friend bool operator==(const Modifiers&, const Modifiers&) = default;
};

enum class PointerButton : uint8_t { Primary, Secondary, Middle, Extra1, Extra2 };
enum class WheelUnit : uint8_t { Point, Line, Page };

namespace window_event {
// A key: `logical` is the key the layout produces, `physical` the key at that position on a
// US keyboard; `native_key` the window system's own key code (for keys outside the 84, such as
// modifiers and the numeric pad) and `scan_code` its hardware code.
struct KeyPress {
  std::optional<Key> logical;
  std::optional<Key> physical;
  int native_key = -1;
  int scan_code = 0;
  bool down = false;
  bool repeat = false;
  Modifiers modifiers;
};
struct Copy {};
struct Cut {};
struct Paste {
  std::string text;
};
struct Text {
  std::string text;  // UTF-8
};
struct PointerMoved {
  float x = 0, y = 0;  // points in the window's client area
};
struct PointerGone {};
// Motion of the mouse itself, not of the pointer: counted while the pointer is hidden and
// captured, unaccelerated where the system offers it.
struct RawMotion {
  double dx = 0, dy = 0;
};
struct Button {
  PointerButton button = PointerButton::Primary;
  bool down = false;
  float x = 0, y = 0;
  Modifiers modifiers;
};
struct Wheel {
  float dx = 0, dy = 0;
  WheelUnit unit = WheelUnit::Line;
  Modifiers modifiers;
};
struct Focus {
  bool focused = false;
};
struct CloseRequested {};
}  // namespace window_event

using WindowEvent =
    std::variant<window_event::KeyPress, window_event::Copy, window_event::Cut, window_event::Paste,
                 window_event::Text, window_event::PointerMoved, window_event::PointerGone,
                 window_event::RawMotion, window_event::Button, window_event::Wheel, window_event::Focus,
                 window_event::CloseRequested>;

enum class ResizeEdge : uint8_t { North, South, East, West, NorthEast, NorthWest, SouthEast, SouthWest };
// The diagonals: north-east to south-west, and north-west to south-east.
enum class CursorIcon : uint8_t {
  Default, Text, Crosshair, PointingHand, ResizeHorizontal, ResizeVertical, Move, ResizeNeSw, ResizeNwSe
};

namespace window_command {
struct Close {};
struct CancelClose {};  // answers a close request: the window stays
struct InnerSize {
  float width = 0, height = 0;  // points
};
struct MinInnerSize {
  float width = 0, height = 0;
};
struct Maximise {
  bool on = true;
};
struct Minimise {
  bool on = true;
};
struct Fullscreen {
  bool on = true;
};
struct Decorations {
  bool on = true;
};
struct StartMove {};  // hands the window to the window manager's move (pointer held down)
struct StartResize {
  ResizeEdge edge = ResizeEdge::SouthEast;
};
struct Confine {
  bool on = true;  // keep the pointer inside the window
};
struct CursorVisible {
  bool visible = true;
};
struct CursorPosition {
  float x = 0, y = 0;  // points in the client area
};
struct SetCursorIcon {
  CursorIcon icon = CursorIcon::Default;
};
// Reads the frame just drawn back and writes it as an 8-bit RGBA PNG (a failure is logged).
struct Screenshot {
  std::filesystem::path path;
};
struct Title {
  std::string text;
};
// Whether showing a frame waits for the screen's vertical blank; a session shows its pictures
// as they come.
struct WaitForBlank {
  bool on = true;
};
}  // namespace window_command

using WindowCommand =
    std::variant<window_command::Close, window_command::CancelClose, window_command::InnerSize,
                 window_command::MinInnerSize, window_command::Maximise, window_command::Minimise,
                 window_command::Fullscreen, window_command::Decorations, window_command::StartMove,
                 window_command::StartResize, window_command::Confine, window_command::CursorVisible,
                 window_command::CursorPosition, window_command::SetCursorIcon, window_command::Screenshot, window_command::Title,
                 window_command::WaitForBlank>;

// Asks the window for a new frame; safe from any thread, also after the window closed.
class Repainter {
 public:
  virtual ~Repainter() = default;
  virtual void repaint() = 0;
};

// What the window looks like at the start of a frame.
struct Viewport {
  float inner_width = 0, inner_height = 0;  // points
  float pixels_per_point = 1;
  int outer_x = 0, outer_y = 0;  // the frame's top-left corner on the screen, in pixels
  bool focused = false;
  bool fullscreen = false;
  bool maximised = false;
  bool minimised = false;
  bool decorated = true;
};

// Fonts of the window: DejaVu Sans at the sizes the pages use, with the symbols "⌘⌃⌥·…×".
struct FontSet {
  void* body = nullptr;     // ImFont*, 14 points (the default font)
  void* small = nullptr;    // 12 points
  void* heading = nullptr;  // 20 points
  void* large = nullptr;    // 28 points
};

using TextureId = uint64_t;

// One frame: its events, the window's state, and where commands go. Valid during update().
class Frame {
 public:
  virtual ~Frame() = default;
  virtual std::span<const WindowEvent> events() const = 0;
  virtual const Viewport& viewport() const = 0;
  virtual void command(WindowCommand c) = 0;
  // A new frame after this long even without input (the earliest request of a frame counts).
  virtual void repaint_after(std::chrono::milliseconds delay) = 0;
  virtual std::shared_ptr<Repainter> repainter() = 0;
  virtual bool right_alt_down() const = 0;
  virtual const FontSet& fonts() const = 0;
  // The window system's handle of the window (an X11 Window), for the window operations.
  virtual uint64_t native_window() const = 0;
  // The frame's number, 0 for the first.
  virtual uint64_t number() const = 0;
  // A picture for the toolkit to draw (its value is the ImTextureID): 8-bit RGBA, width *
  // height * 4 bytes, linear filtering, clamped edges. With `existing` its contents are
  // replaced in place (the size may change); none when the bytes do not match the size.
  virtual std::optional<TextureId> upload_texture(std::optional<TextureId> existing, std::span<const uint8_t> rgba,
                                                  uint32_t width, uint32_t height) = 0;
  // The same with pixels the caller gives up, which go to the drawing thread without a copy (a
  // session's 1080p picture is 8 MB, up to sixty times a second).
  virtual std::optional<TextureId> hand_over_texture(std::optional<TextureId> existing, std::vector<uint8_t> rgba,
                                                     uint32_t width, uint32_t height) {
    return upload_texture(existing, rgba, width, height);
  }
  // A decoded picture given as its planes, converted to RGB while it is drawn (its texture id
  // draws like any other, nearest when shown at its own size, else linear); with `existing`
  // that texture's contents are replaced. None when the planes do not fit their size. A window
  // without a shader of its own converts them here and keeps the RGBA.
  virtual std::optional<TextureId> hand_over_yuv(std::optional<TextureId> existing, YuvPlanes planes) {
    auto rgba = yuv_to_rgba(planes);
    if (!rgba) return std::nullopt;
    return hand_over_texture(existing, std::move(*rgba), planes.width, planes.height);
  }
  virtual void free_texture(TextureId texture) = 0;
};

// The application object: draws the window's content with ImGui, once per frame.
class WindowApplication {
 public:
  virtual ~WindowApplication() = default;
  virtual void update(Frame& frame) = 0;
};

// Called once, before the first frame, with that frame (events empty) as creation context.
using ApplicationFactory = std::function<std::unique_ptr<WindowApplication>(Frame& creation)>;

struct WindowSettings {
  std::string title = "Varo Pane";
  float width = 1280, height = 720;          // inner size, points
  float min_width = 480, min_height = 320;   // smallest inner size, points
  std::optional<std::pair<float, float>> position;  // the client area's top-left corner, pixels
  bool transparent = true;
};

// Opens the window, runs the loop on the calling thread until the window closes and closes
// it. Errors: the window system's, as "no window: ..." or "no OpenGL 3.3 context: ...".
[[nodiscard]] varo::Status run_native_window(const WindowSettings& settings, const ApplicationFactory& make_app);

}  // namespace varoplatform
