// The client's state folder and the identity file in it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "base/json.h"
#include "client/window/state_store.h"
#include "platform/core/paths.h"
#include "testkit/testkit.h"
#include "link/identity/identity.h"

namespace varopane::client {
namespace {

namespace fs = std::filesystem;
using varo::testkit::TempDir;

// A failure to open is reported here and comes back as null, so a caller asserts the pointer
// before using it. The error text is only asked for when the expectation fails.
std::unique_ptr<StateStore> open_in(const fs::path& folder) {
  auto store = open_client_store(folder);
  EXPECT_TRUE(store.ok()) << store.error().text();
  return store.ok() ? std::move(*store) : nullptr;
}

// Gives the permission bits alone, without the file type. A failed stat gives -1, which equals no
// mode, so a missing file fails the comparison. stat follows links, so for a link this is the
// target's mode.
int mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? int(st.st_mode & 0777) : -1;
}

TEST(StateStore, FilesAreReplacedWholeAndOwnerOnly) {
  TempDir dir;
  auto store = open_in(dir / "a" / "b" / "state");  // parents made too
  ASSERT_TRUE(store);
  // Checks a parent the store had to make, not the state folder itself: owner-only holds for the
  // whole chain of new folders.
  EXPECT_EQ(mode_of(dir / "a"), 0700);
  // A file that was never written is a success holding nothing, not an error.
  EXPECT_EQ(store->read("hosts.json").value(), std::nullopt);
  ASSERT_TRUE(store->write("hosts.json", "first").ok());
  ASSERT_TRUE(store->write("hosts.json", "second").ok());
  EXPECT_EQ(store->read("hosts.json").value(), "second");
  EXPECT_FALSE(fs::exists(dir / "a" / "b" / "state" / "hosts.json.tmp"));
  // hosts.json carries the wake token, a secret.
  EXPECT_EQ(mode_of(dir / "a" / "b" / "state" / "hosts.json"), 0600);
}

// A file it cannot read, or must not trust (hosts.json holds the hosts' wake tokens and says which
// hosts are trusted), reads as nothing; the next write keeps it aside rather than replacing it.
TEST(StateStore, AFileItDoesNotTakeReadsAsNothingAndIsKeptAsideBeforeAWrite) {
  struct Case {
    std::string what;
    // Changing the owner needs root, while root can read a file of mode 0. So of "another user's"
    // and "not readable" at most one runs, depending on who runs the test; a false skips the case.
    std::function<bool(const fs::path& file)> spoil;  // false: not possible here
  } cases[] = {
      {"writable by others", [](const fs::path& f) { return ::chmod(f.c_str(), 0666) == 0; }},
      {"writable by the group", [](const fs::path& f) { return ::chmod(f.c_str(), 0620) == 0; }},
      {"another user's", [](const fs::path& f) { return ::geteuid() == 0 && ::chown(f.c_str(), 65534, 65534) == 0; }},
      {"not readable", [](const fs::path& f) { return ::geteuid() != 0 && ::chmod(f.c_str(), 0) == 0; }},
      {"a link", [](const fs::path& f) {
         // The target keeps the content and the 0600 mode of the original, so being a link is the
         // only thing left to refuse.
         fs::rename(f, f.string() + ".target");
         fs::create_symlink(f.string() + ".target", f);
         return true;
       }},
  };
  for (const Case& c : cases) {
    TempDir dir;
    auto store = open_in(dir.path());
    ASSERT_TRUE(store);
    const fs::path file = dir / "hosts.json";
    // Written past the store, so the store's first write meets a file it did not make. The
    // temporary stream closes at the end of this statement, so the text is on disk before the mode
    // is set and the case spoils the file.
    std::ofstream(file) << "[\"kept\"]";
    ::chmod(file.c_str(), 0600);
    if (!c.spoil(file)) continue;
    auto read = store->read("hosts.json");
    ASSERT_TRUE(read.ok()) << c.what << ": " << read.error().text();
    EXPECT_EQ(*read, std::nullopt) << c.what;
    ASSERT_TRUE(store->write("hosts.json", "[]").ok()) << c.what;
    EXPECT_EQ(varo::testkit::read_file(file), "[]") << c.what;
    // Writing into the old file in place would have left its mode, such as 0666, so this also
    // shows that a new file took the name.
    EXPECT_EQ(mode_of(file), 0600) << c.what;
    ::chmod((dir / "hosts.json.unreadable").c_str(), 0600);
    // The chmod above is for the mode 0 case, which this read could not open otherwise. For the
    // link case both calls go through the link to its target.
    EXPECT_EQ(varo::testkit::read_file(dir / "hosts.json.unreadable"), "[\"kept\"]") << c.what;
    // Once written, the file is the store's own and the next write replaces it.
    EXPECT_EQ(store->read("hosts.json").value(), "[]") << c.what;
    ASSERT_TRUE(store->write("hosts.json", "[1]").ok());
    // A second setting aside would have taken the suffix .2, so its absence shows that this write
    // simply replaced the file.
    EXPECT_FALSE(fs::exists(dir / "hosts.json.unreadable.2")) << c.what;
  }
  TempDir dir;
  auto store = open_in(dir.path());
  // A folder under a state file's name also counts as nothing to read, not as an error.
  fs::create_directory(dir / "put-away.json");  // cannot be read as a file
  EXPECT_EQ(store->read("put-away.json").value(), std::nullopt);
}

// A file over a state file's size is there, whole, but not read: the one error, which the window
// answers as it answers a file that does not parse.
TEST(StateStore, AFileOverTheSizeOfAStateFileIsAnError) {
  TempDir dir;
  auto store = open_in(dir.path());
  ASSERT_TRUE(store);
  const fs::path file = dir / "hosts.json";
  // The limit is inclusive: 4194304 bytes are still read, and one byte more is the error below.
  // Only reading applies it; the write of the larger file succeeds.
  ASSERT_TRUE(store->write("hosts.json", std::string(varo::json::kStateFileBytes, ' ')).ok());
  EXPECT_EQ(store->read("hosts.json").value()->size(), varo::json::kStateFileBytes);
  ASSERT_TRUE(store->write("hosts.json", std::string(varo::json::kStateFileBytes + 1, ' ')).ok());
  auto big = store->read("hosts.json");
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().text(), file.string() + " is larger than 4194304 bytes, the most a state file may hold");
  // The refused file keeps all its bytes and its name: reading neither cuts it nor sets it aside.
  EXPECT_EQ(fs::file_size(file), varo::json::kStateFileBytes + 1);
}

TEST(StateStore, SettingAsideNeverReplacesAnEarlierOne) {
  TempDir dir;
  auto store = open_in(dir.path());
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->write("hosts.json", "one").ok());
  // The returned name has no folder. The first file set aside gets no number and later ones count
  // from .2, so each earlier copy survives, as the reads below confirm.
  EXPECT_EQ(store->set_aside("hosts.json").value(), "hosts.json.unreadable");
  ASSERT_TRUE(store->write("hosts.json", "two").ok());
  EXPECT_EQ(store->set_aside("hosts.json").value(), "hosts.json.unreadable.2");
  ASSERT_TRUE(store->write("hosts.json", "three").ok());
  EXPECT_EQ(store->set_aside("hosts.json").value(), "hosts.json.unreadable.3");
  EXPECT_EQ(store->read("hosts.json").value(), std::nullopt);
  EXPECT_EQ(store->read("hosts.json.unreadable").value(), "one");
  EXPECT_EQ(store->read("hosts.json.unreadable.2").value(), "two");
  EXPECT_EQ(store->read("hosts.json.unreadable.3").value(), "three");
  auto missing = store->set_aside("hosts.json");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "could not set hosts.json aside: No such file or directory");
  // Writing does not make folders below the state folder, and the message names only the last part
  // of the path.
  auto bad_write = store->write("no-such-folder/hosts.json", "x");
  ASSERT_FALSE(bad_write.ok());
  EXPECT_EQ(bad_write.error().text(), "could not write hosts.json: No such file or directory");
}

TEST(StateStore, IdentityIsMadeOnceAndKept) {
  TempDir dir;
  auto store = open_in(dir.path());
  ASSERT_TRUE(store);
  auto first = store->identity();
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_EQ(mode_of(dir / "identity.bin"), 0600);
  EXPECT_EQ(fs::file_size(dir / "identity.bin"), 32u);
  // A second store on the same folder, so an equal identity must have come from the file and not
  // from the first store's memory.
  auto again = open_in(dir.path())->identity();
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(*first == *again);
  // The file is the 32 raw bytes, with no header or encoding around them.
  EXPECT_EQ(varo::testkit::read_file(dir / "identity.bin"),
            std::string(reinterpret_cast<const char*>(first->bytes().data()), 32));
}

TEST(StateStore, AnIdentityFileThatMayHaveBeenReadIsRefusedAndKept) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& file)> spoil;
  } cases[] = {
      {"readable by the group", [](const fs::path& f) { fs::permissions(f, fs::perms::group_read, fs::perm_options::add); }},
      {"readable by others", [](const fs::path& f) { fs::permissions(f, fs::perms::others_read, fs::perm_options::add); }},
      {"too short", [](const fs::path& f) { fs::resize_file(f, 31); }},
      {"too long", [](const fs::path& f) { fs::resize_file(f, 33); }},
      {"a link", [](const fs::path& f) {
         fs::rename(f, f.string() + ".real");
         fs::create_symlink(f.string() + ".real", f);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // With no file in the folder yet, this first load makes the identity that the case then
    // spoils.
    auto made = varoplatform::paths::load_identity({dir.path(), false});
    ASSERT_TRUE(made.ok());
    fs::path file = dir / "identity.bin";
    c.spoil(file);
    // Taken after spoiling, so the last check compares against the 31 or 33 bytes as they stood
    // when the load was refused. A newly made identity in their place would show up as a
    // difference.
    std::string before = varo::testkit::read_file(file);
    auto loaded = varoplatform::paths::load_identity({dir.path(), false});
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().text(), file.string() + " belongs to another Linux user or is damaged");
    EXPECT_EQ(varo::testkit::read_file(file), before);
  }
}

TEST(StateStore, FolderErrors) {
  TempDir dir;
  std::ofstream(dir / "file") << "x";
  // The parent is a plain file, so creating the folder fails for root too, which a permission
  // error would not.
  auto store = open_client_store(dir / "file" / "state");
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error().text(), "could not create " + (dir / "file" / "state").string() + ": Not a directory");

  // Without a folder of its own the store finds the user's state folder.
  const char* xdg = std::getenv("XDG_STATE_HOME");
  // Copied, because the pointer from getenv may not outlive the setenv below. The variable is put
  // back before the next assertion, since a failing ASSERT leaves the test at once.
  std::optional<std::string> saved = xdg ? std::optional<std::string>(xdg) : std::nullopt;
  ::setenv("XDG_STATE_HOME", dir.path().c_str(), 1);
  auto dflt = varoplatform::paths::app_data_dir(std::nullopt, "client");
  saved ? ::setenv("XDG_STATE_HOME", saved->c_str(), 1) : ::unsetenv("XDG_STATE_HOME");
  ASSERT_TRUE(dflt.ok());
  EXPECT_EQ(dflt->path, dir / "varopane" / "client");
  EXPECT_TRUE(fs::is_directory(dir / "varopane" / "client"));
}

TEST(StateStore, ComputerName) {
  const char* old = std::getenv("COMPUTERNAME");
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("COMPUTERNAME", "Desk", 1);
  EXPECT_EQ(varoplatform::paths::computer_name(), "Desk");
  // Zeroed and one byte short, so the name stays terminated even if gethostname has to cut it.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  // The byte 0xFF cannot occur in UTF-8, so the second value is no usable name. The machine's host
  // name is taken instead, and "Linux PC" only when that is empty too.
  for (const char* fallback : {"", "\xff\xfe"}) {
    ::setenv("COMPUTERNAME", fallback, 1);
    EXPECT_EQ(varoplatform::paths::computer_name(), host[0] ? std::string(host) : "Linux PC");
  }
  saved ? ::setenv("COMPUTERNAME", saved->c_str(), 1) : ::unsetenv("COMPUTERNAME");
}

}  // namespace
}  // namespace varopane::client
