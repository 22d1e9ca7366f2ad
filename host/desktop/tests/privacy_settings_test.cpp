// The privacy choices: settings.json's written and read forms, loading, changes that are saved
// before they apply (and refused when they cannot be saved), what the covers are told, and
// the "on"/"off" option values.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/json.h"
#include "base/log.h"
#include "host/desktop/privacy.h"
#include "testkit/testkit.h"

namespace varopane::host::privacy {
namespace {

namespace fs = std::filesystem;
using varo::testkit::TempDir;

// Binary mode keeps the bytes as they are for the exact comparisons. A file that cannot be opened
// reads as an empty string.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces the old content but keeps an existing file's mode. The stream closes on return, so a
// load that follows sees the whole text.
void write_text(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// What the settings told the covers, in order: "start", "notify", "notify now".
struct RecordingCovers final : CoverControl {
  // One list for both kinds of call, so that a test can check their order as well as their number.
  std::vector<std::string> calls;
  void start() override { calls.push_back("start"); }
  void notify(bool now) override { calls.push_back(now ? "notify now" : "notify"); }
};

TEST(SettingsFile, WrittenFormIsExact) {
  // The text ends at the closing brace, with no newline after it.
  EXPECT_EQ(settings_text({true, false, 1440}),
            "{\n  \"cover_screens\": true,\n  \"lock_when_ended\": false,\n  \"idle_minutes\": 1440\n}");
}

TEST(SettingsFile, ReadingTable) {
  struct Case {
    std::string text;
    std::optional<Settings> read;  // none: invalid
  };
  // Missing fields keep their defaults, and unknown ones are skipped whatever they hold. Known
  // fields are strict: 1 is no bool, 5.0 is no whole number even though its value is, and a
  // repeated field is refused. Idle minutes fill 32 unsigned bits, so 4294967295 is read and
  // 4294967296 is invalid.
  const std::vector<Case> cases = {
      {"{}", Settings{}},
      {" {\"idle_minutes\":5000 ,\n\"cover_screens\":true}  \n", Settings{true, false, 5000}},
      {"{\"lock_when_ended\": true, \"theme\": [1, {\"x\": null}]}", Settings{false, true, 0}},
      {"{\"idle_minutes\": 4294967295}", Settings{false, false, 4294967295u}},
      {"{\"cover_screens\": true, \"cover_screens\": false}", std::nullopt},
      {"{\"cover_screens\": 1}", std::nullopt},
      {"{\"idle_minutes\": -1}", std::nullopt},
      {"{\"idle_minutes\": 4294967296}", std::nullopt},
      {"{\"idle_minutes\": 5.0}", std::nullopt},
      {"{} x", std::nullopt},
      {"[true, false, 0]", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto read = read_settings(c.text);
    if (c.read) {
      ASSERT_TRUE(read.ok()) << c.text << ": " << read.error().text();
      EXPECT_EQ(*read, *c.read) << c.text;
    } else {
      EXPECT_FALSE(read.ok()) << c.text;
    }
  }
  // A round trip with every field away from its default, so a field lost in writing or reading
  // would show.
  auto written = read_settings(settings_text({true, true, 7}));
  ASSERT_TRUE(written.ok());
  EXPECT_EQ(*written, (Settings{true, true, 7}));
}

TEST(SettingsKeeper, LoadingMissingInvalidAndLargeFiles) {
  TempDir dir;
  auto path = dir.path() / "settings.json";
  {
    Marks marks;
    SettingsKeeper keeper(marks);
    varo::log::Capture log;
    keeper.load(path);
    // A missing file gives the defaults, and loading does not create one.
    EXPECT_EQ(keeper.current(), Settings{});
    EXPECT_TRUE(log.events().empty()) << "a missing file is silent";
    EXPECT_FALSE(fs::exists(path));
  }
  {
    write_text(path, "{\"cover_screens\": true, \"cover_screens\": true}");
    Marks marks;
    SettingsKeeper keeper(marks);
    varo::log::Capture log;
    keeper.load(path);
    // Both copies of the field say true, yet the choice stays off: a repeated field makes the
    // whole file invalid, even when the values agree.
    EXPECT_EQ(keeper.current(), Settings{});
    EXPECT_EQ(log.count("could not be read"), 1u);
    EXPECT_TRUE(log.contains("privacy: " + path.string() + " could not be read (duplicate field `cover_screens`"));
    EXPECT_TRUE(log.contains("; every choice is off"));
    EXPECT_EQ(read_text(path), "{\"cover_screens\": true, \"cover_screens\": true}") << "left as it is";
  }
  {
    // A file others may change is no choice of this PC's owner: all off, and the reason said.
    write_text(path, "{\"cover_screens\": true}");
    // Read and write for the owner (0600) plus write for others (0002) gives the 0602 in the
    // message. The JSON itself is valid, so only the mode can cause the refusal.
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_write);
    Marks marks;
    SettingsKeeper keeper(marks);
    varo::log::Capture log;
    keeper.load(path);
    EXPECT_EQ(keeper.current(), Settings{});
    EXPECT_TRUE(log.contains(path.string() + " may be changed by other users (mode 0602)")) << log.events().size();
    // The next blocks write to the same file, and rewriting it would keep the open mode, so they
    // would be refused for the wrong reason.
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  }
  {
    // Over a state file's size: not read whole, all off, and the file left as it is.
    write_text(path, "{\"cover_screens\": true}" + std::string(varo::json::kStateFileBytes, ' '));
    Marks marks;
    SettingsKeeper keeper(marks);
    varo::log::Capture log;
    keeper.load(path);
    EXPECT_EQ(keeper.current(), Settings{});
    EXPECT_TRUE(log.contains(path.string() + " is larger than 4194304 bytes, the most a state file may hold"));
    // The JSON text is 23 bytes and the padding is the full limit, 4194304 + 23 in all. Trailing
    // spaces are valid, so it is the size alone that is refused.
    EXPECT_EQ(fs::file_size(path), varo::json::kStateFileBytes + 23);
  }
  {
    write_text(path, "{\"idle_minutes\": 5000, \"lock_when_ended\": true}");
    Marks marks;
    SettingsKeeper keeper(marks);
    varo::log::Capture log;
    keeper.load(path);
    EXPECT_EQ(keeper.current(), (Settings{false, true, 5000})) << "the file's value is kept above a day";
    EXPECT_TRUE(log.has("privacy: screens not covered, locked when a session ends, sessions ended after 5000 idle minutes"));
    // The marks' choices are plain fields guarded by this mutex, so it is held while they are
    // read.
    std::lock_guard lock(marks.settings_mu);
    EXPECT_TRUE(marks.lock_when_ended) << "the sessions read the marks";
    EXPECT_EQ(marks.idle_minutes, 5000u);
  }
}

TEST(SettingsKeeper, ChangesAreClampedSavedThenApplied) {
  TempDir dir;
  auto path = dir.path() / "settings.json";
  Marks marks;
  RecordingCovers covers;
  SettingsKeeper keeper(marks, &covers);
  keeper.load(path);
  // Loading tells the covers once even though the file is missing; with covers off there is no
  // start.
  EXPECT_EQ(covers.calls, (std::vector<std::string>{"notify"}));
  covers.calls.clear();

  varo::log::Capture log;
  auto changed = keeper.change({true, false, 5000});
  ASSERT_TRUE(changed.ok()) << changed.error().text();
  // A change is capped at a day: 5000 becomes 24 * 60 = 1440, and the capped value is what gets
  // returned, saved and logged. Loading a file has no such cap.
  EXPECT_EQ(*changed, (Settings{true, false, 1440}));
  EXPECT_EQ(read_text(path), "{\n  \"cover_screens\": true,\n  \"lock_when_ended\": false,\n  \"idle_minutes\": 1440\n}");
  // The new text goes through this temporary file, which must be gone after a successful save.
  EXPECT_FALSE(fs::exists(dir.path() / "settings.json.tmp"));
  EXPECT_TRUE(log.has("privacy: screens covered while connected, not locked when a session ends, sessions ended after "
                      "1440 idle minutes"));
  // The order matters: the covers are started before they are told to look at the new choices.
  EXPECT_EQ(covers.calls, (std::vector<std::string>{"start", "notify"}));

  // The same value again: saved, no new line.
  log.clear();
  // With the file removed, its return shows that an unchanged value is still written and not
  // skipped.
  fs::remove(path);
  ASSERT_TRUE(keeper.change({true, false, 1440}).ok());
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(log.count("privacy: screens"), 0u);

  // Covers switched off go at once.
  covers.calls.clear();
  // Switching off uses the immediate form of notify and no start. Zero idle minutes means that
  // sessions are never ended for being idle.
  ASSERT_TRUE(keeper.change({false, false, 0}).ok());
  EXPECT_EQ(covers.calls, (std::vector<std::string>{"notify now"}));
  EXPECT_TRUE(log.has("privacy: screens not covered, not locked when a session ends, idle sessions kept"));
}

TEST(SettingsKeeper, AFailedSaveKeepsTheOldChoices) {
  TempDir dir;
  auto path = dir.path() / "settings.json";
  Marks marks;
  SettingsKeeper keeper(marks);
  keeper.load(path);
  ASSERT_TRUE(keeper.change({false, true, 10}).ok());
  // A folder where the temporary file goes: the superuser ignores read-only modes, not this.
  fs::create_directory(dir.path() / "settings.json.tmp");
  // Every field differs from the saved choices, so a change applied in part would show below.
  auto refused = keeper.change({true, false, 0});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "could not keep them in " + path.string() + ": Is a directory");
  EXPECT_EQ(keeper.current(), (Settings{false, true, 10}));
  // The failure comes at the temporary file, before settings.json is replaced, so the file still
  // holds the earlier choices, matching those in memory.
  EXPECT_EQ(read_settings(read_text(path)).value(), (Settings{false, true, 10}));
}

TEST(SettingsKeeper, WithoutAFileChangesApplyUnsaved) {
  TempDir dir;
  Marks marks;
  SettingsKeeper keeper(marks);
  // No load came before, so the keeper has no path to save to. The change still succeeds and is
  // still capped, 3000 to 1440.
  auto changed = keeper.change({false, false, 3000});
  ASSERT_TRUE(changed.ok());
  EXPECT_EQ(keeper.current(), (Settings{false, false, 1440}));
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(OnOff, OptionValues) {
  struct Case {
    std::vector<std::string> args;
    // None together with an empty error means the option was not given, which differs from off and
    // leaves the caller free to use another source.
    std::optional<bool> value;
    std::string error;
  };
  // The first occurrence wins: off followed by on reads as off. Names and values are matched with
  // their case, so "On" is an error while "--LOCK-WHEN-ENDED" is simply another option. The name
  // as the last argument, with no value after it, counts as not given.
  const std::vector<Case> cases = {
      {{"--lock-when-ended", "on"}, true, ""},
      {{"--idle-minutes", "5", "--lock-when-ended", "off", "--lock-when-ended", "on"}, false, ""},
      {{"--cover-screens", "on"}, std::nullopt, ""},
      {{"--lock-when-ended"}, std::nullopt, ""},
      {{"--lock-when-ended", "On"}, std::nullopt, "--lock-when-ended is on or off, not On"},
      {{"--lock-when-ended", "1"}, std::nullopt, "--lock-when-ended is on or off, not 1"},
      {{"--LOCK-WHEN-ENDED", "on"}, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto parsed = parse_on_off(c.args, "--lock-when-ended");
    if (!c.error.empty()) {
      ASSERT_FALSE(parsed.ok());
      EXPECT_EQ(parsed.error().text(), c.error);
    } else {
      // The parse succeeds when the option is absent too; only a value other than on or off is an
      // error.
      ASSERT_TRUE(parsed.ok()) << parsed.error().text();
      EXPECT_EQ(*parsed, c.value) << c.args.size();
    }
  }
}

}  // namespace
}  // namespace varopane::host::privacy
