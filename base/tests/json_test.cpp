// The strict JSON reader and writer: number widths, record forms, duplicates by policy, base64,
// key order, tagged variants and state files.
#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include "testkit/testkit.h"

namespace jt {

// Neither field has a default, so this record serves the tests for missing fields, array lengths
// and state files.
struct ClockPing {
  std::int64_t client_time = 0;
  std::uint32_t seq = 0;
  friend bool operator==(const ClockPing&, const ClockPing&) = default;
};
VARO_JSON_DECLARE(ClockPing);

struct FpsBody {
  std::uint32_t fps = 0;
};
VARO_JSON_DECLARE(FpsBody);

// The texts that stand for these values are set in the enum table below and are matched with their
// exact case.
enum class Mode { Inject, MoveOnly, DryRun };
VARO_JSON_DECLARE(Mode);

// Every field has a default in the table below, so both an empty object and an empty array read as
// a whole record.
struct Stats {
  double fps = 0;
  std::uint32_t kbps = 0;
  std::optional<std::string> note;
  bool hdr = false;
  friend bool operator==(const Stats&, const Stats&) = default;
};
VARO_JSON_DECLARE(Stats);

// Its table uses the object-only form, so an array is refused for this record even when its length
// would fit.
struct Pen {
  std::int8_t tilt = 0;
  std::uint16_t pressure = 0;
};
VARO_JSON_DECLARE(Pen);

// Holds bytes written as base64, an enumeration, a list of records and an optional record, so
// nested reading and writing are covered by one type. In the table, history has a default and ping
// does not, which matters for the array form.
struct Picture {
  std::uint32_t width = 0;
  std::vector<std::uint8_t> jpeg;
  Mode mode = Mode::Inject;
  std::vector<Stats> history;
  std::optional<ClockPing> ping;
  friend bool operator==(const Picture&, const Picture&) = default;
};
VARO_JSON_DECLARE(Picture);

struct Hello {
  std::uint32_t v = 0;
  std::optional<std::string> pair;
  bool resume = false;
  std::string sig;
  friend bool operator==(const Hello&, const Hello&) = default;
};
VARO_JSON_DECLARE(Hello);

struct Leave {
  std::string peer;
  friend bool operator==(const Leave&, const Leave&) = default;
};
VARO_JSON_DECLARE(Leave);

using Signal = std::variant<Hello, Leave>;
// The order of the alternatives must match the tag names given to VARO_JSON_TAGGED below: "hello"
// goes with the first and "leave" with the second.
VARO_JSON_DECLARE(Signal);

// In these tables the order of the fields carries meaning. It fixes the positions in the array
// form, which missing field is named first, and the key order when the writer keeps the order
// held. Moving an entry changes all three.
VARO_JSON_RECORD(ClockPing, field("clientTime", &ClockPing::client_time), field("seq", &ClockPing::seq))
VARO_JSON_RECORD(FpsBody, field("fps", &FpsBody::fps))
VARO_JSON_ENUM(Mode, {Mode::Inject, "inject"}, {Mode::MoveOnly, "moveOnly"}, {Mode::DryRun, "dryRun"})
VARO_JSON_RECORD(Stats, field("fps", &Stats::fps).when_missing(0.0), field("kbps", &Stats::kbps).when_missing(0u),
                 field("note", &Stats::note).when_missing(), field("hdr", &Stats::hdr).when_missing(false).skip_if_default())
VARO_JSON_OBJECT_RECORD(Pen, field("tilt", &Pen::tilt), field("pressure", &Pen::pressure))
VARO_JSON_RECORD(Picture, field("width", &Picture::width), field("jpeg", &Picture::jpeg), field("mode", &Picture::mode),
                 field("history", &Picture::history).when_missing(), field("ping", &Picture::ping))
VARO_JSON_RECORD(Hello, field("v", &Hello::v), field("pair", &Hello::pair),
                 field("resume", &Hello::resume).when_missing(false).skip_if_default(), field("sig", &Hello::sig))
VARO_JSON_RECORD(Leave, field("peer", &Leave::peer))
VARO_JSON_TAGGED(Signal, "t", "hello", "leave")

}  // namespace jt

namespace {

using varo::json::Duplicates;
using varo::json::ReadOptions;
using varo::json::Value;
namespace json = varo::json;

// Without this option a repeated field of a record is an error.
constexpr ReadOptions kKeepLast{.duplicates = Duplicates::KeepLast};

// The reader's error text, or "ok".
template <class T>
std::string outcome(std::string_view text, ReadOptions options = {}) {
  // Only success or the error text comes back, so a case that expects "ok" does not prove the
  // value; tests that care check the value separately.
  varo::Result<T> r = json::from_text<T>(text, options);
  return r ? "ok" : r.error().text();
}

// The function pointer lets one table mix target types. A null expect, used by the number table,
// means the text must be refused in whatever words the parser chooses.
struct Case {
  const char* text;
  std::string (*read)(std::string_view);
  const char* expect;
};

// Case::read takes one argument while outcome takes two, and a default argument is not part of a
// function pointer's type, so this wrapper bridges them.
template <class T>
std::string read_as(std::string_view text) {
  return outcome<T>(text);
}

// The spelling decides the kind before the target type is looked at: 6e1 is a float although it is
// whole. 18446744073709551616 is one more than u64 can hold, so it becomes a float and the type is
// wrong, while 9223372036854775808 still fits u64 and is an integer out of range for i64.
TEST(Json, IntegerWidthsAndFloatsAreKeptApart) {
  const Case cases[] = {
      {"60", read_as<std::uint32_t>, "ok"},
      {"60.0", read_as<std::uint32_t>, "invalid type: floating point `60.0`, expected u32"},
      {"6e1", read_as<std::uint32_t>, "invalid type: floating point `60.0`, expected u32"},
      {"-1", read_as<std::uint32_t>, "invalid value: integer `-1`, expected u32"},
      {"4294967296", read_as<std::uint32_t>, "invalid value: integer `4294967296`, expected u32"},
      {"4294967295", read_as<std::uint32_t>, "ok"},
      {"\"60\"", read_as<std::uint32_t>, "invalid type: string \"60\", expected u32"},
      {"null", read_as<std::uint32_t>, "invalid type: null, expected u32"},
      {"true", read_as<std::uint32_t>, "invalid type: boolean `true`, expected u32"},
      {"256", read_as<std::uint8_t>, "invalid value: integer `256`, expected u8"},
      {"255", read_as<std::uint8_t>, "ok"},
      {"65536", read_as<std::uint16_t>, "invalid value: integer `65536`, expected u16"},
      {"18446744073709551615", read_as<std::uint64_t>, "ok"},
      {"18446744073709551616", read_as<std::uint64_t>,
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {"-129", read_as<std::int8_t>, "invalid value: integer `-129`, expected i8"},
      {"-128", read_as<std::int8_t>, "ok"},
      {"128", read_as<std::int8_t>, "invalid value: integer `128`, expected i8"},
      {"-2147483649", read_as<std::int32_t>, "invalid value: integer `-2147483649`, expected i32"},
      {"-9223372036854775808", read_as<std::int64_t>, "ok"},
      {"9223372036854775808", read_as<std::int64_t>, "invalid value: integer `9223372036854775808`, expected i64"},
      {"-0", read_as<std::uint32_t>, "ok"},
      {"60", read_as<double>, "ok"},
      {"-1.5e-7", read_as<double>, "ok"},
      {"\"1\"", read_as<double>, "invalid type: string \"1\", expected f64"},
      {"1e400", read_as<double>, nullptr},  // refused; the text is the parser's own
      {"1", read_as<bool>, "invalid type: integer `1`, expected a boolean"},
      {"[]", read_as<std::string>, "invalid type: sequence, expected a string"},
      {"{}", read_as<std::vector<std::uint32_t>>, "invalid type: map, expected a sequence"},
      {"[1,2.5]", read_as<std::vector<std::uint32_t>>, "invalid type: floating point `2.5`, expected u32"},
  };
  for (const Case& c : cases) {
    std::string got = c.read(c.text);
    if (c.expect) EXPECT_EQ(got, c.expect) << c.text;
    else EXPECT_NE(got, "ok") << c.text;
  }
  // The table above shows only that these limits are accepted; here the values themselves must
  // arrive without wrapping or rounding.
  EXPECT_EQ(*json::from_text<std::int8_t>("-128"), -128);
  EXPECT_EQ(*json::from_text<std::uint64_t>("18446744073709551615"), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(*json::from_text<double>("60"), 60.0);
}

TEST(Json, RecordObjectForm) {
  const Case cases[] = {
      {R"({"fps":60})", read_as<jt::FpsBody>, "ok"},
      {R"({"fps":60.0})", read_as<jt::FpsBody>, "invalid type: floating point `60.0`, expected u32"},
      {R"({"fps":-1})", read_as<jt::FpsBody>, "invalid value: integer `-1`, expected u32"},
      {R"({"fps":4294967296})", read_as<jt::FpsBody>, "invalid value: integer `4294967296`, expected u32"},
      {R"({})", read_as<jt::FpsBody>, "missing field `fps`"},
      {R"({"fps":null})", read_as<jt::FpsBody>, "invalid type: null, expected u32"},
      // Unknown keys are skipped whatever they hold, even when repeated.
      {R"({"x":[{"y":1.5}],"fps":60,"x":null})", read_as<jt::FpsBody>, "ok"},
      {R"({"fps":60,"fps":61})", read_as<jt::FpsBody>, "duplicate field `fps`"},
      // Values are read in the order given: a bad first value fails before the repeat is seen.
      {R"({"fps":1.5,"fps":61})", read_as<jt::FpsBody>, "invalid type: floating point `1.5`, expected u32"},
      {R"(5)", read_as<jt::FpsBody>, "invalid type: integer `5`, expected struct FpsBody"},
      {R"(null)", read_as<jt::FpsBody>, "invalid type: null, expected struct FpsBody"},
      {R"("fps")", read_as<jt::FpsBody>, "invalid type: string \"fps\", expected struct FpsBody"},
      // Missing fields are named in table order, after every given value has been read.
      {R"({"x":1})", read_as<jt::ClockPing>, "missing field `clientTime`"},
      {R"({"clientTime":1})", read_as<jt::ClockPing>, "missing field `seq`"},
      {R"({"clientTime":1.5})", read_as<jt::ClockPing>, "invalid type: floating point `1.5`, expected i64"},
      {R"({"tilt":-128,"pressure":65535})", read_as<jt::Pen>, "ok"},
      {R"({"tilt":-129,"pressure":0})", read_as<jt::Pen>, "invalid value: integer `-129`, expected i8"},
  };
  // Every case here has fixed words, so unlike the number table no null expect is allowed.
  for (const Case& c : cases) EXPECT_EQ(c.read(c.text), c.expect) << c.text;

  // The later value counts under KeepLast, and an earlier bad one is never looked at.
  EXPECT_EQ(json::from_text<jt::FpsBody>(R"({"fps":60,"fps":61})", kKeepLast)->fps, 61u);
  // The first value has the wrong type but is superseded, so it causes no error. Under the default
  // policy the same kind of input fails at that first value.
  EXPECT_EQ(json::from_text<jt::FpsBody>(R"({"fps":"x","fps":62})", kKeepLast)->fps, 62u);

  // Keys may come in any order; the braces below follow the struct's members, so clientTime is -3
  // and seq is 7.
  jt::ClockPing ping = *json::from_text<jt::ClockPing>(R"({"seq":7,"clientTime":-3})");
  EXPECT_EQ(ping, (jt::ClockPing{-3, 7}));
}

TEST(Json, OptionalAndDefaultFields) {
  jt::Stats s = *json::from_text<jt::Stats>("{}");
  EXPECT_EQ(s, jt::Stats{});
  // An explicit null and an absent key both give an empty optional.
  EXPECT_FALSE(json::from_text<jt::Stats>(R"({"note":null})")->note.has_value());
  EXPECT_EQ(json::from_text<jt::Stats>(R"({"note":"x","hdr":true})")->note, "x");
  EXPECT_TRUE(json::from_text<jt::Stats>(R"({"hdr":true})")->hdr);
  // A default field still refuses a value of the wrong type, null included.
  EXPECT_EQ(outcome<jt::Stats>(R"({"hdr":null})"), "invalid type: null, expected a boolean");
  EXPECT_EQ(outcome<jt::Stats>(R"({"note":5})"), "invalid type: integer `5`, expected a string");

  // Optional fields without a value are left out, never written as null; a field marked
  // skip_if_default is written only when it differs from its default.
  EXPECT_EQ(json::to_text(jt::Stats{}), R"({"fps":0.0,"kbps":0})");
  // Here hdr is true, which differs from its default, so it is written; in the line above it is
  // left out. The keys come out sorted, not in table order.
  EXPECT_EQ(json::to_text(jt::Stats{32, 5, "n", true}), R"({"fps":32.0,"hdr":true,"kbps":5,"note":"n"})");
  // The empty pair and the default resume both disappear, leaving two keys.
  EXPECT_EQ(json::to_text(jt::Hello{1, std::nullopt, false, "ab"}), R"({"sig":"ab","v":1})");
  EXPECT_EQ(*json::from_text<jt::Hello>(R"({"sig":"ab","v":1,"pair":null})"), (jt::Hello{1, std::nullopt, false, "ab"}));
  EXPECT_EQ(outcome<jt::Hello>(R"({"sig":"ab","v":1,"resume":null})"), "invalid type: null, expected a boolean");
}

// Elements are matched to fields by their place in the table: [5,6] gives clientTime 5 and seq 6.
// The errors show two stages, first the values and then the length, so [5,6.5,7] reports the float
// and not the extra element.
TEST(Json, RecordArrayForm) {
  const Case cases[] = {
      {R"([5,6])", read_as<jt::ClockPing>, "ok"},
      {R"([5])", read_as<jt::ClockPing>, "invalid length 1, expected struct ClockPing with 2 elements"},
      {R"([])", read_as<jt::ClockPing>, "invalid length 0, expected struct ClockPing with 2 elements"},
      {R"([])", read_as<jt::FpsBody>, "invalid length 0, expected struct FpsBody with 1 element"},
      {R"([5,6,7])", read_as<jt::ClockPing>, "invalid length 3, expected fewer elements in array"},
      // The record's values are read before the length is judged; extra values are not looked at.
      {R"([5,6.5,7])", read_as<jt::ClockPing>, "invalid type: floating point `6.5`, expected u32"},
      {R"([5,6,{"deep":[1.5]}])", read_as<jt::ClockPing>, "invalid length 3, expected fewer elements in array"},
      // Trailing fields with a default may be left off; an optional one without a default may not.
      {R"([])", read_as<jt::Stats>, "ok"},
      {R"([1.5,2])", read_as<jt::Stats>, "ok"},
      {R"([1.5,2,null,true])", read_as<jt::Stats>, "ok"},
      {R"([1,null,"inject"])", read_as<jt::Picture>, "invalid type: null, expected a string"},
      {R"([1,"","inject",[]])", read_as<jt::Picture>, "invalid length 4, expected struct Picture with 5 elements"},
      {R"([1,"","inject",[],null])", read_as<jt::Picture>, "ok"},
      {R"([1,"","inject",[[2.5,3]],[1,2]])", read_as<jt::Picture>, "ok"},
      {R"([-1,0])", read_as<jt::Pen>, "invalid type: sequence, expected struct Pen"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.read(c.text), c.expect) << c.text;

  // "AQI=" decodes to the bytes 1 and 2. The inner [2.5,3] fills fps and kbps of a Stats and
  // leaves note and hdr at their defaults.
  jt::Picture p = *json::from_text<jt::Picture>(R"([1,"AQI=","dryRun",[[2.5,3]],[-4,2]])");
  EXPECT_EQ(p, (jt::Picture{1, {1, 2}, jt::Mode::DryRun, {jt::Stats{2.5, 3}}, jt::ClockPing{-4, 2}}));
  // An outer array may hold records in object form, and the result must equal the all-array
  // spelling.
  EXPECT_EQ(*json::from_text<jt::Picture>(R"([1,"AQI=","dryRun",[{"fps":2.5,"kbps":3}],{"clientTime":-4,"seq":2}])"), p);
  // The writer never produces the array form.
  EXPECT_EQ(json::to_text(p), R"({"history":[{"fps":2.5,"kbps":3}],"jpeg":"AQI=","mode":"dryRun","ping":{"clientTime":-4,"seq":2},"width":1})");
}

TEST(Json, EnumerationsAreTexts) {
  EXPECT_EQ(*json::from_text<jt::Mode>(R"("moveOnly")"), jt::Mode::MoveOnly);
  // Matching is by exact case, and the error lists the accepted texts in table order.
  EXPECT_EQ(outcome<jt::Mode>(R"("MoveOnly")"),
            "unknown variant `MoveOnly`, expected one of `inject`, `moveOnly`, `dryRun`");
  EXPECT_EQ(outcome<jt::Mode>("1"), "invalid type: integer `1`, expected string or map");
  EXPECT_EQ(json::to_text(jt::Mode::DryRun), R"("dryRun")");
}

// Columns count from 1. The object {"fps":60} takes ten characters and a space, so the stray x
// stands at column 12; for two spaces and nothing else the end is reported at column 3, one past
// the last character. A byte order mark is not whitespace and is refused.
TEST(Json, WholeTextIsOneValue) {
  const Case cases[] = {
      {" \t\r\n{\"fps\":60} \n", read_as<jt::FpsBody>, "ok"},
      {R"({"fps":60} x)", read_as<jt::FpsBody>, "trailing characters at line 1 column 12"},
      {R"({"fps":60}{"fps":60})", read_as<jt::FpsBody>, "trailing characters at line 1 column 11"},
      {R"({"fps":60} 1)", read_as<jt::FpsBody>, "trailing characters at line 1 column 12"},
      {"{\n  \"fps\": 60\n}\n]", read_as<jt::FpsBody>, "trailing characters at line 4 column 1"},
      {"", read_as<jt::FpsBody>, "EOF while parsing a value at line 1 column 1"},
      {"  ", read_as<jt::FpsBody>, "EOF while parsing a value at line 1 column 3"},
      {"\xEF\xBB\xBF{\"fps\":60}", read_as<jt::FpsBody>, "expected value"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.read(c.text), c.expect) << c.text;
  // Other malformed texts are refused with the parser's description.
  for (const char* bad : {R"({"fps":60,})", R"({"fps" 60})", "{'fps':60}", "[1,]", "NaN", "tru", "\"a\x01\"",
                          "\"\xC3\x28\"", R"("\ud800")", "/*c*/1", "01", "\v1"}) {
    // The list covers a trailing comma, a missing colon, single quotes, a raw control character,
    // broken UTF-8, a lone surrogate, a comment, a leading zero and a vertical tab, each of which
    // a lenient reader might let through.
    EXPECT_FALSE(json::parse(bad)) << bad;
  }
}

TEST(Json, DepthLimit) {
  // Gives depth opening brackets followed by as many closing ones, so the text is well formed and
  // only its depth can be at fault.
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(json::parse(nested(127)));
  // The default limit lies between these two calls: 127 levels are read and 128 are refused.
  varo::Result<Value> deep = json::parse(nested(128));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().text(), "recursion limit exceeded");
  // Very deep input must come back as an ordinary error, since reading that recursed for each
  // bracket without a limit could exhaust the stack.
  EXPECT_FALSE(json::parse(nested(100000)));
  EXPECT_FALSE(json::parse(nested(10), ReadOptions{.max_depth = 9}));
  // The limit is inclusive: nine levels pass with max_depth 9, and ten did not.
  EXPECT_TRUE(json::parse(nested(9), ReadOptions{.max_depth = 9}));
  // Objects count as levels just as arrays do; three nested objects exceed a limit of 2.
  EXPECT_FALSE(json::parse(R"({"a":{"a":{"a":1}}})", ReadOptions{.max_depth = 2}));
}

TEST(Json, TextsOverTheLimitAreRefusedNamingTheKeyNotTheBytes) {
  // Eight bytes are still allowed and nine are refused. Keys are held to the same limit as values.
  const ReadOptions limited{.max_text = 8};
  EXPECT_TRUE(json::parse(R"({"name":"12345678"})", limited));
  struct Case {
    std::string text, error;
  } cases[] = {
      {R"({"name":"123456789"})", "a text of 9 bytes in `name`, longer than the 8 a text may have here"},
      {R"(["123456789"])", "a text of 9 bytes, longer than the 8 a text may have here"},
      {R"({"long-key-x":1})", "a key of 10 bytes, longer than the 8 a text may have here"},
      // The limit counts the text as read: an escape is one byte.
      {R"({"a":"\u00e9\u00e9\u00e9\u00e9\u00e9"})", "a text of 10 bytes in `a`, longer than the 8 a text may have here"},
  };
  for (const Case& c : cases) {
    auto read = json::parse(c.text, limited);
    ASSERT_FALSE(read) << c.text;
    // The message gives the size and, for a member's value, the key, but not the text itself.
    EXPECT_EQ(read.error().text(), c.error) << c.text;
  }
  // Four escapes take 24 characters in the source but decode to 8 bytes, exactly the limit; the
  // five in the table decode to 10.
  EXPECT_TRUE(json::parse(R"({"a":"\u00e9\u00e9\u00e9\u00e9"})", limited));
  // State files take texts up to their limit.
  const std::string at_limit = "[\"" + std::string(json::kStateTextBytes, 'x') + "\"]";
  EXPECT_TRUE(json::parse(at_limit, json::state_file_options()));
  // One byte more than the limit tips the result, so the boundary itself is pinned down.
  EXPECT_FALSE(json::parse("[\"" + std::string(json::kStateTextBytes + 1, 'x') + "\"]", json::state_file_options()));
}

TEST(Json, Base64IsCanonical) {
  // Lengths 0 to 7 cover every remainder of division by three, and so all three endings: no
  // padding, one sign and two signs.
  for (std::size_t n = 0; n < 8; ++n) {
    std::vector<std::uint8_t> bytes;
    // The sum passes 255 from i = 3 on, where 0xF0 + 21 is cut to 0x05, so both high and low byte
    // values occur.
    for (std::size_t i = 0; i < n; ++i) bytes.push_back(static_cast<std::uint8_t>(0xF0 + i * 7));
    std::string text = json::base64_encode(bytes);
    EXPECT_EQ(text.size() % 4, 0u);
    EXPECT_EQ(*json::base64_decode(text), bytes) << text;
  }
  // The bits of 0xFB 0xFF split into 62, 63 and 60, which gives both symbols that the URL-safe
  // alphabet replaces, and then 8.
  EXPECT_EQ(json::base64_encode(std::vector<std::uint8_t>{0xFB, 0xFF}), "+/8=");
  // Each text has one accepted spelling. In "QR==" the R stands for 17, whose low four bits belong
  // to no byte; a decoder that dropped them would read the same byte as from "QQ==". The number in
  // a message is the character code, 82 for R, and offsets count from 0.
  const std::pair<const char*, const char*> refused[] = {
      {"QQ", "Invalid padding"},        {"QQ=", "Invalid padding"},   {"QUI", "Invalid padding"},
      {"QR==", "Invalid last symbol 82, offset 1."},                  {"QUJ=", "Invalid last symbol 74, offset 2."},
      {"Q===", "Invalid symbol 61, offset 1."},                       {"QQ==QQ==", "Invalid symbol 61, offset 2."},
      {"Q", "Invalid input length."},   {"QUJDR", "Invalid input length."},
      {"QU-D", "Invalid symbol 45, offset 2."},                       {"QU D", "Invalid symbol 32, offset 2."},
      {"QUJD=", "Invalid padding"},     {"QUJDQQ===", "Invalid symbol 61, offset 6."},
  };
  for (const auto& [text, why] : refused) {
    varo::Result<std::vector<std::uint8_t>> r = json::base64_decode(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().text(), why) << text;
  }
  // The decoder's words reach the caller of the record's reader unchanged.
  EXPECT_EQ(outcome<jt::Picture>(R"({"width":1,"jpeg":"QR==","mode":"inject","ping":null})"),
            "Invalid last symbol 82, offset 1.");
  EXPECT_EQ(outcome<jt::Picture>(R"({"width":1,"jpeg":[1],"mode":"inject","ping":null})"),
            "invalid type: sequence, expected a string");
}

TEST(Json, WriterSortsKeysByBytesAndEscapes) {
  // The keys are set out of order on purpose. Sorted by bytes they run B, _, a, aa, b and then the
  // accented letter, whose first byte is 0xC3; a key that is a prefix of another comes first.
  Value v = Value::object();
  v.set("b", 1);
  v.set("a", Value::object());
  v.set("B", Value(Value::Array{Value(true), Value(), Value(-5)}));
  v.set("\xC3\xA9", "x");  // U+00E9 sorts after every ASCII key
  v.set("aa", 2.5);
  v.set("_", 3);
  EXPECT_EQ(json::write(v), R"({"B":[true,null,-5],"_":3,"a":{},"aa":2.5,"b":1,"é":"x"})");

  Value s("q\"\\/\b\f\n\r\t\x01\x1f\x7f\xC3\xA9\xFF");
  // The slash and the byte 0x7F pass through unescaped. The lone 0xFF is not valid UTF-8 and is
  // replaced by U+FFFD, written as the bytes EF BF BD, so the output stays valid text.
  EXPECT_EQ(json::write(s), "\"q\\\"\\\\/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\xC3\xA9\xEF\xBF\xBD\"");

  // Non-finite floats are written as null; finite ones keep a fraction or an exponent.
  EXPECT_EQ(json::write(Value(Value::Array{Value(std::nan("")), Value(-INFINITY), Value(32.0), Value(1e300),
                                           Value(-1.5e-7), Value(0.0001), Value(123.456)})),
            "[null,null,32.0,1e300,-1.5e-7,0.0001,123.456]");

  // A key given twice is written once, with its later value.
  varo::Result<Value> dup = json::parse(R"({"k":1,"j":0,"k":2})");
  // Parsing raises no error for the repeated key; the writer is what settles on one value.
  EXPECT_EQ(json::write(*dup), R"({"j":0,"k":2})");
}

TEST(Json, WriterKeepsTheOrderHeldWhenAsked) {
  // AsHeld replaces the sorting by the order in which the members stand in the value.
  const json::WriteOptions held{json::KeyOrder::AsHeld};
  varo::Result<Value> v = json::parse(R"({"z":1,"b":{"y":2,"a":[{"q":0,"c":1}]},"k":3,"z":4})");
  ASSERT_TRUE(v);
  // Every level keeps its order; a repeated key is written once, with its later value at its
  // later place, as the sorted writer takes the later value too.
  EXPECT_EQ(json::write(*v, held), R"({"b":{"y":2,"a":[{"q":0,"c":1}]},"k":3,"z":4})");
  EXPECT_EQ(json::write(*v), R"({"b":{"a":[{"c":1,"q":0}],"y":2},"k":3,"z":4})");
  // The pretty writer honours the same option, and an empty object stays on one line as {}.
  EXPECT_EQ(json::write_pretty(*json::parse(R"({"n":"t","a":{}})"), held), "{\n  \"n\": \"t\",\n  \"a\": {}\n}");
  // A record comes out in its table's order.
  EXPECT_EQ(json::to_text(jt::Stats{32, 5, "n", true}, held), R"({"fps":32.0,"kbps":5,"note":"n","hdr":true})");
}

TEST(Json, PrettyWriter) {
  varo::Result<Value> v = json::parse(R"({"z":[1,{"y":null}],"a":{},"e":[],"n":"t"})");
  EXPECT_EQ(json::write_pretty(*v),
            "{\n"
            "  \"a\": {},\n"
            "  \"e\": [],\n"
            "  \"n\": \"t\",\n"
            "  \"z\": [\n"
            "    1,\n"
            "    {\n"
            "      \"y\": null\n"
            "    }\n"
            "  ]\n"
            "}");
  // Layout must not alter content: both outputs have to parse to equal values.
  EXPECT_EQ(*json::parse(json::write_pretty(*v)), *json::parse(json::write(*v)));
}

TEST(Json, DoubleFormatting) {
  // The cases mark where the notation changes: 1e15 is written out and 1e16 is not, 0.00001 is
  // written out and 1e-6 is not. Whole numbers keep ".0", so they read back as floats.
  const std::pair<double, const char*> cases[] = {
      {60, "60.0"},        {0.5, "0.5"},       {0, "0.0"},          {-0.0, "-0.0"},        {1e16, "1e16"},
      {1e15, "1000000000000000.0"},           {1e-5, "0.00001"},    {1e-6, "1e-6"},       {1.25e-6, "1.25e-6"},
      {123456789.125, "123456789.125"},       {1.5e17, "1.5e17"},   {0.1, "0.1"},         {-2.5, "-2.5"},
  };
  for (const auto& [d, text] : cases) {
    EXPECT_EQ(json::format_double(d), text);
    // The text must give back the same double. Since -0.0 equals 0.0 in this comparison, the sign
    // of zero is checked only by the text above.
    EXPECT_EQ(*json::from_text<double>(text), d) << text;
  }
}

TEST(Json, TaggedVariants) {
  jt::Signal hello = jt::Hello{1, "p", true, "s"};
  std::string text = json::to_text(hello);
  // The tag is sorted among the record's own keys, so it lands between sig and the last key and a
  // reader cannot count on meeting it first.
  EXPECT_EQ(text, R"({"pair":"p","resume":true,"sig":"s","t":"hello","v":1})");
  EXPECT_EQ(*json::from_text<jt::Signal>(text), hello);
  // In the array form the tag is the first element and the record's fields follow in table order,
  // with null for the empty pair.
  EXPECT_EQ(*json::from_text<jt::Signal>(R"(["hello",1,null,false,"s"])"), (jt::Signal{jt::Hello{1, {}, false, "s"}}));
  EXPECT_EQ(*json::from_text<jt::Signal>(R"(["leave","0a0b0c0d"])"), (jt::Signal{jt::Leave{"0a0b0c0d"}}));
  // The tag is found behind another key, and the unknown key mac is skipped.
  EXPECT_EQ(*json::from_text<jt::Signal>(R"({"peer":"x","t":"leave","mac":1})"), (jt::Signal{jt::Leave{"x"}}));

  // Lengths are counted without the tag: ["leave"] has length 0 and ["leave","a","b"] has length
  // 2. An empty array has no tag at all, so it is reported as a missing t.
  const Case cases[] = {
      {R"({"t":"kick","peer":"x"})", read_as<jt::Signal>, "unknown variant `kick`, expected `hello` or `leave`"},
      {R"({"peer":"x"})", read_as<jt::Signal>, "missing field `t`"},
      {R"({"t":1})", read_as<jt::Signal>, "invalid type: integer `1`, expected variant identifier"},
      {R"({"t":"leave","t":"leave","peer":"x"})", read_as<jt::Signal>, "duplicate field `t`"},
      {R"({"t":"leave","peer":"x","peer":"y"})", read_as<jt::Signal>, "duplicate field `peer`"},
      {R"({"t":"leave"})", read_as<jt::Signal>, "missing field `peer`"},
      {R"(["leave"])", read_as<jt::Signal>, "invalid length 0, expected struct Leave with 1 element"},
      {R"(["leave","a","b"])", read_as<jt::Signal>, "invalid length 2, expected fewer elements in array"},
      {R"([])", read_as<jt::Signal>, "missing field `t`"},
      {R"("leave")", read_as<jt::Signal>, "invalid type: string \"leave\", expected internally tagged enum"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.read(c.text), c.expect) << c.text;

  // Read leniently (signal data), the later of two values counts, the tag's included.
  varo::Result<jt::Signal> later =
      json::from_text<jt::Signal>(R"({"t":"hello","peer":"x","t":"leave","peer":"y"})", kKeepLast);
  ASSERT_TRUE(later);
  // Both later values count together, "leave" with "y". Had the first tag been used, the reader
  // would have looked for the fields of Hello and failed.
  EXPECT_EQ(*later, (jt::Signal{jt::Leave{"y"}}));
}

TEST(Json, ValuesHoldBodiesForLater) {
  // An envelope keeps its body as a Value with every member, so the body's reader still sees
  // a key given twice.
  varo::Result<Value> envelope = json::parse(R"({"t":"frameRate","b":{"fps":30,"fps":31}})");
  ASSERT_TRUE(envelope);
  const Value* body = envelope->find("b");
  ASSERT_NE(body, nullptr);
  // The envelope was parsed without complaint; the repeat is refused only when the body is read as
  // a record, under the policy given to that call.
  EXPECT_EQ(json::from_value<jt::FpsBody>(*body).error().text(), "duplicate field `fps`");
  EXPECT_EQ(json::from_value<jt::FpsBody>(*body, kKeepLast)->fps, 31u);
  // An absent key gives a null pointer, so a caller has to check before it dereferences.
  EXPECT_EQ(envelope->find("missing"), nullptr);
  EXPECT_EQ(*envelope->find("t"), Value("frameRate"));

  Value out = json::to_value(jt::ClockPing{-1, 2});
  EXPECT_EQ(json::write(out), R"({"clientTime":-1,"seq":2})");
  Value wrapped = Value::object();
  wrapped.set("t", "ping");
  // A value made from a record can be put into another value, which is how a body gets its
  // envelope.
  wrapped.set("b", out);
  EXPECT_EQ(json::write(wrapped), R"({"b":{"clientTime":-1,"seq":2},"t":"ping"})");
  EXPECT_EQ(*json::from_value<jt::ClockPing>(*json::parse(json::write(wrapped))->find("b")), (jt::ClockPing{-1, 2}));

  // The sign of the number picks the kind, not the type of the C++ literal: the int 5 is held as
  // Unsigned and -5 as Signed.
  EXPECT_EQ(Value(5).kind(), Value::Kind::Unsigned);
  EXPECT_EQ(Value(-5).kind(), Value::Kind::Signed);
  // Minus zero without a fraction is the integer 0, which is why the number table accepts it for
  // u32.
  EXPECT_EQ(*json::parse("-0"), Value(0));
  EXPECT_EQ(json::parse("5.0")->kind(), Value::Kind::Float);
}

// GoogleTest builds a new fixture for each test, so each starts with its own folder and the shared
// name hosts.json cannot clash.
class StateFile : public ::testing::Test {
 protected:
  // A file that cannot be opened gives an empty string, so a comparison with expected content
  // fails without a separate check.
  std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  varo::testkit::TempDir dir_;
};

TEST_F(StateFile, WritesPrettyThroughTmpAndRename) {
  const auto path = dir_ / "hosts.json";
  ASSERT_TRUE(json::write_state_file(path, jt::ClockPing{1, 2}));
  EXPECT_EQ(slurp(path), "{\n  \"clientTime\": 1,\n  \"seq\": 2\n}\n");
  // The second write goes over an existing file and must replace its whole content.
  ASSERT_TRUE(json::write_state_file(path, jt::ClockPing{3, 4}));
  EXPECT_EQ(slurp(path), "{\n  \"clientTime\": 3,\n  \"seq\": 4\n}\n");
  // The temporary name has to be gone after a successful write.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "hosts.json.tmp"));
  // Only the owner may read and write the file; the mask limits the comparison to the permission
  // bits.
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  varo::Result<std::optional<jt::ClockPing>> back = json::read_state_file<jt::ClockPing>(path);
  ASSERT_TRUE(back);
  // The first star opens the result and the second the optional inside it.
  EXPECT_EQ(**back, (jt::ClockPing{3, 4}));

  // A folder that does not exist: the error names the file and the system's reason.
  varo::Status s = json::write_state_file(dir_ / "nope" / "hosts.json", jt::ClockPing{});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "could not write hosts.json: No such file or directory");
}

TEST_F(StateFile, MissingFileIsNoError) {
  varo::Result<std::optional<jt::ClockPing>> r = json::read_state_file<jt::ClockPing>(dir_ / "hosts.json");
  // The result is a success that holds an empty optional, so a first start can be told apart from
  // a file that could not be read.
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
}

TEST_F(StateFile, UnreadableFileIsSetAside) {
  const auto path = dir_ / "hosts.json";
  // The first text is cut short and the second is well formed but repeats a field, so a failure at
  // either stage sets the file aside. The order matters: the first takes the plain name and the
  // second finds it occupied and gets ".2".
  const std::pair<const char*, const char*> bad_files[] = {{"{\"clientTime\":1", "hosts.json.unreadable"},
                                                          {"{\"clientTime\":1,\"seq\":2,\"seq\":2}", "hosts.json.unreadable.2"}};
  for (const auto& [bad, aside] : bad_files) {
    { std::ofstream(path) << bad; }
    // The stream above is a temporary that is flushed and closed when its statement ends, so the
    // reader sees the complete text.
    varo::Result<std::optional<jt::ClockPing>> r = json::read_state_file<jt::ClockPing>(path);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with("hosts.json could not be read (kept as " + std::string(aside) + "): "))
        << r.error().text();
    // The file has left its usual place, which also lets the next round write a new one there.
    EXPECT_FALSE(std::filesystem::exists(path));
    // A later unreadable file never replaces an earlier one.
    EXPECT_EQ(slurp(dir_ / aside), bad);
  }
  // Checked again after the loop, because only the second round could have overwritten the first
  // copy.
  EXPECT_EQ(slurp(dir_ / "hosts.json.unreadable"), "{\"clientTime\":1");
  // The next start finds no file and begins without it.
  varo::Result<std::optional<jt::ClockPing>> again = json::read_state_file<jt::ClockPing>(path);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->has_value());
}

TEST(Json, RoundTripKeepsRecords) {
  // The empty ping is left out by the writer and its absent key reads back as empty, although the
  // array form insists on a place for it. The byte list includes 0 and 255, the ends of the range.
  jt::Picture p{640, {0, 1, 2, 255, 254}, jt::Mode::MoveOnly, {jt::Stats{1.5, 2, "z", true}, jt::Stats{}}, std::nullopt};
  EXPECT_EQ(*json::from_text<jt::Picture>(json::to_text(p)), p);
  EXPECT_EQ(*json::from_text<jt::Picture>(json::to_pretty_text(p)), p);
  // Holds a control character, a quote, a backslash, a character of four UTF-8 bytes and the
  // right-to-left override U+202E. Escaping has to be undone exactly for the first three, and the
  // others must come back byte for byte.
  std::string odd = "\x01\"\\\xF0\x9F\x98\x80 \xE2\x80\xAE";
  EXPECT_EQ(*json::from_text<std::string>(json::to_text(odd)), odd);
}

}  // namespace
