// The paired-host records in their hosts.json form (what is written, what a missing key means,
// which values are refused) and the book's operations: finding a typed name, upsert, wake
// details, connections, removal, and the client's feature words.
#include "client/book/hosts.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/text.h"

namespace varopane::client::book {
namespace {

using varo::json::from_text;
using varo::json::to_text;

const std::string kId(64, 'a');

HostEntry full_entry() {
  HostEntry e;
  e.host_id = kId;
  e.name = "Study PC";
  e.service_url = "https://signal.example";
  e.wake = WakeInfo{"aa:bb:cc:dd:ee:ff", "192.168.1.20", "t0ken"};
  e.nickname = "Upstairs";
  e.platform = "windows";
  e.last_connected = -5;
  e.settings = {KeyMapping::Position, ScaleMode::Native, true, false, true, false, true, false, true,
                4294967295u,          INT64_MIN,         0u,   false};
  return e;
}

TEST(HostRecords, EveryFieldReadsBackAsWritten) {
  const HostEntry e = full_entry();
  const std::string text = to_text(e);
  for (const char* key :
       {"\"host_id\"", "\"service_url\"", "\"last_connected\"", "\"key_mapping\":\"position\"",
        "\"scale\":\"native\"", "\"capture_for_games\":false", "\"frame_rate\":4294967295",
        "\"bitrate\":-9223372036854775808", "\"hdr\":false", "\"ipv4\":\"192.168.1.20\""})
    EXPECT_NE(text.find(key), std::string::npos) << key << " in " << text;
  auto back = from_text<HostEntry>(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, e);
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
  auto e = from_text<HostEntry>(R"({"host_id": ")" + kId + R"(", "name": "n", "service_url": "u",
      "wake": null, "nickname": null, "extra": [1, {"deep": [true]}], "settings": {"hdr": false, "sound": null, "new": 1}})");
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_FALSE(e->wake);
  EXPECT_FALSE(e->nickname);
  EXPECT_FALSE(e->platform);
  EXPECT_FALSE(e->last_connected);
  HostSettings only_hdr;
  only_hdr.hdr = false;
  EXPECT_EQ(e->settings, only_hdr);
  // Written again: the unknown keys are gone, false is a set value, unset ones are left out.
  EXPECT_EQ(to_text(*e),
            R"({"host_id":")" + kId + R"(","name":"n","service_url":"u","settings":{"hdr":false}})");

  auto bare = from_text<HostEntry>(R"({"host_id": ")" + kId + R"(", "name": "n", "service_url": "u"})");
  ASSERT_TRUE(bare) << bare.error().text();
  EXPECT_TRUE(bare->settings.empty());
  EXPECT_EQ(to_text(*bare), R"({"host_id":")" + kId + R"(","name":"n","service_url":"u"})");

  auto wake = from_text<WakeInfo>(R"({"mac": "aa-bb-cc-dd-ee-ff", "ipv4": null, "later": {}})");
  ASSERT_TRUE(wake) << wake.error().text();
  EXPECT_EQ(*wake, (WakeInfo{"aa-bb-cc-dd-ee-ff", std::nullopt, std::nullopt}));
  EXPECT_EQ(to_text(*wake), R"({"mac":"aa-bb-cc-dd-ee-ff"})");

  // A word may also come as an object naming it.
  auto words = from_text<HostSettings>(R"({"key_mapping": {"literal": null}, "scale": {"fill": null}})");
  ASSERT_TRUE(words) << words.error().text();
  EXPECT_EQ(words->key_mapping, KeyMapping::Literal);
  EXPECT_EQ(words->scale, ScaleMode::Fill);
}

TEST(HostRecords, RefusesWhatTheFileCannotMean) {
  const std::string head = R"({"host_id": ")" + kId + R"(", "name": "n", "service_url": "u")";
  struct Case {
    const char* what;
    std::string text;
    std::string error;  // part of the reader's error
  };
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
    ASSERT_FALSE(r) << c.what;
    EXPECT_NE(r.error().text().find(c.error), std::string::npos) << c.what << ": " << r.error().text();
  }
}

HostEntry entry(const std::string& id, const std::string& name, std::optional<std::string> nickname = std::nullopt) {
  HostEntry e;
  e.host_id = id;
  e.name = name;
  e.service_url = "https://signal.example";
  e.nickname = std::move(nickname);
  return e;
}

const std::string kStudy = "0c87ed818fb90f3f88faa6b362cf1e99025f3c1248f8fe513cdb38d03d9dce65";
const std::string kLab = "a51146d38077ff992eba84cf1d5e9b249073503eb74868699016153b031a38f7";
const std::string kDen = "0c87ed00000000000000000000000000000000000000000000000000000000ff";
const std::string kOffice = "d00000000000000000000000000000000000000000000000000000000000000d";

TEST(HostBook, FindsTheOneHostATypedNameMeans) {
  const HostBook book({entry(kStudy, "Study PC"), entry(kLab, "Lab", "   "), entry(kDen, "Den", " Nook "),
                       entry(kOffice, "\xC3\x89tude"), entry(kLab + "x", "Twin"), entry(kLab + "y", "twin", "Attic")});
  struct Case {
    std::string typed;
    std::string id;  // the entry found; empty for none
  };
  const Case cases[] = {
      {"  study pc\t", kStudy},       // letter case and white space around do not count
      {"\xC2\xA0STUDY PC\xE3\x80\x80", kStudy},  // Unicode white space and capitals
      {"\xC3\xA9TUDE", kOffice},      // Unicode lower case of the typed text and the name
      {kStudy, kStudy},
      {"0C87ED818FB90F3F88FAA6B362CF1E99025F3C1248F8FE513CDB38D03D9DCE65", kStudy},
      {"a5114", ""},        // 5 hex digits: no prefix match
      {"a51146", ""},       // 6 digits begin three ids
      {"d00000", kOffice},
      {"0c87ed", ""},       // begins two ids
      {"0c87ed8", kStudy},
      {"lab", kLab},            // a nickname of blanks is no nickname
      {"   ", ""},                      // the same blanks typed are nothing
      {"", ""},
      {"nook", ""},                     // a nickname is compared as stored, spaces and all
      {"den", kDen},            // the name still finds it
      {"twin", ""},                     // two names match
      {"attic", kLab + "y"},  // the nickname sets one apart
      {"study", ""},
  };
  for (const Case& c : cases) {
    const HostEntry* found = book.find(c.typed);
    EXPECT_EQ(found ? found->host_id : "", c.id) << varo::debug_quote(c.typed);
  }
  EXPECT_EQ(shown_name(book.entries()[1]), "Lab");
  EXPECT_EQ(shown_name(book.entries()[2]), " Nook ");
}

TEST(HostBook, UpsertMovesTheHostFirstAndKeepsWhatTheWindowLearnt) {
  HostEntry known = entry(kOffice, "Old name", "Work");
  known.wake = WakeInfo{"aa:bb:cc:dd:ee:ff", "10.0.0.2", "t"};
  known.platform = "windows";
  known.last_connected = 1700000000;
  known.settings.scale = ScaleMode::Fill;
  HostBook book({entry(kStudy, "Study PC"), entry(kLab, "Lab"), known});

  const HostEntry& moved = book.upsert(kOffice, "New name", "https://other.example");
  HostEntry expected = known;
  expected.name = "New name";
  expected.service_url = "https://other.example";
  EXPECT_EQ(moved, expected);
  EXPECT_EQ(&moved, &book.entries().front());
  ASSERT_EQ(book.entries().size(), 3u);
  EXPECT_EQ(book.entries()[1].host_id, kStudy);
  EXPECT_EQ(book.entries()[2].host_id, kLab);

  // A new host comes first with nothing else known; a name from a link is cleaned.
  const HostEntry& fresh = book.upsert(kDen, "  Den\x1b[2J\xE2\x80\xAE PC \n", "https://signal.example");
  EXPECT_EQ(fresh, entry(kDen, "Den[2J PC"));
  EXPECT_EQ(book.entries().size(), 4u);
  EXPECT_EQ(book.entries()[1].host_id, kOffice);
}

TEST(HostBook, WakeDetailsSettingsAndConnectionsChangeOnlyWhatTheySay) {
  HostBook book({entry(kStudy, "Study PC"), entry(kLab, "Lab"), entry(kLab, "Lab again")});
  const WakeInfo wake{"aa:bb:cc:dd:ee:ff", "192.168.1.9", "t1"};
  EXPECT_TRUE(book.set_wake(kLab, wake));
  EXPECT_FALSE(book.set_wake(kLab, wake));  // the same details: nothing to save
  WakeInfo new_token = wake;
  new_token.token = "t2";
  EXPECT_TRUE(book.set_wake(kLab, new_token));
  WakeInfo no_ipv4 = new_token;
  no_ipv4.ipv4.reset();
  EXPECT_TRUE(book.set_wake(kLab, no_ipv4));  // unset differs from set
  EXPECT_EQ(book.entries()[1].wake, no_ipv4);
  EXPECT_FALSE(book.entries()[2].wake);  // the first of two equal ids takes it
  EXPECT_FALSE(book.set_wake(kOffice, wake));
  HostSettings chosen;
  chosen.frame_rate = 120;
  EXPECT_TRUE(book.set_settings(kLab, chosen));
  EXPECT_FALSE(book.set_settings(kLab, chosen));
  EXPECT_FALSE(book.set_settings(kOffice, chosen));
  EXPECT_EQ(book.entries()[1].settings, chosen);
  EXPECT_TRUE(book.entries()[2].settings.empty());

  const HostBook before = book;
  EXPECT_FALSE(book.mark_connected(kOffice, 5, "windows"));
  EXPECT_EQ(book, before);
  EXPECT_TRUE(book.mark_connected(kLab, 1765965600, "macos"));
  EXPECT_EQ(book.entries()[0].host_id, kLab);
  EXPECT_EQ(book.entries()[0].last_connected, 1765965600);
  EXPECT_EQ(book.entries()[0].platform, "macos");
  EXPECT_EQ(book.entries()[0].wake, no_ipv4);
  EXPECT_EQ(book.entries()[0].settings, chosen);
  EXPECT_TRUE(book.mark_connected(kLab, 0, std::nullopt));  // no platform word keeps the stored one
  EXPECT_EQ(book.entries()[0].platform, "macos");
  EXPECT_EQ(book.entries()[0].last_connected, 0);
  EXPECT_EQ(book.entries()[1].host_id, kStudy);
  EXPECT_EQ(book.entries()[2].name, "Lab again");

  EXPECT_FALSE(book.remove(kOffice));
  EXPECT_FALSE(book.remove(kLab.substr(0, 10)));  // exact ids only
  EXPECT_TRUE(book.remove(kLab));                 // both entries of the id
  EXPECT_EQ(book, HostBook({entry(kStudy, "Study PC")}));
}

TEST(HostBook, ClientFeaturesAreTheFifteenWordsInOrder) {
  EXPECT_EQ(client_features(),
            (std::vector<std::string>{"displays", "windowList", "hostKeys", "mouse", "clipboard", "dataSaver", "region",
                                      "audio", "mic", "gamepad", "pen", "virtualDisplay", "frameRate", "hdr", "quality"}));
}

}  // namespace
}  // namespace varopane::client::book
