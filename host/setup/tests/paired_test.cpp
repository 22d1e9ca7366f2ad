// paired.json: the exact layout written, what the reader accepts and refuses, and that a file
// that cannot be read is never silently replaced.
#include "host/setup/paired.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "base/json.h"

#include "testkit/testkit.h"

namespace varopane::host::main {
namespace {

using testing::ElementsAre;
using varo::testkit::read_file;
using varo::testkit::TempDir;

// The temporary stream closes at the end of the statement, so the text is on disk before the next
// call reads it. Opening truncates, so a second call on the same path replaces the first text.
void write(const std::filesystem::path& file, const std::string& text) { std::ofstream(file) << text; }

TEST(PairedFile, OneDeviceIsSevenLinesWithoutAFinalLineFeed) {
  TempDir dir;
  std::string id(64, 'a');
  ASSERT_TRUE(save_paired(dir.path(), {{id, "Laptop", 1700000000}}));
  EXPECT_EQ(read_file(dir / "paired.json"), "[\n  {\n    \"device_id\": \"" + id +
                                                "\",\n    \"name\": \"Laptop\",\n    \"paired_at\": 1700000000\n  }\n]");
  // Saving an empty list over an existing file rewrites it as a bare pair of brackets; the file is
  // not deleted.
  ASSERT_TRUE(save_paired(dir.path(), {}));
  EXPECT_EQ(read_file(dir / "paired.json"), "[]");
  EXPECT_FALSE(std::filesystem::exists(dir / "paired.json.tmp"));
}

TEST(PairedFile, RoundTripKeepsOddNamesAndAbsentTimes) {
  TempDir dir;
  // An absent time and a time of 0 are different values: the first must come back as nullopt, the
  // second as 0.
  std::vector<SavedDevice> list{{"id1", "Quote \" and\nline", std::nullopt}, {"id2", "Zero", 0}, {"id3", "Ünï", 5}};
  ASSERT_TRUE(save_paired(dir.path(), list));
  // An absent time is left out when writing, although the reader also accepts an explicit null, as
  // the next test shows.
  EXPECT_EQ(read_file(dir / "paired.json").find("\"paired_at\": null"), std::string::npos);
  auto back = read_paired(dir.path());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, list);
}

TEST(PairedFile, ReaderAcceptsWhatOthersWrite) {
  // In order: an empty array; members in another order with an unknown one and white space around;
  // a null time; and a device as an array, read by position as id, name, time.
  struct Case {
    const char* text;
    std::vector<SavedDevice> list;
  } cases[] = {
      {"[]", {}},
      {" [ { \"name\": \"B\", \"extra\": {\"x\": [1]}, \"device_id\": \"b\" } ] \n", {{"b", "B", std::nullopt}}},
      {"[{\"device_id\":\"c\",\"name\":\"C\",\"paired_at\":null}]", {{"c", "C", std::nullopt}}},
      {"[[\"d\", \"D\", 7]]", {{"d", "D", 7}}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write(dir / "paired.json", c.text);
    auto list = read_paired(dir.path());
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // good result.
    ASSERT_TRUE(list) << c.text << ": " << list.error().text();
    EXPECT_EQ(*list, c.list) << c.text;
  }
}

TEST(PairedFile, UnreadableFileIsAnErrorForWritersAndEmptyForReaders) {
  // In order: a missing name, a cut-off array, text after the array, a repeated member, a time
  // that is a string, and an object at the top level.
  const char* bad[] = {"[{\"device_id\":\"a\"}]", "[{", "[] x", "[{\"device_id\":\"a\",\"name\":\"A\",\"name\":\"B\"}]",
                       "[{\"device_id\":\"a\",\"name\":\"A\",\"paired_at\":\"soon\"}]", "{}"};
  for (const char* text : bad) {
    TempDir dir;
    write(dir / "paired.json", text);
    EXPECT_FALSE(read_paired(dir.path())) << text;
    EXPECT_TRUE(load_paired(dir.path()).empty()) << text;
  }
  // A missing file is no error, unlike an unreadable one: the result holds an empty list.
  TempDir empty;
  auto none = read_paired(empty.path());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// A name longer than the host stores is cut where the list is read; a file or a text over a
// state file's limits makes the list unreadable, so no writer replaces it.
TEST(PairedFile, LimitsOfTheNamesAndOfTheFile) {
  TempDir dir;
  std::string accents;
  // Each pass adds one two-byte character, so the name is 80 bytes and the cut must fall at byte
  // 64, between characters.
  for (int i = 0; i < 40; ++i) accents += "\xC3\xA9";
  write(dir / "paired.json", "[{\"device_id\": \"a\", \"name\": \"" + accents + "\"}, {\"device_id\": \"b\", \"name\": \"" +
                                 std::string(32, 'n') + "\"}]");
  auto cut = read_paired(dir.path());
  ASSERT_TRUE(cut) << cut.error().text();
  EXPECT_EQ((*cut)[0].name, accents.substr(0, 64));  // 32 characters of two bytes each
  EXPECT_EQ((*cut)[1].name, std::string(32, 'n'));
  // The first text is one byte over its limit, 32768 + 1 = 32769. The second is valid JSON, an
  // empty array padded with 4194304 spaces, so with its brackets it is two bytes over and only its
  // size can refuse it.
  struct Case {
    std::string what, text, error;
  } cases[] = {
      {"a name over a text's limit", "[{\"device_id\": \"a\", \"name\": \"" + std::string(varo::json::kStateTextBytes + 1, 'n') + "\"}]",
       "a text of 32769 bytes in `name`, longer than the 32768 a text may have here"},
      {"a file over a state file's size", "[" + std::string(varo::json::kStateFileBytes, ' ') + "]",
       "is larger than 4194304 bytes, the most a state file may hold"},
  };
  for (const Case& c : cases) {
    write(dir / "paired.json", c.text);
    auto refused = read_paired(dir.path());
    ASSERT_FALSE(refused) << c.what;
    EXPECT_THAT(refused.error().text(), testing::HasSubstr(c.error)) << c.what;
    EXPECT_TRUE(load_paired(dir.path()).empty()) << c.what;
  }
}

// A failed write is the system's message alone: the caller says what it was writing.
TEST(PairedFile, AFailedWriteIsTheSystemsMessage) {
  TempDir dir;
  // The folder is not created on demand, so the save fails.
  auto failed = save_paired(dir / "no-such-folder", {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "No such file or directory");
}

TEST(PairedFile, WriterSetsAnUnreadableFileAsideBeforeStartingEmpty) {
  TempDir dir;
  write(dir / "paired.json", "[{\"device_id\":\"a\",\"name\":\"A\"},");
  // The returned list is empty here, so it is this out-parameter that tells the caller an old file
  // was set aside.
  std::optional<varo::Error> problem;
  auto list = load_paired_for_writing(dir.path(), problem);
  EXPECT_TRUE(list.empty());
  ASSERT_TRUE(problem);
  EXPECT_THAT(problem->text(), testing::StartsWith("paired.json cannot be read (kept as paired.json.unreadable)"));
  EXPECT_EQ(read_file(dir / "paired.json.unreadable"), "[{\"device_id\":\"a\",\"name\":\"A\"},");
  EXPECT_FALSE(std::filesystem::exists(dir / "paired.json"));
}

TEST(PairedFile, FileTimeFollowsWrites) {
  TempDir dir;
  EXPECT_FALSE(paired_file_time(dir.path()));
  ASSERT_TRUE(save_paired(dir.path(), {}));
  auto first = paired_file_time(dir.path());
  ASSERT_TRUE(first);
  // The time is moved by hand because two quick saves could share one timestamp where file times
  // are coarse.
  std::filesystem::last_write_time(dir / "paired.json",
                                   std::filesystem::last_write_time(dir / "paired.json") + std::chrono::seconds(3));
  EXPECT_NE(paired_file_time(dir.path()), first);
}

}  // namespace
}  // namespace varopane::host::main
