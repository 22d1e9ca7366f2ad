// Control messages: the reliable, ordered half of the session protocol. Each message is one
// JSON envelope {"b": body, "t": kind} carrying one of 38 kinds and that kind's body record.
#pragma once

#include "protocol/records.h"

#include "base/domain_error.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace varoproto {

// The kinds in wire order; the value is the kind's index into kind_text() and into both
// sessions' dispatch tables.
enum class Kind : std::uint8_t {
  Hello, Welcome, Stream, Viewport, Keyframe, VideoPaused, Button, Key, Text, Gesture,
  Cursor, TextFocus, Wake, Stats, Ping, Pong, Bye, Displays, SelectDisplay, DisplayPreviews,
  DisplayPreview, DataSaver, Region, Audio, Mic, Clipboard, Gamepad, Pen, VirtualDisplay,
  FrameRate, Hdr, Quality, ListWindows, Windows, SelectWindow, PreviewWindow, WindowPreview,
  WindowAction,
};
inline constexpr std::size_t kKindCount = 38;

// The kind's text on the wire ("hello" ... "windowAction").
std::string_view kind_text(Kind kind);

// The body of "keyframe" and "listWindows", which carry none.
struct NoBody {
  friend bool operator==(const NoBody&, const NoBody&) = default;
};

// Alternatives in kind order: alternative i is the body of kind i. Several kinds share a
// body type, so access goes by kind, never by type.
using ControlBody = std::variant<
    ClientHello, HostWelcome, StreamDescription, Viewport, NoBody, PausedBody, MouseButtonEvent,
    KeyEvent, TextBody, GestureEvent, CursorShape, FocusBody, WakeInfo, StatsReport, ClockPing,
    ClockPong, ByeBody, DisplayList, SelectBody, DisplayPreviewRequest, DisplayPreview,
    EnabledBody, Region, EnabledBody, EnabledBody, ClipboardContent, GamepadChange, PenState,
    VirtualDisplayState, FpsBody, EnabledBody, StreamQuality, NoBody, WindowList, WindowBody,
    WindowPreviewRequest, WindowPreview, WindowAction>;
static_assert(std::variant_size_v<ControlBody> == kKindCount);

// The body record type of a kind.
template <Kind K>
using BodyOf = std::variant_alternative_t<static_cast<std::size_t>(K), ControlBody>;

namespace detail {
// How many kinds carry body type B.
template <class B>
constexpr std::size_t kinds_with_body() {
  return []<std::size_t... I>(std::index_sequence<I...>) {
    return (std::size_t{0} + ... + (std::is_same_v<std::variant_alternative_t<I, ControlBody>, B> ? 1 : 0));
  }(std::make_index_sequence<kKindCount>{});
}
}  // namespace detail

enum class ControlErrorKind { Unset, Unknown, Malformed };

// Why a control text did not decode.
class ControlError : public varo::DomainError<ControlError, ControlErrorKind> {
 public:
  using DomainError::DomainError;

  // `detail()` is the kind text (Unknown) or the JSON reader's error text (Malformed).
  static ControlError unknown(std::string kind_text) { return ControlError(Kind::Unknown, std::move(kind_text)); }
  static ControlError malformed(std::string reader_error) {
    return ControlError(Kind::Malformed, std::move(reader_error));
  }
  // "unknown control message hello2" / "malformed control message: missing field `reason`".
  std::string describe() const;
};

// One control message: a kind and its body.
class ControlMessage {
 public:
  // Builds a message of kind K: ControlMessage::make<Kind::Audio>({.enabled = true}).
  template <Kind K>
  static ControlMessage make(BodyOf<K> body = {}) {
    return ControlMessage(ControlBody(std::in_place_index<static_cast<std::size_t>(K)>, std::move(body)));
  }

  // A message from a body record that belongs to one kind alone (ClientHello, ByeBody, ...).
  template <class B>
    requires(detail::kinds_with_body<B>() == 1)
  ControlMessage(B body) : body_(std::in_place_type<B>, std::move(body)) {}

  // A message from a body already placed at its kind's index.
  static ControlMessage from_body(ControlBody body) { return ControlMessage(std::move(body)); }

  Kind kind() const { return static_cast<Kind>(body_.index()); }
  std::string_view kind_text() const { return varoproto::kind_text(kind()); }

  // The body when the message is of kind K, else null.
  template <Kind K>
  const BodyOf<K>* get() const {
    return std::get_if<static_cast<std::size_t>(K)>(&body_);
  }
  template <Kind K>
  BodyOf<K>* get() {
    return std::get_if<static_cast<std::size_t>(K)>(&body_);
  }
  const ControlBody& body() const { return body_; }

  // The compact JSON text, keys in ascending byte order. Cannot fail.
  std::string encode() const;
  // Reads one message text; kinds it does not know and bodies that break their record's
  // rules come back as a ControlError, never as an exception.
  static varo::Result<ControlMessage, ControlError> decode(std::string_view text);

  friend bool operator==(const ControlMessage&, const ControlMessage&) = default;

 private:
  explicit ControlMessage(ControlBody body) : body_(std::move(body)) {}

  ControlBody body_;
};

// Pen values are clamped as a received "pen" is: tilts into -90..90, twist modulo 360.
PenState clamp_pen(PenState pen);

}  // namespace varoproto
