// Control messages: every kind written and read back (object and array form), the envelope
// rules, and the body rules that decide what a receiver accepts.
#include "protocol/control.h"

#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace varoproto {
namespace {

namespace json = varo::json;

// Pins the text format of control messages in both directions. kind_cases pairs a message of every
// kind with its exact text, and the first test encodes each one, decodes it again, and repeats the
// decoding with the text that array_form derives from the object form. The other tests feed
// handwritten texts to ControlMessage::decode and check the kind, the values or the error wording.
// Error texts are compared literally, so rewording one in the decoder means changing the tables
// here as well.
struct KindCase {
  ControlMessage message;
  std::string text;                     // the exact text the writer gives
  std::vector<std::string_view> order;  // the record's keys in field order (array form)
  // False for three kinds: keyframe and listWindows have no fields to list, and pen is accepted as
  // an object only, which BodyRules checks separately.
  bool array_form = true;
};

// Fills in the region and sets hdr, so the welcome case covers a stream with both optional parts
// written. The separate stream case leaves the region out and hdr false, and its text contains
// neither key.
StreamDescription sample_stream() {
  return {"hevc", 1920, 1080, 60, 20000000, "display", 1280.0, 720.0, 3, Region{0.25, 0.25, 0.5, 0.5}, true};
}

// Entries must stand in the numeric order of Kind, because the test compares each index with the
// message's kind. A new kind therefore needs an entry at its own position, not just at the end.
// Within an entry, the text has its keys in alphabetical order, whereas the order list follows the
// record's fields; mixing up the two would put values in the wrong places of the array form.
std::vector<KindCase> kind_cases() {
  using K = Kind;
  // Several entries sit on an edge on purpose. The ids 4294967295 and 18446744073709551615 are the
  // largest 32-bit and 64-bit unsigned values, and the second would lose digits if it passed
  // through a double. The windowPreview entry has zero width and height, which the writer leaves
  // out and the reader must restore. Whole numbers in floating fields still carry a fraction, so a
  // desktop width of 1280 is written as 1280.0.
  return {
      {ClientHello{1, "pc", Viewport{800, 600, 1.0, "window"}, {"hevc"}, {"displays", "pen"}, "windows"},
       R"({"b":{"codecs":["hevc"],"deviceName":"pc","features":["displays","pen"],"platform":"windows","protocolVersion":1,"viewport":{"height":600,"layout":"window","scale":1.0,"width":800}},"t":"hello"})",
       {"protocolVersion", "deviceName", "viewport", "codecs", "features", "platform"}},
      {HostWelcome{1, "host", sample_stream(), "inject", {"displays"}, std::nullopt},
       R"({"b":{"features":["displays"],"hostName":"host","inputMode":"inject","protocolVersion":1,"stream":{"bitrate":20000000,"codec":"hevc","desktopHeight":720.0,"desktopWidth":1280.0,"fps":60,"generation":3,"hdr":true,"height":1080,"region":{"height":0.5,"width":0.5,"x":0.25,"y":0.25},"source":"display","width":1920}},"t":"welcome"})",
       {"protocolVersion", "hostName", "stream", "inputMode", "features", "platform"}},
      {StreamDescription{"hevc", 1280, 720, 30, 8000000, "test-pattern", 1920, 1080, 4, std::nullopt, false},
       R"({"b":{"bitrate":8000000,"codec":"hevc","desktopHeight":1080.0,"desktopWidth":1920.0,"fps":30,"generation":4,"height":720,"source":"test-pattern","width":1280},"t":"stream"})",
       {"codec", "width", "height", "fps", "bitrate", "source", "desktopWidth", "desktopHeight", "generation", "region", "hdr"}},
      {ControlMessage::make<K::Viewport>({1920, 1080, 1.5, "fullscreen"}),
       R"({"b":{"height":1080,"layout":"fullscreen","scale":1.5,"width":1920},"t":"viewport"})",
       {"width", "height", "scale", "layout"}},
      {ControlMessage::make<K::Keyframe>(), R"({"b":{},"t":"keyframe"})", {}, false},
      {PausedBody{true}, R"({"b":{"paused":true},"t":"videoPaused"})", {"paused"}},
      {MouseButtonEvent{MouseButton::Left, true, 1, 0},
       R"({"b":{"button":"left","clickCount":1,"down":true,"modifiers":0},"t":"button"})",
       {"button", "down", "clickCount", "modifiers"}},
      {KeyEvent{76, true, 6}, R"({"b":{"down":true,"modifiers":6,"usage":76},"t":"key"})", {"usage", "down", "modifiers"}},
      {TextBody{"h\xC3\xA9llo \"q\""}, "{\"b\":{\"text\":\"h\xC3\xA9llo \\\"q\\\"\"},\"t\":\"text\"}", {"text"}},
      {GestureEvent{GestureKind::SwipeVertical, -0.5, 2},
       R"({"b":{"kind":"swipeVertical","phase":2,"value":-0.5},"t":"gesture"})", {"kind", "value", "phase"}},
      {CursorShape{7, 32, 32, 4, 2, Bytes{1, 2, 3}},
       R"({"b":{"height":32.0,"hotX":4.0,"hotY":2.0,"id":7,"png":"AQID","width":32.0},"t":"cursor"})",
       {"id", "width", "height", "hotX", "hotY", "png"}},
      {FocusBody{false}, R"({"b":{"focused":false},"t":"textFocus"})", {"focused"}},
      {WakeInfo{"aa:bb:cc:dd:ee:ff", "192.168.1.5", std::nullopt},
       R"({"b":{"ipv4":"192.168.1.5","mac":"aa:bb:cc:dd:ee:ff"},"t":"wake"})", {"mac", "ipv4", "token"}},
      {StatsReport{30.0, 2500.5, 2, std::nullopt, std::nullopt, 12.25},
       R"({"b":{"fps":30.0,"framesDropped":2,"kbps":2500.5,"rttMs":12.25},"t":"stats"})",
       {"fps", "kbps", "framesDropped", "codecMs", "frameAgeMs", "rttMs"}},
      {ClockPing{3, -5}, R"({"b":{"clientTime":-5,"id":3},"t":"ping"})", {"id", "clientTime"}},
      {ClockPong{4, 1000, 2000}, R"({"b":{"clientTime":1000,"hostTime":2000,"id":4},"t":"pong"})",
       {"id", "clientTime", "hostTime"}},
      {ByeBody{"the client closed the session"}, R"({"b":{"reason":"the client closed the session"},"t":"bye"})", {"reason"}},
      {DisplayList{{DisplayInfo{1, "DELL", 0, 0, 1920, 1080, true, false}, DisplayInfo{1001, "virt", 1920, 0, 1280, 720, false, true}}, 1},
       R"({"b":{"current":1,"displays":[{"height":1080.0,"id":1,"name":"DELL","primary":true,"width":1920.0,"x":0.0,"y":0.0},{"height":720.0,"id":1001,"name":"virt","primary":false,"virtual":true,"width":1280.0,"x":1920.0,"y":0.0}]},"t":"displays"})",
       {"displays", "current"}},
      {SelectBody{4294967295u}, R"({"b":{"id":4294967295},"t":"selectDisplay"})", {"id"}},
      {DisplayPreviewRequest{true, 320, std::nullopt}, R"({"b":{"enabled":true,"maxWidth":320},"t":"displayPreviews"})",
       {"enabled", "maxWidth", "intervalMs"}},
      {DisplayPreview{5, 320, 180, Bytes{0xFF, 0xD8}}, R"({"b":{"height":180,"id":5,"jpeg":"/9g=","width":320},"t":"displayPreview"})",
       {"id", "width", "height", "jpeg"}},
      {ControlMessage::make<K::DataSaver>({true}), R"({"b":{"enabled":true},"t":"dataSaver"})", {"enabled"}},
      {Region{0.1, 0.2, 0.3, 0.4}, R"({"b":{"height":0.4,"width":0.3,"x":0.1,"y":0.2},"t":"region"})",
       {"x", "y", "width", "height"}},
      {ControlMessage::make<K::Audio>({false}), R"({"b":{"enabled":false},"t":"audio"})", {"enabled"}},
      {ControlMessage::make<K::Mic>({true}), R"({"b":{"enabled":true},"t":"mic"})", {"enabled"}},
      {ClipboardContent{"copied"}, R"({"b":{"text":"copied"},"t":"clipboard"})", {"text"}},
      {GamepadChange{2, true, "Xbox"}, R"({"b":{"connected":true,"id":2,"name":"Xbox"},"t":"gamepad"})",
       {"id", "connected", "name"}},
      {PenState{100, 200, 300, -10, 20, 45, true, true, false, true, 7},
       R"({"b":{"barrel":true,"contact":true,"eraser":false,"inRange":true,"index":7,"pressure":300,"tiltX":-10,"tiltY":20,"twist":45,"x":100,"y":200},"t":"pen"})",
       {}, false},
      {VirtualDisplayState{false, "This PC could not make a display of your window's size."},
       R"({"b":{"enabled":false,"reason":"This PC could not make a display of your window's size."},"t":"virtualDisplay"})",
       {"enabled", "reason"}},
      {FpsBody{120}, R"({"b":{"fps":120},"t":"frameRate"})", {"fps"}},
      {ControlMessage::make<K::Hdr>({true}), R"({"b":{"enabled":true},"t":"hdr"})", {"enabled"}},
      {StreamQuality{5000000, 0.5}, R"({"b":{"bitrate":5000000,"scale":0.5},"t":"quality"})", {"bitrate", "scale"}},
      {ControlMessage::make<K::ListWindows>(), R"({"b":{},"t":"listWindows"})", {}, false},
      {WindowList{{WindowInfo{18446744073709551615ull, "Doc", "Editor", 2, true, false}}},
       R"({"b":{"windows":[{"app":"Editor","display":2,"focused":true,"id":18446744073709551615,"title":"Doc"}]},"t":"windows"})",
       {"windows"}},
      {WindowBody{65802}, R"({"b":{"id":65802},"t":"selectWindow"})", {"id"}},
      {WindowPreviewRequest{65802, 200}, R"({"b":{"id":65802,"maxEdge":200},"t":"previewWindow"})", {"id", "maxEdge"}},
      {WindowPreview{65802, 0, 0, std::nullopt}, R"({"b":{"id":65802},"t":"windowPreview"})", {"id", "width", "height", "jpeg"}},
      {WindowAction{65802, WindowActionKind::Close}, R"({"b":{"action":"close","id":65802},"t":"windowAction"})", {"id", "action"}},
  };
}

// The array form of a written body: its values in field order, trailing absent ones left off.
std::string array_form(const std::string& text, const std::vector<std::string_view>& order) {
  // Starts from the object text instead of the message, so the array holds the same values that
  // the writer produced.
  auto envelope = json::parse(text);
  EXPECT_TRUE(envelope.ok());
  const json::Value* body = envelope->find("b");
  json::Value::Array values;
  // Position is the only thing that names a value in an array, so the loop follows the given field
  // order and not the order of keys in the text.
  for (std::string_view key : order) {
    const json::Value* v = body->find(key);
    // A key missing from the object becomes null to hold its place. The stats case lacks codecMs
    // and frameAgeMs but has rttMs, so its body becomes [30.0,2500.5,2,null,null,12.25]. Nulls at
    // the end hold no place for anything and are dropped, which also tests that the decoder
    // accepts a shortened array.
    values.push_back(v ? *v : json::Value());
  }
  while (!values.empty() && values.back().is_null()) values.pop_back();
  // The envelope is turned into an array too, with the kind first and the body second, as in
  // ["frameRate",[120]].
  json::Value::Array outer{json::Value(*envelope->find("t")), json::Value(std::move(values))};
  return json::write(json::Value(std::move(outer)));
}

TEST(Control, EveryKindWritesAndReadsBack) {
  const auto cases = kind_cases();
  // Fails as soon as a kind is added without a case, so no kind can go untested.
  ASSERT_EQ(cases.size(), kKindCount);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const KindCase& c = cases[i];
    // Stops the test at the first mismatch, since one missing or misplaced entry would shift those
    // after it and bury the cause under further failures.
    ASSERT_EQ(static_cast<std::size_t>(c.message.kind()), i) << c.text;
    const std::string text = c.message.encode();
    // An exact comparison, so key order, number format and omitted fields are all part of what is
    // tested.
    EXPECT_EQ(text, c.text);
    auto back = ControlMessage::decode(text);
    // An assertion and not an expectation, because the next line dereferences the result.
    ASSERT_TRUE(back.ok()) << text << ": " << back.error().text();
    EXPECT_EQ(*back, c.message) << text;

    if (!c.array_form) continue;
    const std::string array = array_form(text, c.order);
    auto from_array = ControlMessage::decode(array);
    // The array is only ever read here; it is not compared with anything the encoder writes.
    ASSERT_TRUE(from_array.ok()) << array << ": " << from_array.error().text();
    EXPECT_EQ(*from_array, c.message) << array;
  }
}

// Returns the detail of the decoding error for a direct comparison. If the text decodes after all,
// the kind is returned in a sentence of its own, so the caller's comparison fails and shows what
// was accepted.
std::string malformed(std::string_view text) {
  auto r = ControlMessage::decode(text);
  if (r.ok()) return "decoded as " + std::string(r->kind_text());
  // EXPECT_EQ is needed here because the ASSERT macros work only in functions that return void.
  EXPECT_EQ(r.error().kind(), ControlError::Kind::Malformed) << text;
  return r.error().detail();
}

// Covers the outer layer: which shapes of envelope are accepted, and which errors arise before a
// body's fields matter.
TEST(Control, EnvelopeRules) {
  struct Case {
    const char* text;
    std::optional<Kind> kind;  // none: the message does not decode
  };
  // Kinds without fields ignore their body: keyframe accepts a missing body or the number 5, and
  // listWindows accepts an object with a repeated key. An unknown key beside t and b is skipped,
  // but a repeated t is refused. An array envelope may hold the kind alone or the kind and a body;
  // an empty array or a third element is refused. Whitespace around the message is fine, while
  // further text after it is not. videoPaused has a required field, so a missing or null body
  // fails.
  const Case cases[] = {
      {R"({"t":"keyframe"})", Kind::Keyframe},
      {R"({"t":"keyframe","b":5})", Kind::Keyframe},
      {R"({"b":{"a":1,"a":2},"t":"listWindows"})", Kind::ListWindows},
      {R"({"t":"videoPaused","b":{"paused":true},"x":[1,{"y":null}]})", Kind::VideoPaused},
      {" \t\r\n{\"b\":{},\"t\":\"keyframe\"}\n ", Kind::Keyframe},
      {R"(["keyframe"])", Kind::Keyframe},
      {R"(["frameRate",[60]])", Kind::FrameRate},
      {R"(["frameRate",{"fps":60}])", Kind::FrameRate},
      {R"([])", std::nullopt},
      {R"(["frameRate",[60],1])", std::nullopt},
      {R"({"b":{},"t":"keyframe"} {})", std::nullopt},
      {R"({"b":{},"t":"keyframe"}x)", std::nullopt},
      {R"({"b":{}})", std::nullopt},
      {R"({"t":5})", std::nullopt},
      {R"({"t":"keyframe","t":"keyframe"})", std::nullopt},
      {R"("keyframe")", std::nullopt},
      {R"({"t":"videoPaused"})", std::nullopt},
      {R"({"t":"videoPaused","b":null})", std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = ControlMessage::decode(c.text);
    // The expected kind is compared only after decoding has succeeded, since there is no value to
    // ask otherwise.
    if (c.kind) {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().text();
      EXPECT_EQ(r->kind(), *c.kind) << c.text;
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      // Every refusal in this table must be malformed; an unknown kind is a different error and is
      // tested below.
      EXPECT_EQ(r.error().kind(), ControlError::Kind::Malformed) << c.text;
    }
  }

  // Kind texts match byte for byte; the body of an unknown kind is not looked at.
  auto unknown = ControlMessage::decode(R"({"b":7,"t":"Hello"})");
  // The known kind is spelled hello, so the capital letter alone makes this one unknown. Its body,
  // 7, would be the wrong type for a hello, yet the error names the kind, which shows that the
  // kind is looked up first.
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), ControlError::unknown("Hello"));
  EXPECT_EQ(unknown.error().text(), "unknown control message Hello");

  // A missing body is reported in the same words as a null one.
  EXPECT_EQ(malformed(R"({"t":"videoPaused"})"), "invalid type: null, expected struct PausedBody");
  // text() puts a fixed prefix before the detail, while detail() returns the bare reason that the
  // tables compare.
  EXPECT_EQ(ControlError::malformed("x").text(), "malformed control message: x");
}

// Checks how strictly field values are read, and the wording of each refusal. Rows are independent
// of each other, so a new rule needs only a new row with its text and expected error.
TEST(Control, BodyRules) {
  struct Case {
    const char* text;
    const char* error;  // null: decodes
  };
  // Integer fields refuse 60.0, yet floating fields accept 30. In [30,2500,2.5] only the third
  // value fails, because framesDropped is an integer. The value 4294967296 is one more than a u32
  // can hold. Null suits some optional fields, such as platform and display, but not features, hdr
  // or virtual, which may be absent but not null. In the base64 text AQJ= the last symbol J has
  // the bits 001001, and its two lowest bits belong to no byte, so they must be zero; symbol 74 is
  // the character code of J.
  const Case cases[] = {
      // Integers: exact type and width.
      {R"({"b":{"fps":60},"t":"frameRate"})", nullptr},
      {R"({"b":{"fps":60.0},"t":"frameRate"})", "invalid type: floating point `60.0`, expected u32"},
      {R"({"b":{"fps":-1},"t":"frameRate"})", "invalid value: integer `-1`, expected u32"},
      {R"({"b":{"fps":4294967296},"t":"frameRate"})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"b":{"id":4294967295},"t":"selectDisplay"})", nullptr},
      {R"({"b":{"id":4294967296},"t":"selectDisplay"})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"b":{"id":18446744073709551615},"t":"selectWindow"})", nullptr},
      {R"({"b":{"id":256,"connected":true},"t":"gamepad"})", "invalid value: integer `256`, expected u8"},
      {R"({"b":{"id":7,"connected":true},"t":"gamepad"})", nullptr},
      {R"({"b":{"id":1,"clientTime":-9000000000},"t":"ping"})", nullptr},
      // Fields: unknown skipped, duplicates and missing ones refused.
      {R"({"b":{"paused":true,"extra":{"z":[1]}},"t":"videoPaused"})", nullptr},
      {R"({"b":{"paused":true,"paused":false},"t":"videoPaused"})", "duplicate field `paused`"},
      {R"({"b":{},"t":"bye"})", "missing field `reason`"},
      {R"({"b":{"button":"left","down":true,"modifiers":0},"t":"button"})", "missing field `clickCount`"},
      {R"({"b":{"button":"left","down":true,"clickCount":1.0,"modifiers":0},"t":"button"})",
       "invalid type: floating point `1.0`, expected i64"},
      // Stats: every figure optional, arrays of at most six values.
      {R"({"b":{},"t":"stats"})", nullptr},
      {R"({"b":[],"t":"stats"})", nullptr},
      {R"({"b":[30,2500,2.5],"t":"stats"})", "invalid type: floating point `2.5`, expected i64"},
      {R"({"b":[1,2,3,4,5,6,7],"t":"stats"})", "invalid length 7, expected fewer elements in array"},
      {R"({"b":[1,2,3,4,5,6,"x"],"t":"stats"})", "invalid length 7, expected fewer elements in array"},
      {R"({"b":[1,2],"t":"pong"})", "invalid length 2, expected struct ClockPong with 3 elements"},
      {R"({"b":[1,2,3],"t":"pong"})", nullptr},
      {R"({"b":[],"t":"windows"})", "invalid length 0, expected struct WindowList with 1 element"},
      {R"({"b":{"windows":{}},"t":"windows"})", "invalid type: map, expected a sequence"},
      {R"({"b":{"windows":[]},"t":"windows"})", nullptr},
      {R"({"b":5,"t":"windows"})", "invalid type: integer `5`, expected struct WindowList"},
      // Set-up bodies.
      {R"({"b":[1,"pc",[800,600,1.0,"window"],["hevc"]],"t":"hello"})", nullptr},
      {R"({"b":{"protocolVersion":1.0,"deviceName":"pc","viewport":[1,1,1,"window"],"codecs":[]},"t":"hello"})",
       "invalid type: floating point `1.0`, expected i64"},
      {R"({"b":{"protocolVersion":1,"deviceName":"pc","viewport":[1,1,1,"window"]},"t":"hello"})", "missing field `codecs`"},
      {R"({"b":{"protocolVersion":1,"deviceName":"pc","viewport":[1,1,1,"window"],"codecs":[],"features":null},"t":"hello"})",
       "invalid type: null, expected a sequence"},
      {R"({"b":{"protocolVersion":1,"deviceName":"pc","viewport":[1,1,1,"window"],"codecs":[],"platform":null},"t":"hello"})", nullptr},
      {R"({"b":{"codec":"hevc","width":1,"height":1,"fps":1,"bitrate":1,"source":"display","desktopWidth":1,"desktopHeight":1,"generation":1,"hdr":null},"t":"stream"})",
       "invalid type: null, expected a boolean"},
      {R"({"b":[],"t":"quality"})", nullptr},
      // Displays and windows.
      {R"({"b":{"displays":[{"id":1,"name":"a","x":0,"y":0,"width":1,"height":1,"primary":true,"virtual":null}],"current":1},"t":"displays"})",
       "invalid type: null, expected a boolean"},
      {R"({"b":{"displays":[[1,"a",0,0,1,1,true]],"current":1},"t":"displays"})", nullptr},
      {R"({"b":{"id":1,"width":2,"height":2,"jpeg":"AQJ="},"t":"displayPreview"})", "Invalid last symbol 74, offset 2."},
      {R"({"b":{"id":1,"width":2,"height":2,"jpeg":"AQ"},"t":"displayPreview"})", "Invalid padding"},
      {R"({"b":{"windows":[{"id":1,"title":"t","app":"a","display":null}]},"t":"windows"})", nullptr},
      {R"({"b":{"id":1,"action":"maximize"},"t":"windowAction"})", "unknown variant `maximize`, expected `minimize` or `close`"},
      // Enumerations: a name, or a map of one name to null.
      {R"({"b":{"button":{"left":null},"down":true,"clickCount":1,"modifiers":0},"t":"button"})", nullptr},
      {R"({"b":{"button":{"left":1},"down":true,"clickCount":1,"modifiers":0},"t":"button"})",
       "invalid type: integer `1`, expected unit"},
      {R"({"b":{"button":{"left":null,"right":null},"down":true,"clickCount":1,"modifiers":0},"t":"button"})",
       "invalid value: map, expected map with a single key"},
      {R"({"b":{"button":{},"down":true,"clickCount":1,"modifiers":0},"t":"button"})",
       "invalid value: map, expected map with a single key"},
      {R"({"b":{"button":2,"down":true,"clickCount":1,"modifiers":0},"t":"button"})",
       "invalid type: integer `2`, expected string or map"},
      {R"({"b":["left",true,1,0],"t":"button"})", nullptr},
      {R"({"b":{"kind":"zoom","value":1,"phase":1},"t":"gesture"})", nullptr},
      // Pen: object form only.
      {R"({"b":[1,1,1,0,0,0,true,true,false,false],"t":"pen"})", "invalid type: sequence, expected struct PenState"},
      {R"({"b":{"x":1,"y":1,"pressure":1,"tiltX":0,"tiltY":0,"twist":0,"inRange":true,"contact":true,"eraser":false,"barrel":false,"tiltX":1},"t":"pen"})",
       "duplicate field `tiltX`"},
  };
  for (const Case& c : cases) {
    auto r = ControlMessage::decode(c.text);
    // A null error marks a text that must decode. The loop moves on afterwards, because the checks
    // below read an error that such a row does not have.
    if (!c.error) {
      EXPECT_TRUE(r.ok()) << c.text << ": " << (r.ok() ? "" : r.error().text());
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().kind(), ControlError::Kind::Malformed) << c.text;
    // Looks for the expected words anywhere in the detail, so the decoder may add context around
    // them without breaking the table.
    EXPECT_NE(r.error().detail().find(c.error), std::string::npos) << c.text << " gave: " << r.error().detail();
  }
}

// Checks the decoded values where BodyRules only checks acceptance: defaults for absent fields,
// adjusted ranges and alternative spellings.
TEST(Control, ValuesReadBack) {
  auto stats = ControlMessage::decode(R"({"b":[30,2500,null],"t":"stats"})");
  ASSERT_TRUE(stats.ok());
  // The explicit null in third place and the three values left off the end both read back as
  // absent figures, and the integers 30 and 2500 become doubles.
  EXPECT_EQ(*stats->get<Kind::Stats>(), (StatsReport{30.0, 2500.0}));

  auto hello = ControlMessage::decode(R"({"b":[1,"pc",[800,600,1.0,"window"],["hevc"]],"t":"hello"})");
  ASSERT_TRUE(hello.ok());
  // Four of the six fields are given, so features reads back empty and platform absent.
  EXPECT_EQ(*hello->get<Kind::Hello>(), (ClientHello{1, "pc", Viewport{800, 600, 1.0, "window"}, {"hevc"}, {}, std::nullopt}));

  // Pen values are clamped into their ranges on reading.
  auto pen = ControlMessage::decode(
      R"({"b":{"x":1,"y":2,"pressure":3,"tiltX":-100,"tiltY":127,"twist":725,"inRange":true,"contact":false,"eraser":false,"barrel":false},"t":"pen"})");
  ASSERT_TRUE(pen.ok());
  const PenState* p = pen->get<Kind::Pen>();
  // Asserted before the fields are read, since get returns a null pointer when the message holds
  // another kind.
  ASSERT_NE(p, nullptr);
  // Tilt stops at 90 degrees either way: -100 becomes -90, and 127 becomes 90 on the next line.
  EXPECT_EQ(p->tiltX, -90);
  EXPECT_EQ(p->tiltY, 90);
  // Twist wraps by whole turns instead of stopping at a limit: 725 less two turns of 360 leaves 5.
  EXPECT_EQ(p->twist, 5);
  // The text has no index, and it must stay absent instead of turning into 0.
  EXPECT_FALSE(p->index);
  // Asking for a kind that the message does not hold gives null, not a converted value.
  EXPECT_EQ(pen->get<Kind::Gamepad>(), nullptr);

  auto shape = ControlMessage::decode(R"({"b":{"id":1,"width":1,"height":1,"hotX":0,"hotY":0,"png":null},"t":"cursor"})");
  ASSERT_TRUE(shape.ok());
  // An explicit null for png is accepted and means that the shape has no image.
  EXPECT_FALSE(shape->get<Kind::Cursor>()->png);

  auto info = ControlMessage::decode(R"({"b":{"windows":[{"id":1,"title":"t","app":"a"}]},"t":"windows"})");
  ASSERT_TRUE(info.ok());
  // Only id, title and app were sent, so the display is absent and both flags read back as false.
  EXPECT_EQ(info->get<Kind::Windows>()->windows.at(0), (WindowInfo{1, "t", "a", std::nullopt, false, false}));

  auto gesture = ControlMessage::decode(R"({"b":{"kind":{"rotate":null},"value":1,"phase":1},"t":"gesture"})");
  ASSERT_TRUE(gesture.ok());
  // The map form {"rotate":null} must give the same value as the plain name would, and the integer
  // 1 is accepted as the floating value.
  EXPECT_EQ(*gesture->get<Kind::Gesture>(), (GestureEvent{GestureKind::Rotate, 1.0, 1}));
}

// A float that is not finite is written as null: an optional figure then reads back absent,
// while a required number makes the receiver refuse the body.
TEST(Control, NonFiniteFloatsAreWrittenAsNull) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  ControlMessage stats = StatsReport{nan, 10.0};
  // The fps figure is present but not a number, so its key stays with null, whereas figures that
  // were never set have no key at all.
  EXPECT_EQ(stats.encode(), R"({"b":{"fps":null,"kbps":10.0},"t":"stats"})");
  auto back = ControlMessage::decode(stats.encode());
  ASSERT_TRUE(back.ok());
  // Compared with a fresh report and not with the original, because NaN is not equal to itself and
  // that comparison could never succeed.
  EXPECT_EQ(*back->get<Kind::Stats>(), (StatsReport{std::nullopt, 10.0}));

  // Infinity covers the other sort of non-finite value, this time in a field that has no absent
  // state.
  ControlMessage gesture = GestureEvent{GestureKind::Zoom, std::numeric_limits<double>::infinity(), 1};
  EXPECT_FALSE(ControlMessage::decode(gesture.encode()).ok());
}

}  // namespace
}  // namespace varoproto
