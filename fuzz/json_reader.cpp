// Fuzzes the strict JSON reader: any bytes read as a generic value and as a small record under
// both duplicate policies; whatever reads must write and read back to the same thing.
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.h"

namespace fz {

enum class Kind { Plain, Fancy };
VARO_JSON_DECLARE(Kind);

struct Inner {
  std::int8_t tilt = 0;
  std::optional<std::string> name;
  friend bool operator==(const Inner&, const Inner&) = default;
};
VARO_JSON_DECLARE(Inner);

// The fields mix integer widths, a double, a bool, an enum, bytes, a list and an optional record,
// so one text reaches many reader paths. The defaulted comparison covers each field, so a new one
// joins the round-trip check by itself, but it also needs an entry in the record macro below.
struct Sample {
  std::uint32_t fps = 0;
  std::int64_t time = 0;
  double scale = 0;
  bool on = false;
  Kind kind = Kind::Plain;
  std::vector<std::uint8_t> jpeg;
  std::vector<Inner> items;
  std::optional<Inner> extra;
  std::uint16_t rate = 0;
  friend bool operator==(const Sample&, const Sample&) = default;
};
VARO_JSON_DECLARE(Sample);

struct Leave {
  std::string peer;
  friend bool operator==(const Leave&, const Leave&) = default;
};
VARO_JSON_DECLARE(Leave);

using Frame = std::variant<Leave, Sample>;
VARO_JSON_DECLARE(Frame);

// Defaults have to survive a round trip: "on" is left out when false, and when_missing(false)
// brings it back on reading. A text without "rate" reads as 30, not the member's initial 0.
VARO_JSON_ENUM(Kind, {Kind::Plain, "plain"}, {Kind::Fancy, "fancy"})
VARO_JSON_OBJECT_RECORD(Inner, field("tilt", &Inner::tilt), field("name", &Inner::name))
VARO_JSON_RECORD(Sample, field("fps", &Sample::fps), field("time", &Sample::time), field("scale", &Sample::scale),
                 field("on", &Sample::on).when_missing(false).skip_if_default(), field("kind", &Sample::kind),
                 field("jpeg", &Sample::jpeg), field("items", &Sample::items).when_missing(),
                 field("extra", &Sample::extra).when_missing(), field("rate", &Sample::rate).when_missing(30))
VARO_JSON_RECORD(Leave, field("peer", &Leave::peer))
VARO_JSON_TAGGED(Frame, "t", "leave", "sample")

}  // namespace fz

namespace {

// Aborts rather than using assert, so the check also holds in builds with NDEBUG, and the fuzzer
// sees a crash.
void check(bool condition) {
  if (!condition) std::abort();
}

// The policy governs only the first read; the program's own output is read back with the default
// options.
template <class T>
void record_round_trip(std::string_view text, varo::json::Duplicates policy) {
  varo::Result<T> r = varo::json::from_text<T>(text, {.duplicates = policy});
  if (!r) {
    check(!r.error().text().empty());
    return;
  }
  std::string written = varo::json::to_text(*r);
  varo::Result<T> again = varo::json::from_text<T>(written);
  check(again.ok());
  // A NaN in scale would abort here, since it never equals itself.
  check(*again == *r);
  check(varo::json::to_text(*again) == written);
  varo::Result<T> pretty = varo::json::from_text<T>(varo::json::to_pretty_text(*r));
  check(pretty.ok() && *pretty == *r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  varo::Result<varo::json::Value> value = varo::json::parse(text);
  if (value) {
    std::string written = varo::json::write(*value);
    varo::Result<varo::json::Value> again = varo::json::parse(written);
    check(again.ok());
    // Values are compared through their written text, so writing must give the same text after a
    // second pass.
    check(varo::json::write(*again) == written);
    varo::Result<varo::json::Value> pretty = varo::json::parse(varo::json::write_pretty(*value));
    check(pretty.ok() && varo::json::write(*pretty) == written);
  }

  for (auto policy : {varo::json::Duplicates::Refuse, varo::json::Duplicates::KeepLast}) {
    record_round_trip<fz::Sample>(text, policy);
    record_round_trip<fz::Frame>(text, policy);
  }
  // Whatever reads as a record from text reads the same from the parsed value.
  if (value) {
    // Both reads use default options, as the parse above did. Only success is compared, not the
    // records' contents.
    varo::Result<fz::Sample> from_text = varo::json::from_text<fz::Sample>(text);
    varo::Result<fz::Sample> from_value = varo::json::from_value<fz::Sample>(*value);
    check(from_text.ok() == from_value.ok());
  }
  return 0;
}
