// The control envelope, the kind table and the JSON field table of every body record.
#include "protocol/control.h"

#include <algorithm>
#include <array>
#include <exception>

namespace varoproto {

namespace json = varo::json;

namespace {

// The position of a name is its number everywhere: kind_text indexes this table with the Kind
// value, and decode_envelope uses the position found here to pick the reader and so the
// ControlBody alternative. The order must therefore match both Kind and the variant. A name too
// many does not compile, but a name too few does, and leaves an empty text at the end of the
// table.
constexpr std::array<std::string_view, kKindCount> kKindTexts = {
    "hello",          "welcome",        "stream",        "viewport",      "keyframe",
    "videoPaused",    "button",         "key",           "text",          "gesture",
    "cursor",         "textFocus",      "wake",          "stats",         "ping",
    "pong",           "bye",            "displays",      "selectDisplay", "displayPreviews",
    "displayPreview", "dataSaver",      "region",        "audio",         "mic",
    "clipboard",      "gamepad",        "pen",           "virtualDisplay", "frameRate",
    "hdr",            "quality",        "listWindows",   "windows",       "selectWindow",
    "previewWindow",  "windowPreview",  "windowAction",
};

// The outer object of every message. The body is kept as a value and read once the kind is
// known, so an unknown kind is reported without looking at its body.
struct Envelope {
  // The kind's name as sent, matched exactly against kKindTexts.
  std::string t;
  // A message without this field still decodes as an envelope; whether the missing body is
  // acceptable is left to the reader of its kind.
  json::Value b;
};
VARO_JSON_DECLARE(Envelope);
VARO_JSON_RECORD(Envelope, field("t", &Envelope::t), field("b", &Envelope::b).when_missing(json::Value()))

// Enumerations read as a name, or as an object whose only key is a name with the value null.
template <class E, std::size_t N>
varo::Status read_name(const json::Value& in, E& out, const std::pair<E, std::string_view> (&names)[N]) {
  // Both "left" and {"left": null} give the same enumerator. A plain string goes straight to the
  // name lookup; the object form is unpacked below first.
  if (in.if_string()) return json::read_enum(in, out, names);
  const json::Value::Object* o = in.if_object();
  if (!o) return json::invalid_type(in, "string or map");
  // An empty object names nothing and one with two keys is ambiguous, so both are refused. This
  // test also has to come before front(), which needs at least one entry.
  if (o->size() != 1) return json::invalid_value(in, "map with a single key");
  const auto& [key, value] = o->front();
  // The key is wrapped as a JSON string so that both forms go through the same lookup and fail
  // alike on an unknown name. It is checked before the value, so for {"foo": 1} the name is what
  // gets reported.
  if (varo::Status s = json::read_enum(json::Value(key), out, names); !s) return s;
  // These enumerators carry no data, so anything but null beside the name is an error and not
  // silently dropped.
  if (!value.is_null()) return json::invalid_type(value, "unit");
  return varo::ok();
}

// Takes the same table as read_name, so one entry serves both directions and the two cannot drift
// apart.
template <class E, std::size_t N>
json::Value write_name(E in, const std::pair<E, std::string_view> (&names)[N]) {
  return json::write_enum(in, names);
}

// The texts are what the peer sees, so changing one changes the protocol. An enumerator added to
// MouseButton needs a row here before it can be read or written by name.
constexpr std::pair<MouseButton, std::string_view> kMouseButtons[] = {
    {MouseButton::Left, "left"},     {MouseButton::Right, "right"},    {MouseButton::Middle, "middle"},
    {MouseButton::Back, "back"},     {MouseButton::Forward, "forward"},
};
// Used by both json_read and json_write for GestureKind. The pairs tie each enumerator to its
// text, so the order of the rows carries no meaning, unlike in kKindTexts.
constexpr std::pair<GestureKind, std::string_view> kGestureKinds[] = {
    {GestureKind::Zoom, "zoom"},
    {GestureKind::Rotate, "rotate"},
    {GestureKind::SwipeHorizontal, "swipeHorizontal"},
    {GestureKind::SwipeVertical, "swipeVertical"},
};
// Also paired by value: rows may be moved freely, but a text must stay unique, or reading it back
// could not tell two actions apart.
constexpr std::pair<WindowActionKind, std::string_view> kWindowActions[] = {
    {WindowActionKind::Minimize, "minimize"},
    {WindowActionKind::Close, "close"},
};

}  // namespace

// ---- Enumerations ---------------------------------------------------------------------------

varo::Status json_read(const json::Value& in, MouseButton& out, const json::ReadOptions&) {
  // The read options are not used: the string and the one-key object are both accepted whatever
  // the caller asked for.
  return read_name(in, out, kMouseButtons);
}
json::Value json_write(const MouseButton& in) { return write_name(in, kMouseButtons); }
varo::Status json_read(const json::Value& in, GestureKind& out, const json::ReadOptions&) {
  return read_name(in, out, kGestureKinds);
}
json::Value json_write(const GestureKind& in) { return write_name(in, kGestureKinds); }
varo::Status json_read(const json::Value& in, WindowActionKind& out, const json::ReadOptions&) {
  return read_name(in, out, kWindowActions);
}
json::Value json_write(const WindowActionKind& in) { return write_name(in, kWindowActions); }

// ---- Field tables, in field order (the order of the array form) ------------------------------
// Optional fields also have a default so that an array may end before them; "only when
// true/not 0" fields are left out by the writer when they hold their default.

VARO_JSON_RECORD(ByeBody, field("reason", &ByeBody::reason))
VARO_JSON_RECORD(PausedBody, field("paused", &PausedBody::paused))
VARO_JSON_RECORD(FocusBody, field("focused", &FocusBody::focused))
VARO_JSON_RECORD(SelectBody, field("id", &SelectBody::id))
VARO_JSON_RECORD(WindowBody, field("id", &WindowBody::id))
VARO_JSON_RECORD(EnabledBody, field("enabled", &EnabledBody::enabled))
VARO_JSON_RECORD(FpsBody, field("fps", &FpsBody::fps))
VARO_JSON_RECORD(TextBody, field("text", &TextBody::text))
VARO_JSON_RECORD(ClipboardContent, field("text", &ClipboardContent::text))
VARO_JSON_RECORD(StatsReport,
                 field("fps", &StatsReport::fps).when_missing(),
                 field("kbps", &StatsReport::kbps).when_missing(),
                 field("framesDropped", &StatsReport::framesDropped).when_missing(),
                 field("codecMs", &StatsReport::codecMs).when_missing(),
                 field("frameAgeMs", &StatsReport::frameAgeMs).when_missing(),
                 field("rttMs", &StatsReport::rttMs).when_missing())
VARO_JSON_RECORD(ClockPing, field("id", &ClockPing::id), field("clientTime", &ClockPing::clientTime))
VARO_JSON_RECORD(ClockPong,
                 field("id", &ClockPong::id),
                 field("clientTime", &ClockPong::clientTime),
                 field("hostTime", &ClockPong::hostTime))

VARO_JSON_RECORD(Viewport,
                 field("width", &Viewport::width),
                 field("height", &Viewport::height),
                 field("scale", &Viewport::scale),
                 field("layout", &Viewport::layout))
VARO_JSON_RECORD(ClientHello,
                 field("protocolVersion", &ClientHello::protocolVersion),
                 field("deviceName", &ClientHello::deviceName),
                 field("viewport", &ClientHello::viewport),
                 field("codecs", &ClientHello::codecs),
                 field("features", &ClientHello::features).when_missing().skip_if_default(),
                 field("platform", &ClientHello::platform).when_missing())
VARO_JSON_RECORD(Region,
                 field("x", &Region::x),
                 field("y", &Region::y),
                 field("width", &Region::width),
                 field("height", &Region::height))
VARO_JSON_RECORD(StreamDescription,
                 field("codec", &StreamDescription::codec),
                 field("width", &StreamDescription::width),
                 field("height", &StreamDescription::height),
                 field("fps", &StreamDescription::fps),
                 field("bitrate", &StreamDescription::bitrate),
                 field("source", &StreamDescription::source),
                 field("desktopWidth", &StreamDescription::desktopWidth),
                 field("desktopHeight", &StreamDescription::desktopHeight),
                 field("generation", &StreamDescription::generation),
                 field("region", &StreamDescription::region).when_missing(),
                 field("hdr", &StreamDescription::hdr).when_missing(false).skip_if_default())
VARO_JSON_RECORD(HostWelcome,
                 field("protocolVersion", &HostWelcome::protocolVersion),
                 field("hostName", &HostWelcome::hostName),
                 field("stream", &HostWelcome::stream),
                 field("inputMode", &HostWelcome::inputMode),
                 field("features", &HostWelcome::features).when_missing().skip_if_default(),
                 field("platform", &HostWelcome::platform).when_missing())
VARO_JSON_RECORD(StreamQuality,
                 field("bitrate", &StreamQuality::bitrate).when_missing(),
                 field("scale", &StreamQuality::scale).when_missing())
VARO_JSON_RECORD(WakeInfo,
                 field("mac", &WakeInfo::mac),
                 field("ipv4", &WakeInfo::ipv4).when_missing(),
                 field("token", &WakeInfo::token).when_missing())

VARO_JSON_RECORD(DisplayInfo,
                 field("id", &DisplayInfo::id),
                 field("name", &DisplayInfo::name),
                 field("x", &DisplayInfo::x),
                 field("y", &DisplayInfo::y),
                 field("width", &DisplayInfo::width),
                 field("height", &DisplayInfo::height),
                 field("primary", &DisplayInfo::primary),
                 field("virtual", &DisplayInfo::virtual_).when_missing(false).skip_if_default())
VARO_JSON_RECORD(DisplayList, field("displays", &DisplayList::displays), field("current", &DisplayList::current))
VARO_JSON_RECORD(DisplayPreviewRequest,
                 field("enabled", &DisplayPreviewRequest::enabled),
                 field("maxWidth", &DisplayPreviewRequest::maxWidth).when_missing(),
                 field("intervalMs", &DisplayPreviewRequest::intervalMs).when_missing())
VARO_JSON_RECORD(DisplayPreview,
                 field("id", &DisplayPreview::id),
                 field("width", &DisplayPreview::width),
                 field("height", &DisplayPreview::height),
                 field("jpeg", &DisplayPreview::jpeg))
VARO_JSON_RECORD(VirtualDisplayState,
                 field("enabled", &VirtualDisplayState::enabled),
                 field("reason", &VirtualDisplayState::reason).when_missing())

VARO_JSON_RECORD(MouseButtonEvent,
                 field("button", &MouseButtonEvent::button),
                 field("down", &MouseButtonEvent::down),
                 field("clickCount", &MouseButtonEvent::clickCount),
                 field("modifiers", &MouseButtonEvent::modifiers))
VARO_JSON_RECORD(KeyEvent,
                 field("usage", &KeyEvent::usage),
                 field("down", &KeyEvent::down),
                 field("modifiers", &KeyEvent::modifiers))
VARO_JSON_RECORD(GestureEvent,
                 field("kind", &GestureEvent::kind),
                 field("value", &GestureEvent::value),
                 field("phase", &GestureEvent::phase))
VARO_JSON_RECORD(CursorShape,
                 field("id", &CursorShape::id),
                 field("width", &CursorShape::width),
                 field("height", &CursorShape::height),
                 field("hotX", &CursorShape::hotX),
                 field("hotY", &CursorShape::hotY),
                 field("png", &CursorShape::png).when_missing())
VARO_JSON_OBJECT_RECORD(PenState,
                        field("x", &PenState::x),
                        field("y", &PenState::y),
                        field("pressure", &PenState::pressure),
                        field("tiltX", &PenState::tiltX),
                        field("tiltY", &PenState::tiltY),
                        field("twist", &PenState::twist),
                        field("inRange", &PenState::inRange),
                        field("contact", &PenState::contact),
                        field("eraser", &PenState::eraser),
                        field("barrel", &PenState::barrel),
                        field("index", &PenState::index))
VARO_JSON_RECORD(GamepadChange,
                 field("id", &GamepadChange::id),
                 field("connected", &GamepadChange::connected),
                 field("name", &GamepadChange::name).when_missing())

VARO_JSON_RECORD(WindowInfo,
                 field("id", &WindowInfo::id),
                 field("title", &WindowInfo::title),
                 field("app", &WindowInfo::app),
                 field("display", &WindowInfo::display).when_missing(),
                 field("focused", &WindowInfo::focused).when_missing(false).skip_if_default(),
                 field("minimized", &WindowInfo::minimized).when_missing(false).skip_if_default())
VARO_JSON_RECORD(WindowList, field("windows", &WindowList::windows))
VARO_JSON_RECORD(WindowPreviewRequest,
                 field("id", &WindowPreviewRequest::id),
                 field("maxEdge", &WindowPreviewRequest::maxEdge).when_missing())
VARO_JSON_RECORD(WindowPreview,
                 field("id", &WindowPreview::id),
                 field("width", &WindowPreview::width).when_missing(0).skip_if_default(),
                 field("height", &WindowPreview::height).when_missing(0).skip_if_default(),
                 field("jpeg", &WindowPreview::jpeg).when_missing())
VARO_JSON_RECORD(WindowAction, field("id", &WindowAction::id), field("action", &WindowAction::action))

// ---- Envelope -----------------------------------------------------------------------------------

std::string_view kind_text(Kind kind) {
  // A Kind can hold a number outside its enumerators after a cast, so the index is checked and "?"
  // returned where the table would be read past its end.
  const auto i = static_cast<std::size_t>(kind);
  return i < kKindCount ? kKindTexts[i] : std::string_view("?");
}

// For an unknown kind the detail is the name that was received, as decode_envelope passes it on;
// for a malformed message it is the text of the JSON error or of the caught exception.
std::string ControlError::describe() const {
  if (kind() == Kind::Unknown) return "unknown control message " + detail();
  return "malformed control message: " + detail();
}

// Limits tilts to -90..90 and wraps the twist into 0..359: a tilt of 120 becomes 90, and a twist
// of 725 becomes 5. The tilt is cut off because it has end points, while the twist is a full turn
// and starts over. Position, pressure and the flags pass through unchanged.
PenState clamp_pen(PenState pen) {
  pen.tiltX = static_cast<std::int8_t>(std::clamp<int>(pen.tiltX, -90, 90));
  pen.tiltY = static_cast<std::int8_t>(std::clamp<int>(pen.tiltY, -90, 90));
  pen.twist = static_cast<std::uint16_t>(pen.twist % 360);
  return pen;
}

namespace {

using BodyReader = varo::Result<ControlBody> (*)(const json::Value&);

// Reads the body for the kind at position I, with the record type taken from the variant itself.
// The result is built by index and not by type because a type may stand for several kinds, as
// NoBody does; from the type alone the variant could not tell which kind is meant.
template <std::size_t I>
varo::Result<ControlBody> read_body(const json::Value& b) {
  using B = std::variant_alternative_t<I, ControlBody>;
  if constexpr (std::is_same_v<B, NoBody>) {
    // "keyframe" and "listWindows": whatever came as the body is ignored.
    return ControlBody(std::in_place_index<I>);
  } else {
    varo::Result<B> body = json::from_value<B>(b);
    // The two results hold different value types, so the error is moved out and wrapped again for
    // the caller.
    if (!body) return std::move(body).error();
    // Done while decoding, so a received pen state already has its tilts and twist in range when
    // the message is handed out. The writing side has no such step in write_body and sends the
    // values as they are.
    if constexpr (std::is_same_v<B, PenState>) *body = clamp_pen(*body);
    return ControlBody(std::in_place_index<I>, std::move(*body));
  }
}

// The counterpart of read_body. std::get throws when the body holds another alternative than I, so
// a writer may only be called with a body whose index is its own place in kWriters.
template <std::size_t I>
json::Value write_body(const ControlBody& body) {
  using B = std::variant_alternative_t<I, ControlBody>;
  if constexpr (std::is_same_v<B, NoBody>) {
    // An empty object keeps the "b" field present and of the same JSON type as a record with named
    // fields.
    return json::Value::object();
  } else {
    return json::to_value(std::get<I>(body));
  }
}

constexpr auto kReaders = []<std::size_t... I>(std::index_sequence<I...>) {
  return std::array<BodyReader, kKindCount>{&read_body<I>...};
}(std::make_index_sequence<kKindCount>{});

constexpr auto kWriters = []<std::size_t... I>(std::index_sequence<I...>) {
  return std::array<json::Value (*)(const ControlBody&), kKindCount>{&write_body<I>...};
}(std::make_index_sequence<kKindCount>{});

// Works in three steps: parse the outer object, find the kind's position by name, then let that
// position's reader turn the raw body into a record. For "ping" the position is 14, so
// kReaders[14] is called and the result holds alternative 14. A failure in the first or last step
// is malformed; only a name missing from the table is unknown.
varo::Result<ControlMessage, ControlError> decode_envelope(std::string_view text) {
  varo::Result<Envelope> envelope = json::from_text<Envelope>(text);
  if (!envelope) return ControlError::malformed(envelope.error().text());
  // A linear, case-sensitive search over a few dozen short names. The declaration as a pointer
  // relies on the array's iterators being plain pointers.
  const auto* found = std::find(kKindTexts.begin(), kKindTexts.end(), envelope->t);
  // Kept apart from malformed so that the caller can tell a kind it does not know from a broken
  // message. The name is moved into the error, and the envelope is not used after this.
  if (found == kKindTexts.end()) return ControlError::unknown(std::move(envelope->t));
  // The end was ruled out above, so the distance is below kKindCount and valid for kReaders.
  const auto index = static_cast<std::size_t>(found - kKindTexts.begin());
  varo::Result<ControlBody> body = kReaders[index](envelope->b);
  // Only the text of the JSON error is kept, so which field failed is known from the detail alone.
  if (!body) return ControlError::malformed(body.error().text());
  // Kind and body index agree by construction of the reader table.
  return ControlMessage::from_body(std::move(*body));
}

}  // namespace

std::string ControlMessage::encode() const {
  // The writer is chosen by the body's own index, which is exactly what the std::get inside
  // write_body requires. The body is turned into a JSON value first and then placed in the
  // envelope, so it is written as a nested object and not as a quoted string.
  return json::to_text(Envelope{std::string(kind_text()), kWriters[body_.index()](body_)});
}

varo::Result<ControlMessage, ControlError> ControlMessage::decode(std::string_view text) {
  // Turns a standard exception into the same malformed error as bad input, so that a caller has a
  // single way to handle failure and needs no handler of its own.
  try {
    return decode_envelope(text);
  } catch (const std::exception& e) {
    // The reader reports errors as values; this only guards against a failed allocation.
    return ControlError::malformed(e.what());
  }
}

}  // namespace varoproto
