// State files that decide what the program trusts: refused when a link, another user's or open
// to others, with the reason; set aside without ever replacing an earlier one; and a damaged
// file's error that names the place, never the bytes (which may be a secret).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/json.h"
#include "testkit/testkit.h"

namespace varo::json {
namespace {

namespace fs = std::filesystem;
using testkit::TempDir;

void write(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

TEST(OwnedStateFile, AFileOthersMayChangeOrALinkIsRefusedWithItsReason) {
  TempDir dir;
  const fs::path file = dir / "paired.json";
  write(file, "[]");
  ::chmod(file.c_str(), 0600);
  EXPECT_EQ(read_owned_file(file).value(), std::optional<std::string>("[]"));
  ::chmod(file.c_str(), 0644);  // others may read it, not change it
  EXPECT_TRUE(read_owned_file(file).ok());

  struct Case {
    std::string name;
    std::function<void()> spoil;
    std::string error;
  } cases[] = {
      {"writable by others", [&] { ::chmod(file.c_str(), 0666); },
       file.string() + " may be changed by other users (mode 0666)"},
      {"writable by the group", [&] { ::chmod(file.c_str(), 0620); },
       file.string() + " may be changed by other users (mode 0620)"},
      {"a link",
       [&] {
         fs::remove(file);
         write(dir / "elsewhere", "[]");
         fs::create_symlink(dir / "elsewhere", file);
       },
       file.string() + " is a symbolic link, which is not followed"},
      {"a folder",
       [&] {
         fs::remove(file);
         fs::create_directory(file);
       },
       file.string() + " is not a plain file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.spoil();
    auto read = read_owned_file(file);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().text(), c.error);
  }
  EXPECT_EQ(read_owned_file(dir / "none.json").value(), std::nullopt);
}

// A file over the limit is refused after at most one byte past it, and said to be too large.
TEST(OwnedStateFile, AFileOverItsSizeIsRefusedAndNotReadWhole) {
  TempDir dir;
  const fs::path file = dir / "paired.json";
  write(file, std::string(100, ' '));
  ::chmod(file.c_str(), 0600);
  bool too_large = false;
  EXPECT_EQ(read_owned_file(file, 100, &too_large).value()->size(), 100u);
  EXPECT_FALSE(too_large);
  auto over = read_owned_file(file, 99, &too_large);
  ASSERT_FALSE(over.ok());
  EXPECT_TRUE(too_large);
  EXPECT_EQ(over.error().text(), file.string() + " is larger than 99 bytes, the most a state file may hold");
  // A refusal of another kind is not one of size.
  too_large = false;
  ::chmod(file.c_str(), 0666);
  EXPECT_FALSE(read_owned_file(file, 99, &too_large).ok());
  EXPECT_FALSE(too_large);
  // A pipe that never ends is a file of no end, not a state file.
  fs::remove(file);
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  EXPECT_EQ(read_owned_file(file).error().text(), file.string() + " is not a plain file");
}

TEST(OwnedStateFile, AnotherUsersFileIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to give a file to another user (chown)";
  TempDir dir;
  const fs::path file = dir / "hosts.json";
  write(file, "[]");
  ::chmod(file.c_str(), 0600);
  ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
  auto read = read_owned_file(file);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().text(), file.string() + " belongs to another user (uid 65534)");
}

TEST(OwnedStateFile, SettingAsideNeverReplacesAnEarlierFile) {
  TempDir dir;
  const fs::path file = dir / "paired.json";
  for (int i = 1; i <= 3; ++i) {
    write(file, "damaged " + std::to_string(i));
    auto aside = set_aside(file);
    ASSERT_TRUE(aside.ok()) << aside.error().text();
    EXPECT_EQ(aside->filename(),
              i == 1 ? "paired.json.unreadable" : "paired.json.unreadable." + std::to_string(i));
  }
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(testkit::read_file(dir / "paired.json.unreadable"), "damaged 1");
  EXPECT_EQ(testkit::read_file(dir / "paired.json.unreadable.2"), "damaged 2");
  EXPECT_EQ(testkit::read_file(dir / "paired.json.unreadable.3"), "damaged 3");
}

TEST(OwnedStateFile, DamageInsideASecretIsPlacedNotQuoted) {
  const std::string token = "faa98000c7315acc287f5d2005b0c81674af7e1c";
  struct Case {
    std::string name;
    std::string text;
  } cases[] = {
      {"cut inside the token", "[{\"name\": \"PC\", \"token\": \"" + token},
      {"a control character in the token", "[{\"name\": \"PC\", \"token\": \"" + token + "\x01" + "ab\"}]"},
      {"a byte that is no UTF-8 in the token", "[{\"token\": \"" + token + "\xD1\"}]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse(c.text);
    ASSERT_FALSE(parsed.ok());
    const std::string message = parsed.error().text();
    EXPECT_EQ(message.find(token.substr(0, 8)), std::string::npos) << message;
    EXPECT_EQ(message.find("last read"), std::string::npos) << message;
    EXPECT_NE(message.find(" at line 1 column "), std::string::npos) << message;
  }
  // A whole token where another type belongs is told by its length; a short word is quoted.
  auto misplaced = from_text<std::uint32_t>("\"" + token + "\"");
  ASSERT_FALSE(misplaced.ok());
  EXPECT_EQ(misplaced.error().text(), "invalid type: string of 40 bytes, expected u32");
  EXPECT_EQ(from_text<std::uint32_t>("\"60\"").error().text(), "invalid type: string \"60\", expected u32");
}

}  // namespace
}  // namespace varo::json
