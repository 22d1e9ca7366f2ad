// The one strict JSON reader and writer of the system: every record that travels or is stored as
// JSON is read and written here, through a short field table per record.
//
// Usage. In the record's header (no JSON library is pulled in by this header):
//
//   namespace varoproto {
//   struct FpsBody { std::uint32_t fps = 0; };
//   VARO_JSON_DECLARE(FpsBody);
//   enum class Mode { Inject, MoveOnly };
//   VARO_JSON_DECLARE(Mode);
//   struct Stats { double fps = 0; std::optional<std::string> note; bool hdr = false; Mode mode{}; };
//   VARO_JSON_DECLARE(Stats);
//   using Signal = std::variant<Hello, Welcome>;          // each alternative declared too
//   VARO_JSON_DECLARE(Signal);
//   }
//
// In the record's .cpp file, inside the same namespace:
//
//   VARO_JSON_RECORD(FpsBody, field("fps", &FpsBody::fps))
//   VARO_JSON_ENUM(Mode, {Mode::Inject, "inject"}, {Mode::MoveOnly, "moveOnly"})
//   VARO_JSON_RECORD(Stats,
//                    field("fps", &Stats::fps).when_missing(0.0),          // default when absent
//                    field("note", &Stats::note),                          // std::optional: absent/null
//                    field("hdr", &Stats::hdr).when_missing(false).skip_if_default(),
//                    field("mode", &Stats::mode))
//   VARO_JSON_OBJECT_RECORD(PenState, ...)   // same, but the array form is refused
//   VARO_JSON_TAGGED(Signal, "t", "hello", "welcome")   // tag texts in alternative order
//
// Anywhere:
//
//   varo::Result<FpsBody> r = varo::json::from_text<FpsBody>(text);   // Duplicates::Refuse
//   if (!r) return fail("malformed control message: " + r.error().text());
//   std::string out = varo::json::to_text(FpsBody{60});              // {"fps":60}
//   varo::json::Value v = varo::json::to_value(stats);               // read a body later:
//   auto body = varo::json::from_value<Stats>(v, {.duplicates = varo::json::Duplicates::KeepLast});
//
// Rules the reader serves (error texts follow the wording of serde_json, which peers expect):
// - the whole text is one value, only JSON white space around it ("trailing characters");
//   nesting deeper than ReadOptions::max_depth is refused ("recursion limit exceeded");
// - integers keep apart from floats: 60 fits an integer field, 60.0 and 6e1 do not
//   ("invalid type: floating point `60.0`, expected u32"); each integer type checks its range
//   ("invalid value: integer `-1`, expected u32"); double takes any number;
// - a record reads from an object (unknown keys skipped, "missing field `x`", and under
//   Duplicates::Refuse "duplicate field `x`") or from an array of its values in table order
//   ("invalid length 1, expected struct ClockPing with 2 elements"; a longer array fails after
//   its values are read with "invalid length 3, expected fewer elements in array");
// - std::optional members are absent when missing or null and are never written as null;
// - std::vector<std::uint8_t> is bytes: canonical padded standard base64 text;
// - enumerations are texts ("unknown variant `x`, expected `a` or `b`");
// - non-finite doubles are written as null; strings are written as UTF-8 (invalid sequences
//   become U+FFFD); object keys are written in ascending byte order, or with
//   WriteOptions{KeyOrder::AsHeld} in the order the Value holds them (a record's table order).
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"

namespace varo::json {

// What a record reader does with a field named twice in one object. Keys that are no field of
// the record are skipped whatever this says.
enum class Duplicates {
  Refuse,    // "duplicate field `x`": control bodies, service frames, state files
  KeepLast,  // the later value counts: signal data read from a frame's value
};

struct ReadOptions {
  Duplicates duplicates = Duplicates::Refuse;
  // Arrays and objects nested deeper than this are refused while parsing text; the outermost
  // value is level 1. 127 refuses 128 levels, as serde_json does.
  int max_depth = 127;
  // Texts (keys and string values) longer than this many bytes are refused while parsing.
  std::size_t max_text = std::numeric_limits<std::size_t>::max();
};

// A JSON value as read: integers keep their sign and width apart from floats, and an object
// keeps its members in the order given, a key given twice included (record readers apply the
// duplicate policy later). Non-negative integers are always held as Unsigned.
class Value {
 public:
  using Array = std::vector<Value>;
  using Member = std::pair<std::string, Value>;
  using Object = std::vector<Member>;
  enum class Kind { Null, Bool, Signed, Unsigned, Float, String, Array, Object };

  Value() = default;
  Value(std::nullptr_t) {}
  template <class B>
    requires std::same_as<B, bool>
  Value(B b) : v_(b) {}
  template <std::integral I>
    requires(!std::same_as<I, bool>)
  Value(I i) {
    if constexpr (std::is_signed_v<I>) {
      if (i < 0) {
        v_ = static_cast<std::int64_t>(i);
        return;
      }
    }
    v_ = static_cast<std::uint64_t>(i);
  }
  Value(double d) : v_(d) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  static Value array() { return Value(Array{}); }
  static Value object() { return Value(Object{}); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_number() const { return kind() == Kind::Signed || kind() == Kind::Unsigned || kind() == Kind::Float; }

  // Each gives nullptr (or nullopt) when the value is of another kind.
  const bool* if_bool() const { return std::get_if<bool>(&v_); }
  const std::string* if_string() const { return std::get_if<std::string>(&v_); }
  const Array* if_array() const { return std::get_if<Array>(&v_); }
  Array* if_array() { return std::get_if<Array>(&v_); }
  const Object* if_object() const { return std::get_if<Object>(&v_); }
  Object* if_object() { return std::get_if<Object>(&v_); }
  std::optional<std::uint64_t> if_unsigned() const;  // a non-negative integer
  std::optional<std::int64_t> if_signed() const;     // an integer within the signed 64-bit range
  std::optional<double> if_number() const;           // any number, integers converted

  // The value of the last member named `key` of an object; nullptr when absent or no object.
  const Value* find(std::string_view key) const;
  // Sets `key` of an object (turning a null into an object), replacing every member so named.
  Value& set(std::string_view key, Value v);
  // Appends to an array (turning a null into an array).
  void push_back(Value v);

  // Structural equality; object members compare in their order, so compare values that were
  // written (to_text) when member order may differ.
  friend bool operator==(const Value&, const Value&) = default;

 private:
  std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, Array, Object> v_;
};

// ---- Texts -------------------------------------------------------------------------------

// Parses one JSON text (syntax and depth only; duplicate keys are kept for the record reader,
// so from_text<Value> never refuses them: the policy applies when a record is read from it).
Result<Value> parse(std::string_view text, const ReadOptions& options = {});
// The order in which the writer puts an object's members.
enum class KeyOrder {
  Sorted,  // ascending byte order of the keys: equal records always give equal texts (the wire)
  AsHeld,  // as the Value holds them, so a record comes out in its table's order (state files
           // whose layout people read, the local control pipe)
};

struct WriteOptions {
  KeyOrder keys = KeyOrder::Sorted;
};

// Writes compactly: no white space. Where an object names a key twice only the last member is
// written (the value a lenient reader would take), at the place the order gives that member.
std::string write(const Value& value, const WriteOptions& options = {});
// Writes with two-space indents and one member or element a line (state files).
std::string write_pretty(const Value& value, const WriteOptions& options = {});

// ---- Error texts, for hand-written readers (enums, special records) -------------------------

// How a value is named in an error: "null", "boolean `true`", "integer `-1`",
// "floating point `60.0`", "string \"x\"", "sequence", "map".
std::string describe(const Value& value);
Error invalid_type(const Value& got, std::string_view expected);   // invalid type: G, expected E
Error invalid_value(const Value& got, std::string_view expected);  // invalid value: G, expected E
Error invalid_length(std::size_t length, std::string_view expected);
Error missing_field(std::string_view name);
Error duplicate_field(std::string_view name);
Error unknown_variant(std::string_view got, std::span<const std::string_view> expected);
// A double as serde_json shows it in errors and writes it: 60.0, 0.5, 1e300, -1.5e-7.
std::string format_double(double d);

// ---- Base64 (standard alphabet, "=" padding, canonical only) -------------------------------

std::string base64_encode(std::span<const std::uint8_t> bytes);
Result<std::vector<std::uint8_t>> base64_decode(std::string_view text);

// ---- Codecs of the built-in types ------------------------------------------------------------
// json_read/json_write are found by argument-dependent lookup for records, enums and variants
// (declared with VARO_JSON_DECLARE in the type's own namespace) and here for the rest.

Status json_read(const Value& in, bool& out, const ReadOptions& options);
Status json_read(const Value& in, double& out, const ReadOptions& options);
Status json_read(const Value& in, float& out, const ReadOptions& options);
Status json_read(const Value& in, std::string& out, const ReadOptions& options);
Status json_read(const Value& in, Value& out, const ReadOptions& options);
Status json_read(const Value& in, std::vector<std::uint8_t>& out, const ReadOptions& options);

Value json_write(bool in);
Value json_write(double in);
Value json_write(float in);
Value json_write(const std::string& in);
Value json_write(const Value& in);
Value json_write(const std::vector<std::uint8_t>& in);

namespace detail {
Status read_unsigned(const Value& in, std::uint64_t max, const char* name, std::uint64_t& out);
Status read_signed(const Value& in, std::int64_t min, std::int64_t max, const char* name, std::int64_t& out);
template <class I>
constexpr const char* int_name() {
  if constexpr (std::is_signed_v<I>) {
    if constexpr (sizeof(I) == 1) return "i8";
    else if constexpr (sizeof(I) == 2) return "i16";
    else if constexpr (sizeof(I) == 4) return "i32";
    else return "i64";
  } else {
    if constexpr (sizeof(I) == 1) return "u8";
    else if constexpr (sizeof(I) == 2) return "u16";
    else if constexpr (sizeof(I) == 4) return "u32";
    else return "u64";
  }
}
}  // namespace detail

template <std::integral I>
  requires(!std::same_as<I, bool>)
Status json_read(const Value& in, I& out, const ReadOptions&) {
  static_assert(sizeof(I) <= 8);
  if constexpr (std::is_signed_v<I>) {
    std::int64_t v = 0;
    Status s = detail::read_signed(in, std::numeric_limits<I>::min(), std::numeric_limits<I>::max(),
                                   detail::int_name<I>(), v);
    if (s) out = static_cast<I>(v);
    return s;
  } else {
    std::uint64_t v = 0;
    Status s = detail::read_unsigned(in, std::numeric_limits<I>::max(), detail::int_name<I>(), v);
    if (s) out = static_cast<I>(v);
    return s;
  }
}
template <std::integral I>
  requires(!std::same_as<I, bool>)
Value json_write(I in) {
  return Value(in);
}

template <class T>
Status json_read(const Value& in, std::vector<T>& out, const ReadOptions& options);
template <class T>
Status json_read(const Value& in, std::optional<T>& out, const ReadOptions& options);
template <class T>
Value json_write(const std::vector<T>& in);
template <class T>
Value json_write(const std::optional<T>& in);

namespace detail {
template <class T>
Status read_any(const Value& in, T& out, const ReadOptions& options) {
  using ::varo::json::json_read;
  return json_read(in, out, options);
}
template <class T>
Value write_any(const T& in) {
  using ::varo::json::json_write;
  return json_write(in);
}
}  // namespace detail

template <class T>
Status json_read(const Value& in, std::vector<T>& out, const ReadOptions& options) {
  const Value::Array* a = in.if_array();
  if (!a) return invalid_type(in, "a sequence");
  out.clear();
  out.reserve(a->size());
  for (const Value& e : *a) {
    T item{};
    if (Status s = detail::read_any(e, item, options); !s) return s;
    out.push_back(std::move(item));
  }
  return ok();
}
template <class T>
Status json_read(const Value& in, std::optional<T>& out, const ReadOptions& options) {
  if (in.is_null()) {
    out.reset();
    return ok();
  }
  T item{};
  if (Status s = detail::read_any(in, item, options); !s) return s;
  out = std::move(item);
  return ok();
}
template <class T>
Value json_write(const std::vector<T>& in) {
  Value::Array a;
  a.reserve(in.size());
  for (const T& e : in) a.push_back(detail::write_any(e));
  return Value(std::move(a));
}
template <class T>
Value json_write(const std::optional<T>& in) {
  return in ? detail::write_any(*in) : Value();
}

// ---- Field tables ---------------------------------------------------------------------------

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// One row of a record's table: the key, the member, and what a missing key means. SkipDefault:
// the writer leaves the key out when the member equals its when_missing value.
template <class R, class M, bool SkipDefault = false>
struct Field {
  static constexpr bool skip_default = SkipDefault;
  std::string_view name;
  M R::*member;
  std::optional<M> fallback;  // the value when the key is missing (or the array ends early)

  // The key may be missing; the member then takes `v`. In the array form such fields may be
  // left off the end.
  Field when_missing(M v = M{}) const {
    Field f = *this;
    f.fallback = std::move(v);
    return f;
  }
  // The writer leaves the key out when the member equals its when_missing value ("only when
  // true" fields). Call after when_missing.
  Field<R, M, true> skip_if_default() const
    requires std::equality_comparable<M>
  {
    return Field<R, M, true>{name, member, fallback};
  }
};

namespace fields {
template <class R, class M>
Field<R, M> field(std::string_view name, M R::*member) {
  return Field<R, M>{name, member, std::nullopt};
}
}  // namespace fields

namespace detail {
// Errors of the record reader that need no template.
Error sequence_too_short(std::string_view record, std::size_t count, std::size_t index);

template <class R, class M, bool S>
Status read_field(const Value& in, R& out, const Field<R, M, S>& f, const ReadOptions& options) {
  return read_any(in, out.*(f.member), options);
}

template <class R, class M, bool S>
Status missing(R& out, const Field<R, M, S>& f) {
  if (f.fallback) {
    out.*(f.member) = *f.fallback;
    return ok();
  }
  if constexpr (is_optional<M>::value) {
    (out.*(f.member)).reset();
    return ok();
  } else {
    return missing_field(f.name);
  }
}
}  // namespace detail

// A record's whole table, built once by VARO_JSON_RECORD.
template <class R, class... Fs>
class RecordTable {
 public:
  RecordTable(std::string_view name, bool object_only, Fs... fields)
      : name_(name), object_only_(object_only), fields_(std::move(fields)...) {}

  Status read(const Value& in, R& out, const ReadOptions& options) const {
    if (const Value::Object* o = in.if_object()) return read_object(*o, out, options);
    if (const Value::Array* a = in.if_array(); a && !object_only_) {
      if (Status s = read_array(std::span<const Value>(*a), out, options); !s) return s;
      if (a->size() > sizeof...(Fs)) return invalid_length(a->size(), "fewer elements in array");
      return ok();
    }
    return invalid_type(in, "struct " + std::string(name_));
  }

  // The array form without the length check for extra elements (tagged variants use it).
  Status read_array(std::span<const Value> a, R& out, const ReadOptions& options) const {
    Status result = ok();
    std::size_t index = 0;
    bool stop = false;
    std::apply(
        [&](const auto&... f) {
          (([&] {
             if (stop) return;
             if (index < a.size()) {
               result = detail::read_field(a[index], out, f, options);
             } else if (f.fallback) {
               out.*(f.member) = *f.fallback;
             } else {
               result = detail::sequence_too_short(name_, sizeof...(Fs), index);
             }
             if (!result) stop = true;
             ++index;
           }()),
           ...);
        },
        fields_);
    return result;
  }

  Value write(const R& in) const {
    Value::Object o;
    o.reserve(sizeof...(Fs));
    std::apply(
        [&](const auto&... f) {
          (([&] {
             const auto& m = in.*(f.member);
             using M = std::remove_cvref_t<decltype(m)>;
             if constexpr (is_optional<M>::value) {
               if (!m) return;
             }
             if constexpr (std::remove_cvref_t<decltype(f)>::skip_default) {
               if (f.fallback && m == *f.fallback) return;
             }
             o.emplace_back(std::string(f.name), detail::write_any(m));
           }()),
           ...);
        },
        fields_);
    return Value(std::move(o));
  }

  std::string_view name() const { return name_; }

 private:
  Status read_object(const Value::Object& o, R& out, const ReadOptions& options) const {
    constexpr std::size_t n = sizeof...(Fs);
    std::array<bool, n> seen{};
    std::array<std::size_t, n> last{};  // index of the member that counts under KeepLast
    if (options.duplicates == Duplicates::KeepLast) {
      for (std::size_t i = 0; i < o.size(); ++i) {
        std::size_t k = index_of(o[i].first);
        if (k < n) last[k] = i;
      }
    }
    for (std::size_t i = 0; i < o.size(); ++i) {
      std::size_t k = index_of(o[i].first);
      if (k >= n) continue;  // not a field of this record: skipped
      if (options.duplicates == Duplicates::KeepLast) {
        if (last[k] != i) continue;
      } else if (seen[k]) {
        return duplicate_field(o[i].first);
      }
      seen[k] = true;
      if (Status s = read_nth(k, o[i].second, out, options); !s) return s;
    }
    Status result = ok();
    std::size_t k = 0;
    std::apply(
        [&](const auto&... f) {
          (([&] {
             if (result && !seen[k]) result = detail::missing(out, f);
             ++k;
           }()),
           ...);
        },
        fields_);
    return result;
  }

  std::size_t index_of(std::string_view key) const {
    std::size_t k = 0, found = sizeof...(Fs);
    std::apply([&](const auto&... f) { ((found = (found == sizeof...(Fs) && f.name == key) ? k : found, ++k), ...); },
               fields_);
    return found;
  }

  Status read_nth(std::size_t want, const Value& v, R& out, const ReadOptions& options) const {
    Status result = ok();
    std::size_t k = 0;
    std::apply(
        [&](const auto&... f) {
          ((k++ == want ? (void)(result = detail::read_field(v, out, f, options)) : (void)0), ...);
        },
        fields_);
    return result;
  }

  std::string_view name_;
  bool object_only_;
  std::tuple<Fs...> fields_;
};

template <class R, class... Fs>
RecordTable<R, Fs...> record_table(std::string_view name, bool object_only, Fs... fields) {
  return RecordTable<R, Fs...>(name, object_only, std::move(fields)...);
}

// ---- Enumerations as texts ------------------------------------------------------------------

namespace detail {
Error enum_text_error(const Value& in, std::span<const std::string_view> texts);
}  // namespace detail

template <class E, std::size_t N>
Status read_enum(const Value& in, E& out, const std::pair<E, std::string_view> (&texts)[N]) {
  if (const std::string* s = in.if_string()) {
    for (const auto& [value, text] : texts) {
      if (text == *s) {
        out = value;
        return ok();
      }
    }
  }
  std::array<std::string_view, N> names;
  for (std::size_t i = 0; i < N; ++i) names[i] = texts[i].second;
  return detail::enum_text_error(in, names);
}

template <class E, std::size_t N>
Value write_enum(E in, const std::pair<E, std::string_view> (&texts)[N]) {
  for (const auto& [value, text] : texts)
    if (value == in) return Value(text);
  return Value();  // a value outside the table: written as null, which no reader takes
}

// ---- Variants tagged by a key ---------------------------------------------------------------
// Object form: the tag member (e.g. "t") beside the alternative's own members. Array form: the
// tag text first, then the alternative's values in table order. Each alternative must be a
// record declared with VARO_JSON_RECORD.

namespace detail {
// Finds and checks the tag: its index among `tags`, or an error.
Result<std::size_t> read_tag(const Value& in, std::string_view key, std::span<const std::string_view> tags,
                             const ReadOptions& options);
Status read_alternative_array(const Value& in, const ReadOptions& options,
                              Status (*read)(const Value& rest, void* out, const ReadOptions&), void* out);
}  // namespace detail

template <class... Ts>
Status read_tagged(const Value& in, std::variant<Ts...>& out, std::string_view key,
                   std::span<const std::string_view> tags, const ReadOptions& options) {
  Result<std::size_t> index = detail::read_tag(in, key, tags, options);
  if (!index) return std::move(index).error();
  Status result = ok();
  std::size_t k = 0;
  (([&] {
     if (k++ != *index) return;
     Ts alt{};
     if (in.if_array()) {
       result = detail::read_alternative_array(
           in, options,
           [](const Value& rest, void* p, const ReadOptions& o) { return detail::read_any(rest, *static_cast<Ts*>(p), o); },
           &alt);
     } else {
       result = detail::read_any(in, alt, options);
     }
     if (result) out = std::move(alt);
   }()),
   ...);
  return result;
}

template <class... Ts>
Value write_tagged(const std::variant<Ts...>& in, std::string_view key, std::span<const std::string_view> tags) {
  Value v = std::visit([](const auto& alt) { return detail::write_any(alt); }, in);
  v.set(key, Value(tags[in.index()]));
  return v;
}

// ---- Whole texts and values -----------------------------------------------------------------

template <class T>
Result<T> from_value(const Value& value, const ReadOptions& options = {}) {
  T out{};
  if (Status s = detail::read_any(value, out, options); !s) return std::move(s).error();
  return out;
}

template <class T>
Result<T> from_text(std::string_view text, const ReadOptions& options = {}) {
  Result<Value> v = parse(text, options);
  if (!v) return std::move(v).error();
  return from_value<T>(*v, options);
}

template <class T>
Value to_value(const T& record) {
  return detail::write_any(record);
}

// Compact text, keys in ascending byte order unless the options say otherwise.
template <class T>
std::string to_text(const T& record, const WriteOptions& options = {}) {
  return write(to_value(record), options);
}

// Indented text for state files.
template <class T>
std::string to_pretty_text(const T& record, const WriteOptions& options = {}) {
  return write_pretty(to_value(record), options);
}

// ---- State files ----------------------------------------------------------------------------

// Writes `text` to "<path>.tmp", flushes it to disk and renames it over `path`.
// Error: "could not write <file name>: <system message>".
Status write_file_replacing(const std::filesystem::path& path, std::string_view text);
// Moves an unreadable file to "<path>.unreadable", or, while that name is taken by an earlier
// one, to "<path>.unreadable.2", ".3" and on: nothing set aside is ever replaced. Gives the new
// path. Error: "could not set <file name> aside: <system message>".
Result<std::filesystem::path> set_aside(const std::filesystem::path& path);
// The whole content of a file; nullopt when it does not exist.
Result<std::optional<std::string>> read_file(const std::filesystem::path& path);

// The limits of a state file: a file larger than kStateFileBytes, or one whose JSON holds a text
// longer than kStateTextBytes, is refused like one that does not parse. They lie far above what
// the program writes (a paired device is about 150 bytes, a host of the book under 1 KB), and
// bound what a copied or hand-edited file can make the program hold.
inline constexpr std::size_t kStateFileBytes = std::size_t(4) << 20;
inline constexpr std::size_t kStateTextBytes = std::size_t(32) << 10;
// The reader's options for a state file: the defaults, with texts up to kStateTextBytes.
ReadOptions state_file_options();

// The whole content of a state file that decides what this program trusts (paired devices,
// hosts and their tokens, settings): read only when it is a plain file, not a link, owned by this
// user or root and not writable by others, and at most `max_bytes` long. Otherwise an error
// naming which of these it is not: "<file> is a symbolic link", "<file> is not a plain file",
// "<file> belongs to another user (uid N)", "<file> may be changed by other users (mode 0NNN)",
// "<file> is larger than N bytes, the most a state file may hold" (and then `*too_large` is set:
// the file is there, whole, but over the limit). Nullopt when there is no such file. Never reads
// more than `max_bytes` + 1 bytes.
Result<std::optional<std::string>> read_owned_file(const std::filesystem::path& path,
                                                   std::size_t max_bytes = kStateFileBytes,
                                                   bool* too_large = nullptr);

// Writes the record (or Value) as pretty JSON through "<path>.tmp" and a rename. For a state file
// kept on one compact line: write_file_replacing(path, to_text(record)).
template <class T>
Status write_state_file(const std::filesystem::path& path, const T& record) {
  return write_file_replacing(path, to_pretty_text(record) + "\n");
}

namespace detail {
// Sets the file aside and builds the error a state-file reader reports.
Error unreadable_state_file(const std::filesystem::path& path, const Error& cause);
}  // namespace detail

// Reads a state file: nullopt when there is none; the record when it reads. A file that cannot
// be read or parsed is moved to "<path>.unreadable" and the error says so, as
// "<file name> could not be read (kept as <file name>.unreadable): <reader error>"; the caller
// starts without it.
template <class T>
Result<std::optional<T>> read_state_file(const std::filesystem::path& path,
                                         const ReadOptions& options = state_file_options()) {
  Result<std::optional<std::string>> text = read_owned_file(path);
  if (!text) return detail::unreadable_state_file(path, text.error());
  if (!*text) return std::optional<T>();
  Result<T> record = from_text<T>(**text, options);
  if (!record) return detail::unreadable_state_file(path, record.error());
  return std::optional<T>(std::move(*record));
}

}  // namespace varo::json

// Declares the codec of a record, enumeration or tagged variant; put it in the type's namespace.
#define VARO_JSON_DECLARE(Type)                                                                          \
  ::varo::Status json_read(const ::varo::json::Value& in, Type& out, const ::varo::json::ReadOptions& options); \
  ::varo::json::Value json_write(const Type& in)

#define VARO_JSON_RECORD_IMPL_(Type, object_only, ...)                                                     \
  ::varo::Status json_read(const ::varo::json::Value& in, Type& out, const ::varo::json::ReadOptions& options) { \
    using namespace ::varo::json::fields;                                                                \
    static const auto table = ::varo::json::record_table<Type>(#Type, object_only __VA_OPT__(, ) __VA_ARGS__); \
    return table.read(in, out, options);                                                                 \
  }                                                                                                      \
  ::varo::json::Value json_write(const Type& in) {                                                       \
    using namespace ::varo::json::fields;                                                                \
    static const auto table = ::varo::json::record_table<Type>(#Type, object_only __VA_OPT__(, ) __VA_ARGS__); \
    return table.write(in);                                                                              \
  }

// Defines a record's codec from its field table (in the .cpp file, in the type's namespace).
// The record's name in errors is the type's name as written here.
#define VARO_JSON_RECORD(Type, ...) VARO_JSON_RECORD_IMPL_(Type, false __VA_OPT__(, ) __VA_ARGS__)
// The same for a record that is read only from an object, never from an array.
#define VARO_JSON_OBJECT_RECORD(Type, ...) VARO_JSON_RECORD_IMPL_(Type, true __VA_OPT__(, ) __VA_ARGS__)

// Defines an enumeration's codec from {value, "text"} pairs.
#define VARO_JSON_ENUM(Type, ...)                                                                        \
  ::varo::Status json_read(const ::varo::json::Value& in, Type& out, const ::varo::json::ReadOptions&) { \
    static const std::pair<Type, std::string_view> texts[] = {__VA_ARGS__};                            \
    return ::varo::json::read_enum(in, out, texts);                                                      \
  }                                                                                                      \
  ::varo::json::Value json_write(const Type& in) {                                                       \
    static const std::pair<Type, std::string_view> texts[] = {__VA_ARGS__};                            \
    return ::varo::json::write_enum(in, texts);                                                          \
  }

// Defines a tagged variant's codec (Type is a std::variant of records): the tag key, then the
// tag texts in the order of the alternatives.
#define VARO_JSON_TAGGED(Type, key, ...)                                                                 \
  ::varo::Status json_read(const ::varo::json::Value& in, Type& out, const ::varo::json::ReadOptions& options) { \
    static constexpr std::string_view tags[] = {__VA_ARGS__};                                           \
    static_assert(std::size(tags) == std::variant_size_v<Type>);                                         \
    return ::varo::json::read_tagged(in, out, key, tags, options);                                       \
  }                                                                                                      \
  ::varo::json::Value json_write(const Type& in) {                                                       \
    static constexpr std::string_view tags[] = {__VA_ARGS__};                                           \
    return ::varo::json::write_tagged(in, key, tags);                                                    \
  }
