// JSON values, the codecs of the built-in types, the reader's error texts and base64.
// The error texts follow serde_json's wording, which the other end of the link shows too.
#include "base/json.h"
#include "base/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace varo::json {

// ---- Value ----------------------------------------------------------------------------------

std::optional<std::uint64_t> Value::if_unsigned() const {
  // A value held as Signed gives nothing here, even if it is not negative; read_unsigned() relies
  // on this to report it as out of range.
  if (const auto* u = std::get_if<std::uint64_t>(&v_)) return *u;
  return std::nullopt;
}

std::optional<std::int64_t> Value::if_signed() const {
  if (const auto* i = std::get_if<std::int64_t>(&v_)) return *i;
  if (const auto* u = std::get_if<std::uint64_t>(&v_)) {
    // Values above the signed maximum give nothing rather than wrapping to a negative number:
    // 9223372036854775807 passes, 9223372036854775808 does not.
    if (*u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(*u);
  }
  return std::nullopt;
}

std::optional<double> Value::if_number() const {
  if (const auto* d = std::get_if<double>(&v_)) return *d;
  // Integers beyond 2^53 in magnitude may be rounded to the nearest double.
  if (const auto* i = std::get_if<std::int64_t>(&v_)) return static_cast<double>(*i);
  if (const auto* u = std::get_if<std::uint64_t>(&v_)) return static_cast<double>(*u);
  return std::nullopt;
}

const Value* Value::find(std::string_view key) const {
  const Object* o = if_object();
  if (!o) return nullptr;
  // Searching from the back makes the last of several equal keys win.
  for (auto it = o->rbegin(); it != o->rend(); ++it)
    if (it->first == key) return &it->second;
  return nullptr;
}

Value& Value::set(std::string_view key, Value v) {
  // A null value turns into an object on first use; any other kind that is not an object makes
  // std::get throw.
  if (is_null()) v_ = Object{};
  Object& o = std::get<Object>(v_);
  // Every earlier member with this key goes, so the key is unique afterwards, but a replaced
  // member moves to the end of the object. The returned reference points into the member list and
  // lasts only until that list changes.
  std::erase_if(o, [&](const Member& m) { return m.first == key; });
  o.emplace_back(std::string(key), std::move(v));
  return o.back().second;
}

void Value::push_back(Value v) {
  if (is_null()) v_ = Array{};
  std::get<Array>(v_).push_back(std::move(v));
}

// ---- Error texts ----------------------------------------------------------------------------

std::string format_double(double d) {
  // Must come first: the text of an infinity or NaN has no exponent, and the parsing below depends
  // on finding an 'e'.
  if (!std::isfinite(d)) return std::isnan(d) ? "NaN" : (d < 0 ? "-inf" : "inf");
  // The shortest digits that read back as d, then laid out the way ryu does.
  char buf[64];
  // ec needs no check, since the shortest form of a double has at most 17 digits plus sign, point
  // and exponent, well within 64 characters.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  std::size_t e_at = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_at))
    if (c != '.') digits += c;
  int exp10 = 0;
  std::string_view e = sci.substr(e_at + 1);
  // from_chars accepts a minus sign but no plus, so "+03" would otherwise leave exp10 at 0.
  if (e.front() == '+') e.remove_prefix(1);
  std::from_chars(e.data(), e.data() + e.size(), exp10);
  // For 1234.5 the scientific text is 1.2345e+03, so digits is "12345", length 5, exp10 3, k -1
  // and kk 4: the point belongs after the fourth digit.
  const int length = static_cast<int>(digits.size());
  const int k = exp10 - (length - 1);  // value = digits * 10^k
  const int kk = length + k;           // 10^(kk-1) <= value < 10^kk
  // Whole numbers of up to 16 digits are written out, with ".0" to keep them apart from integers.
  // 1e15 has kk 16 and becomes 1000000000000000.0, while 1e16 has kk 17 and falls through to the
  // exponent form.
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // Small fractions get at most four zeros after the point: 1e-5 has kk -4 and gives 0.00001,
    // but 1e-6 has kk -5 and stays 1e-6.
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    // The exponent is rewritten from kk, so it carries no plus sign or leading zero, unlike the
    // to_chars text.
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}


std::string describe(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return *value.if_bool() ? "boolean `true`" : "boolean `false`";
    case Value::Kind::Signed: return "integer `" + std::to_string(*value.if_signed()) + "`";
    case Value::Kind::Unsigned: return "integer `" + std::to_string(*value.if_unsigned()) + "`";
    case Value::Kind::Float: return "floating point `" + format_double(*value.if_number()) + "`";
    case Value::Kind::String: {
      // A short word shows what was written; a long text in the wrong place may be a token or a
      // key, and is told by its length alone.
      const std::string& text = *value.if_string();
      // The limit counts bytes, not characters, so text outside ASCII reaches it sooner.
      if (text.size() <= 16) return "string " + debug_quote(text);
      return "string of " + std::to_string(text.size()) + " bytes";
    }
    case Value::Kind::Array: return "sequence";
    case Value::Kind::Object: return "map";
  }
  return "value";
}

Error invalid_type(const Value& got, std::string_view expected) {
  return Error("invalid type: " + describe(got) + ", expected " + std::string(expected));
}

// For a value of an acceptable kind that is out of range, where invalid_type() is for the wrong
// kind. Reading 300 with a maximum of 255 and the name "u8" gives: invalid value: integer `300`,
// expected u8.
Error invalid_value(const Value& got, std::string_view expected) {
  return Error("invalid value: " + describe(got) + ", expected " + std::string(expected));
}

Error invalid_length(std::size_t length, std::string_view expected) {
  return Error("invalid length " + std::to_string(length) + ", expected " + std::string(expected));
}

Error missing_field(std::string_view name) { return Error("missing field `" + std::string(name) + "`"); }

Error duplicate_field(std::string_view name) { return Error("duplicate field `" + std::string(name) + "`"); }

Error unknown_variant(std::string_view got, std::span<const std::string_view> expected) {
  std::string text = "unknown variant `" + std::string(got) + "`, ";
  // The wording depends on the number of choices: two read "expected `a` or `b`", three or more
  // read "expected one of `a`, `b`, `c`".
  if (expected.empty()) return Error(text + "there are no variants");
  text += "expected ";
  if (expected.size() == 1) {
    text += "`" + std::string(expected[0]) + "`";
  } else if (expected.size() == 2) {
    text += "`" + std::string(expected[0]) + "` or `" + std::string(expected[1]) + "`";
  } else {
    text += "one of ";
    for (std::size_t i = 0; i < expected.size(); ++i) {
      if (i) text += ", ";
      text += "`" + std::string(expected[i]) + "`";
    }
  }
  return Error(text);
}

namespace detail {

Error sequence_too_short(std::string_view record, std::size_t count, std::size_t index) {
  // index is reported as the length found, so a record P of two elements that ends after one
  // reads: invalid length 1, expected struct P with 2 elements.
  return invalid_length(index, "struct " + std::string(record) + " with " + std::to_string(count) +
                                   (count == 1 ? " element" : " elements"));
}

Error enum_text_error(const Value& in, std::span<const std::string_view> texts) {
  // A string has the right shape but an unknown word, so the error lists the accepted texts; any
  // other kind is a type error.
  if (const std::string* s = in.if_string()) return unknown_variant(*s, texts);
  return invalid_type(in, "string or map");
}

// Finds which alternative a value names and returns its index in tags. The tag is the member
// called key in an object, or the first element of an array.
Result<std::size_t> read_tag(const Value& in, std::string_view key, std::span<const std::string_view> tags,
                             const ReadOptions& options) {
  const Value* tag = nullptr;
  if (const Value::Object* o = in.if_object()) {
    for (const auto& [k, v] : *o) {
      if (k != key) continue;
      // Only a second occurrence of the tag is refused here, and only if the options say so;
      // otherwise the last one wins, as in Value::find().
      if (tag && options.duplicates == Duplicates::Refuse) return duplicate_field(key);
      tag = &v;
    }
    if (!tag) return missing_field(key);
  } else if (const Value::Array* a = in.if_array()) {
    // Checked before front(), which needs an element; an empty array counts as having no tag.
    if (a->empty()) return missing_field(key);
    tag = &a->front();
  } else {
    return invalid_type(in, "internally tagged enum");
  }
  const std::string* text = tag->if_string();
  if (!text) return invalid_type(*tag, "variant identifier");
  for (std::size_t i = 0; i < tags.size(); ++i)
    if (tags[i] == *text) return i;
  return unknown_variant(*text, tags);
}

Status read_alternative_array(const Value& in, const ReadOptions& options,
                              Status (*read)(const Value& rest, void* out, const ReadOptions&), void* out) {
  // The caller must have made sure that in is a non-empty array, as a successful read_tag() does
  // for arrays: neither the dereference nor begin() + 1 is checked.
  const Value::Array& a = *in.if_array();
  // The tag is dropped by copying the other elements, so read sees its fields from index 0:
  // ["move", 3, 4] is passed on as [3, 4].
  Value rest(Value::Array(a.begin() + 1, a.end()));
  return read(rest, out, options);
}

Status read_unsigned(const Value& in, std::uint64_t max, const char* name, std::uint64_t& out) {
  if (auto u = in.if_unsigned()) {
    if (*u > max) return invalid_value(in, name);
    out = *u;
    return ok();
  }
  // A signed integer is the right kind of value but outside the range, so it gets a value error;
  // floats and other kinds get a type error. out is left alone on failure.
  if (in.kind() == Value::Kind::Signed) return invalid_value(in, name);
  return invalid_type(in, name);
}

Status read_signed(const Value& in, std::int64_t min, std::int64_t max, const char* name, std::int64_t& out) {
  if (in.kind() == Value::Kind::Signed || in.kind() == Value::Kind::Unsigned) {
    std::optional<std::int64_t> i = in.if_signed();
    // i is empty for an unsigned number above the int64 maximum, which therefore counts as out of
    // range, whatever max is.
    if (!i || *i < min || *i > max) return invalid_value(in, name);
    out = *i;
    return ok();
  }
  return invalid_type(in, name);
}

}  // namespace detail

// ---- Built-in codecs ------------------------------------------------------------------------

Status json_read(const Value& in, bool& out, const ReadOptions&) {
  const bool* b = in.if_bool();
  if (!b) return invalid_type(in, "a boolean");
  out = *b;
  return ok();
}

Status json_read(const Value& in, double& out, const ReadOptions&) {
  // Integers are accepted too, so a whole number written without a point still reads as a double.
  std::optional<double> d = in.if_number();
  if (!d) return invalid_type(in, "f64");
  out = *d;
  return ok();
}

Status json_read(const Value& in, float& out, const ReadOptions&) {
  std::optional<double> d = in.if_number();
  if (!d) return invalid_type(in, "f32");
  out = static_cast<float>(*d);
  return ok();
}

Status json_read(const Value& in, std::string& out, const ReadOptions&) {
  const std::string* s = in.if_string();
  if (!s) return invalid_type(in, "a string");
  out = *s;
  return ok();
}

Status json_read(const Value& in, Value& out, const ReadOptions&) {
  out = in;
  return ok();
}

Status json_read(const Value& in, std::vector<std::uint8_t>& out, const ReadOptions&) {
  const std::string* s = in.if_string();
  if (!s) return invalid_type(in, "a string");
  Result<std::vector<std::uint8_t>> bytes = base64_decode(*s);
  if (!bytes) return std::move(bytes).error();
  // out is replaced only once the whole text has decoded, so a bad string leaves the old bytes in
  // place.
  out = std::move(*bytes);
  return ok();
}

Value json_write(bool in) { return Value(in); }
Value json_write(double in) { return Value(in); }
// Widening is exact but shows the float's rounding: 0.1f comes out of format_double() as
// 0.10000000149011612.
Value json_write(float in) { return Value(static_cast<double>(in)); }
Value json_write(const std::string& in) { return Value(in); }
Value json_write(const Value& in) { return in; }
Value json_write(const std::vector<std::uint8_t>& in) { return Value(base64_encode(in)); }

// ---- Base64 ---------------------------------------------------------------------------------

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int sextet(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  // Any other byte, '=' included, gives -1, so callers must check before casting the result to
  // unsigned.
  return -1;
}

Error invalid_symbol(unsigned char c, std::size_t at) {
  // The symbol is shown as its decimal byte value: "a*bc" gives "Invalid symbol 42, offset 1."
  return Error("Invalid symbol " + std::to_string(c) + ", offset " + std::to_string(at) + ".");
}
}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Each started group of three bytes takes four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes form 24 bits, cut into four 6-bit indexes from the top: "Man" is 0x4D616E and
    // becomes "TWFu".
    std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    // The missing bytes count as zero, so the unused low bits of the last symbol are zero, as
    // base64_decode() demands. "M" becomes "TQ==", and in the branch below "Ma" becomes "TWE=".
    std::uint32_t n = bytes[i] << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

Result<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  // Padding may only close the last quantum; count it before anything else.
  std::size_t pad = 0;
  while (pad < text.size() && pad < 2 && text[text.size() - 1 - pad] == '=') ++pad;
  const std::size_t body = text.size() - pad;
  // Symbols are checked before the length, so a bad character is reported first. At most two '='
  // were taken as padding; a further one is still in the body and is refused here, as in "A===",
  // which fails with symbol 61 at offset 1.
  for (std::size_t i = 0; i < body; ++i) {
    if (sextet(static_cast<unsigned char>(text[i])) < 0) return invalid_symbol(static_cast<unsigned char>(text[i]), i);
  }
  if (text.size() % 4 != 0) {
    // One symbol left over carries only 6 bits, too few for a byte, so no padding could complete
    // it. Two or three left over only lack their padding: "QUI" gives "Invalid padding", "QUJDR"
    // the length error.
    if (body % 4 == 1) return fail("Invalid input length.");
    return fail("Invalid padding");
  }
  std::vector<std::uint8_t> out;
  out.reserve(body / 4 * 3 + 2);
  std::size_t i = 0;
  for (; i + 4 <= body; i += 4) {
    std::uint32_t n = 0;
    // sextet() cannot return -1 here, because the first loop has accepted every symbol of the
    // body.
    for (std::size_t j = 0; j < 4; ++j) n = (n << 6) | static_cast<std::uint32_t>(sextet(static_cast<unsigned char>(text[i + j])));
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
  }
  const std::size_t rest = body - i;  // 0, 2 or 3 symbols before the padding
  if (rest == 0) return out;
  if (rest == 1) return fail("Invalid input length.");
  std::uint32_t n = 0;
  for (std::size_t j = 0; j < rest; ++j) n = (n << 6) | static_cast<std::uint32_t>(sextet(static_cast<unsigned char>(text[i + j])));
  const std::size_t last = i + rest - 1;
  if (rest == 2) {
    // Two symbols hold 12 bits, one byte and four spare bits that must be zero; otherwise several
    // texts would decode to the same bytes. "QQ==" is 0x410 and gives 0x41, while "QR==" is 0x411
    // and is refused with symbol 82, offset 1.
    if (n & 0xF) return fail("Invalid last symbol " + std::to_string(static_cast<unsigned char>(text[last])) + ", offset " + std::to_string(last) + ".");
    out.push_back(static_cast<std::uint8_t>(n >> 4));
  } else {
    // Three symbols hold 18 bits, two bytes and two spare bits: "QUI=" is 0x10508, which gives
    // 0x41 from the shift by 10 and 0x42 from the shift by 2.
    if (n & 0x3) return fail("Invalid last symbol " + std::to_string(static_cast<unsigned char>(text[last])) + ", offset " + std::to_string(last) + ".");
    out.push_back(static_cast<std::uint8_t>(n >> 10));
    out.push_back(static_cast<std::uint8_t>(n >> 2));
  }
  return out;
}

}  // namespace varo::json
