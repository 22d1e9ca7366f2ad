// The machine's update files: lenient reads, compact writes, and giving a PC its update key.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>

#include "base/json.h"
#include "feed_fixture.h"
#include "update/update_files.h"

namespace {

using namespace varopane::update::test;

TEST(UpdateFiles, ReadLenientlyWriteCompactly) {
  varo::testkit::TempDir dir;
  struct Case {
    const char* what;
    std::optional<std::string> content;
    std::string text;
    std::uint64_t number;
  };
  // Both loaders read each content, and each gives its empty value, "" or 0, for the other's type
  // as well as for missing or damaged files. A caller cannot tell these apart. 4.0 gives 0 too: a
  // whole value written as a float is not taken as a number.
  const Case cases[] = {
      {"missing", std::nullopt, "", 0},
      {"a text", R"( "abc" )", "abc", 0},
      {"a number", "42\n", "", 42},
      {"a negative number", "-1", "", 0},
      {"a float", "4.0", "", 0},
      {"two values", R"("a" "b")", "", 0},
      {"damaged", "{", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this the "missing" row would depend on its place in the table, since a file from an
    // earlier row would still be there.
    std::filesystem::remove(dir / "f.json");
    if (c.content) write_file(dir / "f.json", *c.content);
    EXPECT_EQ(varopane::update::load_text(dir.path(), "f.json"), c.text);
    EXPECT_EQ(varopane::update::load_number(dir.path(), "f.json"), c.number);
  }
  ASSERT_TRUE(varopane::update::save_text(dir.path(), "k.json", "a\"b"));
  EXPECT_EQ(varo::testkit::read_file(dir / "k.json"), R"("a\"b")");
  // The largest 64-bit value must survive exactly; a trip through a double would round it up to
  // 2^64.
  ASSERT_TRUE(varopane::update::save_number(dir.path(), "n.json", 18446744073709551615u));
  EXPECT_EQ(varo::testkit::read_file(dir / "n.json"), "18446744073709551615");
  EXPECT_EQ(varopane::update::load_number(dir.path(), "n.json"), 18446744073709551615u);
}

TEST(UpdateFiles, SetUpdateKey) {
  varo::testkit::TempDir program_dir;
  ::setenv("VAROPANE_PROGRAM_DIR", program_dir.path().c_str(), 1);
  // The state folder is passed in, but the update folder is looked for under the program
  // directory, which the variable above points at this test's own folder.
  const fs::path state = program_dir / "state" / "host";
  fs::create_directories(state);
  const std::string key = varo::json::base64_encode(varo::Bytes(32, 5));

  // A developer's build has no key of its own: without one given, the PC takes no updates.
  auto none = varopane::update::set_update_key(state, std::nullopt);
  ASSERT_TRUE(none) << none.error().text();
  // The result has two layers: the call succeeded, and the value false says that the PC has no
  // key.
  EXPECT_FALSE(*none);
  EXPECT_FALSE(fs::exists(program_dir / "update"));

  auto bad = varopane::update::set_update_key(state, std::string("abc"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "an update key is 32 bytes in base64 (an Ed25519 public key: README shows how to make one)");

  const auto before = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  // The blanks around the key are dropped before it is stored, as the exact file content below
  // shows.
  auto set = varopane::update::set_update_key(state, " " + key + "\n");
  ASSERT_TRUE(set) << set.error().text();
  EXPECT_TRUE(*set);
  EXPECT_EQ(varo::testkit::read_file(state / "update-key.json"), "\"" + key + "\"");
  const std::uint64_t seq = varopane::update::load_number(state, "update-seq.json");
  // The first number comes from the clock, in seconds since 1970. The 60 seconds above it leave
  // room for a slow run.
  EXPECT_GE(seq, before);
  EXPECT_LE(seq, before + 60);
  struct stat st {};
  // lstat does not follow links, so a link to a folder would fail the directory check.
  ASSERT_EQ(::lstat((program_dir / "update").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // Everyone may add files, and the sticky bit keeps users from deleting or renaming each other's.
  // A usual umask of 022 would cut a plain mkdir to 0755, so the full mode has to be set
  // explicitly.
  EXPECT_EQ(st.st_mode & 07777, 01777u);

  // A stored key stays when none is given; a larger stored number is never lowered.
  ASSERT_TRUE(varopane::update::save_number(state, "update-seq.json", seq + 1000));
  auto again = varopane::update::set_update_key(state, std::nullopt);
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again);
  EXPECT_EQ(varopane::update::load_number(state, "update-seq.json"), seq + 1000);
  auto loaded = varopane::update::load_update_key(state);
  // The outer test is for an error, the inner one for a key being present.
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(varo::json::base64_encode(**loaded), key);

  // A damaged key file is an error, not "no key".
  write_file(state / "update-key.json", R"("not a key")");
  EXPECT_FALSE(varopane::update::load_update_key(state));
  ::unsetenv("VAROPANE_PROGRAM_DIR");
}

TEST(UpdateFiles, SmallRoutines) {
  // The whole path is compared without regard to case; a path and one below it are different.
  EXPECT_TRUE(varopane::update::same_path("/opt/VaroPane/x", "/opt/varopane/X"));
  EXPECT_FALSE(varopane::update::same_path("/opt/varopane", "/opt/varopane/x"));
  EXPECT_TRUE(varopane::update::eq_ignore_ascii_case("VaroPane", "vAROpANE"));
  // These are the UTF-8 forms of É and é. Their second bytes differ by 0x20, just as ASCII cases
  // do, so folding without checking for a letter would wrongly match them.
  EXPECT_FALSE(varopane::update::eq_ignore_ascii_case("\xC3\x89", "\xC3\xA9"));  // only ASCII letters fold
  // The no-break space splits words too, and runs of blanks or blanks at the ends give no empty
  // words.
  EXPECT_EQ(varopane::update::words(" Error:\tthe  service\u00A0did\nnot "),
            (std::vector<std::string>{"Error:", "the", "service", "did", "not"}));
}

}  // namespace
