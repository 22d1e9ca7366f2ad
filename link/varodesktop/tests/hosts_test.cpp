// The paired-host records in their hosts.json form: what is written, what a missing key means,
// and which values are refused.
#include "varodesktop/hosts.h"

#include <gtest/gtest.h>

#include <vector>

namespace varodesktop {
namespace {

using varo::json::from_text;
using varo::json::to_text;

// The reader is not tested for length or digits here; the 64 letters only give the id its usual
// form.
const std::string kId(64, 'a');

HostEntry full_entry() {
  HostEntry e;
  e.host_id = kId;
  e.name = "Study PC";
  e.service_url = "https://signal.example";
  e.wake = WakeInfo{"aa:bb:cc:dd:ee:ff", "192.168.1.20", "t0ken"};
  e.nickname = "Upstairs";
  e.platform = "windows";
  // A time before 1970 shows that the value is stored with its sign.
  e.last_connected = -5;
  // The values follow the order in which HostSettings declares its fields, so a field inserted in
  // the middle shifts them. They include the largest 32-bit number, the smallest 64-bit one, 0 and
  // false; the last two must come back as set values and not as unset.
  e.settings = {KeyMapping::Position, ScaleMode::Native, true, false, true, false, true, false, true,
                4294967295u,          INT64_MIN,         0u,   false};
  return e;
}

TEST(HostRecords, EveryFieldReadsBackAsWritten) {
  const HostEntry e = full_entry();
  const std::string text = to_text(e);
  // Each piece is searched for by itself, so these checks do not depend on the order of the
  // members. The extreme numbers must appear digit for digit, which a conversion to floating point
  // would spoil.
  for (const char* key :
       {"\"host_id\"", "\"service_url\"", "\"last_connected\"", "\"key_mapping\":\"position\"",
        "\"scale\":\"native\"", "\"capture_for_games\":false", "\"frame_rate\":4294967295",
        "\"bitrate\":-9223372036854775808", "\"hdr\":false", "\"ipv4\":\"192.168.1.20\""})
    EXPECT_NE(text.find(key), std::string::npos) << key << " in " << text;
  auto back = from_text<HostEntry>(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, e);
  // The list holds the same entry twice and reads back with both: at this level a repeated host_id
  // is not refused. It also shows that the indented text reads like the compact one.
  auto book = from_text<std::vector<HostEntry>>(varo::json::to_pretty_text(std::vector<HostEntry>{e, e}));
  ASSERT_TRUE(book) << book.error().text();
  EXPECT_EQ(*book, (std::vector<HostEntry>{e, e}));
  // The array form of a record, trailing optional values left off.
  auto short_form = from_text<HostEntry>(R"([")" + kId + R"(", "n", "u", {"mac": "aa:bb:cc:dd:ee:ff"}])");
  ASSERT_TRUE(short_form) << short_form.error().text();
  EXPECT_EQ(short_form->wake, (WakeInfo{"aa:bb:cc:dd:ee:ff", std::nullopt, std::nullopt}));
  EXPECT_TRUE(short_form->settings.empty());
}

TEST(HostRecords, MissingAndNullMeanUnsetAndUnknownKeysAreSkipped) {
  // Null unsets an optional value, both in the entry and inside settings. Unknown members are
  // passed over whatever they contain, even nested arrays and objects.
  auto e = from_text<HostEntry>(R"({"host_id": ")" + kId + R"(", "name": "n", "service_url": "u",
      "wake": null, "nickname": null, "extra": [1, {"deep": [true]}], "settings": {"hdr": false, "sound": null, "new": 1}})");
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_FALSE(e->wake);
  EXPECT_FALSE(e->nickname);
  EXPECT_FALSE(e->platform);
  EXPECT_FALSE(e->last_connected);
  HostSettings only_hdr;
  // Only hdr is set. The comparison covers all the settings, so it also proves that the null sound
  // stayed unset.
  only_hdr.hdr = false;
  EXPECT_EQ(e->settings, only_hdr);
  // Written again: the unknown keys are gone, false is a set value, unset ones are left out.
  EXPECT_EQ(to_text(*e),
            R"({"host_id":")" + kId + R"(","name":"n","service_url":"u","settings":{"hdr":false}})");

  auto bare = from_text<HostEntry>(R"({"host_id": ")" + kId + R"(", "name": "n", "service_url": "u"})");
  ASSERT_TRUE(bare) << bare.error().text();
  EXPECT_TRUE(bare->settings.empty());
  // With no choice made, the settings key is left out altogether, and reading that text gives
  // empty settings again.
  EXPECT_EQ(to_text(*bare), R"({"host_id":")" + kId + R"(","name":"n","service_url":"u"})");

  auto wake = from_text<WakeInfo>(R"({"mac": "aa-bb-cc-dd-ee-ff", "ipv4": null, "later": {}})");
  ASSERT_TRUE(wake) << wake.error().text();
  // The address keeps its dashes: the reader neither checks its form nor rewrites it with colons.
  EXPECT_EQ(*wake, (WakeInfo{"aa-bb-cc-dd-ee-ff", std::nullopt, std::nullopt}));
  EXPECT_EQ(to_text(*wake), R"({"mac":"aa-bb-cc-dd-ee-ff"})");

  // A word may also come as an object naming it.
  auto words = from_text<HostSettings>(R"({"key_mapping": {"literal": null}, "scale": {"fill": null}})");
  ASSERT_TRUE(words) << words.error().text();
  EXPECT_EQ(words->key_mapping, KeyMapping::Literal);
  EXPECT_EQ(words->scale, ScaleMode::Fill);
}

TEST(HostRecords, RefusesWhatTheFileCannotMean) {
  // The closing brace is missing on purpose, so that each case can add the member under test and
  // then close the object.
  const std::string head = R"({"host_id": ")" + kId + R"(", "name": "n", "service_url": "u")";
  struct Case {
    const char* what;
    std::string text;
    std::string error;  // part of the reader's error
  };
  // The settings member refuses null because it is a plain record, while the optional fields
  // around it accept it. Numbers must be written as integers, so 60.0 fails although its value is
  // whole, and 4294967296 is one more than 32 bits can hold. Words are matched with their case, so
  // "Literal" is unknown. The object form reports an unknown word just as the plain form does.
  const Case cases[] = {
      {"no host id", R"({"name": "n", "service_url": "u"})", "missing field `host_id`"},
      {"no mac in wake", head + R"(, "wake": {"ipv4": "1.2.3.4"}})", "missing field `mac`"},
      {"name twice", head + R"(, "name": "m"})", "duplicate field `name`"},
      {"settings null", head + R"(, "settings": null})", "invalid type"},
      {"host id a number", R"({"host_id": 1, "name": "n", "service_url": "u"})", "invalid type"},
      {"frame rate -1", head + R"(, "settings": {"frame_rate": -1}})", "expected u32"},
      {"frame rate 60.0", head + R"(, "settings": {"frame_rate": 60.0}})", "floating point"},
      {"resolution too large", head + R"(, "settings": {"resolution": 4294967296}})", "expected u32"},
      {"last connected as text", head + R"(, "last_connected": "1"})", "invalid type"},
      {"unknown mapping word", head + R"(, "settings": {"key_mapping": "Literal"}})", "unknown variant"},
      {"unknown scale word", head + R"(, "settings": {"scale": {"stretch": null}}})", "unknown variant"},
      {"word object with a value", head + R"(, "settings": {"scale": {"fit": 1}}})", "invalid type"},
      {"word object with two keys", head + R"(, "settings": {"scale": {"fit": null, "fill": null}}})",
       "invalid value"},
      {"record array too short", R"(["a", "n"])", "invalid length"},
  };
  for (const Case& c : cases) {
    auto r = from_text<HostEntry>(c.text);
    // The test has to stop here if a text is accepted, because the next line reads the error,
    // which exists only after a failure. A wrong message, by contrast, lets the remaining cases
    // run.
    ASSERT_FALSE(r) << c.what;
    EXPECT_NE(r.error().text().find(c.error), std::string::npos) << c.what << ": " << r.error().text();
  }
}

}  // namespace
}  // namespace varodesktop
