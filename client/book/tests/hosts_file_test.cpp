// hosts.json and put-away.json as files: the texts written byte for byte against hand-written
// golden files, hand-edited files read back or refused (and set aside, nothing else touched),
// and a writer killed in the middle of saving never leaving a broken book.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <thread>

#include "base/json.h"
#include "testkit/fork.h"
#include "testkit/testkit.h"
#include "client/book/corner.h"
#include "client/book/hosts.h"

namespace varopane::client::book {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// These ids and the token end up in books compared with golden files, so a change here needs the
// same change in those files.
const std::string kA = "0c87ed818fb90f3f88faa6b362cf1e99025f3c1248f8fe513cdb38d03d9dce65";
const std::string kB = "a51146d38077ff992eba84cf1d5e9b249073503eb74868699016153b031a38f7";
const std::string kToken = "3c469e9d6c5875d37a43f353d4f88e61fcf812c66eee3457465a40b0da4153e0";
const std::string kService = "https://signal.varopane.example";

// A golden text that comes back empty is reported by name here, before it confuses a comparison
// further on. It is an EXPECT because the ASSERT macros return without a value and do not compile
// in a function that returns a string.
std::string golden(const std::string& name) {
  std::string text = varo::testkit::read_file(fs::path(VARODESKTOP_GOLDEN) / name);
  EXPECT_FALSE(text.empty()) << "golden file " << name << " is missing";
  return text;
}

// Sets just the three members a record cannot do without; the other books start from it and add to
// it, so a new value here reaches nearly every golden file.
HostEntry required_entry() {
  HostEntry e;
  e.host_id = kA;
  e.name = "Study PC";
  e.service_url = kService;
  return e;
}

// The first entry sets every optional member, the second has wake details with a mac alone, so one
// golden file shows both a full record and members left out.
HostBook full_book() {
  HostEntry e = required_entry();
  e.wake = WakeInfo{"a4:bb:6d:10:20:30", "192.168.1.20", kToken};
  e.nickname = "Upstairs";
  e.platform = "windows";
  e.last_connected = -86400;
  // The values go by position, in the order the array form of the settings uses. The seven flags
  // alternate so that two neighbours swapped would show, and the numbers sit at their limits: the
  // largest u32, the smallest i64 and a 0 that must still be written as a set value.
  e.settings = {KeyMapping::Literal, ScaleMode::Native, true, false, true, false, true, false, true,
                4294967295u,         INT64_MIN,         0u,   false};
  HostEntry lab;
  lab.host_id = kB;
  lab.name = "Lab";
  lab.service_url = "http://127.0.0.1:8443";
  lab.wake = WakeInfo{"00:11:22:33:44:55", std::nullopt, std::nullopt};
  return HostBook({e, lab});
}

// A single setting that is false: it has to be written as false and not be taken for one that was
// never set.
HostBook hdr_false_book() {
  HostEntry e = required_entry();
  e.settings.hdr = false;
  return HostBook({e});
}

// Collects what JSON text makes hard: backslashes, quotes and a slash, characters of two, three
// and four UTF-8 bytes, and in the nickname control characters both with a short escape (tab,
// newline) and without one (0x01, 0x1F).
HostBook names_book() {
  HostEntry e = required_entry();
  e.name = "BUILD\\ops \"\xCE\xB1\" / Salon \xE2\x80\x93 \xE5\xB1\x85\xE9\x96\x93 \xF0\x9F\x96\xA5";
  e.service_url = kService + "/a/b";
  e.nickname = std::string("tab\there\x01\x1f\b\f\n\r");
  e.platform = "macos";
  return HostBook({e});
}

TEST(HostsFile, BooksAreWrittenAsTheGoldenFilesByteForByte) {
  const std::pair<const char*, HostBook> cases[] = {
      {"hosts-empty.json", HostBook()},
      {"hosts-required.json", HostBook({required_entry()})},
      {"hosts-hdr-false.json", hdr_false_book()},
      {"hosts-full.json", full_book()},
      {"hosts-names.json", names_book()},
  };
  // Checks both directions against the same file: the writer must give exactly its bytes, and the
  // reader must turn those bytes back into an equal book. A round trip alone would miss a mistake
  // that writer and reader share.
  for (const auto& [file, book] : cases) {
    SCOPED_TRACE(file);
    const std::string text = golden(file);
    EXPECT_EQ(hosts::to_json(book), text);
    auto back = hosts::parse(text);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, book);
  }
}

TEST(HostsFile, CornersAreWrittenAsTheGoldenFilesByteForByte) {
  // The accented name is split into two literals because a hex escape takes in every hex digit
  // that follows; joined, the c of cran would become part of the escape.
  const std::pair<const char*, Corner> cases[] = {
      {"put-away.json", Corner{"\\\\.\\DISPLAY2", true, false}},
      {"put-away-names.json", Corner{"\xC3\x89" "cran \"2\"\x01\t/", false, true}},
  };
  for (const auto& [file, c] : cases) {
    SCOPED_TRACE(file);
    const std::string text = golden(file);
    EXPECT_EQ(corner::to_json(c), text);
    // The window's own member writers put together the same text.
    EXPECT_EQ("{" + corner::write_text_field("monitor", c.monitor) + "," + corner::write_bool_field("right", c.right) +
                  "," + corner::write_bool_field("bottom", c.bottom) + "}",
              text);
    auto back = corner::read_json(text);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, c);
  }
}

// Everything in a folder, by file name.
std::map<std::string, std::string> folder_contents(const fs::path& folder) {
  // A map sorts by name, so two snapshots compare equal whatever order the directory is listed in.
  std::map<std::string, std::string> out;
  for (const auto& f : fs::directory_iterator(folder))
    out[f.path().filename().string()] = varo::testkit::read_file(f.path());
  return out;
}

TEST(HostsFile, HandEditedFilesReadAsTheirGoldenTextOrAreSetAside) {
  // The object is left open on purpose: each case adds its own members and then closes it, and the
  // last case closes it without a list around it.
  const std::string head = R"({"host_id": ")" + kA + R"(", "name": "Study PC", "service_url": ")" + kService + R"(")";
  std::string crlf_tabs = golden("hosts-required.json");
  // The step of 2 jumps over the CR and LF just put in. Without it the search would find the same
  // LF again and never end.
  for (std::size_t at = 0; (at = crlf_tabs.find("\n", at)) != std::string::npos; at += 2) crlf_tabs.replace(at, 1, "\r\n");
  // Here the position need not move on: every replacement removes two spaces, so the text shrinks
  // until no pair is left. Four spaces of indent become two tabs.
  for (std::size_t at = 0; (at = crlf_tabs.find("  ", at)) != std::string::npos;) crlf_tabs.replace(at, 2, "\t");
  struct Case {
    const char* what;
    std::string text;
    const char* golden;  // the text the book is written back as, or null when refused
    const char* error;   // part of the reader's error when refused
  };
  const Case cases[] = {
      {"members shuffled, words as objects",
       R"(
 [ {"settings": {"hdr": false, "resolution": 0, "bitrate": -9223372036854775808, "frame_rate": 4294967295,
      "virtual_display": true, "capture_for_games": false, "data_saver": true, "sound": false, "system_keys": true,
      "clipboard": false, "fullscreen": true, "scale": {"native": null}, "key_mapping": {"literal": null}},
    "last_connected": -86400, "platform": "windows", "nickname": "Upstairs",
    "wake": {"token": ")" + kToken + R"(", "ipv4": "192.168.1.20", "mac": "a4:bb:6d:10:20:30"},
    "service_url": ")" + kService + R"(", "name": "Study PC", "host_id": ")" + kA + R"("},
   {"wake": {"mac": "00:11:22:33:44:55"}, "service_url": "http://127.0.0.1:8443", "host_id": ")" + kB + R"(", "name": "Lab"}]
)",
       "hosts-full.json", nullptr},
      {"unknown keys and nulls",
       "[" + head + R"(, "tags": [1, [2, {"x": null}]], "wake": null, "nickname": null, "platform": null,
          "last_connected": null, "later": {"a": []},
          "settings": {"sound": null, "hdr": false, "key_mapping": null, "colours": ["red"]}}])",
       "hosts-hdr-false.json", nullptr},
      {"records as arrays, trailing values left off",
       "[[\"" + kA + R"(", "Study PC", "https://signal.varopane.example", ["a4:bb:6d:10:20:30", "192.168.1.20", ")" +
           kToken + R"("], "Upstairs", "windows", -86400,
          ["literal", "native", true, false, true, false, true, false, true, 4294967295, -9223372036854775808, 0, false]],
         [")" + kB + R"(", "Lab", "http://127.0.0.1:8443", ["00:11:22:33:44:55"]]])",
       "hosts-full.json", nullptr},
      {"settings as an array of nulls", "[[\"" + kA + R"(", "Study PC", ")" + kService +
           R"(", null, null, null, null, [null, null, null, null, null, null, null, null, null, null, null, null, false]]])",
       "hosts-hdr-false.json", nullptr},
      {"CRLF line ends and tabs", crlf_tabs, "hosts-required.json", nullptr},
      {"an empty book with white space around", " \r\n\t[ ]\r\n", "hosts-empty.json", nullptr},
      {"missing name", R"([{"host_id": ")" + kA + R"(", "service_url": "u"}])", nullptr, "missing field `name`"},
      {"duplicate host_id", R"([{"host_id": ")" + kA + R"(", "host_id": ")" + kB + R"(", "name": "n", "service_url": "u"}])",
       nullptr, "duplicate field `host_id`"},
      {"frame_rate -1", "[" + head + R"(, "settings": {"frame_rate": -1}}])", nullptr, "integer `-1`, expected u32"},
      {"frame_rate 1.0", "[" + head + R"(, "settings": {"frame_rate": 1.0}}])", nullptr,
       "floating point `1.0`, expected u32"},
      {"bitrate beyond 64 bits", "[" + head + R"(, "settings": {"bitrate": 9223372036854775808}}])", nullptr, "i64"},
      {"a comma after the last element", "[" + head + "},]", nullptr, "]"},
      {"text after the array", "[]\n]", nullptr, "trailing characters"},
      {"an empty file", "", nullptr, "EOF while parsing a value"},
      {"only white space", " \n\t", nullptr, "EOF while parsing a value"},
      {"an object, not a list", head + "}", nullptr, "invalid type: map"},
  };
  // Each case runs twice, first through the parser in memory, then as a file in a folder of its
  // own. The folder must be fresh because a refused file gets renamed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto parsed = hosts::parse(c.text);
    if (c.golden) {
      ASSERT_TRUE(parsed) << parsed.error().text();
      // The comparison is with the text written back, so differences in order, spacing, nulls and
      // unknown keys must all vanish in the rewriting.
      EXPECT_EQ(hosts::to_json(*parsed), golden(c.golden));
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_NE(parsed.error().text().find(c.error), std::string::npos) << parsed.error().text();
    }

    // The same text on disk, read as the window reads it, beside another state file.
    varo::testkit::TempDir dir;
    ASSERT_TRUE(varo::json::write_file_replacing(dir / "hosts.json", c.text));
    ASSERT_TRUE(varo::json::write_file_replacing(dir / "put-away.json", golden("put-away.json")));
    auto before = folder_contents(dir.path());
    // The result holds an optional book, hence the two checks below: first that reading did not
    // fail, then that there was a book to read.
    auto read = varo::json::read_state_file<HostBook>(dir / "hosts.json");
    if (c.golden) {
      ASSERT_TRUE(read) << read.error().text();
      ASSERT_TRUE(*read);
      EXPECT_EQ(**read, *parsed);
      EXPECT_EQ(folder_contents(dir.path()), before);  // reading changes nothing
    } else {
      ASSERT_FALSE(read);
      EXPECT_NE(read.error().text().find("hosts.json could not be read (kept as hosts.json.unreadable)"),
                std::string::npos)
          << read.error().text();
      EXPECT_NE(read.error().text().find(c.error), std::string::npos) << read.error().text();
      auto after = folder_contents(dir.path());
      // The expected folder is built from the snapshot by moving the same bytes to the new name,
      // so a changed byte, a leftover hosts.json or a touched put-away.json all fail the
      // comparison.
      before["hosts.json.unreadable"] = before["hosts.json"];
      before.erase("hosts.json");
      EXPECT_EQ(after, before);  // set aside whole, and nothing else touched
    }
  }
}

// A book that says which save of which writer it is, growing with each save.
HostBook numbered_book(int writer, int save) {
  std::vector<HostEntry> entries;
  // Between 1 and 300 entries, never none: save 0 has 1, save 299 has 300 and save 300 has 1
  // again. The changing size means a mix of two saves cannot look like either.
  const int count = 1 + save % 300;
  for (int i = 0; i < count; ++i) {
    HostEntry e;
    e.host_id = (i % 2 ? kA : kB);
    e.name = "writer " + std::to_string(writer) + " save " + std::to_string(save) + " entry " + std::to_string(i);
    e.service_url = kService;
    e.wake = WakeInfo{"a4:bb:6d:10:20:30", std::nullopt, kToken};
    e.last_connected = save;
    e.settings.bitrate = -save;
    entries.push_back(std::move(e));
  }
  return HostBook(std::move(entries));
}

// The limit is 256 bytes, not characters. The nickname is x and 200 two-byte letters, 401 bytes;
// 127 letters after the x end at byte 255 and a 128th would end at 257, so the cut comes at 255,
// which is x and 254 bytes.
TEST(HostsFile, AHandEditedNameOfAnyLengthIsCutWhereItIsRead) {
  const std::string id(64, 'a');
  std::string accents;
  for (int i = 0; i < 200; ++i) accents += "\xC3\xA9";
  const std::string text = "[{\"host_id\": \"" + id + "\", \"name\": \"" + std::string(20000, 'A') +
                           "\", \"service_url\": \"https://s\", \"nickname\": \"x" + accents + "\"}]";
  auto book = hosts::parse(text);
  ASSERT_TRUE(book.ok()) << book.error().text();
  const auto& entry = book->entries().front();
  EXPECT_EQ(entry.name, std::string(256, 'A'));
  ASSERT_TRUE(entry.nickname);
  EXPECT_EQ(*entry.nickname, "x" + accents.substr(0, 254));  // cut on a character
  // What was cut is written so, and reads back the same.
  EXPECT_EQ(*hosts::parse(hosts::to_json(*book)), *book);
}

TEST(HostsFile, AWriterKilledWhileSavingLeavesOneWholeBook) {
  varo::testkit::TempDir dir;
  const fs::path path = dir / "hosts.json";
  // The fixed seed repeats the same delays on every run, though where in a save the kill lands
  // still depends on the machine.
  std::mt19937 random(20261217);
  int last_whole = -1;  // the save the file held after the last kill
  bool saw_leftover = false;
  for (int writer = 0; writer < 30; ++writer) {
    SCOPED_TRACE(writer);
    varo::testkit::Forked child([&](int report) {
      for (int save = 0;; ++save) {
        // The child leaves through _exit so that it does not run the exit handlers and buffered
        // output it inherited from the test process.
        if (!varo::json::write_file_replacing(path, hosts::to_json(numbered_book(writer, save)))) ::_exit(3);
        // Reported only after the write has returned, so a reported save is complete. A kill
        // between the two leaves the file one save ahead of the report, which is why reported + 1
        // is accepted below.
        varo::testkit::say(report, std::to_string(save));
      }
    });
    // At least one save of this writer is whole before the kill, which comes at a random moment.
    ASSERT_FALSE(child.line(20s).empty());
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 30000)(random)));
    ::kill(child.pid(), SIGKILL);
    // The line awaited above was the report of save 0, so 0 is right when no further line arrives.
    // The loop then drains the reports still waiting and keeps the last.
    int reported = 0;
    for (std::string line; !(line = child.line(2s)).empty();) reported = std::stoi(line);
    child.kill();  // reaps it

    saw_leftover = saw_leftover || fs::exists(dir / "hosts.json.tmp");
    // The raw bytes must be taken first, because reading a broken book as a state file would move
    // it aside.
    const std::string text = varo::testkit::read_file(path);
    auto book = varo::json::read_state_file<HostBook>(path);
    ASSERT_TRUE(book) << book.error().text();
    ASSERT_TRUE(*book);
    ASSERT_FALSE((*book)->empty());
    // The file is exactly one save of this writer, the last it reported or the one after.
    const std::string& first = (*book)->entries().front().name;
    int w = -1, save = -1;
    ASSERT_EQ(std::sscanf(first.c_str(), "writer %d save %d", &w, &save), 2) << first;
    EXPECT_EQ(w, writer);
    EXPECT_TRUE(save == reported || save == reported + 1) << save << " after " << reported << " reported";
    // The name of the first entry tells which save this claims to be; building that save again and
    // comparing all bytes shows that the rest of the file belongs to it too.
    EXPECT_EQ(text, hosts::to_json(numbered_book(w, save)));
    last_whole = save;
  }
  EXPECT_GE(last_whole, 0);
  // About one kill in three lands inside a save; all 30 missing it is a one in a million chance,
  // and would mean the test no longer reaches the moments it is about.
  EXPECT_TRUE(saw_leftover) << "no kill left a half-done hosts.json.tmp behind";
}

}  // namespace
}  // namespace varopane::client::book
